// An engine with every voice family prepared, one start helper per family,
// a recording sink and seeded random voice sets, for engine tests and the
// engine benchmark.
//
// prepare_engine allocates (banks, pools, piano samples) and runs before
// anything renders. The start helpers build their profiles on the stack and
// never allocate, so they may run between blocks under the allocation trap;
// the resonator piano tables they play from are built once, on first use.
// random_voice_set allocates its result: call it outside the real-time scope.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "base/src/pitch.h"
#include "base/src/seed.h"
#include "dsp/engine/src/engine.h"
#include "test-support/src/engine/engine_fixture_common.h"

namespace vorn_dsp::engine_test {

inline constexpr std::uint64_t fixture_tracks = 6;

// Each family plays on a bus of its own: tine and strings voices must agree
// with their bus's scope, and the organ destinations own their bus outright.
inline constexpr std::uint64_t plain_bus = 0;
inline constexpr std::uint64_t tine_bus = 1;
inline constexpr std::uint64_t strings_bus = 2;
inline constexpr std::uint64_t organ_bus = 3;
inline constexpr std::uint64_t resonator_bus = 4;
inline constexpr std::uint64_t percussion_bus = 5;
inline constexpr std::uint64_t piano_bus = 6;
inline constexpr std::uint64_t destination_bus = 7;
inline constexpr std::size_t destination_count = 2;

// The piano samples prepare_engine installs: key 60 in layers 7 and 11, and
// one drum pad sample.
inline constexpr piano::resources::SampleToken piano_soft_token{1, 1};
inline constexpr piano::resources::SampleToken piano_loud_token{1, 2};
inline constexpr piano::resources::SampleToken drum_token{1, 3};
inline constexpr std::uint8_t piano_root = 60;

// The keys of the resonator piano tables.
inline constexpr std::array<std::uint8_t, 7> resonator_keys{48, 52, 55, 60, 64, 67, 72};

// Drum notes: the note is the pad; the two hi-hats share choke group 1.
inline constexpr std::uint8_t kick_pad = 36;
inline constexpr std::uint8_t snare_pad = 38;
inline constexpr std::uint8_t closed_hat_pad = 42;
inline constexpr std::uint8_t open_hat_pad = 46;
inline constexpr std::uint8_t hat_choke_group = 1;

// ---------------------------------------------------------------- profiles

inline blocks::NoiseBurst tine_hammer_burst() { return voice_fixture::hammer(); }

inline blocks::NoiseBurst strings_thump_burst() { return voice_fixture::seeded(); }

inline blocks::NoiseBurst organ_click_burst() {
  blocks::NoiseBurst b;
  b.seconds = 0.003;
  b.fade = blocks::Fade::decay(0.0008);
  b.random = blocks::Random::seeded(4242);
  return b;
}

// The host noise the tine bank's hammer burst is rendered from.
inline std::vector<double> tine_noise(double rate) { return voice_fixture::host_noise(tine_hammer_burst(), rate); }

// Longer levels, the bell at 7x and a delay swayed by one slow modulator.
inline rhodes::TineProfile tine_profile() {
  rhodes::TineProfile p = voice_fixture::plain_tine();
  p.ratios = {1.0, 1.0, 1.0, 7.0};
  p.tone_level = voice_fixture::stages(1.0f, 0.05f, 4.0);
  p.carrier_level = voice_fixture::stages(0.6f, 0.02f, 2.0);
  p.modulators = voice_fixture::one_modulator(0.7f, 0.0005f);
  p.delay_modulator = 0;
  p.delay_time = 0.002f;
  p.delay_mix = 0.2f;
  p.hammer_level = 0.3f;
  return p;
}

inline ice::StringProfile strings_profile() {
  ice::StringProfile p = voice_fixture::plain_strings();
  p.modulators = voice_fixture::one_modulator(4.5f, 6.0f);
  p.detune_modulator = 0;
  p.gain = 0.6f;
  return p;
}

// Eight detuned triangle and saw sources, then the thump.
inline instrument::InstrumentProfile strings_modes() {
  instrument::InstrumentProfile p = voice_fixture::detuned_string_modes();
  p.attack = 0.01;
  p.release = 0.4;
  return p;
}

// Four harmonics of a steady sine organ-pipe-like tone.
inline instrument::InstrumentProfile sine_profile() {
  instrument::InstrumentProfile p;
  const double levels[] = {0.5, 0.25, 0.12, 0.06};
  for (std::size_t i = 0; i < 4; ++i) {
    p.modes[i].ratio = static_cast<double>(i + 1);
    p.modes[i].level = levels[i];
    p.modes[i].detune = 0.7 * static_cast<double>(i);
  }
  p.mode_mask = 0xf;
  p.attack = 0.005;
  p.release = 0.2;
  p.lowpass_cutoff = 9000.0;
  return p;
}

// Three detuned table oscillators.
inline instrument::InstrumentProfile wave_profile(waveform::Waveform w) {
  instrument::InstrumentProfile p;
  const double detune[] = {-7.0, 0.0, 7.0};
  for (std::size_t i = 0; i < 3; ++i) {
    p.modes[i] = {1.0,       0.3,
                  0.0,       instrument::ModeSpec{}.decay,
                  detune[i], 0.13 * static_cast<double>(i),
                  0.0f,      static_cast<std::uint8_t>(w),
                  0};
  }
  p.mode_mask = 0x7;
  p.attack = 0.003;
  p.release = 0.25;
  p.lowpass_cutoff = 7000.0;
  p.lowpass_q = 1.0;
  return p;
}

inline instrument::InstrumentProfile ladder_profile() {
  instrument::InstrumentProfile p = wave_profile(waveform::Waveform::Saw);
  synth::Settings s;
  s.cutoff = 900.0f;
  s.octaves = 3.0f;
  s.resonance = 1.5f;
  s.drive = 1.2f;
  s.output = 1.0f;
  s.filter_attack = 0.005f;
  s.filter_decay = 0.3f;
  s.filter_sustain = 0.4f;
  s.filter_release = 0.3f;
  s.amp_attack = 0.005f;
  s.amp_decay = 0.2f;
  s.amp_sustain = 0.8f;
  s.amp_release = 0.3f;
  s.glide = 0.05f;
  p.ladder = s;
  p.lowpass_cutoff = 16000.0;
  p.lowpass_q = 0.0;
  return p;
}

// Nine drawbar sines from 16' to 1' over the tonewheels, with percussion on
// the second harmonic and the key click on source 9.
inline instrument::InstrumentProfile organ_profile() {
  instrument::InstrumentProfile p;
  const double ratios[] = {0.5, 1.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0};
  const double levels[] = {0.25, 0.2, 0.3, 0.2, 0.1, 0.1, 0.05, 0.05, 0.05};
  for (std::size_t i = 0; i < 9; ++i) {
    p.modes[i].ratio = ratios[i];
    p.modes[i].level = levels[i];
  }
  p.modes[9].ratio = 1.0;
  p.modes[9].level = 0.5;
  p.mode_mask = 0x3ff;
  organ::VoiceProfile organ;
  organ.leakage = 0.02f;
  organ.percussion = organ::Percussion{3, 0.4};
  organ::Click click;
  click.burst = organ_click_burst();
  click.source = 9;
  click.cutoff = 1500.0;
  click.q = 0.7;
  click.gain = 0.3f;
  organ.click = click;
  p.organ = organ;
  organ::Contacts contacts;
  contacts.mask = 0x1ff;
  for (std::size_t i = 0; i < 9; ++i) {
    contacts.press_delay[i] = 0.0005f * static_cast<float>(i % 3);
    contacts.bounce_after[i] = 0.001f;
    contacts.release_delay[i] = 0.0004f * static_cast<float>(i % 2);
  }
  contacts.bounce = 0.002f;
  contacts.ramp = 0.001f;
  p.contacts = contacts;
  p.attack = 0.001;
  p.release = 0.05;
  p.lowpass_cutoff = 12000.0;
  return p;
}

// Factors on the organ voice's own drawbar levels.
inline std::array<float, organ::drawbar_count> drawbar_override() {
  return {1.0f, 0.0f, 1.0f, 0.75f, 0.5f, 0.0f, 0.25f, 0.0f, 0.5f};
}

inline instrument::InstrumentProfile bowed_profile() {
  instrument::InstrumentProfile p;
  bowed::Profile b;
  b.players = 2;
  b.position = 0.12f;
  b.speed = 0.3f;
  b.attack = 0.04f;
  b.depth = 10.0f;
  b.delay = 0.2f;
  b.detune = 6.0f;
  b.stagger = 0.01f;
  b.noise = 0.2f;
  b.brightness = 10.0f;
  b.loss = 0.03f;
  b.level = 0.6f;
  p.bowed = b;
  p.attack = 0.01;
  p.release = 0.3;
  p.lowpass_cutoff = 12000.0;
  return p;
}

inline instrument::InstrumentProfile partials_profile() {
  instrument::InstrumentProfile p;
  partials::Profile q;
  q.partials = 48;
  q.players = 2;
  q.excitation = partials::Excitation::pluck(0.02f);
  q.position = 0.11f;
  q.loss = {0.4f, 2e-6f};
  q.release = {6.0f, 1e-5f};
  q.body = {partials::Resonance{110.0f, 4.0f, 0.5f}, partials::Resonance{420.0f, 6.0f, 0.3f}};
  q.body_count = 2;
  q.detune = 3.0f;
  q.vibrato_rate = 5.0f;
  q.vibrato_depth = 4.0f;
  q.noise_level = 0.01f;
  q.noise_hz = 2500.0f;
  q.level = 0.6f;
  p.partials = q;
  p.attack = 0.002;
  p.release = 0.3;
  p.lowpass_cutoff = 14000.0;
  return p;
}

// The synthesized pad a drum note plays; notes other than the four pads play
// the kick.
inline percussion_voice::PercussionProfile drum_profile(double note, double velocity) {
  percussion_voice::PercussionProfile p;
  const long pad = std::lround(std::clamp(note, 0.0, 127.0));
  p.key = static_cast<std::uint8_t>(pad);
  p.velocity = std::clamp(velocity, 0.0, 1.0);
  switch (pad) {
    case snare_pad: p.pad = voice_fixture::snare(); break;
    case closed_hat_pad:
      p.pad = voice_fixture::hat(false);
      p.choke = hat_choke_group;
      break;
    case open_hat_pad:
      p.pad = voice_fixture::hat(true);
      p.choke = hat_choke_group;
      break;
    default: p.pad = voice_fixture::kick(); break;
  }
  return p;
}

// The same pad reading the installed drum sample.
inline percussion_voice::PercussionProfile drum_sample_profile(double note, double velocity) {
  percussion_voice::PercussionProfile p = drum_profile(note, velocity);
  percussion::SampleParams s;
  s.sample = drum_token;
  s.ratio = 1.0f;
  s.decay = 0.5f;
  s.tone = 0.5f;
  s.curve = 1.5f;
  p.sample = s;
  return p;
}

inline resonator_voice::ResonatorProfile resonator_profile(double velocity) {
  resonator_voice::ResonatorProfile p;
  p.lowpass = resonator_voice::Lowpass{12000.0, 0.7};
  p.velocity = std::clamp(velocity, 0.0, 1.0);
  p.damper = 0.25;
  p.lift = 0.0;
  p.hardness = 0.3;
  p.felt = 0.5;
  p.sympathy = 0.2;
  return p;
}

// Two velocity layers of key 60 crossfaded by velocity, played at the
// note's speed.
inline piano::SampledProfile sampled_profile(double note, double velocity) {
  piano::SampledProfile p;
  const double loud = std::clamp(velocity, 0.0, 1.0);
  p.layers = {{{1.0 - loud, 7}, {loud, 11}}};
  p.layer_count = 2;
  p.root = piano_root;
  p.speed = static_cast<float>(std::exp2((note - static_cast<double>(piano_root)) / 12.0));
  p.cutoff = 9000.0;
  p.lowpass_q = 0.5;
  p.shelf_hz = 300.0;
  p.shelf_gain_db = 3.0;
  p.release = 0.3;
  p.hammer = {0.05, 2500.0, 1.2, 0.004};
  p.damper_noise = {0.02, 800.0, 0.9, 0.01};
  p.damper = 0.05;
  p.width = 0.8;
  p.pan = 0.1;
  p.seed = 77;
  return p;
}

// A few keys of a synthesized piano: twenty two- and three-string partials,
// four body modes, a knock, and dampers that land.
inline resonator_piano::Tables make_resonator_tables() {
  namespace rp = resonator_piano;
  std::vector<rp::Key> keys;
  for (const std::uint8_t midi : resonator_keys) {
    rp::Key k;
    k.midi = midi;
    const float f0 = static_cast<float>(vorn_base::hz_of_note(static_cast<double>(midi)));
    const float t60 = 10.0f - 0.1f * static_cast<float>(midi - 48);
    for (int i = 0; i < 20; ++i) {
      rp::Partial p;
      const float n = static_cast<float>(i + 1);
      p.hz = f0 * n * (1.0f + 0.0002f * n * n);
      p.level_db = -24.0f - 1.2f * static_cast<float>(i);
      const float t = t60 / (1.0f + 0.15f * static_cast<float>(i));
      p.strings = {{-0.08f, t, 1.0f, 0.0f}, {0.05f, t * 1.1f, 0.9f, 0.4f}};
      if (i < 6) p.strings.push_back({0.12f, t * 0.9f, 0.7f, 0.8f});
      k.partials.push_back(p);
    }
    for (int i = 0; i < 4; ++i) {
      rp::Partial b;
      b.hz = 120.0f + 173.0f * static_cast<float>(i);
      b.level_db = -30.0f;
      b.strings = {{0.0f, 0.4f, 1.0f, 0.0f}};
      k.body.push_back(b);
    }
    k.knock.modes = {{700.0f, -20.0f, 0.05f, 1.0f}, {1900.0f, -26.0f, 0.03f, -1.0f}};
    k.knock.noise = {{3000.0f, -30.0f, 0.02f, 1.0f}};
    k.knock.pulse_s = 0.002f;
    k.damper.damped = true;
    k.damper.partial_rates.assign(k.partials.size(), 30.0f);
    k.damper.body_rates.assign(k.body.size(), 10.0f);
    k.damper.delay_s = 0.004f;
    k.damper.landing_s = 0.01f;
    keys.push_back(std::move(k));
  }
  auto t = rp::Tables::make(std::move(keys), 0.5f);
  if (!t) std::abort();  // the fixture's own tables are always valid
  return std::move(*t);
}

// The shared tables every resonator voice and the open strings play from;
// they outlive every engine.
inline const resonator_piano::Tables& resonator_tables() {
  static const resonator_piano::Tables tables = make_resonator_tables();
  return tables;
}

// A decaying two-partial tone, the stand-in for a recorded sample.
inline std::vector<float> decaying_tone(double rate, double seconds, double hz, float amplitude) {
  const std::size_t n = static_cast<std::size_t>(std::ceil(seconds * rate));
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double x = std::sin(2.0 * std::numbers::pi * hz * t) + 0.3 * std::sin(2.0 * std::numbers::pi * 2.0 * hz * t);
    v[i] = static_cast<float>(static_cast<double>(amplitude) * x * std::exp(-t * 1.5));
  }
  return v;
}

