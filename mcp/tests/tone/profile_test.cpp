/*
 * Feeds generated signals to the tone measurement and compares the results with values known
 * beforehand from arithmetic, from how the signal was built, or from a numpy script. The signals
 * come from the tone_test helpers, go through tone::profile, and the returned fields are checked;
 * the excerpt test cuts a ramp instead and measures nothing. Optional fields are part of what is
 * tested, since an unset one says the signal gave that measure no basis. The tests share no state,
 * but one needs sox and another python3 with numpy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "mcp/src/tone/tone.h"
#include "mcp/tests/tone/signals.h"

namespace {

namespace tone = vorn_mcp::tone;
using tone_test::Audio;

TEST(ToneProfile, DigitalSilenceSoundsNowhere) {
  const tone::Profile p = tone::profile(tone_test::mono(std::vector<float>(3 * 48000, 0.0f)));
  EXPECT_TRUE(p.silent);
  EXPECT_EQ(p.level_db, -INFINITY);
  for (double b : p.bands) EXPECT_EQ(b, -INFINITY);
  EXPECT_EQ(p.centroid_hz, 0.0);
  EXPECT_EQ(p.noise_why, tone::no_quiet_stretch);
  EXPECT_FALSE(p.noise_floor_dbfs);
  EXPECT_FALSE(p.correlation);
  EXPECT_FALSE(p.width);
  EXPECT_DOUBLE_EQ(p.seconds, 3.0);
  EXPECT_EQ(p.onsets, 0u);
}

TEST(ToneProfile, ShorterThanOneFrameHasNoFrames) {
  // 0.05 s at 48 kHz is 2400 samples, fewer than the 4096 of one analysis frame, so even a clear
  // tone reads as silent here.
  const tone::Profile p = tone::profile(tone_test::mono(tone_test::sine(440, 0.05)));
  EXPECT_TRUE(p.silent);
  EXPECT_EQ(p.level_db, -INFINITY);
  EXPECT_FALSE(p.pluck);
  EXPECT_FALSE(p.roughness);
}

TEST(ToneProfile, HeldSineInBothChannels) {
  const tone::Profile p = tone::profile(tone_test::mono(tone_test::sine(440, 10)));
  EXPECT_FALSE(p.stereo);
  EXPECT_EQ(p.correlation, 1.0);
  EXPECT_EQ(p.width, 0.0);
  // The tolerance is one bin of a 4096-sample frame: 48000 / 4096, about 11.7 Hz.
  EXPECT_NEAR(p.centroid_hz, 440.0, 48000.0 / 4096);
  // Bands are in dB against the whole, so a tone that falls inside one band reads close to 0
  // there. Band 4 runs from 500/√2 to 500·√2, about 354 to 707 Hz, which holds 440.
  EXPECT_GT(p.bands[4], -0.1) << "the 500 Hz band holds the tone";
  EXPECT_EQ(p.onsets, 0u);
  // No onset gives a held stretch, so the whole sounding run is one; a lone
  // partial leaves stray partials nothing to weigh.
  EXPECT_TRUE(p.roughness);
  EXPECT_FALSE(p.stray_partials_db);
  EXPECT_TRUE(tone::profile(tone_test::mono(tone_test::harmonics(440, 10, 3))).stray_partials_db);
  EXPECT_FALSE(p.level_movement);
  EXPECT_FALSE(p.spectral_movement);
  // A sine of amplitude 0.5 has a mean square of 0.5² / 2 = 0.125, about -9.03 dB.
  EXPECT_NEAR(p.level_db, 10 * std::log10(0.125), 0.01);
  EXPECT_EQ(p.noise_why, tone::quiet_stretch_is_music);
}

TEST(ToneProfile, TremoloMovesTheLevelAtItsRate) {
  vorn_test::TempFolder folder;
  const tone::Profile p = tone::profile(tone_test::sox("synth 10 sine 440 tremolo 5 60", folder));
  ASSERT_TRUE(p.level_movement);
  EXPECT_NEAR(p.level_movement->rate_hz, 5.0, 1e-9);
  EXPECT_GT(p.level_movement->depth, 0.5);
}

TEST(ToneProfile, IndependentChannelsAreUncorrelatedAndVeryWide) {
  Audio a;
  // The two seeds must differ: equal ones would give identical channels, which correlate fully.
  a.left = tone_test::noise(3, 1);
  a.right = tone_test::noise(3, 2);
  a.rate = 48000;
  const tone::Profile p = tone::profile(a);
  EXPECT_TRUE(p.stereo);
  ASSERT_TRUE(p.correlation);
  EXPECT_NEAR(*p.correlation, 0.0, 0.05);
  EXPECT_EQ(vorn_base::json::find_str(tone::stereo_json(p), "word"), "very wide");
}

// The octave bands and the median centroid as numpy reads the same steps.
TEST(ToneProfile, BandsAndCentroidAgreeWithNumpy) {
  vorn_test::TempFolder folder;
  const std::vector<float> samples = tone_test::noise(2, 7);
  const auto raw = folder / "noise.f32";
  vorn_test::write_file(raw, std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * 4));
  const auto script = folder / "oracle.py";
  // The script works on 4096-sample frames, 1024 apart, so 96000 samples give 90 frames. Bins 2 to
  // 1707 cover about 23 Hz to 20 kHz, which cuts the top band short of its upper edge. Band powers
  // sum over the sounding frames before the division by the total, while the centroid is the
  // median of per-frame values; swapping either order would change the result.
  vorn_test::write_file(script, R"(import sys, numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
n, hop = 4096, 1024
count = (len(x) - n) // hop + 1
frames = np.stack([x[i * hop:i * hop + n] for i in range(count)])
levels = 10 * np.log10(np.maximum((frames ** 2).sum(axis=1) / n, 1e-30))
peak = levels.max()
sounding = (levels > min(max(peak - 40, -200), peak - 20)) & (levels > -110)
w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)
bw = 48000 / n
k = np.arange(2, 1708)
hz = k * bw
band = np.full(len(k), -1)
for b, fc in enumerate([31.5, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000]):
    band[(band < 0) & (hz >= fc / np.sqrt(2)) & (hz < fc * np.sqrt(2))] = b
power = np.zeros(10)
total = 0.0
cents = []
for i in range(count):
    p = np.abs(np.fft.rfft(frames[i] * w)) ** 2
    p = p[2:1708]
    cents.append((hz * p).sum() / p.sum())
    if sounding[i]:
        total += p.sum()
        for b in range(10):
            power[b] += p[band == b].sum()
print(' '.join(repr(v) for v in list(10 * np.log10(np.maximum(power / total, 1e-30))) + [float(np.median(np.array(cents)[sounding]))]))
)");
  ASSERT_TRUE(vorn_test::shell("/usr/bin/python3 " + vorn_test::quoted(script) + " " + vorn_test::quoted(raw) + " > " +
                               vorn_test::quoted(folder / "out.txt")));
  std::istringstream in(vorn_test::read_file(folder / "out.txt"));
  std::vector<double> expected;
  for (double v; in >> v;) expected.push_back(v);
  // Ten band levels and then the centroid, which is why index 10 is read below.
  ASSERT_EQ(expected.size(), 11u);

  const tone::Profile p = tone::profile(tone_test::mono(samples));
  for (std::size_t b = 0; b < tone::band_count; ++b)
    EXPECT_NEAR(p.bands[b], expected[b], 1e-9 * std::abs(expected[b])) << tone::band_centres[b] << " Hz";
  EXPECT_NEAR(p.centroid_hz, expected[10], 1e-9 * expected[10]);
}

TEST(ToneProfile, HeldStretchStartsAfterTheSettleSpan) {
  // Silence, then a tone sounding for 1.9 s: one onset whose held stretch
  // begins 15 frames after it, so held measures are present.
  std::vector<float> s(48000, 0.0f);
  const auto tone_part = tone_test::harmonics(220, 1.9, 4);
  s.insert(s.end(), tone_part.begin(), tone_part.end());
  s.resize(s.size() + 24000, 0.0f);
  const tone::Profile p = tone::profile(tone_test::mono(s));
  EXPECT_EQ(p.onsets, 1u);
  EXPECT_TRUE(p.stray_partials_db);
  EXPECT_TRUE(p.decay_while_held_db_per_s);
  EXPECT_NEAR(*p.decay_while_held_db_per_s, 0.0, 0.5);
}

TEST(ToneProfile, OnsetsCloserThanTheGapCountOnce) {
  // Bursts 0.12 s apart merge into one onset; 0.4 s apart they count apart.
  auto bursts = [](double gap) {
    std::vector<float> s(24000, 0.0f);
    for (int b = 0; b < 4; ++b) {
      const auto burst = tone_test::sine(440, 0.06);
      s.insert(s.end(), burst.begin(), burst.end());
      // The silence is the gap less the 0.06 s burst, so `gap` measures from start to start: 0.4
      // leaves 0.34 s of silence.
      s.resize(s.size() + static_cast<std::size_t>((gap - 0.06) * 48000), 0.0f);
    }
    s.resize(s.size() + 24000, 0.0f);
    return tone::profile(tone_test::mono(s)).onsets;
  };
  EXPECT_EQ(bursts(0.4), 4u);
  EXPECT_LT(bursts(0.12), 4u);
}

TEST(ToneExcerpt, ClampsAndCuts) {
  Audio a = tone_test::mono(std::vector<float>(1000, 0.0f), 1000);
  // Each sample holds its own index, so the first value of a cut tells where the cut began.
  for (std::size_t i = 0; i < 1000; ++i) a.left[i] = a.right[i] = static_cast<float>(i);
  struct Case {
    std::optional<double> from, to;
    std::size_t start, length;
  } cases[] = {
      {{}, {}, 0, 1000},       {0.25, 0.5, 250, 250}, {-3.0, 0.1, 0, 100},
      {0.5, 0.25, 500, 0},     {2.0, {}, 1000, 0},    {{}, 9.0, 0, 1000},
      {0.0015, 0.0029, 1, 1},
  };
  // Times turn into sample indices by truncation: at 1000 Hz, 0.0015 s to 0.0029 s is 1.5 to 2.9,
  // which becomes 1 to 2 and leaves one sample. Ends outside the recording are clamped, and an end
  // before the start gives an empty cut.
  for (const Case& c : cases) {
    const Audio e = tone::excerpt(a, c.from, c.to);
    ASSERT_EQ(e.left.size(), c.length) << c.from.value_or(-1) << " " << c.to.value_or(-1);
    ASSERT_EQ(e.right.size(), c.length);
    EXPECT_EQ(e.rate, 1000u);
    if (c.length > 0) {
      EXPECT_EQ(e.left[0], static_cast<float>(c.start));
    }
  }
}

}  // namespace
