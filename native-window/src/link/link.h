// The Link session: while on, the looper follows the peers' tempo (brought
// into 40-220 BPM by octaves), starts and stops with them when start/stop
// sync is on, starts on the Link bar among peers, and keeps its beat phase on
// the shared timeline; the program's own tempo, starts and stops go out.
//
// Session thread only. Switching off hands the session to a thread
// "vorn-link-close" that destroys it, so the session never waits for the
// library's teardown; the value joins those threads when it is dropped at the
// session's end, so none outlives it. Link Audio (`set_audio`) runs on a send
// thread of its own (audio.h), which ends by itself once told to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/looper/records.h"
#include "native-audio/src/lifecycle/lifecycle.h"
#include "native-window/src/link/audio.h"
#include "native-window/src/link/hooks.h"
#include "native-window/src/link/sdk.h"

namespace vorn_native_window::link {

inline constexpr const char* link_off_audio = "Turn on Link before sharing audio.";
inline constexpr std::int64_t poll_micros = 5000;
inline constexpr std::int64_t horizon_micros = 6'500'000;

// A Link tempo worth reading: finite, 1 to 10,000 BPM.
bool usable(double bpm) noexcept;
// The octave that brings a Link tempo into the looper's range.
double scale_for(double bpm) noexcept;
// The phase error in [-2, 2) local beats for a difference `d` before the
// wrap (Link beat × scale + offset − local + 2).
double phase_error(double d) noexcept;

namespace mac {

// One joined Link session.
struct Session {
  Session(std::shared_ptr<sdk::AblLink> instance, sdk::SessionState state) noexcept
      : instance(std::move(instance)), session_state(state) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  sdk::Backend& backend() const noexcept { return instance->backend(); }
  std::int64_t clock() const { return backend().clock_micros(instance->handle()); }
  void capture() const { backend().capture_app_session_state(instance->handle(), session_state); }
  void commit() const { backend().commit_app_session_state(instance->handle(), session_state); }
  void read_playing() {
    playing = backend().is_playing(session_state);
    playing_at = backend().time_for_is_playing(session_state);
  }

  bool playing = false;
  std::int64_t playing_at = 0;
  std::shared_ptr<sdk::AblLink> instance;
  // Present while Link Audio is sent.
  std::shared_ptr<audio::Counters> audio;
  sdk::SessionState session_state;
  std::uint64_t peers = 0;
  std::int64_t since = 0;
  std::int64_t polled_at = 0;
  double offset = 0.0;
  bool sync = false;
  bool waiting = false;
};

}  // namespace mac

class Link {
 public:
  explicit Link(std::shared_ptr<sdk::Backend> backend = sdk::real_backend());
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  vorn_base::Result<vorn_base::json::Value> settings(Hooks& hooks, vorn_native_audio::lifecycle::Lifecycle& lifecycle,
                                                     std::optional<bool> enable, bool sync);
  vorn_base::Result<> set_audio(Hooks& hooks, bool on);
  vorn_base::Result<> pump(Hooks& hooks, vorn_native_audio::lifecycle::Lifecycle& lifecycle, bool follow);
  vorn_base::Result<> local(Hooks& hooks, const vorn_core::looper::Command& command, std::uint64_t gesture);
  void local_tempo(double bpm);

  bool on() const noexcept { return session_ != nullptr; }
  const mac::Session* session() const noexcept { return session_.get(); }
  vorn_base::json::Value report(Hooks& hooks) const;

 private:
  void open(Hooks& hooks);
  void close(Hooks& hooks);
  void stop_audio();
  vorn_base::Result<> follow_transport(Hooks& hooks, vorn_native_audio::lifecycle::Lifecycle& lifecycle,
                                       bool p0, std::int64_t t0, std::int64_t now);
  vorn_base::Result<> start(Hooks& hooks, std::int64_t earliest);
  void align(Hooks& hooks, double scale);
  void announce_playing(bool playing);

  struct Closer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<sdk::Backend> backend_;
  std::unique_ptr<mac::Session> session_;
  std::vector<Closer> closers_;
};

}  // namespace vorn_native_window::link
