// A Link library in process, for tests: a clock the test sets, one shared
// timeline and playing state, and peers the test scripts (their count, tempo,
// playing state and its time). Session states behave as the library documents
// them: beats in whole micro-beats, bar positions encoded by the quantum, and
// a requested beat that respects the quantum while peers are present.
//
// Link Audio: sinks of the size asked, buffers the test can make unusable,
// and a record of every committed buffer, apart from the session-state
// `commits`, kept in room the test reserves before a send starts, so that a
// commit allocates nothing on the send thread.
//
// Every member is safe from any thread (one lock); `destroy` and the sink's
// destruction can be made slow to test what waits for them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "native-window/src/link/sdk.h"

namespace vorn_native_window::link::sdk {

// Tempo, a beat at a time: the library's timeline.
struct Timeline {
  double bpm = 120.0;
  std::int64_t beat_origin = 0;  // micro-beats
  std::int64_t time_origin = 0;  // microseconds
  std::int64_t to_beats(std::int64_t micros) const noexcept;
  std::int64_t from_beats(std::int64_t micro_beats) const noexcept;
  friend bool operator==(const Timeline&, const Timeline&) = default;
};

class FakeBackend final : public Backend {
 public:
  enum class BufferFault { none, invalid, no_memory, too_small, commit_fails };
  struct SentBuffer {
    std::uint64_t sink = 0;  // 1 for the first sink made
    std::array<std::int16_t, 512> samples{};  // the first 2 × `frames` were committed
    std::uint64_t frames = 0;
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
    double beat = 0.0;
    double quantum = 0.0;
    std::uint64_t destroyed_before = 0;  // sinks destroyed before this commit
  };
  struct SinkMade {
    std::string name;
    std::size_t max_samples = 0;
    std::string thread;  // the creating thread's name
  };

  // The test's side.
  void set_clock(std::int64_t micros) noexcept { clock_.store(micros); }
  void advance(std::int64_t micros) noexcept { clock_.fetch_add(micros); }
  void set_peers(std::uint64_t peers);
  // Peers change the shared tempo now, or their playing state at a time.
  void peer_tempo(double bpm);
  void peer_playing(bool playing, std::int64_t at);
  void set_destroy_delay(std::chrono::milliseconds delay);
  void set_timeline(const Timeline& timeline);
  void set_link_audio(bool has);
  void set_buffer_fault(BufferFault fault);
  void set_sink_destroy_delay(std::chrono::milliseconds delay);
  FakeBackend() { sent_.reserve(64); }
  // Room for this many committed buffers (64 unless told); later ones are
  // counted only.
  void reserve_sent(std::size_t buffers);

  std::int64_t clock() const noexcept { return clock_.load(); }
  int alive() const;
  bool enabled() const;
  bool start_stop_sync() const;
  bool audio() const;
  std::string peer_name() const;
  Timeline timeline() const;
  bool playing() const;
  std::int64_t playing_at() const;
  std::uint64_t commits() const;
  std::vector<SentBuffer> sent() const;
  std::uint64_t sent_count() const;
  std::vector<SinkMade> sinks_made() const;
  int sinks_alive() const;
  int max_sinks_alive() const;

  // The library's side.
  Instance create(double bpm) override;
  void destroy(Instance instance) override;
  void enable(Instance instance, bool on) override;
  void enable_start_stop_sync(Instance instance, bool on) override;
  std::uint64_t num_peers(Instance instance) override;
  std::int64_t clock_micros(Instance instance) override;
  SessionState create_session_state() override;
  void destroy_session_state(SessionState state) override;
  void capture_app_session_state(Instance instance, SessionState state) override;
  void commit_app_session_state(Instance instance, SessionState state) override;
  double tempo(SessionState state) override;
  void set_tempo(SessionState state, double bpm, std::int64_t at) override;
  double beat_at_time(SessionState state, std::int64_t micros, double quantum) override;
  std::int64_t time_at_beat(SessionState state, double beat, double quantum) override;
  void request_beat_at_time(SessionState state, double beat, std::int64_t micros, double quantum) override;
  bool is_playing(SessionState state) override;
  std::int64_t time_for_is_playing(SessionState state) override;
  void set_is_playing(SessionState state, bool playing, std::int64_t micros) override;
  void audio_set_peer_name(Instance instance, std::string_view name) override;
  void audio_enable_link_audio(Instance instance, bool on) override;
  bool has_link_audio() const override;
  AudioSink audio_sink_create(Instance instance, std::string_view name, std::size_t max_samples) override;
  void audio_sink_destroy(AudioSink sink) override;
  SinkBuffer audio_sink_retain_buffer(AudioSink sink) override;
  bool audio_sink_buffer_is_valid(const SinkBuffer& buffer) override;
  bool audio_sink_buffer_commit(AudioSink sink, SinkBuffer& buffer, SessionState state, std::uint64_t frames,
                                std::uint32_t channels, std::uint32_t rate, double beat, double quantum) override;
  void audio_sink_buffer_release(AudioSink sink, SinkBuffer& buffer) override;

  struct Captured {
    Timeline timeline;
    bool playing = false;
    std::int64_t playing_at = 0;
    bool respect_quantum = false;
  };

 private:
  mutable std::mutex mutex_;
  std::atomic<std::int64_t> clock_{1'000'000};
  Timeline timeline_;
  bool playing_ = false;
  std::int64_t playing_at_ = 0;
  std::uint64_t peers_ = 0;
  int alive_ = 0;
  bool enabled_ = false;
  bool sync_ = false;
  bool audio_ = false;
  std::string peer_name_;
  std::uint64_t commits_ = 0;
  std::chrono::milliseconds destroy_delay_{0};
  bool link_audio_ = true;
  BufferFault fault_ = BufferFault::none;
  std::chrono::milliseconds sink_destroy_delay_{0};
  std::vector<SentBuffer> sent_;
  std::uint64_t sent_count_ = 0;
  std::vector<SinkMade> sinks_made_;
  int sinks_alive_ = 0;
  int max_sinks_alive_ = 0;
  std::uint64_t sinks_destroyed_ = 0;
};

// The library's quantum arithmetic, in micro-beats, shared by the fake.
namespace beats {
std::int64_t of(double beats) noexcept;
std::int64_t phase(std::int64_t beats, std::int64_t quantum) noexcept;
std::int64_t next_phase_match(std::int64_t x, std::int64_t target, std::int64_t quantum) noexcept;
std::int64_t closest_phase_match(std::int64_t x, std::int64_t target, std::int64_t quantum) noexcept;
std::int64_t encoded_at(const Timeline& timeline, std::int64_t micros, std::int64_t quantum) noexcept;
std::int64_t time_of_encoded(const Timeline& timeline, std::int64_t beat, std::int64_t quantum) noexcept;
}  // namespace beats

}  // namespace vorn_native_window::link::sdk
