/*
 * Plays the Link library's part from fields behind one lock and an atomic clock. The test's
 * setters and the library calls share those fields, so a session captures what a test scripted and
 * a test reads back what a session committed. Between capture and commit, session-state calls edit
 * a separate snapshot without the lock. Beat positions go through Timeline and the beats functions
 * in whole micro-beats. A sink buffer is retained, then committed or released.
 */
#include "native-window/src/link/fake_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/src/thread_name.h"

namespace vorn_native_window::link::sdk {

namespace {

// A tempo the library would never hold (a scripted peer's NaN) times as 120.
std::int64_t micros_per_beat(double bpm) noexcept {
  if (!std::isfinite(bpm) || bpm < 1e-3 || bpm > 1e9) return 500'000;
  // At least 1, since to_beats divides by it: 1e9 BPM would round 0.06 to 0.
  return std::max<std::int64_t>(std::llround(60e6 / bpm), 1);
}

FakeBackend::Captured& captured(SessionState s) { return *static_cast<FakeBackend::Captured*>(s.p); }

struct FakeSink {
  std::uint64_t id = 0;
  std::vector<std::int16_t> buffer;
};
FakeSink& fake_sink(AudioSink s) { return *static_cast<FakeSink*>(s.p); }

// The library keeps tempos within 20 to 999 BPM.
double clamp_tempo(double bpm) noexcept { return std::min(std::max(bpm, 20.0), 999.0); }

// Retimed to `bpm` from `at`, keeping the beat it had there.
Timeline retimed(const Timeline& t, double bpm, std::int64_t at) noexcept {
  // Example: 120 BPM with both origins 0, retimed to 60 at 1,000,000 µs. That moment is beat 2, so
  // `wanted` reaches beat 0 at -1,000,000 µs, which becomes the new time origin.
  const Timeline wanted{clamp_tempo(bpm), t.to_beats(at), at};
  return {wanted.bpm, t.beat_origin, wanted.from_beats(t.beat_origin)};
}

}  // namespace

std::int64_t Timeline::to_beats(std::int64_t micros) const noexcept {
  return beat_origin + beats::of(static_cast<double>(micros - time_origin) / static_cast<double>(micros_per_beat(bpm)));
}

std::int64_t Timeline::from_beats(std::int64_t micro_beats) const noexcept {
  return time_origin +
         std::llround(static_cast<double>(micro_beats - beat_origin) / 1e6 * static_cast<double>(micros_per_beat(bpm)));
}

namespace beats {

std::int64_t of(double beats) noexcept { return std::llround(beats * 1e6); }

// Position of b within a quantum, from 0 up to q, also for negative b, where a plain % would go
// negative: b = -1 and q = 4 beats give 3. A quantum of 0 means no phase.
std::int64_t phase(std::int64_t b, std::int64_t q) noexcept {
  if (q == 0) return 0;
  const std::int64_t bins = (std::llabs(b) + q) / q;
  return (b + bins * q) % q;
}

// The first value at or after x with the target's phase: x 5, target 2, q 4 gives 6. An x that
// matches already is returned as it is.
std::int64_t next_phase_match(std::int64_t x, std::int64_t target, std::int64_t q) noexcept {
  if (q == 0) return x;
  return x + (phase(target, q) - phase(x, q) + q) % q;
}

// Searching from half a quantum before x finds the nearest match, and a tie goes to the earlier
// one: x 6, target 0, q 4 gives 4, not 8.
std::int64_t closest_phase_match(std::int64_t x, std::int64_t target, std::int64_t q) noexcept {
  return next_phase_match(x - of(0.5 * static_cast<double>(q) / 1e6), target, q);
}

// Bars count from beat_origin, so this is the value nearest b whose phase is b's distance from
// that origin. With origin 1 and q 4, raw beat 5 starts a bar and encodes as 4.
std::int64_t encoded_at(const Timeline& t, std::int64_t micros, std::int64_t q) noexcept {
  const std::int64_t b = t.to_beats(micros);
  return closest_phase_match(b, b - t.beat_origin, q);
}

// Undoes encoded_at by finding the raw beat, then its time. With origin 1 and q 4, encoded 4 has
// from_origin 3 and origin_offset 0, inverse comes to 0, and the raw beat is 1 + 0 + 4 - 0 = 5.
std::int64_t time_of_encoded(const Timeline& t, std::int64_t b, std::int64_t q) noexcept {
  const std::int64_t from_origin = b - t.beat_origin;
  const std::int64_t origin_offset = from_origin - phase(from_origin, q);
  const std::int64_t inverse = closest_phase_match(q - phase(from_origin, q), q - phase(b, q), q);
  return t.from_beats(t.beat_origin + origin_offset + q - inverse);
}

}  // namespace beats

void FakeBackend::set_peers(std::uint64_t peers) {
  std::lock_guard lock(mutex_);
  peers_ = peers;
}
void FakeBackend::peer_tempo(double bpm) {
  std::lock_guard lock(mutex_);
  // Peers are not held to the library's range: the session must guard itself.
  const Timeline wanted{bpm, timeline_.to_beats(clock_.load()), clock_.load()};
  // Keeps the beat at the current clock, as retimed does; a NaN stored here is still timed as 120.
  timeline_ = {bpm, timeline_.beat_origin, wanted.from_beats(timeline_.beat_origin)};
}
void FakeBackend::peer_playing(bool playing, std::int64_t at) {
  std::lock_guard lock(mutex_);
  playing_ = playing;
  playing_at_ = at;
}
void FakeBackend::set_timeline(const Timeline& timeline) {
  std::lock_guard lock(mutex_);
  timeline_ = timeline;
}
void FakeBackend::set_destroy_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  destroy_delay_ = delay;
}

