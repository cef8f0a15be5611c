/*
 * Stands between the output chooser and the device session: state, mutes and device lists are
 * copied or moved into the view's records, and a request's reply is wrapped as a function that
 * waits on the worker's channel. Both kinds of channel, the worker's own and one that already
 * carries view answers, go through the same wait, so they time out and close alike.
 */
#include "native-window/src/view/outputs.h"

#include <utility>

#include "native-audio/src/device/buffers.h"
#include "native-audio/src/device/native.h"
#include "native-audio/src/device/output_worker.h"
#include "native-audio/src/device/session.h"
#include "native-window/src/session/handle.h"
#include "native-window/src/session/status.h"
#include "native-window/src/view/output_channel.h"

namespace vorn_native_window::view {

namespace device = vorn_native_audio::device;

// The header repeats this text to stay free of the device headers; the build stops if the two ever
// differ.
static_assert(invalid_output_identity == device::invalid_identity);

// A field missing from this list would still compile and show its default: without its line,
// buffer_requested would read 256 whatever the worker holds.
OutputState own(const device::output_worker::State& s) {
  const auto& o = s.output;
  return {.output = {.name = o.name,
                     .sample_format = o.sample_format,
                     .buffer_frames = o.buffer_frames,
                     .buffer = o.buffer,
                     .sample_rate = o.sample_rate,
                     .channels = o.channels},
          .device_id = s.device_id,
          .error = s.error,
          .buffer_requested = s.buffer_requested,
          .available = s.available,
          .changing = s.changing};
}

OutputMutes own(const device::OutputMutes& m) {
  return {.count = m.count, .last_at_seconds = m.last_at_seconds, .last_at_frame = m.last_at_frame, .latched = m.latched};
}

namespace {

// The returned function shares ownership of the channel, so the wait stays valid after the
// caller's own pointer is gone.
template <class Answer, class Convert>
OutputReply::Receive over(std::shared_ptr<vorn_platform::Channel<Answer>> channel, Convert convert) {
  return [channel = std::move(channel), convert](const vorn_platform::tasks::Clock& clock,
                                                 std::int64_t deadline_ns) -> std::optional<OutputAnswer> {
    auto got = channel->receive_on(clock, deadline_ns);
    // Comes before the check below so that a timed-out wait closes the channel too.
    channel->close();
    if (!got) return std::nullopt;
    return convert(std::move(*got));
  };
}

}  // namespace

OutputReply output_reply(const session::OutputChannel& channel) {
  return OutputReply(over(channel.worker, [](device::output_worker::Answer a) -> OutputAnswer {
    // The worker's error is still an answer: the caller gets a filled optional holding the error,
    // while none means that no answer came.
    if (!a) return std::unexpected(std::move(a).error());
    return own(*a);
  }));
}

OutputReply::OutputReply(std::shared_ptr<vorn_platform::Channel<OutputAnswer>> channel)
    : receive_(over(std::move(channel), [](OutputAnswer a) { return a; })) {}

std::optional<OutputState> output_state(const session::Status& status) {
  return status.output;
}

std::shared_ptr<vorn_platform::audio::Backend> system_layer() { return device::system_layer(); }

vorn_base::Result<std::vector<OutputDevice>> output_devices(vorn_platform::audio::Backend& layer) {
  auto devices = device::output_devices(layer);
  if (!devices) return std::unexpected(std::move(devices).error());
  std::vector<OutputDevice> out;
  out.reserve(devices->size());
  // Filled by position: id and name are both strings, so swapping them would compile and mislabel
  // the devices.
  for (auto& d : *devices) out.push_back({std::move(d.id), std::move(d.name), d.is_default});
  return out;
}

bool valid_buffer(std::uint32_t frames) noexcept { return device::valid_buffer(frames); }

}  // namespace vorn_native_window::view
