// The compressor's shortcuts (no log10 under the knee's foot, the gain's pow
// mostly answered by an exp2 estimate) against the plain gain computer it replaced, bit
// for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "dsp/chain/src/dynamics_compressor.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/tests/chain_block_support.h"

namespace {

namespace dyn = vorn_dsp::chain::dynamics;
namespace util = vorn_dsp::chain::util;
namespace params = vorn_dsp::chain::params;
using vorn_base::Frame;
using vorn_test::chain_block::Frames;

// The plain gain computer: log10 of every new level, pow of every new total.
class Plain {
 public:
  // Rows 0 to 6 of v become smoothed values and rows 7 to 10 go to the key, so v needs at least
  // eleven entries; a twelfth is not read here. The RMS coefficient is a 10 ms one-pole: at 48000
  // Hz it is exp(-1/480).
  Plain(std::span<const double> v, std::uint8_t detector, double rate)
      : key_(dyn::KeySource::own(), {rate}, v[7], v[8], v[9], v[10]),
        rate_(rate),
        threshold_db_(util::smooth(params::compressor, v, 0, rate)),
        ratio_(util::smooth(params::compressor, v, 1, rate)),
        knee_db_(util::smooth(params::compressor, v, 2, rate)),
        attack_(util::smooth(params::compressor, v, 3, rate)),
        release_(util::smooth(params::compressor, v, 4, rate)),
        makeup_db_(util::smooth(params::compressor, v, 5, rate)),
        range_db_(util::smooth(params::compressor, v, 6, rate)),
        attack_coefficient_(util::time_coefficient(v[3], rate)),
        release_coefficient_(util::time_coefficient(v[4], rate)),
        rms_coefficient_(std::exp(-1.0 / (0.01 * rate))),
        detector_(detector) {}

  // Only the target of a smoothed row changes here, and process() then glides towards it. Rows
  // from 7 up are renumbered for the key, so row 10 becomes the key's row 3.
  void set(std::size_t i, double value) {
    // The position in this table is the row number, so its order must match the rows read in the
    // constructor.
    util::Smooth* s[] = {&threshold_db_, &ratio_, &knee_db_, &attack_, &release_, &makeup_db_, &range_db_};
    if (i >= 7) {
      key_.set(i - 7, value);
      return;
    }
    s[i]->target = value;
  }

