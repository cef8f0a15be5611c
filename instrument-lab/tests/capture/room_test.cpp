/*
 * Builds recordings whose decay, stop times and channel correlation are known, runs the room
 * analysis on them and checks that it recovers those numbers or gives its reasons for not doing
 * so. The helpers add up tones, a noise-like room tail and a faint hiss, and pair them with
 * hand-made onset events that must use the same start times as the sound. The later tests skip the
 * audio and call the single steps (band weights, stop search, gap filling, decay fit) on small
 * inputs that can be worked out by hand.
 */
#include "instrument-lab/src/capture/room/room.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "instrument-lab/src/capture/room/steps.h"
#include "instrument-lab/tests/capture/fixtures.h"

namespace room = vorn_instrument_lab::capture::room;
namespace onsets = vorn_instrument_lab::capture::onsets;
using namespace capture_test;

namespace {

// A linear congruential generator with a fixed seed, so each run of a test sees the same samples.
// The unsigned arithmetic wraps modulo 2^32 by definition. The top 24 bits, divided by 2^23 and
// shifted by 1, give values from -1 up to just under 1, with a mean power of about 1/3 that
// matches tone().
struct Noise {
  std::uint32_t s = 12345;
  double operator()() {
    s = s * 1664525u + 1013904223u;
    return static_cast<double>(s >> 8) / 8388608.0 - 1.0;
  }
};

// The start has to equal the one given to bursts(), since nothing else ties the event to the
// sound.
onsets::Event event_at(double t) {
  onsets::Event e;
  e.start_s = t;
  e.onset_s = t;
  e.attack_s = 0.004;
  e.attacks = {t};
  return e;
}

// 40 harmonics of 220 Hz, reaching every band, at a mean power of about 1/3.
double tone(double t) {
  double sum = 0;
  // The h * h term gives the harmonics different phases, so that they do not all line up into one
  // sharp pulse per period.
  for (int h = 1; h <= 40; ++h) sum += std::sin(2 * pi * 220.0 * h * t + h * h);
  // 40 sines of power 1/2 scaled by 0.13 give 40 * 0.5 * 0.0169 = 0.338.
  return sum * 0.13;
}

// Tones at `starts`, each `length` s long with an own decay of
// `own_db_s`; with an `rt60`, each note also feeds a room (its power followed
// by one pole, 3 dB below the direct sound) that keeps ringing after the note
// stops sharply.
capture::Signal bursts(const std::vector<double>& starts, double length, double own_db_s, double amp,
                       std::optional<double> rt60, bool stereo, double seconds) {
  const std::size_t n = static_cast<std::size_t>(seconds * rate);
  capture::Signal s;
  s.left.assign(n, 0.0);
  s.right.assign(n, 0.0);
  Noise noise;
  // The constant is 6 ln 10, a power drop of 60 dB. For an rt60 of 0.6 s at 48 kHz, a to the power
  // 28800 is 1e-6. Without a room a is 0, so the noise part follows the note at once and ends with
  // it.
  const double a = rt60 ? std::exp(-13.815510557964274 / (*rt60 * rate)) : 0.0;
  for (double start : starts) {
    const std::size_t first = static_cast<std::size_t>(start * rate);
    double reverb = 0;
    for (std::size_t i = first; i < n; ++i) {
      const double t = static_cast<double>(i - first) / rate;
      // With a room the loop must run on to the end of the recording, because the tail outlives
      // the note and may overlap the next one.
      if (!rt60 && t >= length) break;
      // A 2 ms linear rise avoids a click at the start. At `length` the direct sound drops to zero
      // in one sample, which is the sharp stop: at 3 dB/s over 0.8 s the note has lost only 2.4 dB
      // by then.
      const double direct = t < length ? amp * std::min(t / 0.002, 1.0) * std::pow(10.0, -own_db_s * t / 20.0) : 0.0;
      // `reverb` holds power, not amplitude. The (1 - a) factor gives the filter unit gain, so
      // under a steady note it settles at half the direct power, which is 3 dB below.
      reverb = reverb * a + (1.0 - a) * 0.5 * direct * direct;
      // The square root turns the power back into an amplitude. A stereo tail draws a second noise
      // value for the right channel, which makes the two tails independent; a mono one reuses the
      // left value, so the channels stay identical.
      const double d = direct * tone(t), l = std::sqrt(reverb) * noise(), r = stereo ? std::sqrt(reverb) * noise() : l;
      s.left[i] += d + l;
      s.right[i] += d + r;
    }
  }
  // The hiss gives the recording a noise floor above zero, so a decay has a level to end at.
  for (std::size_t i = 0; i < n; ++i) {
    const double hiss = 1e-6 * noise();
    s.left[i] += hiss;
    s.right[i] += stereo ? 1e-6 * noise() : hiss;
  }
  s.stereo = stereo;
  return s;
}

std::vector<std::string> whys(const room::Room& r) {
  std::vector<std::string> out;
  for (const auto& i : r.issues) out.push_back(i.what + ": " + i.why);
  return out;
}

}  // namespace

