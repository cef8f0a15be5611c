/*
 * Checks how session state reaches the page as numbered deltas, and how health and the menu flags
 * are derived from a status. StateDelivery.read takes a status and the last revision the page
 * holds. It raises its own revision when some kind has changed, then answers with the kinds
 * changed since the page's revision, or with everything when it cannot reach back that far. Some
 * tests go through the bridge to a running session; most call read with statuses built by hand, so
 * that a single field moves at a time.
 */
#include "desktop/src/delivery/state.h"
#include "native-window/src/view/library_source.h"
#include "native-window/src/view/loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/bridge.h"
#include "desktop/tests/support/session.h"

namespace {

namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
namespace session = vorn_native_window::session;
using vorn_desktop::delivery::Extras;
using vorn_desktop::delivery::StateDelivery;

// Keeps the order of delivery, so tests that compare against a list check the order of the kinds
// as well.
std::vector<std::string> kinds(const protocol::StateDelta& d) {
  std::vector<std::string> out;
  for (const auto& c : d.changes) out.emplace_back(protocol::name(c.kind));
  return out;
}

// A null pointer means that the kind is not in the delta; a pointer to a JSON null means that it
// was sent as null. The tests rely on that difference. The pointer leads into the delta, which
// must outlive it.
const json::Value* kind(const protocol::StateDelta& d, std::string_view name) {
  for (const auto& c : d.changes) {
    if (protocol::name(c.kind) == name) return &c.value;
  }
  return nullptr;
}

// The least that counts as ready: running and with a host. A test then sets just the fields it is
// about.
session::Status live() {
  session::Status s;
  s.running = true;
  s.host.emplace();
  return s;
}

TEST(StateDelivery, TheFirstPollOfARunningSessionIsFullAtRevisionOne) {
  vorn_desktop_test::Session s;
  // Revision 0 is what a page holds before it has received anything, so it asks for every kind.
  const auto first = s.call("desktop_state", {{"afterRevision", 0}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["version"], 47);
  EXPECT_EQ((*first)["revision"], 1);
  EXPECT_EQ((*first)["full"], true);
  std::vector<std::string> names;
  for (const auto& c : (*first)["changes"]) names.push_back(c["type"].get<std::string>());
  // Every kind.
  const std::vector<std::string> expected{"audioTracks", "click",  "configuration", "drumKits",
                                          "drumSamples", "drums",  "health",        "instrumentCapture",
                                          "library",     "loop",   "midi",          "music",
                                          "output",      "racks",  "songs",         "soundFields",
                                          "storage",     "transport"};
  // Compares the order too: kinds come sorted by name.
  EXPECT_EQ(names, expected);
  // The session runs on between the polls, and a loaded machine can let its
  // device start land in between; so the second poll is a delta from
  // revision 1, empty only where nothing moved.
  const auto again = s.call("desktop_state", {{"afterRevision", 1}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["full"], false);
  const auto revision = (*again)["revision"].get<std::uint64_t>();
  EXPECT_GE(revision, 1u);
  if (revision == 1) {
    EXPECT_TRUE((*again)["changes"].empty());
  }
}

// A late callback on the virtual device mutes the sound: the page's health
// turns degraded and its output record says why, and both hold, however
// many polls go by, until the page turns sound on again.
TEST(StateDelivery, AMuteAfterALateCallbackDegradesTheHealthUntilSoundIsTurnedOn) {
  static vorn_platform::LaggingClock clock;  // read by the stream thread until the session is gone
  vorn_desktop_test::Session s(true, {}, &clock);
  // Asks from revision 0, so each answer is full, and turns the list of changes into one object
  // keyed by kind. A failed call is reported and gives an empty object.
  const auto page = [&] {
    json::Value out = json::Value::object();
    const auto state = s.call("desktop_state", {{"afterRevision", 0}});
    EXPECT_TRUE(state) << state.error();
    if (!state) return out;
    for (const auto& c : (*state)["changes"]) out[c["type"].get<std::string>()] = c["value"];
    return out;
  };
  const auto phase_is = [&](std::string_view phase) {
    return vorn_desktop_test::eventually([&] { return page()["health"]["phase"] == phase; });
  };
  // An accepted command does not mean that the session has acted on it yet, so this waits until
  // the health record shows the monitor on.
  const auto sound_on = [&] {
    const auto on = s.call("desktop_command",
                           {{"version", 47}, {"message", {{"type", "monitor"}, {"enabled", true}}}});
    ASSERT_TRUE(on) << on.error();
    ASSERT_TRUE(vorn_desktop_test::eventually([&] { return page()["health"]["monitor"] == true; }));
  };
  ASSERT_TRUE(phase_is("ready")) << page()["health"].dump();
  sound_on();
  clock.set_lag(30'000'000);  // more than two buffers between a callback's start and its guard
  ASSERT_TRUE(phase_is("degraded")) << page()["health"].dump();
  // The callbacks are on time again from here. The degraded phase must hold all the same, because
  // the mute lasts until the user acts and does not follow the clock.
  clock.set_lag(0);
  const std::string muted = "Sound muted after a long audio delay";
  // Twenty polls 10 ms apart watch the session for about 200 ms, long enough to catch a state that
  // clears itself or is used up by being read.
  for (int poll = 0; poll < 20; ++poll) {
    const json::Value now = page();
    ASSERT_EQ(now["health"]["phase"], "degraded");
    ASSERT_EQ(now["output"]["error"], muted);
    EXPECT_EQ(now["health"]["monitor"], false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sound_on();
  ASSERT_TRUE(phase_is("ready")) << page()["health"].dump();
  EXPECT_TRUE(page()["output"]["error"].is_null());
  const auto mutes = s.handle().snapshot().mutes;
  ASSERT_TRUE(mutes.has_value());
  // One late spell counts as one mute, and turning the sound on again does not set the count back.
  EXPECT_EQ(mutes->count, 1u);
}

TEST(StateDelivery, DeltasReachSixtyFourRevisionsBack) {
  StateDelivery d;
  session::Status status = live();
  // This read makes revision 1. The 70 notices below add one each, which gives the 71 expected
  // after the loop.
  ASSERT_TRUE(d.read(1, status, {}, 0));
  // Each poll a new storage notice: one revision each.
  for (int i = 0; i < 70; ++i) {
    status.storage.notice = "notice " + std::to_string(i);
    ASSERT_TRUE(d.read(1, status, {}, 0));
  }
  const std::uint64_t r = d.revision();
  ASSERT_EQ(r, 71u);
  // Asking from 71 - 64 = 7 can still be answered with a delta. From 6, one step further back, the
  // answer is full.
  auto near = d.read(1, status, {}, r - 64);
  ASSERT_TRUE(near);
  EXPECT_FALSE(near->full);
  // Sixty-four changes to one kind still make one entry.
  EXPECT_EQ(kinds(*near), std::vector<std::string>{"storage"});
  auto far = d.read(1, status, {}, r - 65);
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->full);
  // A page can hold a revision this delivery has not reached, here 72. No delta can start from
  // there, so the answer is full, and it names the base it was asked for.
  auto future = d.read(1, status, {}, r + 1);
  ASSERT_TRUE(future);
  EXPECT_TRUE(future->full);
  EXPECT_EQ(future->base_revision, r + 1);
}

TEST(StateDelivery, AKindChangedTwiceIsListedOnceWithItsNewestValue) {
  StateDelivery d;
  session::Status status = live();
  ASSERT_TRUE(d.read(1, status, {}, 0));
  const std::uint64_t seen = d.revision();
  status.storage.notice = "first";
  // This read takes in the first notice as a revision of its own. Without it the delivery would
  // see one change and the test would prove nothing about merging.
  ASSERT_TRUE(d.read(1, status, {}, 0));
  status.storage.notice = "second";
  status.monitor = true;
  // Storage has changed twice since seen and health once, through the monitor flag. Each is listed
  // once, in name order.
  auto delta = d.read(1, status, {}, seen);
  ASSERT_TRUE(delta);
  EXPECT_EQ(kinds(*delta), (std::vector<std::string>{"health", "storage"}));
  EXPECT_EQ((*kind(*delta, "storage"))["notice"], "second");
}

TEST(StateDelivery, LiveKindsKeepTheirLastValuesOnceTheSessionStops) {
  StateDelivery d;
  ASSERT_TRUE(d.read(1, live(), {}, 0));
  // This status has no host, so the music and midi values found below can come only from what the
  // delivery kept from the live read.
  session::Status stopped;
  stopped.done = true;
  auto full = d.read(7, stopped, {}, 0);
  ASSERT_TRUE(full);
  ASSERT_NE(kind(*full, "music"), nullptr);
  ASSERT_NE(kind(*full, "midi"), nullptr);
  EXPECT_EQ((*kind(*full, "health"))["phase"], "closed");
  // Loop and drums went once, as null, with nothing to show.
  EXPECT_TRUE(kind(*full, "loop")->is_null());
  EXPECT_TRUE(kind(*full, "drums")->is_null());
}

// Having no catalog is a state to be told once: the first read sends library as null, and the
// second sees no difference and sends nothing.
TEST(StateDelivery, WithoutALibraryTheKindIsNullAndSentOnce) {
  StateDelivery d;
  auto first = d.read(1, live(), {}, 0);
  ASSERT_TRUE(first);
  ASSERT_NE(kind(*first, "library"), nullptr);
  EXPECT_TRUE(kind(*first, "library")->is_null());
  auto second = d.read(1, live(), {}, first->revision);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->changes.empty());
}

TEST(StateDelivery, ACatalogIsReadOnlyWhenItsRevisionMoves) {
  StateDelivery d;
  vorn_native_window::view::library::published::Catalog catalog;
  const auto read = vorn_native_window::view::library::reading(catalog);
  // The extras hold a pointer to the reading, and the reading sees later updates of the catalog,
  // so both must live as long as the reads that use them.
  const Extras extras{.catalog = &read, .capture = {}, .songs = {}};
  auto first = d.read(1, live(), extras, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*kind(*first, "library"))["instruments"].size(), 0u);
  // Adding an entry moves the catalog's revision. The status is the same as before, so library
  // must be the one kind in the next delta.
  catalog.update([](vorn_native_window::view::library::published::State& s) { s.entry_for("my-harp"); });
  auto next = d.read(1, live(), extras, first->revision);
  ASSERT_TRUE(next);
  ASSERT_EQ(kinds(*next), std::vector<std::string>{"library"});
  EXPECT_EQ((*kind(*next, "library"))["instruments"][0]["id"], "my-harp");
}

TEST(StateDelivery, NamesThatAreNotUtf8ReachThePageReadable) {
  StateDelivery d;
  session::Status status = live();
  status.output.emplace();
  // 0xFF and 0xFE cannot occur in UTF-8. Each is replaced by U+FFFD, the bytes EF BF BD, and the
  // text around it is kept; the read must succeed and not fail on the name of a device.
  status.output->output.name = "Speakers \xFF";
  status.output->available = true;
  status.error = "Device \xFE gone";
  auto full = d.read(1, status, {}, 0);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ((*kind(*full, "output"))["name"], "Speakers \xEF\xBF\xBD");
  EXPECT_EQ((*kind(*full, "health"))["error"], "Device \xEF\xBF\xBD gone");
}

TEST(Health, FollowsTheLifecycleAndTheOutput) {
  session::Status ready = live();
  EXPECT_EQ(vorn_desktop::delivery::health(1, ready).phase, protocol::SessionPhase::Ready);
  session::Status degraded = ready;
  degraded.output.emplace();
  // An output that is there but not available makes the phase Degraded, while ready stays true:
  // the session still runs, just without its sound device.
  degraded.output->available = false;
  const auto d = vorn_desktop::delivery::health(1, degraded);
  EXPECT_EQ(d.phase, protocol::SessionPhase::Degraded);
  EXPECT_TRUE(d.ready);
  EXPECT_EQ(vorn_desktop::delivery::health(1, session::Status{}).phase, protocol::SessionPhase::Starting);
  // The first argument outranks the status: with the same ready status, 4 reads as Closing and 8
  // as Failed.
  EXPECT_EQ(vorn_desktop::delivery::health(4, ready).phase, protocol::SessionPhase::Closing);
  EXPECT_EQ(vorn_desktop::delivery::health(8, ready).phase, protocol::SessionPhase::Failed);
}

using vorn_core::looper::Phase;

// A live session with a looper in the given phase. The defaults describe a playable loop with
// looping on, so callers name what differs.
session::Status looping(Phase phase, bool playable = true, bool loop = true) {
  session::Status s = live();
  auto& l = s.host->loop.emplace();
  l.publication.phase = phase;
  l.publication.playable = playable;
  l.publication.loop = loop;
  return s;
}

TEST(MenuShown, FollowsTheClickAndTheLooper) {
  const auto starting = vorn_desktop::shown(session::Status{}, false);
  EXPECT_FALSE(starting.files);
  EXPECT_FALSE(starting.count_in || starting.click || starting.loop);

  // With a host but no looper, the click settings are known while the loop item has no state, and
  // there is nothing to export.
  session::Status no_loop = live();
  no_loop.host->click.enabled = true;
  no_loop.host->click.count_in = 2;
  const auto clicking = vorn_desktop::shown(no_loop, false);
  EXPECT_EQ(clicking.click, true);
  EXPECT_EQ(clicking.count_in, 2);
  EXPECT_FALSE(clicking.loop);
  EXPECT_FALSE(clicking.files);

  // One row per situation. The files entries are open when the loop is playable, no export is
  // running and the phase is Playing, Paused or Empty; a row that breaks one of these expects
  // false.
  struct Case {
    Phase phase;
    bool playable;
    bool exporting;
    bool files;
  };
  const Case cases[] = {
      {Phase::Playing, true, false, true},     {Phase::Paused, true, false, true},
      {Phase::Empty, true, false, true},       {Phase::Playing, true, true, false},
      {Phase::Playing, false, false, false},   {Phase::CountIn, true, false, false},
      {Phase::Waiting, true, false, false},    {Phase::Recording, true, false, false},
      {Phase::Overdubbing, true, false, false},
  };
  for (const auto& c : cases) {
    const auto shown = vorn_desktop::shown(looping(c.phase, c.playable), c.exporting);
    EXPECT_EQ(shown.files, c.files) << vorn_core::looper::phase_text(c.phase) << " exporting " << c.exporting;
    EXPECT_EQ(shown.loop, true);
  }
  // False here is a known value, looping switched off. It differs from the absent value checked
  // above for a session without a looper.
  EXPECT_EQ(vorn_desktop::shown(looping(Phase::Playing, true, false), false).loop, false);
}

// Each call allocates a new list, so two calls with the same count give equal notes at different
// addresses. A test that wants the same identity must keep the pointer and pass it again.
std::shared_ptr<const std::vector<vorn_core::looper::DrawnNote>> notes(std::size_t count) {
  std::vector<vorn_core::looper::DrawnNote> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i].id = static_cast<double>(i + 1);
    out[i].beat = static_cast<double>(i);
    out[i].midi = 60;
  }
  return std::make_shared<const std::vector<vorn_core::looper::DrawnNote>>(std::move(out));
}

