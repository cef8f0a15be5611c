// A pass becoming part of the loop: the commit at its end (the first length,
// a linear overdub's growth, layers, takes and the undo step), the finish
// that plays on, and the cut at every window boundary of an overdub.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/src/loop_format/queries.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using lf::LoopNote;
using T = Transport::Tag;

namespace {

std::string pass_label() { return "pass"; }

// Audio alone sets a loop's first length only when the pass ended more than this many beats after
// zero.
constexpr double shortest_take = 1.0 / 64;

// Nothing a loop cannot store: notes after its last beat go (and those a
// clock gone wrong placed nowhere), the rest end by it.
void keep_within_limit(std::vector<LoopNote>& notes) {
  // Written as the negation of what is allowed, so a NaN beat or duration fails a comparison and
  // the note is erased.
  std::erase_if(notes, [](const LoopNote& n) {
    return !(n.beat >= 0 && n.beat <= lf::max_beat && n.duration >= 0 && std::isfinite(n.duration));
  });
  for (LoopNote& n : notes) n.duration = std::min(n.duration, lf::max_beat - n.beat);
}

double largest_end(const std::vector<LoopNote>& notes) {
  double m = -std::numeric_limits<double>::infinity();
  for (const LoopNote& n : notes) m = std::max(m, n.beat + n.duration);
  return m;
}

}  // namespace

Task<Result<double>> Worker::tolerance() {
  VORN_CO_TRY(t, co_await tempo());
  // 0.15 seconds counted in beats, but at least a quarter beat: 0.3 at tempo 120, 0.25 at 60. A
  // tempo that is zero, negative, infinite or NaN gets the quarter beat as well.
  if (std::isnormal(t) && t > 0) co_return std::max(0.15 * t / 60, 0.25) + 1e-9;
  co_return 0.250000001;
}

