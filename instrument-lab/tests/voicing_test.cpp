// Every built-in, stock suite and signature instrument played as a musician
// would: loudness rising with velocity by its family's range, matched levels,
// chords and phrases below the output guard's knee, clean note-offs, a note
// of duration 0 no louder than a short one, both ends of brightness audible
// and apart, struck notes dying away, and an 8-bar arpeggio with and without
// pedal. Rendered at 24 kHz, which keeps everything up to the 8 kHz the
// note-off is measured above.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "instrument-lab/src/render_phrase.h"
#include "instrument-lab/src/voicing.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/instrument.h"

namespace lab = vorn_instrument_lab;
namespace voicing = lab::voicing;
using vorn_instrument::compile::Kind;

namespace {

constexpr std::uint32_t rate = 24000;

voicing::Dynamic dynamic_of(Kind family) {
  switch (family) {
    case Kind::ResonatorPiano:
    case Kind::Piano: return voicing::Dynamic::Piano;
    case Kind::Rhodes: return voicing::Dynamic::ElectricPiano;
    case Kind::Organ: return voicing::Dynamic::None;
    default: return voicing::Dynamic::Other;
  }
}

// The least rise of the spectral centroid from brightness 0 to 4: about
// three semitones, a change any listener hears.
constexpr double least_brightening = 1.18;

bool struck(Kind family) { return family == Kind::Rhodes || family == Kind::ResonatorPiano || family == Kind::Piano; }

class Voicing : public testing::TestWithParam<std::string> {};

TEST_P(Voicing, PlaysAsAMusicianExpects) {
  const std::string& id = GetParam();
  const auto definition = voicing::played(id);
  ASSERT_TRUE(definition) << definition.error();
  const auto compiled = lab::render::compile(*definition);
  ASSERT_TRUE(compiled) << compiled.error();
  const auto m = voicing::measure(*definition, rate);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->refused_notes, 0u);

  // Velocity: strictly rising, by at least the family's range; 0 is the quietest.
  const double rise = voicing::least_rise(dynamic_of(compiled->family()));
  for (const auto& l : m->velocity_lufs) ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(m->zero_velocity_lufs.has_value()) << "velocity 0 is silent";
  if (rise > 0.0) {
    EXPECT_LT(*m->zero_velocity_lufs, *m->velocity_lufs[0]);
    for (std::size_t i = 1; i < m->velocity_lufs.size(); ++i)
      EXPECT_GT(*m->velocity_lufs[i], *m->velocity_lufs[i - 1]) << "at velocity " << voicing::velocities[i];
    EXPECT_GE(*m->velocity_lufs[3] - *m->velocity_lufs[0], rise);
  }
  // Level and headroom.
  EXPECT_NEAR(*m->velocity_lufs[2], -24.0, 3.0);
  EXPECT_LT(m->chord_peak, voicing::guard_knee_db);
  EXPECT_LT(m->phrase_peak, voicing::guard_knee_db);
  // Note-off and the shortest notes.
  ASSERT_TRUE(m->note_off.has_value());
  EXPECT_LE(*m->note_off, -20.0);
  // ... nor louder in its highs than the note it ends (FluidSynth's pianos
  // rise under 4 dB there).
  ASSERT_TRUE(m->key_up.has_value());
  EXPECT_LE(*m->key_up, 12.0) << "the key-up clicks";
  EXPECT_LE(m->zero_peak, m->short_peak + 0.5);
  // Brightness never silences.
  ASSERT_TRUE(m->brightness_0_lufs.has_value()) << "brightness 0 is silent";
  ASSERT_TRUE(m->brightness_4_lufs.has_value()) << "brightness 4 is silent";
  EXPECT_GT(*m->brightness_0_lufs, -60.0);
  EXPECT_GT(*m->brightness_4_lufs, -60.0);
  // ... and where it is shown, its two ends sound apart: 4 brighter than 0.
  // The organ's tone is its drawbars: brightness only trims what they hold
  // above the note, which the stock registration barely has.
  if (m->takes_brightness && compiled->family() != Kind::Organ) {
    ASSERT_TRUE(m->brightness_0_centroid && m->brightness_4_centroid);
    EXPECT_GE(*m->brightness_4_centroid / *m->brightness_0_centroid, least_brightening)
        << "centroid " << *m->brightness_0_centroid << " Hz at 0, " << *m->brightness_4_centroid << " Hz at 4";
  }
  // A tail ends by its own decay or its release, never cut off above
  // -70 dBFS (a straight fade steps to silence from some 30 dB under the
  // note).
  EXPECT_LE(m->tail_cut, -70.0) << "the tail is cut off";
  // A struck tine or string dies away while held.
  if (struck(compiled->family())) {
    ASSERT_TRUE(m->hold_db.has_value());
    EXPECT_LE(*m->hold_db, -12.0) << "an 8 s note held its level";
  }

  // Sixteen bars on seven keys with the pedal held throughout fit the voices
  // (the measure fails on a render that fails; a refused note counts above).
  EXPECT_GT(m->pedalled_voices, 0u);

