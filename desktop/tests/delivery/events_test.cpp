/*
 * Checks the path of visual events and meter levels from the native session to the pages. EventFan
 * holds one queue with a reading position for each window, so that windows polling at different
 * speeds get the same events; trim drops what the known readers have all read. The conversion
 * tests cover owner names, film events and meters without a session. The last group polls
 * desktop_events on a running test session, where results arrive from other threads and have to be
 * waited for.
 */
#include "desktop/src/delivery/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "desktop/tests/support/session.h"
#include "native-window/src/view/meters.h"

namespace {

namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
namespace session = vorn_native_window::session;
using vorn_desktop::delivery::EventFan;
using vorn_desktop::delivery::owner;
using vorn_core::note_bus::Owner;

// Builds events with consecutive sequence numbers: numbered(4, 1) is the single event 4. The kind
// is the same for all of them, since the queue tests look at the numbers alone.
std::vector<protocol::Event> numbered(std::uint64_t from, std::uint64_t count) {
  std::vector<protocol::Event> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    out.push_back(protocol::Event{.sequence = from + i,
                                  .audio_frame = 0,
                                  .audio_time = 0,
                                  .control_seconds = 0,
                                  .kind = protocol::Event::Reset{0}});
  }
  return out;
}

std::vector<std::uint64_t> sequences(const std::vector<protocol::Event>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.sequence);
  return out;
}

TEST(EventFan, EachWindowReadsEveryEventOnce) {
  EventFan fan;
  // These empty reads make both windows known readers. Without the panel's, the first trim would
  // have no reason to keep the events that main has read.
  EXPECT_TRUE(fan.read("main").empty());
  EXPECT_TRUE(fan.read("panel-mixer").empty());
  fan.append(numbered(1, 3));
  EXPECT_EQ(sequences(fan.read("main")), (std::vector<std::uint64_t>{1, 2, 3}));
  fan.trim();
  EXPECT_EQ(fan.queued(), 3u);  // the panel has not read them yet
  fan.append(numbered(4, 1));
  EXPECT_EQ(sequences(fan.read("panel-mixer")), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  fan.trim();
  // The trim before this dropped 1 to 3, which both windows had read. Main's position must survive
  // that, so it gets event 4 and no repeat.
  EXPECT_EQ(sequences(fan.read("main")), (std::vector<std::uint64_t>{4}));
  fan.trim();
  EXPECT_EQ(fan.queued(), 0u);
  EXPECT_TRUE(fan.read("main").empty());
}

TEST(EventFan, ANewWindowGetsWhatIsQueued) {
  EventFan fan;
  (void)fan.read("main");
  fan.append(numbered(1, 2));
  // A window's first read starts at the oldest event still queued, not at the end of the queue.
  EXPECT_EQ(sequences(fan.read("panel-keys")), (std::vector<std::uint64_t>{1, 2}));
}

TEST(EventFan, FiveThousandEventsLeaveTheNewest4096) {
  EventFan fan;
  (void)fan.read("main");
  // The limit holds even against a reader that has read nothing: 5000 - 4096 = 904 events are
  // lost, so the oldest left is 905.
  fan.append(numbered(1, 5000));
  const auto read = fan.read("main");
  ASSERT_EQ(read.size(), 4096u);
  EXPECT_EQ(read.front().sequence, 905u);
  EXPECT_EQ(read.back().sequence, 5000u);
}

TEST(EventFan, ForgettingTheSlowestReaderTrimsToTheNext) {
  EventFan fan;
  (void)fan.read("slow");
  (void)fan.read("middle");
  fan.append(numbered(1, 4));
  (void)fan.read("main");
  fan.append(numbered(5, 2));
  (void)fan.read("middle");
  fan.trim();
  // "slow" has read nothing since the appends, so it holds back all six events although "middle"
  // is done with them.
  EXPECT_EQ(fan.queued(), 6u);
  fan.forget("slow");
  fan.trim();
  // "middle" read all six, "main" the first four: two stay.
  EXPECT_EQ(fan.queued(), 2u);
  // The index counts from the first event ever appended, from zero, and goes on across trims: four
  // are gone, so the front is index 4, which is sequence 5.
  EXPECT_EQ(fan.first_index(), 4u);
  fan.forget("main");
  fan.forget("middle");
  fan.trim();
  // With no readers left, nothing holds the queue back and trim empties it.
  EXPECT_EQ(fan.queued(), 0u);
}

TEST(Owner, NamesEachOwner) {
  EXPECT_EQ(owner(Owner{}), "player");
  EXPECT_EQ(owner(Owner::demo()), "demo");
  EXPECT_EQ(owner(Owner::drums()), "drums");
  // A loop owner without a track is plain "loop". With one, the index is written as it stands: 3
  // gives "loop:3", not 4.
  EXPECT_EQ(owner(Owner{Owner::Kind::Loop, std::nullopt}), "loop");
  EXPECT_EQ(owner(Owner::loop(vorn_base::TrackIndex{3})), "loop:3");
}

TEST(FilmEvents, FollowTheSequenceTheyAreGivenAndTheFilmsTime) {
  namespace visual = vorn_native_window::view::visual;
  const std::vector<vorn_desktop::delivery::FilmEvent> film{
      {visual::LightOff{.light = 1, .midi = 60}, 0.5},
      {visual::VoiceOn{.midi = 62, .owner = Owner::drums(), .voice = 2, .velocity = 0.5}, 1.0},
      {visual::Reset{3}, 1.25}};
  // The 10 is the last sequence already used, so the three events are numbered 11 to 13.
  const auto events = vorn_desktop::delivery::film_events(film, 10);
  EXPECT_EQ(sequences(events), (std::vector<std::uint64_t>{11, 12, 13}));
  // A film has one time per event, and it fills both time fields. There is no device frame to go
  // with it, so that stays 0.
  EXPECT_EQ(events[1].audio_time, 1.0);
  EXPECT_EQ(events[1].control_seconds, 1.0);
  EXPECT_EQ(events[1].audio_frame, 0u);
  EXPECT_EQ(std::get<protocol::Event::VoiceOn>(events[1].kind).owner, "drums");
}

TEST(Meters, SpectrumBandsAtTheFloorAreSilence) {
  constexpr std::size_t bands = 29;
  vorn_native_window::view::MeterBlock block;
  block.strips.resize(7);
  // JSON has no number for infinity, so this peak must reach the page as null.
  block.strips[2].peak = std::numeric_limits<double>::infinity();
  block.spectrum = vorn_native_window::view::Spectrum{.strip = 4, .bands = std::vector<float>(bands, -50.0f)};
  // -120 is the floor and reads as null; -119.9, just above it, is still a level. Bands are
  // floats, so the check on the second allows a small tolerance.
  block.spectrum->bands[0] = -120.0f;
  block.spectrum->bands[1] = -119.9f;
  vorn_native_window::view::Meters levels;
  levels.block = block;
  const auto m = vorn_desktop::delivery::meters(levels);
  json::ValueWriter out;
  protocol::put(out, m);
  const json::Value v = out.take();
  EXPECT_TRUE(v["spectrum"]["bands"][0].is_null());
  EXPECT_NEAR(v["spectrum"]["bands"][1].get<double>(), -119.9, 1e-4);
  EXPECT_EQ(v["spectrum"]["strip"], 4);
  EXPECT_EQ(v["spectrum"]["bands"].size(), bands);
  EXPECT_TRUE(v["strips"][2]["peak"].is_null());
  EXPECT_EQ(v["strips"].size(), 7u);
  EXPECT_TRUE(v["inputs"].is_null());
}

TEST(Meters, ASessionThatIsNotLiveReadsZeroAndNull) {
  // A default status has no host and no meter block: the plain numbers read 0 and the optional
  // groups null, so a page can poll before the session is up.
  const auto m = vorn_desktop::delivery::meters(session::Status{});
  json::ValueWriter out;
  protocol::put(out, m);
  const json::Value v = out.take();
  EXPECT_EQ(v["audioTime"], 0.0);
  EXPECT_EQ(v["peak"], 0.0);
  for (const char* key : {"strips", "inputs", "drums", "inputHolds", "spectrum"}) EXPECT_TRUE(v[key].is_null()) << key;
}

TEST(DesktopEvents, EveryWindowPollsTheRunningSession) {
  vorn_desktop_test::Session s;
  for (const std::string_view window : {"main", "panel-mixer"}) {
    const auto answer = s.call("desktop_events", json::Value::object(), window);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["version"], 47);
    EXPECT_TRUE((*answer)["closeRequest"].is_null());
    EXPECT_TRUE((*answer)["clock"].is_object());
    EXPECT_TRUE((*answer)["events"].is_array());
  }
}

