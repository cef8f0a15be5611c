/*
 * Feeds synthetic audio with known levels to dynamics::analyze and checks loudness, range and the
 * compression verdict against worked values or against libebur128. Noise in steps serves the
 * loudness test, while sine decays, optionally run through a small compressor, and decays with an
 * exact knee serve the compression tests. Both decay generators return samples together with notes
 * whose times point into them, so a change to the layout must move the two alike. Varying how many
 * notes are listed and how well their knees agree moves the verdict between unknown, none,
 * possible and detected. The last test calls simulate directly on a hand-built knee.
 */
#include "instrument-lab/src/capture/dynamics.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "instrument-lab/tests/capture/fixtures.h"

namespace {

using namespace capture_test;
namespace dynamics = capture::dynamics;

// Gives the reference integrated loudness and loudness range of a stereo pair. `r` must be at
// least as long as `l`, because the length of `l` sets the frame count.
std::pair<double, double> ebur128_peer(const std::vector<double>& l, const std::vector<double>& r) {
  // The range query needs EBUR128_MODE_LRA; integrated mode alone does not collect what it reads.
  ebur128_state* st = ebur128_init(2, 48000, EBUR128_MODE_I | EBUR128_MODE_LRA);
  std::vector<double> inter(l.size() * 2);
  // The library takes interleaved frames, so sample i of the left channel lands at 2i and of the
  // right at 2i + 1.
  for (std::size_t i = 0; i < l.size(); ++i) inter[2 * i] = l[i], inter[2 * i + 1] = r[i];
  ebur128_add_frames_double(st, inter.data(), l.size());
  double lufs = 0, lra = 0;
  ebur128_loudness_global(st, &lufs);
  ebur128_loudness_range(st, &lra);
  ebur128_destroy(&st);
  return {lufs, lra};
}

// Noise in level steps of `step_s` seconds.
std::vector<double> stepped(const std::vector<double>& levels_db, double step_s, unsigned seed) {
  std::mt19937_64 rng(seed);
  // A deviation of 0.1 is -20 dB RMS, so a step of -10 dB comes out near -30 dBFS and one of -30
  // dB near -50 dBFS.
  std::normal_distribution<double> g(0, 0.1);
  std::vector<double> out;
  for (double db : levels_db)
    for (std::size_t i = 0; i < static_cast<std::size_t>(step_s * rate); ++i) out.push_back(g(rng) * std::pow(10.0, db / 20));
  return out;
}

TEST(CaptureDynamics, LoudnessAgreesWithLibebur128) {
  // Steps long enough that both quantiles fall on level plateaus: the peer
  // takes its short-term windows every second, we every 100 ms.
  for (const auto& levels : std::vector<std::vector<double>>{{-10, -20, -15, -30, -5}, {-6, -6, -26, -12}}) {
    // Different seeds make the two channels independent noise at the same levels. Five steps of 9
    // s give 45 s of sound.
    const auto l = stepped(levels, 9, 1), r = stepped(levels, 9, 2);
    const auto [lufs, lra] = ebur128_peer(l, r);
    const auto signal = capture::Signal::create(audio(l, r));
    const auto d = dynamics::analyze(signal, {}, {}, -INFINITY);
    ASSERT_TRUE(d.integrated_lufs && d.loudness_range_lu);
    EXPECT_NEAR(*d.integrated_lufs, lufs, 0.1);
    EXPECT_NEAR(*d.loudness_range_lu, lra, 0.5);
  }
}

TEST(CaptureDynamics, SilenceAndShortRecordings) {
  // Four seconds would be long enough for a loudness range, so its absence below comes from the
  // silence and not from the length.
  const auto silent = dynamics::analyze(capture::Signal::create(audio(std::vector<double>(48000 * 4, 0.0))), {}, {}, -INFINITY);
  EXPECT_EQ(silent.peak_dbfs, -300);
  EXPECT_EQ(silent.rms_dbfs, -INFINITY);
  // The peak stops at a finite -300 while the RMS is minus infinity, so peak minus RMS is plus
  // infinity.
  EXPECT_EQ(silent.crest_db, INFINITY);
  EXPECT_EQ(silent.confidence, 0);
  EXPECT_FALSE(silent.loudness_range_lu);
  EXPECT_STREQ(silent.compression.verdict, "unknown");
  EXPECT_EQ(silent.compression.evidence, "too few free decays");
  // Brackets the 3 s limit from both sides: exactly 3.0 s already has a range, 2.9 s has none and
  // must report an issue instead.
  for (const auto& [seconds, has_range] : {std::pair{2.9, false}, std::pair{3.0, true}}) {
    const auto s = capture::Signal::create(audio(sine(1000, 0.5, static_cast<std::size_t>(seconds * rate))));
    const auto d = dynamics::analyze(s, {}, {}, -INFINITY);
    EXPECT_EQ(d.loudness_range_lu.has_value(), has_range) << seconds;
    if (!has_range) {
      ASSERT_FALSE(d.issues.empty());
      EXPECT_EQ(d.issues[0].what, "attitude.dynamics");
      EXPECT_EQ(d.issues[0].why, "under 3 s of sound, so no loudness range");
    }
  }
}

struct Decays {
  std::vector<double> samples;
  std::vector<capture::notes::Note> notes;
};

// Notes of 440 Hz that decay `db_per_s` from `peak` every `every_s`, each
// through `gain` (dB in, dB of reduction out) when given.
Decays decays(int count, double every_s, double db_per_s, double peak_db,
              const std::function<std::vector<double>(const std::vector<double>&)>& chain = nullptr) {
  Decays out;
  // Distance from one onset to the next in samples. At 3 s it is 144000: note 0 sounds from 4800
  // to 144000 and note 1 starts at 148800, which leaves 0.1 s of silence between them.
  const std::size_t each = static_cast<std::size_t>(every_s * rate);
  out.samples.assign(each * static_cast<std::size_t>(count) + 24000, 0.0);
  for (int n = 0; n < count; ++n) {
    const std::size_t at = static_cast<std::size_t>(n) * each + 4800;
    // Adding 4800 to i, rather than taking it from `each`, keeps the unsigned comparison right
    // even for a spacing under 4800 samples, where nothing is written.
    for (std::size_t i = 0; i + 4800 < each; ++i) {
      const double t = static_cast<double>(i) / rate;
      out.samples[at + i] = std::pow(10.0, (peak_db + db_per_s * t) / 20) * std::sin(2 * pi * 440 * t);
    }
    capture::notes::Note note;
    note.index = static_cast<std::uint64_t>(n);
    // The note starts 10 ms before its onset, and onset and peak coincide because the decay begins
    // at its loudest.
    note.start_s = static_cast<double>(at) / rate - 0.01;
    note.onset_s = note.peak_s = static_cast<double>(at) / rate;
    note.end_s = static_cast<double>(at + each - 4800) / rate;
    out.notes.push_back(note);
  }
  // The chain runs once over the whole recording, so its state carries over from note to note. It
  // must keep the length, or the note times no longer match the samples.
  if (chain) out.samples = chain(out.samples);
  return out;
}

TEST(CaptureDynamics, FreeDecaysSayNoCompression) {
  // Each note falls from -6 dBFS at 20 dB/s for 2.9 s and so ends at -64 dBFS, a straight line in
  // dB with no knee.
  const auto d = decays(2, 3.0, -20, -6);
  const auto r = dynamics::analyze(capture::Signal::create(audio(d.samples)), d.notes, {}, -70);
  EXPECT_STREQ(r.compression.verdict, "none");
  EXPECT_EQ(r.compression.decays_used, 2u);
  EXPECT_EQ(r.compression.evidence, "2 decays fall without steepening: no sign of compression above -55 dBFS");
  EXPECT_NEAR(r.compression.confidence, 0.64, 1e-12);
  // The audio still holds two decays, but only one note is listed. One straight decay is used, yet
  // it is not enough to say "none".
  const auto one = dynamics::analyze(capture::Signal::create(audio(d.samples)), std::span(d.notes).first(1), {}, -70.4);
  EXPECT_STREQ(one.compression.verdict, "unknown");
  EXPECT_EQ(one.compression.decays_used, 1u);
}

// A feed-forward compressor on the peak level: instant attack, one-pole
// release, threshold -30 dBFS, 4:1, 100 ms.
std::vector<double> compressor(const std::vector<double>& x) {
  std::vector<double> y(x.size());
  const double release = std::exp(-1.0 / (0.1 * rate));
  double env = 0, g = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The envelope jumps up to a new peak and decays over 2 ms, which bridges the zero crossings
    // of a 440 Hz sine, whose peaks come about 1.1 ms apart.
    env = std::max(std::abs(x[i]), env * std::exp(-1.0 / (0.002 * rate)));
    // The lower limit of 1e-12 keeps the logarithm finite in silence, at -240 dB.
    const double level = 20 * std::log10(std::max(env, 1e-12));
    // An input at -10 dBFS is 20 dB over, so 15 dB is taken off and it leaves at -25 dBFS, 5 dB
    // over: 4:1. Below the threshold the reduction is held at zero.
    const double want = std::max((1 - 1 / 4.0) * (level - -30), 0.0);
    // More reduction applies at once, while less is approached through the one-pole release.
    g = want > g ? want : want * (1 - release) + g * release;
    y[i] = x[i] * std::pow(10.0, -g / 20);
  }
  return y;
}