  // The eight-bar arpeggio fits the voices, with and without pedal.
  for (const bool pedal : {false, true}) {
    const auto r = lab::render_phrase(*definition, voicing::arpeggio(pedal, rate), {});
    ASSERT_TRUE(r) << (pedal ? "with pedal: " : "") << r.error();
    EXPECT_EQ(r->report.refused_notes, 0u);
    EXPECT_TRUE(r->report.analysis.integrated_lufs.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, Voicing, testing::ValuesIn(voicing::instrument_ids()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (const char c : info.param) name += c == '-' ? '_' : c;
                           return name;
                         });

// Three-note chords struck again every eighth at 120 bpm for 50 s, nearly
// the longest phrase a render takes: every chord is played and the last
// ones still sound as loud as the first.
TEST_P(Voicing, RepeatedChordsPlayForFiftySeconds) {
  const auto definition = voicing::played(GetParam());
  ASSERT_TRUE(definition) << definition.error();
  lab::phrase::Phrase p;
  p.rate = rate;
  p.tail = 1.0;
  constexpr std::size_t chords = 200;
  for (std::size_t i = 0; i < chords; ++i)
    for (const double key : {60.0, 64.0, 67.0})
      p.notes.push_back(lab::phrase::Note{key, 0.7, 0.25 * static_cast<double>(i), 0.22});
  const auto r = lab::render_phrase(*definition, p, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->report.refused_notes, 0u);
  const auto level = [&](double from, double to) {
    float peak = 0.0f;
    const auto a = static_cast<std::size_t>(from * rate);
    const auto b = std::min(r->audio.left.size(), static_cast<std::size_t>(to * rate));
    for (std::size_t i = a; i < b; ++i)
      peak = std::max({peak, std::abs(r->audio.left[i]), std::abs(r->audio.right[i])});
    return 20.0 * std::log10(std::max(peak, 1e-10f));
  };
  EXPECT_NEAR(level(48.0, 50.0), level(2.0, 4.0), 6.0) << "the last chords against the first";
}

// Every key of the piano's range that an instrument holds sits within
// 10 LU of key 60 at 0.8. At 48 kHz: the top key's partials and a bowed
// string's period want the full band.
TEST_P(Voicing, KeysSitNearMiddleC) {
  const auto definition = voicing::played(GetParam());
  ASSERT_TRUE(definition) << definition.error();
  const auto k = voicing::key_range(*definition, 48000);
  ASSERT_TRUE(k) << k.error();
  const auto& keys = voicing::range_keys;
  const auto middle = static_cast<std::size_t>(std::ranges::find(keys, 60.0) - keys.begin());
  ASSERT_TRUE(k->lufs[middle].has_value());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] < 21 || keys[i] > 108 || !k->lufs[i]) continue;
    EXPECT_NEAR(*k->lufs[i], *k->lufs[middle], 10.0) << "key " << keys[i];
  }
}

// The string section: louder at every step of velocity at the bottom,
// middle and top of its range, and a section's width on a held note.
TEST(VoicingStrings, RiseAtEveryStepAndSoundWide) {
  const auto definition = voicing::played("vorn-strings");
  ASSERT_TRUE(definition) << definition.error();
  for (const double key : {36.0, 60.0, 84.0}) {
    const auto s = voicing::steps(*definition, key, rate);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->refused_notes, 0u);
    for (std::size_t i = 0; i < s->lufs.size(); ++i) {
      ASSERT_TRUE(s->lufs[i].has_value()) << "key " << key << " step " << i;
      if (i > 0) {
        EXPECT_GT(*s->lufs[i], *s->lufs[i - 1]) << "key " << key << " at velocity " << 0.05 * static_cast<double>(i + 1);
      }
    }
  }
  // Wide but one section at every octave (FluidSynth's strings: 0.50 at
  // key 60), at the test's rate and a player's.
  for (const std::uint32_t played_rate : {rate, std::uint32_t{48000}})
    for (const double key : {36.0, 48.0, 60.0, 72.0, 84.0}) {
      auto p = voicing::single(0.8, 1.0, played_rate);
      p.notes[0].key = key;
      const auto r = lab::render_phrase(*definition, p, {});
      ASSERT_TRUE(r) << r.error();
      const auto c = voicing::correlation(r->audio.left, r->audio.right, played_rate, voicing::correlation_from,
                                          voicing::correlation_to);
      ASSERT_TRUE(c.has_value());
      EXPECT_GE(*c, 0.3) << "the sides are unrelated at key " << key << ", " << played_rate << " Hz";
      EXPECT_LE(*c, 0.9) << "the section is mono at key " << key << ", " << played_rate << " Hz";
    }
}

// The top keys hold the harmonic series at every common rate: with the
// definition's vibrato at depth 0, no component within 40 dB of the loudest
// lies more than 10 cents off it. The string's period in string samples is
// shortest here: it used to halve its frequency, carry a second oscillation
// 8-9 % above the note, and play up to 26 cents sharp at 44.1 and 48 kHz
// but in tune at 96; the section's spread left components 12-45 cents off.
TEST(VoicingStrings, TopKeysHoldTheSeriesAtEveryRate) {
  const auto definition = voicing::played("vorn-strings");
  ASSERT_TRUE(definition) << definition.error();
  for (const std::uint32_t r : {44100u, 48000u, 96000u}) {
    for (double key = 96.0; key <= 108.0; key += 1.0) {
      const auto reading = voicing::series(*definition, key, r, false);
      ASSERT_TRUE(reading) << reading.error();
      EXPECT_GT(reading->sweep_cents, 0.0) << "the definition's vibrato was not read";
      ASSERT_TRUE(reading->still.has_value()) << "key " << key << " at " << r << " Hz is silent";
      EXPECT_LE(reading->still->cents, 10.0) << "key " << key << " at " << r << " Hz: " << reading->still->hz
                                             << " Hz, " << reading->still->below_db << " dB under the loudest";
    }
  }
}

