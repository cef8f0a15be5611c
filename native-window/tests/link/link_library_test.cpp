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

#include "native-audio/src/audio_input/clock.h"
#include "native-window/src/link/fake_backend.h"
#include "native-window/src/link/link.h"
#include "native-window/src/session/link_hooks.h"
#include "native-window/tests/link/scripted_looper.h"
#include "test-support/src/host/rig.h"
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

constexpr const char* no_audio = "Couldn’t start Link Audio. This system's Link library has no audio sharing.";

TEST(LinkLibrary, TheLibraryHasNoLinkAudioSoNoSendStarts) {
  auto real = sdk::real_backend();
  auto instance = std::make_shared<sdk::AblLink>(real, real->create(120));
  auto script = std::make_shared<Script>();
  const auto started = audio::SendMix::start(instance, std::make_unique<ScriptedSource>(script), 4);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), no_audio);
  EXPECT_EQ(instance.use_count(), 1) << "no send thread holds the instance";
  EXPECT_EQ(script.use_count(), 1) << "nor the packets";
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

// The body, inside the namespace: a peer that sets 300 BPM and plays, then
// stops, while Link Audio is refused here.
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
    // Link Audio is refused with its reason, the tap is off again, and Link
    // goes on following the peer.
    EXPECT_EQ(link.set_audio(looper, true).error(), no_audio);
    EXPECT_EQ(looper.taps_enabled, 1);
    EXPECT_EQ(looper.taps_disabled, 1);
    EXPECT_EQ(link.report(looper)["audioEnabled"], false);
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

// Runs `body` in a private network namespace with only loopback up: the test
// runs itself again there, filtered to its own name.
void in_private_network(const std::function<void()>& body) {
  if (std::getenv("VORN_LINK_NAMESPACE")) {
    body();
    return;
  }
  if (spawn_wait({"/usr/bin/unshare", "--net", "/bin/true"}) != 0)
    GTEST_SKIP() << "unshare --net is refused here; the scripted library covers the session's logic";
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string inner = "ip link set lo up && VORN_LINK_NAMESPACE=1 exec '" + self + "' --gtest_filter=" +
                            test->test_suite_name() + "." + test->name();
  EXPECT_EQ(spawn_wait({"/usr/bin/unshare", "--net", "/bin/sh", "-c", inner}), 0);
}

TEST(LinkLibrary, APeerInAPrivateNetworkSetsTheTempoAndStopsTheLooper) { in_private_network(among_a_peer); }

using vorn_native_audio::audio_input::clock::mono_ns;
namespace lp = vorn_core::looper;

// The real looper in an audio host whose clock keeps pace with `mono_ns`, as
// a device's does; the output clock anchor ties the two exactly, so what is
// measured here is the session's timing, not the stand-in device's.
struct PacedHost {
  PacedHost() {
    auto made = vorn_test::host::make();
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    rig = std::move(*made);
    rig.host->attach_output_clock(anchor);
    origin = mono_ns();
  }
  vorn_native_audio::control::Host& host() { return *rig.host; }
  // Renders to 20 ms ahead of the clock, one control tick after each block.
  void advance() {
    const double wall = static_cast<double>(mono_ns() - origin) / 1e9;
    while (host().now() < wall + 0.02) {
      rig.render();
      const auto frame = static_cast<std::uint64_t>(std::llround(host().now() * vorn_test::host::rate));
      const std::uint64_t at = origin + frame * 1'000'000'000ull / vorn_test::host::rate;
      anchor->store({frame, at, at, at, vorn_test::host::rate});
      const auto ticked = host().pump(host().now());
      ASSERT_TRUE(ticked.has_value()) << ticked.error();
    }
  }

  vorn_test::host::Rig rig;
  std::shared_ptr<vorn_native_audio::audio_input::clock::AnchorCell> anchor =
      std::make_shared<vorn_native_audio::audio_input::clock::AnchorCell>();
  std::uint64_t origin = 0;
};