TEST(CaptureDynamics, CompressedDecaysAreDetected) {
  // From -3 dBFS at 15 dB/s a note reaches the -30 dBFS threshold after 1.8 s. Until then the
  // output falls at about 3.75 dB/s, afterwards at nearly the full 15, and that steepening is the
  // knee to be found.
  const auto d = decays(4, 4.0, -15, -3, compressor);
  const auto r = dynamics::analyze(capture::Signal::create(audio(d.samples)), d.notes, {}, -90);
  EXPECT_STREQ(r.compression.verdict, "detected") << r.compression.evidence;
  ASSERT_TRUE(r.compression.threshold_dbfs_at_output && r.compression.ratio);
  // The output threshold: where the compressed line meets the free one.
  EXPECT_NEAR(*r.compression.threshold_dbfs_at_output, -30, 2);
  // Accepts a ratio from 2.8 to 5.2. The 100 ms release makes the gain trail the falling level, so
  // the bend is not perfectly sharp.
  EXPECT_NEAR(*r.compression.ratio / 4, 1, 0.3);
}

TEST(CaptureDynamics, OneKneeIsOnlyPossible) {
  auto d = decays(4, 4.0, -15, -3, compressor);
  // The audio keeps all four compressed decays; dropping the notes alone leaves one knee to go by.
  d.notes.resize(1);
  const auto r = dynamics::analyze(capture::Signal::create(audio(d.samples)), d.notes, {}, -90);
  EXPECT_STREQ(r.compression.verdict, "possible");
  EXPECT_EQ(r.compression.confidence, 0);
  ASSERT_FALSE(r.issues.empty());
  EXPECT_EQ(r.issues.back().why,
            "1 decay steepens (one knee is not a threshold), 0 straight through the same level: possible compression, not "
            "enough to tell");
  // With a single knee the spread is zero by definition, so it cannot count as agreement between
  // decays.
  EXPECT_NE(r.compression.evidence.find("(spread 0.0 dB)"), std::string::npos) << r.compression.evidence;
}

