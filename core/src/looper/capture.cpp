// What enters a pass: played keys placed on the loop timeline with the
// host's lateness taken off, late notes of a lap just cut, keys still held
// when a pass ends, and the host's audio takes.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base/src/invariant.h"
#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using lf::LoopNote;
using T = Transport::Tag;

namespace {

std::string note_limit_message() { return "Layer finished at the note limit."; }

// Limits the notes of one pass; `lf::max_notes` limits the whole loop and is tested when a key
// goes down.
constexpr std::size_t pass_note_limit = 4096;
constexpr double shortest_note = 0.02;
constexpr double shortest_take = 1.0 / 64;
// The largest take number a double holds exactly.
constexpr double max_take = 9007199254740991.0;

// A punch range keeps what begins inside it, cut at its end.
bool punch_in(const State& s, LoopNote& n) {
  if (s.transport.tag != T::Overdubbing || !s.punch) return true;
  // Only the beginning counts. With a punch of 4 to 8, a note at 3.9 is dropped even if it sounds
  // into the range, and one at 7.5 lasting 2 is cut to 0.5. The small tolerance keeps a note that
  // rounding put just before 4.
  if (n.beat < s.punch->first - 1e-9 || n.beat >= s.punch->second - 1e-9) return false;
  n.duration = std::min(n.duration, s.punch->second - n.beat);
  return true;
}

}  // namespace

bool State::unlooped_overdub() const noexcept {
  return !looping && length > 0 && transport.tag == T::Overdubbing;
}

// Held keys count as notes already, because each may become one on release.
std::size_t State::notes_in_loop() const noexcept {
  std::size_t n = pass_notes.size() + inputs.entries.size();
  for (const lf::Layer& l : layers) n += l.notes.size();
  return n;
}

void State::record_note(LoopNote note) {
  if (!punch_in(*this, note)) return;
  pass_notes.push_back(note);
}

// Adds a note begun before the last lap cut to the take layer already made from that lap. True
// means the note is dealt with, even if it was dropped; false tells the caller to record it in the
// running pass.
bool State::record_note_before_pass(LoopNote note, double start) {
  if (!settings.takes || !looping || length == 0 || !has_pass()) return false;
  const Pass& pass = *transport.pass;
  const double w = window_length();
  // `start` is not wrapped, so it compares with the cut directly: a window of 8 at lap 2 cuts at
  // 16, and a key pressed at 15.9 belongs to the earlier lap.
  const double cut_at = w * pass.lap;
  if (start >= cut_at - 1e-9) return false;
  if (armed >= pass.runs.size()) return false;
  const double g = pass.runs[armed].group;
  // Group 0 means this run has not made a take yet.
  if (g == 0) return false;
  // Searched from the back, so the newest take of the group gets the note.
  const auto found = std::find_if(layers.rbegin(), layers.rend(), [&](const lf::Layer& l) {
    return l.group == g && l.track == static_cast<double>(armed) && !l.audio;
  });
  if (found == layers.rend()) return false;
  note.duration = std::max(std::min(note.duration, cut_at - start), shortest_note);
  // True although nothing is stored, or the caller would put the note into the new lap.
  if (!punch_in(*this, note)) return true;
  if (!(note.beat >= 0 && note.beat <= lf::max_beat && std::isfinite(note.duration))) return true;
  // The note goes straight into a finished layer, so it needs its id now; `close_input_at` leaves
  // 0 on pass notes.
  note.id = fresh_note_id();
  const double q = armed < quantize.size() ? quantize[armed] : 0.0;
  // Rounds to the nearest grid line and keeps the played beat in `raw`. With a grid of 0.5 and a
  // length of 4, 3.9 rounds to 4.0, which is the loop's end, so the note moves to 0.
  if (q != 0) {
    if (!note.raw) note.raw = note.beat;
    const double g0 = std::floor(*note.raw / q + 0.5) * q;
    note.beat = (*note.raw < length && length <= g0) ? 0.0 : g0;
  }
  found->notes.push_back(note);
  if (found->span)
    found->set_span(lf::Span{std::min(found->span->first, note.beat),
                             std::min(std::max(found->span->second, note.beat + note.duration), lf::max_beat)});
  rebuild();
  return true;
}