// ---------------------------------------------------------------- preparation

struct Prepared {
  std::uint8_t status = status_success;
  const char* step = "";
  bool ok() const noexcept { return status == status_success; }
};

// Installs one in-memory sample in the engine's piano bank.
inline std::uint8_t install_sample(InstrumentEngine& engine, piano::resources::SampleToken token, piano::Key key,
                                   std::vector<float> left, std::optional<std::vector<float>> right) {
  auto pcm = sample::Pcm::create(engine.rate(), std::move(left), std::move(right));
  if (!pcm) return to_status(pcm.error());
  auto installed = engine.piano_bank()->install(piano::resources::PreparedSample{std::move(*pcm), token, key});
  if (!installed) return to_status(installed.error().reason);
  return status_success;
}

// Prepares every family on a fresh engine: tine, strings (and the wave
// tables), organ with its click and tonewheels and a drawbar override on
// track 2, two organ destinations on their own bus, six tracks, the bowed,
// partials, percussion and resonator pools with the open strings, and the
// piano sample bank holding two layers of key 60 and a drum sample. The
// first refusal, with its step.
inline Prepared prepare_engine(InstrumentEngine& engine) {
  const double rate = engine.rate();
  Prepared p;
  // Runs the step unless an earlier one was refused.
  const auto step = [&p](const char* name, auto&& run) {
    if (p.ok()) p = {run(), name};
  };
  step("tine", [&] { return engine.prepare_tine(tine_noise(rate), tine_hammer_burst()); });
  step("strings", [&] { return engine.prepare_strings(strings_thump_burst()); });
  step("organ", [&] { return engine.prepare_organ_with(organ_click_burst()); });
  step("organ destinations", [&] {
    return engine.prepare_organ_destinations_with(destination_count, voice_fixture::rotary(), destination_bus);
  });
  step("routing", [&] { return engine.prepare_routing(fixture_tracks); });
  step("bowed", [&] { return engine.prepare_bowed_voices(); });
  step("partials", [&] { return engine.prepare_partial_voices(); });
  step("percussion", [&] { return engine.prepare_percussion_voices(); });
  step("resonator", [&] { return engine.prepare_resonator_voices(); });
  // Track 2's organ voices play a thinner registration than the rest.
  step("track drawbars", [&] { return engine.set_track_drawbars(2, drawbar_override()); });
  step("piano samples", [&] {
    engine.prepare_piano_samples();
    return engine.piano_bank() != nullptr ? status_success : to_status(Error::NotPrepared);
  });
  step("soft piano sample", [&] {
    return install_sample(engine, piano_soft_token, {piano_root, 7}, decaying_tone(rate, 1.5, 261.63, 0.4f),
                          std::nullopt);
  });
  step("loud piano sample", [&] {
    return install_sample(engine, piano_loud_token, {piano_root, 11}, decaying_tone(rate, 1.5, 261.63, 0.6f),
                          decaying_tone(rate, 1.5, 261.93, 0.5f));
  });
  step("drum sample", [&] {
    return install_sample(engine, drum_token, {0, 0}, decaying_tone(rate, 0.3, 180.0, 0.7f), std::nullopt);
  });
  if (p.ok()) p.step = "";
  return p;
}

