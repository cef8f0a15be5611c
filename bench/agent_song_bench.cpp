// The live song endpoint's read and the automation edit's preparation,
// each beside the cost it cannot go below, in paired alternating rounds
// (one of ours, one of the peer's, so load on the machine falls on both).
//
// "agent_song/get_song_drums": a `get_song_drums` call through the socket
// against a real session on the virtual device, against a bare Unix socket
// round trip of the same reply bytes plus one music capture from the same
// session. Bound: 3 times the peer.
//
// "automation/duck_512": `Edit::prepare` of a duck over a 512-point lane,
// against copying that lane and checking it as the song's reader does.
// Bound: 2 times the peer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/agent_socket.h"
#include "core/src/loop_format/sound.h"
#include "desktop/src/agent_song/endpoint.h"
#include "desktop/src/songs/songs.h"
#include "native-audio/src/automation/edit.h"
#include "native-window/src/session/worker.h"
#include "platform/src/audio/virtual_backend.h"
#include "platform/src/midi/bus.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace session = vorn_native_window::session;
using Clock = std::chrono::steady_clock;

const vorn_platform::SchedulingCalls& granting_calls() {
  static const vorn_platform::SchedulingCalls calls{[](const vorn_platform::TimeConstraint&) noexcept { return 0; },
                                                    [](int) noexcept { return 0; }, [](int) noexcept { return 0; }};
  return calls;
}

int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request line out, one reply line back, on a fresh connection.
std::optional<json::Value> round_trip(const fs::path& socket, const json::Value& request) {
  const int fd = connect_unix(socket);
  if (fd < 0) return std::nullopt;
  (void)vorn_core::agent_socket::write_message(fd, request);
  auto reply = vorn_core::agent_socket::read_message(fd, UINT64_MAX);
  ::close(fd);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

// A socket that answers every line with the same bytes.
struct Echo {
  explicit Echo(fs::path where, std::string reply_bytes) : path(std::move(where)), bytes(std::move(reply_bytes)) {
    listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    (void)::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)::listen(listening, 16);
    thread = std::thread([this] {
      while (true) {
        const int c = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stop.load()) {
          if (c >= 0) ::close(c);
          return;
        }
        (void)vorn_core::agent_socket::read_message(c, 1 << 20);
        (void)!::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Echo() {
    stop.store(true);
    const int wake = connect_unix(path);
    if (wake >= 0) ::close(wake);
    thread.join();
    ::close(listening);
  }
  fs::path path;
  std::string bytes;
  int listening = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class F>
double micros(F&& f) {
  const auto began = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - began).count();
}

void get_song_drums(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "vorn-bench-agent-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  vorn_platform::midi::Bus bus;
  session::Start start;
  start.device.layer =
      std::make_shared<vorn_platform::audio::VirtualBackend>(vorn_platform::audio::SinkOpener{}, granting_calls());
  start.midi = &bus;
  start.score.tempo = 120.0;
  start.data_dir = folder;
  auto songs = vorn_desktop::songs::State::start(folder);
  auto worker = session::Worker::spawn_owned(std::move(start));
  if (!worker) {
    state.SkipWithError("the session did not start");
    return;
  }
  const session::Handle handle = worker->handle();
  (void)handle.try_send(session::command::OpenDevice{});
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    const auto s = handle.snapshot();
    if (s.host && !s.storage.loading) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    auto endpoint = vorn_desktop::agent_song::start(folder, handle, songs);
    if (!endpoint) {
      state.SkipWithError(endpoint.error().c_str());
    } else {
      const json::Value request{{"tool", "get_song_drums"}};
      const auto first = round_trip(endpoint->socket(), request);
      if (!first || !first->contains("result")) {
        state.SkipWithError("the endpoint did not answer the read");
      } else {
        Echo echo(folder / "echo.sock", json::dump(*first) + "\n");
        std::vector<double> ours;
        std::vector<double> peer;
        for (auto _ : state) {
          for (int round = 0; round < 300; ++round) {
            ours.push_back(micros([&] { benchmark::DoNotOptimize(round_trip(endpoint->socket(), request)); }));
            peer.push_back(micros([&] {
              benchmark::DoNotOptimize(round_trip(echo.path, request));
              auto asked = handle.request_music_capture();
              if (asked) benchmark::DoNotOptimize(asked->wait_for(std::chrono::seconds(5)));
            }));
          }
        }
        const double a = median(ours);
        const double b = median(peer);
        state.counters["ours_us"] = a;
        state.counters["peer_us"] = b;
        state.counters["ratio"] = a / b;
        state.counters["bound"] = 3.0;
      }
    }
  }
  handle.close();
  (void)worker->join();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(get_song_drums)->Name("agent_song/get_song_drums")->Iterations(1)->Unit(benchmark::kMicrosecond);

void duck_512(benchmark::State& state) {
  namespace automation = vorn_native_audio::automation;
  // 512 points every half beat: the duck's ramp ends fall on them, so the
  // new lane keeps 512 points and passes the checks.
  vorn_core::loop_format::VolumeLane lane;
  for (int i = 0; i < 512; ++i) lane.emplace_back(i * 0.5, 0.25 + (i % 7) * 0.1);
  const automation::Lanes lanes{{"track0", lane}};
  const automation::Edit edit{
      automation::Edit::Duck{.strip = "track0", .start = 8, .end = 200, .depth_db = {}, .ramp_beats = {}}};
  std::vector<double> ours;
  std::vector<double> peer;
  constexpr int batch = 200;
  for (auto _ : state) {
    for (int round = 0; round < 200; ++round) {
      ours.push_back(micros([&] {
        for (int i = 0; i < batch; ++i) {
          auto prepared = automation::Edit(edit).prepare(&lanes, 1, 256);
          benchmark::DoNotOptimize(prepared);
        }
      }));
      peer.push_back(micros([&] {
        for (int i = 0; i < batch; ++i) {
          vorn_core::loop_format::VolumeLane copy = lanes.at("track0");
          benchmark::DoNotOptimize(vorn_core::loop_format::valid_volume(copy));
          benchmark::DoNotOptimize(copy);
        }
      }));
    }
  }
  const double a = median(ours) / batch;
  const double b = median(peer) / batch;
  state.counters["ours_us"] = a;
  state.counters["peer_us"] = b;
  state.counters["ratio"] = a / b;
  state.counters["bound"] = 2.0;
}
BENCHMARK(duck_512)->Name("automation/duck_512")->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
