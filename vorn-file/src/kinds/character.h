// Characters as files of their own ("vorncharacter") and in the library's
// characters folder, one "{id}.json" each. Reading refuses with a sentence
// for the user; importing takes a free id, reuses a file that already holds
// the same character, and writes only through the create-only `write_new`.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/json.h"

namespace vorn_file::kinds::character {

inline constexpr std::uint64_t max_bytes = 4194304;

struct ImportedCharacter {
  std::string id;
  std::string name;
  std::string field;
  bool existing = false;
  friend bool operator==(const ImportedCharacter&, const ImportedCharacter&) = default;
};

std::expected<vorn_base::json::Value, std::string> read(std::string_view bytes);
std::expected<ImportedCharacter, std::string> import(std::string_view bytes, const std::filesystem::path& folder);

}  // namespace vorn_file::kinds::character