int FakeBackend::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}
bool FakeBackend::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}
bool FakeBackend::start_stop_sync() const {
  std::lock_guard lock(mutex_);
  return sync_;
}
bool FakeBackend::audio() const {
  std::lock_guard lock(mutex_);
  return audio_;
}
std::string FakeBackend::peer_name() const {
  std::lock_guard lock(mutex_);
  return peer_name_;
}
Timeline FakeBackend::timeline() const {
  std::lock_guard lock(mutex_);
  return timeline_;
}
bool FakeBackend::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}
std::int64_t FakeBackend::playing_at() const {
  std::lock_guard lock(mutex_);
  return playing_at_;
}
std::uint64_t FakeBackend::commits() const {
  std::lock_guard lock(mutex_);
  return commits_;
}

Instance FakeBackend::create(double bpm) {
  std::lock_guard lock(mutex_);
  ++alive_;
  // A new instance starts at beat 0 now; peers and playing state set earlier remain.
  timeline_ = {clamp_tempo(bpm), 0, clock_.load()};
  return {this};
}

// The delay is copied under the lock but slept without it, so other threads can go on calling;
// alive() counts the instance until the sleep is over.
void FakeBackend::destroy(Instance) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = destroy_delay_;
  }
  // A slow teardown, as the library's network threads can make it.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mutex_);
  --alive_;
  enabled_ = false;
}

void FakeBackend::enable(Instance, bool on) {
  std::lock_guard lock(mutex_);
  enabled_ = on;
}
void FakeBackend::enable_start_stop_sync(Instance, bool on) {
  std::lock_guard lock(mutex_);
  sync_ = on;
}
std::uint64_t FakeBackend::num_peers(Instance) {
  std::lock_guard lock(mutex_);
  return peers_;
}
std::int64_t FakeBackend::clock_micros(Instance) { return clock_.load(); }

SessionState FakeBackend::create_session_state() { return {new Captured}; }
void FakeBackend::destroy_session_state(SessionState s) { delete &captured(s); }

void FakeBackend::capture_app_session_state(Instance, SessionState s) {
  std::lock_guard lock(mutex_);
  // respect_quantum is fixed here: peers that come or go later don't change how this snapshot
  // answers a requested beat.
  captured(s) = {timeline_, playing_, playing_at_, peers_ > 0};
}

// Replaces timeline and playing state whole, so a peer's change made since the capture is lost.
void FakeBackend::commit_app_session_state(Instance, SessionState s) {
  std::lock_guard lock(mutex_);
  timeline_ = captured(s).timeline;
  playing_ = captured(s).playing;
  playing_at_ = captured(s).playing_at;
  ++commits_;
}

double FakeBackend::tempo(SessionState s) { return captured(s).timeline.bpm; }

void FakeBackend::set_tempo(SessionState s, double bpm, std::int64_t at) {
  captured(s).timeline = retimed(captured(s).timeline, bpm, at);
}

double FakeBackend::beat_at_time(SessionState s, std::int64_t micros, double quantum) {
  return static_cast<double>(beats::encoded_at(captured(s).timeline, micros, beats::of(quantum))) / 1e6;
}

std::int64_t FakeBackend::time_at_beat(SessionState s, double beat, double quantum) {
  return beats::time_of_encoded(captured(s).timeline, beats::of(beat), beats::of(quantum));
}

void FakeBackend::request_beat_at_time(SessionState s, double beat, std::int64_t micros, double quantum) {
  Captured& c = captured(s);
  const std::int64_t q = beats::of(quantum);
  const std::int64_t wanted = beats::of(beat);
  // With peers the request moves to the next time whose bar position matches, so but for rounding
  // shift is 0 and only the beat numbers change.
  if (c.respect_quantum)
    micros = beats::time_of_encoded(c.timeline,
                                    beats::next_phase_match(beats::encoded_at(c.timeline, micros, q), wanted, q), q);
  // Shift the phase to the closest match, then move the beat numbers.
  const std::int64_t now_beat = beats::encoded_at(c.timeline, micros, q);
  // Alone, the phase moves at once: at 120 BPM with both origins 0, beat 4 asked for at 500,000 µs
  // with q 4 finds now_beat 1 and closest 0, so shift is -1. The time origin becomes 500,000 and
  // the beat origin 4, which puts beat 4 at the requested time.
  const std::int64_t closest = beats::closest_phase_match(now_beat, wanted, q);
  const std::int64_t shift = closest - now_beat;
  c.timeline.time_origin -= c.timeline.from_beats(shift) - c.timeline.from_beats(0);
  c.timeline.beat_origin += wanted - closest;
}

