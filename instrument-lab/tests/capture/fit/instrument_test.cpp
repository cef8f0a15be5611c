/*
 * Builds capture reports and audio in memory and checks how recorded notes become a playable
 * instrument. Reports go through `layout` to give zones, and the zones then feed the definition,
 * description, matching and level correction checks. Other cases replay a report, or run generated
 * tones and hiss through dereverberation and denoising. Several expectations compare exact JSON or
 * warning text, so a change of wording or number format fails them even when the values are equal.
 * Inputs are generated by formula or from a fixed seed, which keeps the expected numbers
 * repeatable.
 */
#include "instrument-lab/src/capture/fit/instrument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument/src/compile/document.h"

namespace capture = vorn_instrument_lab::capture;
namespace fit = vorn_instrument_lab::capture::fit;
namespace instrument = vorn_instrument_lab::capture::fit::instrument;
namespace json = vorn_base::json;

namespace {

// A report of sampled notes, one per (key, velocity), 2 s apart.
capture::CaptureReport sampled(const std::vector<std::pair<int, double>>& notes) {
  capture::CaptureReport r;
  r.instrument.description = "Some notes.";
  double t = 0.5;
  for (const auto& [key, velocity] : notes) {
    capture::notes::Note n;
    // Taken before the push, so the index equals the note's position in the vector; zones and
    // issue names refer back to it.
    n.index = r.instrument.notes.size();
    n.onset_s = t;
    n.end_s = t + 2;
    n.velocity = velocity;
    n.peak_db = -10;
    n.polyphony = capture::notes::Polyphony::single;
    // Equal temperament with key 69 at 440 Hz: key 60 gives 440 * 2^(-9/12), about 261.6 Hz.
    n.pitch = capture::notes::NotePitch::at(440.0 * std::pow(2.0, (key - 69) / 12.0), 0.9, 1);
    capture::notes::NoteSample s;
    // The sample starts 10 ms before the onset and lasts 1.91 s, so it ends before the next note's
    // sample begins. The replay durations below depend on this lead-in.
    s.start_s = t - 0.01;
    s.end_s = t + 1.9;
    s.root_key = key;
    // The same for every note, so takes tie on it until a test lowers one.
    s.decayed_db = 40;
    n.sample = s;
    r.instrument.notes.push_back(n);
    t += 2;
  }
  return r;
}

// Gathers what `layout` returns and what it appends to its two output vectors, so a test can check
// all three from one call.
struct Laid {
  std::vector<instrument::Zone> zones;
  std::vector<std::string> warnings;
  std::vector<capture::Issue> issues;
};

// Starts from empty vectors on each call, so the counts of warnings and issues belong to this
// report alone.
Laid lay(const capture::CaptureReport& r) {
  Laid out;
  out.zones = instrument::layout(r, out.warnings, out.issues);
  return out;
}

}  // namespace

TEST(InstrumentLayout, LoneKeyStretchesAnOctaveEachWay) {
  const auto r = sampled({{60, 1.0}});
  const auto l = lay(r);
  ASSERT_EQ(l.zones.size(), 1u);
  const auto& z = l.zones[0];
  EXPECT_EQ(z.lowest_key, 48);
  EXPECT_EQ(z.highest_key, 72);
  // A key with a single take covers the full velocity range, starting at 1 and not 0.
  EXPECT_EQ(z.lowest_velocity, 1);
  EXPECT_EQ(z.highest_velocity, 127);
  EXPECT_EQ(z.file, "samples/60-1.wav");
  ASSERT_EQ(l.warnings.size(), 1u);
  EXPECT_EQ(l.warnings[0], "C3-C5 play the C4 sample stretched up to 12 semitones (down 12, up 12); a note recorded "
                           "nearer would sound truer");
}