TEST(DesktopEvents, APlayedNoteReachesEveryWindowWithTheClockAtItsTime) {
  vorn_desktop_test::Session s;
  // The panel polls once before the note, so that it counts as a reader and the events wait for it
  // while main polls.
  ASSERT_TRUE(s.call("desktop_events", json::Value::object(), "panel-mixer"));
  ASSERT_TRUE(s.handle().try_send(session::command::PositionedOn{.midi = 60, .velocity = 0.8, .x = {}, .y = {}}));
  json::Value seen;
  // The note is played on the session's side, so its events come some polls later. A read uses
  // events up, which is why the first answer that has any is kept in seen.
  ASSERT_TRUE(vorn_desktop_test::eventually([&] {
    auto answer = s.call("desktop_events");
    if (!answer || (*answer)["events"].empty()) return false;
    seen = *answer;
    return true;
  }));
  const auto& last = seen["events"].back();
  // The clock sent with a batch must not lie before the batch's last event, or the page would be
  // handed an event from its own future.
  EXPECT_GE(seen["clock"]["time"].get<double>(), last["audioTime"].get<double>());
  bool voiced = false;
  // Other events may come in the same batch, so the note is searched for, not expected at a fixed
  // place.
  for (const auto& e : seen["events"]) voiced = voiced || (e["type"] == "voiceOn" && e["owner"] == "player");
  EXPECT_TRUE(voiced) << seen["events"].dump();
  // The panel reads the same events; main has read them all.
  const auto panel = s.call("desktop_events", json::Value::object(), "panel-mixer");
  ASSERT_TRUE(panel);
  ASSERT_FALSE((*panel)["events"].empty());
  EXPECT_EQ((*panel)["events"][0]["sequence"], seen["events"][0]["sequence"]);
}

TEST(DesktopEvents, ACloseEntryInTheAutomationFolderEndsTheApplication) {
  vorn_desktop_test::Session s;
  vorn_test::TempFolder qa;
  s.desktop->qa_dir = qa.path;
  ASSERT_TRUE(s.call("desktop_events"));
  EXPECT_FALSE(s.shell.exit_status());
  vorn_test::write_file(qa / "close", "");
  // The folder is looked at during a poll, so the file takes effect with this call and not when it
  // is written.
  ASSERT_TRUE(s.call("desktop_events"));
  EXPECT_EQ(s.shell.exit_status(), 0);
  // The exit status is set at once, but the session winds down by itself, so its end is waited
  // for.
  EXPECT_TRUE(vorn_desktop_test::eventually([&] { return s.handle().snapshot().done; }));
}

}  // namespace
