/*
 * Keeps the looper and a Link session in step, in both directions. settings opens and closes the
 * session; pump polls it and carries the peers' tempo, starts and stops to the looper, then trims
 * the loop's phase; local and local_tempo carry the player's own actions to the peers. The
 * session's `since` separates transport changes already dealt with from new ones, and `offset`
 * ties the loop's beat to Link's. Each edit of the shared timeline is a capture, a change and a
 * commit.
 */
#include "native-window/src/link/link.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <variant>

#include "base/src/invariant.h"
#include "base/src/thread_name.h"
#include "native-audio/src/audio_input/clock.h"

namespace vorn_native_window::link {

namespace {

using vorn_native_audio::audio_input::clock::mono_ns;
namespace looper = vorn_core::looper;

// Microseconds times 1000 plus nanoseconds can pass 64 bits.
__extension__ using Wide = unsigned __int128;

constexpr double bar_beats = 4.0;
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  // Overflow needs both values of one sign, so b alone tells which limit was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? i64_max : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Link microseconds from now to a `mono_ns` time, saturating.
std::uint64_t mono_after(std::uint64_t mono_now, std::int64_t micros) noexcept {
  // Needs micros of 0 or more: a negative value would wrap to a huge one and saturate, so start
  // checks the sign first.
  const auto ns = static_cast<Wide>(micros) * 1000u + mono_now;
  return ns > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(ns);
}

bool is_play(const looper::Command& c) { return std::holds_alternative<looper::Command::Play>(c.kind); }
bool is_stop(const looper::Command& c) { return std::holds_alternative<looper::Command::Stop>(c.kind); }

looper::Command stop_command() { return looper::Command{looper::Command::Stop{""}}; }

}  // namespace

bool usable(double bpm) noexcept { return std::isfinite(bpm) && bpm >= 1.0 && bpm <= 10'000.0; }

// Halves or doubles a usable tempo into about 40 to 220: 300 gives 0.5, so the loop runs at 150,
// and 30 gives 2, so it runs at 60. The 0.001 of slack keeps a tempo a hair outside from jumping
// an octave; pump clamps the rest.
double scale_for(double bpm) noexcept {
  double scale = 1.0;
  while (bpm * scale < 39.999) scale *= 2.0;
  while (bpm * scale > 220.001) scale /= 2.0;
  return scale;
}

// Wraps d into a four-beat bar and centres it, so the correction takes the shorter way round. The
// caller adds 2 first: a gap of 3.5 comes in as 5.5, wraps to 1.5 and gives -0.5.
double phase_error(double d) noexcept {
  double r = d - std::trunc(d / 4.0) * 4.0;
  if (r < 0) r += 4.0;
  return r - 2.0;
}

// Stop is set before this side's reference goes, since the send thread shares the counters and
// ends on that flag.
mac::Session::~Session() {
  if (audio) audio->stop.store(true, std::memory_order_release);
  audio.reset();
  backend().destroy_session_state(session_state);
}

Link::Link(std::shared_ptr<sdk::Backend> backend) : backend_(std::move(backend)) {}

// Joins the closers that are left, so this can block for a slow teardown; destroying a joinable
// std::thread would terminate the program.
Link::~Link() {
  session_.reset();
  for (auto& closer : closers_) closer.thread.join();
}

void Link::open(Hooks& hooks) {
  sdk::Backend& b = *backend_;
  const sdk::Instance handle = b.create(hooks.local_tempo());
  b.audio_set_peer_name(handle, "VORN");
  auto instance = std::make_shared<sdk::AblLink>(backend_, handle);
  session_ = std::make_unique<mac::Session>(std::move(instance), b.create_session_state());
  session_->capture();
  // A loop that is already playing gives the timeline its beat before Link is enabled below.
  if (const auto beat = hooks.playing_beat(mono_ns())) {
    b.request_beat_at_time(session_->session_state, *beat, session_->clock(), bar_beats);
    session_->commit();
  }
  b.enable(handle, true);
}

// Needs an open session.
void Link::close(Hooks& hooks) {
  hooks.adjust_phase(0.0);
  sdk::Backend& b = *backend_;
  b.audio_enable_link_audio(session_->instance->handle(), false);
  b.enable(session_->instance->handle(), false);
  // Threads that have finished are joined here, so switching often keeps few.
  std::erase_if(closers_, [](Closer& c) {
    if (!c.done->load(std::memory_order_acquire)) return false;
    c.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<mac::Session> closing(std::move(session_));
  try {
    std::thread thread([closing, done]() mutable {
      vorn_base::set_current_thread_name("vorn-link-close");
      closing.reset();
      // Set after the release, so a closer seen as done can be joined without waiting for a
      // teardown.
      done->store(true, std::memory_order_release);
    });
    closers_.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error&) {
    // No thread: the session is dropped here instead.
  }
}

// Without `enable` this only reports, and `sync` is ignored.
vorn_base::Result<vorn_base::json::Value> Link::settings(Hooks& hooks,
                                                          vorn_native_audio::lifecycle::Lifecycle& lifecycle,
                                                          std::optional<bool> enable, bool sync) {
  if (enable) {
    if (!*enable && session_) {
      stop_audio();
      hooks.disable_audio_tap();
    }
    // A start that still waits for a Link bar is stopped first; if the looper refuses, the session
    // is neither opened nor closed.
    if (session_ && session_->waiting && hooks.waiting()) {
      lifecycle.cut_output();
      if (auto r = hooks.loop_command(stop_command(), std::nullopt); !r) return std::unexpected(r.error());
    }
    if (*enable) {
      if (!session_) open(hooks);
      if (session_->sync != sync) {
        backend_->enable_start_stop_sync(session_->instance->handle(), sync);
        session_->sync = sync;
        // Transport changes up to now don't count under the new setting, as follow_transport skips
        // times not later than since.
        session_->since = session_->clock();
        session_->capture();
        session_->read_playing();
      }
    } else if (session_) {
      close(hooks);
    }
  }
  return report(hooks);
}

vorn_base::Result<> Link::set_audio(Hooks& hooks, bool on) {
  if (!session_) {
    if (on) return std::unexpected(std::string(link_off_audio));
    return {};
  }
  if (!on) {
    if (session_->audio) {
      stop_audio();
      hooks.disable_audio_tap();
    }
    return {};
  }
  if (session_->audio) return {};
  // The tap is on before the send starts, so a failed start has to switch it off again.
  auto source = hooks.enable_audio_tap();
  if (!source) return std::unexpected(std::move(source).error());
  auto counters = audio::SendMix::start(session_->instance, std::move(*source), bar_beats);
  if (!counters) {
    hooks.disable_audio_tap();
    return std::unexpected(std::move(counters).error());
  }
  session_->audio = std::move(*counters);
  return {};
}

// The send thread sees the flag, tears its sink down and ends by itself.
void Link::stop_audio() {
  if (!session_->audio) return;
  // Moving the pointer out makes the report show audio as off at once and lets set_audio start a
  // new send while the old thread is still ending.
  const std::shared_ptr<audio::Counters> counters = std::move(session_->audio);
  counters->stop.store(true, std::memory_order_release);
}

vorn_base::Result<> Link::pump(Hooks& hooks, vorn_native_audio::lifecycle::Lifecycle& lifecycle, bool follow) {
  if (!session_) return {};
  mac::Session& s = *session_;
  sdk::Backend& b = *backend_;
  const std::int64_t now = s.clock();
  if (now - s.polled_at < poll_micros) return {};
  s.polled_at = now;
  const std::uint64_t previous = s.peers;
  s.peers = b.num_peers(s.instance->handle());
  if (s.peers == 0) {
    if (previous > 0) hooks.adjust_phase(0.0);
    return {};
  }
  s.capture();
  // Saved before read_playing replaces them: follow_transport compares the last poll with this
  // one.
  const bool p0 = s.playing;
  const std::int64_t t0 = s.playing_at;
  s.read_playing();
  if (previous == 0) s.since = now;
  // since keeps moving while not following, so switching it on replays no old start or stop.
  if (!follow) {
    s.since = now;
    return {};
  }
  const double tempo = b.tempo(s.session_state);
  if (!usable(tempo)) return {};
  const double scale = scale_for(tempo);
  const double target = std::min(std::max(tempo * scale, 40.0), 220.0);
  if (std::abs(hooks.local_tempo() - target) > 0.0001) {
    if (auto r = hooks.set_loop_tempo(target); !r) return r;
  }
  if (previous > 0 && s.sync) {
    if (auto r = follow_transport(hooks, lifecycle, p0, t0, now); !r) return r;
  }
  if (session_ && hooks.has_state() && hooks.mode() == "playing") align(hooks, scale);
  return {};
}

vorn_base::Result<> Link::follow_transport(Hooks& hooks, vorn_native_audio::lifecycle::Lifecycle& lifecycle, bool p0,
                                           std::int64_t t0, std::int64_t now) {
  mac::Session& s = *session_;
  const bool p = s.playing;
  const std::int64_t t = s.playing_at;
  // Skips a change too far ahead, one no newer than since, and one already seen. With since 100, a
  // start at 120 is followed if the last poll held a start at 90, but not on the next poll, when
  // t0 is 120.
  if (t > saturating_add(now, horizon_micros) || t <= s.since || (p == p0 && t0 >= s.since)) return {};
  const std::string mode = hooks.mode();
  if (p && mode == "recording") {
    if (auto r = start(hooks, t); !r) return r;
    // Marks the wait as Link's, which lets settings cancel it.
    s.waiting = hooks.waiting();
    if (!hooks.has_state()) return {};
    if (hooks.mode() == "playing") {
      const std::uint64_t mono_now = mono_ns();
      std::uint64_t at = mono_now;
      // A start already past resumes output from its own moment: 2,000 µs behind is 2,000,000 ns
      // before mono_now, and never below 0.
      if (t < now) {
        const auto behind = static_cast<Wide>(now - t) * 1000u;
        at = behind >= mono_now ? 0 : mono_now - static_cast<std::uint64_t>(behind);
      }
      lifecycle.resume_output_after(at);
    }
    return {};
  }
  if (!p && mode == "playing") {
    lifecycle.cut_output();
    if (auto r = hooks.loop_command(stop_command(), std::nullopt); !r) return r;
  }
  return {};
}

// Starts the loop on the first bar line at or after `earliest` that also leaves the looper its
// lead. An unusable tempo or a bar beyond the horizon returns success with nothing started, so
// callers look at the mode afterwards.
vorn_base::Result<> Link::start(Hooks& hooks, std::int64_t earliest) {
  mac::Session& s = *session_;
  sdk::Backend& b = *backend_;
  const double tempo = b.tempo(s.session_state);
  if (!usable(tempo)) return {};
  const double scale = scale_for(tempo);
  // One loop bar in Link beats: with scale 0.5, four loop beats span 8.
  const double q = bar_beats / scale;
  const std::int64_t link_now = s.clock();
  const std::uint64_t mono_now = mono_ns();
  double lead_micros = std::ceil((hooks.start_lead() + 0.005) * 1e6);
  // Casting NaN or an out-of-range double to an integer is undefined, so both are caught before
  // the cast.
  if (std::isnan(lead_micros)) lead_micros = 0.0;
  const std::int64_t lead = lead_micros >= 9.2e18    ? i64_max
                            : lead_micros <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                                     : static_cast<std::int64_t>(lead_micros);
  earliest = std::max(saturating_add(link_now, lead), earliest);
  const double beat = b.beat_at_time(s.session_state, earliest, q);
  // Beat 5.2 with q 4 gives 8; a beat exactly on a bar stays there.
  const double start_beat = std::ceil(beat / q) * q;
  const std::int64_t start_time = b.time_at_beat(s.session_state, start_beat, q);
  const std::int64_t ahead = start_time - link_now;
  if (ahead < 0 || ahead >= horizon_micros + 1) return {};
  const std::uint64_t at = mono_after(mono_now, ahead);
  if (auto r = hooks.play_at(at); !r) return r;
  // align adds this to the Link beat, so a loop that isn't at beat 0 on the bar line keeps its
  // place.
  s.offset = hooks.playing_beat(at).value_or(0.0);
  return {};
}

void Link::align(Hooks& hooks, double scale) {
  if (hooks.waiting()) return;
  mac::Session& s = *session_;
  const std::int64_t now = s.clock();
  const auto local = hooks.playing_beat(mono_ns());
  if (!local) return;
  const double link_beat = backend_->beat_at_time(s.session_state, now, bar_beats / scale);
  // All in loop beats: Link beat 10 at scale 0.5 is 5, and with offset 0 and the loop at 4.75 the
  // trim is 0.25.
  hooks.adjust_phase(phase_error(link_beat * scale + s.offset - *local + 2.0));
}

void Link::announce_playing(bool playing) {
  mac::Session& s = *session_;
  s.capture();
  // The same time is announced below, so follow_transport won't take this change for a peer's.
  s.since = s.clock();
  backend_->set_is_playing(s.session_state, playing, s.since);
  s.read_playing();
  s.commit();
}

vorn_base::Result<> Link::local(Hooks& hooks, const looper::Command& command, std::uint64_t gesture) {
  VORN_INVARIANT(session_ != nullptr, "a local looper command with Link off");
  mac::Session& s = *session_;
  // Read before the command runs, since what is announced depends on the change of mode.
  const std::string before = hooks.mode();
  const bool play = is_play(command);
  const bool stop = is_stop(command);
  if (play || stop) {
    s.waiting = false;
    s.since = s.clock();
  }
  // Among peers a start waits for the session's next bar, so the loop's beat
  // sits on the shared timeline; from "recording" the recording ends there.
  if (play && before != "playing" && s.peers > 0) {
    s.capture();
    // An earliest of 0 leaves the lead as the only bound; the command itself isn't sent to the
    // looper.
    if (auto r = start(hooks, 0); !r) return r;
  } else {
    if (auto r = hooks.loop_command(command, gesture); !r) return r;
    const bool plays = hooks.mode() == "playing";
    // With no peers to respect, the timeline takes the loop's beat instead, so the two agree and
    // offset is 0.
    if (play && plays && s.peers == 0) {
      s.capture();
      backend_->request_beat_at_time(s.session_state, hooks.playing_beat(mono_ns()).value_or(0.0), s.clock(),
                                     bar_beats);
      s.commit();
      s.offset = 0.0;
    }
    if (stop && before == "playing" && !plays && s.sync) announce_playing(false);
  }
  // A start that waits for its bar is announced when it is made.
  const bool starts = hooks.mode() == "playing" || (before == "recording" && hooks.waiting());
  // Checked against the mode because start can succeed without starting anything.
  if (play && before != "playing" && starts && s.sync) announce_playing(true);
  return {};
}

void Link::local_tempo(double bpm) {
  if (!session_) return;
  session_->capture();
  // Takes effect from the current clock.
  backend_->set_tempo(session_->session_state, bpm, session_->clock());
  session_->commit();
}

vorn_base::json::Value Link::report(Hooks& hooks) const {
  namespace json = vorn_base::json;
  json::Value out = json::Value::object();
  out["enabled"] = session_ != nullptr;
  out["syncStartStop"] = session_ ? session_->sync : false;
  // The count from the last poll, not a fresh one.
  out["peers"] = session_ ? session_->peers : 0;
  out["tempo"] = hooks.local_tempo();
  out["waiting"] = hooks.waiting();
  const audio::Counters* sent = session_ ? session_->audio.get() : nullptr;
  out["audioEnabled"] = sent != nullptr;
  out["audioSending"] = sent != nullptr && audio::sending(*sent, mono_ns());
  out["audioFrames"] = sent ? sent->frames.load(std::memory_order_relaxed) : 0;
  out["audioDropped"] = sent ? sent->dropped.load(std::memory_order_relaxed) : 0;
  if (session_) {
    out["clockMicros"] = session_->clock();
    const auto beat = hooks.playing_beat(mono_ns());
    // Null also when Link is on but the looper has no playing beat.
    out["beat"] = beat ? json::Value(*beat) : json::Value(nullptr);
  } else {
    out["clockMicros"] = nullptr;
    out["beat"] = nullptr;
  }
  return out;
}

}  // namespace vorn_native_window::link
