// A Link peer for the session's tests, on the real library: once it sees a
// peer it sets its tempo (300 BPM unless given) and plays, or with "hold"
// plays only when the file "play" appears in the folder it was given; when
// "stop" appears it stops; it ends when "done" appears. Every wait gives up
// after 30 s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string_view>
#include <thread>

#include "native-window/src/link/sdk.h"

namespace {

// Long enough for a test that renders the real looper under a sanitizer on
// a loaded machine, which may take over 30 s to tell a held peer to go; the
// bound only keeps a peer whose test died from staying for ever.
bool await(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: link_peer <folder> [bpm] [hold]\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const double bpm = argc > 2 ? std::strtod(argv[2], nullptr) : 300.0;
  const bool hold = argc > 3 && std::string_view(argv[3]) == "hold";
  using namespace vorn_native_window::link::sdk;
  auto backend = real_backend();
  const Instance link = backend->create(120);
  const SessionState state = backend->create_session_state();
  backend->enable_start_stop_sync(link, true);
  backend->enable(link, true);
  int status = 1;
  if (await([&] { return backend->num_peers(link) > 0; })) {
    backend->capture_app_session_state(link, state);
    backend->set_tempo(state, bpm, backend->clock_micros(link));
    backend->commit_app_session_state(link, state);
    // Held, it may also be let go without ever playing.
    const auto seen = [&](const char* name) { return std::filesystem::exists(folder / name); };
    const bool held = hold && await([&] { return seen("play") || seen("done"); });
    const bool may_play = !hold || (held && seen("play"));
    if (held && !may_play) status = 0;
    if (may_play) {
      backend->capture_app_session_state(link, state);
      backend->set_is_playing(state, true, backend->clock_micros(link));
      backend->commit_app_session_state(link, state);
      std::ofstream(folder / "played") << "1";
    }
    if (may_play && await([&] { return std::filesystem::exists(folder / "stop"); })) {
      backend->capture_app_session_state(link, state);
      backend->set_is_playing(state, false, backend->clock_micros(link));
      backend->commit_app_session_state(link, state);
      if (await([&] { return std::filesystem::exists(folder / "done"); })) status = 0;
    }
  }
  backend->enable(link, false);
  backend->destroy_session_state(state);
  backend->destroy(link);
  return status;
}