// Fills every shared part with an object, empty where the test has no use for it. Only the notes
// come from the caller; the other parts are new on each call, even for the same revision.
session::Status with_loop(std::uint64_t revision, std::shared_ptr<const std::vector<vorn_core::looper::DrawnNote>> n) {
  session::Status s = looping(Phase::Paused);
  auto& l = *s.host->loop;
  l.revision = revision;
  l.notes = std::move(n);
  l.pass_notes = std::make_shared<const std::vector<vorn_core::looper::DrawnNote>>();
  l.regions = std::make_shared<const std::vector<vorn_core::looper::Region>>();
  l.takes = std::make_shared<const vorn_native_window::view::TrackTakes>();
  // The pointer is set but the optional in it is empty, which is how a loop without a document
  // looks; the page gets null.
  l.document = std::make_shared<const std::optional<vorn_core::looper::Document>>();
  l.instrument_ids = std::make_shared<const vorn_native_window::view::TrackInstrumentIds>();
  l.tempo = 96;
  return s;
}

bool lists(const protocol::StateDelta& d, std::string_view name) { return kind(d, name) != nullptr; }

TEST(StateDelivery, TheLoopGoesByTheIdentityOfItsSharedParts) {
  StateDelivery d;
  const auto shared = notes(3);
  auto first = d.read(1, with_loop(4, shared), {}, 0);
  ASSERT_TRUE(first);
  const json::Value& loop = *kind(*first, "loop");
  EXPECT_EQ(loop["revision"], 4);
  EXPECT_EQ(loop["notes"].size(), 3u);
  // These lists have an entry for each of the six tracks, even though the status filled none of
  // them in.
  EXPECT_EQ(loop["takes"].size(), 6u);
  EXPECT_EQ(loop["quantize"].size(), 6u);
  EXPECT_EQ(loop["instruments"].size(), 6u);
  EXPECT_TRUE(loop["document"].is_null());
  EXPECT_EQ((*kind(*first, "drums"))["revision"], 4);
  EXPECT_TRUE((*kind(*first, "drums"))["machine"].is_null());
  EXPECT_EQ((*kind(*first, "transport"))["tempo"], 96);
  const auto r = first->revision;

  // The same shared lists again: nothing to deliver; a new revision with
  // new notes: both kinds, the transport as it was.
  const session::Status unchanged = with_loop(4, shared);
  // The status is read twice and both reads ask from r, so the second answer would also show a
  // loop or drums change raised by the first.
  ASSERT_TRUE(d.read(1, unchanged, {}, r));
  auto same = d.read(1, unchanged, {}, r);
  ASSERT_TRUE(same);
  EXPECT_FALSE(lists(*same, "loop") || lists(*same, "drums"));
  // New revision and new notes, but the same tempo of 96, so the transport must stay out of the
  // delta. It also asks from r, the page's last known state.
  auto copied = d.read(1, with_loop(5, notes(4)), {}, r);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(lists(*copied, "loop") && lists(*copied, "drums"));
  EXPECT_EQ((*kind(*copied, "loop"))["notes"].size(), 4u);
  EXPECT_EQ((*kind(*copied, "drums"))["revision"], 5);
  EXPECT_FALSE(lists(*copied, "transport"));

  // The loop gone: both kinds once as null, then not again.
  auto gone = d.read(1, live(), {}, copied->revision);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(lists(*gone, "loop") && lists(*gone, "drums"));
  EXPECT_TRUE(kind(*gone, "loop")->is_null());
  EXPECT_TRUE(kind(*gone, "drums")->is_null());
  // The transport is made from the loop's values, so it becomes null together with the loop.
  EXPECT_TRUE(kind(*gone, "transport")->is_null());
  auto still = d.read(1, live(), {}, gone->revision);
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->changes.empty());
}

