// A fresh folder per test, files written and read whole, and the small
// library documents (a playable instrument, characters, chains) the store,
// import and packing tests put into it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "instrument/src/chain/character.h"
#include "instrument/tests/definition_text.h"

namespace vorn_file_test {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vorn-file-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view part) const { return path_ / std::string(part); }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