TEST(Room, NoEventsMeasuresNothingAndSaysWhy) {
  // No starts are given, so the signal is hiss alone.
  const auto s = bursts({}, 0.5, 0, 0.1, std::nullopt, true, 1.0);
  const auto r = room::analyze(s, {}, {});
  for (const auto& b : r.bands) {
    EXPECT_EQ(b.kind, "none");
    EXPECT_FALSE(b.rt60);
    EXPECT_TRUE(std::isnan(b.fit_r));
    EXPECT_EQ(b.confidence, 0.0);
  }
  EXPECT_FALSE(r.rt60);
  EXPECT_FALSE(r.edt);
  EXPECT_TRUE(r.upper_bound);
  EXPECT_EQ(r.releases, 0u);
  EXPECT_EQ(r.confidence, 0.0);
  // The whole list is compared, order included: three general issues first, then one for each of
  // the seven bands from low to high.
  std::vector<std::string> want{
      "environment.room: no note rings down into the noise floor, so the room is not measured",
      "environment.drr: the room's decay is not measured (no note stops sharply), so neither the direct-to-reverb "
      "ratio nor the distance is",
      "environment.predelay: the room's decay is not measured, so the first reflections cannot be timed against it"};
  for (const char* hz : {"125", "250", "500", "1000", "2000", "4000", "8000"})
    want.push_back(std::string("environment.room: no decay reaches the ") + hz + " Hz band clearly");
  EXPECT_EQ(whys(r), want);
}

TEST(Room, NotesThatRingOutBoundTheRoomFromAbove) {
  // Each note falls 40 * 1.8 = 72 dB before it is cut, and the first ends at 2.0 s, ahead of the
  // second at 2.2 s.
  const auto s = bursts({0.2, 2.2}, 1.8, 40.0, 0.3, std::nullopt, false, 4.0);
  const std::vector<onsets::Event> events{event_at(0.2), event_at(2.2)};
  const auto r = room::analyze(s, events, {});
  EXPECT_TRUE(r.upper_bound);
  EXPECT_EQ(r.releases, 0u);
  EXPECT_EQ(r.confidence, 0.2);
  ASSERT_TRUE(r.rt60);
  EXPECT_NEAR(*r.rt60, 1.5, 0.15) << "60 dB at 40 dB/s";
  // Band 0 is left out: it meets its neighbour at 125 * sqrt(2), about 177 Hz, below the 220 Hz
  // fundamental.
  for (std::size_t b = 1; b < room::band_count; ++b) {
    EXPECT_EQ(r.bands[b].kind, "note_decay") << b;
    EXPECT_EQ(r.bands[b].confidence, 0.2);
  }
  ASSERT_FALSE(r.issues.empty());
  EXPECT_EQ(whys(r)[0], "environment.room: no note stops sharply (every decay is the instrument's own), so the "
                        "room's decay is only an upper bound");
  EXPECT_TRUE(r.stops.empty());
  EXPECT_FALSE(r.tail_correlation);
}

TEST(Room, TooShortOrTooQuietDecaysGiveNoRuns) {
  struct Case {
    const char* name;
    double own_db_s, amp;
  };
  // In the first case the tone has 15 times the amplitude of the hiss, about 23.5 dB. In the
  // second it starts 40 dB above the hiss, and at 3000 dB/s it is down there after about 13 ms.
  for (const Case& c : {Case{"under 25 dB above the floor", 1.0, 1.5e-5}, Case{"at the floor within 60 ms", 3000.0, 1e-4}}) {
    const auto s = bursts({0.2}, 0.5, c.own_db_s, c.amp, std::nullopt, false, 1.5);
    const auto r = room::analyze(s, std::vector{event_at(0.2)}, {});
    for (const auto& b : r.bands) EXPECT_EQ(b.kind, "none") << c.name;
    EXPECT_EQ(whys(r)[0], "environment.room: no note rings down into the noise floor, so the room is not measured")
        << c.name;
  }
}

