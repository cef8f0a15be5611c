/*
 * Runs whole film exports with a scripted picture source in place of a real one. The writer
 * renders the sound, gives the source a plan through `start`, then calls `next` for batches until
 * it answers Done. The source keeps the plan and its counters, so a test can read them once the
 * export returns. Other tests check the frame count and the times of the events without writing a
 * film.
 */
#include "native-audio/src/bounce/film_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "native-audio/tests/bounce/bounce_rig.h"
#include "test-support/src/h264_frames.h"

namespace vorn_native_audio::bounce::film {
namespace {

namespace fs = std::filesystem;
namespace songs = vorn_test::songs;
namespace lf = vorn_core::loop_format;
using vorn_test::output_of;
using vorn_test::quoted;
using vorn_test::bounce::flag;
using vorn_test::bounce::Rig;
using vorn_test::bounce::song_of;

// Twenty seconds of the fixture's pictures, made once.
const vorn_test::H264Frames& pictures() {
  // Static, so the pictures are encoded once for all tests. The folder is declared first and is
  // therefore destroyed after the frames.
  static const vorn_test::TempFolder folder;
  static const vorn_test::H264Frames frames = vorn_test::h264_frames(folder.path, "320x240", 30, 20, 30);
  return frames;
}

// Serves the fixture's pictures in batches of ten, as a script says.
struct Scripted final : FilmPicture {
  // one_short ends a frame early, swap_first exchanges two frame numbers and stop_midway raises
  // the stop flag past half the plan.
  enum class Fault { none, swap_first, one_short, stop_midway };
  Fault fault = Fault::none;
  StopFlag stop;
  FilmPlan plan;
  std::uint32_t sent = 0;
  int starts = 0;