// Returns whether a layer was added or settle() changed something. State is taken in short blocks
// that close before the next co_await, so what must outlast a suspension is copied into locals
// first.
Task<Result<bool>> Worker::commit() {
  if (state.use()->counting_in()) {
    VORN_CO_CHECK(co_await end_audio());
    co_return false;
  }
  bool linear = false;
  {
    auto s = state.use();
    linear = s->unlooped_overdub();
  }
  VORN_CO_TRY(held, co_await held_end());
  bool audio = false, first = false, audio_long = false;
  double e = 0, x = 0, L0 = 0;
  // Filled before the length or the layers change, and only while the pass has no undo step yet;
  // remember() below is skipped under the same flag, so the pass doesn't get a second step here.
  std::optional<Saved> saved;
  {
    auto s = state.use();
    s->close_input_at(held);
    audio = s->has_pass() && s->transport.pass->audio_take.has_value();
    e = s->length != 0 && s->looping ? s->real(s->position) : s->position;
    if (!s->pass_notes.empty() || linear || audio)
      if (!(s->has_pass() && s->transport.pass->remembered)) saved = s->save();
    L0 = s->length;
    audio_long = audio && e - shortest_take > 0;
    first = s->length == 0 && (audio_long || !s->pass_notes.empty());
    x = std::isfinite(s->position) ? s->position : 0.0;
  }
  if (first) {
    VORN_CO_TRY(b, co_await bar());
    // Whole bars that cover the pass, one at least: with 4-beat bars, 9.5 beats give 12 here and 8
    // below. The 1e-6 keeps rounding noise just past a bar line from adding a bar.
    const double up = std::max(b, std::ceil(x / b - 1e-6) * b);
    const double down = std::floor(x / b) * b;
    double L = up;
    bool trimmed = false;
    if (!(down < b || down >= up)) {
      VORN_CO_TRY(tol, co_await tolerance());
      if (x - down <= tol && down < up) {
        if (audio_long) {
          L = down;
        } else {
          auto s = state.use();
          const bool before = std::any_of(s->pass_notes.begin(), s->pass_notes.end(),
                                          [&](const LoopNote& n) { return n.beat < down - 1e-9; });
          // With 4-beat bars at tempo 120, a pass of 4.2 beats is within the 0.3 tolerance, so the
          // loop falls back to 4. With notes alone this needs one that starts before beat 4, or
          // the trim would erase them all and leave an empty loop.
          L = before ? down : up;
        }
        trimmed = L == down;
      }
    }
    bool floor_drums = false;
    double d = 0;
    {
      auto s = state.use();
      floor_drums = s->layers.empty() && s->drums && s->drums->mode == drum_machine::Mode::Pattern && s->drums->has_beat();
    }
    if (floor_drums) {
      VORN_CO_TRY(b2, co_await bar());
      d = state.use()->drums->length_beats(b2);
      // A pattern longer than the loop sets the floor: 4 beats under an 8-beat pattern become at
      // least 8. The trim is then called off, since it was meant for the shorter length.
      if (d > L) {
        VORN_CO_TRY(xb, co_await bar_length(x));
        L = std::min(std::max(d, xb), lf::max_beat);
        trimmed = false;
      }
    }
    // A recording that ran past the longest loop keeps its first 4096 beats.
    if (L > lf::max_beat) {
      L = lf::max_beat;
      trimmed = true;
    }
    auto s = state.use();
    s->length = L;
    // Only a length cut short drops the notes that start at its end; the line after shortens the
    // rest, so with a length of 4 a note at 3.5 lasting 1 keeps 0.5.
    if (trimmed) std::erase_if(s->pass_notes, [&](const LoopNote& n) { return n.beat >= L - 1e-9; });
    for (LoopNote& n : s->pass_notes) n.duration = std::min(n.duration, L - n.beat);
    if (audio) e = std::min(e, L);
  }
  double grow = 0;
  {
    auto s = state.use();
    if (s->length != 0 && linear) {
      // Growth follows whichever reaches further, the playhead or the last note's end: at position
      // 17.5 with a note ending at 18.2, bar_length() gets 18.2. Zero in grow means the length
      // stays.
      const double u = s->pass_notes.empty() ? s->position : std::max(s->position, largest_end(s->pass_notes));
      if (u > s->length + 1e-9) grow = u;
    }
  }
  if (grow != 0) {
    VORN_CO_TRY(g, co_await bar_length(grow));
    state.use()->length = std::min(g, lf::max_beat);
  }
  bool repeat = false;
  {
    auto s = state.use();
    repeat = s->transport.tag == T::Overdubbing && s->looping && !s->run_groups().empty();
  }
  double tol = 1e-9;
  if (repeat) {
    VORN_CO_TRY(t, co_await tolerance());
    tol = t;
  }
  bool changed = false;
  {
    auto s = state.use();
    const double p = s->length != 0 && s->looping ? s->wrap(s->position) : s->position;
    const bool pass = s->has_pass();
    const double B = pass ? s->transport.pass->began_at : 0.0;
    const bool was_cut = pass && s->transport.pass->cut;
    // A repeat stopped just after the window start adds no take: with a tolerance of 0.3 and a lap
    // begun at 0, stopping at 0.2 drops what a grouped track caught since then.
    const bool late = repeat && tol >= p - std::max(B, 0.0);
    std::optional<double> end;
    if (was_cut) end = s->window_origin() + s->window_length();
    bool added = false;
    if (!s->pass_notes.empty()) {
      std::vector<LoopNote> notes = std::move(s->pass_notes);
      s->pass_notes.clear();
      keep_within_limit(notes);
      if (s->settings.takes) {
        if (pass) {
          const bool grouped = s->armed < s->transport.pass->runs.size() && s->transport.pass->runs[s->armed].group != 0;
          if (!(late && grouped) && !notes.empty()) {
            s->add_layer(std::move(notes), grouped, end);
            added = true;
          }
        } else if (!notes.empty()) {
          s->add_layer(std::move(notes), false, end);
          added = true;
        }
      } else if (!notes.empty()) {
        s->merge_pass(std::move(notes), end);
        added = true;
      }
    }
    if (audio) {
      const Pass& ps = *s->transport.pass;
      const std::size_t t = ps.audio_track;
      const bool grouped = t < ps.runs.size() && ps.runs[t].group != 0;
      if (!(late && grouped) && s->add_audio_layer(grouped, e, ps.lap)) added = true;
    }
    if (added || s->length != L0) {
      if (s->has_pass()) {
        if (!s->transport.pass->remembered) {
          s->transport.pass->remembered = true;
          s->remember(pass_label(), std::move(saved));
        }
      } else {
        s->remember(pass_label(), std::move(saved));
      }
    }
    const bool settled = s->settle();
    s->pass_notes.clear();
    changed = added || settled;
  }
  // The take, track and lap are read from the pass above, so the audio ends only after its layer
  // is added.
  VORN_CO_CHECK(co_await end_audio());
  co_return changed;
}

