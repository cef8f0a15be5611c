// The Link session on the real library. Alone and not enabled, the library
// and its scripted stand-in answer the same requests alike. Enabled, the
// library announces itself on every interface, so that test runs itself
// again in a private network namespace (loopback only) beside a peer
// process, and skips, saying why, where the namespace is refused.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "native-window/src/link/fake_backend.h"
#include "native-window/src/link/link.h"
#include "native-window/tests/link/scripted_looper.h"
#include "test-support/src/temp_folder.h"

extern char** environ;

namespace vorn_native_window::link {
namespace {

using sdk::FakeBackend;

TEST(LinkLibrary, TheStandInAnswersAsTheLibraryAlone) {
  auto real = sdk::real_backend();
  FakeBackend fake;
  const auto ri = real->create(120);
  const auto rs = real->create_session_state();
  real->capture_app_session_state(ri, rs);
  const std::int64_t t = real->clock_micros(ri);
  // The library's timeline starts at beat 0; from its beat now the stand-in
  // takes the same origin (two micro-beats a microsecond at 120 BPM).
  const auto raw = std::llround(real->beat_at_time(rs, t, 0) * 1e6);
  fake.set_clock(t);
  const auto fi = fake.create(120);
  fake.set_timeline({120, 0, t - raw / 2});
  const auto fs = fake.create_session_state();
  fake.capture_app_session_state(fi, fs);

  auto compare = [&](const char* step) {
    for (const double q : {1.0, 2.0, 3.0, 4.0, 8.0})
      for (const std::int64_t dt : {0LL, 123'457LL, -987'654LL, 2'500'001LL, 7'777'777LL}) {
        const double rb = real->beat_at_time(rs, t + dt, q);
        EXPECT_NEAR(fake.beat_at_time(fs, t + dt, q), rb, 1e-9) << step << " q " << q << " dt " << dt;
        for (const double b : {rb, rb + 1.3, -2.75, 17.0})
          EXPECT_LE(std::llabs(fake.time_at_beat(fs, b, q) - real->time_at_beat(rs, b, q)), 1) << step << " b " << b;
      }
  };
  compare("fresh");
  real->request_beat_at_time(rs, 6.25, t + 1000, 4);
  fake.request_beat_at_time(fs, 6.25, t + 1000, 4);
  compare("request");
  real->set_tempo(rs, 97.3, t + 50'000);
  fake.set_tempo(fs, 97.3, t + 50'000);
  compare("tempo");
  real->request_beat_at_time(rs, -1.5, t + 300'000, 3);
  fake.request_beat_at_time(fs, -1.5, t + 300'000, 3);
  compare("second request");
  real->set_is_playing(rs, true, t + 7);
  fake.set_is_playing(fs, true, t + 7);
  EXPECT_EQ(real->is_playing(rs), fake.is_playing(fs));
  EXPECT_EQ(real->time_for_is_playing(rs), fake.time_for_is_playing(fs));
  real->destroy_session_state(rs);
  real->destroy(ri);
  fake.destroy_session_state(fs);
  fake.destroy(fi);
}

bool await(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int spawn_wait(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The body, inside the namespace: a peer that sets 300 BPM and plays, then stops.
void among_a_peer() {
  vorn_test::TempFolder folder;
  std::vector<std::string> args{VORN_LINK_PEER, folder.path.string()};
  std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
  pid_t peer = 0;
  ASSERT_EQ(posix_spawn(&peer, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  ScriptedLooper looper;
  looper.looper_mode = "playing";
  looper.after_stop = "paused";
  auto lifecycle = vorn_native_audio::lifecycle::Lifecycle::make();
  {
    Link link;
    ASSERT_TRUE(link.settings(looper, lifecycle, true, true).has_value());
    auto pump = [&] { EXPECT_TRUE(link.pump(looper, lifecycle, true).has_value()); };
    EXPECT_TRUE(await([&] {
      pump();
      return link.session()->peers == 1 && std::ranges::find(looper.tempos, 150.0) != looper.tempos.end();
    })) << "peers " << link.session()->peers;
    EXPECT_EQ(link.report(looper)["peers"], 1);
    vorn_test::write_file(folder / "stop", "1");
    EXPECT_TRUE(await([&] {
      pump();
      return std::ranges::find(looper.log, "Stop") != looper.log.end();
    })) << "the peer's stop stops the looper";
    vorn_test::write_file(folder / "done", "1");
    ASSERT_TRUE(link.settings(looper, lifecycle, false, true).has_value());
  }
  int status = 0;
  ASSERT_EQ(waitpid(peer, &status, 0), peer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer saw us and ended on time";
}

TEST(LinkLibrary, APeerInAPrivateNetworkSetsTheTempoAndStopsTheLooper) {
  if (std::getenv("VORN_LINK_NAMESPACE")) {
    among_a_peer();
    return;
  }
  if (spawn_wait({"/usr/bin/unshare", "--net", "/bin/true"}) != 0)
    GTEST_SKIP() << "unshare --net is refused here; the scripted library covers the session's logic";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string inner = "ip link set lo up && VORN_LINK_NAMESPACE=1 exec '" + self +
                            "' --gtest_filter=LinkLibrary.APeerInAPrivateNetworkSetsTheTempoAndStopsTheLooper";
  EXPECT_EQ(spawn_wait({"/usr/bin/unshare", "--net", "/bin/sh", "-c", inner}), 0);
}

}  // namespace
}  // namespace vorn_native_window::link