// The correlation reads one signal as 1, its negative as -1 and two
// unrelated noises as about 0.
TEST(VoicingMeasures, CorrelationOfSidesAlikeOppositeAndUnrelated) {
  std::vector<float> a(rate), b(rate), minus(rate);
  std::uint32_t x = 1, y = 7;
  for (std::size_t i = 0; i < a.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    y = y * 22695477u + 1u;
    a[i] = static_cast<float>(x >> 8) / 8388608.0f - 1.0f;
    b[i] = static_cast<float>(y >> 8) / 8388608.0f - 1.0f;
    minus[i] = -a[i];
  }
  EXPECT_NEAR(*voicing::correlation(a, a, rate, 0.0, 1.0), 1.0, 1e-9);
  EXPECT_NEAR(*voicing::correlation(a, minus, rate, 0.0, 1.0), -1.0, 1e-9);
  EXPECT_NEAR(*voicing::correlation(a, b, rate, 0.0, 1.0), 0.0, 0.05);
  EXPECT_FALSE(voicing::correlation(a, std::vector<float>(rate, 0.0f), rate, 0.0, 1.0).has_value());
}

// The series measure over a held note's [0.2, 0.9) s: a pure series of key
// 96 reads on its harmonics, and a component beside it 35 dB down is found
// whether it lies 12 cents off (a section's spread) or 8.7 % above (a second
// oscillation of the string), but only when the floor reaches under it.
TEST(VoicingMeasures, OffSeriesFindsAWeakComponentBesideTheSeries) {
  constexpr double hz = 2093.0;
  const auto note = [&](double extra_hz, double extra_db) {
    std::vector<float> x(rate);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      double v = 0.0;
      for (int h = 1; h <= 5; ++h) v += std::pow(10.0, -6.0 * (h - 1) / 20.0) * std::sin(2.0 * M_PI * h * hz * t);
      if (extra_hz > 0.0) v += std::pow(10.0, extra_db / 20.0) * std::sin(2.0 * M_PI * extra_hz * t);
      x[i] = static_cast<float>(0.1 * v);
    }
    return x;
  };
  const auto pure = note(0.0, 0.0);
  const auto clean = voicing::off_series(pure, pure, rate, hz, 0.2, 0.9, 40.0);
  ASSERT_TRUE(clean.has_value());
  EXPECT_LT(clean->cents, 1.0) << "the window's skirt read as a component at " << clean->hz << " Hz";
  for (const double cents : {12.0, 1200.0 * std::log2(1.087)}) {
    const double at = hz * std::exp2(cents / 1200.0);
    const auto x = note(at, -35.0);
    const auto off = voicing::off_series(x, x, rate, hz, 0.2, 0.9, 40.0);
    ASSERT_TRUE(off.has_value());
    EXPECT_NEAR(off->cents, cents, 1.0) << at << " Hz";
    EXPECT_NEAR(off->below_db, 35.0, 1.0) << at << " Hz";
    const auto above = voicing::off_series(x, x, rate, hz, 0.2, 0.9, 30.0);
    ASSERT_TRUE(above.has_value());
    EXPECT_LT(above->cents, 1.0) << "a floor of 30 dB reaches the component " << at << " Hz";
  }
}

// A vibrato's sidebands are no component off the series: a tone of key 96
// swept 10 cents at 6 Hz reads off its harmonic against the harmonic
// itself, on it against the band the vibrato fills, and a tone 60 cents
// above it 35 dB down still reads as far outside that band as it lies.
TEST(VoicingMeasures, OffSeriesJudgesAVibratoAgainstTheBandItFills) {
  constexpr double hz = 2093.0, depth = 10.0, vibrato = 6.0;
  const auto tone = [&](double extra_db) {
    std::vector<float> x(rate);
    double phase = 0.0;
    const double extra = hz * std::exp2(60.0 / 1200.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      phase += 2.0 * M_PI * hz * std::exp2(depth * std::sin(2.0 * M_PI * vibrato * t) / 1200.0) / rate;
      double v = std::sin(phase);
      if (extra_db < 0.0) v += std::pow(10.0, extra_db / 20.0) * std::sin(2.0 * M_PI * extra * t);
      x[i] = static_cast<float>(0.1 * v);
    }
    return x;
  };
  const auto swept = tone(0.0);
  const auto bare = voicing::off_series(swept, swept, rate, hz, 0.2, 0.9, 40.0);
  ASSERT_TRUE(bare.has_value());
  EXPECT_GT(bare->cents, 10.0) << "the sidebands read on the harmonic";
  const auto banded = voicing::off_series(swept, swept, rate, hz, 0.2, 0.9, 40.0, depth, vibrato);
  ASSERT_TRUE(banded.has_value());
  EXPECT_EQ(banded->cents, 0.0) << banded->hz << " Hz read off the swept harmonic";
  const auto beside = tone(-35.0);
  const auto found = voicing::off_series(beside, beside, rate, hz, 0.2, 0.9, 40.0, depth, vibrato);
  ASSERT_TRUE(found.has_value());
  const double band = depth + 1200.0 * std::log2(1.0 + 3.5 * vibrato / hz);
  EXPECT_NEAR(found->cents, 60.0 - band, 1.0);
}

