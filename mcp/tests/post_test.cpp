// The post chain on synthetic audio: levels, pan, the bands, the limiter's
// true peak (measured by ffmpeg), latency taken back out, and its refusals.
// The render job through a post chain is in worker_child_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>

#include "mcp/src/post/post.h"
#include "mcp/src/worker/worker.h"
#include "mcp/tests/racks.h"

namespace vorn_mcp::post {
namespace {

namespace json = vorn_base::json;
using Audio = vorn_audio_assets::wav::Audio;

// The generated signals share this rate, so a length in seconds becomes a sample count by
// multiplying: 0.5 s is 24,000 samples.
constexpr std::uint32_t rate = 48000;

// Both channels carry the same samples, so a difference between left and right afterwards comes
// from the chain. The default amplitude peaks near -12 dBFS, which leaves room for the 3 dB lift
// the band checks apply.
Audio sine(double hz, double seconds, double amplitude = 0.25) {
  Audio a;
  a.rate = rate;
  const auto n = static_cast<std::size_t>(seconds * rate);
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    a.left.push_back(s);
    a.right.push_back(s);
  }
  return a;
}

// Deterministic noise, different on each channel.
Audio noise(std::size_t n) {
  Audio a;
  a.rate = rate;
  std::uint32_t x = 12345;
  const auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run. The upper
    // 24 bits divided by 2^24 fall in [0, 1); less 0.5 and halved, a sample lies in [-0.25, 0.25).
    // Left and right draw in turn from one state, which is what makes them differ.
    x = x * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 0.5f;
  };
  for (std::size_t i = 0; i < n; ++i) {
    a.left.push_back(next());
    a.right.push_back(next());
  }
  return a;
}

Value parse(std::string_view text) { return json::parse(text).value(); }

// The audio comes in by value and post::apply edits that copy, so the caller's signal stays intact
// for comparison. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
Audio applied(Audio a, std::string_view description) {
  auto done = post::apply(a, parse(description));
  EXPECT_TRUE(done) << description << ": " << (done ? "" : done.error());
  return a;
}

// RMS of the second half of a channel, where every glide has settled.
double rms(const std::vector<float>& x) {
  // The divisor repeats the loop's own count so odd lengths stay exact: 5 samples start at index 2
  // and divide by 3. An empty channel would divide zero by zero, so pass audio that has samples.
  double sum = 0;
  for (std::size_t i = x.size() / 2; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(x.size() - x.size() / 2));
}

// Reads the left channel alone, so it suits chains that treat both sides alike. The input must not
// be silent, as its RMS is the divisor; half the level gives about -6.02.
double gain_db(const Audio& out, const Audio& in) { return 20.0 * std::log10(rms(out.left) / rms(in.left)); }

TEST(Post, WhatLeavesTheAudioBitIdentical) {
  const Audio in = noise(5000);
  // Besides the empty description, these hold values of the wrong kind, such as a number for a
  // rack or a string for the make-up gain. Such a block counts as absent and raises no error.
  for (std::string_view d : {R"({})", R"({"rack": 1, "master_rack": {}, "track": [], "master": "x",
                                        "makeup_db": "1", "limiter": true})",
                             R"({"rack": []})"}) {
    SCOPED_TRACE(d);
    const Audio out = applied(in, d);
    ASSERT_EQ(out.left.size(), in.left.size());
    // The comparison is of bytes, so even a rounding error in the last bit fails. The size
    // assertion has to come first, because memcmp reads the input's length from both buffers.
    EXPECT_EQ(0, std::memcmp(out.left.data(), in.left.data(), in.left.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(out.right.data(), in.right.data(), in.right.size() * sizeof(float)));
  }
}