// ---------------------------------------------------------------- starts
// Each takes the voice id, the note (MIDI), the onset in engine seconds, the
// track and the bus, and the velocity or level, and returns the start's
// status byte.

inline VoiceParams params(double note, double onset, double level) {
  return VoiceParams::with(note, onset, level);
}

// The profile with its voice lowpass kept below the engine's Nyquist
// frequency: the voice lowpass takes the cutoff as given, and between
// Nyquist and the rate its poles leave the unit circle.
inline instrument::InstrumentProfile at_rate(instrument::InstrumentProfile p, const InstrumentEngine& e) {
  p.lowpass_cutoff = std::min(p.lowpass_cutoff, 0.45 * e.rate());
  return p;
}

inline std::uint8_t start_sine(InstrumentEngine& e, std::uint32_t id, double note, double onset, std::uint64_t track,
                               std::uint64_t bus, double level) {
  return vorn_dsp::to_status(e.start_profile(id, params(note, onset, level), at_rate(sine_profile(), e), vorn_base::TrackIndex{track}, bus));
}

inline std::uint8_t start_saw(InstrumentEngine& e, std::uint32_t id, double note, double onset, std::uint64_t track,
                              std::uint64_t bus, double level) {
  return vorn_dsp::to_status(e.start_profile(id, params(note, onset, level), at_rate(wave_profile(waveform::Waveform::Saw), e), vorn_base::TrackIndex{track}, bus));
}

