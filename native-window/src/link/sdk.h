// The Link library as this program calls it: one method per call it makes,
// over opaque handles, so the session logic runs the same on the real
// library (`RealBackend`) and on a scripted one (`FakeBackend`). No name here
// carries the library's own prefix, so a C interface packaged later cannot
// clash with ours.
//
// A backend's methods may be called from the session thread and, for
// `destroy` and `destroy_session_state`, from the closing thread; each
// backend guards its own state accordingly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn_native_window::link::sdk {

struct Instance {
  void* p = nullptr;
};
struct SessionState {
  void* p = nullptr;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Instance create(double bpm) = 0;
  virtual void destroy(Instance instance) = 0;
  virtual void enable(Instance instance, bool on) = 0;
  virtual void enable_start_stop_sync(Instance instance, bool on) = 0;
  virtual std::uint64_t num_peers(Instance instance) = 0;
  virtual std::int64_t clock_micros(Instance instance) = 0;

  virtual SessionState create_session_state() = 0;
  virtual void destroy_session_state(SessionState state) = 0;
  virtual void capture_app_session_state(Instance instance, SessionState state) = 0;
  virtual void commit_app_session_state(Instance instance, SessionState state) = 0;

  virtual double tempo(SessionState state) = 0;
  virtual void set_tempo(SessionState state, double bpm, std::int64_t at_micros) = 0;
  virtual double beat_at_time(SessionState state, std::int64_t micros, double quantum) = 0;
  virtual std::int64_t time_at_beat(SessionState state, double beat, double quantum) = 0;
  virtual void request_beat_at_time(SessionState state, double beat, std::int64_t micros, double quantum) = 0;
  virtual bool is_playing(SessionState state) = 0;
  virtual std::int64_t time_for_is_playing(SessionState state) = 0;
  virtual void set_is_playing(SessionState state, bool playing, std::int64_t micros) = 0;

  // Link Audio is not in the packaged library: these keep their flags.
  virtual void audio_set_peer_name(Instance instance, std::string_view name) = 0;
  virtual void audio_enable_link_audio(Instance instance, bool on) = 0;
};

// One Link instance, shared by the session and (later) the audio sender; the
// last holder destroys it. `lock` is for the audio sink's whole life.
class AblLink {
 public:
  AblLink(std::shared_ptr<Backend> backend, Instance handle) : backend_(std::move(backend)), handle_(handle) {}
  ~AblLink() { backend_->destroy(handle_); }
  AblLink(const AblLink&) = delete;
  AblLink& operator=(const AblLink&) = delete;

  Backend& backend() const noexcept { return *backend_; }
  Instance handle() const noexcept { return handle_; }
  std::mutex lock;

 private:
  std::shared_ptr<Backend> backend_;
  Instance handle_;
};

// The library itself, as packaged.
std::shared_ptr<Backend> real_backend();

}  // namespace vorn_native_window::link::sdk
