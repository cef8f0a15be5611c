// Where a file to open or import comes from, read from a file command's
// "source" argument: its string, or an object of that one key set to null.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_desktop_protocol::song_file {

enum class SongFileSource : std::uint8_t {
  Choose,   // a file chooser the command opens
  Waiting,  // the files the system asked the application to open
};
std::string_view text(SongFileSource source) noexcept;
vorn_base::Result<SongFileSource> read_source(const vorn_base::json::Value& value);

}  // namespace vorn_desktop_protocol::song_file
