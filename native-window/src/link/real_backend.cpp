// The only file that includes the Link library.
#include <ableton/Link.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "native-window/src/link/sdk.h"

namespace vorn_native_window::link::sdk {

namespace {

using Micros = std::chrono::microseconds;

// What an Instance handle points to: the library object together with the two Link Audio settings,
// which are stored here and passed to nothing.
struct Real {
  explicit Real(double bpm) : link(bpm) {}
  ableton::Link link;
  bool audio = false;
  std::string peer_name;
};

// A captured state; the library's has no default, so it is held optionally.
struct State {
  std::optional<ableton::Link::SessionState> state;
};

// The cast is unchecked, so the handle must come from `create` and must not have been destroyed
// yet.
Real& real(Instance i) { return *static_cast<Real*>(i.p); }
// Reads through the optional without a check, so a capture into this handle has to come before any
// call that uses it.
ableton::Link::SessionState& state(SessionState s) { return *static_cast<State*>(s.p)->state; }

// Has no fields of its own: everything lives behind the handles, which the caller owns and must
// give back once each.
class RealBackend final : public Backend {
 public:
  Instance create(double bpm) override { return {new Real(bpm)}; }
  void destroy(Instance i) override { delete &real(i); }
  void enable(Instance i, bool on) override { real(i).link.enable(on); }
  void enable_start_stop_sync(Instance i, bool on) override { real(i).link.enableStartStopSync(on); }
  std::uint64_t num_peers(Instance i) override { return real(i).link.numPeers(); }
  // Microseconds on Link's own clock, the time base for the times passed to and returned by the
  // session-state calls below.
  std::int64_t clock_micros(Instance i) override { return real(i).link.clock().micros().count(); }

  SessionState create_session_state() override { return {new State}; }
  void destroy_session_state(SessionState s) override { delete static_cast<State*>(s.p); }
  void capture_app_session_state(Instance i, SessionState s) override {
    // Replaces the earlier snapshot in place, so one handle serves for repeated captures. Edits
    // made to it but not committed are lost.
    static_cast<State*>(s.p)->state.emplace(real(i).link.captureAppSessionState());
  }
  void commit_app_session_state(Instance i, SessionState s) override {
    // A handle that was never captured into holds nothing to publish, so the commit is skipped.
    if (static_cast<State*>(s.p)->state) real(i).link.commitAppSessionState(state(s));
  }

  double tempo(SessionState s) override { return state(s).tempo(); }
  // Changes the captured copy only; peers see the new tempo once the state is committed.
  void set_tempo(SessionState s, double bpm, std::int64_t at) override { state(s).setTempo(bpm, Micros(at)); }
  double beat_at_time(SessionState s, std::int64_t t, double q) override { return state(s).beatAtTime(Micros(t), q); }
  std::int64_t time_at_beat(SessionState s, double beat, double q) override {
    return state(s).timeAtBeat(beat, q).count();
  }
  void request_beat_at_time(SessionState s, double beat, std::int64_t t, double q) override {
    state(s).requestBeatAtTime(beat, Micros(t), q);
  }
  bool is_playing(SessionState s) override { return state(s).isPlaying(); }
  std::int64_t time_for_is_playing(SessionState s) override { return state(s).timeForIsPlaying().count(); }
  void set_is_playing(SessionState s, bool playing, std::int64_t t) override {
    state(s).setIsPlaying(playing, Micros(t));
  }

  // The packaged library has no Link Audio: the peer name and the flag are
  // kept for when it has, and no sink is ever made.
  bool has_link_audio() const override { return false; }
  void audio_set_peer_name(Instance i, std::string_view name) override { real(i).peer_name = name; }
  void audio_enable_link_audio(Instance i, bool on) override { real(i).audio = on; }
  // The null handle makes `Sink::create` return no sink, so `Sink` never reaches the buffer calls
  // below.
  AudioSink audio_sink_create(Instance, std::string_view, std::size_t) override { return {}; }
  void audio_sink_destroy(AudioSink) override {}
  SinkBuffer audio_sink_retain_buffer(AudioSink) override { return {}; }
  bool audio_sink_buffer_is_valid(const SinkBuffer&) override { return false; }
  bool audio_sink_buffer_commit(AudioSink, SinkBuffer&, SessionState, std::uint64_t, std::uint32_t, std::uint32_t,
                                double, double) override {
    return false;
  }
  void audio_sink_buffer_release(AudioSink, SinkBuffer&) override {}
};

}  // namespace

std::shared_ptr<Backend> real_backend() { return std::make_shared<RealBackend>(); }

}  // namespace vorn_native_window::link::sdk