TEST(InstrumentLayout, KeysSplitInTheMiddleAndVelocitiesLayer) {
  auto l = lay(sampled({{60, 0.8}, {64, 0.8}, {60, 0.3}}));
  ASSERT_EQ(l.zones.size(), 3u);
  // Sorted by key, then velocity: the soft 60 first.
  EXPECT_EQ(l.zones[0].velocity, 0.3);
  // The layers meet halfway between the two takes: (0.3 + 0.8) / 2 * 127 = 69.85, so the soft one
  // ends at 69 and the loud one starts at 70, with no gap or overlap.
  EXPECT_EQ(l.zones[0].lowest_velocity, 1);
  EXPECT_EQ(l.zones[0].highest_velocity, 69);
  EXPECT_EQ(l.zones[1].lowest_velocity, 70);
  EXPECT_EQ(l.zones[1].highest_velocity, 127);
  // Keys 60 and 64 meet at 62, which goes to the upper zone. The outermost zone still stretches an
  // octave past its root: 64 + 12 = 76.
  EXPECT_EQ(l.zones[0].highest_key, 61);
  EXPECT_EQ(l.zones[2].lowest_key, 62);
  EXPECT_EQ(l.zones[2].highest_key, 76);
  // An octave beyond these roots would be -7 and 132; the ranges are clamped to 0 and 127.
  l = lay(sampled({{5, 1.0}, {120, 1.0}}));
  EXPECT_EQ(l.zones.front().lowest_key, 0);
  EXPECT_EQ(l.zones.back().highest_key, 127);
}

TEST(InstrumentLayout, TheCleanerTakeOfOneKeyAndVelocityStays) {
  auto r = sampled({{60, 0.50}, {60, 0.55}});
  // Note 0 now decays by 30 dB against 40 for note 1, so note 1 wins although it comes second. The
  // dropped note is reported as an issue, not a warning.
  r.instrument.notes[0].sample->decayed_db = 30;
  auto l = lay(r);
  ASSERT_EQ(l.zones.size(), 1u);
  EXPECT_EQ(l.zones[0].note, 1u);
  ASSERT_EQ(l.issues.size(), 1u);
  EXPECT_EQ(l.issues[0].what, "instrument.note.0");
  EXPECT_EQ(l.issues[0].why, "a second C4 at about the same velocity: kept the cleaner take (round robins are not played)");
  // Equal scores keep the softer take, sorted first.
  l = lay(sampled({{60, 0.55}, {60, 0.50}}));
  ASSERT_EQ(l.zones.size(), 1u);
  EXPECT_EQ(l.zones[0].note, 1u);
}

TEST(InstrumentLayout, SoftNotesCapTheirGainAndUnsampledNotesSayWhy) {
  // Full velocity needs 20 * log10(1 / 0.05) = 26 dB, above the 24 dB cap.
  auto r = sampled({{60, 0.05}});
  capture::notes::Note bare;
  bare.index = 1;
  bare.why_no_sample = "too short";
  r.instrument.notes.push_back(bare);
  const auto l = lay(r);
  ASSERT_EQ(l.zones.size(), 1u);
  EXPECT_EQ(l.zones[0].gain_db, 24);
  // The gain warning is read from the back because a lone key also raises the stretch warning.
  EXPECT_EQ(l.warnings.back(), "the C4 sample at velocity 0.05 needs +26 dB to reach full velocity; it is capped at +24 dB");
  ASSERT_EQ(l.issues.size(), 1u);
  EXPECT_EQ(l.issues[0].what, "instrument.note.1");
  EXPECT_EQ(l.issues[0].why, "no sample: too short");
}

