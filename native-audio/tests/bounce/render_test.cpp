/*
 * Renders small songs through Bounce and checks what comes out: the length, the fades, the
 * progress reports and how a render ends early. The local render helper prepares a song, gathers
 * the delivered chunks and the reports in a Take and hands back the result beside them. Rendering
 * consumes the prepared bounce, so each render prepares its own. Expected lengths are worked out
 * from beats and tempo by frames_of, and tests that need their own sink call Bounce directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "native-audio/src/bounce/bounce.h"
#include "native-audio/src/drum_sample/samples.h"
#include "native-audio/tests/bounce/bounce_rig.h"

namespace vorn_native_audio::bounce {
namespace {

namespace songs = vorn_test::songs;
namespace lf = vorn_core::loop_format;
using vorn_base::Frame;
using vorn_test::bounce::Rig;
using vorn_test::bounce::song_of;

// An amplitude of 10^-3.5, which is -70 dB relative to 1.0; the tests hold the greater of a
// frame's two channels against it.
constexpr float loud = 0.00031622776f;

// The result starts out as an error, so a song that fails to prepare is seen as a failed render
// and not as an empty one.
struct Take {
  std::vector<Frame> frames;
  std::vector<double> progress;
  vorn_base::Result<Rendered> rendered = std::unexpected(std::string("not rendered"));
};

Take render(song::Song song, const song::Setup& setup) {
  Take out;
  auto bounce = Bounce::prepare(std::move(song), setup);
  EXPECT_TRUE(bounce) << bounce.error();
  if (!bounce) return out;
  out.rendered = Bounce::render(
      std::move(*bounce),
      [&](vorn_base::ConstFrames f) -> vorn_base::Result<void> {
        out.frames.insert(out.frames.end(), f.begin(), f.end());
        return {};
      },
      [&](double p) { out.progress.push_back(p); });
  return out;
}

// Rounds to the nearest whole frame: 3.5 beats at 120 BPM last 1.75 s, which gives 77175 frames at
// 44.1 kHz and 84000 at 48 kHz.
std::uint64_t frames_of(double beats, double bpm, std::uint32_t rate) {
  return static_cast<std::uint64_t>(std::round(beats * 60.0 / bpm * rate));
}

// Holds for a list such as 0.4, 0.8, 1.0 and for a lone 1.0, where the loop and the comparison
// with the previous report are skipped. A failed ASSERT here leaves only this helper, and the
// calling test goes on.
void expect_progress_rises_to_one_once(const std::vector<double>& progress) {
  ASSERT_FALSE(progress.empty());
  // Each report rises by a step at least, but the last one, which reaches 1.
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) EXPECT_GE(progress[i] - progress[i - 1], 0.01 - 1e-12) << i;
  if (progress.size() > 1) {
    EXPECT_GT(progress.back(), progress[progress.size() - 2]);
  }
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 1);
}

TEST(BounceRender, AWholeSongEndsHalfASecondAfterItsTailDiesAtEitherRate) {
  for (const std::uint32_t rate : {44100u, 48000u}) {
    Rig rig(rate);
    const Take take = render(song_of(songs::synth_track(), 120), rig.setup);
    ASSERT_TRUE(take.rendered) << take.rendered.error();
    const Rendered& r = *take.rendered;
    EXPECT_EQ(r.sample_rate, rate);
    EXPECT_EQ(r.song_frames, frames_of(3.5, 120, rate)) << "the music ends with the last note, at beat 3.5";
    EXPECT_EQ(r.frames, take.frames.size());
    ASSERT_GT(r.frames, r.song_frames);
    EXPECT_LT(r.frames, r.song_frames + 10 * rate) << "the tail died before its limit";
    // The tail stops right after its last loud frame.
    const Frame last = take.frames.back();
    EXPECT_GT(std::max(std::abs(last.left), std::abs(last.right)), loud);
    EXPECT_GT(r.peak, 0.01f);
    EXPECT_LE(r.peak, 1.0f);
    EXPECT_EQ(r.missing_takes, 0u);
    expect_progress_rises_to_one_once(take.progress);
    EXPECT_LT(take.progress.front(), 0.05);
  }
}

TEST(BounceRender, ATailStillSoundingIsCutAtTenSecondsWithItsFade) {
  // A delay that feeds back nearly all it hears rings on far past ten
  // seconds.
  lf::LoopData loop = songs::synth_track();
  lf::SongRacks racks;
  racks.tracks.assign(6, std::nullopt);
  lf::Rack rack;
  rack.units.push_back(lf::RackUnit{"delay", "d1", true, {}, {{"time", 0.5}, {"feedback", 0.95}, {"mix", 1.0}}});
  racks.tracks[0] = rack;
  loop.racks = racks;
  const std::uint32_t rate = 44100;
  Rig rig(rate);
  const Take take = render(song_of(loop, 120), rig.setup);
  ASSERT_TRUE(take.rendered) << take.rendered.error();
  const Rendered& r = *take.rendered;
  // Exactly ten seconds of tail, 441000 frames at this rate, tells a cut at the limit from a tail
  // that died on its own.
  ASSERT_EQ(r.frames, r.song_frames + 10 * rate);
  ASSERT_EQ(take.frames.size(), r.frames);
  // The last 50 ms fall to nothing along a raised cosine.
  const std::size_t fade = rate / 20;
  // Counts back from the last frame, so level(0) is the very end. The argument must stay below the
  // number of frames, which the size checks above ensure.
  const auto level = [&](std::size_t from_end) {
    const Frame f = take.frames[take.frames.size() - 1 - from_end];
    return std::max(std::abs(f.left), std::abs(f.right));
  };
  EXPECT_EQ(level(0), 0.0f);
  float before_fade = 0.0f;
  // Takes the peak over the half second ahead of the fade, 2205 to 24254 frames from the end, as a
  // single frame could fall on a zero crossing or between two echoes.
  for (std::size_t i = fade; i < fade + rate / 2; ++i) before_fade = std::max(before_fade, level(i));
  EXPECT_GT(before_fade, loud) << "the delay still sounds when the cut comes";
}

TEST(BounceRender, PadSamplesAreWaitedForAndOneThatCannotBeReadLeavesTheKitsSound) {
  Rig rig;
  const std::filesystem::path source = rig.audio / "Hit.wav";
  ASSERT_TRUE(vorn_test::shell("sox -D -n -r 48000 -c 1 -e floating-point -b 32 " + vorn_test::quoted(source) +
                               " synth 0.2 square 300 vol 0.5"));
  const auto imported = drum_sample::import(source, rig.audio / "samples", 48000);
  ASSERT_TRUE(imported) << imported.error();
  lf::LoopData with_sample = songs::drums_only();
  with_sample.drums->samples.push_back(*vorn_core::drum_machine::PadSample::make(imported->hash, imported->name));
  for (auto& voice : with_sample.drums->voices) voice.sample = 0;

  const Take kit = render(song_of(songs::drums_only()), rig.setup);
  const Take sampled = render(song_of(with_sample), rig.setup);
  ASSERT_TRUE(kit.rendered && sampled.rendered);
  EXPECT_NE(sampled.frames, kit.frames) << "the pads play the stored sample, loaded before the render";
  // Gone from the store: its pads play the kit's own sounds, and the bounce
  // does not wait for it.
  std::filesystem::remove(rig.audio / "samples" / (imported->hash + ".wav"));
  ASSERT_FALSE(std::filesystem::exists(rig.audio / "samples" / (imported->hash + ".wav")))
      << "the store's file name changed";
  const Take unread = render(song_of(with_sample), rig.setup);
  ASSERT_TRUE(unread.rendered) << unread.rendered.error();
  // Equality also shows that nothing of the sample is carried over from the earlier render, which
  // used the same setup.
  EXPECT_EQ(unread.frames, kit.frames);
}

TEST(BounceRender, TheSameSongRendersTheSameSamplesTwice) {
  Rig rig;
  const Take a = render(song_of(songs::drum_pattern()), rig.setup);
  const Take b = render(song_of(songs::drum_pattern()), rig.setup);
  ASSERT_TRUE(a.rendered && b.rendered);
  // The sizes must agree first, since memcmp reads as many bytes from both buffers. Comparing
  // bytes is stricter than comparing floats: 0.0 and -0.0 would count as different.
  ASSERT_EQ(a.frames.size(), b.frames.size());
  EXPECT_EQ(0, std::memcmp(a.frames.data(), b.frames.data(), a.frames.size() * sizeof(Frame)));
}

TEST(BounceRender, ARangeHasNoTailAndFadesAtItsEdgesExceptFromTheStart) {
  Rig rig;
  const std::uint32_t rate = rig.setup.sample_rate;
  const Take whole = render(song_of(songs::synth_track()), rig.setup);
  ASSERT_TRUE(whole.rendered);

  auto from_start = song_of(songs::synth_track());
  ASSERT_TRUE(from_start.select_range({0.0, 2.0}));
  const Take head = render(std::move(from_start), rig.setup);
  ASSERT_TRUE(head.rendered) << head.rendered.error();
  ASSERT_EQ(head.frames.size(), frames_of(2.0, 120, rate));
  EXPECT_EQ(head.rendered->song_frames, head.frames.size());
  // No fade-in: the first frames are the whole song's, and the last is silent.
  const std::size_t fade = static_cast<std::size_t>(0.005 * rate);
  // Looks at every 97th frame and stops short of the fade-out. The fade is added to i and not
  // subtracted from the unsigned size, which would wrap around if there were fewer frames than
  // that.
  for (std::size_t i = 0; i + fade + 1 < head.frames.size(); i += 97) {
    EXPECT_EQ(head.frames[i].left, whole.frames[i].left) << i;
  }
  EXPECT_EQ(head.frames.back().left, 0.0f);
  EXPECT_EQ(head.frames.back().right, 0.0f);

  auto late = song_of(songs::synth_track());
  ASSERT_TRUE(late.select_range({2.0, 3.0}));
  const Take middle = render(std::move(late), rig.setup);
  ASSERT_TRUE(middle.rendered) << middle.rendered.error();
  ASSERT_EQ(middle.frames.size(), frames_of(1.0, 120, rate));
  EXPECT_EQ(middle.frames.front().left, 0.0f);
  EXPECT_EQ(middle.frames.back().left, 0.0f);
  // The raised-cosine edges rise from the silent first frame.
  const std::size_t offset = frames_of(2.0, 120, rate);
  // Frame 120 of a 5 ms fade, 240 frames at 48 kHz, is its midpoint: cos(pi/2) is 0, so the gain
  // is 0.5.
  const double half = 0.5 - 0.5 * std::cos(120.0 * M_PI / (0.005 * rate));
  EXPECT_NEAR(middle.frames[120].left, whole.frames[offset + 120].left * half, 1e-6);
  EXPECT_EQ(middle.frames[fade + 10].left, whole.frames[offset + fade + 10].left);
  // The frames before the range count as work done: its first report is
  // well above a whole song's.
  expect_progress_rises_to_one_once(middle.progress);
  // One second comes before the range and half a second is delivered, so two thirds of the work
  // lies behind the first delivered frame.
  EXPECT_GT(middle.progress.front(), 0.2);
  EXPECT_LT(whole.progress.front(), 0.05);
}

TEST(BounceRender, ExactRendersGiveThatManyFrames) {
  Rig rig;
  const std::uint32_t rate = rig.setup.sample_rate;
  // Covers nothing at all, a cut inside the music, and a length seven seconds past it: 84000 +
  // 336000 = 420000 frames at 48 kHz.
  for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1000}, frames_of(3.5, 120, rate) + 7 * rate}) {
    auto bounce = Bounce::prepare(song_of(songs::synth_track()), rig.setup);
    ASSERT_TRUE(bounce) << bounce.error();
    std::uint64_t delivered = 0;
    std::vector<double> progress;
    auto r = Bounce::render_exact(
        std::move(*bounce), count,
        [&](vorn_base::ConstFrames f) -> vorn_base::Result<void> {
          delivered += f.size();
          return {};
        },
        [&](double p) { progress.push_back(p); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->frames, count);
    EXPECT_EQ(delivered, count);
    // The music length is reported from the song and does not follow the requested count, even
    // when the count is smaller.
    EXPECT_EQ(r->song_frames, frames_of(3.5, 120, rate));
    if (count > 0) expect_progress_rises_to_one_once(progress);
  }
}

TEST(BounceRender, ASinkFailureOrAStopEndsTheRender) {
  Rig rig;
  auto bounce = Bounce::prepare(song_of(songs::synth_track()), rig.setup);
  ASSERT_TRUE(bounce);
  int calls = 0;
  auto failed = Bounce::render(
      std::move(*bounce),
      [&](vorn_base::ConstFrames) -> vorn_base::Result<void> {
        ++calls;
        // The sink's own text must come back unchanged as the render's error, and the call count
        // shows that no further chunk is sent after it.
        return std::unexpected(std::string("disk full"));
      },
      {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");
  EXPECT_EQ(calls, 1);

  const StopFlag stop = vorn_test::bounce::flag();
  auto stoppable = Bounce::prepare_with(song_of(songs::synth_track()), rig.setup, stop, full_mix, std::nullopt);
  ASSERT_TRUE(stoppable);
  auto stopped = Bounce::render(
      std::move(*stoppable),
      [&](vorn_base::ConstFrames) -> vorn_base::Result<void> {
        // Setting the flag from within the sink stops the render after it has begun, without a
        // second thread and its timing.
        stop->store(true);
        return {};
      },
      {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), stopped_text);
}

}  // namespace
}  // namespace vorn_native_audio::bounce
