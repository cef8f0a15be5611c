/*
 * Holds the lab's analysis measures against independent answers: libebur128 and ffmpeg for
 * loudness and true peak, numpy for the fundamental, and a plain transform and the definition for
 * the FFT. Other tests build signals whose level, decay or partials follow from a formula and
 * compare with that. sine and noise supply repeatable input, and loudness_cases feeds the same
 * signals to both comparisons of loudness. The ffmpeg and numpy tests start outside programs
 * through lab_test::run and fail when no result comes back.
 */
#include "instrument-lab/src/analysis.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "audio-assets/src/wav.h"
#include "instrument-lab/tests/tools.h"

namespace analysis = vorn_instrument_lab::analysis;
namespace wav = vorn_audio_assets::wav;

namespace {

constexpr double pi = std::numbers::pi;

std::vector<float> sine(double hz, double amp, double rate, std::size_t n, double phase = 0.0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amp * std::sin(2 * pi * hz * static_cast<double>(i) / rate + phase));
  return out;
}

// Deterministic noise, smoothed so that little of it lies near the Nyquist
// frequency, where interpolators of different lengths part ways.
std::vector<float> noise(double amp, std::size_t n, std::uint32_t seed) {
  std::vector<float> out(n);
  double y = 0;
  for (auto& v : out) {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits of the seed are scaled to [-1, 1), and y moves 30 percent of the way to the
    // new value, so it stays within amp.
    y += 0.3 * (amp * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0) - y);
    v = static_cast<float>(y);
  }
  return out;
}

struct Oracle {
  double loudness, true_peak_db;
};

// Feeds both channels to libebur128 interleaved and reads back the integrated loudness and the
// larger of the two true peaks. The library gives peaks as linear amplitude, so they are turned
// into dB here. r must be at least as long as l.
Oracle libebur128(const std::vector<float>& l, const std::vector<float>& r, unsigned rate) {
  ebur128_state* st = ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  std::vector<float> frames(2 * l.size());
  for (std::size_t i = 0; i < l.size(); ++i) {
    frames[2 * i] = l[i];
    frames[2 * i + 1] = r[i];
  }
  ebur128_add_frames_float(st, frames.data(), l.size());
  Oracle o{};
  ebur128_loudness_global(st, &o.loudness);
  double pl = 0, pr = 0;
  ebur128_true_peak(st, 0, &pl);
  ebur128_true_peak(st, 1, &pr);
  o.true_peak_db = 20 * std::log10(std::max(pl, pr));
  ebur128_destroy(&st);
  return o;
}

struct Case {
  const char* name;
  unsigned rate;
  std::vector<float> left, right;
};

// Both channels of a case have the same length, which the interleaving in libebur128() needs. In
// the intersample case 2756.25 Hz is 44100 / 16, so samples are pi/8 apart, and the phase of pi/16
// puts the crest midway between two of them: the nearest reads cos(pi/16) = 0.981 of it.
std::vector<Case> loudness_cases() {
  std::vector<Case> cases;
  const unsigned r48 = 48000, r44 = 44100;
  cases.push_back({"sine 997 Hz", r48, sine(997, 0.5, r48, 3 * r48), sine(997, 0.5, r48, 3 * r48)});
  // A sine near a quarter of the rate peaks between samples.
  // A sixteenth of the rate, between samples: they miss the crest by 0.17 dB.
  cases.push_back({"intersample", r44, sine(2756.25, 0.9, r44, 2 * r44, pi / 16), sine(1000, 0.1, r44, 2 * r44)});
  auto quiet_then_loud = noise(0.01, 4 * r48, 7);
  auto loud = noise(0.7, 2 * r48, 9);
  std::copy(loud.begin(), loud.end(), quiet_then_loud.begin() + 2 * r48);  // relative gate at work
  cases.push_back({"gated noise", r48, quiet_then_loud, noise(0.3, 4 * r48, 11)});
  cases.push_back({"bass 96k", 96000, sine(60, 0.8, 96000, 96000), noise(0.05, 96000, 3)});
  return cases;
}