Task<Done> Worker::finish(const std::string& message) {
  if (!state.use()->has_pass()) co_return Done{};
  if (state.use()->waiting()) {
    const std::string none;
    co_return co_await stop(none);
  }
  // advance() may itself end the pass, which is why has_pass() is asked again below.
  VORN_CO_CHECK(co_await advance());
  bool counting = false;
  double count_beat = 0, L0 = 0;
  {
    auto s = state.use();
    if (!s->has_pass()) co_return Done{};
    counting = s->transport.tag == T::Overdubbing && s->counting_in();
    count_beat = s->transport.pass->start.beat;
    L0 = s->length;
  }
  VORN_CO_TRY(c, co_await commit());
  if (!state.use()->content()) co_return co_await empty(message);
  // An overdub ended during its count-in returns to the beat the pass started from.
  if (counting) {
    VORN_CO_CHECK(co_await catch_up());
    VORN_CO_CHECK(co_await jump(count_beat));
  }
  VORN_CO_CHECK(co_await fit_drums_now());
  state.use()->rebuild();
  if (state.use()->transport.tag == T::Recording) {
    VORN_CO_CHECK(co_await release());
    {
      auto s = state.use();
      s->rebase_drums(-s->length);
    }
    VORN_CO_CHECK(co_await restart(0, 0));
  } else {
    {
      auto s = state.use();
      if (!s->looping) s->position = std::min(s->position, s->length);
    }
    VORN_CO_CHECK(co_await sync_held(std::nullopt, std::nullopt));
  }
  double length = 0;
  {
    auto s = state.use();
    s->enter_playing();
    length = s->length;
  }
  VORN_CO_CHECK(co_await publish(message));
  if (c || length != L0) VORN_CO_CHECK(co_await changed_notice());
  co_return Done{};
}

Task<Done> Worker::cut() {
  bool added = false, merged = false, sync = false;
  {
    auto s = state.use();
    if (!s->has_pass()) co_return Done{};
    const double w = s->window_length();
    const double old = s->transport.pass->lap;
    s->transport.pass->cut = true;
    // Position runs on unwrapped: at 16.1 in an 8-beat window the new lap is 2, and held input
    // closes at (1 + 1) * 8 = 16, the end of the lap before.
    s->transport.pass->lap = std::floor(s->position / w);
    s->close_input_at((1 + old) * w);
    Saved saved = s->save();
    const double end = w + s->window_origin();
    if (s->add_audio_layer(true, end, old)) added = true;
    std::vector<LoopNote> notes = std::move(s->pass_notes);
    s->pass_notes.clear();
    keep_within_limit(notes);
    if (!notes.empty()) {
      if (s->settings.takes) {
        s->add_layer(std::move(notes), true, end);
      } else {
        s->merge_pass(std::move(notes), end);
        merged = true;
      }
      added = true;
    }
    if (added) {
      const bool midi_armed = !(s->armed < s->kinds.size() && s->kinds[s->armed] == lf::TrackKind::Audio);
      if (!s->settings.takes && midi_armed)
        s->remember(pass_label(), std::move(saved));
      else
        s->step_once(std::move(saved));
      s->rebuild();
      sync = merged && s->timer && s->length > 0 &&
             (s->transport.tag == T::Playing || s->transport.tag == T::Overdubbing);
    }
  }
  if (added) {
    if (sync) VORN_CO_CHECK(co_await sync_held(std::nullopt, std::nullopt));
    VORN_CO_CHECK(co_await changed_notice());
  }
  auto s = state.use();
  // commit() measures from here whether the next lap was stopped too early to keep.
  if (s->has_pass()) s->transport.pass->began_at = s->window_origin();
  co_return Done{};
}

}  // namespace vorn_core::looper