  // Works in place. The key is read from left and right before the gain is applied, so the
  // detector hears the input and not the compressed output. The order of the floating-point
  // operations matters too, because the test compares bits and a rearranged formula could round
  // differently.
  void process(float& left, float& right) {
    if (util::control_due(countdown_)) {
      key_.control(rate_);
      // Read before the two advances, so the step that lands on the target still refreshes the
      // coefficients. Read afterwards, that last step could leave them one tick stale.
      const bool moving = attack_.moving() || release_.moving();
      // Attack and release move by 16 at a control tick, while the other smoothed values move by 1
      // in every frame.
      attack_.advance(16);
      release_.advance(16);
      if (moving) {
        attack_coefficient_ = util::time_coefficient(attack_.current, rate_);
        release_coefficient_ = util::time_coefficient(release_.current, rate_);
      }
    }
    const Frame k = key_.signal({left, right}, dyn::KeyInputs{});
    double level;
    if (detector_ == dyn::detector_rms) {
      // Widened to double before squaring, so the squares are not rounded to float.
      const double kl = k.left;
      const double kr = k.right;
      const double p = (kl * kl + kr * kr) * 0.5;
      // One-pole mean of the two channels' average power, written as the distance to p shrinking
      // by the coefficient. With both channels steady at 0.5, p is 0.25 and the level settles at
      // 0.5.
      mean_square_ = (mean_square_ - p) * rms_coefficient_ + p;
      level = std::sqrt(mean_square_);
    } else {
      const float al = std::fabs(k.left);
      const float ar = std::fabs(k.right);
      // A NaN on the right leaves the left level to decide.
      level = std::isnan(ar) ? al : std::max(al, ar);
    }
    // The 1e-12 floor reads silence as -240 dB and keeps log10 away from zero.
    const double level_db = 20.0 * std::log10(std::max(level, 1e-12));
    threshold_db_.advance(1);
    ratio_.advance(1);
    knee_db_.advance(1);
    // The last argument is the slope above the knee: ratio 4 gives 1/4 - 1 = -0.75, so 10 dB over
    // the threshold asks for -7.5 dB.
    const double change =
        dyn::knee_change(level_db - threshold_db_.current, knee_db_.current, 1.0 / ratio_.current - 1.0);
    range_db_.advance(1);
    const double floor = -range_db_.current;
    // The range caps how far the gain may fall: with range 12, a wanted change of -20 dB becomes
    // -12 dB. A NaN range sets no cap.
    const double target = std::isnan(floor) ? change : std::max(change, floor);
    // The reduction is negative when compressing, so standing above the target means the gain must
    // still fall, which is the attack. Otherwise it is recovering or already there, and the
    // release applies.
    const double coefficient = reduction_db_ > target ? attack_coefficient_ : release_coefficient_;
    double r = (reduction_db_ - target) * coefficient + target;
    // An exponential release only creeps towards zero, so the last billionth of a decibel is
    // snapped to an exact 0. Without a zero target the value is left alone.
    if (target == 0.0 && r > -1e-9) r = 0.0;
    reduction_db_ = r;
    makeup_db_.advance(1);
    // Makeup and reduction are added in decibels and converted once, and only then rounded to
    // float. A total of -6 dB gives about 0.501.
    const auto g = static_cast<float>(std::pow(10.0, (makeup_db_.current + reduction_db_) / 20.0));
    left *= g;
    right *= g;
  }

  double reduction_db() const { return reduction_db_; }

 private:
  dyn::Key key_;
  double rate_;
  util::Smooth threshold_db_, ratio_, knee_db_, attack_, release_, makeup_db_, range_db_;
  // Held between control ticks and recomputed only while attack or release is gliding.
  double attack_coefficient_, release_coefficient_;
  double mean_square_ = 0.0;
  double rms_coefficient_;
  // Carried from frame to frame in decibels, zero or below for ratios of 1 and up.
  double reduction_db_ = 0.0;
  std::uint32_t countdown_ = 0;
  std::uint8_t detector_;
};

// Struck tones from a whisper to over full scale, with silences between.
Frames swings(std::size_t n) {
  Frames out(n);
  const double levels[] = {0.002, 0.05, 0.3, 1.0, 4.0, 0.0, 0.12};
  // Each note lasts 3000 frames, 62.5 ms, over which the envelope falls to exp(-1.25), about 0.29
  // of its start. The jump at each new note drives the attack, and the zero level gives a whole
  // note of silence. A run of 48000 frames holds 16 notes, so all seven levels occur at least
  // twice.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t note = i / 3000;
    const double t = static_cast<double>(i % 3000) / 48000.0;
    const double a = levels[note % 7] * std::exp(-20.0 * t);
    const double s = a * std::sin(2.0 * 3.141592653589793 * (110.0 + 40.0 * static_cast<double>(note)) * t);
    out[i] = {static_cast<float>(s), static_cast<float>(-0.6 * s)};
  }
  return out;
}

