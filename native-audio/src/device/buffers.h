// The output side's buffer rules: which output buffer sizes a user may choose,
// the input buffer that matches an output buffer, and opening a stream at a
// fixed size with the device's own size as the one fallback. No state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/src/result.h"
#include "platform/src/audio/device.h"

namespace vorn_native_audio::device {

// 128, 256, 512 or 1024 frames.
bool valid_buffer(std::uint32_t frames) noexcept;

using BufferRange = vorn_platform::audio::BufferRange;

struct InputBuffer {
  bool fits = false;  // the device's range holds `frames`
  std::uint32_t frames = 0;
  friend bool operator==(const InputBuffer&, const InputBuffer&) = default;
};

// The input buffer lasting as long as `output_frames` at 48 kHz (an invalid
// output size counts as 256), as a power of two within 64 … 4,096.
InputBuffer buffer_size_for(std::optional<BufferRange> range, std::uint32_t output_frames,
                            std::uint32_t input_rate) noexcept;

// A stream's buffer size: a fixed frame count, or none for the device's default.
struct BufferRequest {
  std::optional<std::uint32_t> fixed;
  friend bool operator==(const BufferRequest&, const BufferRequest&) = default;
};

template <class Stream>
struct Opened {
  Stream stream;
  BufferRequest used;
  bool default_used = false;  // the fixed size was refused and the device's default taken
};

// Builds with `requested`; a refused fixed size is tried once more at the
// device's default size, and then that second refusal is the answer. `build`
// is any stream builder: BufferRequest → Result<Stream>.
template <class Build>
auto open_with_buffer(BufferRequest requested, Build&& build)
    -> vorn_base::Result<Opened<typename std::invoke_result_t<Build&, BufferRequest>::value_type>> {
  using Stream = typename std::invoke_result_t<Build&, BufferRequest>::value_type;
  auto first = build(requested);
  if (first) return Opened<Stream>{std::move(*first), requested, false};
  if (!requested.fixed) return std::unexpected(std::move(first.error()));
  const BufferRequest fallback{};
  auto second = build(fallback);
  if (!second) return std::unexpected(std::move(second.error()));
  return Opened<Stream>{std::move(*second), fallback, true};
}

}  // namespace vorn_native_audio::device
