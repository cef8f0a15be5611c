// The loop switch, the cycle range snapped to bars, the punch range and the
// user's locate; each ends in a jump of the playhead.
#include <algorithm>
#include <cmath>

#include "core/src/loop_format/queries.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using T = Transport::Tag;

namespace {

// A beat as heard, mapped into the window; outside it the window starts.
double into_window(const State& s, double p) {
  // The window is half open: with origin 4 and length 8, beat 10 maps to 6, while 3 and 12 both
  // map to 0.
  const double o = s.window_origin();
  const double w = s.window_length();
  return (o <= p && p < o + w) ? p - o : 0.0;
}

}  // namespace

Task<Done> Worker::locate(double beat) {
  {
    auto s = state.use();
    if (s->length == 0 || s->transport.tag == T::Recording || !std::isfinite(beat)) co_return Done{};
  }
  VORN_CO_CHECK(co_await catch_up());
  if (state.use()->transport.tag == T::Overdubbing) {
    VORN_CO_TRY(t, co_await held_end());
    // Held notes of the running overdub are closed at the time found before the jump; afterwards
    // the playhead no longer tells where they ended.
    state.use()->close_input_at(t);
  }
  double l = 0;
  bool no_layers = false;
  {
    auto s = state.use();
    l = std::max(beat, 0.0);
    if (s->looping) {
      const double o = s->window_origin();
      const double w = s->window_length();
      l = (o <= l && l < o + w) ? l - o : 0.0;
    } else if (beat >= s->length) {
      l = 0;
    } else {
      l = beat;
    }
  }
  VORN_CO_CHECK(co_await jump(l));
  no_layers = state.use()->layers.empty();
  if (no_layers) VORN_CO_CHECK(co_await fit_drums());
  state.use()->last_sixteenth = -1;
  const std::string none;
  co_return co_await publish(none);
}

Task<Done> Worker::set_loop(bool on) {
  bool resume = false;
  {
    auto s = state.use();
    if (on == s->looping) co_return Done{};
    // A pass on the unlooped timeline isn't carried on inside the loop: it is finished first, and
    // record() starts a new one after the jump if the transport is playing by then.
    resume = on && s->transport.tag == T::Overdubbing && !s->looping && s->length > 0;
  }
  if (resume) {
    const std::string none;
    VORN_CO_CHECK(co_await finish(none));
  }
  VORN_CO_CHECK(co_await catch_up());
  // Read while the old switch still holds; the beat is mapped into the window only after looping
  // is changed and rebuild() has run.
  VORN_CO_TRY(reported, co_await position());
  double p = reported;
  {
    auto s = state.use();
    s->looping = on;
    s->rebuild();
    if (on) p = into_window(*s, p);
  }
  VORN_CO_CHECK(co_await jump(p));
  if (resume && state.use()->transport.tag == T::Playing) co_return co_await record();
  state.use()->last_sixteenth = -1;
  const std::string none;
  co_return co_await publish(none);
}

Task<Result<bool>> Worker::set_cycle(std::optional<double> start, std::optional<double> end) {
  if (state.use()->has_pass()) co_return false;
  std::optional<lf::Span> next;
  if (start && end) {
    if (!std::isfinite(*start) || !std::isfinite(*end)) co_return false;
    VORN_CO_TRY(b, co_await bar());
    const double limit = std::floor(lf::max_beat / b) * b;
    const double s0 = std::max(std::floor(*start / b + 0.5) * b, 0.0);
    if (s0 >= limit) co_return false;
    // Both ends snap to the nearest bar and span at least one: with 4-beat bars, 5 to 5.5 becomes
    // 4 to 8. The limit is the last whole bar that fits, 4095 for 3-beat bars.
    const double e0 = std::min(limit, std::max(s0 + b, std::floor(*end / b + 0.5) * b));
    next = lf::Span{s0, e0};
  } else if (start || end) {
    co_return false;
  }
  {
    auto s = state.use();
    // Asked again because a pass may have begun while bar() was awaited; an unchanged range also
    // answers false and sends no notice.
    if (s->has_pass() || s->cycle == next) co_return false;
  }
  VORN_CO_CHECK(co_await catch_up());
  double p = 0;
  {
    auto s = state.use();
    p = s->position;
  }
  if (!state.use()->unlooped_overdub()) {
    VORN_CO_TRY(reported, co_await position());
    p = reported;
  }
  {
    auto s = state.use();
    s->cycle = next;
    // A range past the end lengthens the loop to hold it: 16 beats with a cycle to 24 become 24.
    if (next && next->second > s->length) {
      s->length = next->second;
      s->end_set = true;
    }
    s->rebuild();
    if (s->looping) p = into_window(*s, p);
  }
  VORN_CO_CHECK(co_await jump(p));
  state.use()->last_sixteenth = -1;
  const std::string none;
  VORN_CO_CHECK(co_await publish(none));
  VORN_CO_CHECK(co_await changed_notice());
  co_return true;
}

bool Worker::set_punch(std::optional<lf::Span> range) {
  if (range) {
    const auto [a, b] = *range;
    // A refused range leaves the old punch in place, whereas an absent one clears it.
    if (!(std::isfinite(a) && std::isfinite(b) && 0 <= a && a < b && b <= lf::max_beat && b - a >= 1.0 / 64))
      return false;
  }
  state.use()->punch = range;
  return true;
}

}  // namespace vorn_core::looper
