// The loop as a whole: its length in whole bars, growing to cover content,
// the three levels of clearing, and restoring a snapshot for undo and redo.
#include <algorithm>
#include <cmath>

#include "core/src/loop_format/queries.h"
#include "core/src/looper/edit/edit.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using edit::Label;
using T = Transport::Tag;

// Changes the whole loop in steps on the shared looper state, which is taken in short scopes, let
// go before each await and read again afterwards. Undo and redo come in through `restore`, which
// falls back to `empty` when no content is left; `empty` and `clear` both strip the loop through
// `wipe`. `cover` and `wipe` only alter state and leave publishing to their callers.
Task<Done> Worker::set_length(double length) {
  {
    auto s = state.use();
    if (s->has_pass() || !std::isfinite(length)) co_return Done{};
  }
  VORN_CO_TRY(b, co_await bar());
  // Rounds to the nearest whole bar, at least one and at most the whole bars below `max_beat`:
  // with 4 beats a bar, 10 gives floor(2.5 + 0.5) = 3 bars, so 12.
  const double next = std::min(std::floor(lf::max_beat / b) * b, std::max(b, std::floor(length / b + 0.5) * b));
  double old = 0;
  {
    auto s = state.use();
    if (next == s->length) co_return Done{};
    s->remember(edit::label(Label::Length));
  }
  VORN_CO_CHECK(co_await catch_up());
  double p = 0;
  bool dubbing = false;
  {
    auto s = state.use();
    dubbing = s->transport.tag == T::Overdubbing && !s->looping && s->length > 0;
    p = s->position;
  }
  if (!dubbing) {
    VORN_CO_TRY(where, co_await position());
    p = where;
  }
  {
    auto s = state.use();
    old = s->length;
    // A cycle spanning exactly the old loop is dropped, or it would pin playback to the old
    // length; other cycles are left to `fix_cycle`.
    if (s->cycle && s->cycle->first == 0 && s->cycle->second == old) s->cycle.reset();
    s->length = next;
    s->end_set = true;
  }
  VORN_CO_CHECK(co_await fix_cycle());
  double target = 0;
  {
    auto s = state.use();
    s->rebuild();
    if (dubbing) {
      target = p;
    } else if (s->looping) {
      const double x = s->cycle ? s->cycle->first : 0.0;
      const double span = s->cycle ? s->cycle->second - s->cycle->first : next;
      // The jump target counts from the cycle start: with a cycle from 4 to 12, position 6 gives
      // 2, while 13 lies outside and gives 0.
      target = (x <= p && p < x + span) ? p - x : 0.0;
    } else {
      target = std::min(p, next);
    }
  }
  VORN_CO_CHECK(co_await jump(target));
  state.use()->last_sixteenth = -1;
  const std::string none;
  VORN_CO_CHECK(co_await publish(none));
  co_return co_await changed_notice();
}

Task<Done> Worker::cover(const std::vector<lf::LoopNote>& notes, double end) {
  double c = end;
  for (const lf::LoopNote& n : notes) {
    const double x = n.beat + n.duration;
    // NaN is carried on by hand because `std::max` would pass over a NaN note end; the comparison
    // below is then false and the length stays.
    c = (std::isnan(c) || std::isnan(x)) ? std::nan("") : std::max(c, x);
  }
  if (!(c > state.use()->length + 1e-9)) co_return Done{};
  VORN_CO_TRY(b, co_await bar());
  auto s = state.use();
  // Tested again because the length may have changed while `bar` was awaited.
  if (!(c > s->length + 1e-9)) co_return Done{};
  // The 1e-6 keeps a reach a hair past a bar line from adding a bar.
  double next = std::ceil(c / b - 1e-6) * b;
  if (std::isnan(next) || next < b) next = b;
  // The cap is applied after rounding to bars, so a capped length need not end on a bar line.
  s->length = std::min(next, lf::max_beat);
  co_return Done{};
}

Task<Done> Worker::wipe(bool keep) {
  VORN_CO_CHECK(co_await end_audio());
  VORN_CO_CHECK(co_await cancel_timer());
  VORN_CO_CHECK(co_await release());
  auto s = state.use();
  s->layers.clear();
  s->pass_notes.clear();
  s->inputs.clear();
  // A new list replaces the old one, so a holder of the earlier pointer keeps its events
  // unchanged.
  s->events = std::make_shared<const std::vector<Event>>();
  s->clip_events.clear();
  s->recorded_hits.clear();
  s->invalidate();
  std::fill(s->muted.begin(), s->muted.end(), false);
  std::fill(s->soloed.begin(), s->soloed.end(), false);
  std::fill(s->quantize.begin(), s->quantize.end(), 0.0);
  // Even with `keep`, the length survives only if the end was set or a cycle exists; a length that
  // merely grew with content returns to 0.
  if (!(keep && (s->end_set || s->cycle))) {
    s->length = 0;
    s->end_set = false;
    s->cycle.reset();
  }
  s->position = 0;
  s->drum_switch.step(DrumSwitch::Event::Stop);
  s->launch = Launch::None;
  s->rate_trim = 0;
  s->transport = s->drums ? Transport::paused() : Transport::empty();
  s->drum_switch.step(DrumSwitch::Event::Stop);
  co_return Done{};
}