TEST(Post, StripLevelsPanAndBands) {
  const Audio in = sine(1000, 0.5);
  // Level -60 is the floor: there and below, the strip gives exact zeros. At -59.9 it is an
  // ordinary gain again, about 0.00101, checked to one part in a thousand.
  EXPECT_EQ(rms(applied(in, R"({"track": {"level": -60}})").left), 0.0);
  EXPECT_EQ(rms(applied(in, R"({"track": {"level": -75}})").left), 0.0);
  EXPECT_NEAR(rms(applied(in, R"({"track": {"level": -59.9}})").left) / rms(in.left), std::pow(10.0, -59.9 / 20.0),
              1e-3 * std::pow(10.0, -59.9 / 20.0));
  EXPECT_NEAR(gain_db(applied(in, R"({"master": {"level": -6}})"), in), -6.0, 0.01);

  // The master takes no pan; a track pans.
  const Audio unpanned = applied(in, R"({"master": {}})");
  // Measured against an empty master block, not the raw input, so pan is the one thing that
  // differs between the two.
  const Audio master_pan = applied(in, R"({"master": {"pan": 1}})");
  EXPECT_EQ(0, std::memcmp(master_pan.left.data(), unpanned.left.data(), in.left.size() * sizeof(float)));
  const Audio right = applied(in, R"({"track": {"pan": 1}})");
  EXPECT_LT(rms(right.left), 1e-4 * rms(right.right));

  // A low shelf at 120 Hz: its full lift below, half at its midpoint, nothing above.
  const struct {
    double hz, db;
  } bands[] = {{20, 3.0}, {120, 1.5}, {1000, 0.0}, {6000, 0.0}};
  // The measured half of a 2 s tone is one second, which holds a whole number of cycles at each of
  // these frequencies, so no partial cycle skews the RMS.
  for (const auto& b : bands) {
    const Audio tone = sine(b.hz, 2.0);
    EXPECT_NEAR(gain_db(applied(tone, R"({"track": {"eq": [3]}})"), tone), b.db, 0.1) << b.hz << " Hz";
  }
}

double true_peak_dbtp(const Audio& audio, const std::filesystem::path& folder) {
  const auto file = folder / "peak.wav";
  EXPECT_TRUE(worker::write_wav(file, audio));
  // ffmpeg logs the filter's summary to standard error, and popen reads standard output, hence the
  // 2>&1 at the end. The path is in single quotes, so the folder's name must not contain one.
  const std::string command =
      "ffmpeg -nostats -hide_banner -i '" + file.string() + "' -af ebur128=peak=true -f null - 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  // The summary's "True peak:" section ends in "Peak: <dBFS> dBFS".
  const std::size_t section = output.rfind("True peak:");
  const std::size_t at = section == std::string::npos ? section : output.find("Peak:", section);
  EXPECT_NE(at, std::string::npos) << output;
  // Five characters skip "Peak:", then stod passes the blank and stops at the unit, so "Peak: -1.0
  // dBFS" gives -1.0. With no summary, 100.0 fails any upper bound as well as the check above.
  return at == std::string::npos ? 100.0 : std::stod(output.substr(at + 5));
}

TEST(Post, TheOutputLimiterHoldsTheTruePeak) {
  Audio sweep;
  sweep.rate = rate;
  double phase = 0;
  for (std::size_t i = 0; i < 2 * rate; ++i) {
    // The frequency rises by equal ratios: halfway through it is 100 times the square root of 180,
    // about 1342 Hz. Adding up the phase step by step keeps the wave continuous while the
    // frequency moves.
    const double hz = 100.0 * std::pow(180.0, static_cast<double>(i) / (2.0 * rate));  // 100 Hz to 18 kHz
    phase += 2.0 * std::numbers::pi * hz / rate;
    // A peak of 1.4 is about +2.9 dBFS. The first measurement below must find it above 2,
    // otherwise the limiter would have had nothing to hold.
    const auto s = static_cast<float>(1.4 * std::sin(phase));
    sweep.left.push_back(s);
    sweep.right.push_back(s);
  }
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/vorn-post-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  EXPECT_GT(true_peak_dbtp(sweep, folder), 2.0);
  const Audio limited = applied(sweep, R"({"limiter": {}})");
  EXPECT_EQ(limited.left.size(), sweep.left.size());
  EXPECT_LE(true_peak_dbtp(limited, folder), -0.9);
  std::filesystem::remove_all(folder);
}

TEST(Post, TheOutputLimiterDocument) {
  // The whole text is pinned, key order included. The integer -1 passed in comes out as -1.0.
  EXPECT_EQ(json::dump(limiter_document(-1, 0.2)),
            R"({"format":"vorn.character/1","field":"attitude","id":"output-limiter","name":"Output",)"
            R"("description":"The desktop's output limiter.","words":["output"],)"
            R"("chain":[{"type":"limiter","id":"output","ceiling_db":-1.0,"release":0.2}]})");
}

