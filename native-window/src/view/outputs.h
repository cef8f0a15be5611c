// The output chooser's side of the session in records of its own: the
// devices that play, the output worker's state, and the answer a request to
// the worker is still owed. Read here once from the device session's records,
// so the layers above choose an output without them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "platform/src/audio/device.h"
#include "platform/src/channel.h"
#include "platform/src/tasks/clock.h"

namespace vorn_native_audio::device {
struct OutputMutes;
namespace output_worker {
struct State;
}
}  // namespace vorn_native_audio::device

namespace vorn_native_window::session {
struct Status;
}  // namespace vorn_native_window::session

namespace vorn_native_window::view {

// One entry of the chooser's list.
struct OutputDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  friend bool operator==(const OutputDevice&, const OutputDevice&) = default;
};

// The stream the worker plays through.
struct Output {
  std::string name;
  std::string sample_format;                   // "F32", "I16" or "U16"
  std::optional<std::uint32_t> buffer_frames;  // frames per callback, once known
  std::optional<std::uint32_t> buffer;         // the fixed size opened with; none: the device's default
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 2;
  friend bool operator==(const Output&, const Output&) = default;
};

struct OutputState {
  Output output;
  std::optional<std::string> device_id;  // none: following the system default
  std::optional<std::string> error;
  std::uint32_t buffer_requested = 256;
  bool available = false;  // the current stream holds the renderer
  bool changing = false;   // a change is being prepared
  friend bool operator==(const OutputState&, const OutputState&) = default;
};

// The output guard's mutes: how many, the last one's time, and why sound is
// off now when the latch still holds (only turning sound on clears it).
struct OutputMutes {
  std::uint64_t count = 0;
  std::optional<double> last_at_seconds;  // since the session opened
  std::optional<std::uint64_t> last_at_frame;
  std::optional<std::string> latched;  // "Sound muted after a long audio delay", ...
  friend bool operator==(const OutputMutes&, const OutputMutes&) = default;
};

// The device session's records as the chooser's, read once where the
// session publishes its status or the worker answers.
OutputState own(const vorn_native_audio::device::output_worker::State& state);
OutputMutes own(const vorn_native_audio::device::OutputMutes& mutes);

using OutputAnswer = vorn_base::Result<OutputState>;

// The worker's one answer to one request, waited for once.
class OutputReply {
 public:
  // Waits until `deadline_ns` on the clock; none when the worker dropped the
  // request or the time passed.
  using Receive = std::function<std::optional<OutputAnswer>(const vorn_platform::tasks::Clock&, std::int64_t)>;
  explicit OutputReply(Receive receive) : receive_(std::move(receive)) {}
  // An answer sent on `channel`, as a fake worker gives it.
  explicit OutputReply(std::shared_ptr<vorn_platform::Channel<OutputAnswer>> channel);

  // Closes the request's channel however the wait ends: a late answer is
  // dropped instead of left queued.
  std::optional<OutputAnswer> receive(const vorn_platform::tasks::Clock& clock, std::int64_t deadline_ns) {
    return receive_(clock, deadline_ns);
  }

 private:
  Receive receive_;
};

// None before the output opens.
std::optional<OutputState> output_state(const session::Status& status);

// The device layer the program plays through.
std::shared_ptr<vorn_platform::audio::Backend> system_layer();
// The devices that play, at most 128.
vorn_base::Result<std::vector<OutputDevice>> output_devices(vorn_platform::audio::Backend& layer);
// 128, 256, 512 or 1024 frames.
bool valid_buffer(std::uint32_t frames) noexcept;

inline constexpr std::string_view invalid_output_identity = "Invalid output device identity.";

}  // namespace vorn_native_window::view