// The kits against FluidSynth's General MIDI kit (FluidR3_GM) on the same
// hits, rendered at 48 kHz: the hats' highs reach past what 24 kHz holds.
constexpr std::uint32_t kit_rate = 48000;

// The General MIDI kit's rise from a hit at 0.2 to one at 1.0, in LU, as
// `vorn_voicing --kits` measures it.
double gm_range(int note) {
  switch (note) {
    case voicing::kick_note: return 29.0;
    case voicing::snare_note: return 29.3;
    case voicing::closed_hat_note: return 28.2;
    case 45: return 27.6;
    case 37: return 26.5;  // rim
    case voicing::open_hat_note: return 27.8;
    case 51: return 19.5;  // ride
    case 54: return 25.3;  // tambourine
    default: return 28.2;  // the toms on 47 and 48, clap, crash, cowbell, maracas and clave
  }
}

class VoicingKit : public testing::TestWithParam<std::string_view> {};

TEST_P(VoicingKit, BalancesAsTheStandardKit) {
  const auto text = vorn_instrument::kits::kit(GetParam());
  ASSERT_TRUE(text);
  std::vector<int> notes{voicing::kick_note, voicing::snare_note, voicing::closed_hat_note};
  notes.insert(notes.end(), voicing::tom_notes.begin(), voicing::tom_notes.end());
  notes.insert(notes.end(), voicing::other_notes.begin(), voicing::other_notes.end());
  const auto k = voicing::kit(lab::render::Definition{std::string(*text)}, notes, kit_rate);
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->refused_notes, 0u);
  const auto pad = [&](int note) -> const voicing::PadMeasure* {
    for (const auto& p : k->pads)
      if (p.note == note) return &p;
    return nullptr;
  };
  const auto* kick = pad(voicing::kick_note);
  const auto* snare = pad(voicing::snare_note);
  const auto* hat = pad(voicing::closed_hat_note);
  ASSERT_TRUE(kick && snare && hat);
  ASSERT_TRUE(kick->lufs && snare->lufs && hat->lufs);
  EXPECT_NEAR(*snare->lufs - *kick->lufs, 0.0, 4.0) << "the snare against the kick";
  EXPECT_LE(*hat->lufs - *kick->lufs, -4.0) << "the closed hat against the kick";
  EXPECT_GE(*hat->lufs - *kick->lufs, -10.0) << "the closed hat against the kick";
  // The open hat sits under the kick and rings on (the General MIDI kit's:
  // 10.8 LU under, 1.74 s to 30 dB down).
  const auto* open = pad(voicing::open_hat_note);
  ASSERT_TRUE(open && open->lufs && open->decay);
  EXPECT_LE(*open->lufs - *kick->lufs, -6.0) << "the open hat against the kick";
  EXPECT_GE(*open->lufs - *kick->lufs, -14.0) << "the open hat against the kick";
  EXPECT_GE(*open->decay, 0.8) << "the open hat rings";
  for (const auto& p : k->pads) {
    ASSERT_TRUE(p.range.has_value()) << "pad " << p.note;
    EXPECT_NEAR(*p.range, gm_range(p.note), 4.0)
        << "pad " << p.note << "'s velocity range (the General MIDI kit's: " << gm_range(p.note) << " LU)";
    if (std::ranges::find(voicing::tom_notes, p.note) == voicing::tom_notes.end()) continue;
    // A tom sings on and is gone by the next beat: 40 dB down in 400-800 ms
    // (the General MIDI kit's toms, read the same way: 1010 ms on 45, 830
    // on 47, 780 on 48).
    ASSERT_TRUE(p.deep_decay.has_value()) << "tom " << p.note;
    EXPECT_GE(*p.deep_decay, 0.4) << "tom " << p.note;
    EXPECT_LE(*p.deep_decay, 0.8) << "tom " << p.note;
  }
  EXPECT_LT(k->beat_peak, voicing::guard_knee_db);
}

INSTANTIATE_TEST_SUITE_P(Shipped, VoicingKit, testing::ValuesIn(vorn_instrument::kits::ids),
                         [](const testing::TestParamInfo<std::string_view>& info) {
                           std::string name;
                           for (const char c : info.param) name += c == '-' ? '_' : c;
                           return name;
                         });

// A hit's decay is read from its peak down 30 dB, a tom's down 40: an
// exponential of 60 dB a second reaches them in half a second and in two
// thirds of one.
TEST(VoicingMeasures, DecayOfAnExponentialHit) {
  std::vector<float> x(2 * rate);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 200.0 * t) * std::pow(10.0, -3.0 * t));
  }
  const auto d = voicing::decay_seconds(x, x, rate);
  const auto deep = voicing::decay_seconds(x, x, rate, voicing::tom_drop_db);
  ASSERT_TRUE(d && deep);
  EXPECT_NEAR(*d, 0.5, 0.02);
  EXPECT_NEAR(*deep, 2.0 / 3.0, 0.02);
}

