// The names an incoming instrument or character may take, whether a stored
// file holds the same bytes, and a document's id rewritten. An import tries
// the id itself, then the id numbered "-2" to "-100", cut so that no name
// passes 64 characters; names reserved by what ships with VORN are never free.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-file/src/error.h"
#include "vorn-file/src/store/store.h"

namespace vorn_file::import::plan {

inline constexpr std::size_t max_id_bytes = 64;
inline constexpr int last_number = 100;

// The base, then base cut to fit + "-" n for n = 2 to 100; trailing
// hyphens of the cut base stay.
std::vector<std::string> candidates(std::string_view base);
// The same, with the cut base's trailing hyphens removed, as the library's
// character and chain files number their ids.
std::vector<std::string> library_candidates(std::string_view base);

bool character_name_free(std::string_view id);
bool instrument_name_free(std::string_view id);

// The SHA-256 of the place's file; absent when there is none.
Result<std::optional<std::string>> digest(store::Store& store, const store::Place& place);
// Whether the stored instrument folder `id`, which lists `files`, holds
// exactly the files of `expected` (a file's name to its SHA-256).
Result<bool> same_instrument(store::Store& store, const std::string& id, const std::vector<std::string>& files,
                             const std::map<std::string, std::string>& expected);
// The JSON object with its "id" set (in its place, or added last), indented
// by two spaces without a final line feed.
Result<std::string> with_id(std::string_view entry, std::string_view bytes, std::string_view id);

}  // namespace vorn_file::import::plan
