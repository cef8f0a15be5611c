// The Link library as this program calls it: one method per call it makes,
// over opaque handles, so the session logic runs the same on the real
// library (`RealBackend`) and on a scripted one (`FakeBackend`). No name here
// carries the library's own prefix, so a C interface packaged later cannot
// clash with ours.
//
// A backend's methods may be called from the session thread, from the
// closing thread (`destroy`, `destroy_session_state`) and from the Link Audio
// send thread (the sink's calls, with session-state calls on a state of its
// own and the clock); each backend guards its own state accordingly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace vorn_native_window::link::sdk {

struct Instance {
  void* p = nullptr;
};
struct SessionState {
  void* p = nullptr;
};
struct AudioSink {
  void* p = nullptr;
};
// One retained buffer of a sink: its sample memory and how many samples fit.
struct SinkBuffer {
  void* p = nullptr;
  std::int16_t* samples = nullptr;
  std::size_t max_samples = 0;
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

  // Link Audio. A library without it keeps the peer name and the flag and
  // says so in `has_link_audio`; its sinks are then never made.
  virtual bool has_link_audio() const = 0;
  virtual void audio_set_peer_name(Instance instance, std::string_view name) = 0;
  virtual void audio_enable_link_audio(Instance instance, bool on) = 0;
  virtual AudioSink audio_sink_create(Instance instance, std::string_view name, std::size_t max_samples) = 0;
  virtual void audio_sink_destroy(AudioSink sink) = 0;
  virtual SinkBuffer audio_sink_retain_buffer(AudioSink sink) = 0;
  virtual bool audio_sink_buffer_is_valid(const SinkBuffer& buffer) = 0;
  // Hands the buffer back whatever the result; true when it went out.
  virtual bool audio_sink_buffer_commit(AudioSink sink, SinkBuffer& buffer, SessionState state, std::uint64_t frames,
                                        std::uint32_t channels, std::uint32_t rate, double beat, double quantum) = 0;
  virtual void audio_sink_buffer_release(AudioSink sink, SinkBuffer& buffer) = 0;
};

// One Link instance, shared by the session and the Link Audio send thread;
// the last holder destroys it. `lock` is held by the audio sink for its whole
// life, so one instance never has two sinks.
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

// The send thread's Link Audio sink "Mix", room for one packet of 512
// samples, with a session state of its own to place buffers on the
// timeline. Send thread only.
class Sink {
 public:
  static constexpr std::size_t max_samples = 512;

  // Waits for the instance's lock (an older sink of the instance may still
  // hold it); none when `stop` is set by then or no sink could be made.
  static std::unique_ptr<Sink> create(std::shared_ptr<AblLink> instance, const std::atomic<bool>& stop);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Interleaved stereo at `rate`, its first frame at `link_micros`; true when
  // the buffer was committed. Nothing goes out for an empty or odd sample
  // count, a rate of 0, a sink buffer that cannot hold it, or once `stop` is set.
  bool send(std::span<const std::int16_t> samples, std::uint32_t rate, std::int64_t link_micros,
            double quantum) noexcept;

 private:
  Sink(std::shared_ptr<AblLink> instance, std::unique_lock<std::mutex> guard, AudioSink sink, SessionState state,
       const std::atomic<bool>& stop) noexcept
      : instance_(std::move(instance)), guard_(std::move(guard)), sink_(sink), session_state_(state), stop_(stop) {}

  // Released in reverse: the lock goes back before the instance.
  std::shared_ptr<AblLink> instance_;
  std::unique_lock<std::mutex> guard_;
  AudioSink sink_;
  SessionState session_state_;
  const std::atomic<bool>& stop_;
};

// The library itself, as packaged.
std::shared_ptr<Backend> real_backend();

}  // namespace vorn_native_window::link::sdk