// The transform as first written: every twiddle from sine and cosine on
// the spot, positions outside and blocks inside.
void plain_fft(std::vector<double>& re, std::vector<double>& im) {
  const std::size_t n = re.size();
  // Bit-reversal order, which the in-place passes below need; the length must be a power of two. j
  // counts with its carry running from the top bit down: for n = 8 it goes 4, 2, 6, 1, 5, 3, 7.
  // The test i < j swaps each pair once, as a second swap would undo the first.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t d = 2; d <= n; d <<= 1) {
    const std::size_t half = d / 2;
    for (std::size_t j = 0; j < half; ++j) {
      const double angle = -2.0 * pi * static_cast<double>(j) / static_cast<double>(d);
      const double wr = std::cos(angle), wi = std::sin(angle);
      for (std::size_t k = j; k < n; k += d) {
        const std::size_t m = k + half;
        // tr and ti are both taken before slot m is overwritten, and slot m is written while slot
        // k still holds its old value. The FFT test compares bits, so reordering this arithmetic
        // could make it fail.
        const double tr = re[m] * wr - im[m] * wi;
        const double ti = re[m] * wi + im[m] * wr;
        re[m] = re[k] - tr;
        im[m] = im[k] - ti;
        re[k] += tr;
        im[k] += ti;
      }
    }
  }
}

}  // namespace

TEST(LabAnalysis, LoudnessAndTruePeakAgreeWithLibebur128) {
  for (const auto& c : loudness_cases()) {
    const Oracle o = libebur128(c.left, c.right, c.rate);
    const auto ours = analysis::integrated_loudness(c.left, c.right, c.rate);
    ASSERT_TRUE(ours) << c.name;
    EXPECT_NEAR(*ours, o.loudness, 0.1) << c.name;
    EXPECT_NEAR(analysis::true_peak_db(c.left, c.right), o.true_peak_db, 0.3) << c.name;
  }
}

