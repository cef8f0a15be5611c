// Files of a test's own folder, and the small
// library documents (a playable instrument, characters, chains) the store,
// import and packing tests put into it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "instrument/src/chain/character.h"
#include "instrument/tests/definition_text.h"
#include "test-support/src/temp_folder.h"

namespace vorn_file_test {

namespace fs = std::filesystem;

using vorn_test::read_file;
using vorn_test::TempFolder;
using vorn_test::write_file;

// The hidden entries whose names begin with ".import-" anywhere below `root`.
inline std::size_t staging_left(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().starts_with(".import-")) ++n;
  return n;
}

inline std::string instrument_text(std::string_view id) { return vorn_instrument::test::sine_definition(id); }

// A user's environment character with the given id.
inline std::string character_text(std::string_view id, std::string_view name = "Mine") {
  return R"({"format": "vorn.character/1", "field": "environment", "id": ")" + std::string(id) + R"(", "name": ")" +
         std::string(name) + R"(", "description": "Mine.", "words": ["mine"], "chain": []})";
}

// A saved chain; no units unless given.
inline std::string chain_text(std::string_view id, std::string_view name, std::string_view units = "[]") {
  return R"({"format": "vorn.chain/1", "id": ")" + std::string(id) + R"(", "name": ")" + std::string(name) +
         R"(", "units": )" + std::string(units) + "}";
}

}  // namespace vorn_file_test