TEST(Post, LatencyIsTakenBackOut) {
  auto chain = rack(parse(R"([{"type": "limiter"}])"), "track rack", rate);
  ASSERT_TRUE(chain && *chain);
  const std::uint64_t latency = (*chain)->latency();
  // With no latency in the unit, the search below would cover lag 0 alone and prove nothing.
  ASSERT_GT(latency, 0u);

  const Audio in = noise(9600);
  for (std::string_view d : {R"({"rack": [{"type": "limiter"}]})", R"({"limiter": {}, "master_rack": [{"type": "limiter"}]})"}) {
    SCOPED_TRACE(d);
    const Audio out = applied(in, d);
    ASSERT_EQ(out.left.size(), in.left.size());
    // Noise matches itself strongly at one lag alone. Were the latency left in, the output would
    // trail and the sum would peak at a lag equal to it instead of at 0.
    const auto correlation = [&](long lag) {
      double sum = 0;
      // Leaving out four latencies at both ends keeps i + lag inside the buffer for lags of up to
      // two latencies either way.
      for (std::size_t i = 4 * latency; i + 4 * latency < in.left.size(); ++i) {
        sum += static_cast<double>(in.left[i]) * out.left[static_cast<std::size_t>(static_cast<long>(i) + lag)];
      }
      return sum;
    };
    const double at_zero = correlation(0);
    for (long lag = -2 * static_cast<long>(latency); lag <= 2 * static_cast<long>(latency); ++lag) {
      if (lag != 0) {
        EXPECT_LT(correlation(lag), at_zero) << lag;
      }
    }
  }
  // With zero frames, taking the latency out must still give an empty result and no error.
  Audio empty;
  empty.rate = rate;
  EXPECT_TRUE(applied(empty, R"({"rack": [{"type": "limiter"}], "limiter": {}})").left.empty());
}

TEST(Post, AnOffUnitIsOutFromTheFirstSample) {
  const Audio in = noise(4800);
  const Audio out = applied(in, R"({"rack": [{"type": "gain", "gain_db": 12, "on": false}]})");
  // 12 dB is a factor of about 3.98, so a unit that faded from on to off would show in the opening
  // samples. The loop therefore starts at index 0 and does not wait for glides to settle.
  for (std::size_t i = 0; i < in.left.size(); ++i) {
    ASSERT_NEAR(out.left[i], in.left[i], 1e-6) << i;
  }
  const Audio on = applied(in, R"({"rack": [{"type": "gain", "gain_db": 12}]})");
  EXPECT_GT(rms(on.left), 2.0 * rms(in.left));
}

// A rack one strip cannot run, as the post description's blocks.
std::string heavy_rack() {
  Value units = Value::array();
  for (const auto& unit : vorn_mcp::test::over_budget()) units.push_back(unit.block());
  return R"({"rack": )" + json::dump(units) + "}";
}

TEST(Post, Refusals) {
  const struct {
    // Owns its text because heavy_rack() returns a temporary string that a view would outlive.
    std::string description;
    std::string_view starts;
  } cases[] = {
      {R"({"rack": [5]})", "post: track rack a unit is an object"},
      {R"({"rack": [{}]})", "post: track rack a unit needs a type"},
      {R"({"rack": [{"type": "lowpass"}]})", "post: track rack lowpass is not an effect a strip takes"},
      {R"({"master_rack": [{"type": "gain", "on": 1}]})", "post: master rack a unit's \"on\" is true or false"},
      {heavy_rack(), "post: track rack That is more than one strip can run"},
  };
  const Audio in = noise(256);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Audio a = in;
    auto done = post::apply(a, parse(c.description));
    ASSERT_FALSE(done) << c.description;
    EXPECT_TRUE(done.error().starts_with(c.starts)) << done.error();
    // A refused description must leave the caller's audio as it was, with no half-run chain in it.
    EXPECT_EQ(a.left, in.left);
  }
}

}  // namespace
}  // namespace vorn_mcp::post