TEST(LabAnalysis, LoudnessAndTruePeakAgreeWithFfmpeg) {
  lab_test::TempDir dir;
  for (const auto& c : loudness_cases()) {
    const auto file = dir / "in.wav";
    lab_test::write_bytes(file, wav::encode_f32(c.rate, wav::Audio{c.left, c.right, c.rate}));
    const auto out = lab_test::run("ffmpeg -hide_banner -nostats -i '" + file.string() +
                                   "' -af ebur128=peak=true -f null - 2>&1");
    ASSERT_TRUE(out) << c.name;
    std::smatch i, p;
    // The filter also logs running values with the same labels, so the search starts at the final
    // summary.
    const auto summary = out->find("Summary:");
    ASSERT_NE(summary, std::string::npos) << *out;
    const std::string text = out->substr(summary);
    ASSERT_TRUE(std::regex_search(text, i, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) << text;
    ASSERT_TRUE(std::regex_search(text, p, std::regex(R"(Peak:\s+(-?[0-9.]+) dBFS)"))) << text;
    // ffmpeg prints one decimal.
    EXPECT_NEAR(*analysis::integrated_loudness(c.left, c.right, c.rate), std::stod(i[1]), 0.15) << c.name;
    // The limits here are the 0.1 and 0.3 of the libebur128 test plus 0.05, half a unit of the
    // last printed digit.
    EXPECT_NEAR(analysis::true_peak_db(c.left, c.right), std::stod(p[1]), 0.35) << c.name;
  }
}

TEST(LabAnalysis, LoudnessNeedsABlockAboveTheAbsoluteGate) {
  // A loudness block is 400 ms, or 19200 samples at 48 kHz; this tone is 49 samples short, so no
  // block fits.
  const auto short_tone = sine(1000, 0.5, 48000, 19151);  // 399 ms
  EXPECT_FALSE(analysis::integrated_loudness(short_tone, short_tone, 48000));
  const auto faint = sine(1000, 1e-4, 48000, 48000);  // about -83 LUFS
  EXPECT_FALSE(analysis::integrated_loudness(faint, faint, 48000));
  const std::vector<float> silent(48000, 0.0f);
  EXPECT_FALSE(analysis::integrated_loudness(silent, silent, 48000));
  // A full-scale 997 Hz sine reads -3.01 LUFS per channel, so 0 on both.
  const auto full = sine(997, 1.0, 48000, 48000);
  const std::vector<float> longer_right(96000, 0.0f);
  EXPECT_NEAR(*analysis::integrated_loudness(full, full, 48000), 0.0, 0.05);
  // The left channel sets the length: a right channel one second longer must give the same
  // loudness as one cut to fit.
  EXPECT_NEAR(*analysis::integrated_loudness(full, longer_right, 48000),
              *analysis::integrated_loudness(full, std::span<const float>(longer_right).first(48000), 48000), 1e-12);
}

TEST(LabAnalysis, TruePeakOfShortChannelsIsThePlainPeak) {
  const std::vector<float> l{0.1f, -0.75f, 0.2f}, r{0.5f, std::nanf("")};
  EXPECT_DOUBLE_EQ(analysis::true_peak_db(l, r), 20 * std::log10(0.75));
  const std::vector<float> silent(100, 0.0f);
  EXPECT_EQ(analysis::true_peak_db(silent, silent), -200.0);
  // The right channel is scanned over all of its own length.
  std::vector<float> right(200, 0.0f);
  right[150] = 0.5f;
  // Sample 150 lies beyond the ten samples on the left, so a scan cut to the shorter channel would
  // miss it.
  EXPECT_DOUBLE_EQ(analysis::true_peak_db(std::span<const float>(silent).first(10), right), 20 * std::log10(0.5));
}

TEST(LabAnalysis, FftGivesThePlainTransformsBits) {
  // Up to the padded half second at 48 kHz: a real signal zero-padded eight
  // times, as the note measures transform it, and a full complex one; each
  // size twice, the second time from the table the first one made.
  for (const std::size_t n : {2u, 8u, 1024u, 4096u, 262144u}) {
    const auto signal = noise(0.5, n, static_cast<std::uint32_t>(n));
    for (const bool padded : {true, true, false}) {
      std::vector<double> re(n, 0.0), im(n, 0.0);
      // For n = 2 an eighth is 0, so at least one sample is kept; otherwise the input would be all
      // zeros.
      for (std::size_t i = 0; i < (padded ? std::max<std::size_t>(n / 8, 1) : n); ++i) {
        re[i] = signal[i];
        if (!padded) im[i] = signal[n - 1 - i];
      }
      auto plain_re = re, plain_im = im;
      plain_fft(plain_re, plain_im);
      analysis::fft(re, im);
      // Compares bytes, so a difference in the last bit or in the sign of a zero fails, which a
      // tolerance would let through.
      ASSERT_EQ(std::memcmp(re.data(), plain_re.data(), n * sizeof(double)), 0) << n;
      ASSERT_EQ(std::memcmp(im.data(), plain_im.data(), n * sizeof(double)), 0) << n;
    }
  }
}

TEST(LabAnalysis, FftMatchesTheDefinitionAndSpectrumReadsFullScale) {
  const std::size_t n = 16;
  std::vector<double> re(n), im(n);
  for (std::size_t i = 0; i < n; ++i) {
    re[i] = std::sin(0.7 * static_cast<double>(i)) + 0.1 * static_cast<double>(i);
    im[i] = std::cos(1.3 * static_cast<double>(i));
  }
  const auto in_re = re, in_im = im;
  analysis::fft(re, im);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (std::size_t j = 0; j < n; ++j)
      sum += std::complex<double>(in_re[j], in_im[j]) *
             std::polar(1.0, -2 * pi * static_cast<double>(j * k) / static_cast<double>(n));
    EXPECT_NEAR(re[k], sum.real(), 1e-12) << k;
    EXPECT_NEAR(im[k], sum.imag(), 1e-12) << k;
  }
  std::vector<double> one_re{3.0}, one_im{-1.0};
  analysis::fft(one_re, one_im);
  EXPECT_EQ(one_re[0], 3.0);

  // Eight whole cycles in 256 samples fall exactly on bin 8, where an amplitude of 1 must read 1.
  // A real signal of 256 samples has 256 / 2 + 1 = 129 bins.
  std::vector<double> tone(256);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2 * pi * 8 * static_cast<double>(i) / 256);
  const auto mag = analysis::spectrum(tone, 256);
  ASSERT_EQ(mag.size(), 129u);
  EXPECT_NEAR(mag[8], 1.0, 1e-12);
}

TEST(LabAnalysis, EnvelopeAndSeriesCutIntoChunks) {
  const std::vector<double> x{1, 1, 1, 1, 2};
  // The last chunk holds one sample and is measured over that one alone; spread over two, its
  // value would fall below 2.
  EXPECT_EQ(analysis::envelope(x, 2), (std::vector<double>{1, 1, 2}));
  EXPECT_TRUE(analysis::envelope({}, 4).empty());

  const std::vector<float> l{0.5f, 0.5f, 0.5f, 0.0f}, r{0.5f, 0.5f, 0.5f};
  const auto rms = analysis::rms_series(l, r, 20, 0.1);  // two-sample hops
  ASSERT_EQ(rms.size(), 2u);
  EXPECT_NEAR(rms[0], 10 * std::log10(0.25), 1e-12);
  // Left has a mean square of 0.25 / 2. Right has one sample of 0.5 and the missing one counts as
  // zero, so it also gives 0.125, and the result is -9.03 dB.
  EXPECT_NEAR(rms[1], 10 * std::log10(0.25 / 2), 1e-12);  // right holds one of the two positions
  EXPECT_TRUE(analysis::rms_series({}, r, 20, 0.1).empty());

  // A 1 kHz tone's centroid sits near 1 kHz; silence is absent.
  auto tone = sine(1000, 0.5, 48000, 48000);
  std::fill(tone.begin() + 24000, tone.end(), 0.0f);
  const auto centroid = analysis::centroid_series(tone, tone, 48000, 0.05);
  // 50 ms is 2400 samples, which makes 20 hops in 48000. Hop 3 lies in the tone, hop 19 in the
  // zeroed second half.
  ASSERT_EQ(centroid.size(), 20u);
  ASSERT_TRUE(centroid[3]);
  EXPECT_NEAR(*centroid[3], 1000, 30);
  EXPECT_FALSE(centroid[19]);
}

