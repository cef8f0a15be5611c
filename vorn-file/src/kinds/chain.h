// Saved chains as files of their own ("vornchain") and in the library's
// chains folder, one "{id}.json" each. Reading refuses with a sentence for
// the user; importing takes a free name and id and never replaces a file:
// the create-only `write_new`, shared with character imports, is the only
// guard between two programs importing into one folder at once.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/atomic_write.h"
#include "instrument/src/rack/document.h"

namespace vorn_file::kinds::chain {

using vorn_instrument::rack::ChainDocument;

inline constexpr std::uint64_t max_bytes = 4194304;
inline constexpr std::size_t max_name_chars = 48;

struct ImportedChain {
  std::string id;
  std::string name;
  bool existing = false;
  friend bool operator==(const ImportedChain&, const ImportedChain&) = default;
};

// The JSON form, two-space indented, with one final line feed.
std::string file_bytes(const ChainDocument& chain);
std::expected<ChainDocument, std::string> read(std::string_view bytes);
// The user's chains by file name; what cannot be read is left out.
std::vector<ChainDocument> own(const std::filesystem::path& folder);
std::optional<ChainDocument> get(const std::filesystem::path& folder, std::string_view id);
std::expected<ImportedChain, std::string> import(std::string_view bytes, const std::filesystem::path& folder);
std::expected<ChainDocument, std::string> rename(const std::filesystem::path& folder, std::string_view id,
                                                 std::string_view name);

// Writes through the synced temporary ".{file}.{pid}.partial" and moves it to
// `target` only when nothing is there; a taken name is `already_exists`.
std::expected<void, vorn_base::WriteFailure> write_new(const std::filesystem::path& target, std::string_view bytes);

// Runs of white space become single spaces; the ends go.
std::string fold_name(std::string_view name);

}  // namespace vorn_file::kinds::chain
