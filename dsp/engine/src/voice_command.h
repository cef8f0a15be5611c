// The commands that steer a sounding voice, addressed by voice id.
//
// Voice commands come from the session and the host (release, stop, bend,
// volume, legato, live controls, organ speed and chorus); render commands are
// what a voice's control state machine asks of the voice (envelopes, pitch
// and level targets, mode ends). Plain values copied through the renderer's
// command queue; nothing here allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "dsp/voices/src/bowed/bowed.h"
#include "dsp/voices/src/synth/synth.h"

namespace vorn_dsp {

struct LiveControls {
  bowed::Live bowed{};
  std::uint8_t bowed_mask = bowed::live_speed | bowed::live_pressure | bowed::live_position;
  bool apply_bowed = false;
  synth::LiveUpdate ladder{};
};

// What the session and the host ask of one voice (or, for the organ kinds,
// of the organ's settings), a record a kind, in the order of their tags.
namespace steer {

struct OrganSpeed {
  std::uint32_t setting = 0;
};
struct OrganChorus {
  std::uint32_t setting = 0;
};
struct ReleaseVoice {
  std::uint32_t id = 0;
  std::optional<double> time;  // none is now
};
struct StopVoice {
  std::uint32_t id = 0;
};
struct BendVoice {
  std::uint32_t id = 0;
  double value = 0.0;
};
struct VoiceVolume {
  std::uint32_t id = 0;
  double value = 0.0;
};
struct EndVoice {
  std::uint32_t id = 0;
};
struct LegatoNote {
  std::uint32_t id = 0;
  double note = 0.0;  // MIDI number
};
struct LiveControls {
  std::uint32_t id = 0;
  vorn_dsp::LiveControls live{};
};

}  // namespace steer

using VoiceCommand = std::variant<steer::OrganSpeed, steer::OrganChorus, steer::ReleaseVoice, steer::StopVoice,
                                  steer::BendVoice, steer::VoiceVolume, steer::EndVoice, steer::LegatoNote,
                                  steer::LiveControls>;

// The voice a command addresses; none for the organ kinds.
constexpr std::optional<std::uint32_t> voice_of(const VoiceCommand& command) noexcept {
  return std::visit(
      [](const auto& c) -> std::optional<std::uint32_t> {
        if constexpr (requires { c.id; })
          return c.id;
        else
          return std::nullopt;
      },
      command);
}

// What a voice's control state machine asks of one voice, a record a kind,
// in the order of their tags.
namespace render {

struct TineEnvelope {
  double start = 0.0;
  double level = 0.0;
  double seconds = 0.0;
};
struct ReleaseEnvelope {
  double at = 0.0;
  double level = 0.0;
  double seconds = 0.0;
};
struct SetModePitch {
  std::uint64_t mode = 0;
  double value = 0.0;  // cents
  double start = 0.0;
  double seconds = 0.0;
};
struct SetLevel {
  double value = 0.0;
  double start = 0.0;
  double seconds = 0.0;
};
struct SetModeEnd {
  std::uint64_t mode = 0;
  double time = 0.0;
};
struct StopModeNow {
  std::uint64_t mode = 0;
};
struct EndVoiceNow {};

}  // namespace render

using RenderCommand = std::variant<render::TineEnvelope, render::ReleaseEnvelope, render::SetModePitch,
                                   render::SetLevel, render::SetModeEnd, render::StopModeNow, render::EndVoiceNow>;

}  // namespace vorn_dsp
