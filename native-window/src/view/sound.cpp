#include "native-window/src/view/sound.h"

#include "native-window/src/session/status.h"
#include "native-window/src/view/convert/sound.h"

namespace vorn_native_window::view::sound {

// The host writes the texts; the view's records only travel to it.
std::string SoundTarget::text() const { return host_of(*this).text(); }

std::string text(const SoundAction& action) { return vorn_native_audio::control::sound::text(host_of(action)); }

SoundTarget target_of(const SoundAction& action) noexcept {
  return std::visit([](const auto& a) { return a.target; }, action);
}

std::optional<SoundSnapshot> sound_of(const session::Status& status) {
  if (!status.host) return std::nullopt;
  return status.host->sound_state;
}

}  // namespace vorn_native_window::view::sound