TEST(Room, SharpStopsMeasureTheRoomAndTheTails) {
  const std::vector<onsets::Event> events{event_at(0.2), event_at(2.7)};
  for (bool stereo : {false, true}) {
    // The notes stop at 1.0 s and 3.5 s. Their own decay of 3 dB/s would take 20 s for 60 dB, so a
    // result near 0.6 s can only come from the tails.
    const auto s = bursts({0.2, 2.7}, 0.8, 3.0, 0.3, 0.6, stereo, 5.0);
    const auto r = room::analyze(s, events, {});
    EXPECT_FALSE(r.upper_bound);
    EXPECT_GT(r.releases, 0u);
    for (std::size_t b : {2, 3, 4}) {
      EXPECT_EQ(r.bands[b].kind, "release") << b;
      ASSERT_TRUE(r.bands[b].rt60);
      EXPECT_NEAR(*r.bands[b].rt60, 0.6, 0.06) << b;
    }
    ASSERT_EQ(r.stops.size(), 2u);
    // Up to 25 ms early: the walk to the steepest fall ends at the tail's first ripple.
    EXPECT_NEAR(r.stops[0], 0.995, 0.02);
    EXPECT_NEAR(r.stops[1], 3.495, 0.02);
    if (stereo) {
      ASSERT_TRUE(r.tail_correlation);
      EXPECT_NEAR(*r.tail_correlation, 0.0, 0.1) << "independent tails";
    } else {
      EXPECT_FALSE(r.tail_correlation) << "a mono recording";
    }
  }
}

TEST(Room, DumpLinesOnlyWhenAsked) {
  const auto s = bursts({0.2, 2.7}, 0.8, 3.0, 0.3, 0.6, false, 3.0);
  // The second note rings into the end of the recording: no stop.
  const std::vector<onsets::Event> events{event_at(0.2), event_at(2.7)};
  testing::internal::CaptureStderr();
  room::analyze(s, events, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  setenv("VORN_CAPTURE_DUMP", "1", 1);
  testing::internal::CaptureStderr();
  room::analyze(s, events, {});
  const std::string text = testing::internal::GetCapturedStderr();
  // The variable holds for the whole process, so it is removed before the first ASSERT, which
  // could leave the test early and let the dump leak into later tests.
  unsetenv("VORN_CAPTURE_DUMP");
  // The matches point into `text`, which therefore has to stay alive until m[1] has been read.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nreleases at \\[Some\\(([0-9.]+)\\), None\\]\n"))) << text;
  EXPECT_NEAR(std::stod(m[1]), 0.995, 0.02);
  EXPECT_TRUE(std::regex_search(text, std::regex("^event 0 at 0\\.200: typical [0-9.]+ threshold [0-9.]+ best drop "
                                                 "[0-9.]+ at [0-9]\\.[0-9]{3} stays true first Some\\([0-9.]+\\)\n")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\n  level/20ms \\(noise -?[0-9]+\\.[0-9]\\): (-?[0-9]+ )+-?[0-9]+\nrun "
                                                 "band 1 p [0-9.]+ release Some\\([0-9.]+\\) end [0-9.]+ t [0-9]\\.[0-9]{3} "
                                                 "t20 Some\\([0-9.]+\\) t30 (Some\\([0-9.]+\\)|None)\n")))
      << text;
}