TEST(StateDelivery, RacksGoWhenTheirRevisionMoves) {
  StateDelivery d;
  // Revision and notice are set apart from each other, so a test can change the content without
  // changing the revision.
  auto status = [](std::uint64_t revision, std::optional<std::string> notice) {
    session::Status s = live();
    vorn_core::rack::RackState racks;
    racks.revision = revision;
    racks.notice = std::move(notice);
    s.host->racks = std::make_shared<const vorn_core::rack::RackState>(std::move(racks));
    return s;
  };
  auto first = d.read(1, status(3, "one"), {}, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*kind(*first, "racks"))["revision"], 3);
  // Content is not compared: only a new revision is news.
  auto same = d.read(1, status(3, "two"), {}, first->revision);
  ASSERT_TRUE(same);
  EXPECT_FALSE(lists(*same, "racks"));
  // The notice "two" was passed over at revision 3. It arrives now because the revision is 4,
  // which means that a change of content must raise the revision to be seen.
  auto moved = d.read(1, status(4, "two"), {}, first->revision);
  ASSERT_TRUE(moved);
  EXPECT_EQ((*kind(*moved, "racks"))["notice"], "two");
}

TEST(StateDelivery, MusicAndClickCarryTheHostsSettings) {
  StateDelivery d;
  session::Status s = live();
  auto& host = *s.host;
  host.restored_revision = 1;
  host.player_index = 8;
  // Tempo and count-in are given values so that their absence from the preferences below shows
  // that they are held back, not that they were unset.
  host.music_settings.bpm = 90;
  host.music_settings.count_in = 2;
  host.scene = std::make_shared<const json::Value>(json::Value{{"lights", 1}});
  host.scenes_opened = 3;
  host.piano.loaded = 5;
  host.click = {.beat = std::nullopt, .leased = 0, .enabled = true, .state = 2, .count_in = 1};
  auto first = d.read(1, s, {}, 0);
  ASSERT_TRUE(first);
  const json::Value& music = *kind(*first, "music");
  EXPECT_EQ(music["initialized"], true);
  EXPECT_EQ(music["instrument"], "lofi");
  ASSERT_TRUE(music["preferences"].is_object());
  for (const char* key : {"bpm", "countIn", "metronomeOn", "loopPlayback"}) {
    EXPECT_FALSE(music["preferences"].contains(key)) << key;
  }
  EXPECT_EQ(music["scene"]["lights"], 1);
  EXPECT_EQ(music["sceneOpened"], 3);
  EXPECT_EQ(music["piano"]["loaded"], 5);
  const json::Value& click = *kind(*first, "click");
  EXPECT_EQ(click["enabled"], true);
  // The click's state is a number in the host and a name on the page: 2 is "sounding".
  EXPECT_EQ(click["state"], "sounding");
  EXPECT_TRUE(click["beat"].is_null());
  // This is the click's own count-in of 1, not the 2 in the music settings.
  EXPECT_EQ(click["countIn"], 1);

  // A stopped host has nothing armed or sounding.
  host.stopped = true;
  // The beat is set and the state is still 2 in this status, so "off" and null below come from the
  // stopped flag alone. host refers into s, which is why s can be read again as it is.
  host.click.beat = 3.0;
  auto stopped = d.read(1, s, {}, first->revision);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*kind(*stopped, "click"))["state"], "off");
  EXPECT_TRUE((*kind(*stopped, "click"))["beat"].is_null());
}

}  // namespace