inline std::uint8_t start_square(InstrumentEngine& e, std::uint32_t id, double note, double onset, std::uint64_t track,
                                 std::uint64_t bus, double level) {
  return vorn_dsp::to_status(e.start_profile(id, params(note, onset, level), at_rate(wave_profile(waveform::Waveform::Square), e), vorn_base::TrackIndex{track},
                         bus));
}

inline std::uint8_t start_ladder(InstrumentEngine& e, std::uint32_t id, double note, double onset, std::uint64_t track,
                                 std::uint64_t bus, double level) {
  return vorn_dsp::to_status(e.start_profile(id, params(note, onset, level), at_rate(ladder_profile(), e), vorn_base::TrackIndex{track}, bus));
}

inline std::uint8_t start_tine(InstrumentEngine& e, std::uint32_t id, double note, double onset, std::uint64_t track,
                               std::uint64_t bus, double velocity) {
  return vorn_dsp::to_status(e.start_tine(id, params(note, onset, velocity), tine_profile(), vorn_base::TrackIndex{track}, bus));
}

inline std::uint8_t start_strings(InstrumentEngine& e, std::uint32_t id, double note, double onset, std::uint64_t track,
                                  std::uint64_t bus, double level) {
  return vorn_dsp::to_status(e.start_strings(id, params(note, onset, level), at_rate(strings_modes(), e), strings_profile(), vorn_base::TrackIndex{track}, bus));
}