  vorn_base::Result<void> start(const FilmPlan& p) override {
    plan = p;
    ++starts;
    return {};
  }
  FilmBatch next() override {
    const std::uint32_t last = fault == Fault::one_short ? plan.frames - 1 : plan.frames;
    if (sent >= last) return Done{pictures().avcc};
    Frames batch;
    for (std::uint32_t i = 0; i < 10 && sent < last; ++i, ++sent) {
      // `at` throws if a plan asks for more pictures than the fixture has, where plain indexing
      // would read past the end.
      const auto& picture = pictures().pictures.at(sent);
      batch.frames.push_back(FilmFrame{picture.bytes, sent, picture.key});
    }
    // Only the numbers change places, not the pictures, so the first batch starts 1, 0, 2.
    if (fault == Fault::swap_first && batch.frames.size() > 1) std::swap(batch.frames[0].index, batch.frames[1].index);
    // The batch is still returned after the flag is raised, so it is the writer that has to notice
    // the stop. `stop` must be set before this fault is used.
    if (fault == Fault::stop_midway && sent > plan.frames / 2) stop->store(true);
    return batch;
  }
};

struct Films : ::testing::Test {
  Rig rig;
  vorn_test::TempFolder out;
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (pictures().pictures.empty()) GTEST_SKIP() << "no H.264 encoder for the fixture frames";
  }
};

TEST(FilmFrames, ComeFromTheRenderedLengthAndAreNeverNone) {
  // 441000 frames at 44100 are 10 seconds, so 300 pictures at 30 a second. 100 frames at 48000
  // come to 0.0625 of a picture and still give one.
  EXPECT_EQ(film_frames(30, 441000, 44100), 300u);
  EXPECT_EQ(film_frames(60, 441000, 44100), 600u);
  EXPECT_EQ(film_frames(30, 100, 48000), 1u);
  EXPECT_EQ(film_frames(30, 0, 48000), 1u);
  EXPECT_EQ(film_frames(30, 800, 48000), 1u) << "half a frame rounds away from zero";
}

TEST_F(Films, AFinishedFilmHoldsBothStreamsAndEveryFrame) {
  Scripted source;
  std::vector<encode::Stage> stages;
  const fs::path to = out / "film.mp4";
  auto film = write_film(song_of(songs::drum_pattern()), rig.setup, 320, 240, 30, to, nullptr, source,
                         [&](const encode::Stage& s) { stages.push_back(s); });
  ASSERT_TRUE(film) << film.error();
  EXPECT_EQ(source.starts, 1);
  EXPECT_EQ(source.plan.frames, film_frames(30, film->frames, 48000));
  EXPECT_FALSE(source.plan.events.empty());
  EXPECT_TRUE(std::is_sorted(source.plan.events.begin(), source.plan.events.end(),
                             [](const FilmEvent& a, const FilmEvent& b) { return a.at < b.at; }));
  const std::string streams =
      output_of("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv " + quoted(to));
  // -count_frames makes ffprobe decode the stream, so this is the number of frames really there,
  // not one stated in a header.
  EXPECT_NE(streams.find("h264," + std::to_string(source.plan.frames)), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac,"), std::string::npos) << streams;
  // 0 to 0.1 while the sound renders, to 1 while the frames come, then Finishing.
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(stages.back(), encode::Stage(encode::Finishing{}));
  std::vector<double> fractions;
  for (const auto& s : stages)
    if (const auto* r = std::get_if<encode::Rendering>(&s)) fractions.push_back(r->fraction);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // The first fraction above 0.05 may not pass 0.1, so the sound has to report progress in its
  // second half too and not jump straight into the pictures' share.
  EXPECT_LE(*std::find_if(fractions.begin(), fractions.end(), [](double f) { return f > 0.05; }), 0.1 + 1e-12);
  EXPECT_NE(std::find(fractions.begin(), fractions.end(), 0.1), fractions.end());
  EXPECT_EQ(fractions.back(), 1.0);
}

TEST_F(Films, APictureSourceThatErrsOrIsStoppedLeavesNoFilm) {
  struct Case {
    Scripted::Fault fault;
    std::string message;  // "{n}" for the plan's frame count
  };
  const Case cases[] = {
      {Scripted::Fault::swap_first, "The film's frames arrived out of order (frame 1 after 0)."},
      {Scripted::Fault::one_short, "The film has {m} of its {n} frames."},
      {Scripted::Fault::stop_midway, stopped_text},
  };
  for (const Case& c : cases) {
    Scripted source;
    source.fault = c.fault;
    // The source and the writer share this flag: the source raises it in `next`, the writer reads
    // it.
    source.stop = flag();
    const fs::path to = out / "film.mp4";
    auto film = write_film(song_of(songs::synth_track()), rig.setup, 320, 240, 30, to, source.stop, source, {});
    ASSERT_FALSE(film);
    std::string expected = c.message;
    // The counts are filled in after the run because the plan is known only once the writer has
    // called `start`.
    if (auto at = expected.find("{m}"); at != std::string::npos)
      expected.replace(at, 3, std::to_string(source.plan.frames - 1));
    if (auto at = expected.find("{n}"); at != std::string::npos) expected.replace(at, 3, std::to_string(source.plan.frames));
    EXPECT_EQ(film.error(), expected);
    EXPECT_FALSE(fs::exists(to));
    // No temporary file stays either. The cases share this folder, so a leftover would also fail
    // the ones after it.
    EXPECT_TRUE(fs::is_empty(out.path));
  }
}

TEST_F(Films, ARangeKeepsItsOwnEventsTimedFromItsStart) {
  lf::LoopData loop = songs::blank(16.0);
  loop.instruments[0] = songs::synth_instrument;
  loop.layers.push_back(songs::notes(0, 48, 16));
  auto whole = render_film_sound(song_of(loop, 120), rig.setup, nullptr, [](vorn_base::ConstFrames) {
    return vorn_base::Result<void>{};
  }, {});
  ASSERT_TRUE(whole) << whole.error();
  auto song = song_of(loop, 120);
  // The range is in beats: at 120 a minute, 8 to 16 is 4 s to 8 s, which is why the events below
  // must lie under 4.0.
  ASSERT_TRUE(song.select_range({8.0, 16.0}));
  auto ranged = render_film_sound(std::move(song), rig.setup, nullptr, [](vorn_base::ConstFrames) {
    return vorn_base::Result<void>{};
  }, {});
  ASSERT_TRUE(ranged) << ranged.error();
  ASSERT_FALSE(ranged->events.empty());
  for (const FilmEvent& e : ranged->events) {
    EXPECT_GE(e.at, 0.0);
    EXPECT_LT(e.at, 4.0);
  }
  // Each whole-song event from 4 s to 8 s has a ranged twin 4 s earlier.
  std::size_t inside = 0;
  for (const FilmEvent& e : whole->events) inside += e.at >= 4.0 && e.at < 8.0;
  // Allows a tenth plus 2, since notes at the range's edges may add or lose events: with 40
  // inside, 34 to 46 pass.
  EXPECT_NEAR(static_cast<double>(ranged->events.size()), static_cast<double>(inside), static_cast<double>(inside) * 0.1 + 2);
  EXPECT_GE(whole->events.front().at, 0.0) << "nothing before the start";
}

}  // namespace
}  // namespace vorn_native_audio::bounce::film
