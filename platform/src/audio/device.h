// The audio device layer: output devices, their configurations, and output
// streams with a data and an error callback. Two backends implement it: the
// clock-paced virtual device (scripted, for CI and tests) and ALSA.
//
// Threads: a `Backend` and its `Device`s may be used from any thread (the
// output worker, the output chooser's task). A stream's data callback runs on
// that stream's own thread and never on two at once; its error callback runs
// on a thread of the layer (the stream's thread, or whoever injects a scripted
// error), never after the stream is destroyed. Destroying a `Stream` stops it,
// waits for its callbacks to end and then destroys both callback objects.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"

namespace vorn_platform::audio {

// Sample formats, with the layer's numbers for them.
enum class SampleFormat : std::uint8_t { I16 = 1, U16 = 6, F32 = 10 };

// "F32", "I16" or "U16".
std::string_view format_name(SampleFormat format) noexcept;

// A device's buffer sizes, in frames; a device that cannot tell has none.
struct BufferRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  friend bool operator==(const BufferRange&, const BufferRange&) = default;
};

// One supported output configuration: a channel count and format over a range of rates.
struct OutputConfig {
  std::uint16_t channels = 2;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::F32;
  std::optional<BufferRange> buffer;
  friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

// What a device plays (or, in the input layer's formats, captures) when
// nothing else is asked for.
template <class Format>
struct DefaultConfigOf {
  std::uint16_t channels = 2;
  std::uint32_t rate = 48'000;
  Format format = Format::F32;
  std::optional<BufferRange> buffer;
  friend bool operator==(const DefaultConfigOf&, const DefaultConfigOf&) = default;
};
using DefaultConfig = DefaultConfigOf<SampleFormat>;

// What a stream is built with; no buffer frames asks for the device's default size.
struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t rate = 48'000;
  std::optional<std::uint32_t> buffer_frames;
};

// The kinds of stream error, in the layer's numbering 0 to 13.
enum class ErrorKind : std::uint8_t {
  DeviceBusy,
  DeviceChanged,
  DeviceNotAvailable,
  HostUnavailable,
  InvalidInput,
  PermissionDenied,
  RealtimeDenied,
  ResourceExhausted,
  StreamInvalidated,
  UnsupportedConfig,
  UnsupportedOperation,
  Xrun,
  BackendError,
  Other,
};
inline constexpr std::size_t error_kinds = 14;

// The kind's name, as the worker shows it ("DeviceNotAvailable").
std::string_view error_kind_name(ErrorKind kind) noexcept;

// A stream error: its kind and the layer's text (static storage: reporting
// one allocates nothing).
struct StreamError {
  ErrorKind kind = ErrorKind::Other;
  std::string_view text;
};

// When a buffer's callback ran and when its first frame will be heard, on CLOCK_MONOTONIC.
struct Timing {
  std::int64_t callback_ns = 0;
  std::int64_t playback_ns = 0;
};

// The data callback: given the interleaved buffer of the stream's sample
// type, its channel count and timing. A stream calls only the overload of its format.
class DataCallback {
 public:
  virtual ~DataCallback() = default;
  virtual void output(std::span<float> samples, std::uint16_t channels, const Timing& timing) noexcept = 0;
  virtual void output(std::span<std::int16_t> samples, std::uint16_t channels, const Timing& timing) noexcept = 0;
  virtual void output(std::span<std::uint16_t> samples, std::uint16_t channels, const Timing& timing) noexcept = 0;
};

class ErrorCallback {
 public:
  virtual ~ErrorCallback() = default;
  virtual void error(const StreamError& error) noexcept = 0;
};

// A built stream, output or input. It calls back only once `play` has started it.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual vorn_base::Result<void> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // The identifier in its text form ("virtual:default", "alsa:null").
  virtual const std::string& id() const noexcept = 0;
  virtual const std::string& name() const noexcept = 0;
  virtual bool supports_output() const noexcept = 0;
  virtual vorn_base::Result<DefaultConfig> default_output_config() const = 0;
  // In the layer's order.
  virtual vorn_base::Result<std::vector<OutputConfig>> output_configs() const = 0;
  // A stream not ready within `timeout` is an error.
  virtual vorn_base::Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                                          SampleFormat format,
                                                                          std::unique_ptr<DataCallback> data,
                                                                          std::unique_ptr<ErrorCallback> error,
                                                                          std::chrono::nanoseconds timeout) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Every device, in the layer's order.
  virtual vorn_base::Result<std::vector<std::shared_ptr<Device>>> devices() = 0;
  // The system default output; null when there is none.
  virtual std::shared_ptr<Device> default_output() = 0;
  // The listed device or the default output with this identifier; null
  // otherwise. Only such devices are ever opened: an identifier from outside
  // never names a device of its own making.
  virtual std::shared_ptr<Device> find(std::string_view id) = 0;
};

// Identifiers are "virtual:" or "alsa:" and a name of 1 byte or more, 1,024 bytes in all at most.
inline constexpr std::size_t max_id_bytes = 1'024;
bool parses_as_device_id(std::string_view text) noexcept;

// Texts of the layer's own failures.
inline constexpr std::string_view build_timed_out = "The output stream was not ready in time.";
inline constexpr std::string_view config_not_supported = "The requested stream configuration is not supported by the device.";

}  // namespace vorn_platform::audio