Task<Done> Worker::empty(const std::string& message) {
  // Copied first because `wipe` sets every grid to 0.
  const std::vector<double> grids = state.use()->quantize;
  VORN_CO_CHECK(co_await wipe(true));
  VORN_CO_CHECK(co_await fit_drums());
  bool batch = false;
  {
    auto s = state.use();
    s->quantize = grids;
    batch = s->batch != 2;
    if (batch) s->batch_changed = true;
  }
  // Inside an open batch the change is only marked, and `batch_end` publishes it.
  if (batch) co_return Done{};
  VORN_CO_CHECK(co_await publish(message));
  co_return co_await changed_notice();
}

Task<Done> Worker::clear() {
  bool had = false;
  {
    auto s = state.use();
    had = s->content();
    // The drums must go before `wipe`, which would otherwise leave the transport paused instead of
    // empty.
    s->drums.reset();
    s->drum_mark.reset();
  }
  VORN_CO_CHECK(co_await wipe(false));
  {
    auto s = state.use();
    if (s->growing_tracks) s->use_tracks(1);
    std::fill(s->names.begin(), s->names.end(), std::nullopt);
    s->racks = lf::SongRacks{};
    s->racks.tracks.resize(s->track_count);
    s->rack_mark.reset();
    s->undo.clear();
    s->redo.clear();
  }
  const std::string none;
  VORN_CO_CHECK(co_await publish(none));
  if (had) VORN_CO_CHECK(co_await changed_notice());
  co_return Done{};
}

Task<Done> Worker::restore(Saved& saved, const std::string& message) {
  bool content = false;
  {
    auto s = state.use();
    // The layers are moved out, so `saved` cannot be restored a second time.
    s->layers = std::move(saved.layers);
    s->length = saved.length;
    s->end_set = saved.end_set;
    s->quantize = saved.quantize;
    s->quantize.resize(s->track_count, 0.0);
    if (saved.names.size() == s->names.size()) s->names = saved.names;
    s->racks = saved.racks;
    s->racks.tracks.resize(s->track_count);
    s->rack_mark.reset();
    if (saved.kinds.size() == s->kinds.size()) {
      s->kinds = saved.kinds;
      edit::settle_targets(*s);
    }
    if (s->growing_tracks) {
      const std::size_t k = s->in_use;
      // Only tracks beyond those in use take their saved strip: with 2 in use and 4 saved, strips
      // 2 and 3 are written, while 0 and 1 keep their present settings.
      for (std::size_t t = k; t < saved.strips.size() && t < s->track_count; ++t) {
        const Strip& strip = saved.strips[t];
        s->instruments[t] = strip.instrument;
        s->muted[t] = strip.muted;
        s->soloed[t] = strip.soloed;
        if (!strip.sound.is_empty()) {
          if (!s->sound) s->sound = lf::SongSound{};
          s->sound->tracks.resize(s->track_count);
          s->sound->tracks[t] = strip.sound;
        }
      }
      s->use_tracks(saved.tracks);
    }
    if (saved.epochs.size() == s->epochs.size()) s->epochs = saved.epochs;
    if (saved.with_cycle) s->cycle = saved.cycle;
    std::optional<drum_machine::DrumMachine> drums = saved.drums.copy();
    if (drums && s->drums) {
      // Mute and solo stay as they are now, so undo does not alter what is being heard of the
      // drums.
      drums->strip.mute = s->drums->strip.mute;
      drums->strip.solo = s->drums->strip.solo;
    }
    s->drums = std::move(drums);
    s->drum_switch.step(DrumSwitch::Event::Stop);
    s->drum_mark.reset();
    s->invalidate();
  }
  VORN_CO_CHECK(co_await fix_cycle());
  {
    auto s = state.use();
    content = s->content();
    // Content coming back into an empty looper starts paused at 0 and does not play by itself.
    if (content && s->transport.tag == T::Empty) {
      s->transport = Transport::paused();
      s->position = 0;
      s->launch = Launch::None;
    }
    if (content) s->rebuild();
  }
  if (!content) co_return co_await empty(message);
  VORN_CO_CHECK(co_await fit_drums());
  bool sync = false;
  {
    auto s = state.use();
    sync = edit::follows_held(*s);
  }
  if (sync) VORN_CO_CHECK(co_await sync_held(std::nullopt, std::nullopt));
  state.use()->last_sixteenth = -1;
  VORN_CO_CHECK(co_await publish(message));
  co_return co_await changed_notice();
}

}  // namespace vorn_core::looper
