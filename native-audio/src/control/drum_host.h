// The host side of the drum machine: pads played live and sequenced hits as
// one-shot voices of the installed stock kit, drum edits handed to the
// looper, and the kit the loop wants kept installed.
//
// Control thread only, as the host that owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/drum_machine/model.h"
#include "core/src/song_control/rules.h"
#include "native-audio/src/control/drum_samples.h"
#include "sound-core/src/drums.h"

namespace vorn_native_audio::control {
class Host;
}

namespace vorn_native_audio::control::drum_host {

inline constexpr std::uint8_t no_quantize = 255;
inline constexpr const char* not_a_pad = "That is not a drum pad.";
inline constexpr const char* invalid_velocity = "Invalid drum pad velocity.";

// The host's drum record: the kit's voices, the pads' samples and gestures,
// and the hits counted for the page.
struct Drums {
  vorn_sound_core::drums::DrumVoices voices{vorn_sound_core::drums::default_limit};
  drum_samples::DrumSamples samples;
  vorn_core::song_control::PadGestures pad_gestures;
  std::uint64_t pad_gestures_closed = 0;
  std::uint64_t hits = 0;
  std::optional<std::pair<std::uint8_t, double>> last_hit;
  std::uint32_t lights = 0;  // 31 bits, wrapping
  std::optional<std::string> kit;
  std::optional<vorn_sound_core::drums::KitFailure> kit_failure;
  bool wanted = false;
  std::uint8_t last_quantize = no_quantize;
  double last_strength = 1.0;
  std::uint64_t refusals = 0;
};

// The looper's answer to a drum edit, with the loop's revision.
struct EditAnswer {
  std::optional<double> value;
  std::uint64_t revision = 0;
  std::optional<std::string> notice;
};

// The kit host `sync_kit` installs stock kits through.
class Kits final : public vorn_sound_core::drums::KitHost {
 public:
  explicit Kits(Host& host) noexcept : host_(host) {}
  std::optional<std::string> put(std::string_view id, std::string_view definition) override;
  void failed(std::string_view id, std::string_view error) override;
  bool installed(std::string_view id) override;
  std::optional<std::string> remove(std::string_view id) override;

 private:
  Host& host_;
};

}  // namespace vorn_native_audio::control::drum_host
