// The note parameters a voice start passes and the modal profile a voice is
// built from. Plain values: built on the control side (instrument compiler,
// family builders), copied into the engine's command queue and read once by
// voice construction. Nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "dsp/voices/src/bowed/bowed.h"
#include "dsp/voices/src/organ/organ.h"
#include "dsp/voices/src/partials/partials.h"
#include "dsp/voices/src/synth/synth.h"

namespace vorn_dsp {

// One note: seven values, all finite. Velocity, release, brightness and
// attack belong to the profile builders; construction only checks them.
struct VoiceParams {
  double note = 0.0;        // MIDI number, fractional allowed
  double velocity = 0.0;    // 0 to 1
  double onset = 0.0;       // seconds on the engine's time line
  double release = 0.0;     // seconds
  double brightness = 0.0;  // a multiplier, 1 is neutral
  double level = 0.0;       // the voice's level, finite in single precision too
  double attack = 0.0;      // seconds

  static constexpr VoiceParams with(double note, double onset, double level) noexcept {
    VoiceParams p;
    p.note = note;
    p.onset = onset;
    p.level = level;
    return p;
  }
  // In the order they travel, for the checks that take every value alike.
  constexpr std::array<double, 7> values() const noexcept {
    return {note, velocity, onset, release, brightness, level, attack};
  }
};

// The same order, for tables of cases that set one value at a time.
inline constexpr std::array<double VoiceParams::*, 7> voice_param_fields{
    &VoiceParams::note,    &VoiceParams::velocity, &VoiceParams::onset, &VoiceParams::release,
    &VoiceParams::brightness, &VoiceParams::level, &VoiceParams::attack};

}  // namespace vorn_dsp

namespace vorn_dsp::rhodes {
struct TineProfile;
}
namespace vorn_dsp::piano {
struct SampledProfile;
}
namespace vorn_dsp::resonator_voice {
struct ResonatorProfile;
}
namespace vorn_dsp::percussion_voice {
struct PercussionProfile;
}

namespace vorn_dsp::instrument {

inline constexpr std::size_t mode_count = 11;
inline constexpr std::uint8_t computed_sine = 255;
// A release_mode of this value ends the list of modes.
inline constexpr std::uint8_t end_of_modes = 2;

struct ModeSpec {
  double ratio = 1.0;
  double level = 0.0;
  double attack = 0.0;        // seconds
  double decay = std::numeric_limits<double>::infinity();  // seconds to 1e-5
  double detune = 0.0;        // cents
  double start_phase = 0.0;   // cycles
  float lfo_depth = 0.0f;
  std::uint8_t waveform = computed_sine;  // 0..3 a wave table
  std::uint8_t release_mode = 0;          // 0, 1, or end_of_modes
};

struct Tremolo {
  double frequency = 0.0;  // Hz
  double center = 1.0;
  double depth = 0.0;
};

struct CutoffSweep {
  double duration = 0.0;  // seconds
  double q_db = 0.0;
  float start = 1000.0f;  // Hz
  float end = 1000.0f;
};

struct Drift {
  double depth = 0.0;  // cents, the standard deviation of each lane
  double rate = 0.0;   // Hz
};

struct OnsetNoise {
  float level = 0.0f;
  float band = 1000.0f;  // Hz
  float decay = 0.01f;   // seconds
};

struct InstrumentProfile {
  std::optional<float> pan;  // -1..1
  std::optional<Tremolo> tremolo;
  std::optional<CutoffSweep> cutoff_sweep;
  std::optional<Drift> drift;
  double darkening = 0.0;  // > 0 enables the darkening pair
  std::optional<synth::Settings> ladder;
  std::optional<OnsetNoise> onset_noise;
  std::optional<partials::Profile> partials;
  std::optional<bowed::Profile> bowed;
  std::optional<organ::VoiceProfile> organ;
  std::optional<organ::Contacts> contacts;  // with an organ part only
  std::array<ModeSpec, mode_count> modes{};
  std::uint32_t mode_mask = 0;
  bool max_length = false;
  bool profile_anchor = false;
  double attack = 0.001;
  double peak = 1.0;
  double release = 0.1;
  // A held sound, whose modes never die away by themselves, releases along
  // the fourth power of the straight ramp: a straight fade to silence stops
  // audibly short, some 30 dB under where it began.
  bool release_curve = false;
  double lowpass_cutoff = 20000.0;  // Hz
  double lowpass_q = 0.0;           // dB

  // The modal profiles of the families whose sound lives outside the modes:
  // no pan, tremolo, sweep, drift, onset noise, darkening or family parts.
  static InstrumentProfile percussion(const percussion_voice::PercussionProfile& profile) noexcept;
  static InstrumentProfile tine(const rhodes::TineProfile& profile) noexcept;
  // Enables one mode per velocity layer of gain at least 0.001.
  static InstrumentProfile sampled(const piano::SampledProfile& profile) noexcept;
  static InstrumentProfile resonator(const resonator_voice::ResonatorProfile& profile) noexcept;

  // The detune of mode `index` when that mode is enabled.
  std::optional<double> source_detune(std::size_t index) const noexcept;
};

}  // namespace vorn_dsp::instrument
