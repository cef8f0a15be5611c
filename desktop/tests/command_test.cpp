/*
 * Sends bridge messages to desktop_command and checks which are refused, with what text, and which
 * reach the session's command queue. The earlier tests go through the shell's command call on a
 * real Session and cover the version check, the live check, the close gate and a failed session.
 * Those built on Scripted hold the queue's receiving end themselves, so they can read time stamps,
 * count forwarded messages and keep the queue full. Together they fix the order of the checks,
 * because a message that breaks several rules must answer with the first one's text.
 */
#include "desktop/src/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/request.h"
#include "desktop/src/routes/routes.h"
#include "desktop/tests/support/session.h"
#include "native-window/src/songs/published.h"
#include "native-window/src/view/clock.h"
#include "native-window/src/view/visual_channel.h"
#include "native-window/src/view/visuals.h"

namespace {

namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
namespace session = vorn_native_window::session;
using namespace std::chrono_literals;
using vorn_desktop_test::Session;

// The text must be valid JSON, since the parse result is dereferenced without a check.
json::Value message(std::string_view text) { return *json::parse(text); }

constexpr std::string_view on = R"({"type":"on","midi":69,"velocity":0.8})";
constexpr std::string_view off = R"({"type":"off","midi":69})";
constexpr std::string_view release = R"({"type":"release"})";
constexpr std::string_view tempo = R"({"type":"tempo","bpm":100})";
constexpr std::string_view library = R"({"type":"library"})";
constexpr std::string_view capture = R"({"type":"captureLoop"})";
const std::string saving(vorn_desktop::text::saving_before_closing);

// The default version, 47, is the one the dispatcher accepts. Tests of the version check pass 46
// and 48, its neighbours on both sides.
vorn_platform::shell::Answer command(Session& s, std::string_view text, std::uint32_t version = 47) {
  return s.call("desktop_command", {{"version", version}, {"message", message(text)}});
}

TEST(DesktopCommand, OtherBridgeVersionsAreRefusedForEveryKind) {
  Session s;
  for (const std::uint32_t version : {46u, 48u}) {
    for (const auto text : {on, off, release, tempo, library, capture}) {
      const auto answer = command(s, text, version);
      ASSERT_FALSE(answer) << text;
      EXPECT_EQ(answer.error(), "Unsupported VORN desktop bridge version") << text;
    }
  }
}

TEST(DesktopCommand, EachKindRunsItsCheckBeforeItIsForwarded) {
  // No device asked for yet, so the session stays short of ready however fast
  // it starts: playing kinds are held back by the live check, the others go
  // through.
  Session s(false);
  const std::string loading(vorn_desktop::text::still_loading);
  // An empty error text marks a message that must be forwarded and answered with null. Of the loop
  // actions, play and record need a live session, while stop and clear don't.
  const std::vector<std::pair<std::string_view, std::string>> cases{
      {on, loading},
      {R"({"type":"loop","action":"play"})", loading},
      {R"({"type":"loop","action":"record"})", loading},
      {R"({"type":"loop","action":"stop"})", ""},
      {R"({"type":"loop","action":"clear"})", ""},
      {off, ""},
      {release, ""},
      {tempo, ""},
      // A kind with a route of its own runs that route's check.
      {capture, std::string(vorn_desktop::routes::text::capture_loading)},
  };
  for (const auto& [text, error] : cases) {
    const auto answer = command(s, text);
    if (error.empty()) {
      ASSERT_TRUE(answer) << text << ": " << answer.error();
      EXPECT_TRUE(answer->is_null()) << text;
    } else {
      ASSERT_FALSE(answer) << text;
      EXPECT_EQ(answer.error(), error) << text;
    }
  }
}

TEST(DesktopCommand, TheCloseGateLetsOnlyReleasesThroughOnceTheSaveRuns) {
  Session s;
  auto& life = s.desktop->lifecycle();
  const auto asked = life.request_close(vorn_native_window::view::lifecycle::Intent::Quit);
  const auto attempt = std::get<vorn_native_window::view::lifecycle::requested::Accepted>(asked).request;
  // While the page is asked, playing is the live check's to refuse.
  const auto preparing = command(s, on);
  ASSERT_FALSE(preparing);
  EXPECT_EQ(preparing.error(), "VORN is closing.");
  EXPECT_TRUE(command(s, tempo));
  // Acknowledging and then flushing moves the attempt on to the save, where the gate closes.
  // Note-offs and releases still pass, so a sounding note can be ended while the save runs.
  ASSERT_TRUE(life.frontend_acknowledged(attempt));
  ASSERT_TRUE(life.frontend_flushed(attempt));
  for (const auto text : {off, release}) EXPECT_TRUE(command(s, text)) << text;
  for (const auto text : {on, tempo, library, capture}) {
    const auto answer = command(s, text);
    ASSERT_FALSE(answer) << text;
    EXPECT_EQ(answer.error(), saving) << text;
  }
  // The edit is built directly as a protocol message and handed to the dispatcher without the
  // shell, and the gate gives it the same text.
  const auto edit = s.runtime->wait(vorn_desktop::desktop_command(
      *s.runtime, s.desktop, s.songs, 47, protocol::Message{.kind = protocol::Message::Edit{}}));
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error(), saving);
  // Allowing the close shuts the gate fully: the note-off that passed during the save is now
  // refused as well.
  ASSERT_TRUE(life.allow(attempt));
  const auto draining = command(s, off);
  ASSERT_FALSE(draining);
  EXPECT_EQ(draining.error(), saving);
}

