// Writing a capture fit's result as an instrument folder the application can
// load: the zone samples, the room's impulse response, the two characters, a
// capture document with its manifest, a plain-text summary and, last, the
// definition. The library's own folder check runs over the files as they will
// be written before anything touches the disk. The whole write holds the
// folder's lock, so two writers of one id (the maker, the tool server, two
// jobs) never interleave their files. Blocking file I/O on the caller's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/src/json.h"
#include "instrument-lab/src/capture/fit/mod.h"

namespace vorn_instrument_lab::capture::fit::library {

// The instrument folder root / id.
std::expected<std::filesystem::path, std::string> write_library(const CaptureResult& result,
                                                                const std::filesystem::path& root);

// Pretty JSON (two-space indents) and one line feed.
std::string pretty(const vorn_base::json::Value& value);

}  // namespace vorn_instrument_lab::capture::fit::library
