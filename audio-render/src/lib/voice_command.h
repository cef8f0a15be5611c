// The voice command record: what the voice session queues for one voice slot
// and the renderer applies on the audio thread. Plain values, copied through
// the command ring and repeated whole in the acknowledgement.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "dsp/engine/src/voice_command.h"
#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/piano/resources.h"
#include "instrument/src/compile/eval.h"
#include "instrument/src/compile/percussion.h"

namespace vorn_audio_render {

// Raw command kinds; a kind outside 0 to 9 is refused.
namespace voice_kind {
inline constexpr std::uint32_t custom = 0;
inline constexpr std::uint32_t custom_sampled = 1;  // a custom voice playing from the sample bank
inline constexpr std::uint32_t builtin_first = 2;   // built-in instrument 0, compiled path
inline constexpr std::uint32_t builtin = 3;         // compiled path, instrument named
inline constexpr std::uint32_t builtin_piano = 4;   // sampled-piano path, instrument named
inline constexpr std::uint32_t bend = 5;
inline constexpr std::uint32_t organ = 6;
inline constexpr std::uint32_t custom_hit = 7;  // a custom voice with a hit adjustment
inline constexpr std::uint32_t release = 8;
inline constexpr std::uint32_t render = 9;
inline constexpr std::uint32_t count = 10;

constexpr bool is_start(std::uint32_t kind) noexcept {
  return kind == custom || kind == custom_sampled || kind == custom_hit || kind == builtin_first ||
         kind == builtin || kind == builtin_piano || kind == organ;
}
constexpr bool is_custom(std::uint32_t kind) noexcept {
  return kind == custom || kind == custom_sampled || kind == custom_hit;
}
}  // namespace voice_kind

struct VoiceCommand {
  std::uint32_t slot = 0;   // 1 to 96
  std::uint32_t owner = 0;  // the session's lease on the slot
  std::uint32_t kind = voice_kind::release;

  // Starts. The start values are key, velocity, start time (s), ...
  std::uint64_t track = 0;
  std::uint32_t instrument = 0;  // built-in index (kinds 3, 4)
  vorn_dsp::VoiceParams start{};
  vorn_instrument::compile::ControlValues controls{};
  std::uint64_t plan_slot = 0;  // custom starts
  std::uint64_t plan_id = 0;
  vorn_instrument::compile::percussion::HitAdjustments hit{};  // custom_hit
  std::uint32_t registration = 0;       // organ
  bool registration_set = false;        // organ

  // Bend.
  double value = 0.0;
  std::array<std::optional<vorn_dsp::piano::resources::SampleToken>, 2> sources{};

  // Release: time (s), level, duration (s).
  double release_time = 0.0;
  double release_level = 0.0;
  double release_duration = 0.0;

  // Render command.
  vorn_dsp::RenderCommand render{};

  double start_time() const noexcept { return start.values[2]; }
  double velocity() const noexcept { return start.values[1]; }
  double key() const noexcept { return start.values[0]; }
};

}  // namespace vorn_audio_render