// Turns the keys still held into pass notes ending at `end`. In a loop a note lasts at most one
// window; a first recording and an unlooped overdub keep the full length.
void State::close_input_at(double end) {
  const bool clamp = length != 0 && !unlooped_overdub();
  const double w = window_length();
  std::vector<Ordered<Input>::Entry> open = std::move(inputs.entries);
  inputs.entries.clear();
  for (const auto& e : open) {
    LoopNote n;
    n.beat = length != 0 && looping ? wrap(e.value.start) : e.value.start;
    double d = end - e.value.start;
    if (clamp) d = std::min(d, w);
    n.duration = std::max(d, shortest_note);
    n.midi = e.key;
    n.velocity = e.value.velocity;
    n.id = 0;
    if (!punch_in(*this, n)) continue;
    pass_notes.push_back(n);
  }
}

// The beat, seen from the given lap, at which the recording began. Audio begun at 1 with origin 0
// and a window of 8 lies at -15 in lap 2.
double State::audio_at(double lap) const noexcept {
  if (!has_pass()) return 0;
  const Pass& pass = *transport.pass;
  if (length != 0 && looping) return pass.audio_beat + window_origin() - lap * window_length();
  return pass.audio_beat;
}

// The position falls by a window each lap, so a long pass gets here in the end. The negated
// comparison also catches NaN.
bool State::audio_out_of_reach() const noexcept {
  return has_pass() && transport.pass->audio_take && length != 0 && looping &&
         !(audio_at(transport.pass->lap) >= -lf::max_beat);
}

bool State::add_audio_layer(bool take, double end, double lap) {
  if (!has_pass() || !transport.pass->audio_take) return false;
  Pass& pass = *transport.pass;
  double stop = std::min(end, lf::max_beat);
  double start = std::max(pass.began_at, 0.0);
  if (transport.tag == T::Overdubbing && punch) {
    stop = std::min(stop, punch->second);
    start = std::max(start, punch->first);
  }
  // Also refuses an empty or reversed range: stopping at 3 with a punch of 4 to 8 gives -1.
  if (!(stop - start >= shortest_take)) return false;
  const double at = audio_at(lap);
  // A take placed further back than a loop can store is not made; the tick
  // ends such a pass.
  if (!(std::abs(at) <= lf::max_beat)) return false;
  lf::Layer layer;
  layer.track = static_cast<double>(pass.audio_track);
  layer.span = lf::Span{start, stop};
  // The pass keeps its take, so later laps can make more layers from the same recording, each with
  // its own `at`.
  layer.audio = lf::AudioClip{*pass.audio_take, at};
  if (take && pass.audio_track < pass.runs.size()) {
    Run& r = pass.runs[pass.audio_track];
    // The first take opens the group and later ones of the run join it.
    if (r.group == 0) r.group = fresh_group_id();
    r.takes += 1;
    layer.group = r.group;
    layer.take = r.takes;
    layer.active = false;
  }
  layers.push_back(std::move(layer));
  return true;
}

// ---- Capture ----------------------------------------------------------------

