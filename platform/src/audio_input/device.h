// The audio input layer: input devices, their default configuration, and
// input streams with a data and an error callback. Beside the output layer
// (`vorn_platform::audio`), whose error kinds, buffer ranges, error callback,
// stream configuration, stream handle and identifier limit it shares. Two
// implementations: ALSA, and the scripted `FakeInputHost` of the tests.
//
// Threads: a `Backend` and its `Device`s may be used from any thread. A
// stream's data callback runs on that stream's own thread, never on two at
// once; its error callback runs on a thread of the layer, never after the
// stream is destroyed. Destroying a `Stream` stops it, waits for its
// callbacks to end and then destroys both callback objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "platform/src/audio/device.h"

namespace vorn_platform::audio_input {

using vorn_platform::audio::BufferRange;
using vorn_platform::audio::ErrorCallback;
using vorn_platform::audio::ErrorKind;
using vorn_platform::audio::max_id_bytes;
using vorn_platform::audio::Stream;
using vorn_platform::audio::StreamConfig;
using vorn_platform::audio::StreamError;

// The formats a stream delivers, and `Other` for what a device may report
// that no stream of ours reads (24-bit packed, 8-bit, 64-bit float).
enum class SampleFormat : std::uint8_t { I16, I32, U16, F32, Other };

// "I16", "I32", "U16", "F32" or "Other".
std::string_view format_name(SampleFormat format) noexcept;

// What a device captures when nothing else is asked for.
using DefaultConfig = audio::DefaultConfigOf<SampleFormat>;

// When a buffer's first frame was captured and when its callback ran, on
// CLOCK_MONOTONIC; a capture instant of 0 means the device reported none.
struct Timing {
  std::int64_t capture_ns = 0;
  std::int64_t callback_ns = 0;
};

// The data callback: the interleaved buffer of the stream's sample type, its
// channel count and timing. A stream calls only the overload of its format.
class DataCallback {
 public:
  virtual ~DataCallback() = default;
  virtual void input(std::span<const float> samples, std::uint16_t channels, const Timing& timing) noexcept = 0;
  virtual void input(std::span<const std::int32_t> samples, std::uint16_t channels, const Timing& timing) noexcept = 0;
  virtual void input(std::span<const std::int16_t> samples, std::uint16_t channels, const Timing& timing) noexcept = 0;
  virtual void input(std::span<const std::uint16_t> samples, std::uint16_t channels, const Timing& timing) noexcept = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // The identifier in its text form ("alsa:default", "fake:mic").
  virtual const std::string& id() const noexcept = 0;
  virtual const std::string& name() const noexcept = 0;
  virtual bool supports_input() const noexcept = 0;
  virtual vorn_base::Result<DefaultConfig> default_input_config() const = 0;
  virtual vorn_base::Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                                         SampleFormat format,
                                                                         std::unique_ptr<DataCallback> data,
                                                                         std::unique_ptr<ErrorCallback> error) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Every device, in the layer's order.
  virtual vorn_base::Result<std::vector<std::shared_ptr<Device>>> devices() = 0;
  // The system default input; null when there is none.
  virtual std::shared_ptr<Device> default_input() = 0;
  // The listed device or the default input with this identifier; null
  // otherwise. Only such devices are ever opened: an identifier from outside
  // (a page, a settings file) never names a device of its own making.
  virtual std::shared_ptr<Device> find(std::string_view id) = 0;
};

}  // namespace vorn_platform::audio_input