inline std::uint8_t start_organ(InstrumentEngine& e, std::uint32_t id, double note, double onset, std::uint64_t track,
                                std::uint64_t bus, double level) {
  return vorn_dsp::to_status(e.start_organ_profile(id, params(note, onset, level), at_rate(organ_profile(), e), false, 0, vorn_base::TrackIndex{track}, bus));
}

// Through an organ destination: `track` is the destination index and `bus`
// must be destination_bus.
inline std::uint8_t start_organ_destination(InstrumentEngine& e, std::uint32_t id, double note, double onset,
                                            std::uint64_t track, std::uint64_t bus, double level) {
  return vorn_dsp::to_status(e.start_organ_profile(id, params(note, onset, level), at_rate(organ_profile(), e), true,
                               static_cast<std::uint32_t>(track), vorn_base::TrackIndex{track}, bus));
}

// Notes round to keys; keys outside resonator_keys have no tables and stay silent.
inline std::uint8_t start_resonator(InstrumentEngine& e, std::uint32_t id, double note, double onset,
                                    std::uint64_t track, std::uint64_t bus, double velocity) {
  return vorn_dsp::to_status(e.start_resonator(id, params(note, onset, velocity), resonator_profile(velocity), resonator_tables(), vorn_base::TrackIndex{track},
                           bus));
}

