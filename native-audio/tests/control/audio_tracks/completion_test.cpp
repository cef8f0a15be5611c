/*
 * Takes a recording from its start to the point where the loader hands it back, and checks the
 * JSON side file and the measured output rate on the way. The recording tests first store an
 * anchor that says when output frame 0 is heard, because record and stop take their times in
 * seconds on that clock. finish_takes then drains what is still recording or finishing, and
 * pumping the rig lets the loader's answers arrive. The first test needs none of this: it fills a
 * report by hand and calls the side file function directly.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "native-audio/tests/control/audio_tracks/rig.h"

namespace {

using namespace vorn_test::audio_tracks;
namespace writer = vorn_native_audio::audio_input::writer;
namespace json = vorn_base::json;

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, x] : v.items()) out.push_back(k);
  return out;
}

// Vector equality compares order as well as names, so adding, dropping or moving a key in the side
// file fails both tests that use this list.
const std::vector<std::string> side_keys{"version", "id", "rate", "channels", "frames", "outputRate", "drift",
                                         "measuredInputRate", "measuredOutputRate", "padded", "gapFrames",
                                         "disconnected", "truncated", "error", "offsetMs"};

TEST(TakeSideFile, DriftNeedsBothMeasuredRates) {
  writer::TakeReport r;
  r.id = "take-3";
  r.rate = 44'100;
  r.channels = 2;
  r.frames = 88'200;
  r.padding = 12;
  r.gap_frames = 2'400;
  r.error = "Write x: disk full";
  at::Recording short_take;
  short_take.samples = 30;
  short_take.span = 0.99;
  short_take.spread = 1.0;
  // co_spread over spread gives 48,000 / 1.0, the rate expected once the span is long enough.
  short_take.co_spread = 48'000.0;
  EXPECT_FALSE(at::measured_output_rate(short_take).has_value()) << "a span under 1 s measured a rate";
  at::Recording long_take = short_take;
  // Only the span changes, from 0.99 to 1.0, so the one second limit is inclusive.
  long_take.span = 1.0;
  ASSERT_EQ(at::measured_output_rate(long_take), 48'000.0);

  // A rate that was not measured keeps its key with a null value, and the drift falls back to 1.0.
  const json::Value none = at::side_file(r, at::measured_output_rate(short_take), 48'000, 12.5);
  EXPECT_EQ(keys_of(none), side_keys);
  EXPECT_EQ(none["drift"], 1.0);
  EXPECT_TRUE(none["measuredOutputRate"].is_null());
  EXPECT_TRUE(none["measuredInputRate"].is_null());
  EXPECT_EQ(none["gapFrames"], 2'400);
  EXPECT_EQ(none["padded"], 12);
  EXPECT_EQ(none["error"], "Write x: disk full");
  EXPECT_EQ(none["offsetMs"], 12.5);
  EXPECT_EQ(none["outputRate"], 48'000);

  EXPECT_EQ(at::side_file(r, 48'000.0, 48'000, 0)["drift"], 1.0) << "no measured input rate, yet a drift";
  // The output runs at its nominal 48,000 here, so the input alone sets the drift: 44,100 /
  // (44,100 / 1.0005) = 1.0005. An input slower than nominal gives a drift above 1.
  r.measured_input_rate = 44'100.0 / 1.0005;
  const json::Value both = at::side_file(r, 48'000.0, 48'000, 0);
  EXPECT_NEAR(both["drift"].get<double>(), 1.0005, 1e-12);
  EXPECT_EQ(both["measuredInputRate"], 44'100.0 / 1.0005);
  EXPECT_EQ(both["measuredOutputRate"], 48'000.0);
}

TEST(TakeCompletion, AStoppedTakeFinishesWithItsSideFileAndIsAskedOfTheLoader) {
  Rig rig;
  vorn_test::FakeInputSpec mic;
  mic.config = mono48k();
  rig.host->add(mic);
  auto& t = rig.make();
  rig.anchor->store({0, clk::mono_ns(), 0, clk::mono_ns(), 48'000});
  // record answers with the number of the take, so 1.0 stands for "take-1".
  ASSERT_EQ(t.record(0, 0.0), 1.0) << t.notice().text;
  // The notice picks the take's id out of the text. That link is what lets finishing the take
  // clear it below.
  t.refuse("Something about take-1");
  ASSERT_EQ(t.notice().take, "take-1");
  ASSERT_TRUE(t.stop(0.2));
  t.finish_takes(std::chrono::seconds(20));
  EXPECT_FALSE(t.recording().has_value());
  EXPECT_TRUE(t.finishing().empty());
  EXPECT_EQ(t.notice().kind, at::Notice::Kind::None) << "the refusal naming the finished take stayed";
  const auto folder = *t.store();
  std::ifstream in(folder / "take-1.json");
  std::stringstream text;
  text << in.rdbuf();
  auto side = json::parse(text.str());
  ASSERT_TRUE(side) << side.error();
  EXPECT_EQ(keys_of(*side), side_keys);
  EXPECT_EQ((*side)["id"], "take-1");
  EXPECT_EQ((*side)["channels"], 1);
  EXPECT_TRUE(std::filesystem::exists(folder / "take-1.wav"));
  // finish_takes only gets as far as asking the loader. The take stays Loading until later pumps
  // receive the answer.
  EXPECT_EQ(t.takes().at("take-1").state, at::Take::State::Loading);
  EXPECT_TRUE(std::holds_alternative<at::residency::Requested>(t.takes().at("take-1").residency));
  ASSERT_TRUE(rig.pump_until([&] { return t.takes().at("take-1").resident(); }))
      << "the finished take never came back from the loader";
  EXPECT_EQ(t.takes().at("take-1").state, at::Take::State::Ready);
  // With nothing recording, the drain returns at once.
  const auto before = std::chrono::steady_clock::now();
  t.finish_takes(std::chrono::seconds(20));
  // Five seconds is well below the 20 s allowed, so a drain that waited out its limit with nothing
  // to do would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// The output clock a take measures, sampled once a tick: a device 500 ppm
// slow whose thread once lost 8 ms (frames its clock ran on without the output
// counting them) still measures 500 ppm slow; the jump bends nothing.
TEST(TakeCompletion, TheOutputRateHoldsAcrossADeviceThatFellBehind) {
  for (const bool fell_behind : {false, true}) {
    SCOPED_TRACE(fell_behind ? "fell behind once" : "steady");
    Rig rig;
    vorn_test::FakeInputSpec mic;
    mic.config = mono48k();
    rig.host->add(mic);
    auto& t = rig.make();
    const std::uint64_t zero = clk::mono_ns();
    rig.anchor->store({0, zero, zero, zero, 48'000});
    ASSERT_EQ(t.record(0, 0.0), 1.0) << t.notice().text;
    std::uint64_t frame = 0;
    double ns = static_cast<double>(zero);
    for (int tick = 0; tick < 160; ++tick) {
      // 1,200 frames are 25 ms at 48 kHz, while the clock moves 25.0125 ms. The 160 ticks cover
      // about 4 s of clock time without sleeping, since time comes from the stored anchors.
      frame += 1'200;
      ns += 25e6 * 1.0005;
      // Dividing all frames by all the time would now give 192,000 / 4.010, about 47,880, some 96
      // Hz below the true 47,976. The tolerance of 0.05 therefore fails any measurement that lets
      // the jump in.
      if (fell_behind && tick == 80) ns += 8e6;
      const auto at = static_cast<std::uint64_t>(ns);
      rig.anchor->store({frame, at, at, at, 48'000});
      // The anchor is stored before the pump, so that each tick samples a new point of the clock.
      t.pump(0.0);
    }
    ASSERT_TRUE(t.recording().has_value());
    const auto rate = at::measured_output_rate(*t.recording());
    ASSERT_TRUE(rate.has_value());
    EXPECT_NEAR(*rate, 48'000.0 / 1.0005, 0.05);
  }
}

// Takes back to back over the device and over the test input, with the
// input's thread, the take writer and the loader running beside the tick:
// each take runs from its start to the next one's, and every one loads.
TEST(TakeCompletion, BackToBackTakesOverTheDeviceAndTheTestInputFinishAndLoad) {
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "test input" : "device");
    Rig rig;
    if (file) {
      std::vector<float> noise(48'000 * 10);
      std::uint32_t seed = 1;
      for (float& s : noise) {
        // Unsigned arithmetic wraps at 32 bits, and the fixed seed gives the same noise on every
        // run.
        seed = seed * 1'664'525u + 1'013'904'223u;
        // The upper 24 bits fit a float exactly. Divided by 2^24 and shifted, they give samples
        // from -0.5 up to but not including 0.5.
        s = static_cast<float>(seed >> 8) / 16'777'216.0f - 0.5f;
      }
      write_take(rig.runtime / "in.wav", 48'000, 1, noise);
      rig.file.set((rig.runtime / "in.wav").string());
    } else {
      vorn_test::FakeInputSpec mic;
      mic.config = mono48k();
      rig.host->add(mic);
    }
    auto& t = rig.make();
    const std::uint64_t zero = clk::mono_ns();
    rig.anchor->store({0, zero, zero, zero, 48'000});
    // Uses the same zero as the anchor, so the result can be passed to record and stop as a time.
    const auto seconds = [&] { return static_cast<double>(clk::mono_ns() - zero) / 1e9; };
    std::vector<std::string> ids;
    for (int round = 0; round < 4; ++round) {
      const double at = seconds() + 0.3;
      const double first = t.record(0, at);
      ASSERT_GT(first, 0.0) << t.notice().text;
      // Recording again while a take runs ends that take at the new start. With the stop at +0.2,
      // both takes last 0.1 s.
      ASSERT_EQ(t.record(0, at + 0.1), first + 1.0) << t.notice().text;
      ASSERT_TRUE(t.stop(at + 0.2));
      t.finish_takes(std::chrono::seconds(20));
      ASSERT_FALSE(t.recording().has_value());
      ASSERT_TRUE(t.finishing().empty());
      // The cast to int matters: to_string of a double would give "take-1.000000".
      for (const double n : {first, first + 1.0}) ids.push_back("take-" + std::to_string(static_cast<int>(n)));
    }
    ASSERT_TRUE(rig.pump_until([&] {
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
        // count comes first because at would throw for an id that is not in the map.
        return t.takes().count(id) == 1 && t.takes().at(id).state == at::Take::State::Ready;
      });
    })) << "a take never came back from the loader";
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      // 0.1 s at 48 kHz is 4,800 frames, with one frame allowed for rounding at the edges.
      EXPECT_NEAR(static_cast<double>(t.takes().at(id).frames), 4'800.0, 1.0);
      EXPECT_FALSE(t.takes().at(id).error.has_value());
    }
  }
}

}  // namespace
