/*
 * Converts SongFileSource to its word and back, with one list serving both directions.
 */
#include "desktop-protocol/src/song_file/source.h"

#include <array>

#include "desktop-protocol/src/message/read.h"

namespace vorn_desktop_protocol::song_file {
using namespace std::string_view_literals;

namespace {
// In enumerator order: {"waiting":null} reads as position 1, which read_source casts to Waiting.
constexpr std::array sources{"choose"sv, "waiting"sv};
}  // namespace

std::string_view text(SongFileSource source) noexcept { return sources[static_cast<std::size_t>(source)]; }

vorn_base::Result<SongFileSource> read_source(const vorn_base::json::Value& value) {
  VORN_TRY(i, read::enumeration(value, sources));
  return static_cast<SongFileSource>(i);
}

}  // namespace vorn_desktop_protocol::song_file