// Decays with exact knees: a positive level that falls 30 dB/s below
// `thresholds[i]` and 30 / `ratio` dB/s above it, the knee where a frame's peak
// window begins (the level falls, so a frame reads its window's first sample),
// so that the hinge fit finds the threshold exactly.
Decays kneed(const std::vector<double>& thresholds, double ratio) {
  Decays out;
  out.samples.assign(static_cast<std::size_t>(4.0 * rate * static_cast<double>(thresholds.size()) + rate), 0.0);
  for (std::size_t n = 0; n < thresholds.size(); ++n) {
    const std::size_t at = 24240 + n * 192000;  // 0.505 s + 4 s per note
    // The knees sit at different times, 1.4 s and 2.1 s after the onset, so what the notes can
    // share is the level of the knee and not its moment.
    const double knee = 1.4 + 0.7 * static_cast<double>(n);
    for (std::size_t i = 0; i < static_cast<std::size_t>(3.5 * rate); ++i) {
      const double t = static_cast<double>(i) / rate;
      // With a threshold of -20 and ratio 3 the level starts at -20 + 10 * 1.4 = -6 dBFS, meets
      // -20 at 1.4 s, then falls 30 dB/s to -83 at 3.5 s. Both branches give the threshold at the
      // knee, so there is no jump.
      const double db = t < knee ? thresholds[n] + 30 / ratio * (knee - t) : thresholds[n] - 30 * (t - knee);
      out.samples[at + i] = std::pow(10.0, db / 20);
    }
    capture::notes::Note note;
    note.index = n;
    note.start_s = static_cast<double>(at) / rate - 0.01;
    note.onset_s = note.peak_s = static_cast<double>(at) / rate;
    note.end_s = note.peak_s + 3.5;
    out.notes.push_back(note);
  }
  return out;
}

