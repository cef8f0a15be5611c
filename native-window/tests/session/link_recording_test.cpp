// A take recorded through the session as the desktop drives it (the page's
// count-in and Record, its keys with their ages) while a Link peer starts:
// a take under way closes on the peer's next bar and plays; a pass that has
// not begun (counting in, or waiting for its first key) records on. The
// loop is never emptied under the player's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native-audio/src/audio_input/clock.h"
#include "native-window/src/link/fake_backend.h"
#include "native-window/tests/session/session_fixture.h"
#include "test-support/src/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using vorn_native_audio::audio_input::clock::mono_ns;
using vorn_native_window::session::Handle;
using vorn_test::session::ask;
using vorn_test::session::eventually;
using vorn_test::session::Fixture;
using vorn_test::session::open;
namespace command = vorn_native_window::session::command;
namespace link_setting = vorn_native_window::session::link_setting;
namespace lp = vorn_core::looper;
namespace sdk = vorn_native_window::link::sdk;

// The scripted library's clock kept on `mono_ns`, as the real library's
// runs by itself, so the session's polls and starts see time pass.
class RunningClock {
 public:
  explicit RunningClock(sdk::FakeBackend& backend) : backend_(backend) {
    tick();
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        tick();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~RunningClock() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void tick() { backend_.set_clock(static_cast<std::int64_t>(mono_ns() / 1000)); }

  sdk::FakeBackend& backend_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A session opened as the desktop opens it (stored loop read, preferences
// given), Link on with start/stop sync beside one scripted peer.
struct AmongAPeer {
  AmongAPeer() {
    f.start.link = backend;
    f.start.data_dir = data.path;
    worker.emplace(f.spawn());
    open(handle());
    EXPECT_TRUE(eventually([&] { return !handle().snapshot().storage.loading; }));
    EXPECT_TRUE(handle().try_send(command::InitializePreferences{vorn_base::json::Value::object()}));
    auto on = ask(handle().request_link(link_setting::Clock{true, true}));
    EXPECT_TRUE(on) << on.error();
    backend->set_peers(1);
    EXPECT_TRUE(eventually([&] {
      auto status = ask(handle().request_link(link_setting::Status{}));
      return status && (*status)["peers"] == 1;
    }));
  }
  ~AmongAPeer() {
    auto joined = worker->join();
    EXPECT_TRUE(joined.report) << joined.report.error();
  }
  const Handle& handle() const { return worker->handle(); }

  // As the page's Record button does it.
  void record(std::uint8_t count_in) {
    ASSERT_TRUE(handle().try_send(command::CountIn{count_in}));
    ASSERT_TRUE(handle().try_send(command::Loop{lp::Command{lp::Command::Record{}}}));
    ASSERT_TRUE(eventually([&] { return phase() != lp::Phase::Empty; }));
  }
  void peer_starts(std::int64_t from_now = 0) { backend->peer_playing(true, backend->clock() + from_now); }
  // Each key held `held` seconds with `gap` after it, the phases watched.
  void keys(const std::vector<std::uint8_t>& pitches, double held, double gap) {
    for (const std::uint8_t key : pitches) {
      ASSERT_TRUE(handle().try_send_played(command::NormalizedOn{key, 0.8}, 3ms));
      watch_for(held);
      ASSERT_TRUE(handle().try_send_played(command::Off{key}, 3ms));
      watch_for(gap);
    }
  }
  void watch_for(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      watch();
      std::this_thread::sleep_for(1ms);
    }
  }
  bool playing() {
    return eventually([&] {
      watch();
      return phase() == lp::Phase::Playing;
    });
  }

  lp::Phase phase() const {
    const auto s = handle().snapshot();
    return s.host && s.host->loop ? s.host->loop->publication.phase : lp::Phase::Empty;
  }
  void watch() {
    const lp::Phase p = phase();
    if (seen.empty() || seen.back() != p) seen.push_back(p);
  }
  bool emptied() const { return std::ranges::find(seen, lp::Phase::Empty) != seen.end(); }
  std::vector<double> loop_keys() const {
    std::vector<double> out;
    const auto s = handle().snapshot();
    if (s.host && s.host->loop && s.host->loop->notes)
      for (const auto& n : *s.host->loop->notes) out.push_back(n.midi);
    std::ranges::sort(out);
    return out;
  }

  std::shared_ptr<sdk::FakeBackend> backend = std::make_shared<sdk::FakeBackend>();
  RunningClock clock{*backend};
  vorn_test::TempFolder data;
  Fixture f;
  std::optional<vorn_native_window::session::Worker> worker;
  std::vector<lp::Phase> seen;
};

const std::vector<std::uint8_t> chord{60, 64, 67};
const std::vector<double> chord_keys{60, 64, 67};

struct MidTake {
  const char* what;
  std::uint8_t count_in = 0;
  double held = 0.2;
  double gap = 0.1;
  double peer_bpm = 0;            // the peer's tempo as it starts; 0 keeps it
  std::int64_t start_from = 0;    // the peer's start from when it is told, µs
  bool play_on = false;           // a key played between the start and the bar
};

TEST(SessionLink, APeerStartingMidTakeClosesTheTakeOnItsBarAndTheTakePlays) {
  for (const MidTake& take : {MidTake{"no count-in: the first key starts the take"},
                              MidTake{"a take longer than a bar", 0, 0.4, 0.8},
                              MidTake{"a bar of count-in", 1},
                              MidTake{"the peer changes the tempo as it starts", 0, 0.2, 0.1, 90},
                              MidTake{"a start seen late", 0, 0.2, 0.1, 0, -400'000},
                              MidTake{"a start set ahead", 0, 0.2, 0.1, 0, 900'000},
                              MidTake{"a key played on until the bar", 0, 0.2, 0.1, 0, 0, true}}) {
    SCOPED_TRACE(take.what);
    AmongAPeer s;
    s.record(take.count_in);
    ASSERT_TRUE(eventually([&] { return s.phase() == (take.count_in ? lp::Phase::Recording : lp::Phase::Waiting); }));
    s.keys(chord, take.held, take.gap);
    ASSERT_EQ(s.phase(), lp::Phase::Recording);
    s.seen.clear();
    if (take.peer_bpm != 0) s.backend->peer_tempo(take.peer_bpm);
    s.peer_starts(take.start_from);
    if (take.play_on) s.keys({72}, 0.1, 0);
    ASSERT_TRUE(s.playing()) << "the take plays from the bar";
    EXPECT_EQ(s.seen.front(), lp::Phase::Recording);
    EXPECT_TRUE(std::ranges::find(s.seen, lp::Phase::Waiting) == s.seen.end()) << "the take was never restarted";
    EXPECT_FALSE(s.emptied());
    std::vector<double> kept = chord_keys;
    if (take.play_on) kept.push_back(72);
    EXPECT_EQ(s.loop_keys(), kept) << "the take's notes are in the loop";
  }
}

// A peer that starts before the take has begun: its bar comes while the pass
// counts in, or while it still waits for its first key. The pass records on,
// the keys played after the bar are the take, and Play among the peers closes
// it on a later bar.
TEST(SessionLink, APeerStartingBeforeTheTakeBeginsLeavesTheRecordingToThePlayer) {
  struct Early {
    const char* what;
    std::uint8_t count_in;
    double first_key_after;  // s from the peer's start
  };
  for (const Early& early : {Early{"during the count-in", 1, 2.2}, Early{"before the first key", 0, 2.5}}) {
    SCOPED_TRACE(early.what);
    AmongAPeer s;
    s.record(early.count_in);
    s.peer_starts();
    s.watch_for(early.first_key_after);
    // Past the peer's bar, and the session has let its start go.
    ASSERT_TRUE(eventually([&] {
      s.watch();
      auto status = ask(s.handle().request_link(link_setting::Status{}));
      const lp::Phase recording = early.count_in ? lp::Phase::Recording : lp::Phase::Waiting;
      return status && (*status)["waiting"] == false && s.phase() == recording;
    }));
    s.keys(chord, 0.2, 0.1);
    EXPECT_EQ(s.phase(), lp::Phase::Recording) << "still recording after the peer's bar";
    ASSERT_TRUE(s.handle().try_send(command::Loop{lp::Command{lp::Command::Play{}}}));
    ASSERT_TRUE(s.playing());
    EXPECT_FALSE(s.emptied()) << "the loop was never emptied";
    EXPECT_EQ(s.loop_keys(), chord_keys) << "the take's notes are in the loop";
  }
}

}  // namespace
