/*
 * Prepares bounces from small songs and checks both ways it can end: an error with its exact text,
 * or a bounce whose host, links and missing takes can be read. A test sets up a Rig, changes its
 * setup where the case needs it, and passes the song to `Bounce::prepare`, or to `prepare_with`
 * for a stop flag or limits. Preparing touches state outside the bounce, namely the thread's
 * `render::SEEDED`, the rig's link folders and its live instrument table. Several tests therefore
 * check that these are as before once a preparation fails or a bounce is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <tuple>
#include <variant>

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/set/set.h"
#include "native-audio/src/bounce/bounce.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/render/entropy.h"
#include "native-audio/tests/bounce/bounce_rig.h"

namespace vorn_native_audio::bounce {
namespace {

namespace songs = vorn_test::songs;
using vorn_test::bounce::flag;
using vorn_test::bounce::Rig;
using vorn_test::bounce::song_of;

// The thread's seed, set for one test and checked to be unchanged after.
struct HeldSeed {
  // The initializer runs before the constructor's body, so this holds the value from before the
  // test's seed is set.
  std::optional<std::uint64_t> before = render::SEEDED;
  explicit HeldSeed(std::optional<std::uint64_t> seed) { render::SEEDED = seed; }
  ~HeldSeed() { render::SEEDED = before; }
};

TEST(BouncePrepare, AStopSetFirstBuildsNothing) {
  Rig rig;
  ASSERT_TRUE(songs::write_take(rig.audio.path));
  // A seed is set beforehand so that the last check can tell an untouched or restored value from
  // one that was cleared.
  const HeldSeed seed(42);
  auto bounce = Bounce::prepare_with(song_of(songs::audio_take()), rig.setup, flag(true), full_mix, std::nullopt);
  ASSERT_FALSE(bounce);
  EXPECT_EQ(bounce.error(), stopped_text);
  EXPECT_TRUE(rig.link_folders().empty());
  EXPECT_EQ(render::SEEDED, std::optional<std::uint64_t>(42));
}

TEST(BouncePrepare, RatesOutsideEightToOneNinetyTwoKilohertzAreRefused) {
  // 7999 and 192001 lie one step outside the range; 0 stands for a rate that was never filled in.
  for (const std::uint32_t rate : {7999u, 192001u, 0u}) {
    Rig rig(rate);
    auto bounce = Bounce::prepare(song_of(songs::synth_track()), rig.setup);
    ASSERT_FALSE(bounce) << rate;
    EXPECT_EQ(bounce.error(), rate_text);
  }
  // Both ends belong to the range, so 8000 and 192000 themselves must prepare.
  for (const std::uint32_t rate : {8000u, 192000u}) {
    Rig rig(rate);
    auto bounce = Bounce::prepare(song_of(songs::synth_track()), rig.setup);
    ASSERT_TRUE(bounce) << rate << ": " << bounce.error();
    EXPECT_EQ(bounce->sample_rate(), rate);
  }
}

TEST(BouncePrepare, TakesNeedAFolderAndASongWithoutThemNeedsNone) {
  Rig rig;
  rig.setup.audio.reset();
  // Starts from no seed at all: putting the thread's value back must also work when that value is
  // empty.
  const HeldSeed seed(std::nullopt);
  auto refused = Bounce::prepare(song_of(songs::audio_take()), rig.setup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), no_take_folder_text);
  EXPECT_EQ(render::SEEDED, std::nullopt) << "a failure after the seed was set puts the thread's back";
  // Same setup, still without a folder: a song with no takes has nothing to link, so it prepares
  // and `links()` is empty.
  auto plain = Bounce::prepare(song_of(songs::synth_track()), rig.setup);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->links());
  EXPECT_EQ(render::SEEDED, std::nullopt);
}

TEST(BouncePrepare, APreparedSongIsInstalledAtBeatZeroNotLoopingAndNotPlaying) {
  Rig rig;
  ASSERT_TRUE(songs::write_take(rig.audio.path));
  const HeldSeed seed(7);
  auto bounce = Bounce::prepare(song_of(songs::audio_take(), 90), rig.setup);
  ASSERT_TRUE(bounce) << bounce.error();
  // The seed is back after a successful preparation too, while the bounce is still alive.
  EXPECT_EQ(render::SEEDED, std::optional<std::uint64_t>(7));
  control::Host& host = bounce->host();
  ASSERT_TRUE(host.loop_document());
  EXPECT_EQ(host.loop_document()->layers.size(), 2u);
  EXPECT_EQ(host.loop_tempo(), 90.0);
  EXPECT_NE(host.looper_phase(), vorn_core::looper::Phase::Playing);
  EXPECT_TRUE(bounce->missing().empty());
  EXPECT_EQ(bounce->tail_seconds(), 10.0);
  // Compared with the end the installed document works out itself, so the test holds no beat
  // number that would change with the song.
  EXPECT_EQ(bounce->end_beat(), host.loop_document()->music_end(4.0, true));
  ASSERT_TRUE(bounce->links());
  EXPECT_EQ(rig.link_folders(), std::vector{bounce->links()->dir()});
  // Copied out now, because the move below takes the links along and the path is still needed
  // after they are gone.
  const auto dir = bounce->links()->dir();
  { Bounce gone = std::move(*bounce); }
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the links go with the bounce";
}

TEST(BouncePrepare, MissingTakesAreCountedAndInactiveOnesNeverWaitedFor) {
  Rig rig;
  ASSERT_TRUE(songs::write_take(rig.audio.path, "no-side", 0.5, 48000, false));
  // No file is written for `gone`, so this take is the one that must be reported.
  vorn_core::loop_format::LoopData loop = songs::audio_take("gone");
  // Two takes of one group on track 3: the inactive one is never asked for.
  loop.kinds[3] = vorn_core::loop_format::TrackKind::Audio;
  // `no-side` is active and on disk; `never` is inactive and has no file, so it would turn up in
  // `missing()` if it were asked for.
  for (auto [id, active, take] : {std::tuple{"no-side", true, 1.0}, std::tuple{"never", false, 2.0}}) {
    auto layer = songs::take_layer(id, 4.0, 1.0, active);
    layer.track = 3;
    layer.group = 1;
    layer.take = take;
    loop.layers.push_back(layer);
  }
  auto bounce = Bounce::prepare(song_of(loop), rig.setup);
  ASSERT_TRUE(bounce) << bounce.error();
  EXPECT_EQ(bounce->missing(), std::vector<std::string>{"gone"});
  // The playing takes come from the document and not from the disk: `gone` is listed although its
  // file is missing, and `never` is left out as inactive.
  EXPECT_EQ(takes::playing_takes(bounce->host().loop_document().get()), (std::vector<std::string>{"gone", "no-side"}));
}

TEST(BouncePrepare, ATakeOverTheMemoryBudgetEndsThePreparation) {
  Rig rig;
  ASSERT_TRUE(songs::write_take(rig.audio.path));
  // The take that prepares under the rig's own budget in other tests no longer fits in 16.
  rig.setup.clip_budget = 16;
  auto bounce = Bounce::prepare(song_of(songs::audio_take()), rig.setup);
  ASSERT_FALSE(bounce);
  EXPECT_EQ(bounce.error(), prepare::no_memory_text);
  EXPECT_TRUE(rig.link_folders().empty()) << "a failed preparation leaves no links folder";
}

TEST(BouncePrepare, ARangeEndsTheSongWithoutATail) {
  Rig rig;
  auto song = song_of(songs::synth_track());
  ASSERT_TRUE(song.select_range({2.0, 6.0}));
  auto ranged = Bounce::prepare(std::move(song), rig.setup);
  ASSERT_TRUE(ranged) << ranged.error();
  // The end is the range's last beat, 6, and not its length of 4. The tail is 0, where the whole
  // song in an earlier test has 10 seconds.
  EXPECT_EQ(ranged->end_beat(), 6.0);
  EXPECT_EQ(ranged->tail_seconds(), 0.0);

}

TEST(BouncePrepare, TheSuiteInstrumentOfATrackIsInstalledAndPlanned) {
  Rig rig;
  auto bounce = Bounce::prepare(song_of(songs::custom_track()), rig.setup);
  ASSERT_TRUE(bounce) << bounce.error();
  // The song's instruments go into the bounce host's own table, which is why the rig's table can
  // be checked for not having them.
  EXPECT_TRUE(bounce->host().custom().instruments.has(songs::suite_instrument));
  EXPECT_FALSE(rig.setup.instruments.has(songs::suite_instrument)) << "the live table is not touched";
}

// The live table keeps the suite instruments no live track plays parked:
// a song that plays one is not held up by it, and the live one stays parked.
TEST(BouncePrepare, AnInstrumentTheLiveTableKeepsParkedIsLoadedForTheSong) {
  Rig rig;
  {
    // The block gives the lock back before the bounce is prepared and before the table is read
    // again at the end.
    auto held = rig.setup.instruments.lock();
    auto staged = held.set().stage_parked(songs::suite_instrument, *vorn_instrument::suite::suite(songs::suite_instrument));
    ASSERT_TRUE(staged) << staged.error().text();
    ASSERT_TRUE(held.set().commit(std::move(*staged)));
  }
  auto bounce = Bounce::prepare(song_of(songs::custom_track()), rig.setup);
  ASSERT_TRUE(bounce) << bounce.error();
  const auto outcome = bounce->host().plan_outcome(songs::suite_instrument);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<vorn_audio_render::custom::Bound>(*outcome));
  EXPECT_FALSE(rig.setup.instruments.read([](const vorn_instrument::set::InstrumentSet& set) {
    return set.custom(songs::suite_instrument)->loaded();
  })) << "the live table is not touched";
}

TEST(BouncePrepare, AnInstrumentNoTableHoldsFailsToLoad) {
  Rig rig;
  vorn_core::loop_format::LoopData loop = songs::synth_track();
  loop.instruments[0] = "my-keys";
  auto bounce = Bounce::prepare(song_of(loop), rig.setup);
  ASSERT_FALSE(bounce);
  // `rfind` with position 0 can match only at the start, so this is a prefix check; the reason
  // after the colon is left open here and pinned below.
  EXPECT_EQ(bounce.error().rfind("The song's instrument my-keys did not load: ", 0), 0u) << bounce.error();
  // With no library to look in, the reason is fixed, so the whole text can be compared.
  rig.setup.library.reset();
  auto without = Bounce::prepare(song_of(loop), rig.setup);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "The song's instrument my-keys did not load: not installed");
}

TEST(BouncePrepare, AWaitThatOutlastsItsLimitTimesOut) {
  Rig rig;
  prepare::Limits limits;
  // Leaves no time for the recordings to get ready. The installation limit keeps its default, so
  // the timeout comes from the readiness wait.
  limits.readiness = std::chrono::milliseconds(0);
  auto bounce = Bounce::prepare_with(song_of(songs::synth_track()), rig.setup, nullptr, full_mix, std::nullopt, limits);
  ASSERT_FALSE(bounce);
  EXPECT_EQ(bounce.error(), "Preparing the Piano's recordings for the bounce timed out.");
}

TEST(BouncePrepare, TheLimitsDefaultToAMinuteAndAMillisecondPause) {
  const prepare::Limits limits;
  EXPECT_EQ(limits.readiness, std::chrono::seconds(60));
  EXPECT_EQ(limits.installation, std::chrono::seconds(60));
  EXPECT_EQ(limits.pause, std::chrono::milliseconds(1));
  EXPECT_EQ(fixed_seed, 0x564F524E626F756EULL);
  // 512 frames at 48000 and 1024 at 96000 both last about 10.7 ms; 44100 gets 256, about 5.8 ms.
  EXPECT_EQ(chunk_frames(44100), 256u);
  EXPECT_EQ(chunk_frames(48000), 512u);
  EXPECT_EQ(chunk_frames(96000), 1024u);
  // Half a second rounded up to whole chunks: 22050 / 256 is 86.1, so 87 * 256 = 22272; 24000 /
  // 512 is 46.9, so 47 * 512 = 24064.
  EXPECT_EQ(pre_roll_frames(44100), 22272u);
  EXPECT_EQ(pre_roll_frames(48000), 24064u);
}

}  // namespace
}  // namespace vorn_native_audio::bounce