// The grand across its keys: every key of its tables sounds and a key
// beyond them is refused, not rendered as silence; the keyboard plays evenly at
// 0.8 with the top thinning out, no damper clicks, and a full-force bass
// note keeps under the guard's knee at its own pitch.
TEST(VoicingKeyboard, TheGrandPlaysEvenlyAcrossItsKeys) {
  const auto definition = voicing::played("vorn-piano");
  ASSERT_TRUE(definition) << definition.error();
  const auto k = voicing::key_range(*definition, rate);
  ASSERT_TRUE(k) << k.error();
  const auto& keys = voicing::range_keys;
  const std::size_t middle = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), 60.0) - keys.begin());
  ASSERT_TRUE(k->lufs[middle].has_value());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const double key = keys[i];
    if (key < 21 || key > 108) {
      EXPECT_FALSE(k->lufs[i].has_value()) << "key " << key;
      continue;
    }
    ASSERT_TRUE(k->lufs[i].has_value()) << "key " << key;
    ASSERT_TRUE(k->note_off[i].has_value()) << "key " << key;
    EXPECT_LE(*k->note_off[i], -20.0) << "key " << key << ": the damper clicks";
    const double off = *k->lufs[i] - *k->lufs[middle];
    if (key <= 84) {
      EXPECT_NEAR(off, 0.0, 3.0) << "key " << key;
    } else {
      EXPECT_LE(off, 1.0) << "key " << key;
      EXPECT_GE(off, -10.0) << "key " << key;
    }
  }
  // The two keys beyond the tables, and nothing else, are refused.
  EXPECT_EQ(k->refused_notes, 2u);
  EXPECT_LT(k->loud_peak, voicing::guard_knee_db);
  ASSERT_TRUE(k->loud_note_off.has_value());
  EXPECT_LE(*k->loud_note_off, -20.0);
  ASSERT_TRUE(k->loud_fundamental.has_value());
  EXPECT_NEAR(1200.0 * std::log2(*k->loud_fundamental / 65.406), 0.0, 30.0);
}

// The resonator pianos as a pianist plays them: the stock piano and the
// pianos that open as it at their own settings.
const std::vector<std::string> resonator_pianos{"vorn-piano", "piano", "lofi", "bedroom-felt"};

class VoicingPiano : public testing::TestWithParam<std::string> {};

std::pair<std::vector<float>, std::vector<float>> rendered(const lab::render::Definition& definition,
                                                            const lab::phrase::Phrase& p) {
  auto r = lab::render_phrase(definition, p, {});
  if (!r) {
    ADD_FAILURE() << r.error();
    return {};
  }
  EXPECT_EQ(r->report.refused_notes, 0u);
  return {std::move(r->audio.left), std::move(r->audio.right)};
}

// A 1 s note's key-up window at a player's rate: at 24 kHz a felt's buzz
// folds back into the band measured.
std::optional<double> key_up_db(const lab::render::Definition& definition, double key, double velocity) {
  constexpr std::uint32_t played_rate = 48000;
  auto p = voicing::single(velocity, 1.0, played_rate);
  p.notes[0].key = key;
  const auto [l, r] = rendered(definition, p);
  return voicing::key_up_window_db(l, r, played_rate, 1.0);
}

// A staccato note falls at least 20 dB in the 200 ms after its key-up and
// 30 dB in 400 ms (FluidSynth's piano: 26 and 52 at key 36, 25 and 48 at
// key 60), room and all; an undamped top key rings on, and so does a
// damped one under the pedal.
TEST_P(VoicingPiano, DampersTakeAStaccatoNoteDown) {
  const auto definition = voicing::played(GetParam());
  ASSERT_TRUE(definition) << definition.error();
  const auto at = voicing::staccato_seconds;
  for (const double key : {36.0, 48.0, 60.0, 72.0}) {
    const auto [l, r] = rendered(*definition, voicing::staccato(key, rate));
    const auto at_200 = voicing::fall_db(l, r, rate, at, 0.2), at_400 = voicing::fall_db(l, r, rate, at, 0.4);
    ASSERT_TRUE(at_200 && at_400) << "key " << key;
    EXPECT_LE(*at_200, -20.0) << "key " << key;
    EXPECT_LE(*at_400, -30.0) << "key " << key;
  }
  {
    const auto [l, r] = rendered(*definition, voicing::staccato(96.0, rate));
    const auto fall = voicing::fall_db(l, r, rate, at, 0.2);
    ASSERT_TRUE(fall);
    EXPECT_GT(*fall, -12.0) << "the top keys have no dampers";
  }
  auto pedalled = voicing::staccato(60.0, rate);
  pedalled.pedal = {{0.0, 1.0}};
  const auto [l, r] = rendered(*definition, pedalled);
  const auto fall = voicing::fall_db(l, r, rate, at, 0.2);
  ASSERT_TRUE(fall);
  EXPECT_GT(*fall, -12.0) << "the pedal holds the dampers off";
}

