// A Link library in process, for tests: a clock the test sets, one shared
// timeline and playing state, and peers the test scripts (their count, tempo,
// playing state and its time). Session states behave as the library documents
// them: beats in whole micro-beats, bar positions encoded by the quantum, and
// a requested beat that respects the quantum while peers are present.
//
// Every member is safe from any thread (one lock); `destroy` can be made slow
// to test that nothing waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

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
  // The test's side.
  void set_clock(std::int64_t micros) noexcept { clock_.store(micros); }
  void advance(std::int64_t micros) noexcept { clock_.fetch_add(micros); }
  void set_peers(std::uint64_t peers);
  // Peers change the shared tempo now, or their playing state at a time.
  void peer_tempo(double bpm);
  void peer_playing(bool playing, std::int64_t at);
  void set_destroy_delay(std::chrono::milliseconds delay);
  void set_timeline(const Timeline& timeline);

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