TEST(ChainCompressorExact, MatchesThePlainGainComputerOverGlidesSilenceAndLoudInput) {
  struct Case {
    const char* name;
    std::uint8_t detector;
    std::vector<double> values;  // the eleven rows and mix
  };
  // The last case has range 0, which holds the reduction at zero, so its gain comes from makeup
  // alone.
  const std::vector<Case> cases{
      {"rms, soft knee", dyn::detector_rms, {-15.6, 2.1, 8, 0.02, 0.25, 1, 60, 0, 20000, 0.12, 0, 1}},
      {"peak, hard knee", dyn::detector_peak, {-24, 6, 0, 0.001, 0.05, 3, 12, 0, 20000, 0.12, 0, 1}},
      {"rms, wide knee, key filters", dyn::detector_rms, {-40, 30, 24, 0.0005, 3, -12, 60, 200, 5000, 0.12, 6, 1}},
      {"peak, threshold at full scale", dyn::detector_peak, {0, 1, 0, 0.01, 0.15, 24, 0, 0, 20000, 0.12, 0, 1}},
  };
  const Frames in = swings(48000);
  for (const Case& c : cases) {
    dyn::Compressor fast(c.values, dyn::KeySource::own(), c.detector, vorn_base::ProcessSpec{48000.0});
    Plain plain(c.values, c.detector, 48000.0);
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Glides of threshold, knee, ratio and makeup through the run.
      if (i == 9000) {
        fast.set(0, -6.0);
        plain.set(0, -6.0);
        fast.set(2, 12.0);
        plain.set(2, 12.0);
      }
      if (i == 20000) {
        // Ratio 1 makes the slope 1/1 - 1 = 0, so the wanted change heads for zero as the ratio
        // glides.
        fast.set(1, 1.0);
        plain.set(1, 1.0);
        fast.set(5, -3.0);
        plain.set(5, -3.0);
      }
      // The key's gain and filters gliding, switched on and off.
      if (i == 26000) {
        for (const auto& [row, v] : {std::pair{7, 300.0}, std::pair{8, 900.0}, std::pair{10, -9.0}}) {
          fast.set(row, v);
          plain.set(row, v);
        }
      }
      if (i == 29000) {
        for (const auto& [row, v] : {std::pair{7, 0.0}, std::pair{8, 20000.0}, std::pair{10, 3.0}}) {
          fast.set(row, v);
          plain.set(row, v);
        }
      }
      if (i == 31000) {
        fast.set(0, -50.0);
        plain.set(0, -50.0);
        fast.set(3, 0.2);
        plain.set(3, 0.2);
      }
      float fl = in[i].left, fr = in[i].right, pl = in[i].left, pr = in[i].right;
      fast.process(fl, fr, dyn::KeyInputs{});
      plain.process(pl, pr);
      // Bits are compared because == would accept -0.0 for 0.0. The assertion stops at the first
      // differing frame, since both sides carry state and later differences would only be
      // consequences. The double reduction below can show a drift that float rounding hides in the
      // samples.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(fl), std::bit_cast<std::uint32_t>(pl)) << c.name << ", frame " << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(fr), std::bit_cast<std::uint32_t>(pr)) << c.name << ", frame " << i;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(fast.reduction_db()), std::bit_cast<std::uint64_t>(plain.reduction_db()))
          << c.name << ", frame " << i;
    }
  }
}

// The premise of gain_of's band test: its exp2 within 1e-15 of libm's over
// the whole reach, at whole and half numbers (the range reduction's edges)
// and between.
TEST(ChainCompressorExact, Exp2EstimateHoldsItsBound) {
  double worst = 0.0;
  double at = 0.0;
  const auto check = [&](double x) {
    // The offsets added below can step just past the ends, as 110 + 1e-9 does, and those points
    // lie outside the tested reach.
    if (std::fabs(x) > 110.0) return;
    const double e = std::fabs(dyn::exp2_near(x) / std::exp2(x) - 1.0);
    if (!(e <= worst)) {
      worst = e;
      at = x;
    }
  };
  for (int i = -220; i <= 220; ++i) {
    const double x = static_cast<double>(i) / 2.0;
    // The 1e-15 offsets move x only while it is small: beyond 16 they are less than half the
    // spacing of doubles and round away. The 1e-9 offsets still move x at 110.
    for (const double d : {0.0, 1e-15, -1e-15, 1e-9, -1e-9}) check(x + d);
  }
  std::uint64_t s = 99;
  for (int i = 0; i < 1'000'000; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The shift keeps the top 53 bits, and dividing by 2^53 gives a value in [0, 1), stretched
    // here to [-110, 110). The fixed seed repeats the same points on every run.
    check((static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5) * 220.0);
  }
  EXPECT_LE(worst, 1e-15) << "at " << at;
}

