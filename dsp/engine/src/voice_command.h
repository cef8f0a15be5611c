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

struct VoiceCommand {
  enum class Kind : std::uint32_t {
    OrganSpeed = 0,
    OrganChorus = 1,
    ReleaseVoice = 2,
    StopVoice = 3,
    BendVoice = 4,
    VoiceVolume = 5,
    EndVoice = 6,
    LegatoNote = 7,
    LiveControls = 8,
  };

  Kind kind = Kind::StopVoice;
  // The voice id; for the organ kinds the setting index.
  std::uint32_t id = 0;
  std::optional<double> time;  // ReleaseVoice; none is now
  double value = 0.0;          // BendVoice, VoiceVolume, LegatoNote
  LiveControls live{};         // LiveControls
};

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
