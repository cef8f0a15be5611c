/*
 * Turns each command into a queue of small steps and runs them one at a time, so that work can
 * pause wherever the host has to act. begin queues the first step; advance pops steps and calls
 * run until one yields an effect, and a step pushes its successors to the front. Position,
 * sounding pitches and queued notes live in the Sequencer and outlast an operation, while the
 * Operation holds its own steps and the score it brings. After a Clock or Timer effect the next
 * advance must carry the answer, because the following step requires it.
 */
#include "core/src/demo/sequencer.h"

#include <algorithm>
#include <cmath>

#include "base/src/invariant.h"

namespace vorn_core::demo {

namespace {


double clock_of(Answer& a) {
  const Now* now = std::get_if<Now>(&a);
  VORN_INVARIANT(now, "clock reply required");
  a = std::monostate{};
  return now->time;
}

}  // namespace

const char* name(State s) noexcept {
  switch (s) {
    case State::Idle: return "Idle";
    case State::Loading: return "Loading";
    case State::Playing: return "Playing";
    case State::Finished: return "Finished";
  }
  return "Idle";
}

const char* name(Error e) noexcept { return e == Error::InvalidTempo ? "InvalidTempo" : "EmptyScore"; }

Operation Sequencer::begin(Command command) {
  Operation op;
  using K = Operation::Step::Kind;
  if (auto* s = std::get_if<Stop>(&command)) {
    op.push_front({K::Stop, s->finished});
  } else if (std::holds_alternative<Load>(command)) {
    op.push_front({K::Load});
  } else if (auto* p = std::get_if<Play>(&command)) {
    op.score_ = std::move(p->score);
    op.push_front({K::Play});
  } else if (std::holds_alternative<Tick>(command)) {
    op.push_front({K::Tick});
  } else {
    op.silent_ = true;
    op.push_front({K::Stop, false});
  }
  return op;
}

// An empty result from run means the step needed nothing from the host, so the loop goes straight
// on. A Fail drops the steps still waiting, and the next call returns Done.
Effect Sequencer::advance(Operation& op, Answer answer) {
  while (!op.steps_.empty()) {
    const Operation::Step step = op.steps_.front();
    op.steps_.pop_front();
    if (auto effect = run(op, step, answer)) {
      if (std::holds_alternative<Fail>(*effect)) op.steps_.clear();
      return *effect;
    }
  }
  return Done{};
}

std::optional<std::tuple<double, double, double>> Sequencer::beat_grid() const {
  if (state_ != State::Playing || !score_ || !score_->beats_per_bar || *score_->beats_per_bar == 0.0)
    return std::nullopt;
  return std::make_tuple(start_, score_->tempo, *score_->beats_per_bar);
}

// Relies on the events being in time order: a last beat of 8 at tempo 120 gives 8 * 60 / 120 = 4
// seconds.
double Sequencer::duration() const {
  if (!score_ || score_->events.empty()) return 0.0;
  return score_->events.back().beat * 60.0 / score_->tempo;
}

// Without a score this still reports, with a duration of 0; a score that has no events fails
// instead.
Effect Sequencer::report(double position) {
  if (score_ && score_->events.empty()) return Fail{Error::EmptyScore};
  return Report{position, duration(), state_};
}

Sequencer::Sounding* Sequencer::find(double pitch) {
  for (auto& s : sounding_)
    if (s.pitch == pitch) return &s;
  return nullptr;
}

// Keeps one entry per pitch: a pitch that already sounds takes the new velocity and holds its
// place and serial.
void Sequencer::sound(double pitch, double velocity) {
  if (Sounding* s = find(pitch)) {
    s->velocity = velocity;
    return;
  }
  sounding_.push_back({pitch, velocity, ++serial_});
}

void Sequencer::silence(double pitch) {
  std::erase_if(sounding_, [&](const Sounding& s) { return s.pitch == pitch; });
}

// Records a change still ahead of the tick together with the pitch's state before it, so that
// StopRewind can undo it. It must run before sound or silence alters the entry that `before`
// points at.
void Sequencer::queue(double at, double tick_time, double pitch, std::size_t event, const Sounding* before) {
  if (at > tick_time) queued_.push_back({before != nullptr, before ? before->velocity : 0.0, at, pitch, event});
}

std::optional<Effect> Sequencer::run(Operation& op, Operation::Step step, Answer& answer) {
  using K = Operation::Step::Kind;
  switch (step.kind) {
    case K::Stop:
      ++generation_;
      // Queued before the return, so the stop carries on once the host has cancelled the timer.
      op.push_front({K::StopQueued, step.finished});
      if (timer_armed_) {
        timer_armed_ = 0;
        return CancelTimer{timer_id_};
      }
      return std::nullopt;
    case K::StopQueued:
      if (queued_.empty()) {
        op.push_front({K::StopRelease, step.finished});
        return std::nullopt;
      }
      op.push_front({K::StopRewind, step.finished});
      return Clock{};
    case K::StopRewind: {
      const double t = clock_of(answer);
      // Newest first, so each pitch ends as it was before its oldest cancelled note.
      std::optional<std::size_t> first;
      for (auto it = queued_.rbegin(); it != queued_.rend(); ++it) {
        // Entries due by now have taken effect and are not undone.
        if (!(it->at > t)) continue;
        if (it->had_previous) {
          sound(it->pitch, it->previous);
        } else {
          silence(it->pitch);
        }
        // The loop runs backwards, so the last value written belongs to the earliest cancelled
        // event, where next_event_ resumes.
        first = it->event;
      }
      if (first) next_event_ = *first;
      queued_.clear();
      op.push_front({K::StopRelease, step.finished});
      return CancelFrom{t};
    }
    case K::StopRelease:
      // A step can return just one effect, so this one releases a single pitch and queues itself
      // again until none is left.
      if (!sounding_.empty()) {
        const double pitch = sounding_.front().pitch;
        sounding_.erase(sounding_.begin());
        op.push_front({K::StopRelease, step.finished});
        return NoteOff{std::nullopt, pitch};
      }
      op.push_front({K::StopReport, step.finished});
      return std::nullopt;
    case K::StopReport:
      state_ = step.finished ? State::Finished : State::Idle;
      if (op.silent_) return std::nullopt;
      return report(score_ ? std::max(last_clock_ - start_, 0.0) : 0.0);
    case K::Load:
      // Stop and Load both advance generation_, so the recorded number stops being the latest once
      // either runs again.
      op.loaded_ = ++generation_;
      state_ = State::Loading;
      return report(0.0);
    case K::Play: {
      // A missing score counts as tempo 0 and is refused here, before score_ is replaced.
      const double tempo = op.score_ ? op.score_->tempo : 0.0;
      // Such a tempo gives no note times, and the ticks would go on for ever.
      if (!(tempo > 0.0)) return Fail{Error::InvalidTempo};
      score_ = std::move(op.score_);
      next_event_ = 0;
      op.push_front({K::PlayStart});
      return Clock{};
    }
    case K::PlayStart:
      // The first beat lies 0.05 s ahead of the clock: a reply of 10.0 gives a start of 10.05.
      start_ = clock_of(answer) + 0.05;
      op.push_front({K::PlayClock});
      return Clock{};
    case K::PlayClock:
      last_clock_ = clock_of(answer);
      // No position has the whole second -1, so the first tick's report is not held back as a
      // repeat.
      last_second_ = -1.0;
      state_ = State::Playing;
      op.push_front({K::PlayTimer});
      return report(0.0);
    case K::PlayTimer:
      op.push_front({K::PlayArmed});
      return Timer{interval_};
    case K::PlayArmed: {
      const TimerId* id = std::get_if<TimerId>(&answer);
      VORN_INVARIANT(id, "timer reply required");
      timer_armed_ = 1;
      timer_id_ = id->id;
      answer = std::monostate{};
      return std::nullopt;
    }
    case K::Tick:
      op.push_front({K::TickClock});
      return Clock{};
    case K::TickClock: {
      const double t = clock_of(answer);
      // last_clock_ keeps the previous tick's time on this path, so the stop reports the position
      // from before the stall.
      if (t - last_clock_ > 0.5) {  // the host stalled
        op.push_front({K::Stop, false});
        return std::nullopt;
      }
      last_clock_ = t;
      while (!queued_.empty() && queued_.front().at <= t) queued_.pop_front();
      if (!score_) return Fail{Error::EmptyScore};
      op.prepend({K::TickSchedule, false, t}, {K::TickReport, false, t});
      return std::nullopt;
    }
    case K::TickSchedule: {
      const double spb = 60.0 / score_->tempo;
      // The end of the window in beats. At tempo 120 a beat lasts 0.5 s; with start_ 10.05 and a
      // tick at 10.2 this is (10.2 + 0.1 - 10.05) / 0.5 = 0.5, so events up to beat 0.5 go out.
      const double horizon = (step.time + lead_ - start_) / spb;
      const auto& events = score_->events;
      while (next_event_ < events.size() && events[next_event_].beat <= horizon) {
        const std::size_t index = next_event_++;
        const ScoreEvent& e = events[index];
        const double at = start_ + e.beat * spb;
        // A sounding pitch is ended first, whether the event starts or ends it. For a start,
        // TickNoteOn then handles the same event before scheduling resumes.
        if (Sounding* s = find(e.pitch)) {
          if (e.on) op.prepend({K::TickNoteOn, false, step.time, index}, {K::TickSchedule, false, step.time});
          else op.push_front({K::TickSchedule, false, step.time});
          queue(at, step.time, e.pitch, index, s);
          silence(e.pitch);
          return NoteOff{at, e.pitch};
        }
        // An event that ends a silent pitch has no effect, and the loop moves on.
        if (e.on) {
          op.push_front({K::TickSchedule, false, step.time});
          queue(at, step.time, e.pitch, index, nullptr);
          sound(e.pitch, e.velocity);
          return NoteOn{at, e.pitch, e.velocity};
        }
      }
      return std::nullopt;
    }
    case K::TickNoteOn: {
      const ScoreEvent& e = score_->events[step.event];
      const double at = start_ + e.beat * (60.0 / score_->tempo);
      // The pitch was silenced along with its NoteOff, so this entry records no previous note.
      // Undoing both entries in reverse brings the earlier note back.
      queue(at, step.time, e.pitch, step.event, find(e.pitch));
      sound(e.pitch, e.velocity);
      return NoteOn{at, e.pitch, e.velocity};
    }
    case K::TickReport: {
      // The end also waits for queued_ to empty, so the last notes come due before the stop. Until
      // then a report goes out at most once per whole second of position.
      if (next_event_ < score_->events.size() || !queued_.empty()) {
        const double position = std::max(step.time - start_, 0.0);
        if (std::floor(position) == last_second_) return std::nullopt;
        last_second_ = std::floor(position);
        return report(position);
      }
      op.push_front({K::Stop, true});
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace vorn_core::demo