inline std::uint8_t start_drum(InstrumentEngine& e, std::uint32_t id, double note, double onset, std::uint64_t track,
                               std::uint64_t bus, double velocity) {
  return vorn_dsp::to_status(e.start_percussion(id, params(note, onset, velocity), drum_profile(note, velocity), vorn_base::TrackIndex{track}, bus));
}

inline std::uint8_t start_drum_sample(InstrumentEngine& e, std::uint32_t id, double note, double onset,
                                      std::uint64_t track, std::uint64_t bus, double velocity) {
  return vorn_dsp::to_status(e.start_percussion(id, params(note, onset, velocity), drum_sample_profile(note, velocity), vorn_base::TrackIndex{track}, bus));
}

inline std::uint8_t start_sampled_piano(InstrumentEngine& e, std::uint32_t id, double note, double onset,
                                        std::uint64_t track, std::uint64_t bus, double velocity) {
  return vorn_dsp::to_status(e.start_sampled(id, params(note, onset, velocity), sampled_profile(note, velocity), false, vorn_base::TrackIndex{track}, bus));
}

inline std::uint8_t start_bowed(InstrumentEngine& e, std::uint32_t id, double note, double onset, std::uint64_t track,
                                std::uint64_t bus, double level) {
  return vorn_dsp::to_status(e.start_profile(id, params(note, onset, level), at_rate(bowed_profile(), e), vorn_base::TrackIndex{track}, bus));
}

inline std::uint8_t start_partials(InstrumentEngine& e, std::uint32_t id, double note, double onset,
                                   std::uint64_t track, std::uint64_t bus, double level) {
  return vorn_dsp::to_status(e.start_profile(id, params(note, onset, level), at_rate(partials_profile(), e), vorn_base::TrackIndex{track}, bus));
}

// ---------------------------------------------------------------- sounds

// What the start helpers play: every family, the modal one as four sounds
// (sine, saw, square, ladder), the organ also through a destination and the
// drums also from their sample.
enum class Sound : std::uint8_t {
  Sine,
  Saw,
  Square,
  Ladder,
  Rhodes,
  Ice,
  Organ,
  OrganDestination,
  Resonator,
  Drum,
  DrumSample,
  Piano,
  Bowed,
  Partials,
};
inline constexpr std::size_t sound_count = 14;

inline constexpr std::array<Sound, sound_count> all_sounds{
    Sound::Sine,      Sound::Saw,     Sound::Square,     Sound::Ladder,
    Sound::Rhodes,      Sound::Ice, Sound::Organ,      Sound::OrganDestination,
    Sound::Resonator, Sound::Drum,    Sound::DrumSample, Sound::Piano,
    Sound::Bowed,     Sound::Partials};

inline const char* sound_name(Sound f) {
  switch (f) {
    case Sound::Sine: return "sine";
    case Sound::Saw: return "saw";
    case Sound::Square: return "square";
    case Sound::Ladder: return "ladder";
    case Sound::Rhodes: return "rhodes";
    case Sound::Ice: return "ice";
    case Sound::Organ: return "organ";
    case Sound::OrganDestination: return "organ destination";
    case Sound::Resonator: return "resonator piano";
    case Sound::Drum: return "drum";
    case Sound::DrumSample: return "drum sample";
    case Sound::Piano: return "piano";
    case Sound::Bowed: return "bowed";
    case Sound::Partials: return "partials";
  }
  return "?";
}

using StartFn = std::uint8_t (*)(InstrumentEngine&, std::uint32_t, double, double, std::uint64_t, std::uint64_t,
                                 double);

inline StartFn start_of(Sound f) {
  switch (f) {
    case Sound::Sine: return start_sine;
    case Sound::Saw: return start_saw;
    case Sound::Square: return start_square;
    case Sound::Ladder: return start_ladder;
    case Sound::Rhodes: return start_tine;
    case Sound::Ice: return start_strings;
    case Sound::Organ: return start_organ;
    case Sound::OrganDestination: return start_organ_destination;
    case Sound::Resonator: return start_resonator;
    case Sound::Drum: return start_drum;
    case Sound::DrumSample: return start_drum_sample;
    case Sound::Piano: return start_sampled_piano;
    case Sound::Bowed: return start_bowed;
    case Sound::Partials: return start_partials;
  }
  return start_sine;
}