TEST(LabAnalysis, FundamentalAgreesWithNumpy) {
  lab_test::TempDir dir;
  for (double hz : {110.0, 439.3, 1234.5}) {
    const double rate = 48000;
    std::vector<float> note = sine(hz, 0.5, rate, 48000);
    const auto second = sine(2 * hz, 0.2, rate, 48000);
    for (std::size_t i = 0; i < note.size(); ++i) note[i] += second[i];
    // The nominal pitch is passed 0.2 semitones, or 20 cents, too high, so the note must read 20
    // cents flat.
    const auto result = analysis::analyze_note(note, note, rate, 0, 1, hz * std::pow(2, 0.2 / 12));
    ASSERT_TRUE(result.fundamental) << hz;

    // numpy reads the same stretch the note measures use.
    ASSERT_TRUE(result.onset);
    // Starts 30 ms after the onset peak and takes at most 24000 samples, half a second. If this
    // drifts from the stretch analyze_note uses, the two sides measure different audio.
    const auto ws = static_cast<std::size_t>((0.03 + result.onset->peak_ms / 1000) * rate);
    const std::vector<float> stretch(note.begin() + static_cast<std::ptrdiff_t>(ws),
                                     note.begin() + static_cast<std::ptrdiff_t>(std::min(ws + 24000, note.size())));
    ASSERT_GT(stretch.size(), 960u);
    const auto raw = dir / "x.f32";
    lab_test::write_bytes(raw, std::span(reinterpret_cast<const std::uint8_t*>(stretch.data()), stretch.size() * 4));
    // Zero-padding to 2^22 points makes bins 48000 / 4194304 = 0.0114 Hz wide. At 110 Hz that is
    // 0.18 cents, so taking the top bin without interpolation is fine enough for the 1 cent limit.
    const auto out = lab_test::run(
        "/usr/bin/python3 -c \"import numpy as np; x=np.fromfile('" + raw.string() +
        "', dtype='<f4').astype(float); n=1<<22; m=np.abs(np.fft.rfft(x*np.hanning(len(x)), n)); "
        "print(np.argmax(m)*48000.0/n)\"");
    ASSERT_TRUE(out) << "numpy";
    const double cents = 1200 * std::log2(result.fundamental->hz / std::stod(*out));
    EXPECT_LT(std::abs(cents), 1.0) << hz;
    EXPECT_NEAR(result.fundamental->cents, -20.0, 1.0) << hz;
    ASSERT_GE(result.partials.size(), 2u);
    EXPECT_EQ(result.partials[0].relative_db, 0.0);
    // Ratios are taken against the nominal pitch passed in, not the fundamental found: 2 / 1.0116
    // = 1.977.
    EXPECT_NEAR(result.partials[1].ratio, 2 / std::pow(2, 0.2 / 12), 0.001);
    EXPECT_NEAR(result.partials[1].relative_db, 20 * std::log10(0.4), 0.1);
    EXPECT_NEAR(result.partials[0].level_dbfs, 20 * std::log10(0.5), 0.1);
  }
}

TEST(LabAnalysis, SilentOrEmptyWindowsMeasureNothing) {
  const std::vector<float> silent(48000, 0.0f);
  const auto tone = sine(440, 0.5, 48000, 48000);
  // In order: silence, an end before the start, a window past the one second of audio, and 40 ms
  // of tone, which is too short for partials but may still have an onset.
  for (auto [audio, start, end] : {std::tuple{&silent, 0.0, 1.0}, std::tuple{&tone, 0.5, 0.2},
                                   std::tuple{&tone, 2.0, 3.0}, std::tuple{&tone, 0.0, 0.04}}) {
    const auto r = analysis::analyze_note(*audio, *audio, 48000, start, end, 440);
    EXPECT_TRUE(r.partials.empty());
    EXPECT_FALSE(r.fundamental);
    if (audio == &silent || start > end || start > 1.0) {
      EXPECT_FALSE(r.onset);
      EXPECT_FALSE(r.decay.drop_20db_ms || r.decay.drop_40db_ms || r.decay.drop_60db_ms || r.decay.t60_ms);
    }
  }
}

