/*
 * Builds a control Host from the ports of an output device session, recovers it from the session's
 * general host type, and carries out what concerns the device: stopping the music, buffer changes,
 * the report and the audio tap. The looper, the audio tracks and the audio send are optional, so
 * each is tested before use.
 */
#include "native-audio/src/control/device_host.h"

#include <string>
#include <utility>

#include "base/src/invariant.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

// The closure keeps its own handle and passes it to each host it makes, so hosts made one after
// another play from the same instrument set.
device::MakeHost device_host(custom_host::Instruments instruments) {
  return [instruments = std::move(instruments)](
             device::HostPorts ports) -> Result<std::unique_ptr<device::SessionHost>> {
    auto host = Host::with_mode(std::move(ports.port), std::move(ports.click), ports.sample_rate, ports.capture,
                                ports.capture_seconds, ports.interactive, instruments);
    if (!host) return std::unexpected(std::move(host.error()));
    return std::unique_ptr<device::SessionHost>(std::move(*host));
  };
}

// Valid only for a session whose host came from device_host; a host of another type breaks the
// invariant.
Host& host_of(device::SessionHost& host) {
  auto* made = dynamic_cast<Host*>(&host);
  VORN_INVARIANT(made != nullptr, "a device session's host was made by device_host");
  return *made;
}

Result<> Host::stop_music() {
  std::optional<std::string> first;
  // Keeps the first error and lets the later steps run. If both the player and the click fail,
  // both were still attempted and the player's error is returned.
  const auto note = [&first](Result<> r) {
    if (!r && !first) first = std::move(r.error());
  };
  note(release_player());
  if (loop_) note(vorn_base::without_value(loop_command(vorn_core::looper::Command::Stop{})));
  if (interactive_) note(stop_playback());
  note(vorn_base::without_value(click_command(vorn_core::click_controller::command::Stop{})));
  if (first) return std::unexpected(std::move(*first));
  return {};
}

Result<> Host::may_resize_buffer() {
  // Only busy audio tracks object; a host without them allows the change.
  if (audio_tracks_ && audio_tracks_->busy()) return std::unexpected(std::string(audio_tracks::text::finish_buffer));
  return {};
}

Result<> Host::resize_input_buffer(std::uint32_t frames) {
  if (audio_tracks_) return audio_tracks_->set_buffer(frames);
  return {};
}

device::HostReport Host::report() {
  device::HostReport out;
  out.stream = devices_.capture->stats();
  out.traces = trace_stats();
  out.frames = devices_.capture->take_frames();
  out.interactive = interactive_;
  out.volume = sound_.volume;
  out.reverb = sound_.reverb;
  out.mixer = mixer_.merge_json(vorn_base::json::Value::object());
  if (stop_reason_) out.stop_reason = std::string(*stop_reason_);
  out.cleanup = cleanup();
  out.events = vorn_base::json::Value(events_.rows);
  out.commands = vorn_base::json::Value(commands_.rows);
  // The looper and instrument parts stay at their defaults for a host that is not interactive.
  if (interactive_) {
    out.looper = loop_report();
    out.instruments = instrument_report();
  }
  return out;
}

Result<audio_send::AudioTap> Host::enable_audio_tap() {
  // Tested first, so an ended session gives that reason even when it also lacks a live output.
  if (stopped()) return std::unexpected(std::string("The audio session has ended."));
  if (!devices_.audio_send) return std::unexpected(std::string("Audio send needs a live output device."));
  return devices_.audio_send->enable();
}

void Host::disable_audio_tap() noexcept {
  // Without an audio send this does nothing, so it may be called even if enabling the tap was
  // refused.
  if (devices_.audio_send) devices_.audio_send->disable();
}

}  // namespace vorn_native_audio::control
