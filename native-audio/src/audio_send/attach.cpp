/*
 * Builds one `Device` from the three shared parts and hands the same object to the gate in
 * `gate_slot` and to the caller, so both work on one gate record.
 */
#include "native-audio/src/audio_send/attach.h"

#include <utility>

namespace vorn_native_audio::audio_send {

std::shared_ptr<Device> attach(std::shared_ptr<vorn_audio_render::Shared> shared,
                               std::optional<RenderGate>& gate_slot, lifecycle::Lifecycle lifecycle,
                               std::shared_ptr<const audio_input::clock::AnchorCell> anchor) {
  auto device = std::make_shared<Device>(std::move(shared), std::move(lifecycle), std::move(anchor));
  gate_slot.emplace(device);
  return device;
}

}  // namespace vorn_native_audio::audio_send
