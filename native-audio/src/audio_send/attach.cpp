#include "native-audio/src/audio_send/attach.h"

#include <string>

namespace vorn_native_audio::audio_send {

void attach(control::Host& host, std::optional<RenderGate>& gate_slot, lifecycle::Lifecycle lifecycle,
            std::shared_ptr<const audio_input::clock::AnchorCell> anchor) {
  auto device = std::make_shared<Device>(host.port().shared(), std::move(lifecycle), std::move(anchor));
  gate_slot.emplace(device);
  host.attach_audio_send(std::move(device));
}

}  // namespace vorn_native_audio::audio_send

namespace vorn_native_audio::control {

Result<audio_send::AudioTap> Host::enable_audio_tap() {
  if (stopped()) return std::unexpected(std::string("The audio session has ended."));
  if (!audio_send_) return std::unexpected(std::string("Audio send needs a live output device."));
  return audio_send_->enable();
}

void Host::disable_audio_tap() noexcept {
  if (audio_send_) audio_send_->disable();
}

}  // namespace vorn_native_audio::control
