/*
 * Checks what a tick of the tracks host shows: meters, holds, clip flags and notices. Input peaks
 * go straight into the shared cells that the host reads, and writer events are handed to it
 * directly, so most cases need neither a device nor a disk. The time is an argument of pump, which
 * lets the meter tests choose their own clock. The silence test is the exception, since its fake
 * input has to deliver frames in real time.
 */
#include <bit>
#include <chrono>
#include <cmath>
#include <thread>

#include "native-audio/tests/control/audio_tracks/rig.h"

namespace {

using namespace vorn_test::audio_tracks;
namespace writer = vorn_native_audio::audio_input::writer;
constexpr double minus_inf = -std::numeric_limits<double>::infinity();

// The cells hold the bits of a float as a 32-bit integer. A stored peak serves one tick: in the
// meter test the next pump already falls.
void peaks(Rig& rig, float p1, float p2) {
  rig.rings.shared->peaks[0].store(std::bit_cast<std::uint32_t>(p1));
  rig.rings.shared->peaks[1].store(std::bit_cast<std::uint32_t>(p2));
}

TEST(AudioTracksTick, GapsShowTheirTotalInWholeMilliseconds) {
  // At 48 kHz 2,400 frames are 50 ms and 2,401 are 50.02 ms, and both read as 50. The text uses
  // the total, not the 10 frames of this one gap.
  for (std::uint64_t total : {2'400u, 2'401u}) {
    Rig rig;
    auto& t = rig.make(false);
    const auto revision = t.revision();
    t.handle(writer::event::Gap{"take-1", 10, total});
    EXPECT_EQ(t.notice().text, "The disk fell behind while recording: 50 ms of this take are silence.");
    EXPECT_GT(t.revision(), revision);
  }
}

TEST(AudioTracksTick, AMeterFallsByOneAndAHalfDecibelsATickToMinusInfinity) {
  Rig rig;
  auto& t = rig.make(false);
  // An amplitude of 10^-0.5, about 0.316, is -10 dB.
  peaks(rig, static_cast<float>(std::pow(10.0, -0.5)), 0.0f);
  t.pump(10.0);
  EXPECT_NEAR(t.levels()[0], -10.0, 1e-5);
  EXPECT_NEAR(t.holds()[0], -10.0, 1e-5);
  t.pump(10.01);
  EXPECT_NEAR(t.levels()[0], -11.5, 1e-5);
  t.pump(10.02);
  EXPECT_NEAR(t.levels()[0], -13.0, 1e-5);
  EXPECT_NEAR(t.holds()[0], -10.0, 1e-5) << "the hold went before 1.5 s";
  double now = 10.02;
  // Starts at 2 for the pumps at 10.01 and 10.02. The fall goes by ticks and not by time: steps of
  // 1 ms lose the same 1.5 dB as the steps of 10 ms before. The bound of 200 ends the loop should
  // the floor never come.
  int ticks = 2;
  while (t.levels()[0] != minus_inf && ticks < 200) {
    now += 0.001;
    t.pump(std::min(now, 11.49));
    ++ticks;
  }
  EXPECT_EQ(ticks, 74) << "-10 dB reaches -119.5 after 73 ticks and passes the floor on the 74th";
  EXPECT_NEAR(t.holds()[0], -10.0, 1e-5);
  // The hold was set at 10.0, so 11.5 is the first moment at which its 1.5 s are over.
  t.pump(11.5);
  EXPECT_EQ(t.holds()[0], minus_inf) << "after 1.5 s the hold drops to the meter";
}

TEST(AudioTracksTick, ClipFlagsSeeTheRawInputAndTheGain) {
  struct Case {
    float peak;
    double gain_db;
    bool clipped;
    bool input_clipped;
  };
  // A raw 0.99 already counts as clipped. 12 dB multiplies by about 3.98, so 0.5 becomes 1.99
  // after the gain while the input itself stays clear.
  for (const Case c : {Case{0.99f, 0.0, true, true}, Case{0.5f, 12.0, true, false}, Case{0.5f, 0.0, false, false}}) {
    Rig rig;
    auto& t = rig.make(false);
    ASSERT_TRUE(t.set_gain(0, c.gain_db));
    peaks(rig, c.peak, 0.0f);
    t.pump(1.0);
    EXPECT_EQ(t.clipped()[0], c.clipped) << c.peak << " at " << c.gain_db << " dB";
    EXPECT_EQ(t.input_clipped()[0], c.input_clipped) << c.peak << " at " << c.gain_db << " dB";
  }
}

TEST(AudioTracksTick, TracksOffTheCapturedPairOrPastTheCountShowNothing) {
  Rig rig;
  auto& t = rig.make(false);
  ASSERT_TRUE(t.set_input_pair(1, 2));
  rig.rings.shared->channels.store(4);
  t.set_track_count(3);
  // 0.5 is about -6.02 dB, so a track that shows the input reads above -7. Track 3 is silent
  // because a count of three ends at track 2.
  peaks(rig, 0.5f, 0.5f);
  t.pump(1.0);
  EXPECT_GT(t.levels()[0], -7.0);
  EXPECT_EQ(t.levels()[1], minus_inf);
  EXPECT_GT(t.levels()[2], -7.0);
  EXPECT_EQ(t.levels()[3], minus_inf);
}

TEST(AudioTracksTick, SilenceFromAnOpenInputWarnsAndTheFirstSoundEndsTheCheck) {
  Rig rig;
  vorn_test::FakeInputSpec mic;
  mic.config = mono48k();
  mic.signal.kind = vorn_test::FakeSignal::Kind::Silence;
  rig.host->add(mic);
  auto& t = rig.make();
  ASSERT_TRUE(t.arm(true));
  ASSERT_TRUE(t.input_open());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (t.notice().kind != at::Notice::Kind::Silent && std::chrono::steady_clock::now() < deadline) {
    t.pump(0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(t.notice().kind, at::Notice::Kind::Silent);
  // 96,000 frames are 2 s at 48 kHz: the warning must not come from a shorter stretch of silence.
  EXPECT_GE(t.input().captured.load(), 96'000u);
  peaks(rig, 0.1f, 0.0f);
  t.pump(0.0);
  EXPECT_EQ(t.notice().kind, at::Notice::Kind::None);
}

TEST(AudioTracksTick, AFailedInputClosesAndSaysSo) {
  Rig rig;
  vorn_test::FakeInputSpec mic;
  mic.config = mono48k();
  rig.host->add(mic);
  auto& t = rig.make();
  ASSERT_TRUE(t.arm(true));
  // The error waits until the next pump, which closes the input and brings the processor back to
  // the host.
  rig.host->inject(vorn_platform::audio_input::ErrorKind::DeviceNotAvailable);
  t.pump(0.0);
  EXPECT_FALSE(t.input_open());
  EXPECT_FALSE(t.input_on());
  EXPECT_EQ(t.notice().text, "The audio input disconnected.");
  EXPECT_TRUE(t.processor_at_hand());
}

TEST(AudioTracksTick, AFailedTakeIsMissingAndNoLongerTracked) {
  Rig rig;
  vorn_test::FakeInputSpec mic;
  mic.config = mono48k();
  rig.host->add(mic);
  auto& t = rig.make();
  // Puts the output's first frame a minute ahead, so the start asked for at 1.0 is still to come
  // and record grants it unchanged.
  rig.output_ran();
  ASSERT_EQ(t.record(0, 1.0), 1.0);
  // Stands in for the writer's report. The name must match the take that record just began, the
  // first of this host.
  t.handle(writer::event::Failed{"take-1", "Create x: No space"});
  EXPECT_FALSE(t.recording().has_value());
  EXPECT_EQ(t.takes().at("take-1").state, at::Take::State::Missing);
  EXPECT_EQ(t.notice().text, "The take could not be recorded: Create x: No space");
}

}  // namespace
