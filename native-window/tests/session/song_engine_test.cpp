/*
 * Runs a SongEngine against a session whose inbox is held open but not read, so a request sent to
 * it ends in a timeout. The tests compare the error text that comes back and look in the handle's
 * shared state for a load generation left behind. The last test needs no session and calls the
 * song reader directly.
 */
#include "native-window/src/session/song_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "native-window/src/loop_load/prepared.h"
#include "native-audio/src/control/visuals.h"
#include "native-window/src/loop_load/request.h"

namespace {

using namespace std::chrono_literals;
using vorn_native_window::view::lifecycle::Lifecycle;
using vorn_native_window::loop_load::Prepared;
using vorn_native_window::loop_load::read_prepared;
using vorn_native_window::session::Handle;
using vorn_native_window::session::Inbox;
using vorn_native_window::session::SongEngine;

// An open session whose control thread has stalled: nothing is drained.
struct Stalled {
  // The handle and inbox are optional because one call to make yields both, inside the constructor
  // body.
  Stalled() {
    auto [visual_tx, visual_rx] = vorn_native_audio::control::visuals::channel(16);
    sender = std::move(visual_tx);
    auto [h, i] = Handle::make(Lifecycle::make(), std::move(visual_rx));
    handle.emplace(std::move(h));
    inbox.emplace(std::move(i));
  }
  // Needed before a load that should get past the check for a music owner.
  void publish_music() {
    vorn_native_window::session::Status status;
    status.host.emplace();
    status.running = true;
    handle->shared()->status.replace(std::move(status));
  }
  vorn_native_audio::control::visuals::Sender sender;
  std::optional<Handle> handle;
  std::optional<Inbox> inbox;
};

// At 20 ms each, three timeouts in one test cost about 60 ms instead of the default 5 + 10 + 35 =
// 50 seconds.
SongEngine::Timeouts short_waits() {
  SongEngine::Timeouts t;
  t.capture = 20ms;
  t.save = 20ms;
  t.load = 20ms;
  return t;
}

TEST(SongEngine, TimeoutsDefaultToTheirFigures) {
  const SongEngine::Timeouts t;
  EXPECT_EQ(t.capture, 5s);
  EXPECT_EQ(t.save, 10s);
  EXPECT_EQ(t.load, 35s);
}

TEST(SongEngine, IdentitiesAreUniqueAcrossEngines) {
  const auto a = SongEngine::next_identity();
  const auto b = SongEngine::next_identity();
  ASSERT_EQ(a.rfind("song-open-", 0), 0u);
  // The prefix is ten characters, so substr(10) leaves the counter; the + 1 holds while nothing
  // else draws an identity between the two calls.
  EXPECT_EQ(std::stoull(b.substr(10)), std::stoull(a.substr(10)) + 1);
}

TEST(SongEngine, ALoadWithoutMusicChangesNothing) {
  Stalled s;
  SongEngine engine(*s.handle, std::nullopt, short_waits());
  EXPECT_EQ(engine.load(std::nullopt, {}, 120.0).error(), "The native music owner is unavailable.");
  EXPECT_FALSE(s.handle->shared()->loop_load.current());
}

TEST(SongEngine, AStalledSessionTimesOutEveryOperationAndCancelsTheLoad) {
  Stalled s;
  s.publish_music();
  SongEngine engine(*s.handle, std::nullopt, short_waits());
  EXPECT_EQ(engine.capture().error(), "The session did not answer. Try opening the song again.");
  EXPECT_EQ(engine.save().error(), "The native save did not complete. Your session is still open; retry saving.");
  EXPECT_EQ(engine.load(std::nullopt, {}, 120.0).error(),
            "The song did not load in time. The song you were in is still open.");
  // The generation is gone, so the control thread would never open it.
  EXPECT_FALSE(s.handle->shared()->loop_load.current());
  EXPECT_FALSE(engine.notice());
}

TEST(SongEngine, AnUnreadableSongCancelsItsGeneration) {
  Stalled s;
  s.publish_music();
  SongEngine engine(*s.handle, std::nullopt, short_waits());
  EXPECT_EQ(engine.load(vorn_base::json::Value::object(), {}, 39.999).error(), "Invalid arrangement tempo.");
  EXPECT_FALSE(s.handle->shared()->loop_load.current());
  // One cancelled entry shows the generation was opened before the song was read, then withdrawn
  // when the read failed.
  EXPECT_EQ(s.handle->shared()->loop_load.cancelled().size(), 1u);
}

vorn_base::Result<Prepared> read(const vorn_base::json::Value& value, double tempo) {
  static const auto instruments = vorn_native_audio::control::custom_host::Instruments::create();
  return read_prepared(value, {}, 48'000, instruments, tempo);
}

TEST(PreparedRead, TempoAndSizeBounds) {
  const auto object = vorn_base::json::Value::object();
  EXPECT_EQ(read(object, 39.999).error(), "Invalid arrangement tempo.");
  // NaN compares false against both bounds, so a plain "below or above" check would let it
  // through.
  EXPECT_EQ(read(object, std::nan("")).error(), "Invalid arrangement tempo.");
  EXPECT_EQ(read(object, 220.001).error(), "Invalid arrangement tempo.");
  // Exactly 16 MiB of compact JSON passes the size check (and is then read).
  const vorn_base::json::Value largest = std::string(16'777'216 - 2, 'a');
  // The two quotes count: 16,777,214 letters dump to 16,777,216 bytes. The error is now about
  // content, which also shows that a tempo of exactly 40 is accepted, as 220 is below.
  EXPECT_EQ(read(largest, 40.0).error(), "This arrangement is invalid or unsupported.");
  const vorn_base::json::Value larger = std::string(16'777'216 - 1, 'a');
  EXPECT_EQ(read(larger, 220.0).error(), "This arrangement exceeds the native file size limit.");
}

}  // namespace