// The damper's felt lands without a thump in the highs: at most 12 dB over
// the held note's own highs at any key and velocity (FluidSynth's piano:
// under 4).
TEST_P(VoicingPiano, KeyUpsLandSoftly) {
  const auto definition = voicing::played(GetParam());
  ASSERT_TRUE(definition) << definition.error();
  for (const double key : voicing::key_up_keys)
    for (const double velocity : voicing::key_up_velocities) {
      const auto up = key_up_db(*definition, key, velocity);
      ASSERT_TRUE(up) << "key " << key << " at " << velocity;
      EXPECT_LE(*up, voicing::key_up_bound_db) << "key " << key << " at " << velocity;
    }
}

// The top octave's fundamentals follow a tuner's stretch within 8 cents of
// FluidSynth's grand, and the keys below it stay where they were tuned.
TEST_P(VoicingPiano, TopOctaveStretchesAsATunerLeavesIt) {
  const auto definition = voicing::played(GetParam());
  ASSERT_TRUE(definition) << definition.error();
  struct Pitch {
    double key, cents, within;
  };
  // FluidSynth's piano at the top keys; the stretch the keys below were
  // tuned to, as played before the top octave was retuned.
  constexpr Pitch pitches[] = {{88, 5.0, 8.0},  {93, 6.5, 8.0},  {99, 11.1, 8.0}, {105, 25.3, 8.0},
                               {108, 26.1, 8.0}, {36, -11.5, 4.0}, {60, 0.3, 4.0},  {72, 2.8, 4.0},   {87, 11.8, 4.0}};
  for (const auto& pitch : pitches) {
    auto p = voicing::single(0.8, 1.0, rate);
    p.notes[0].key = pitch.key;
    const auto [l, r] = rendered(*definition, p);
    const auto cents = voicing::fundamental_cents(l, r, rate, pitch.key, 0.05, 0.55);
    ASSERT_TRUE(cents) << "key " << pitch.key;
    EXPECT_NEAR(*cents, pitch.cents, pitch.within) << "key " << pitch.key;
  }
}

// A 0.2 s note struck every 0.25 s, fifty times: every strike within 1 dB
// of the first (FluidSynth's grand: 0.7 dB at key 36, 0.9 at key 60). The
// next strike is scheduled while the last note's damper still falls, and
// its key goes down only at its onset.
TEST_P(VoicingPiano, RepeatedStrikesStayLevel) {
  const auto definition = voicing::played(GetParam());
  ASSERT_TRUE(definition) << definition.error();
  for (const double key : {36.0, 60.0}) {
    const auto [l, r] = rendered(*definition, voicing::strikes(key, rate));
    const std::vector<double> peaks = voicing::strike_peaks(l, r, rate);
    ASSERT_EQ(peaks.size(), voicing::strike_count) << "key " << key;
    for (std::size_t i = 1; i < peaks.size(); ++i)
      EXPECT_NEAR(peaks[i], peaks[0], 1.0) << "key " << key << ", strike " << i + 1;
  }
}

// A harder strike is a brighter one, as on a grand: the share of a note's
// first 300 ms from 2 to 8 kHz grows from 0.5 to 0.8 and again to 1.0 at
// the bottom, middle and top of the keyboard (at key 84 the fundamental
// itself lies in 1-2 kHz). FluidSynth's grand plays one spectrum at every
// velocity, so its figures are no bound here.
TEST_P(VoicingPiano, HarderStrikesSoundBrighter) {
  const auto definition = voicing::played(GetParam());
  ASSERT_TRUE(definition) << definition.error();
  for (const double key : voicing::balance_keys) {
    std::vector<double> above;
    for (const double velocity : voicing::balance_velocities) {
      auto p = voicing::single(velocity, 1.0, rate);
      p.notes[0].key = key;
      const auto [l, r] = rendered(*definition, p);
      const auto bands = voicing::band_balance(l, r, rate);
      ASSERT_TRUE(bands[1] && bands[2]) << "key " << key << " at " << velocity;
      above.push_back(10.0 * std::log10(std::pow(10.0, *bands[1] / 10.0) + std::pow(10.0, *bands[2] / 10.0)));
    }
    for (std::size_t i = 1; i < above.size(); ++i)
      EXPECT_GT(above[i], above[i - 1])
          << "key " << key << ": " << above[i] << " dB in 2-8 kHz at " << voicing::balance_velocities[i] << ", "
          << above[i - 1] << " at " << voicing::balance_velocities[i - 1];
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, VoicingPiano, testing::ValuesIn(resonator_pianos),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (const char c : info.param) name += c == '-' ? '_' : c;
                           return name;
                         });

// The tine pianos' damper lands as a soft felt: its highs at most 12 dB over
// the held note's at every key and velocity of the bound (FluidSynth's
// electric piano: 0 dB at every one). The low keys' held highs lie
// under -140 dBFS, where the release's exponential fall bends the note with
// a click near -120 dBFS: the measure's floor of -100 dBFS leaves it out.
TEST(VoicingTines, KeyUpsLandSoftly) {
  for (const char* id : {"rhodes", "vorn-phase-77", "vorn-electric-piano", "soul-suitcase"}) {
    const auto definition = voicing::played(id);
    ASSERT_TRUE(definition) << definition.error();
    for (const double key : voicing::key_up_keys)
      for (const double velocity : voicing::key_up_velocities) {
        const auto up = key_up_db(*definition, key, velocity);
        ASSERT_TRUE(up) << id << " key " << key << " at " << velocity;
        EXPECT_LE(*up, voicing::key_up_bound_db)
            << id << " key " << key << " at " << velocity << " (FluidSynth's electric piano: 0 dB at worst)";
      }
  }
}