bool FakeBackend::is_playing(SessionState s) { return captured(s).playing; }
std::int64_t FakeBackend::time_for_is_playing(SessionState s) { return captured(s).playing_at; }
void FakeBackend::set_is_playing(SessionState s, bool playing, std::int64_t micros) {
  captured(s).playing = playing;
  captured(s).playing_at = micros;
}

void FakeBackend::audio_set_peer_name(Instance, std::string_view name) {
  std::lock_guard lock(mutex_);
  peer_name_ = name;
}
void FakeBackend::audio_enable_link_audio(Instance, bool on) {
  std::lock_guard lock(mutex_);
  audio_ = on;
}

void FakeBackend::set_link_audio(bool has) {
  std::lock_guard lock(mutex_);
  link_audio_ = has;
}
void FakeBackend::set_buffer_fault(BufferFault fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
}
void FakeBackend::set_sink_destroy_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  sink_destroy_delay_ = delay;
}
void FakeBackend::reserve_sent(std::size_t buffers) {
  std::lock_guard lock(mutex_);
  sent_.reserve(buffers);
}
std::vector<FakeBackend::SentBuffer> FakeBackend::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}
std::uint64_t FakeBackend::sent_count() const {
  std::lock_guard lock(mutex_);
  return sent_count_;
}
std::vector<FakeBackend::SinkMade> FakeBackend::sinks_made() const {
  std::lock_guard lock(mutex_);
  return sinks_made_;
}
int FakeBackend::sinks_alive() const {
  std::lock_guard lock(mutex_);
  return sinks_alive_;
}
int FakeBackend::max_sinks_alive() const {
  std::lock_guard lock(mutex_);
  return max_sinks_alive_;
}

bool FakeBackend::has_link_audio() const {
  std::lock_guard lock(mutex_);
  return link_audio_;
}

AudioSink FakeBackend::audio_sink_create(Instance, std::string_view name, std::size_t max_samples) {
  std::lock_guard lock(mutex_);
  sinks_made_.push_back({std::string(name), max_samples, vorn_base::current_thread_name()});
  max_sinks_alive_ = std::max(max_sinks_alive_, ++sinks_alive_);
  // The id is the count of sinks made so far, so ids start at 1 and aren't reused.
  return {new FakeSink{sinks_made_.size(), std::vector<std::int16_t>(max_samples)}};
}

// The sink counts as alive through the delay, so max_sinks_alive shows whether another was made
// before this one was gone.
void FakeBackend::audio_sink_destroy(AudioSink sink) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = sink_destroy_delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  delete &fake_sink(sink);
  std::lock_guard lock(mutex_);
  --sinks_alive_;
  ++sinks_destroyed_;
}

SinkBuffer FakeBackend::audio_sink_retain_buffer(AudioSink sink) {
  std::lock_guard lock(mutex_);
  FakeSink& s = fake_sink(sink);
  switch (fault_) {
    case BufferFault::invalid: return {};
    // Passes audio_sink_buffer_is_valid but has no samples, so a caller must check both.
    case BufferFault::no_memory: return {&s, nullptr, s.buffer.size()};
    case BufferFault::too_small: return {&s, s.buffer.data(), s.buffer.size() / 2};
    case BufferFault::none:
    case BufferFault::commit_fails: break;
  }
  return {&s, s.buffer.data(), s.buffer.size()};
}

bool FakeBackend::audio_sink_buffer_is_valid(const SinkBuffer& buffer) { return buffer.p != nullptr; }

bool FakeBackend::audio_sink_buffer_commit(AudioSink sink, SinkBuffer& buffer, SessionState, std::uint64_t frames,
                                           std::uint32_t channels, std::uint32_t rate, double beat, double quantum) {
  std::lock_guard lock(mutex_);
  // Cleared before the fault check, so a failed commit also leaves the caller no buffer to
  // release.
  buffer = {};
  if (fault_ == BufferFault::commit_fails) return false;
  ++sent_count_;
  // A full record still counts as a success; emplace_back beyond the capacity would allocate.
  if (sent_.size() == sent_.capacity()) return true;
  SentBuffer& out = sent_.emplace_back();
  const FakeSink& s = fake_sink(sink);
  out.sink = s.id;
  // Copies no more than the sink and the record hold: 300 stereo frames are 600 samples, of which
  // at most 512 are kept, while out.frames still says 300.
  const std::size_t n = std::min<std::size_t>(frames * channels, std::min(s.buffer.size(), out.samples.size()));
  std::copy_n(s.buffer.begin(), n, out.samples.begin());
  out.frames = frames;
  out.channels = channels;
  out.rate = rate;
  out.beat = beat;
  out.quantum = quantum;
  out.destroyed_before = sinks_destroyed_;
  return true;
}

void FakeBackend::audio_sink_buffer_release(AudioSink, SinkBuffer& buffer) { buffer = {}; }

}  // namespace vorn_native_window::link::sdk