TEST(LabAnalysis, DecayTimesFollowAnExponentialFall) {
  const double rate = 48000, t60 = 0.6;
  std::vector<float> note(96000, 0.0f);
  for (std::size_t i = 0; i < note.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The factor falls by 10^-3, which is 60 dB, in each t60. That is a straight line in dB, so 20
    // dB take 200 ms and 60 dB take 600.
    note[i] = static_cast<float>(0.8 * std::pow(10.0, -3.0 * t / t60) * std::sin(2 * pi * 440 * t));
  }
  const auto r = analysis::analyze_note(note, note, rate, 0, 2, 440);
  ASSERT_TRUE(r.onset && r.decay.t60_ms && r.decay.drop_20db_ms && r.decay.drop_40db_ms && r.decay.drop_60db_ms);
  EXPECT_NEAR(*r.decay.t60_ms, 600, 5);
  EXPECT_NEAR(*r.decay.drop_20db_ms, 200, 10);
  EXPECT_NEAR(*r.decay.drop_60db_ms, 600, 10);
  EXPECT_LT(r.onset->delay_ms, 1.0);
  // A 1 ms frame holds under half a cycle, so its RMS lies between the tone's and its crest.
  EXPECT_GT(r.onset->peak_dbfs, 20 * std::log10(0.8 / std::sqrt(2)) - 0.1);
  EXPECT_LT(r.onset->peak_dbfs, 20 * std::log10(0.8));

  // Falls 20 dB but never 40: only the first drop.
  std::vector<float> shelf = sine(440, 0.5, rate, 48000);
  // A factor of 0.05 is -26 dB, between the 20 and 40 dB marks.
  for (std::size_t i = 24000; i < shelf.size(); ++i) shelf[i] *= 0.05f;
  const auto s = analysis::analyze_note(shelf, shelf, rate, 0, 1, 440);
  EXPECT_TRUE(s.decay.drop_20db_ms);
  EXPECT_FALSE(s.decay.drop_40db_ms || s.decay.drop_60db_ms);

  // A level that never falls: no decay at all.
  const auto steady = sine(440, 0.5, rate, 48000);
  const auto d = analysis::decay(std::vector<double>(steady.begin(), steady.end()), rate);
  EXPECT_FALSE(d.drop_20db_ms || d.t60_ms);

  // -5 and -25 dB points in adjacent frames: too few points for a slope.
  std::vector<double> cliff(4800, 0.0);
  for (std::size_t i = 0; i < 960; ++i) cliff[i] = i % 2 ? 0.5 : -0.5;
  for (std::size_t i = 960; i < 1440; ++i) cliff[i] = i % 2 ? 0.01 : -0.01;  // -34 dB
  EXPECT_FALSE(analysis::decay(cliff, rate).t60_ms);
}

TEST(LabAnalysis, PartialSelectionKeepsDistinctStrongPeaks) {
  const double rate = 48000;
  const std::size_t len = 24000;
  std::vector<double> x(len, 0.0);
  const auto add = [&](double hz, double amp) {
    for (std::size_t i = 0; i < len; ++i) x[i] += amp * std::sin(2 * pi * hz * static_cast<double>(i) / rate);
  };
  add(500, 0.5);
  add(503, 0.2);  // closer than the spacing (8 Hz): dropped
  for (int k = 2; k <= 9; ++k) add(500.0 * k, 0.3 / k);
  add(7000, 0.5e-3 * 0.3);  // more than 60 dB below the strongest
  const auto p = analysis::partials(x, rate, 500);
  // 500 Hz and its multiples up to 4500 make nine distinct peaks, so the eight expected here also
  // show that the list is capped.
  ASSERT_EQ(p.size(), 8u);
  int near_500 = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Adds 1 for a partial within 10 Hz of 501, where both 500 and 503 lie; a total of 1 means the
    // close pair gave a single partial.
    near_500 += std::abs(p[i].hz - 501) < 10;
    EXPECT_LT(p[i].hz, 6000.0);
    for (std::size_t j = 0; j < i; ++j) EXPECT_GT(std::abs(p[i].hz - p[j].hz), 8.0);
  }
  EXPECT_EQ(near_500, 1);

  // The strongest peak 150 cents above nominal is a partial but not the fundamental.
  const auto sharp = sine(440 * std::pow(2, 1.5 / 12), 0.5, rate, 48000);
  const auto r = analysis::analyze_note(sharp, sharp, rate, 0, 1, 440);
  ASSERT_FALSE(r.partials.empty());
  EXPECT_FALSE(r.fundamental);
}
