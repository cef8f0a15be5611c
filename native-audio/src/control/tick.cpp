/*
 * Runs the host's periodic work: pump takes in results, fires due audio events and wall timers,
 * then brings dependent state up to date. Two clocks are involved. The time passed to pump decides
 * when timers fire, while now() follows the audio position and decides when scheduled notes and
 * voice ends are due. A voice timer that fires ahead of the audio is held and tried again on later
 * pumps. The demo sequencer hangs on the same timers: its tick enters sequence, which trades
 * effects and answers until Done. An error ends the pump at that step.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "base/src/overloaded.h"
#include "core/src/exported/helpers.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace json = vorn_base::json;
namespace demo = vorn_core::demo;
namespace timers = vorn_core::timers;

namespace {

// A missing time becomes an explicit null, so the key stays in the event.
json::Value optional_time(const std::optional<double>& at) { return at ? json::Value(*at) : json::Value(nullptr); }

using vorn_base::Overloaded;

}  // namespace

// The audio clock in seconds: position 96000 at a rate of 48000 gives 2.0. It advances only as the
// position does, so it can lag the control clock.
double Host::now() const noexcept {
  const double frames = static_cast<double>(port_.shared()->position.load(std::memory_order_acquire));
  return frames / static_cast<double>(sample_rate_);
}

// The parameter is the control clock and hides the method of the same name, which is why the audio
// clock is read as this->now() in here.
Result<> Host::pump(double now) {
  // A fault in the visual stream is returned on each pump until the host has stopped; after that,
  // pumps carry on with the remaining steps.
  if (!stopped() && visuals_ && visuals_->fault()) return std::unexpected(std::string(*visuals_->fault()));
  // Needs the previous control time to work out how much has elapsed, so it must run before the
  // next line overwrites it.
  expression_.step(now - control_seconds_);
  // Timers created further down count from this value, because timer() reads it as their starting
  // point.
  control_seconds_ = now;
  if (auto r = collect(); !r) return r;
  if (audio_tracks_) audio_tracks_->pump(this->now());
  if (auto r = resend_strips(); !r) return r;
  if (auto r = due(this->now()); !r) return r;
  if (auto r = chords_tick(); !r) return r;
  if (auto r = pump_recall(); !r) return r;
  if (auto r = finish_on_link_bar(); !r) return r;
  // Held voice ends go before newly due timers. One held in the loop below therefore waits at
  // least until the next pump.
  if (auto r = release_held_timers(); !r) return r;
  // Timers are taken one at a time because handling one can add or remove others, as when a voice
  // ends and drops its remaining timers.
  while (true) {
    auto popped = timers_.pop_due(now);
    if (!popped) return std::unexpected(std::string(timers::text(popped.error())));
    if (!*popped) break;
    const TimerKind kind = (*popped)->second;
    if (std::holds_alternative<timer::Sequence>(kind)) {
      if (auto r = sequence(demo::Tick{}); !r) return r;
    } else if (const auto* voice = std::get_if<timer::Voice>(&kind)) {
      if (auto r = voice_timer(voice->voice, (*popped)->first); !r) return r;
    } else if (std::holds_alternative<timer::LoopTick>(kind)) {
      // A tick whose follow-up failed still moved the loop on: its text is
      // the tick's, and the next tick runs as usual.
      auto ticked = loop_command(vorn_core::looper::Command::Tick{});
      if (!ticked) return std::unexpected(std::move(ticked.error()));
      if (ticked->notice) return std::unexpected(std::move(*ticked->notice));
    } else if (std::holds_alternative<timer::Metro>(kind)) {
      if (auto r = metro_tick(); !r) return r;
    }
  }
  // The click's beat moves by itself only while the metronome or the loop
  // runs; otherwise it changes with commands alone, which refresh it, and an
  // idle tick stays free of allocation.
  if (click_host_.running ||
      (loop_ && loop_->publication && loop_->publication->phase >= vorn_core::looper::Phase::Playing))
    if (auto r = refresh_click(); !r) return r;
  if (auto r = sync_drum_kit(); !r) return r;
  if (auto r = sync_drum_samples(); !r) return r;
  // Placed after the timer loop because a sequencer tick there may be what finishes the demo; the
  // host then stops in the same pump. An interactive host stays up.
  if (!interactive_ && !stopped() && demo_.state() == demo::State::Finished) stop("finished");
  // Once per tick: unused customs give up their slots while more than eight
  // are resident or wanted.
  sync_residency();
  if (auto r = flush_instrument_follow(); !r) return r;
  if (interactive_) {
    sync_racks();
    if (auto r = sync_volume_lanes(); !r) return r;
  }
  if (auto r = sync_track_sounds(); !r) return r;
  // Built here, off any request, so the view is ready when asked for.
  if (interactive_) (void)rack_state();
  // Goes last so that an owed replay shows the voices and lights as the steps above left them.
  if (visuals_) visuals_->flush(port_.shared()->position.load(std::memory_order_acquire), control_seconds_);
  return {};
}

// A voice's timer stands for a moment of its own audio (its release's end),
// set on the control clock from the audio clock at the time. A renderer that
// has since fallen behind the control clock has not played that moment yet,
// and ending the voice now would cut off what it still sounds.
Result<> Host::voice_timer(std::uint32_t voice, std::uint32_t id) {
  std::optional<double> due;
  if (const auto view = session_->get(voice)) due = (*view)->timer_due(id);
  // With the end due at 2.00 and the audio at 1.95, the timer is put aside until the audio reaches
  // 2.00. A voice that is gone, or a timer without a recorded moment, goes straight on.
  if (due && now() < *due) {
    bus_.held_voice_timers.push_back({voice, id, *due});
    return {};
  }
  return voice_timer_due(voice, id);
}

// Shared by timers that fire on time and those released from holding. The id is struck off the
// voice's list before the command runs, as it has been used up, and an emptied list is removed so
// the map keeps only voices with timers outstanding.
Result<> Host::voice_timer_due(std::uint32_t voice, std::uint32_t id) {
  if (const auto found = bus_.voice_timers.find(voice); found != bus_.voice_timers.end()) {
    std::erase(found->second, id);
    if (found->second.empty()) bus_.voice_timers.erase(found);
  }
  return voice_command(voice, vorn_audio_control::session::VoiceRequest::timer_due());
}

Result<> Host::release_held_timers() {
  // A voice command may clear or end other held timers: look again from the
  // start after each.
  for (;;) {
    const double audio = now();
    // Written as "not before due", so a due time that is not a number counts as ready instead of
    // being held for good.
    const auto ready = std::ranges::find_if(bus_.held_voice_timers, [&](const bus_host::HeldTimer& t) { return !(audio < t.due); });
    if (ready == bus_.held_voice_timers.end()) return {};
    // Copied and erased before the command, which may alter the list and invalidate the iterator.
    const bus_host::HeldTimer t = *ready;
    bus_.held_voice_timers.erase(ready);
    if (auto r = voice_timer_due(t.voice, t.id); !r) return r;
  }
}

// A Voice timer fires once after the delay. The other kinds repeat at their own interval and
// ignore the delay argument.
Result<std::uint32_t> Host::timer(TimerKind kind, double delay) {
  const auto made = std::visit(
      Overloaded{
          [&](const timer::Voice&) { return timers_.once(kind, control_seconds_, delay); },
          [&](const auto& repeating) { return timers_.repeating(kind, control_seconds_, repeating.interval); },
      },
      kind);
  if (!made) return std::unexpected(std::string(timers::text(made.error())));
  return *made;
}

// Replaces the whole timer set, so timers pending before the call are lost.
void Host::set_last_timer_id_for_test(std::uint32_t id) { timers_ = timers::Timers<TimerKind>(id); }

// Derives the owner label under which the entry is filed. Chord notes include their step, so the
// on and off of step 3 share "chord:3" and stay apart from step 4; drum hits and drum lights also
// have separate labels.
Result<> Host::schedule(std::optional<double> at, Pending pending) {
  const vorn_core::transport::Owner owner = std::visit(
      Overloaded{
          [](const pending::PressLater& p) { return vorn_core::transport::note_owner(p.owner); },
          [](const pending::ReleaseLater& p) { return vorn_core::transport::note_owner(p.owner); },
          [](const pending::DrumHit&) { return vorn_core::transport::Owner("drums"); },
          [](const pending::DrumLightOff&) { return vorn_core::transport::Owner("drum-lights"); },
          [](const pending::ChordNoteOn& p) { return vorn_core::transport::Owner("chord:" + std::to_string(p.step)); },
          [](const pending::ChordNoteOff& p) { return vorn_core::transport::Owner("chord:" + std::to_string(p.step)); },
      },
      pending);
  return schedule_owned(at, std::move(pending), owner);
}

// Runs one sequencer command to its end. Each effect is carried out by answer, and its result
// feeds the next advance; the first advance gets a blank answer.
Result<> Host::sequence(demo::Command command) {
  demo::Operation op = demo::Sequencer::begin(std::move(command));
  demo::Answer answer;
  while (true) {
    const demo::Effect effect = demo_.advance(op, answer);
    bool done = false;
    VORN_TRY(next, this->answer(effect, done));
    // Checked before the answer is kept, since the one that comes with Done is only a placeholder.
    if (done) return {};
    answer = next;
  }
}

Result<demo::Answer> Host::answer(const demo::Effect& effect, bool& done) {
  // Read once, so the event and the timing sums for one effect use the same moment.
  const double audio = now();
  return std::visit(
      Overloaded{
          [&](const demo::Clock&) -> Result<demo::Answer> { return demo::Now{audio}; },
          [&](const demo::CancelTimer& c) -> Result<demo::Answer> {
            timers_.remove(c.id);
            return demo::Answer{};
          },
          [&](const demo::NoteOn& n) -> Result<demo::Answer> {
            // The event reports the velocity as the sequencer gave it; the voice and the scheduled
            // press get the mapped value computed below.
            event(json::Value{{"kind", "note-on"},
                              {"midi", n.pitch},
                              {"velocity", n.velocity},
                              {"when", n.at},
                              {"audioTime", audio}});
            const double velocity = vorn_velocity(6, n.velocity);
            // A note far enough ahead gets its voice now, so it starts on time.
            std::optional<std::uint32_t> voice;
            // Needs more than 2 ms of lead and a free voice. Otherwise the press is scheduled
            // without a prepared voice.
            if (n.at > audio + 0.002 && voice_capacity_available()) {
              const std::uint64_t frames = port_.shared()->device_frames.load(std::memory_order_relaxed);
              // The comparison keeps the unsigned subtraction from wrapping: 128 frames give 0
              // spare, not a huge number.
              const double spare = static_cast<double>(frames > 256 ? frames - 256 : 0);
              // With 1024 device frames at 48000, spare is 768 frames or 16 ms, so the earliest
              // start is 28 ms from now. A note 10 ms ahead is moved to 28 ms, while one 100 ms
              // ahead keeps its time.
              const double earliest = audio + spare / static_cast<double>(std::max<std::uint32_t>(sample_rate_, 1)) + 0.012;
              const double start = std::isnan(earliest) ? n.at : std::max(n.at, earliest);
              VORN_TRY(built, instrument_for(std::nullopt));
              VORN_TRY(id, build_voice_with(built, vorn_core::note_bus::Owner::demo(), n.pitch, velocity, start,
                                            accompaniment_volume_));
              voice = id;
            }
            auto scheduled =
                schedule(n.at, pending::PressLater{n.pitch, velocity, vorn_core::note_bus::Owner::demo(), voice});
            if (!scheduled) return std::unexpected(std::move(scheduled.error()));
            return demo::Answer{};
          },
          [&](const demo::NoteOff& n) -> Result<demo::Answer> {
            event(json::Value{
                {"kind", "note-off"}, {"midi", n.pitch}, {"when", optional_time(n.at)}, {"audioTime", audio}});
            auto scheduled = schedule(n.at, pending::ReleaseLater{n.pitch, vorn_core::note_bus::Owner::demo(), n.at});
            if (!scheduled) return std::unexpected(std::move(scheduled.error()));
            return demo::Answer{};
          },
          [&](const demo::CancelFrom& c) -> Result<demo::Answer> {
            auto cancelled = cancel_source("demo", c.time);
            if (!cancelled) return std::unexpected(std::move(cancelled.error()));
            return demo::Answer{};
          },
          [&](const demo::Report& r) -> Result<demo::Answer> {
            event(json::Value{{"kind", "state"}, {"state", demo::name(r.state)}, {"audioTime", audio}});
            return demo::Answer{};
          },
          [&](const demo::Timer& t) -> Result<demo::Answer> {
            // The period is in milliseconds and the timer wants seconds, so 25 becomes 0.025. The
            // zero delay has no effect on a repeating kind.
            VORN_TRY(id, timer(timer::Sequence{t.period / 1000.0}, 0.0));
            return demo::TimerId{id};
          },
          [&](const demo::Fail& f) -> Result<demo::Answer> {
            return std::unexpected(std::string("Sequencer error: ") + demo::name(f.error));
          },
          [&](const demo::Done&) -> Result<demo::Answer> {
            done = true;
            return demo::Answer{};
          },
      },
      effect);
}

}  // namespace vorn_native_audio::control
