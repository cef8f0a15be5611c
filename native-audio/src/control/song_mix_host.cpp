#include "native-audio/src/control/song_mix_host.h"

#include <limits>
#include <type_traits>

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

Result<> Host::edit_song_mix(const song_mix::Edit& edit) {
  const std::uint64_t settings = settings_revision_;
  const std::uint64_t scene = scene_revision_;
  Result<> done = std::visit(
      [&](const auto& e) -> Result<> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, song_mix::StripControl>) return set_mixer(e.strip, e.control, e.value);
        else if constexpr (std::is_same_v<E, song_mix::Reset>) return reset_mixer(e.strip);
        else return set_organ(e.organ);
      },
      edit);
  if (!done) return done;
  if ((settings_revision_ != settings || scene_revision_ != scene) &&
      song_mix_edits_ != std::numeric_limits<std::uint64_t>::max())
    ++song_mix_edits_;
  return {};
}

}  // namespace vorn_native_audio::control