TEST(DesktopCommand, AFailedSessionAnswersItsTextForEveryKind) {
  // Before it asks for its device the session publishes no status of its own,
  // so the failure planted here is the one every command reads.
  Session s(false);
  // The same unready session answers "still loading" texts in the earlier test. Here each kind
  // gets the planted text, so a failure is reported ahead of the live check and of the capture
  // route's own check.
  s.desktop->handle.shared()->status.update([](vorn_native_window::session::Status& st) { st.error = "It broke."; });
  for (const auto text : {on, off, release, tempo, library, capture}) {
    const auto answer = command(s, text);
    ASSERT_FALSE(answer) << text;
    EXPECT_EQ(answer.error(), "It broke.") << text;
  }
}

// The dispatcher over a handle whose control side is the test: it reads what
// was queued and its stamp, and can leave the channel full. The status is a
// started, playing session's, so the live check lets "on" through.
struct Scripted {
  Scripted() {
    auto [visual_tx, visual_rx] = vorn_native_window::view::visuals::channel(16);
    visuals = std::move(visual_tx);
    auto [handle, in] = session::Handle::make(vorn_native_window::view::lifecycle::Lifecycle::make(), std::move(visual_rx));
    inbox.emplace(std::move(in));
    // The status is written before the handle is moved into the desktop below. Running with a host
    // is enough for the live check to pass.
    handle.shared()->status.update([](session::Status& st) {
      st.running = true;
      st.host.emplace();
    });
    songs = vorn_desktop::songs::State::start(data.path);
    desktop = std::make_shared<vorn_desktop::Desktop>(std::move(handle), data.path);
  }
  // Blocks until the dispatcher has finished, so whatever it queued can be read as soon as this
  // returns.
  vorn_base::Result<json::Value> command(protocol::Message m) {
    return runtime->wait(vorn_desktop::desktop_command(*runtime, desktop, songs, 47, std::move(m)));
  }
  vorn_base::Result<json::Value> command(std::string_view text) {
    return command(*protocol::Message::read(message(text)));
  }
  // Empties the queue as it counts, so a second call starts again from zero.
  std::size_t drain() {
    std::size_t n = 0;
    while (inbox->try_receive()) ++n;
    return n;
  }