TEST(RoomSteps, BandWeights) {
  EXPECT_EQ(room::band_weight(3, 0.0), 0.0);
  EXPECT_EQ(room::band_weight(3, -5.0), 0.0);
  for (std::size_t b = 0; b < room::band_count; ++b) EXPECT_DOUBLE_EQ(room::band_weight(b, room::band_centres[b]), 1.0);
  for (std::size_t b = 0; b + 1 < room::band_count; ++b) {
    // Neighbouring centres are an octave apart, so this edge is shared: 125 * sqrt(2) = 250 /
    // sqrt(2). Both weights are sqrt(0.5) there, and their squares add up to 1.
    const double edge = room::band_centres[b] * std::sqrt(2.0);
    EXPECT_NEAR(room::band_weight(b, edge), std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(room::band_weight(b + 1, edge), std::sqrt(0.5), 1e-12);
  }
}

TEST(RoomSteps, ReleaseSearch) {
  // One loud band; the event starts at frame 100. Levels are dB per ms from there.
  const auto stop_of = [](const std::function<double(double)>& level, double next_s) {
    room::Envelopes e;
    for (auto& p : e.power) p.assign(3500, 0.0);
    e.floor.fill(1e-10);
    for (std::size_t i = 100; i < 3500; ++i) e.power[3][i] = std::pow(10.0, level(static_cast<double>(i - 100)) / 10.0);
    // Called last, once power and floor are filled in, because it takes no arguments and has only
    // the struct to work from.
    e.derive();
    return room::find_stop(e, std::vector{event_at(0.1), event_at(next_s)}, 0);
  };
  // Falls to -1.8 dB over 600 ms, jumps to -35 dB and then loses 60 dB/s. The stop belongs at
  // frame 100 + 600 = 700.
  const auto sharp = [](double ms) { return ms < 600 ? -0.003 * ms : -35.0 - 0.06 * (ms - 600); };
  // Reaches -28 dB at 600 ms and then drops by `jump`, so 8 and 12 dB lie on either side of the 10
  // dB limit.
  const auto late_drop = [](double jump) {
    return [jump](double ms) { return -28.0 * ms / 600.0 - (ms < 600 ? 0.0 : jump); };
  };
  struct Case {
    const char* name;
    std::function<double(double)> level;
    double next_s;
    std::optional<double> stop_frame;
  };
  // For the early next note, the jump at frame 700 comes after the second event at frame 300, so
  // it cannot count for the first.
  const std::vector<Case> cases{
      {"a sharp stop", sharp, 3.0, 700},
      {"the next note 200 ms later", sharp, 0.3, std::nullopt},
      {"-30 dB within 160 ms of the peak", [](double ms) { return ms < 150 ? 0.0 : -40.0; }, 3.0, std::nullopt},
      {"a gradual decay", [](double ms) { return -0.1 * ms; }, 3.0, std::nullopt},
      {"a small drop before the split", [](double ms) { return ms < 600 ? -0.003 * ms : -5.0 - 0.15 * (ms - 600); },
       3.0, 700},
      {"under 10 dB after the split", late_drop(8.0), 3.0, std::nullopt},
      {"10 dB after the split", late_drop(12.0), 3.0, 700},
      {"a level that comes back", [](double ms) { return ms >= 600 && ms < 650 ? -35.0 : -0.003 * ms; }, 3.0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto stop = stop_of(c.level, c.next_s);
    // Once both sides agree on having a value, reading *c.stop_frame below is valid.
    ASSERT_EQ(stop.has_value(), c.stop_frame.has_value()) << c.name;
    if (stop) {
      EXPECT_NEAR(static_cast<double>(*stop), *c.stop_frame, 15.0) << c.name;
    }
  }
}

TEST(RoomSteps, FillBands) {
  using Values = std::array<std::optional<double>, room::band_count>;
  EXPECT_FALSE(room::fill_bands(Values{}));
  Values v{};
  v[2] = 1.0;
  v[4] = 2.0;
  const auto f = room::fill_bands(v);
  ASSERT_TRUE(f);
  // The ends copy the nearest measured band. The gap is filled linearly, 1.5 between 1.0 and 2.0,
  // where a geometric mean would give 1.41.
  EXPECT_EQ(*f, (std::array<double, 7>{1.0, 1.0, 1.0, 1.5, 2.0, 2.0, 2.0}));
}

TEST(RoomSteps, Schroeder) {
  const auto none = room::schroeder(std::vector<double>(100, 0.0), 0.0);
  EXPECT_FALSE(none.t20 || none.t30 || none.edt);
  EXPECT_EQ(none.fit_r, 0.0);
  // An energy decay of 60 dB per second, with its tail.
  std::vector<double> e(600);
  for (std::size_t k = 0; k < e.size(); ++k) e[k] = std::pow(10.0, -6.0 * static_cast<double>(k) / 1000.0);
  // The energy beyond the last sample is a geometric series with ratio 10^-0.006. Without it the
  // backward sum would bend downwards near the end, and neither the times nor the correlation
  // would come out as 1.
  const double tail = e.back() * std::pow(10.0, -0.006) / (1.0 - std::pow(10.0, -0.006));
  const auto fit = room::schroeder(e, tail);
  ASSERT_TRUE(fit.t20 && fit.t30 && fit.edt);
  EXPECT_NEAR(*fit.t30, 1.0, 1e-6);
  EXPECT_NEAR(*fit.edt, 1.0, 1e-6);
  EXPECT_NEAR(fit.fit_r, 1.0, 1e-9);
  // Never 25 dB down: no T20.
  const auto shallow = room::schroeder(std::span(e).first(20), 0.0);
  EXPECT_FALSE(shallow.t20);
}