// A held note on the modal electric pianos, the clavinets and the mallets
// still sounds 1 s past its peak: at least -20 dB at key 60 and 0.8, where
// FluidSynth's programs keep -7 to -16.
TEST(VoicingHeld, ShortDecayKeysSustainASecond) {
  const std::pair<const char*, double> held[] = {
      {"wurlitzer", -7.2},           {"soul-suitcase", -2.6}, {"vorn-electric-piano", -2.6},
      {"vorn-clav", -10.9},          {"funk-clav", -10.9},    {"vibraphone", -15.9},
      {"vorn-bells", -15.9},         {"glass", -26.3}};
  for (const auto& [id, fluid] : held) {
    const auto definition = voicing::played(id);
    ASSERT_TRUE(definition) << definition.error();
    const auto [l, r] = rendered(*definition, voicing::single(0.8, 3.0, rate));
    const auto after = voicing::after_peak_db(l, r, rate, 1.0);
    ASSERT_TRUE(after) << id;
    EXPECT_GE(*after, -20.0) << id << " (FluidSynth's program: " << fluid << " dB)";
  }
}

// The phrase's release and reverb reach a note's tail wherever the sound
// takes them: a longer release rings on louder, a shorter one ends sooner,
// and the reverb send lifts the tail into the mixer's room (FluidSynth's
// plain notes 0.4 s past the key-up: silence on its electric piano and
// its organ, -48 dB on its piano). The stock piano's felt falls at its tables' rate, so a
// release shorter than its own changes nothing, and the suite's
// instruments play their own room, past the mixer's reverb.
TEST(VoicingControls, ReleaseAndReverbMoveTheTail) {
  struct Case {
    const char* id;
    std::optional<double> release;
    double reverb;
    int direction;  // the tail against the instrument's own: +1 louder, -1 quieter, 0 the same
  };
  constexpr Case cases[] = {{"rhodes", 0.02, 0.0, -1},    {"rhodes", 2.0, 0.0, 1},     {"rhodes", {}, 1.0, 1},
                            {"organ", {}, 0.5, 1},        {"vorn-piano", 2.0, 0.0, 1}, {"vorn-piano", 0.02, 0.0, 0},
                            {"vorn-piano", {}, 1.0, 0},   {"lofi", 2.0, 0.0, 1},       {"vorn-synth", 0.02, 0.0, -1},
                            {"vorn-synth", 2.0, 0.0, 1},  {"vorn-synth", {}, 1.0, 0}};
  const auto tail = [](const lab::render::Definition& definition, std::optional<double> release, double reverb) {
    const auto [l, r] = rendered(definition, voicing::controlled(release, reverb, rate));
    return voicing::fall_db(l, r, rate, voicing::control_note, voicing::control_after);
  };
  for (const auto& c : cases) {
    const auto definition = voicing::played(c.id);
    ASSERT_TRUE(definition) << definition.error();
    const auto own = tail(*definition, std::nullopt, 0.0), moved = tail(*definition, c.release, c.reverb);
    ASSERT_TRUE(own && moved) << c.id;
    const std::string what = std::string(c.id) + (c.release ? " at release " + std::to_string(*c.release)
                                                             : " at reverb " + std::to_string(c.reverb));
    if (c.direction > 0) {
      EXPECT_GE(*moved - *own, 3.0) << what;
    } else if (c.direction < 0) {
      EXPECT_LE(*moved - *own, -3.0) << what;
    } else {
      EXPECT_NEAR(*moved, *own, 0.01) << what;
    }
  }
}

// The pitch measure reads a sine's cents from equal temperament to a
// tenth, across the top octave where a tuner's stretch is largest.
TEST(VoicingMeasures, FundamentalCentsOfASine) {
  for (const auto& [key, cents] :
       {std::pair{60.0, 0.0}, std::pair{88.0, 9.0}, std::pair{108.0, 28.0}, std::pair{36.0, -11.5}}) {
    const double hz = 440.0 * std::pow(2.0, (key - 69.0 + cents / 100.0) / 12.0);
    std::vector<float> x(rate);
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    const auto read = voicing::fundamental_cents(x, x, rate, key, 0.05, 0.55);
    ASSERT_TRUE(read) << "key " << key;
    EXPECT_NEAR(*read, cents, 0.1) << "key " << key;
  }
}

