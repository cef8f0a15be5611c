// The small operations through which the Link session locks the looper to
// its timeline: instants on the audio clock, a start at an instant, the
// looper's beat at an instant, a phase trim, and the lead a start must leave.
#include <algorithm>
#include <cmath>
#include <optional>

#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/loop_host/effects.h"

namespace vorn_native_audio::control {

namespace lp = vorn_core::looper;

namespace {

double larger(double a, double b) { return std::isnan(a) || std::isnan(b) ? a : std::max(a, b); }

}  // namespace

void Host::attach_output_clock(std::shared_ptr<const audio_input::clock::AnchorCell> anchor) {
  if (loop_) loop_->output_clock = std::move(anchor);
}

double Host::audio_time_at(std::uint64_t instant) const {
  const double latency = static_cast<double>(port_.shared()->monitor_latency.load(std::memory_order_relaxed));
  if (loop_) {
    if (const auto t = loop_->anchored_time(instant, latency)) return *t;
  }
  const double rate = static_cast<double>(sample_rate_);
  __extension__ using Wide = __int128;
  const double since = static_cast<double>(static_cast<Wide>(instant) - static_cast<Wide>(audio_input::clock::mono_ns()));
  return since / 1e9 + now() - latency / rate;
}

std::optional<double> Host::loop_begin_time() const {
  if (!loop_ || !loop_->start_at_ns) return std::nullopt;
  const double latency = static_cast<double>(port_.shared()->monitor_latency.load(std::memory_order_relaxed));
  const auto t = loop_->anchored_time(static_cast<std::uint64_t>(*loop_->start_at_ns), latency);
  if (!t || !(now() - *t <= 1.0)) return std::nullopt;
  return t;
}

double Host::link_start_lead() const {
  const double b = static_cast<double>(port_.shared()->device_frames.load(std::memory_order_relaxed));
  const double r = static_cast<double>(sample_rate_);
  const double latency = static_cast<double>(port_.shared()->monitor_latency.load(std::memory_order_relaxed));
  const double d = loop_ ? loop_->output_delay() : 0.0;
  return b / r + std::max(b - 256.0, 0.0) / std::max(r, 1.0) + 0.012 + latency / r + d;
}

Result<> Host::link_play(std::uint64_t instant) {
  const double t = larger(audio_time_at(instant), now() + live_lead());
  if (loop_ && !loop_->disposed && loop_->publication && loop_->publication->state == lp::Mode::Recording) {
    // The recording ends on the bar the loop is to start on (see `finish_at`).
    loop_->finish_at = loop_host::LoopHost::LinkFinish{t, loop_->recording_pass};
    return {};
  }
  VORN_TRY(played, loop_command(lp::Command::PlayAt{t}));
  (void)played;
  return {};
}

Result<> Host::finish_on_link_bar() {
  if (!loop_ || !loop_->finish_at) return {};
  // Only while the recording it was set for still runs: a Stop, Record or
  // any command that ended the pass meanwhile has the last word, and a pass
  // begun since then is not the one the bar was asked for.
  const auto link_bar = loop_->link_finish();
  if (!link_bar) {
    loop_->finish_at.reset();
    return {};
  }
  const double at = *link_bar;
  // Early enough that the clock has not yet passed the bar less the looper's
  // lead, however long a tick waits for the next.
  if (now() + live_lead() + 0.05 < at) return {};
  loop_->finish_at.reset();
  // A pass with no take yet (still counting in, or no key played and no
  // audio begun) is not finished: that would end the recording under the
  // keys about to be played, and empty a loop that holds nothing else. It
  // records on, and the take closes when the player ends it.
  const auto asked = [&](lp::Query::Kind kind) { return run_loop(lp::Command::Query{lp::Query{kind, 0}}); };
  auto phase = asked(lp::Query::Kind::Phase);
  if (!phase) return std::unexpected(std::move(phase.error()));
  if (const auto* p = std::get_if<lp::Response::Phase>(&phase->kind); p && p->value == lp::Phase::CountIn) return {};
  auto pass = run_loop(lp::Command::Pass{});
  if (!pass) return std::unexpected(std::move(pass.error()));
  auto take = asked(lp::Query::Kind::AudioTake);
  if (!take) return std::unexpected(std::move(take.error()));
  const auto* notes = std::get_if<lp::Response::PassNotes>(&pass->kind);
  const auto* audio = std::get_if<lp::Response::Take>(&take->kind);
  if ((!notes || notes->notes.empty()) && (!audio || !audio->id)) return {};
  // The looper's clock reads the bar's time (less the looper's own output
  // lead, by which a restart sounds its beat 0 later) from here until then,
  // so the loop's beat 0 is the bar and no later tick reads time going back.
  loop_->clock_floor = at - loop_host::looper_settings().output_lead;
  auto finished = loop_command(lp::Command::Finish{});
  if (!finished) return std::unexpected(std::move(finished.error()));
  if (finished->notice) return std::unexpected(std::move(*finished->notice));
  return {};
}

std::optional<double> Host::link_playing_beat(std::uint64_t instant) const {
  if (!loop_) return std::nullopt;
  return loop_->looper.unwrapped_beat_at(audio_time_at(instant), loop_->tempo);
}

void Host::link_adjust_phase(double offset) {
  if (loop_) loop_->looper.trim_playback_rate(now(), loop_->tempo, offset);
}

}  // namespace vorn_native_audio::control
