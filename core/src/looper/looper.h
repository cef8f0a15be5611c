// The looper: plays, records and edits a loop in musical time with no clock,
// timer, sound or thread of its own. The host starts each command with
// `Looper::begin_at` and calls `Operation::advance` until it finishes or
// fails; every other answer is an `Effect` the host carries out and answers
// with a `Reply` (or a `HostError`) on the next advance. One operation runs
// at a time.
//
// Threads: everything runs on the host's control thread. `Looper` is a handle
// to one shared state cell; a step uses the cell only between two host
// requests, so the synchronous methods below may be called between advances.
// Each operation allocates its coroutine frames when it starts; nothing here
// is real-time code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/result.h"
#include "core/src/looper/records.h"
#include "core/src/looper/state.h"
#include "core/src/operation/shared.h"
#include "core/src/operation/task.h"

namespace vorn_core::looper {

using Answer = std::expected<Reply, HostError>;
using Mailbox = operation::Mailbox<Effect, Answer>;
template <class T>
using Result = vorn_base::Result<T, HostError>;
using Done = std::expected<void, HostError>;
using operation::Task;

// The context every cooperative step receives. Steps are members; they take
// their inputs by value (numbers) or by reference to the caller's named
// locals, which an awaited step finishes with before its caller resumes.
struct Worker {
  std::optional<double> at;  // the host time of the command, when finite
  operation::Shared<State> state;
  operation::Shared<Mailbox> mailbox;

  // Basic requests.
  Task<Answer> effect(Effect& e);
  Task<Done> unit(Effect& e);
  Task<Result<double>> number(Effect& e);

  // Clock.
  Task<Result<double>> clock();
  Task<Result<double>> tempo();
  Task<Result<double>> bar();
  Task<Result<double>> bar_length(double length);
  Task<Result<double>> live_beat();
  Task<Result<double>> position();
  Task<Result<double>> lateness(std::optional<double> when);
  Task<Done> catch_up();

  // Transport.
  Task<Done> play(std::optional<double> at_time);
  Task<Done> stop(const std::string& notice);
  Task<Done> rewind();
  Task<Done> restart(double beat, double lead);

  // Playback.
  Task<Done> tick();
  Task<Done> advance();
  Task<Done> consume(double from, double to, double now);
  Task<Done> emit(const Event& e, double t, double now);
  Task<Done> cut();
  Task<Done> clicks();
  Task<Done> start_timer();
  Task<Done> cancel_timer();

  // Held keys.
  Task<Done> off(std::optional<double> when, double voice);
  Task<Done> clip(const std::string& id, vorn_base::TrackIndex track, double when, double offset, double until);
  Task<Done> release();
  Task<Done> sync_held(std::optional<double> beat, std::optional<double> when);
  Task<Done> sync_clips(double b, double s);
  Task<Result<double>> held_end();

  // Cycle and playhead.
  Task<Done> jump(double beat);
  Task<Done> fix_cycle();
  Task<Result<std::optional<loop_format::Span>>> bounds(const std::vector<std::size_t>& rows);

  // Publication.
  Task<Done> publish(const std::string& message);
  Task<Done> changed();
  Task<Done> changed_notice();

  // Load and dispose.
  Task<Result<bool>> load(Document& document, const std::string& notice);
  Task<Done> dispose();

  // Queries and the dispatcher.
  Task<Result<Response>> query(const Query& q);
  Task<Result<Response>> keep_phrase(Command::KeepPhrase& command);

  // Recording passes.
  Task<Done> record();
  Task<Done> record_over_drums(double count_in, double bar, std::size_t tracks);
  Task<Done> refuse_take(const Transport& kept, double kept_position);
  Task<Done> arm(double track);
  Task<Result<bool>> record_targets(std::optional<double> midi, std::optional<double> audio);
  Task<Result<std::vector<DrawnNote>>> pass();
  double record_from() const;

  // Capture and audio takes.
  Task<Done> capture(bool on, double midi, double velocity, std::optional<double> when);
  Task<Result<bool>> begin_audio();
  Task<Done> end_audio();

  // Commit and finish.
  Task<Result<double>> tolerance();
  Task<Result<bool>> commit();
  Task<Done> finish(const std::string& message);

  // Loop switch, cycle, punch and locate.
  Task<Done> locate(double beat);
  Task<Done> set_loop(bool on);
  Task<Result<bool>> set_cycle(std::optional<double> start, std::optional<double> end);
  bool set_punch(std::optional<loop_format::Span> range);

  // Drums.
  Task<Result<std::optional<double>>> drum(drum_machine::DrumEdit& edit, std::optional<std::uint64_t> gesture);
  Task<Done> drum_fill(bool on);
  Task<Result<bool>> fit_drums();
  Task<Result<bool>> fit_drums_now();
  Task<Done> consume_drums(double from, double to, double now);
  Task<Done> drums_at(double beat, double when);
  Task<Done> hit(const drum_machine::Hit& h, double beat, double when);
  Task<Done> post_hits();  // the hits in the schedule's request storage, unless there are none

  // Mute and solo.
  Task<Done> mute(double track, bool on);
  Task<Done> solo(double track, bool on);

  // Held voices follow tracks that moved.
  Task<Done> follow_places();