Task<Done> Worker::capture(bool on, double midi, double velocity, std::optional<double> when) {
  // A key the loop could not store records nothing.
  if (!(midi >= 0 && midi <= 127 && std::floor(midi) == midi)) co_return Done{};
  // Only a press is refused. A release must still end its note, which uses the velocity stored at
  // the press.
  if (on && !std::isfinite(velocity)) co_return Done{};
  velocity = std::isfinite(velocity) ? std::clamp(velocity, 0.0, 1.0) : 0.0;
  {
    auto s = state.use();
    if (!s->has_pass() || (s->armed < s->kinds.size() && s->kinds[s->armed] == lf::TrackKind::Audio)) co_return Done{};
  }
  VORN_CO_CHECK(co_await advance());
  // The pass may have ended during the await, so it is looked up again; no state handle is held
  // across a `co_await`.
  if (!state.use()->has_pass()) co_return Done{};
  if (on) {
    if (state.use()->waiting()) {
      {
        auto s = state.use();
        s->transport.pass->start = PassStart::running();
        s->position = 0;
      }
      VORN_CO_TRY(now, co_await clock());
      state.use()->tick_time = now;
      VORN_CO_TRY(late, co_await lateness(when));
      {
        auto s = state.use();
        // The waiting pass starts when the key was played, not when it arrived: with a lateness of
        // 0.1 the position becomes 0.1, and the same lateness taken off below puts the note at 0.
        s->position = late;
        s->schedule.next_click = 0;
      }
      VORN_CO_CHECK(co_await clicks());
      const std::string none;
      VORN_CO_CHECK(co_await publish(none));
    }
    // A second press without a release first closes the sounding note. That can reach the note
    // limit and end the pass, hence the check after it.
    if (state.use()->inputs.find(midi)) {
      VORN_CO_CHECK(co_await capture(false, midi, velocity, when));
      if (!state.use()->has_pass()) co_return Done{};
    }
    VORN_CO_TRY(late, co_await lateness(when));
    bool full = false;
    {
      auto s = state.use();
      if (!s->has_pass()) co_return Done{};
      const Pass& pass = *s->transport.pass;
      const double floor_beat = pass.start.kind == PassStart::Kind::CountIn ? pass.start.beat : 0.0;
      // Taking off the lateness can land before the pass: 0.05 less 0.1 is raised to 0, or to the
      // count-in's own beat.
      const double start = std::max(s->position - late, floor_beat);
      if (Input* held = s->inputs.find(midi)) {
        *held = Input{start, velocity};
      } else if (s->notes_in_loop() >= lf::max_notes) {
        full = true;  // one more note and the loop could not be stored
      } else {
        s->inputs.set(midi, Input{start, velocity});
      }
    }
    if (full) {
      const std::string message = note_limit_message();
      co_return co_await finish(message);
    }
  } else {
    VORN_CO_TRY(late, co_await lateness(when));
    auto s = state.use();
    const Input* held = s->inputs.find(midi);
    if (held) {
      const Input input = *held;
      s->inputs.remove(midi);
      // A key let go during the count-in leaves the held keys but makes no note.
      if (s->counting_in()) co_return Done{};
      LoopNote n;
      n.beat = s->real(input.start);
      n.duration = std::max(s->span(s->position - late - input.start), shortest_note);
      n.midi = midi;
      n.velocity = input.velocity;
      // The lap just cut is tried first; otherwise its late note would appear in the new one.
      if (!s->record_note_before_pass(n, input.start)) s->record_note(n);
    }
  }
  if (state.use()->pass_notes.size() >= pass_note_limit) {
    const std::string message = note_limit_message();
    co_return co_await finish(message);
  }
  co_return Done{};
}

// ---- Audio takes ------------------------------------------------------------

Task<Result<bool>> Worker::begin_audio() {
  {
    auto s = state.use();
    if (!s->settings.audio || !s->has_pass() || !s->audio_target() || s->transport.pass->audio_take) co_return false;
  }
  VORN_CO_TRY(now, co_await clock());
  std::size_t track = 0;
  double beat = 0;
  bool ahead = false;
  {
    auto s = state.use();
    if (!s->audio_target()) co_return false;
    track = *s->audio_target();
    beat = s->position;
    // `position` dates from the last tick, so a running timer needs the time since then added:
    // 0.25 s at tempo 120 is 0.5 beats.
    ahead = s->timer && !s->waiting() && s->tick_time < now;
  }
  if (ahead) {
    VORN_CO_TRY(t, co_await tempo());
    auto s = state.use();
    beat = s->position + t * (now - s->tick_time) / 60;
  }
  Effect e = Effect::RecordAudio{vorn_base::TrackIndex{track}, beat, now};
  VORN_CO_TRY(n, co_await number(e));
  // Zero means no recording was started and is not an error; a negative, fractional or too large
  // number is an invalid reply.
  if (n == 0) co_return false;
  if (!(n >= 1 && n <= max_take && std::floor(n) == n)) co_return std::unexpected(HostError::invalid_reply());
  auto s = state.use();
  if (s->has_pass()) {
    Pass& pass = *s->transport.pass;
    // Converted to an integer first, so take 7 becomes "7" and not "7.000000".
    pass.audio_take = std::to_string(static_cast<std::uint64_t>(n));
    pass.audio_beat = beat;
    pass.audio_track = track;
  }
  co_return true;
}

Task<Done> Worker::end_audio() {
  std::optional<std::string> take;
  {
    auto s = state.use();
    // Taken out of the pass before the awaits, so a second call finds no take and sends no second
    // stop.
    if (s->has_pass()) take = std::exchange(s->transport.pass->audio_take, std::nullopt);
  }
  if (!take) co_return Done{};
  VORN_CO_TRY(now, co_await clock());
  Effect e = Effect::StopAudio{now};
  co_return co_await unit(e);
}

}  // namespace vorn_core::looper
