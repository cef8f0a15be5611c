/*
 * Checks the rules that turn loosely typed actions from outside into looper and click commands, or
 * refuse them with an exact message. Around them it covers the range checks for tempo, notes and
 * drum hits, the ids shared by pad gestures, and the settings that follow tracks when their order
 * changes. Most cases sit on a limit or just past it, so they show whether the limit itself is
 * allowed. The two track place tests depend on calling follow first and settle afterwards with the
 * same order.
 */
#include "core/src/song_control/rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/src/settings/count_in.h"
#include "core/src/song_control/track_places.h"

namespace sc = vorn_core::song_control;
using vorn_core::looper::Command;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// Comparisons with NaN are false, so a check written as "below the minimum or above the maximum"
// would let it through. That is why it turns up beside the plain limits.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(SongControl, LoopActionRefusalsAreExact) {
  struct Case {
    const char* action;
    std::optional<std::uint8_t> track;
    std::optional<double> value;
    const char* refusal;
  };
  // Action names are matched exactly, so "Play" is as unknown as "dance". Tracks run from 0 to 5,
  // which makes 6 the first one refused. A missing value is refused for quantize and length just
  // like one out of range.
  const Case cases[] = {
      {"Play", {}, {}, "This track action is not connected in Phase 1"},
      {"dance", {}, {}, "This track action is not connected in Phase 1"},
      {"arm", {}, {}, "Invalid track"},
      {"arm", 6, {}, "Invalid track"},
      {"removeTrack", 6, {}, "Invalid track"},
      {"quantize", 9, inf, "Invalid track"},  // the track is checked first
      {"quantize", 1, {}, "Invalid quantize"},
      {"quantize", 1, inf, "Invalid quantize"},
      {"length", {}, 4096.5, "Invalid length"},
      {"length", {}, {}, "Invalid length"},
      {"length", {}, nan, "Invalid length"},
      {"locate", {}, -1, "Invalid position"},
  };
  for (const Case& c : cases) {
    auto r = sc::loop_command(c.action, c.track, c.value);
    // Stops before error() is read, which is undefined on a result that holds a value.
    ASSERT_FALSE(r) << c.action;
    EXPECT_EQ(r.error(), c.refusal) << c.action;
  }
}

TEST(SongControl, LoopActionsBecomeLooperCommands) {
  // value() throws on a refusal, so a wrongly refused action fails the test here.
  auto command = [](const char* a, std::optional<std::uint8_t> t = {}, std::optional<double> v = {}) {
    return sc::loop_command(a, t, v).value().kind;
  };
  EXPECT_TRUE(std::holds_alternative<Command::Play>(command("play")));
  EXPECT_EQ(std::get<Command::Stop>(command("stop")).notice, "");
  EXPECT_EQ(std::get<Command::Finish>(command("finish")).message, "");
  EXPECT_TRUE(std::holds_alternative<Command::RemoveTrack>(command("removeTrack")));
  // Without a track the same action gives RemoveTrack; with one it gives RemoveTrackAt.
  EXPECT_EQ(std::get<Command::RemoveTrackAt>(command("removeTrack", 5)).track, 5);
  const auto mute = std::get<Command::Mute>(command("mute", 2, 0.5));
  EXPECT_EQ(mute.track, 2);
  // 0.5 and a missing value both mean off, while 1 means on.
  EXPECT_FALSE(mute.on);
  EXPECT_FALSE(std::get<Command::Solo>(command("solo", 2)).on);
  EXPECT_TRUE(std::get<Command::Solo>(command("solo", 2, 1)).on);
  EXPECT_TRUE(std::get<Command::SetLoop>(command("loop", {}, 1)).on);
  EXPECT_EQ(std::get<Command::SetLength>(command("length", {}, 4096)).length, 4096);
  // Negative zero compares equal to zero and is accepted, while -1 is refused above.
  EXPECT_EQ(std::get<Command::Locate>(command("locate", {}, -0.0)).beat, 0);
  EXPECT_EQ(std::get<Command::Quantize>(command("quantize", 0, 0.25)).grid, 0.25);
  // Here a bad half is left out instead of refusing the action: track 9 leaves midi empty while 3
  // becomes the audio target, and below an infinite value leaves audio empty while track 4 is
  // kept.
  const auto targets = std::get<Command::RecordTargets>(command("targets", 9, 3));
  EXPECT_FALSE(targets.midi);
  EXPECT_EQ(targets.audio, 3);
  const auto both = std::get<Command::RecordTargets>(command("targets", 4, inf));
  EXPECT_EQ(both.midi, 4);
  EXPECT_FALSE(both.audio);
}

TEST(SongControl, ClickActionsAndRenames) {
  namespace cmd = vorn_core::click_controller::command;
  // No action at all means a tap, yet the word "Tap" further down is refused as unknown.
  EXPECT_TRUE(std::holds_alternative<cmd::Tap>(sc::click_command(std::nullopt, std::nullopt).value()));
  EXPECT_TRUE(std::get<cmd::Set>(sc::click_command("set", true).value()).on);
  EXPECT_EQ(sc::click_command("set", std::nullopt).error(), "Missing click state");
  EXPECT_TRUE(std::holds_alternative<cmd::TapTempo>(sc::click_command("tapTempo", std::nullopt).value()));
  EXPECT_EQ(sc::click_command("Tap", std::nullopt).error(), "Unknown click action");

  const std::string exact(400, 'a');
  EXPECT_EQ(std::get<Command::RenameTrack>(sc::rename_track(5, exact)->kind).name, exact);
  EXPECT_FALSE(sc::rename_track(0, exact + "b"));  // 401 bytes
  // 200 + 67 + 4 + 130 = 401 bytes but 399 characters, since each é takes two bytes. A limit
  // counted in characters, or a length that stopped at the first null byte, would wrongly accept
  // it.
  EXPECT_FALSE(sc::rename_track(0, std::string(200, 'a') + std::string(67, '\0') + "\xC3\xA9\xC3\xA9" +
                                       std::string(130, 'b')));  // 401 bytes of mixed widths
  EXPECT_FALSE(sc::rename_track(6, "x"));
  // A missing name is not an error: the command is made with its name empty.
  EXPECT_FALSE(std::get<Command::RenameTrack>(sc::rename_track(1, std::nullopt)->kind).name);
}