  // Editing (edit/): every changing step checks, files one undo step,
  // changes and announces; refusals leave no trace.
  Task<Done> empty(const std::string& message);
  Task<Done> batch_end();
  Task<Result<std::optional<std::vector<std::uint64_t>>>> paste_complete(const RegionClip& clip,
                                                                         std::optional<std::size_t> track,
                                                                         const std::optional<InstrumentId>& instrument,
                                                                         const std::string& label, double beat,
                                                                         double bar);
  bool batch_begin();
  Response::Notes notes(bool all);
  Task<Result<std::optional<double>>> add_note(double track, const AddedNote& note);
  Task<Result<bool>> edit_note(double id, const NoteChange& change);
  Task<Result<double>> edit_notes(const std::vector<NoteEdit>& edits);
  Task<Result<bool>> delete_note(double id);
  Task<Result<double>> delete_notes(const std::vector<double>& ids);
  Task<Done> quantize(double track, double grid);
  std::vector<TakeGroup> takes(double track);
  Task<Result<bool>> choose_take(double group, double take);
  Task<Result<bool>> delete_take(double group, double take);
  std::optional<std::vector<std::size_t>> members(double index);
  Task<Result<bool>> add_track();
  Task<Result<bool>> remove_track();
  Task<Result<bool>> remove_track_at(double track);
  Task<Result<bool>> rename_track(double track, const std::optional<std::string>& name);
  Task<Done> clear_track(double track);
  Task<Done> set_instrument(double track, const std::optional<InstrumentId>& instrument);
  Task<Result<bool>> set_kind(double track, loop_format::TrackKind kind);
  Task<Done> set_sound(const std::optional<loop_format::SongSound>& sound);
  Task<Result<bool>> set_rack(const loop_format::RackStrip& strip, const std::optional<loop_format::Rack>& rack,
                              std::optional<std::uint64_t> gesture);
  Task<Done> set_volume_lane(const loop_format::RackStrip& strip, const loop_format::VolumeLane& points);
  Task<Done> set_length(double length);
  Task<Done> cover(const std::vector<loop_format::LoopNote>& notes, double end);
  Task<Done> wipe(bool keep);
  Task<Done> clear();
  Task<Done> restore(Saved& saved, const std::string& message);  // takes the snapshot's layers
  Task<Done> undo();
  Task<Done> redo();
  Task<Result<Response::Regions>> regions();
  Task<Result<bool>> region_move(double index, double delta, std::optional<double> track);
  Task<Result<bool>> region_trim(double index, double start, double end);
  Task<Result<bool>> region_loop(double index, double times);
  Task<Result<bool>> region_split(double index, double beat);
  Task<Result<bool>> split_part(const std::vector<std::size_t>& rows, loop_format::Span span, double beat);
  Task<Result<bool>> region_delete(double index);
  Task<Result<std::optional<double>>> region_duplicate(double index, std::optional<double> to,
                                                       std::optional<double> track);
  Task<Result<std::optional<RegionClip>>> regions_copy(const std::vector<double>& indexes);
  Task<Result<std::optional<std::vector<std::uint64_t>>>> regions_paste(const std::optional<PastedClip>& clip,
                                                                        std::optional<double> track,
                                                                        std::optional<double> beat);
};

// The body of every operation: refuses commands on a disposed looper and runs
// the command's row of the dispatch table.
Task<Result<Response>> dispatch(Worker worker, Command command);

// A Number reply's value; any other reply is `HostError::InvalidReply`.
// Inline, as is `bar_of`: every tick asks for both.
inline Result<double> number_of(const Answer& a) {
  if (!a) return std::unexpected(a.error());
  if (const auto* n = std::get_if<Reply::Number>(&a->kind)) return n->value;
  return std::unexpected(HostError::invalid_reply());
}
// The beats per bar of a Meter reply: rounded, within 1 … 16, 4 for 0 or NaN.
inline double bar_of(double meter) {
  const double b = (meter != 0 && !std::isnan(meter)) ? std::floor(meter + 0.5) : 4.0;
  return std::clamp(b, 1.0, 16.0);
}

class Operation {
 public:
  // The answer to the previous effect (none on the first call).
  Outcome advance(std::optional<Answer> answer);

 private:
  friend class Looper;
  using Body = operation::Body<Result<Response>, Effect, Answer>;
  Operation(Body body, operation::Shared<State> state, bool disposing)
      : body_(std::move(body)), state_(std::move(state)), disposing_(disposing) {}
  Body body_;
  operation::Shared<State> state_;
  bool done_ = false;
  bool disposing_ = false;
  bool timer_refused_ = false;
};

// A step run as an operation of its own, for hosts and tests that drive one
// step directly.
using StepFn = Task<Result<Response>> (*)(Worker);

struct VolumeClock {
  std::int64_t frame0 = 0;
  double per_frame = 0;
  double base = 0;
  double span = 0;
  friend bool operator==(const VolumeClock&, const VolumeClock&) = default;
};

class Looper {
 public:
  // Writes 6 into `settings.tracks` when it is 0.
  static Looper create(Settings& settings);
  static Looper with_live_mixer(Looper looper);

  Operation begin_at(Command command, std::optional<double> at = std::nullopt) const;
  Operation begin_step(StepFn step, std::optional<double> at = std::nullopt) const;

  std::optional<double> pending_launch() const;
  MixerMutes mixer_mutes() const;
  std::optional<double> playing_beat_at(double time, double tempo) const;
  std::optional<double> unwrapped_beat_at(double time, double tempo) const;
  void trim_playback_rate(double now, double tempo, double phase) const;
  std::optional<VolumeClock> volume_clock(std::uint32_t rate, bool live, double tempo) const;

  const operation::Shared<State>& state() const noexcept { return state_; }

 private:
  explicit Looper(operation::Shared<State> state) : state_(std::move(state)) {}
  operation::Shared<State> state_;
};

}  // namespace vorn_core::looper