// The band measure splits a strike's first 300 ms by octave: a 500 Hz and a
// 3 kHz tone of equal level put half the energy in 2-4 kHz and next to
// nothing in the bands beside it; silence reads no band at all.
TEST(VoicingMeasures, BandBalanceSplitsByOctave) {
  std::vector<float> x(rate), silent(rate, 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = static_cast<float>(0.2 * (std::sin(2.0 * M_PI * 500.0 * t) + std::sin(2.0 * M_PI * 3000.0 * t)));
  }
  const auto bands = voicing::band_balance(x, x, rate);
  ASSERT_TRUE(bands[0] && bands[1] && bands[2]);
  EXPECT_NEAR(*bands[1], -3.01, 0.1);
  EXPECT_LT(*bands[0], -40.0);
  EXPECT_LT(*bands[2], -40.0);
  for (const auto band : voicing::band_balance(silent, silent, rate)) EXPECT_FALSE(band);
}

// The key-up window hears a click of 3 ms in full, not spread over 30 ms,
// and a note whose highs carry on unchanged as 0 dB.
TEST(VoicingMeasures, KeyUpWindowHearsAShortClick) {
  std::vector<float> steady(rate + rate / 2), click(rate + rate / 2);
  for (std::size_t i = 0; i < steady.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    steady[i] = static_cast<float>(0.01 * std::sin(2.0 * M_PI * 10000.0 * t));
    // The same highs 20 dB up for 3 ms just after the key-up at 1 s.
    click[i] = steady[i] * (t >= 1.001 && t < 1.004 ? 10.0f : 1.0f);
  }
  const auto flat = voicing::key_up_window_db(steady, steady, rate, 1.0);
  const auto clicked = voicing::key_up_window_db(click, click, rate, 1.0);
  ASSERT_TRUE(flat && clicked);
  EXPECT_NEAR(*flat, 0.0, 0.5);
  EXPECT_GT(*clicked, 14.0);
  // Over highs at -150 dBFS, the same click at -120 is under the floor of
  // hearing and reads nothing; at -90 it reads against the floor.
  for (const auto& [click_db, least, most] : {std::tuple{-120.0, -0.1, 0.1}, std::tuple{-90.0, 9.0, 11.0}}) {
    std::vector<float> quiet(steady.size());
    for (std::size_t i = 0; i < quiet.size(); ++i) {
      const double t = static_cast<double>(i) / rate;
      const double db = t >= 1.001 && t < 1.007 ? click_db : -150.0;
      quiet[i] = static_cast<float>(std::sqrt(2.0) * std::pow(10.0, db / 20.0) * std::sin(2.0 * M_PI * 10000.0 * t));
    }
    const auto up = voicing::key_up_window_db(quiet, quiet, rate, 1.0);
    ASSERT_TRUE(up) << click_db;
    EXPECT_GE(*up, least) << click_db;
    EXPECT_LE(*up, most) << click_db;
  }
}

// The click measure hears a burst at the note-off and not a ramp down.
TEST(VoicingMeasures, NoteOffTellsABurstFromARamp) {
  const std::size_t n = rate;  // one second
  std::vector<float> burst(n + rate / 2, 0.0f), ramp(n + rate / 2, 0.0f);
  const double fade = 0.9 * rate;
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / rate));
    burst[i] = x;
    const double at = static_cast<double>(i);
    ramp[i] = at < fade ? x : x * static_cast<float>(1.0 - (at - fade) / (0.1 * rate));
  }
  // 5 ms of noise at the note's level, as a damper's stroke or a stepped gate.
  for (std::size_t i = n; i < n + rate / 200; ++i) {
    seed = seed * 1664525u + 1013904223u;
    burst[i] = 0.3f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  const auto bursting = voicing::note_off_db(burst, burst, rate, 0.0, 1.0, 0.02);
  const auto ramped = voicing::note_off_db(ramp, ramp, rate, 0.0, 1.0, 0.02);
  ASSERT_TRUE(bursting && ramped);
  EXPECT_GT(*bursting, -20.0);
  EXPECT_LT(*ramped, -40.0);
}

// The tail measure hears where a linear fade stops short of silence, and
// nothing in a decay that falls evenly all the way down, nor in a damper
// that falls fast once and rings on.
TEST(VoicingMeasures, TailCutTellsAFadeFromADecay) {
  const std::size_t held = rate;  // one second
  const std::size_t n = held + 3 * rate;
  std::vector<float> decay(n, 0.0f), fade(n, 0.0f), damped(n, 0.0f);
  const double fade_frames = 0.7 * rate;
  for (std::size_t i = 0; i < n; ++i) {
    const double at = static_cast<double>(i);
    const double x = 0.1 * std::sin(2.0 * M_PI * 220.0 * at / rate);
    const double after = std::max(0.0, at - static_cast<double>(held));
    // 60 dB a second: 1.5 dB a window.
    decay[i] = static_cast<float>(x * std::pow(10.0, -3.0 * after / rate));
    fade[i] = static_cast<float>(x * std::max(0.0, 1.0 - after / fade_frames));
    // 12 dB within 25 ms, then 60 dB a second.
    const double first = std::min(after, 0.025 * rate);
    damped[i] = static_cast<float>(x * std::pow(10.0, (-24.0 * first - 3.0 * (after - first)) / rate));
  }
  EXPECT_EQ(voicing::tail_cut_db(decay, decay, rate, 1.0), -200.0);
  EXPECT_GT(voicing::tail_cut_db(fade, fade, rate, 1.0), -60.0);
  EXPECT_EQ(voicing::tail_cut_db(damped, damped, rate, 1.0), -200.0);
}

}  // namespace
