// The modal profiles that the tine, sampled piano, resonator piano and
// percussion starts build from their family profiles. These families render
// outside the modes; the modes carry their envelope, pitch targets and ends.
#include <limits>

#include "base/src/invariant.h"
#include "dsp/voices/src/percussion/percussion_voice.h"
#include "dsp/voices/src/piano/piano.h"
#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/resonator_piano/resonator_voice.h"
#include "dsp/voices/src/rhodes/rhodes.h"

namespace vorn_dsp::instrument {

namespace {

constexpr double endless = std::numeric_limits<double>::infinity();
// These stand in where a family profile brings no lowpass. open_q lands in lowpass_q, a decibel
// field, so construct_into turns 0.707 into a linear Q of about 1.085.
constexpr double open_cutoff = 20000.0;
constexpr double open_q = 0.707;

// A mode at the fundamental that never decays.
constexpr ModeSpec plain_mode{1.0, 1.0, 0.0, endless, 0.0, 0.0, 0.0f, computed_sine, 0};

// Every slot gets the same mode, so the mask alone decides which ones play. Fields not set here
// keep their defaults, which is what leaves pan, tremolo, drift and the other optional parts off.
InstrumentProfile with_modes(const ModeSpec& mode, std::uint32_t mask, double attack, double peak,
                             double release, double cutoff, double q) noexcept {
  InstrumentProfile p;
  p.modes.fill(mode);
  p.mode_mask = mask;
  p.max_length = false;
  p.attack = attack;
  p.peak = peak;
  p.release = release;
  p.lowpass_cutoff = cutoff;
  p.lowpass_q = q;
  return p;
}

}  // namespace

InstrumentProfile InstrumentProfile::percussion(const percussion_voice::PercussionProfile& profile) noexcept {
  return with_modes(plain_mode, 1u, profile.attack, profile.level, profile.release, open_cutoff, open_q);
}

InstrumentProfile InstrumentProfile::resonator(const resonator_voice::ResonatorProfile& profile) noexcept {
  const double cutoff = profile.lowpass ? profile.lowpass->frequency : open_cutoff;
  const double q = profile.lowpass ? profile.lowpass->q : open_q;
  return with_modes(plain_mode, 1u, profile.attack, profile.level, profile.release, cutoff, q);
}

InstrumentProfile InstrumentProfile::sampled(const piano::SampledProfile& profile) noexcept {
  VORN_INVARIANT(profile.layer_count <= profile.layers.size(), "more than two velocity layers in a sampled profile");
  std::uint32_t audible = 0;
  for (std::size_t i = 0; i < profile.layer_count; ++i) {
    // Layers are counted, not marked: gains of 0 and 0.5 give a count of 1 and enable mode 0. That
    // is enough because all slots hold the same mode.
    if (profile.layers[i].gain >= 0.001) ++audible;
  }
  constexpr ModeSpec silent_source{0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0f, computed_sine, 0};
  // The shift turns the count into that many low bits: 0 gives mask 0, 1 gives 1 and 2 gives 3.
  return with_modes(silent_source, (1u << audible) - 1u, profile.attack, profile.level, profile.release,
                    profile.cutoff, profile.lowpass_q);
}

InstrumentProfile InstrumentProfile::tine(const rhodes::TineProfile& profile) noexcept {
  constexpr std::uint8_t sine_table = 0;
  const bool tonebar = profile.tonebar.has_value();
  // Modes 0 to 4 are enabled in either case, bit 5 only with a tonebar.
  InstrumentProfile p = with_modes(plain_mode, tonebar ? 0x3Fu : 0x1Fu, profile.attack,
                                   static_cast<double>(profile.level), profile.release, profile.lowpass.frequency,
                                   profile.lowpass.q);
  for (std::size_t i = 0; i < profile.ratios.size(); ++i) {
    p.modes[i] = ModeSpec{profile.ratios[i], 1.0, 0.0, endless, 0.0, 0.0, 0.0f, sine_table, 0};
  }
  // The ratio of 0 makes the mode's frequency 0 whatever the note. The named slots are written
  // after the loop over the ratios, so theirs are the values that stay.
  p.modes[rhodes::Hammer] = ModeSpec{0.0, 1.0, 0.0, endless, 0.0, 0.0, 0.0f, computed_sine, 0};
  p.modes[rhodes::Tonebar] = ModeSpec{tonebar ? profile.tonebar->ratio : 1.0, 1.0, 0.0, endless, 0.0, 0.0, 0.0f,
                                      tonebar ? sine_table : computed_sine, 0};
  return p;
}

std::optional<double> InstrumentProfile::source_detune(std::size_t index) const noexcept {
  // The range test must come first, since shifting a 32-bit mask by 32 or more is undefined.
  if (index >= mode_count || ((mode_mask >> index) & 1u) == 0) return std::nullopt;
  return modes[index].detune;
}

}  // namespace vorn_dsp::instrument