TEST(InstrumentDefinition, TrimCarriesTheLevel) {
  const auto r = sampled({{60, 1.0}});
  instrument::Instrument ins;
  ins.zones = lay(r).zones;
  const std::pair<double, const char*> cases[] = {
      {24.7, R"({"type":"trim","balance_db":24,"gain":1.083927})"},
      {10, R"({"type":"trim","balance_db":10.0})"},
      {std::numeric_limits<double>::quiet_NaN(), R"({"type":"trim","balance_db":-24.0})"},
  };
  // 24.7 dB exceeds the 24 dB the balance can hold, so the remaining 0.7 dB becomes a linear gain
  // of 10^(0.7 / 20) = 1.083927. A level that fits writes no gain, and NaN falls to the low end
  // instead of reaching the JSON.
  for (const auto& [level, trim] : cases) {
    ins.level_db = level;
    const auto d = instrument::definition(ins, "piano", "Piano", 1, "d", std::nullopt, std::nullopt, {});
    EXPECT_EQ(json::dump(d["bus"][2]), trim) << level;
  }
  ins.level_db = 24.7;
  ins.zones[0].loop = instrument::Loop{0.5, 0.52, 0.02};
  const auto d = instrument::definition(ins, "piano", "Piano", 0, "d", fit::attitude::Floor{}, std::nullopt,
                                        {"floor", {"recorded"}});
  // The inverse must undo the forward formula: a release of 0.5 is heard as 0.25 s, and (0.25 -
  // 0.15) / 0.2 gives 0.5 again.
  EXPECT_EQ(json::dump(d["controls"]["release"]), R"({"seconds":"0.15 + release * 0.2","inverse":"(heard - 0.15) / 0.2"})");
  // The loop asks for a 0.02 s crossfade but is itself only 0.02 s long; the written crossfade is
  // half of that, 0.01.
  EXPECT_EQ(json::dump(d["voice"]["sources"][0]["zones"][0]["loop"]), R"({"start":0.5,"end":0.52,"crossfade":0.01})");
  EXPECT_EQ(json::dump(d["attitude"]["chain"][0]["follow"]), "0.0");
  // Matching text does not prove that the definition is valid, so the instrument compiler has to
  // accept it too.
  const auto compiled = vorn_instrument::compile::compile_value(d);
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().text());
}

TEST(InstrumentDefinition, TheReplayIsTheWrittenDefinitionWithTheFloorHeldOn) {
  const auto r = sampled({{60, 1.0}});
  instrument::Instrument ins;
  ins.zones = lay(r).zones;
  const instrument::FloorText text{"floor", {"recorded"}};
  const auto written = instrument::definition(ins, "piano", "Piano", 1, "d", fit::attitude::Floor{}, std::nullopt, text);
  EXPECT_EQ(json::dump(written["voice"]["sources"][0]["crossfade"]), R"("neighbors")");
  // `replayed` returns a changed copy and `written` stays intact, which the comparisons below rely
  // on.
  auto replay = instrument::replayed(written);
  EXPECT_EQ(json::dump(replay["attitude"]["chain"][0]["follow"]), "0.0");
  const auto compiled = vorn_instrument::compile::compile_value(replay);
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().text());
  // Only the floor's follow differs from what is written: the zones blend as they play.
  replay["attitude"]["chain"][0]["follow"] = written["attitude"]["chain"][0]["follow"];
  EXPECT_EQ(json::dump(replay), json::dump(written));
  // With follow back at 0, the replay must equal a definition built with 0 as its fourth argument,
  // so both routes to a held floor agree.
  replay["attitude"]["chain"][0]["follow"] = 0.0;
  EXPECT_EQ(json::dump(replay),
            json::dump(instrument::definition(ins, "piano", "Piano", 0, "d", fit::attitude::Floor{}, std::nullopt, text)));
  // Without a floor there is no attitude section, and `replayed` must not create one.
  const auto bare = instrument::replayed(instrument::definition(ins, "piano", "Piano", 1, "d", std::nullopt, std::nullopt, {}));
  EXPECT_EQ(json::find(bare, "attitude"), nullptr);
}

TEST(InstrumentDefinition, DescribeCountsSamplesAndLayers) {
  const auto r = sampled({{60, 1.0}});
  instrument::Instrument ins;
  ins.zones = lay(r).zones;
  EXPECT_EQ(instrument::describe(r, ins), "Some notes. Captured as 1 sample.");
  const auto four = sampled({{48, 0.3}, {48, 0.9}, {60, 1.0}, {72, 1.0}});
  ins.zones = lay(four).zones;
  // Both takes of key 48 count as layers, the softer and the louder, while keys with one take do
  // not.
  EXPECT_EQ(instrument::describe(four, ins), "Some notes. Captured as 4 samples, 2 of them velocity layers.");
}

