// The virtual output device: a device layer with no hardware, where each
// stream is a `vorn-virtual` thread that calls back once per buffer period on
// CLOCK_MONOTONIC, like a sound card's clock would. It is the output where
// ALSA opens none (CI), and the scripted device of the output side's tests:
// the script adds and unplugs devices, moves the default, injects stream
// errors of any kind, refuses or stalls builds, delays callbacks and fails
// the device list.
//
// The optional sink gets every mono or stereo buffer, as f32, right after the
// callback wrote it, on the stream's thread (one stream at a time writes it).
// It is opened at the first stream with the stream's rate and channels; a
// later stream with another channel count is not written.
//
// Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "platform/src/audio/device.h"
#include "platform/src/scheduling.h"

namespace vorn_platform::audio {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::span<const float> samples, std::uint16_t channels) noexcept = 0;
};

// Opens the sink for the first stream; null leaves the device without one,
// and an error refuses the stream with its sentence.
using SinkOpener =
    std::function<vorn_base::Result<std::unique_ptr<Sink>>(std::uint32_t rate, std::uint16_t channels)>;

// One scripted device.
struct VirtualDevice {
  std::string name = "default";  // the identifier is "virtual:" + name
  std::string display_name = "Virtual output";
  DefaultConfig default_config{2, 48'000, SampleFormat::F32, BufferRange{64, 4'096}};
  std::vector<OutputConfig> configs{{2, 48'000, 48'000, SampleFormat::F32, BufferRange{64, 4'096}}};
  std::optional<std::string> default_config_error;
  std::optional<std::string> configs_error;
  std::uint32_t default_buffer = 512;  // the device's own buffer size
  std::int64_t latency_ns = 0;         // from a callback to its first frame heard
  bool output = true;
};

// Texts of the virtual device's failures.
inline constexpr std::string_view virtual_device_gone = "The requested device is no longer available.";
inline constexpr std::string_view virtual_realtime_refused = "Real-time scheduling was refused.";

class VirtualBackend final : public Backend {
 public:
  // Starts with the one device "virtual:default", which is the default output.
  explicit VirtualBackend(SinkOpener sink = {}, const SchedulingCalls& scheduling = system_scheduling());
  ~VirtualBackend() override;
  VirtualBackend(const VirtualBackend&) = delete;
  VirtualBackend& operator=(const VirtualBackend&) = delete;

  vorn_base::Result<std::vector<std::shared_ptr<Device>>> devices() override;
  std::shared_ptr<Device> default_output() override;
  std::shared_ptr<Device> find(std::string_view id) override;

  // The script.
  // Replaces the devices; the default keeps its name (none if it is gone).
  void set_devices(std::vector<VirtualDevice> devices);
  void add_device(VirtualDevice device);
  void set_default(std::optional<std::string> name);
  // Removes the device: its streams report "DeviceNotAvailable" and call back no more.
  void unplug(std::string_view name);
  // Reports an error of `kind` on every live stream of the device.
  void inject(std::string_view name, ErrorKind kind, std::string_view text = "Scripted stream error.");
  // Refuses every build with `text`, or only those asking for `frames`; none builds again.
  void refuse_builds(std::optional<std::string> text, std::optional<std::uint32_t> frames = std::nullopt);
  // While on, a build waits (until turned off or its time-out).
  void stall_builds(bool on);
  // Each callback starts this much after its buffer was due.
  void delay_callbacks(std::int64_t ns);
  // Listing the devices fails with `text`; none lists again.
  void fail_list(std::optional<std::string> text);

  // What happened.
  std::uint64_t builds() const;        // streams built
  std::size_t live_streams() const;    // built and not destroyed
  std::uint64_t callbacks() const;     // data callbacks of all streams

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn_platform::audio