// A session of the real looper beside a held peer at `bpm` (it plays only
// when told), with start/stop sync on.
struct AmongAPeer {
  explicit AmongAPeer(double bpm) : tempo(bpm) {
    std::vector<std::string> args{VORN_LINK_PEER, folder.path.string(), std::to_string(bpm), "hold"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&peer, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_TRUE(link.settings(hooks, lifecycle, true, true).has_value());
    EXPECT_TRUE(run_until([&] { return link.session()->peers == 1 && paced.host().loop()->tempo == tempo; }))
        << "peers " << link.session()->peers << ", tempo " << paced.host().loop()->tempo;
  }
  ~AmongAPeer() {
    vorn_test::write_file(folder / "stop", "1");
    vorn_test::write_file(folder / "done", "1");
    EXPECT_TRUE(link.settings(hooks, lifecycle, false, true).has_value());
    int status = 0;
    EXPECT_EQ(waitpid(peer, &status, 0), peer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer saw us and ended on time";
  }
  // The host's clock and ticks and the session's polls, until `ready`.
  bool run_until(const std::function<bool()>& ready) {
    return await([&] {
      paced.advance();
      EXPECT_TRUE(link.pump(hooks, lifecycle, true).has_value());
      return ready();
    });
  }
  void run_for(double seconds) {
    const std::uint64_t until = mono_ns() + static_cast<std::uint64_t>(seconds * 1e9);
    (void)run_until([&] { return mono_ns() >= until; });
  }
  std::string mode() { return hooks.mode(); }

  // How far the looper's beat sits behind the Link timeline, in ms (the
  // bar's phase, -2 to 2 beats), and the Link time of its beat 0.
  struct Phase {
    double behind_ms = 0;
    std::int64_t began = 0;
  };
  Phase phase() {
    const auto& s = *link.session();
    auto& b = s.backend();
    const auto state = b.create_session_state();
    b.capture_app_session_state(s.instance->handle(), state);
    const std::int64_t at = s.clock();
    const auto local = paced.host().link_playing_beat(mono_ns());
    const double shared = b.beat_at_time(state, at, 4);
    b.destroy_session_state(state);
    EXPECT_TRUE(local.has_value());
    const double beat = local.value_or(0.0);
    return {std::remainder(shared - beat, 4.0) * 60'000.0 / tempo, at - std::llround(beat * 60e6 / tempo)};
  }
  std::int64_t bar_micros() const { return std::llround(4 * 60e6 / tempo); }

  double tempo;
  vorn_test::TempFolder folder;
  pid_t peer = 0;
  PacedHost paced;
  session::LoopHooks hooks{paced.host()};
  vorn_native_audio::lifecycle::Lifecycle lifecycle = vorn_native_audio::lifecycle::Lifecycle::make();
  Link link;
};

// Recording, then a start: the peer's, or Play pressed here. The recording
// closes on the next Link bar after the start was seen (not at once for a
// local Play), and the loop plays from it in phase with the peer's timeline;
// a local start goes out to the session when it is made.
void recording_meets_a_start(bool by_peer) {
  AmongAPeer s(120);
  auto& host = s.paced.host();
  // As the session opens its host: a bar of count-in before a recording.
  ASSERT_TRUE(host.set_count_in(1).has_value());
  ASSERT_TRUE(s.link.local(s.hooks, lp::Command{lp::Command::Record{}}, mono_ns()).has_value());
  ASSERT_TRUE(s.run_until([&] { return host.loop()->publication->phase != lp::Phase::CountIn; }));
  for (const double pitch : {60.0, 64.0, 67.0}) {
    ASSERT_TRUE(host.struck(mono_ns(), [&] { return host.player_on_normalized(pitch, 0.8); }).has_value());
    s.run_for(0.2);
    ASSERT_TRUE(host.struck(mono_ns(), [&] { return host.player_off(pitch); }).has_value());
    s.run_for(0.1);
  }
  ASSERT_EQ(s.mode(), "recording");
  std::int64_t started = 0;
  std::int64_t seen = 0;
  if (by_peer) {
    vorn_test::write_file(s.folder / "play", "1");
    ASSERT_TRUE(s.run_until([&] { return s.link.session()->playing; })) << "the peer's start is seen";
    started = s.link.session()->playing_at;
    // The session can follow only once it has seen the start: on a loaded
    // machine that may be a bar boundary later than the peer's own start.
    seen = std::max(started, s.link.session()->clock());
  } else {
    started = seen = s.link.session()->clock();
    ASSERT_TRUE(s.link.local(s.hooks, lp::Command{lp::Command::Play{}}, mono_ns()).has_value());
    EXPECT_TRUE(s.link.session()->playing) << "the start is announced when it is made";
  }
  ASSERT_TRUE(s.run_until([&] { return s.mode() == "playing" && !host.link_waiting(); }))
      << "still " << s.mode() << " after the start";
  const auto first = s.phase();
  EXPECT_LE(std::abs(first.behind_ms), 1.0);
  EXPECT_GE(first.began, started);
  EXPECT_LE(first.began - seen, s.bar_micros()) << "the next bar after the start was seen";
  EXPECT_GE(host.loop()->publication->beats, 4.0) << "the recording kept whole bars";
  // The take is the loop: every note played before the start plays in it.
  std::vector<double> kept;
  if (host.loop()->notes)
    for (const auto& n : *host.loop()->notes) kept.push_back(n.midi);
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<double>{60, 64, 67})) << "the take's notes are in the loop";
  s.run_for(1.5);
  EXPECT_LE(std::abs(s.phase().behind_ms), 1.0) << "and it stays in phase";
}

TEST(LinkLibrary, TheRealLooperRecordingFollowsAPeersStartAtTheNextBar) {
  in_private_network([] { recording_meets_a_start(true); });
}

TEST(LinkLibrary, PlayWhileTheRealLooperRecordsAmongPeersClosesTheRecordingOnTheNextBar) {
  in_private_network([] { recording_meets_a_start(false); });
}

// A loop at rest, Play among peers: it starts on the next Link bar, so its
// beat agrees with the session's.
void playing_among_a_peer() {
  AmongAPeer s(100);
  auto& host = s.paced.host();
  vorn_core::loop_format::LoopData loop;
  loop.version = 2;
  loop.length = 4;
  vorn_core::loop_format::Layer layer;
  layer.notes.push_back(vorn_core::loop_format::LoopNote{1, 0, 1, 60, 0.5, std::nullopt});
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, vorn_core::loop_format::TrackKind::Midi);
  ASSERT_TRUE(host.loop_command(lp::Command::Load{lp::Document(loop), {}}).has_value());
  s.run_for(0.37);  // anywhere in the bar
  ASSERT_EQ(s.mode(), "paused");
  const std::int64_t pressed = s.link.session()->clock();
  ASSERT_TRUE(s.link.local(s.hooks, lp::Command{lp::Command::Play{}}, mono_ns()).has_value());
  ASSERT_TRUE(s.run_until([&] { return s.mode() == "playing" && !host.link_waiting(); }));
  const auto first = s.phase();
  EXPECT_LE(std::abs(first.behind_ms), 1.0);
  EXPECT_GE(first.began, pressed);
  EXPECT_LE(first.began - pressed, s.bar_micros()) << "the next bar after the press";
  s.run_for(1.5);
  EXPECT_LE(std::abs(s.phase().behind_ms), 1.0) << "and it stays in phase";
}

TEST(LinkLibrary, APlayAmongPeersStartsTheRealLooperOnTheNextBar) { in_private_network(playing_among_a_peer); }

}  // namespace
}  // namespace vorn_native_window::link
