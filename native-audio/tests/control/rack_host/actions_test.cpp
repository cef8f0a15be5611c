/*
 * Drives rack actions through a host that has a song loaded and checks where each edit lands: in
 * the song's racks, in the running racks and in the view that rack_state returns. Small helpers
 * build the rig, wrap a command as an action and copy one strip's rack back out of the song. Each
 * test builds its own rig, so no edit carries over to the next. Strips are looked up by place:
 * tracks count from 0, the drums are 6 and the master is 7.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/racks.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace json = vorn_base::json;
namespace lf = vorn_core::loop_format;
namespace lp = vorn_core::looper;
namespace rk = vorn_instrument::rack;
using A = vorn_core::rack::RackAction;
using lf::Rack;
using lf::RackStrip;

const RackStrip track0 = RackStrip::for_track(0);

// The song is loaded through the host before the rig is moved out to the caller. The message
// operand picks an empty string on success, so error() is read only when there is one.
Rig song() {
  auto made = vorn_test::host::make();
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  auto loaded = vorn_test::host::load_song(*made->host);
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
  return std::move(*made);
}

// Returns a copy, so a rack read before an edit can still be compared after it. The result is
// empty when the song wants no rack at that place, as after the last unit is removed.
std::optional<Rack> song_rack(const Host& host, std::size_t place) {
  const Rack* rack = rack_host::wanted(host.song_racks(), place);
  return rack ? std::optional(*rack) : std::nullopt;
}

// Wraps the bare command in a RackAction and hands on the view or the refusal. The tests here
// leave the gesture empty.
Result<std::shared_ptr<const vorn_core::rack::RackState>> act(Host& host, A::Command command,
                                                              std::optional<std::uint64_t> gesture = std::nullopt) {
  return host.rack(A{std::move(command)}, gesture);
}

// A failed ASSERT returns from this helper only; the calling test is marked failed but goes on to
// its next line.
void ok(Host& host, A::Command command) {
  auto done = act(host, std::move(command));
  ASSERT_TRUE(done.has_value()) << done.error();
}

// Every refusal, in one table: the sentence exactly, and the song, the
// notice and the revision left as they were.
TEST(RackActions, RefusalsAreExactAndChangeNothing) {
  Rig rig = song();
  Host& host = *rig.host;
  // These two units give the table real targets: a unit answers to its kind as its id, so "reverb"
  // and "saturation" are found while "nope" is not.
  ok(host, A::Add{track0, "reverb", std::nullopt});
  ok(host, A::Add{track0, "saturation", std::nullopt});
  // Eight units fill the master strip, so the table's ninth is refused for lack of room.
  Rack eight = vorn_test::host::rack_of({"eq", "delay", "chorus", "width", "tremolo", "crush", "limiter", "tape"});
  ASSERT_TRUE(vorn_test::host::put_rack(host, RackStrip::master(), eight).has_value());
  // Read after the setup edits, because the table uses it twice: as the revision a volume edit
  // must name, and as the value that no refusal may move.
  const std::uint64_t revision = host.loop()->revision;
  struct Case {
    A::Command command;
    const char* sentence;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row breaks one rule. The strip holds two units at places 0 and 1, so a move to 2 finds
  // nothing; two volume points at 1 are not in order; 1.5 lies above unity. The refused option
  // value is quoted as JSON, so the string 2 appears in quotes and the number 1 does not.
  const std::vector<Case> cases = {
      {A::Add{track0, "gain", std::nullopt}, "The Add menu has no gain."},
      {A::Add{RackStrip::master(), "eq", std::nullopt}, "A strip holds 8 effects. Remove one to add another."},
      {A::Remove{track0, "nope"}, "There is no effect called nope on this strip."},
      {A::SetOn{track0, "nope", false}, "There is no effect called nope on this strip."},
      {A::Move{track0, 0, 2}, "There is no effect there."},
      {A::Set{track0, "reverb", "mix", nan}, "That value is not a number."},
      {A::Set{track0, "reverb", "mix", std::numeric_limits<double>::infinity()}, "That value is not a number."},
      {A::Set{track0, "reverb", "nothing", 1.0}, "reverb has no nothing."},
      {A::SetOption{track0, "reverb", "curve", json::Value("tube")}, "reverb has no option curve."},
      {A::SetOption{track0, "saturation", "oversampling", json::Value("2")}, "oversampling cannot be \"2\"."},
      {A::SetOption{track0, "saturation", "curve", json::Value(1)}, "curve cannot be 1."},
      {A::Load{track0, "nope"}, "There is no saved chain called nope."},
      {A::SaveAs{RackStrip::for_track(1), "Mine"}, "There are no effects on this strip to save."},
      {A::SaveAs{track0, "Mine"}, "There is no library folder to save chains in."},
      {A::Clear{RackStrip::for_track(6)}, "There is no such strip."},
      {A::Volume{track0, {{0, 0.5}}, revision + 1}, "The song changed. Try the volume edit again."},
      {A::Volume{track0, {{1, 0.5}, {1, 0.5}}, revision},
       "Use up to 512 ordered volume points between silence and unity."},
      {A::Volume{track0, {{0, 1.5}}, revision}, "Use up to 512 ordered volume points between silence and unity."},
  };
  // Brings the running racks up to the setup first, so that the view taken next is not replaced
  // for that reason while the table runs. The view is compared as a pointer, so even an equal but
  // rebuilt one would fail.
  host.sync_racks();
  const auto before = host.rack_state();
  for (const Case& c : cases) {
    auto done = act(host, c.command);
    ASSERT_FALSE(done.has_value()) << c.sentence;
    EXPECT_EQ(done.error(), c.sentence);
    EXPECT_EQ(host.loop()->revision, revision) << c.sentence;
    EXPECT_EQ(host.rack_state(), before) << c.sentence;
  }

  // Track strip 5 passes the strip check.
  EXPECT_TRUE(act(host, A::Clear{RackStrip::for_track(5)}).has_value());

  // Without a song the very strip that was accepted before is refused, with a sentence about the
  // song and not about the strip.
  ASSERT_TRUE(host.loop_command(lp::Command::Clear{}).has_value());
  auto none = act(host, A::Clear{track0});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "There is no song to put effects on yet.");
  // Stopping comes last, since from here on the host answers even an action that names no strip
  // with the closed sentence.
  host.stop("user-stop");
  auto closed = act(host, A::ReadChains{});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "The native music session is closed.");
}

TEST(RackActions, EditsReachTheSongAndThenTheRenderer) {
  Rig rig = song();
  Host& host = *rig.host;
  // The three additions end as eq, delay, width: delay lands on an empty strip, eq goes in front
  // at 0, and 99 is past the end, so width is appended.
  auto added = act(host, A::Add{track0, "delay", std::nullopt});
  ASSERT_TRUE(added.has_value()) << added.error();
  ok(host, A::Add{track0, "eq", 0});
  ok(host, A::Add{track0, "width", 99});
  auto rack = song_rack(host, 0);
  ASSERT_TRUE(rack);
  ASSERT_EQ(rack->units.size(), 3u);
  EXPECT_EQ(rack->units[0].kind, "eq");
  EXPECT_EQ(rack->units[2].kind, "width") << "an `at` beyond the units appends";
  // No sync_racks call stands between the edits and this read: the action itself has already
  // brought the view up to date.
  const auto state = host.rack_state();
  ASSERT_EQ(state->strips[0].units.size(), 3u) << "the view shows what runs";
  EXPECT_EQ(state->strips[0].units[1].type, "delay");

  // Moving place 0 to 2 turns eq, delay, width into delay, width, eq. The checks below rely on
  // this order: unit 2 is the eq and unit 0 the delay.
  ok(host, A::Move{track0, 0, 2});
  EXPECT_EQ(song_rack(host, 0)->units[2].kind, "eq");
  ok(host, A::SetOn{track0, "eq", false});
  EXPECT_FALSE(song_rack(host, 0)->units[2].on);
  EXPECT_FALSE(host.rack_state()->strips[0].units[2].on);

  // Above the maximum stores the maximum.
  double top = 0;
  // The maximum comes from the running delay's compiled parameters, so the test holds whatever
  // range that unit declares.
  ASSERT_TRUE(host.racks().running[0]);
  for (const auto& p : host.racks().running[0]->compiled.units[0].params)
    if (p.key == "mix") top = p.max;
  ok(host, A::Set{track0, "delay", "mix", top + 10});
  EXPECT_EQ(song_rack(host, 0)->units[0].values.at("mix"), top);

  // An option compares as a JSON value: 2 is a choice, "2" is not.
  ok(host, A::Add{track0, "saturation", std::nullopt});
  ok(host, A::SetOption{track0, "saturation", "oversampling", json::Value(std::int64_t{4})});
  // The copy needs a name because options below refers into it; a reference into the temporary
  // returned by song_rack would dangle.
  const auto with_option = song_rack(host, 0);
  ASSERT_TRUE(with_option && with_option->units.size() == 4);
  const auto& options = with_option->units[3].options;
  const auto found = std::find_if(options.begin(), options.end(), [](const auto& o) { return o.first == "oversampling"; });
  ASSERT_NE(found, options.end());
  EXPECT_EQ(found->second, json::Value(4));

  // Removing every unit removes the strip's rack.
  for (const char* id : {"delay", "width", "eq", "saturation"}) ok(host, A::Remove{track0, id});
  EXPECT_FALSE(song_rack(host, 0));
  // The running chain is gone without a separate sync, so the last Remove reached the renderer's
  // side as well as the song.
  ASSERT_FALSE(host.racks().running[0]);
}

TEST(RackActions, ClearLoadAndMoveFollowTheChainRules) {
  Rig rig = song();
  Host& host = *rig.host;
  // Clearing an empty strip sends no looper command, yet clears the notice.
  const std::uint64_t loop_revision = host.loop()->revision;
  // Two counters are watched: the loop's revision, which must stand still when no looper command
  // is sent, and the racks' own, which rises by one because the view is renewed.
  const std::uint64_t revision = host.racks().revision;
  auto cleared = act(host, A::Clear{RackStrip::drums()});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(host.loop()->revision, loop_revision);
  EXPECT_EQ((*cleared)->revision, revision + 1);
  EXPECT_FALSE((*cleared)->notice);

  const rk::ChainDocument& shipped = rk::shipped_chains().front();
  ok(host, A::Load{RackStrip::drums(), shipped.id});
  auto loaded = song_rack(host, 6);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->chain, std::optional<std::string>(shipped.id));
  EXPECT_FALSE(loaded->edited);
  // Taken after the first load, so the second load of the same chain must leave the strip, and
  // with it the loop revision, alone.
  const std::uint64_t after_load = host.loop()->revision;
  ok(host, A::Load{RackStrip::drums(), shipped.id});
  EXPECT_EQ(host.loop()->revision, after_load) << "an equal load sends nothing";

  // A move onto its own place leaves the units equal but still marks the rack as edited, unlike
  // the equal load above. The view then reports the strip as changed from its chain.
  ok(host, A::Move{RackStrip::drums(), 0, 0});
  EXPECT_EQ(song_rack(host, 6)->units, loaded->units);
  EXPECT_TRUE(song_rack(host, 6)->edited);
  EXPECT_TRUE(host.rack_state()->strips[6].changed);
}

// 481 is refused with the engine's sentence; clearing another strip first
// makes room for the same addition.
TEST(RackActions, TheEngineBudgetNamesTheTotal) {
  Rig rig = song();
  Host& host = *rig.host;
  Rack lighter = vorn_test::host::full_rack();
  lighter.units.erase(lighter.units.begin() + 6);  // 155: without the delay
  for (std::uint64_t t = 0; t < 2; ++t)
    ASSERT_TRUE(vorn_test::host::put_rack(host, RackStrip::for_track(t), vorn_test::host::full_rack()).has_value());
  ASSERT_TRUE(vorn_test::host::put_rack(host, RackStrip::for_track(2), lighter).has_value());
  // The three racks cost 160, 160 and 155, together 475, which fits the budget of 480.
  host.sync_racks();
  // Kept in a constant and copied into each call, so the refused and the accepted attempt are the
  // same command. With its 6 the total would be 475 + 6 = 481, one too many.
  const A::Command add = A::Add{RackStrip::master(), "chorus", std::nullopt};  // 6 more
  auto refused = act(host, add);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "That is more than the engine can run at once: every rack together would need 481 of 480. Remove an "
            "effect from another strip first.");
  // Clearing this strip gives back 160, so the retry needs 315 + 6 = 321.
  ok(host, A::Clear{RackStrip::for_track(1)});
  ok(host, add);
  EXPECT_TRUE(host.racks().running[7]);
}

// After the looper took the edit, a failing follow-up is the view's notice:
// the edit is not refused, so a retried `add` cannot add twice.
TEST(RackActions, AFailingTrackSoundSyncIsTheNoticeOfAnAppliedEdit) {
  Rig rig = song();
  Host& host = *rig.host;
  // The forced failure stays in place until it is cleared with nullopt; left on, it would give the
  // second edit a notice too.
  host.fail_track_sounds_for_test("Track sounds could not follow.");
  auto added = act(host, A::Add{track0, "eq", std::nullopt});
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ((*added)->notice, std::optional<std::string>("Track sounds could not follow."));
  // One unit shows that the edit was applied once, although a later step failed.
  EXPECT_EQ(song_rack(host, 0)->units.size(), 1u);
  host.fail_track_sounds_for_test(std::nullopt);
  auto again = act(host, A::Add{track0, "delay", std::nullopt});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE((*again)->notice) << "the next edit clears it";
}

TEST(RackActions, AVolumeEditReachesTheSong) {
  Rig rig = song();
  Host& host = *rig.host;
  // Each point is a time and a gain: unity at 0, then a quarter at 2.
  const lf::VolumeLane points{{0, 1.0}, {2, 0.25}};
  const std::uint64_t revision = host.racks().revision;
  // A volume edit must name the loop's current revision; the refusal table shows a stale one being
  // turned away.
  auto done = act(host, A::Volume{track0, points, host.loop()->revision});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ((*done)->revision, revision) << "the rack revision stays";
  ASSERT_TRUE(host.song_racks());
  EXPECT_EQ(host.song_racks()->volume.at("track0"), points);
  // The loop revision is read anew, so this refusal is about the equal points and not about a
  // stale revision.
  auto same = act(host, A::Volume{track0, points, host.loop()->revision});
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error(), "Volume unchanged. Use a recorded track and finish recording first.");
}

// The view's keys in the records' order, as `jq -c keys_unsorted` reads them.
TEST(RackView, KeysFollowTheRecords) {
  Rig rig = song();
  Host& host = *rig.host;
  ok(host, A::Add{track0, "compressor", std::nullopt});
  const json::Value view = vorn_core::rack::to_value(*host.rack_state());
  // Joins the keys in the object's own iteration order, each followed by a space, which is why the
  // expected strings end in one.
  const auto keys = [](const json::Value& object) {
    std::string out;
    for (const auto& item : object.items()) out += item.key() + " ";
    return out;
  };
  EXPECT_EQ(keys(view), "revision strips menu chains maxUnits stripBudget sessionBudget sessionCost notice ");
  EXPECT_EQ(keys(view["strips"][0]), "strip chain name changed cost units ");
  EXPECT_EQ(keys(view["strips"][0]["units"][0]), "id type name on cost options params ");
  // Six tracks, the drums and the master make eight strips, whether or not they hold a rack.
  EXPECT_EQ(view["strips"].size(), 8u);
  EXPECT_EQ(view["menu"].size(), 4u);
  EXPECT_EQ(view["menu"][0]["name"], "Level and tone");
  EXPECT_EQ(view["chains"].size(), rk::shipped_chains().size());
  const auto cached = host.rack_state();
  EXPECT_EQ(host.rack_state(), cached) << "one view per revision";
}

}  // namespace
}  // namespace vorn_native_audio::control