  vorn_test::TempFolder data;
  vorn_native_window::view::visuals::Sender visuals;
  std::optional<session::Inbox> inbox;
  std::shared_ptr<vorn_desktop::songs::State> songs;
  std::shared_ptr<vorn_desktop::Desktop> desktop;
  // No manual clock is passed here, so retries take real time, which the full-channel test
  // measures.
  std::shared_ptr<vorn_platform::tasks::Runtime> runtime = std::make_shared<vorn_platform::tasks::Runtime>(2);
};

TEST(DesktopCommand, AForwardedGestureIsStampedWithItsAgeUpToOneSecondBack) {
  Scripted s;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto on_aged = [](std::optional<double> age) {
    return protocol::Message{.kind = protocol::Message::On{.midi = 69, .velocity = 0.8, .x = {}, .y = {}, .age = age}};
  };
  const auto off_aged = [](std::optional<double> age) {
    return protocol::Message{.kind = protocol::Message::Off{.midi = 69, .age = age}};
  };
  struct Case {
    const char* what;
    protocol::Message message;
    // How far before the present the stamp must lie. An age of 250 gives 250 ms and 2500 is cut to
    // 1 s, while a missing, negative or NaN age gives 0.
    std::chrono::nanoseconds back;
  };
  const std::vector<Case> cases{
      {"on, no age", on_aged(std::nullopt), 0ns},
      {"on, age 0", on_aged(0.0), 0ns},
      {"on, age -40", on_aged(-40.0), 0ns},
      {"on, age NaN", on_aged(nan), 0ns},
      {"on, age 250", on_aged(250.0), 250ms},
      {"on, age 2500", on_aged(2500.0), 1s},
      {"off, age 250", off_aged(250.0), 250ms},
      // Only the played kinds carry an age.
      {"tempo", *protocol::Message::read(message(tempo)), 0ns},
  };
  // The stamps count from the process's start: once it is 1.5 s old, a stamp
  // 2.5 s back would show as one at the very start, not one second back.
  using vorn_native_window::view::clock::mono_ns;
  // Being older than the largest step back, 1 s, also keeps the unsigned subtraction of back from
  // before from going below zero.
  ASSERT_TRUE(vorn_desktop_test::eventually([] { return mono_ns() > 1'500'000'000; }));
  for (const auto& c : cases) {
    // The dispatcher reads the clock somewhere between these two readings, so the stamp must lie
    // between before - back and after - back. For an age of 250 both bounds move back by
    // 250,000,000 ns.
    const auto before = mono_ns();
    const auto answer = s.command(c.message);
    const auto after = mono_ns();
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    EXPECT_TRUE(answer->is_null()) << c.what;
    auto received = s.inbox->try_receive();
    ASSERT_TRUE(received) << c.what;
    const auto back = static_cast<std::uint64_t>(c.back.count());
    EXPECT_GE(received->received_ns, before - back) << c.what;
    EXPECT_LE(received->received_ns, after - back) << c.what;
    // A second message would mean that the gesture had been queued twice, and it would also be
    // read as the next case's result.
    EXPECT_FALSE(s.inbox->try_receive()) << c.what;
  }
}

TEST(DesktopCommand, LoopActionsRunTheirOwnChecksInOrder) {
  Scripted s;
  // Publishing a switch from song a to song b, halfway through, makes the dispatcher treat a song
  // as opening for the whole test.
  vorn_native_window::songs::Published published = s.songs->published();
  namespace native = vorn_native_window::songs;
  published.set(native::Phase{native::Switch{.from = "a", .to = "b", .step = native::OpeningStep::swapped}}, "a");
  const std::string opening(vorn_desktop::songs::text::opening);
  const std::string loading(vorn_desktop::text::still_loading);
  // The answer while a song opens, first with the session ready, then with
  // it still loading; "" is a forwarded message.
  struct Case {
    std::string_view action;
    std::string ready;
    std::string not_ready;
  };
  // Record shows the order of the checks: it answers "opening" when ready but "loading" when not,
  // so the live check comes first. Clear and the track actions skip the live check, play ignores
  // the opening song, and stop passes both.
  const std::vector<Case> cases{
      {"play", "", loading},
      {"record", opening, loading},
      {"clear", opening, opening},
      {"addTrack", opening, opening},
      {"removeTrack", opening, opening},
      {"stop", "", ""},
  };
  std::size_t forwarded = 0;
  for (const bool ready : {true, false}) {
    // Loading is switched on and never off again, so the ready round has to come first.
    if (!ready) s.desktop->handle.shared()->status.update([](session::Status& st) { st.storage.loading = true; });
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.action) + (ready ? ", ready" : ", loading"));
      const auto answer =
          s.command(protocol::Message{.kind = protocol::Message::Loop{
              .action = std::string(c.action), .track = 1, .value = {}, .ticket = {}}});
      const std::string& error = ready ? c.ready : c.not_ready;
      if (error.empty()) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_TRUE(answer->is_null());
        ++forwarded;
      } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), error);
      }
    }
  }
  // Play and stop pass in the ready round and stop alone in the loading round, so three messages
  // are queued. The refused ones must have left nothing behind.
  EXPECT_EQ(s.drain(), forwarded);
}

