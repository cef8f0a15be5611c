// Decodes part of a reference recording into stereo float frames at the
// drum analysis rate, through libav. The bytes come from a descriptor the
// caller opened (or from memory), never from a name libav resolves: nested
// opens are refused and only the audio demuxers are allowed, so a playlist
// or a concat list cannot make the decoder fetch a URL or read another file.
// Runs on the caller's thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/src/frame.h"

namespace vorn_mcp::drum_reference::decode {

inline constexpr std::uint32_t rate = 22050;

// At most `seconds` seconds of the file from `start` seconds in (fewer when
// it ends, none past its end); a mono file gives equal pairs, more than two
// channels libav's own downmix to two.
std::expected<std::vector<vorn_base::Frame>, std::string> excerpt(int fd, double start, double seconds);
std::expected<std::vector<vorn_base::Frame>, std::string> excerpt(std::span<const std::uint8_t> bytes, double start,
                                                                  double seconds);

}  // namespace vorn_mcp::drum_reference::decode
