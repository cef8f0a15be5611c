/*
 * Queues voice and mixer commands, counting and recording each one only after the queue has
 * accepted it.
 */
#include <string>
#include <variant>

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

Result<> Host::send(const vorn_audio_render::voice::Command& command) {
  if (!port_.commands().push(command)) return std::unexpected(std::string(queue_full));
  ++commands_sent_;
  sent(command);
  return {};
}

Result<> Host::send_mixer(const vorn_audio_render::mixing::Command& command) {
  if (!port_.commands().mixer(command))
    return std::unexpected(std::string("Control queue full; mixer settings were not changed."));
  ++commands_sent_;
  const auto* strips = std::get_if<vorn_audio_render::mixing::Strips>(&command);
  sent(acks::Mixer{command, strips != nullptr && strips->rebuild});
  // Keeps the host's mixer as it stands at this moment, one entry per queued strips command, in
  // sending order.
  if (strips != nullptr) pending_strips_.push_back(mixer_);
  return {};
}

}  // namespace vorn_native_audio::control