TEST(DesktopCommand, AnotherBridgeVersionQueuesNothing) {
  Scripted s;
  for (const std::uint32_t version : {46u, 48u}) {
    for (const auto text : {on, off, release, tempo}) {
      auto m = protocol::Message::read(message(text));
      const auto answer = s.runtime->wait(vorn_desktop::desktop_command(*s.runtime, s.desktop, s.songs, version, *m));
      ASSERT_FALSE(answer) << text;
      EXPECT_EQ(answer.error(), "Unsupported VORN desktop bridge version") << text;
    }
  }
  EXPECT_EQ(s.drain(), 0u);
  // An off or a release could act through this flag without using the queue, so an empty queue
  // alone would not prove that the refused messages had no effect.
  EXPECT_FALSE(s.desktop->handle.shared()->release_player.load());
}

TEST(DesktopCommand, AFullChannelSkipsAnOnReleasesOnAnOffAndRefusesATempoAfterItsRetries) {
  Scripted s;
  // Filling the queue to its exact capacity, with nobody reading it, makes each later send fail.
  for (std::size_t i = 0; i < session::command_capacity; ++i) {
    ASSERT_TRUE(s.desktop->handle.try_send(session::command::Tempo{120.0}));
  }
  // The start is taken before the call and the end after it, so the duration includes any retries.
  // It is compared with the admission deadline to tell an immediate answer from one that waited.
  const auto timed = [&s](std::string_view text) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = s.command(text);
    return std::pair{std::move(answer), std::chrono::steady_clock::now() - start};
  };
  // A sounding gesture is dropped without a retry: it would only play late.
  const auto [skipped, skipped_took] = timed(on);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error(), session::text::skipped);
  EXPECT_LT(skipped_took, session::admission_deadline);

  auto& release_flag = s.desktop->handle.shared()->release_player;
  // The skipped note-on must not have set the flag, or the check after the note-off would prove
  // nothing.
  EXPECT_FALSE(release_flag.load());
  const auto [released, released_took] = timed(off);
  // The note-off succeeds although the queue is full, because it raises the release flag instead
  // of waiting for a place. A refusal here would leave the note sounding.
  ASSERT_TRUE(released) << released.error();
  EXPECT_TRUE(released->is_null());
  EXPECT_TRUE(release_flag.load());
  EXPECT_LT(released_took, session::admission_deadline);

  const auto [busy, busy_took] = timed(tempo);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), session::text::busy);
  // Nothing empties the queue, so the tempo is retried until the deadline and then refused. Taking
  // at least that long shows that it was not given up at the first failure.
  EXPECT_GE(busy_took, session::admission_deadline);
  // None of the three was queued.
  EXPECT_EQ(s.drain(), session::command_capacity);
}

}  // namespace