// The bus a sound plays on in this fixture.
inline std::uint64_t home_bus(Sound f) {
  switch (f) {
    case Sound::Rhodes: return tine_bus;
    case Sound::Ice: return strings_bus;
    case Sound::Organ: return organ_bus;
    case Sound::OrganDestination: return destination_bus;
    case Sound::Resonator: return resonator_bus;
    case Sound::Drum:
    case Sound::DrumSample: return percussion_bus;
    case Sound::Piano: return piano_bus;
    default: return plain_bus;
  }
}

// A note that sounds well, picked by `r`: drums pick a pad, the
// resonator piano picks one of a few keys so that keys repeat.
inline double sound_note(Sound f, std::uint32_t r) {
  switch (f) {
    case Sound::Drum:
    case Sound::DrumSample: {
      constexpr std::array<std::uint8_t, 4> pads{kick_pad, snare_pad, closed_hat_pad, open_hat_pad};
      return static_cast<double>(pads[r % pads.size()]);
    }
    case Sound::Resonator: return static_cast<double>(resonator_keys[2 + r % 3]);
    case Sound::Piano: return static_cast<double>(55 + r % 13);
    case Sound::Bowed: return static_cast<double>(43 + r % 24);
    default: return static_cast<double>(40 + r % 36);
  }
}

// ---------------------------------------------------------------- random sets

// The tracks a sound's random voices spread over: organ destinations have
// a track each; drums and the resonator piano keep to two tracks so that
// repeated pads choke and repeated keys follow.
inline std::uint64_t sound_tracks(Sound f) {
  switch (f) {
    case Sound::OrganDestination: return destination_count;
    case Sound::Drum:
    case Sound::DrumSample:
    case Sound::Resonator: return 2;
    default: return fixture_tracks;
  }
}

struct TimedCommand {
  std::uint64_t frame = 0;  // sent at the start of the block holding this frame
  VoiceCommand command;
};

struct StartedVoice {
  std::uint32_t id = 0;
  Sound sound = Sound::Sine;
  double note = 0.0;
  std::uint64_t onset_frame = 0;
  std::uint64_t track = 0;
  std::uint64_t bus = 0;
  std::uint8_t status = status_success;
};

struct VoiceSet {
  std::vector<StartedVoice> voices;
  std::vector<TimedCommand> commands;  // in frame order
  std::size_t next = 0;                // the first command not yet sent

  // Sends every command due before `frame` (the end of the coming block);
  // the first status that was not success, or success.
  std::uint8_t send_due(InstrumentEngine& engine, std::uint64_t frame) noexcept {
    std::uint8_t first = status_success;
    for (; next < commands.size() && commands[next].frame < frame; ++next) {
      const std::uint8_t s = engine.command(commands[next].command);
      if (s != status_success && first == status_success) first = s;
    }
    return first;
  }
  bool all_started() const noexcept {
    return std::all_of(voices.begin(), voices.end(), [](const StartedVoice& v) { return v.status == status_success; });
  }
};

// Starts `count` voices with ids first_id, first_id + 1, ...: every sound
// once in a seeded order, then seeded picks, with onsets spread over the
// `frames` frames from now, random tracks and levels; every second resonator
// voice repeats the previous one's key and every second drum hit its pad. About a third of them
// get a release and one in eight a stop, at a seeded frame after the onset
// within `frames` more.
inline VoiceSet random_voice_set(InstrumentEngine& engine, std::uint32_t seed, std::size_t count, std::uint64_t frames,
                                 std::uint32_t first_id = 1) {
  vorn_base::XorShift32 g{seed == 0 ? 1u : seed};
  const auto below = [&g](std::uint64_t n) { return n == 0 ? 0 : static_cast<std::uint64_t>(g.next()) % n; };
  std::array<Sound, sound_count> order = all_sounds;
  for (std::size_t i = sound_count - 1; i > 0; --i) std::swap(order[i], order[static_cast<std::size_t>(below(i + 1))]);

  struct Repeat {
    std::optional<StartedVoice> voice;
    std::size_t count = 0;
  };
  Repeat key_repeat, pad_repeat;
  VoiceSet set;
  set.voices.reserve(count);
  const double rate = engine.rate();
  const std::uint64_t now = engine.clock();
  for (std::size_t i = 0; i < count; ++i) {
    StartedVoice v;
    v.id = first_id + static_cast<std::uint32_t>(i);
    v.sound = i < sound_count ? order[i] : all_sounds[static_cast<std::size_t>(below(sound_count))];
    v.note = sound_note(v.sound, g.next());
    v.onset_frame = now + below(frames);
    v.bus = home_bus(v.sound);
    v.track = below(sound_tracks(v.sound));
    // Every second resonator voice strikes the previous one's key again and
    // every second drum hit repeats the previous pad, on the same track.
    const bool resonator = v.sound == Sound::Resonator;
    const bool drum = v.sound == Sound::Drum || v.sound == Sound::DrumSample;
    if (resonator || drum) {
      Repeat& r = resonator ? key_repeat : pad_repeat;
      if (r.voice && r.count % 2 == 1) {
        v.note = r.voice->note;
        v.track = r.voice->track;
      }
      ++r.count;
      r.voice = v;
    }
    const double level = 0.4 + 0.5 * static_cast<double>(below(1000)) / 1000.0;
    v.status =
        start_of(v.sound)(engine, v.id, v.note, static_cast<double>(v.onset_frame) / rate, v.track, v.bus, level);
    set.voices.push_back(v);

    const std::uint64_t pick = below(24);
    if (pick < 11) {  // 8 in 24 releases, 3 in 24 stops
      TimedCommand c;
      c.frame = v.onset_frame + 1 + below(frames);
      if (pick < 8)
        c.command = steer::ReleaseVoice{v.id, static_cast<double>(c.frame) / rate};
      else
        c.command = steer::StopVoice{v.id};
      set.commands.push_back(c);
    }
  }
  std::stable_sort(set.commands.begin(), set.commands.end(),
                   [](const TimedCommand& a, const TimedCommand& b) { return a.frame < b.frame; });
  return set;
}

