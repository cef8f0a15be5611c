/*
 * Helpers that work on top of any Store: a bounded read of a whole place, and a comparison of
 * songs.
 */
#include "vorn-file/src/store/store.h"

namespace vorn_file::store {

Result<std::optional<std::string>> read_all(Store& store, const Place& place, std::uint64_t limit) {
  VORN_TRY(reader, store.open(place));
  if (!reader) return std::optional<std::string>();
  std::string out;
  char buffer[65536];
  while (out.size() <= limit) {
    // Asks for up to one byte past the limit, which tells a full file from a longer one: with
    // limit 10, a 12-byte file stops at 11 bytes and is refused.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit + 1 - out.size()));
    auto n = (*reader)->read(buffer, want);
    if (!n) return std::unexpected(Error::io(place.key(), n.error()));
    if (*n == 0) break;
    out.append(buffer, *n);
  }
  if (out.size() > limit) return std::unexpected(Error::io(place.key(), "is larger than " + std::to_string(limit) + " bytes"));
  return std::optional<std::string>(std::move(out));
}

bool same_song(const vorn_base::json::Value& a, const vorn_base::json::Value& b) {
  // Works on its own copy, so the caller's songs keep their "savedAt".
  auto without = [](vorn_base::json::Value v) {
    if (vorn_base::json::is_object(v)) v.erase("savedAt");
    return v;
  };
  return vorn_base::json::same(without(a), without(b));
}

}  // namespace vorn_file::store