TEST(InstrumentReplay, KeepsTheTimingAndAMinimumLength) {
  auto r = sampled({{60, std::numeric_limits<double>::quiet_NaN()}, {62, 1.0}});
  r.instrument.notes[0].sample->cents = 12;
  // The first stop falls inside note 0's sample and the second inside note 1's. Each note is cut
  // at the stop that follows its own start.
  r.environment.room.stops = {0.5 + 0.06, 3.0};
  const auto p = instrument::replay(r, 44100, false, 1.0);
  ASSERT_EQ(p.notes.size(), 2u);
  // The sample's 12 cents become a fraction of a key: 60 + 12 / 100.
  EXPECT_NEAR(p.notes[0].key, 60.12, 1e-12);
  // A NaN velocity is replaced by 0.01, so the note still plays.
  EXPECT_EQ(p.notes[0].velocity, 0.01);
  // Measured from the sample start, not the onset: 0.56 - 0.49 = 0.07 s.
  EXPECT_NEAR(p.notes[0].duration, 0.07, 1e-12);
  EXPECT_NEAR(p.notes[1].duration, 3.0 - 2.49, 1e-12);
  EXPECT_EQ(p.rate, 44100u);
  const auto baked = instrument::replay(r, 44100, true, 1.0);
  // With the third argument true the stops no longer shorten the note, and it keeps the sample's
  // whole 1.91 s.
  EXPECT_NEAR(baked.notes[0].duration, 1.91, 1e-12);
  r.environment.room.stops = {0.56};
  // Leaves only 0.02 s before the stop, which the minimum raises to 0.05 s.
  r.instrument.notes[0].sample->start_s = 0.54;
  EXPECT_NEAR(instrument::replay(r, 48000, false, 1).notes[0].duration, 0.05, 1e-12);
}

TEST(InstrumentMatch, NearestOnsetWithinFortyMilliseconds) {
  const auto r = sampled({{60, 1.0}, {62, 1.0}});
  auto render = sampled({{60, 1.0}, {62, 1.0}});
  // 30 ms is within the limit and 50 ms is beyond it, so only the first note pairs up.
  render.instrument.notes[0].onset_s += 0.03;
  render.instrument.notes[1].onset_s += 0.05;
  const auto zones = lay(r).zones;
  const auto m = instrument::matched(r, render, zones);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].zone, 0u);
  // The match points into `r` and holds no copy, so the report must outlive the matches.
  EXPECT_EQ(m[0].recorded, &r.instrument.notes[0]);
  const auto e = instrument::entries(zones, r, render);
  // One matched note yields three entries; the unmatched one adds none.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].quantity, "note.0.peak_db");
  EXPECT_EQ(e[0].parameter, "zones[0].gain_db");
  EXPECT_EQ(e[0].status, fit::report::Status::reproduced);
  EXPECT_EQ(e[1].quantity, "note.0.pitch_cents_re_a4");
  // Key 60 lies nine semitones below A4, hence -900 cents.
  EXPECT_NEAR(*e[1].target, -900, 1e-9);
  EXPECT_EQ(e[2].quantity, "note.0.t60_s");
  EXPECT_FALSE(e[2].parameter);
  EXPECT_EQ(e[2].status, fit::report::Status::approximate);
  EXPECT_EQ(e[0].note, "C4");
}

