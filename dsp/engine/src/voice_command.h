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

struct RenderCommand {
  enum class Kind : std::uint64_t {
    TineEnvelope = 0,
    ReleaseEnvelope = 1,
    SetModePitch = 2,
    SetLevel = 3,
    SetModeEnd = 4,
    StopModeNow = 5,
    EndVoiceNow = 6,
  };

  Kind kind = Kind::EndVoiceNow;
  std::uint64_t mode = 0;  // SetModePitch, SetModeEnd, StopModeNow
  // TineEnvelope: a, b, c. ReleaseEnvelope: at, level, seconds.
  // SetModePitch and SetLevel: value, start, seconds. SetModeEnd: time in a.
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;
};

}  // namespace vorn_dsp