TEST(SongControl, AdmissionChecks) {
  // Both ends of the tempo range are allowed.
  for (double bpm : {30.0, 240.0}) EXPECT_TRUE(sc::admits_tempo(bpm));
  for (double bpm : {29.999, 240.001, inf, nan}) EXPECT_FALSE(sc::admits_tempo(bpm));
  EXPECT_TRUE(sc::admits_audition(5, 127, -0.0));
  EXPECT_FALSE(sc::admits_audition(6, 60, 0.5));
  EXPECT_FALSE(sc::admits_audition(0, 128, 0.5));
  EXPECT_FALSE(sc::admits_audition(0, 60, 1.01));
  // The accepted drum notes are not one unbroken range: 40 is refused although 36 and 56 pass.
  EXPECT_FALSE(sc::admits_drum_hit(40, 1, std::nullopt));
  EXPECT_TRUE(sc::admits_drum_hit(56, 1, std::nullopt));
  EXPECT_TRUE(sc::admits_drum_hit(36, 0, -0.0));
  // The last argument may be missing, but if present it has to be a real number.
  EXPECT_FALSE(sc::admits_drum_hit(36, 0.5, nan));
  // NaN becomes full strength. An ordinary clamp would hand it on unchanged, so it needs its own
  // case; other values are pulled into 0 to 1.
  EXPECT_EQ(sc::drum_hit_strength(nan), 1);
  EXPECT_EQ(sc::drum_hit_strength(-0.2), 0);
  EXPECT_EQ(sc::drum_hit_strength(1.7), 1);
  EXPECT_EQ(sc::spectrum_message(6), 6);
  EXPECT_FALSE(sc::spectrum_message(7));
  EXPECT_FALSE(sc::spectrum_message(std::nullopt));
  for (double bars : {0.0, 1.0, 2.0}) EXPECT_TRUE(vorn_core::settings::valid_count_in(bars));
  // The count-in must be exactly 0, 1 or 2 bars, so 0.5 fails although it lies within the range.
  for (double bars : {3.0, 0.5, -1.0, nan}) EXPECT_FALSE(vorn_core::settings::valid_count_in(bars));
}

TEST(SongControl, PadGesturesShareAnIdUntilClosed) {
  sc::PadGestures g;
  const std::uint64_t bit = std::uint64_t{1} << 62;
  EXPECT_EQ(g.gesture(), bit);
  EXPECT_EQ(g.gesture(), bit);
  g.close();
  g.close();  // closing with none open does not count
  // Two closes after one open gesture move the id on by one, not two.
  EXPECT_EQ(g.gesture(), bit + 1);
}

TEST(SongControl, TrackPlacesFollowMovedTracks) {
  sc::TrackPlaces<std::string> places;
  EXPECT_FALSE(places.follow({1, 2, 3}, {"a", "b", "c"}));  // a new count only takes the order
  EXPECT_FALSE(places.follow({1, 2, 3}, {"a", "b", "c"}));
  // Empty lists give nothing and leave the known order alone. If they replaced it, the next call
  // would see a new count and could not report the swap.
  EXPECT_FALSE(places.follow({}, {}));
  // Swapping two tracks swaps their settings.
  EXPECT_EQ(places.follow({2, 1, 3}, {"a", "b", "c"}), (std::vector<std::string>{"b", "a", "c"}));
  // Makes this order the one the next follow compares with.
  places.settle({2, 1, 3});
  // Replacing track 3 by a new track 4 remembers 3 and gives 4 the default.
  EXPECT_EQ(places.follow({2, 1, 4}, {"b", "a", "c"}, "default"), (std::vector<std::string>{"b", "a", "default"}));
  places.settle({2, 1, 4});
  // Bringing 3 back gives it its settings again.
  EXPECT_EQ(places.follow({2, 1, 3}, {"b", "a", "d"}), (std::vector<std::string>{"b", "a", "c"}));
  places.settle({2, 1, 3});
  // Track 3 took its memory back and is no longer listed, while track 4 left with the "d" that
  // stood in its place.
  EXPECT_EQ(places.remembered(), (std::vector<std::pair<std::uint64_t, std::string>>{{4, "d"}}));
}

TEST(SongControl, TrackPlacesKeepTheNewest64Memories) {
  sc::TrackPlaces<int> places;
  places.settle({0});
  // Each round replaces the single track with a new one, so the one leaving is remembered with a
  // value equal to its id. That makes 70 memories, 0 to 69, of which the newest 64 are 6 to 69.
  for (std::uint64_t id = 1; id <= 70; ++id) {
    ASSERT_TRUE(places.follow({id}, {static_cast<int>(id - 1)}));
    places.settle({id});
  }
  ASSERT_EQ(places.remembered().size(), 64u);
  EXPECT_EQ(places.remembered().front().first, 6u);
  EXPECT_EQ(places.remembered().back(), (std::pair<std::uint64_t, int>{69, 69}));
}

}  // namespace