TEST(InstrumentRounds, LevelCorrectionsTakeTheUpperMiddle) {
  auto r = sampled({{60, 1.0}, {62, 1.0}, {64, 1.0}, {65, 1.0}});
  auto render = r;
  // With an even count the upper of the two middle values is taken, here 3. The outlier of 9 does
  // not drag the shared level along; its remaining 9 - 3 = 6 dB goes to its own zone.
  const double differences[] = {1, 2, 3, 9};
  for (int i = 0; i < 4; ++i) render.instrument.notes[i].peak_db += differences[i];
  instrument::Instrument current;
  current.zones = lay(r).zones;
  auto next = current;
  const auto c = fit::level_corrections(instrument::matched(r, render, current.zones), current, next);
  // One correction for the shared level, then one for each of the four zones.
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].name, "instrument.level_db");
  EXPECT_EQ(c[0].error, 3);
  EXPECT_NEAR(next.level_db, 24.7 - 3, 1e-12);
  EXPECT_EQ(c[4].name, "zones[3].level_db");
  EXPECT_EQ(c[4].error, 6);
  EXPECT_EQ(next.zones[3].gain_db, current.zones[3].gain_db - 6);
  // No pairs: one correction of 0, which converges.
  const auto none = fit::level_corrections({}, current, next);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(fit::converged(none));
  // A median of 40 moves the level by 24 only.
  for (auto& n : render.instrument.notes) n.peak_db = r.instrument.notes[0].peak_db + 40;
  // The new level is worked out from `current`, not from what `next` held after the earlier calls:
  // 24.7 - 24 = 0.7.
  fit::level_corrections(instrument::matched(r, render, current.zones), current, next);
  EXPECT_NEAR(next.level_db, 0.7, 1e-12);
}

TEST(InstrumentRounds, RoomModeAndTuningWarning) {
  // In automatic mode 0.30 itself already counts as baked, and so does a missing value. The two
  // explicit modes ignore the number.
  EXPECT_STREQ(fit::room_status(fit::RoomMode::automatic, 0.29), "song");
  EXPECT_STREQ(fit::room_status(fit::RoomMode::automatic, 0.30), "baked");
  EXPECT_STREQ(fit::room_status(fit::RoomMode::automatic, std::nullopt), "baked");
  EXPECT_STREQ(fit::room_status(fit::RoomMode::dry, 0.1), "dry");
  EXPECT_STREQ(fit::room_status(fit::RoomMode::bake, 0.1), "baked");
  EXPECT_EQ(fit::tuning_warning(60, 12, 4), "C4 tuning uncertain: the capture analysis reads the sample +12.0 cents, "
                                            "the lab's fundamental +4.0; the zone is tuned by the lab's fundamental");
  // A difference of 4.5 cents raises no warning, while the 8 cents above do.
  EXPECT_FALSE(fit::tuning_warning(60, 12, 7.5));
}

TEST(Dereverb, FramesAtTheCommonRates) {
  const auto at48 = instrument::dereverb_frames(48000);
  EXPECT_EQ(at48.size, 2048u);
  EXPECT_EQ(at48.hop, 512u);
  // Five hops of 512 samples at 48 kHz make about 53 ms.
  EXPECT_EQ(at48.delay, 5u);
  const auto at44 = instrument::dereverb_frames(44100);
  EXPECT_EQ(at44.size, 2048u);
  EXPECT_EQ(at44.delay, 4u);
  // Twice the rate doubles the frame, so it still spans about 43 ms.
  EXPECT_EQ(instrument::dereverb_frames(96000).size, 4096u);
}

TEST(Dereverb, LengthsSilenceAndShortRooms) {
  std::array<double, 7> long_room;
  long_room.fill(2.0);
  std::array<double, 7> no_room;
  no_room.fill(1e-4);
  // No channels gives no channels, while one empty channel stays one empty channel.
  EXPECT_TRUE(instrument::dereverb({}, long_room, 48000, 18).empty());
  const auto empty = instrument::dereverb({{}}, long_room, 48000, 18);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].empty());
  const std::vector<float> silence(5000, 0.0f);
  // Silence must come back exactly equal, which also rules out NaN from dividing by zero energy.
  EXPECT_EQ(instrument::dereverb({silence}, long_room, 48000, 18)[0], silence);
  std::vector<float> tone(24000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
  // A decay of 0.1 ms leaves nothing to remove, so this checks that the signal is rebuilt within
  // 1e-5 at every sample, edges included.
  const auto same = instrument::dereverb({tone, tone}, no_room, 48000, 18);
  ASSERT_EQ(same.size(), 2u);
  ASSERT_EQ(same[0].size(), tone.size());
  for (std::size_t i = 0; i < tone.size(); ++i) ASSERT_NEAR(same[0][i], tone[i], 1e-5) << i;
  // A steady tone in a long room is lowered, never by more than 18 dB.
  const auto lowered = instrument::dereverb({tone}, long_room, 48000, 18)[0];
  double in = 0, out = 0;
  // Measures the middle of the tone only, away from its start and end. The lower bound below
  // allows half a decibel of tolerance around the limit.
  for (std::size_t i = 12000; i < 20000; ++i) {
    in += tone[i] * tone[i];
    out += lowered[i] * lowered[i];
  }
  const double db = 10 * std::log10(out / in);
  EXPECT_LT(db, -1);
  EXPECT_GT(db, -18.5);
}