// ---------------------------------------------------------------- sinks

// Records routed frames into storage reserved up front and keeps, per voice
// id, the loudest sample and the counts of frames and non-finite samples;
// never allocates while recording.
class RecordingSink final : public FrameSink {
 public:
  struct Entry {
    SourceKind kind = SourceKind::Voice;
    std::uint32_t voice = 0;
    std::uint64_t track = 0;
    std::uint64_t bus = 0;
    vorn_base::Frame frame;
  };
  static constexpr std::size_t max_id = topology::slots;

  explicit RecordingSink(std::size_t capacity = 0) { entries_.reserve(capacity); }

  void frame(SourceKind kind, std::uint32_t voice, std::uint64_t track, std::uint64_t bus,
             vorn_base::Frame frame) noexcept override {
    if (entries_.size() < entries_.capacity()) entries_.push_back({kind, voice, track, bus, frame});
    const bool finite = std::isfinite(frame.left) && std::isfinite(frame.right);
    const float loud = std::max(std::fabs(frame.left), std::fabs(frame.right));
    if (kind == SourceKind::Voice) {
      const std::size_t i = voice <= max_id ? voice : 0;  // 0 collects ids out of range
      ++frames_[i];
      if (!finite) ++non_finite_[i];
      if (finite) peak_[i] = std::max(peak_[i], loud);
    } else {
      ++other_frames_;
      if (!finite) ++other_non_finite_;
      float& peak = other_peak_[bus < topology::buses ? bus : topology::buses];
      if (finite) peak = std::max(peak, loud);
    }
  }

  void clear() noexcept {
    entries_.clear();
    peak_ = {};
    frames_ = {};
    non_finite_ = {};
    other_peak_ = {};
    other_frames_ = other_non_finite_ = 0;
  }

  std::span<const Entry> entries() const noexcept { return entries_; }
  float peak(std::uint32_t voice) const noexcept { return voice <= max_id ? peak_[voice] : 0.0f; }
  std::uint64_t frames(std::uint32_t voice) const noexcept { return voice <= max_id ? frames_[voice] : 0; }
  std::uint64_t non_finite(std::uint32_t voice) const noexcept { return voice <= max_id ? non_finite_[voice] : 0; }
  // Frames handed over for ids 0 or above 96, which the renderer would refuse.
  std::uint64_t stray_frames() const noexcept { return frames_[0]; }
  // The loudest sample of the other sources (organ destinations, open
  // strings), over all buses or on one bus.
  float other_peak() const noexcept { return *std::max_element(other_peak_.begin(), other_peak_.end()); }
  float other_peak(std::uint64_t bus) const noexcept { return bus < topology::buses ? other_peak_[bus] : 0.0f; }
  std::uint64_t other_frames() const noexcept { return other_frames_; }
  std::uint64_t other_non_finite() const noexcept { return other_non_finite_; }

 private:
  std::vector<Entry> entries_;
  std::array<float, max_id + 1> peak_{};
  std::array<std::uint64_t, max_id + 1> frames_{};
  std::array<std::uint64_t, max_id + 1> non_finite_{};
  std::array<float, topology::buses + 1> other_peak_{};
  std::uint64_t other_frames_ = 0;
  std::uint64_t other_non_finite_ = 0;
};

}  // namespace vorn_dsp::engine_test