TEST(ChainCompressorExact, GainIsPowsFloatBitForBit) {
  // Any NaN matches any other NaN, since its payload bits carry no meaning here. Everything else
  // must agree in every bit.
  auto check = [](double db) {
    const auto want = static_cast<float>(std::pow(10.0, db / 20.0));
    const float got = dyn::gain_of(db);
    if (std::isnan(want)) return std::isnan(got);
    return std::bit_cast<std::uint32_t>(want) == std::bit_cast<std::uint32_t>(got);
  };
  // These reach past the ordinary path: 760 dB is 1e38, still a finite float, -900 dB is 1e-45, a
  // subnormal one, and 7000 dB overflows even a double.
  for (double db : {0.0, -0.0, 1e-300, -1e-300, 600.0, -600.0, 760.0, -900.0, 7000.0, -7000.0,
                    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::quiet_NaN()})
    EXPECT_TRUE(check(db)) << db << " dB";
  // Every reach the compressor gives: a dense sweep, and random bit patterns
  // near whole and tenth decibels, where float boundaries are most often met.
  std::uint64_t s = 12345;
  std::size_t failures = 0;
  for (int i = 0; i < 2'000'000; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(s >> 11) / 9007199254740992.0;
    // Even turns cover [-100, 50) dB evenly. Odd turns land within 5e-10 dB of a tenth: u = 0.7
    // gives round(150) / 10 = 15 dB plus 2e-10.
    const double db = i % 2 == 0 ? -100.0 + 150.0 * u : std::round((u - 0.6) * 1500.0) / 10.0 + (u - 0.5) * 1e-9;
    if (!check(db)) ++failures;
  }
  // Exact steps of 0.005 dB from -100 to 100, without the random nudge.
  for (int i = -20000; i <= 20000; ++i) failures += check(static_cast<double>(i) / 200.0) ? 0 : 1;
  EXPECT_EQ(failures, 0u);
}

// The block form's gains, four side by side, against pow over the same
// reaches, with every length of tail.
TEST(ChainCompressorExact, GainsOfARunArePowsFloatsBitForBit) {
  std::vector<double> db;
  // Extreme values stand next to ordinary ones, so a group of four can hold both and one lane's
  // special case must not disturb its neighbours.
  for (double d : {0.0, -0.0, 1e-300, 598.9, 599.0, -599.5, 600.0, 760.0, -900.0,
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()})
    db.push_back(d);
  std::uint64_t s = 777;
  for (int i = 0; i < 2'000'000; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(s >> 11) / 9007199254740992.0;
    db.push_back(i % 2 == 0 ? -100.0 + 150.0 * u : std::round((u - 0.6) * 1500.0) / 10.0 + (u - 0.5) * 1e-9);
  }
  for (int i = -20000; i <= 20000; ++i) db.push_back(static_cast<double>(i) / 200.0);
  std::size_t failures = 0;
  std::vector<float> gain(db.size());
  for (const std::size_t tail : {0u, 1u, 3u}) {
    const std::span<const double> run = std::span(db).first(db.size() - tail);
    // The output span is cut to the length of the run. Gains past it belong to an earlier pass, so
    // the comparison stops at run.size() as well.
    dyn::gains_of(run, std::span(gain).first(run.size()));
    for (std::size_t i = 0; i < run.size(); ++i) {
      const auto want = static_cast<float>(std::pow(10.0, run[i] / 20.0));
      if (std::isnan(want) ? !std::isnan(gain[i]) : std::bit_cast<std::uint32_t>(want) != std::bit_cast<std::uint32_t>(gain[i]))
        ++failures;
    }
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