// A take of hiss alone for its first second, then a tone over the same hiss.
TEST(Denoise, TakesTheRecordingsSteadyNoiseOutAndKeepsTheMusic) {
  vorn_audio_assets::wav::Audio take;
  take.rate = 48000;
  std::uint32_t state = 99;
  for (std::size_t i = 0; i < 96000; ++i) {
    for (auto* channel : {&take.left, &take.right}) {
      // Unsigned arithmetic wraps, so the sequence is the same on each run. Both channels draw
      // from one state and so get different hiss.
      state = state * 1664525u + 1013904223u;
      // The top 24 bits are scaled to -1 up to just under 1. Uniform noise has an RMS of 1 /
      // sqrt(3), so the factor sqrt(3) makes the hiss 3e-4 RMS.
      const double hiss = 3e-4 * std::sqrt(3.0) * (static_cast<double>(state >> 8) / 8388608.0 - 1.0);
      const double tone = i >= 48000 ? 0.1 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0) : 0;
      channel->push_back(static_cast<float>(hiss + tone));
    }
  }
  // Must cover only the first second, before the tone enters at sample 48000; otherwise the tone
  // would be measured as noise.
  const std::vector<std::pair<double, double>> quiet{{0.0, 1.0}};
  const auto noise = instrument::noise_spectra(take, quiet);
  ASSERT_EQ(noise.size(), 2u);
  // A 2048-sample frame has 2048 / 2 + 1 = 1025 distinct bins.
  ASSERT_EQ(noise[0].size(), 1025u);
  const auto out = instrument::denoise({take.left, take.right}, noise, 48000, 18);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[1].size(), take.right.size());
  // Mean power in dB over samples `from` up to but not including `to`; `to` must be the larger.
  const auto db = [](const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return 10 * std::log10(sum / static_cast<double>(to - from));
  };
  // The hiss alone falls well below itself, never past the 18 dB limit.
  for (std::size_t c = 0; c < 2; ++c) {
    const auto& in = c == 0 ? take.left : take.right;
    // The span stays 4800 samples, 0.1 s, clear of the start of the take and of the tone's entry,
    // so frames that straddle them do not blur the result.
    const double lowered = db(out[c], 4800, 43200) - db(in, 4800, 43200);
    EXPECT_LT(lowered, -8) << c;
    EXPECT_GT(lowered, -18.5) << c;
    // The tone 50 dB over the hiss keeps its level.
    EXPECT_NEAR(db(out[c], 52800, 91200), db(in, 52800, 91200), 0.05) << c;
  }
  // No whole frame in the quiet spans, or spectra of other frames: the samples stay as they are.
  EXPECT_TRUE(instrument::noise_spectra(take, std::vector<std::pair<double, double>>{{0.5, 0.52}}).empty());
  // Empty spectra, as the 0.02 s span above gives with its 960 samples against a 2048-sample
  // frame, leave the audio exactly as it was.
  EXPECT_EQ(instrument::denoise({take.left}, {}, 48000, 18)[0], take.left);
  // At 96 kHz the frames are 4096 samples long, so spectra of 1025 bins do not fit them.
  EXPECT_EQ(instrument::denoise({take.left}, noise, 96000, 18)[0], take.left);
  // A mono take measures its one channel twice.
  vorn_audio_assets::wav::Audio mono = take;
  // An empty right channel is what marks a take as mono here.
  mono.right.clear();
  const auto both = instrument::noise_spectra(mono, quiet);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], both[1]);
}