TEST(CaptureDynamics, KneesSevenDecibelsApartAreOnlyPossible) {
  // Two decays steepen equally clearly but at levels 7 dB apart. One compressor has one threshold,
  // so the count suffices and the agreement does not.
  const auto d = kneed({-20, -27}, 3);
  const auto r = dynamics::analyze(capture::Signal::create(audio(d.samples)), d.notes, {}, -INFINITY);
  EXPECT_STREQ(r.compression.verdict, "possible");
  EXPECT_EQ(r.compression.confidence, 0);
  EXPECT_EQ(r.compression.decays_used, 2u);
  ASSERT_FALSE(r.issues.empty());
  EXPECT_EQ(r.issues.back().why,
            "2 decays steepen (knees spread over 7.0 dB), 0 straight through the same level: possible compression, not "
            "enough to tell");
  // The level named is midway between the knees, (-20 - 27) / 2 = -23.5, and the ratio is 30 dB/s
  // over 10 dB/s.
  EXPECT_EQ(r.compression.evidence, "2 of 2 decays steepen at -23.5 dBFS (spread 7.0 dB), slope ratio 3.0");
}

// A compressor that lets go at once: the best release is the grid's shortest,
// and a release at the grid's end is not pinned down.
TEST(CaptureDynamics, AReleaseAtFiveMillisecondsIsNotPinned) {
  // Comes to about 2.73. A value between grid points could not be met within the 1e-9 asked for
  // below.
  const double ratio = 1.3 * std::pow(12.0 / 1.3, 5.0 / 15);  // on the ratio grid
  const auto d = kneed({-20, -20}, ratio);
  const auto r = dynamics::analyze(capture::Signal::create(audio(d.samples)), d.notes, {}, -INFINITY);
  EXPECT_STREQ(r.compression.verdict, "detected") << r.compression.evidence;
  ASSERT_TRUE(r.compression.threshold_dbfs_at_output && r.compression.ratio);
  EXPECT_NEAR(*r.compression.threshold_dbfs_at_output, -20, 1e-6);
  EXPECT_NEAR(*r.compression.ratio, ratio, 1e-9);
  // Only the release is withheld, with an issue to say so; the verdict, threshold and ratio stand
  // without it.
  EXPECT_FALSE(r.compression.release_ms);
  EXPECT_FALSE(r.compression.release_range_ms);
  ASSERT_FALSE(r.issues.empty());
  EXPECT_EQ(r.issues.back().what, "attitude.dynamics.compression.release");
  EXPECT_EQ(r.issues.back().why, "the decays do not pin down the compressor's release times");
}

TEST(CaptureDynamics, SimulateHoldsTheLevelAboveTheThreshold) {
  dynamics::Knee knee;
  for (int i = 0; i < 100; ++i) knee.times.push_back(i * 0.01);
  // The free decay is the line -10 - 20 t, which crosses the -20 threshold at 0.5 s, so the first
  // and last samples lie on either side of it.
  knee.slope_after = -20;
  knee.intercept_after = -10;
  // Gives the levels the same length as the times. The results expected below follow from the
  // slope and intercept, not from these values.
  knee.levels = knee.times;
  const auto out = dynamics::simulate(knee, -20, 4, 0.0);  // release instant
  // 10 dB over at 4:1 loses 7.5 dB, giving -17.5. The last sample, at -29.8, is under the
  // threshold and passes unchanged.
  EXPECT_DOUBLE_EQ(out[0], -10 - 0.75 * 10);
  EXPECT_DOUBLE_EQ(out[99], -10 - 20 * 0.99);
}

}  // namespace
