// The cooperative steps of the looper: host requests, clock, transport,
// playback planning and held keys. A step uses the state cell only in the
// short blocks between its awaits.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/src/saturate.h"
#include "core/src/loop_format/queries.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using T = Transport::Tag;

namespace {

// std::fmod keeps the sign of x, so the second pass lifts a negative remainder into 0 up to w. For
// x = -1 and w = 4, r is -1 and the result is 3. A zero w gives NaN, so callers check the span
// first.
double floor_mod(double x, double w) {
  const double r = std::fmod(x, w);
  return std::fmod(r + w, w);
}

// Texts are made outside the coroutines: g++ 12 cannot keep a string
// literal's array in a coroutine frame.
std::string interruption_notice() { return "Loop paused after an interruption."; }
std::string length_limit_message() { return "Layer finished at the length limit."; }

// A walk of the planned window never covers more window passes than this;
// a window that long only follows a stalled or far-launched clock, and what
// it would plan lies in the past.
constexpr double max_passes = 4096;
// One planning of clicks sends at most this many; more only follow a tempo
// no host gives (a tenth of a second holds 2 clicks at 999 bpm).
constexpr int max_clicks = 256;

}  // namespace

// ---- Basic requests -------------------------------------------------------

Task<Answer> Worker::effect(Effect& e) {
  // The effect is moved out of the caller's variable, so whatever is still needed from it must be
  // read before this call, as unit does with its note fields.
  operation::AwaitEffect<Effect, Answer> await(std::move(e), mailbox);
  co_return co_await await;
}

// Sends a request whose answer carries no value, and keeps the ledger of sounding voices in step
// with the notes that pass through. A note-on is listed before the await, so the ledger names the
// voice while the host is still working, and an error does not take it out again.
Task<Done> Worker::unit(Effect& e) {
  std::optional<double> ended;
  if (const auto* on = std::get_if<Effect::NoteOn>(&e.kind)) {
    const double voice = voice_key(on->track, on->midi);
    auto s = state.use();
    auto& ledger = s->schedule.sounding;
    const bool listed =
        std::any_of(ledger.begin(), ledger.end(), [&](const auto& p) { return same_key(p.first, voice); });
    // A voice is listed once, however often it is started. The serial grows only for a new entry.
    if (!listed) ledger.emplace_back(voice, ++s->schedule.sounding_serial);
  } else if (const auto* off = std::get_if<Effect::NoteOff>(&e.kind)) {
    // Only an immediate note-off ends the voice in the ledger. One with a time leaves the entry in
    // place, because the note goes on sounding until then.
    if (!off->when) ended = voice_key(off->track, off->midi);
  }
  Answer a = co_await effect(e);
  if (!a) co_return std::unexpected(a.error());
  if (ended) {
    auto s = state.use();
    auto& ledger = s->schedule.sounding;
    std::erase_if(ledger, [&](const auto& p) { return same_key(p.first, *ended); });
  }
  co_return Done{};
}

Task<Result<double>> Worker::number(Effect& e) {
  Answer a = co_await effect(e);
  co_return number_of(a);
}

// ---- Clock ----------------------------------------------------------------

Task<Result<double>> Worker::clock() {
  Effect e = Effect::Now{};
  co_return co_await number(e);
}

// The trim is added to the host's tempo here, so beat and second conversions that go through this
// step agree on one rate.
Task<Result<double>> Worker::tempo() {
  Effect e = Effect::Tempo{};
  VORN_CO_TRY(t, co_await number(e));
  co_return t + state.use()->rate_trim;
}

Task<Result<double>> Worker::bar() {
  Effect e = Effect::Meter{};
  VORN_CO_TRY(n, co_await number(e));
  co_return bar_of(n);
}

Task<Result<double>> Worker::bar_length(double length) {
  VORN_CO_TRY(b, co_await bar());
  // The small allowance keeps rounding noise from adding a bar. With 4-beat bars a length of
  // 8.000001 stays 8, while 9 becomes 12. Zero, negative and NaN lengths come out as one bar.
  const double d = std::ceil(length / b - 1e-6) * b;
  co_return (std::isnan(d) || d < b) ? b : d;
}

// Estimates the beat at this moment without changing the state. With position 8 at tick time 10.0,
// a clock of 10.5 and 120 bpm, it gives 120 * 0.5 / 60 + 8 = 9. While a launch is pending the
// answer is the launch beat, and without a running clock it is the stored position.
Task<Result<double>> Worker::live_beat() {
  double base = 0;
  {
    auto s = state.use();
    if (s->launch != Launch::None) co_return s->launch_beat;
    base = s->position;
    if (!s->timer || s->waiting()) co_return base;
  }
  VORN_CO_TRY(now, co_await clock());
  const double elapsed = [&] {
    // A clock behind the last tick counts as no time passed, so the beat never falls below the
    // stored position for a positive tempo. NaN is passed on.
    const double e = now - state.use()->tick_time;
    return std::isnan(e) ? e : std::max(e, 0.0);
  }();
  VORN_CO_TRY(t, co_await tempo());
  co_return t * elapsed / 60 + base;
}

// The playhead as it should be shown: 0 while empty or waiting, the start beat during a count-in,
// wrapped when looping, and otherwise held at the length. An overdub without looping may run past
// the length, so it is exempt from that clamp.
Task<Result<double>> Worker::position() {
  bool running = false;
  {
    auto s = state.use();
    if ((s->transport.tag == T::Empty && s->length == 0) || s->waiting()) co_return 0.0;
    running = s->timer.has_value();
  }
  double v = 0;
  if (running) {
    VORN_CO_TRY(live, co_await live_beat());
    v = live;
  } else {
    v = state.use()->position;
  }
  // The state is taken afresh after the awaits, since another step may have changed the transport
  // or the length in the meantime.
  auto s = state.use();
  if (s->counting_in()) v = s->transport.pass->start.beat;
  double c = std::isnan(v) ? v : std::max(v, 0.0);
  if (s->length != 0) {
    if (s->looping)
      c = s->wrap(c);
    else if (s->transport.tag != T::Overdubbing)
      c = std::min(c, s->length);
  }
  co_return c;
}

// How many beats the last tick lies after the given time. At 120 bpm a time 0.1 s before the tick
// gives 0.2. A missing, non-finite or not earlier time counts as on time.
Task<Result<double>> Worker::lateness(std::optional<double> when) {
  const double tick = state.use()->tick_time;
  if (!when || !std::isfinite(*when) || *when >= tick) co_return 0.0;
  VORN_CO_TRY(t, co_await tempo());
  co_return t * (tick - *when) / 60;
}

// Moves position and tick_time forward together to the present. The two form a pair, position
// being the beat at tick_time, so changing one alone would shift whatever is planned from them.
// The rewind comes first and may already have done the move, in which case little or nothing is
// left to add.
Task<Done> Worker::catch_up() {
  VORN_CO_CHECK(co_await rewind());
  {
    auto s = state.use();
    if (!s->timer || s->launch != Launch::None || s->waiting()) co_return Done{};
  }
  VORN_CO_TRY(now, co_await clock());
  if (!(now > state.use()->tick_time)) co_return Done{};
  VORN_CO_TRY(t, co_await tempo());
  auto s = state.use();
  s->position = t * (now - s->tick_time) / 60 + s->position;
  s->tick_time = now;
  co_return Done{};
}

// ---- Transport ------------------------------------------------------------

Task<Done> Worker::play(std::optional<double> at_time) {
  bool zero_length = false;
  {
    auto s = state.use();
    if (s->layers.empty() && !(s->drums && s->drums->has_beat())) co_return Done{};
    if (s->has_pass()) co_return Done{};
    zero_length = s->length == 0;
  }
  if (zero_length) VORN_CO_CHECK(co_await fit_drums());
  if (at_time) {
    // A non-finite start time is ignored before anything is released, so the sound in progress is
    // left alone. The same holds for a timed start while already playing.
    if (!std::isfinite(*at_time)) co_return Done{};
    auto s = state.use();
    if (s->transport.tag == T::Playing && s->launch == Launch::None) co_return Done{};
  }
  // Release runs before the start beat is read, because its rewind can still move the position.
  VORN_CO_CHECK(co_await release());
  double o = 0;
  {
    auto s = state.use();
    if (s->launch == Launch::None) {
      o = std::isnan(s->position) ? s->position : std::max(s->position, 0.0);
      if (s->looping) {
        const double w = s->window_length();
        // A looping start is folded into the window. Without looping, a playhead at or within 1e-9
        // of the end starts over from 0, otherwise the first advance would stop at once.
        if (w != 0) o = floor_mod(o, w);
      } else if (o >= s->length - 1e-9) {
        o = 0;
      }
    } else {
      o = s->launch_beat;
    }
    s->transport = Transport::playing();
    s->launch_beat = o;
    if (at_time) {
      s->launch_time = *at_time;
      // Unprepared leaves the notes at the launch beat to advance, which plans them once the
      // launch time comes within the lookahead.
      s->launch = Launch::Unprepared;
      s->position = o;
      s->schedule.horizon = o;
      s->rate_trim = 0;
    } else {
      s->launch = Launch::None;
    }
  }
  // This also refreshes tick_time, even if a timer already runs. Without it advance would measure
  // the idle time since the last tick, take it for an interruption and stop.
  VORN_CO_CHECK(co_await start_timer());
  if (at_time) {
    VORN_CO_CHECK(co_await advance());
  } else {
    VORN_CO_CHECK(co_await restart(o, 0));
  }
  const std::string none;
  co_return co_await publish(none);
}

// Commits a running pass, then settles the position, silences everything and tells the host. The
// loop is rebuilt and the change reported only if the commit or the drum fit altered something.
Task<Done> Worker::stop(const std::string& notice) {
  bool changed_loop = false;
  if (state.use()->has_pass()) {
    const double was = state.use()->length;
    auto committed = co_await commit();
    if (!committed) {
      // The pass stays for the next Stop to retry, but nothing may go on
      // sounding meanwhile.
      const HostError error = committed.error();
      (void)co_await cancel_timer();
      (void)co_await release();
      co_return std::unexpected(error);
    }
    auto s = state.use();
    // Written as a negated equality so that a NaN length also counts as changed.
    if (*committed || !(s->length == was)) {
      s->rebuild();
      changed_loop = true;
    }
  }
  {
    bool reset = false;
    {
      auto s = state.use();
      // With neither layers nor drums left, a remaining length has nothing to describe, so the
      // looper goes through empty instead of an ordinary stop.
      reset = s->layers.empty() && !s->drums && s->length != 0;
    }
    if (reset) co_return co_await empty(notice);
  }
  {
    auto s = state.use();
    // During a count-in the position still lies before the start beat, and a pending launch has
    // its own beat. Both settle on the beat where playing would have begun.
    if (s->counting_in()) s->position = s->transport.pass->start.beat;
    if (s->launch != Launch::None) s->position = s->launch_beat;
    s->enter_stopped();
  }
  // The timer goes first, so no further ticks are asked for while the held notes are being
  // released.
  VORN_CO_CHECK(co_await cancel_timer());
  VORN_CO_CHECK(co_await release());
  if (state.use()->layers.empty()) {
    VORN_CO_TRY(fitted, co_await fit_drums());
    if (fitted) changed_loop = true;
  }
  VORN_CO_CHECK(co_await publish(notice));
  if (changed_loop) VORN_CO_CHECK(co_await changed_notice());
  co_return Done{};
}

// Takes back what was planned beyond the present and restores the bookkeeping to match what has
// really sounded. Steps that change the plan call it first, as sync_held and release do.
// Afterwards the horizon lies no further than the playhead, so the withdrawn stretch can be
// planned again.
Task<Done> Worker::rewind() {
  VORN_CO_TRY(now, co_await clock());
  bool bring_up = false;
  {
    auto s = state.use();
    const Schedule& sc = s->schedule;
    // When no note, click, clip or drum hit lies ahead there is nothing to withdraw, and the host
    // is spared a cancel.
    if (sc.pending.empty() && sc.last_click <= now && now >= sc.clips_until && now >= sc.hits_until) co_return Done{};
    bring_up = s->timer && s->launch == Launch::None && now > s->tick_time;
  }
  if (bring_up) {
    VORN_CO_TRY(t, co_await tempo());
    auto s = state.use();
    // The position is brought up to now before the horizon is cut back to it. With a stale
    // position, beats that have already sounded would fall into the next planned window.
    s->position = t * (now - s->tick_time) / 60 + s->position;
    s->tick_time = now;
  }
  Effect cancel = Effect::Cancel{now};
  VORN_CO_CHECK(co_await unit(cancel));
  auto s = state.use();
  Schedule& sc = s->schedule;
  // The notes prepared for a launch were withdrawn too, so advance has to prepare them again.
  if (s->launch != Launch::None) s->launch = Launch::Unprepared;
  sc.clips_until = std::min(sc.clips_until, now);
  sc.hits_until = std::min(sc.hits_until, now);
  sc.recent_hits.keep_until(now);
  {
    auto held = sc.held.use();
    // Each entry holds the voice's state before one planned change. Undoing runs from newest to
    // oldest, so the oldest withdrawn entry has the last word: two planned note-ons for one voice
    // restore count 1, then count 0, which removes the key. The walk ends at the first entry that
    // is already due.
    for (auto it = sc.pending.rbegin(); it != sc.pending.rend() && it->time > now; ++it) {
      if (it->count > 0)
        held->set(it->voice, HeldKey{it->count, it->sounding});
      else
        held->remove(it->voice);
    }
  }
  sc.pending.clear();
  // The lower bound of 0 covers a count-in or launch, where the position is still negative.
  sc.horizon = std::max(std::min(sc.horizon, s->position), 0.0);
  if (sc.last_click > now) {
    // The next whole beat strictly after the playhead: 4 from 3.4, but 5 from exactly 4. Resetting
    // last_click lets a second rewind return early.
    sc.next_click = std::floor(s->position) + 1;
    sc.last_click = neg_inf;
  }
  co_return Done{};
}

Task<Done> Worker::restart(double beat, double lead) {
  VORN_CO_TRY(now, co_await clock());
  VORN_CO_TRY(t, co_await tempo());
  double lead_s = 0;
  {
    auto s = state.use();
    lead_s = s->settings.output_lead;
    s->tick_time = now;
    s->position = beat - lead - lead_s * t / 60;
    if (s->has_pass()) s->transport.pass->start = lead != 0 ? PassStart::count_in(beat, lead) : PassStart::running();
  }
  std::optional<double> when;
  // With no lead at all the time stays empty and the notes start immediately.
  if (lead_s != 0 || lead != 0) when = now + lead_s + lead * 60 / t;
  VORN_CO_CHECK(co_await sync_held(beat, when));
  // The first click falls on the first beat of the count-in, not on the start beat. The allowance
  // keeps a beat that is a hair above a whole number from skipping its click.
  state.use()->schedule.next_click = std::ceil(beat - lead - 1e-9);
  co_return co_await clicks();
}

// ---- Playback -------------------------------------------------------------

Task<Done> Worker::tick() {
  if (state.use()->batch != 2) VORN_CO_CHECK(co_await batch_end());
  VORN_CO_CHECK(co_await advance());
  bool limit = false;
  {
    auto s = state.use();
    const bool overdub = s->transport.tag == T::Overdubbing && !s->looping && s->length > 0;
    // A first recording stops growing at the longest loop the format holds.
    const bool first = s->transport.tag == T::Recording;
    // Checked after advance, so the limit is compared with the position of this tick. Overdubs in
    // a looping window are not limited by beat, as they are cut at each pass.
    limit = ((overdub || first) && s->position >= lf::max_beat) || s->audio_out_of_reach();
  }
  if (limit) {
    const std::string message = length_limit_message();
    co_return co_await finish(message);
  }
  co_return Done{};
}

// The heart of each tick: moves the playhead by the time passed, prepares or completes a launch,
// cuts an overdub at the window edge, ends a linear run, and plans notes, drums and clicks up to
// the lookahead. The state is read again after each await, because other steps can run in between.
Task<Done> Worker::advance() {
  VORN_CO_TRY(now, co_await clock());
  double dt = 0;
  {
    auto s = state.use();
    dt = now - s->tick_time;
    s->tick_time = now;
  }
  // A gap above half a second or a clock that runs backwards means the tick rhythm broke, and the
  // loop stops with a notice instead of racing to catch up. tick_time is already updated, so the
  // gap is not measured again.
  if (dt > 0.5 || dt < 0) {
    const std::string notice = interruption_notice();
    co_return co_await stop(notice);
  }
  {
    auto s = state.use();
    auto& pending = s->schedule.pending;
    const auto first_ahead = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return !(p.time <= now); });
    // Entries that are due have sounded and can no longer be withdrawn, so rewind must not find
    // them.
    pending.erase(pending.begin(), first_ahead);
    if (s->waiting()) co_return Done{};
    if (s->launch != Launch::None && s->launch_time > now + s->settings.lookahead) co_return Done{};
  }
  VORN_CO_TRY(t, co_await tempo());
  Launch launch = state.use()->launch;
  if (launch == Launch::None) {
    auto s = state.use();
    s->position += t * dt / 60;
  } else {
    if (launch == Launch::Unprepared) {
      double beat = 0, time = 0;
      {
        auto s = state.use();
        beat = s->launch_beat;
        time = s->launch_time;
      }
      VORN_CO_CHECK(co_await sync_held(beat, time));
      auto s = state.use();
      s->schedule.next_click = std::ceil(s->launch_beat - 1e-9);
      // Set only after sync_held, whose rewind can put the launch back to Unprepared.
      s->launch = Launch::Prepared;
    }
    auto s = state.use();
    // The position is derived from the launch time, not summed up, so it runs from below the
    // launch beat up to it. At 120 bpm, 0.05 s before a launch at beat 0, it is -0.1.
    s->position = (now - s->launch_time) * t / 60 + s->launch_beat;
    if (now >= s->launch_time) s->launch = Launch::None;
  }
  bool cut_now = false, linear_end = false, plan = false;
  {
    auto s = state.use();
    if (s->transport.tag == T::Overdubbing && s->looping && s->length != 0) {
      const double w = s->window_length();
      // The pass remembers the lap it is in. With an 8-beat window, position 16.2 is lap 2, so a
      // pass begun in lap 1 is cut here.
      cut_now = std::floor(s->position / w) > s->transport.pass->lap;
    }
  }
  if (cut_now) VORN_CO_CHECK(co_await cut());
  {
    auto s = state.use();
    if (!s->looping && s->transport.tag == T::Playing && s->length != 0 && s->position >= s->length) {
      // The overshoot past the end is dropped, so the stopped playhead rests exactly on the
      // length.
      s->position = s->length;
      linear_end = true;
    }
    plan = s->transport.tag == T::Playing || s->transport.tag == T::Overdubbing;
  }
  if (linear_end) {
    const std::string none;
    co_return co_await stop(none);
  }
  if (plan) {
    VORN_CO_TRY(t2, co_await tempo());
    double from = 0, to = 0;
    bool go = false;
    {
      auto s = state.use();
      to = s->position + t2 * s->settings.lookahead / 60;
      // Without looping the plan ends just short of the length, so nothing that starts at or
      // beyond it is sent.
      if (!s->looping) to = std::min(to, s->length - 1e-9);
      if (to > s->schedule.horizon) {
        from = s->schedule.horizon;
        // The horizon moves before the awaits in consume. Windows therefore follow each other
        // without overlap, and a step that runs in between does not plan this one again.
        s->schedule.horizon = to;
        go = true;
      }
    }
    if (go) VORN_CO_CHECK(co_await consume(from, to, now));
  }
  bool drums_ahead = false;
  {
    auto s = state.use();
    // A first recording has no loop to play yet, so only the drums are planned ahead.
    drums_ahead = s->transport.tag == T::Recording && s->drums && !s->waiting();
  }
  if (drums_ahead) {
    VORN_CO_TRY(t3, co_await tempo());
    double from = 0, to = 0;
    bool go = false;
    {
      auto s = state.use();
      to = s->position + t3 * s->settings.lookahead / 60;
      if (s->schedule.horizon < to) {
        from = s->schedule.horizon;
        s->schedule.horizon = to;
        go = true;
      }
    }
    if (go) VORN_CO_CHECK(co_await consume_drums(from, to, now));
  }
  bool refit = false;
  {
    auto s = state.use();
    const double p = s->position;
    // Hits stay listed for one beat behind the playhead and are then dropped.
    std::erase_if(s->recorded_hits, [&](const PadHit& h) { return !(h.beat > p - 1); });
    refit = s->drum_switch.step(DrumSwitch::Event::Tick, s->position) && !s->has_pass();
  }
  if (refit) VORN_CO_CHECK(co_await fit_drums());
  VORN_CO_CHECK(co_await clicks());
  bool moved = false;
  {
    auto s = state.use();
    const double sixteenth = std::floor(4 * s->position);
    // The display is refreshed only when the playhead enters another sixteenth, a quarter of a
    // beat: position 2.3 gives 9, and nothing is published until 2.5 gives 10.
    if (sixteenth != s->last_sixteenth) {
      s->last_sixteenth = sixteenth;
      moved = true;
    }
  }
  if (moved) {
    const std::string none;
    co_return co_await publish(none);
  }
  co_return Done{};
}

// Sends what lies in the beats after from, up to and including to, one window pass at a time. With
// a 4-beat window, from 7.8 and to 8.1, passes 1 and 2 are walked, and an event at beat 0 falls on
// 8.0 in pass 2. With the playhead at 7.6 and 120 bpm it is due 0.4 * 0.5 = 0.2 s from now.
Task<Done> Worker::consume(double from, double to, double now) {
  double w = 0;
  {
    auto s = state.use();
    w = s->window_length();
  }
  if (!(w > 0) || !std::isfinite(w)) co_return Done{};
  VORN_CO_TRY(t, co_await tempo());
  const double spb = 60 / t;
  double first = std::floor(from / w);
  const double last = std::floor(to / w);
  if (!std::isfinite(first) || !std::isfinite(last)) co_return Done{};
  first = std::max(first, last - max_passes);
  const std::int32_t passes = vorn_base::to_i32(last - first);
  for (std::int32_t i = 0; i <= passes; ++i) {
    const double offset = (first + i) * w;
    std::shared_ptr<const std::vector<Event>> events;
    double position = 0;
    {
      auto s = state.use();
      // The shared pointer keeps this list and the iterators into it valid across the awaits, even
      // if the state takes on a new list.
      events = s->events;
      position = s->position;
    }
    // The events are sorted by beat, so the window is one range of the list.
    const auto begin = std::partition_point(events->begin(), events->end(),
                                            [&](const Event& e) { return offset + e.beat <= from; });
    const auto end = std::partition_point(begin, events->end(), [&](const Event& e) { return offset + e.beat <= to; });
    for (auto it = begin; it != end; ++it) {
      const double b = offset + it->beat;
      if (!(from < b && b <= to)) continue;
      const double when = (b - position) * spb + now;
      VORN_CO_CHECK(co_await emit(*it, when, now));
    }
    // Copied for the same reason: the loop awaits, and the state's own list may change meanwhile.
    std::vector<ClipEvent> clips = state.use()->clip_events;
    for (const ClipEvent& c : clips) {
      const double start = offset + c.start;
      if (!(from < start && start <= to)) continue;
      const double when = (start - position) * spb + now;
      VORN_CO_CHECK(co_await clip(c.id, c.track, when, (c.start - c.origin) * spb, (c.end - c.start) * spb + when));
    }
  }
  co_return co_await consume_drums(from, to, now);
}

// Counts overlapping notes of one voice, so the host hears only the first start and the last end.
// Two overlapping notes of the same key give on at count 1, nothing at 2, nothing on the way back
// to 1, and off when the key is removed.
Task<Done> Worker::emit(const Event& e, double t, double now) {
  bool start = false, stop_note = false;
  {
    auto s = state.use();
    auto held = s->schedule.held.use();
    const HeldKey* h = held->find(e.voice);
    const HeldKey was = h ? *h : HeldKey{};
    // The earlier value is kept only for a change still ahead, for rewind to restore. It must be
    // recorded before the table is changed below.
    if (t > now) s->schedule.pending.push_back(Pending{t, e.voice, was.count, was.sounding});
    if (e.on) {
      if (s->schedule.epochs_seen.empty()) s->schedule.epochs_seen = s->epochs;
      held->set(e.voice, HeldKey{was.count + 1, true});
      start = !was.sounding;
    } else if (was.count >= 2) {
      held->set(e.voice, HeldKey{was.count - 1, was.sounding});
    } else {
      held->remove(e.voice);
      stop_note = was.sounding;
    }
  }
  if (start) {
    Effect on = Effect::NoteOn{t, e.midi, e.velocity, e.track};
    co_return co_await unit(on);
  }
  if (stop_note) {
    Effect off_ = Effect::NoteOff{t, e.midi, e.track};
    co_return co_await unit(off_);
  }
  co_return Done{};
}

// Plans clicks on whole beats up to the lookahead. next_click carries the place between calls, so
// each call goes on where the last one ended.
Task<Done> Worker::clicks() {
  {
    auto s = state.use();
    const bool playing = s->transport.tag == T::Playing || (s->has_pass() && !s->waiting());
    if (!s->settings.clicks || s->launch == Launch::Unprepared || !s->timer || !playing) co_return Done{};
  }
  VORN_CO_TRY(t, co_await tempo());
  const double spb = 60 / t;
  VORN_CO_TRY(bar_beats, co_await bar());
  for (int sent = 0; sent < max_clicks; ++sent) {
    Effect click = Effect::Click{};
    {
      auto s = state.use();
      Schedule& sc = s->schedule;
      double h = s->position + s->settings.lookahead / spb;
      if (!s->looping && s->transport.tag == T::Playing && s->length != 0) h = std::min(h, s->length - 1e-9);
      // Clicks more than a beat behind the playhead would all sound late at
      // once (a launch long past): planning resumes at the playhead.
      if (sc.next_click < s->position - 1) sc.next_click = std::ceil(s->position - 1e-9);
      if (!(sc.next_click <= h)) break;
      // Counted from tick_time because the position is the beat at that moment, not at the moment
      // of this call.
      const double time = (sc.next_click - s->position) * spb + s->tick_time;
      sc.last_click = time;
      const auto wrapped = [&](double x) { return s->looping && s->length != 0 ? s->wrap(x) : x; };
      bool count = false;
      double u = 0;
      if (s->has_pass() && s->transport.pass->start.kind == PassStart::Kind::CountIn &&
          sc.next_click < s->transport.pass->start.beat) {
        const double bt = s->transport.pass->start.beat;
        // Count-in beats are numbered backwards from the start beat. For a start at 8 in an 8-beat
        // loop the wrapped start is 0, so click 5 gets -3. In 4-beat bars -4 still lands on a bar
        // line through floor_mod and is accented.
        u = wrapped(bt) - (bt - sc.next_click);
        count = true;
      } else {
        u = wrapped(sc.next_click);
      }
      click = Effect::Click{time, u, floor_mod(u, bar_beats) == 0, count};
    }
    VORN_CO_CHECK(co_await unit(click));
    // Advanced only after the host took the click, so a failed one is tried again.
    state.use()->schedule.next_click += 1;
  }
  co_return Done{};
}

Task<Done> Worker::start_timer() {
  VORN_CO_TRY(now, co_await clock());
  double ms = 0;
  {
    auto s = state.use();
    s->tick_time = now;
    // A running timer is kept, but tick_time has been renewed either way, and play depends on
    // that.
    if (s->timer) co_return Done{};
    ms = s->settings.timer_ms;
  }
  Effect e = Effect::StartTimer{ms};
  Answer a = co_await effect(e);
  if (!a) co_return std::unexpected(a.error());
  const auto* timer = std::get_if<Reply::Timer>(&a->kind);
  if (!timer) co_return std::unexpected(HostError::invalid_reply());
  state.use()->timer = timer->id;
  co_return Done{};
}

Task<Done> Worker::cancel_timer() {
  std::optional<std::uint32_t> id;
  {
    auto s = state.use();
    id = s->timer;
    // The id is cleared before the await, so a step running in between does not cancel the same
    // timer twice.
    s->timer.reset();
  }
  if (!id) co_return Done{};
  Effect e = Effect::CancelTimer{*id};
  co_return co_await unit(e);
}

// ---- Held keys ------------------------------------------------------------

Task<Done> Worker::off(std::optional<double> when, double voice) {
  Effect e = Effect::NoteOff{when, voice_midi(voice), voice_track(voice)};
  co_return co_await unit(e);
}

Task<Done> Worker::clip(const std::string& id, vorn_base::TrackIndex track, double when, double offset, double until) {
  {
    auto s = state.use();
    // Noted before the clip is sent, so that rewind knows audio is planned or sounding up to then
    // and does not return early.
    s->schedule.clips_until = std::max(s->schedule.clips_until, until);
  }
  Effect e = Effect::PlayClip{id, track, when, offset, until};
  co_return co_await unit(e);
}

// Ends every held key at once, after rewind has withdrawn the planned ones. The table is walked by
// serial and only borrowed between awaits, so it may change while a note-off is under way without
// upsetting the walk.
Task<Done> Worker::release() {
  VORN_CO_CHECK(co_await rewind());
  operation::Shared<HeldTable> held = state.use()->schedule.held;
  std::uint64_t last = 0;
  for (;;) {
    double voice = 0;
    bool sounding = false;
    {
      auto h = held.use();
      const HeldTable::Entry* e = h->after(last);
      if (!e) break;
      voice = e->key;
      sounding = e->value.sounding;
      last = e->serial;
    }
    if (sounding) VORN_CO_CHECK(co_await off(std::nullopt, voice));
    held.use()->remove(voice);
  }
  co_return Done{};
}

namespace {

// One voice that covers a beat: count is how many notes cover it, velocity the loudest of those
// that start it. Where start stays false the voice is counted but left silent, so its later
// note-offs still balance.
struct Wanted {
  double voice = 0;
  double midi = 0;
  vorn_base::TrackIndex track{};
  std::uint64_t count = 0;
  bool start = false;
  double velocity = 0;
};

// The voices that should sound at beat b, in order of first appearance.
std::vector<Wanted> wanted_at(const State& s, const HeldTable& held, double b) {
  std::vector<Wanted> out;
  double base = 0, span = s.length;
  // With a cycle, beats are measured from the cycle's start and wrapped in its span. Notes that
  // begin outside it are skipped below.
  if (s.looping && s.cycle) {
    base = s.cycle->first;
    span = s.cycle->second - s.cycle->first;
  }
  const double p = span == 0 ? b : floor_mod(b, span);
  const bool past_end = !s.looping && b >= s.length;
  if (past_end) return out;
  const bool solo = s.solo_active();
  std::size_t budget = lf::repeat_budget(s.layers);
  for (const lf::Layer& l : s.layers) {
    const vorn_base::TrackIndex track = track_index(l.track);
    // Mute and solo filter voices here only without the live mixer. With it, muted tracks are
    // counted like the others.
    if (!s.live_mixer) {
      if (track.value < s.muted.size() && s.muted[track.value]) continue;
      if (solo && !(track.value < s.soloed.size() && s.soloed[track.value])) continue;
    }
    if (l.group && l.active != true) continue;
    for (const lf::SoundingNote& n : lf::sounding_notes(l, budget)) {
      const double t = n.note.beat - base;
      const double d = n.note.duration;
      if (t < 0 || t >= span) continue;
      bool covers = false;
      if (d >= span)
        covers = true;
      else if (t + d <= span)
        covers = t <= p && p < t + d;
      else
        covers = p >= t || p < t + d - span;
      if (!covers) continue;
      const double voice = voice_key(track, n.note.midi);
      auto it = std::find_if(out.begin(), out.end(), [&](const Wanted& w) { return same_key(w.voice, voice); });
      if (it == out.end()) {
        out.push_back(Wanted{voice, n.note.midi, track, 0, false, 0});
        it = out.end() - 1;
      }
      it->count += 1;
      // With the live mixer a note already under way is not struck again from its middle. It
      // starts only if it begins at this beat, or carries on if its voice is already sounding.
      if (!s.live_mixer || std::abs(t - p) <= 1e-7) {
        it->start = true;
        it->velocity = std::max(it->velocity, n.note.velocity);
      } else {
        const HeldKey* h = held.find(voice);
        if (h && h->sounding) it->start = true;
      }
    }
  }
  return out;
}

}  // namespace

// Makes the held keys match what should sound at a beat: unwanted voices are ended, missing ones
// started, and those already sounding left alone. A new table then replaces the old one, and clips
// and drums are joined at the same beat.
Task<Done> Worker::sync_held(std::optional<double> beat, std::optional<double> when) {
  VORN_CO_CHECK(co_await rewind());
  VORN_CO_CHECK(co_await follow_places());
  double b = 0;
  {
    auto s = state.use();
    // A pending launch has its own call with a time from advance, so an untimed one leaves the
    // voices to it.
    if (!when && s->launch != Launch::None) co_return Done{};
    b = beat ? *beat : s->position;
  }
  VORN_CO_TRY(now, co_await clock());
  std::vector<Wanted> wanted;
  operation::Shared<HeldTable> held;
  {
    auto s = state.use();
    held = s->schedule.held;
    auto h = held.use();
    wanted = wanted_at(*s, *h, b);
  }
  const auto find_wanted = [&](double voice) {
    return std::any_of(wanted.begin(), wanted.end(), [&](const Wanted& w) { return same_key(w.voice, voice); });
  };
  std::uint64_t last = 0;
  for (;;) {
    double voice = 0;
    bool end = false;
    {
      auto h = held.use();
      const HeldTable::Entry* e = h->after(last);
      if (!e) break;
      last = e->serial;
      voice = e->key;
      end = e->value.sounding && !find_wanted(voice);
    }
    if (end) VORN_CO_CHECK(co_await off(std::nullopt, voice));
  }
  for (const Wanted& w : wanted) {
    if (!w.start) continue;
    std::uint64_t count = 0;
    {
      auto h = held.use();
      if (const HeldKey* k = h->find(w.voice)) {
        if (k->sounding) continue;
        count = k->count;
      }
    }
    // Records that the voice was silent before this future start, so a rewind before that time
    // puts it back.
    if (when && *when > now) state.use()->schedule.pending.push_back(Pending{*when, w.voice, count, false});
    Effect on = Effect::NoteOn{when, w.midi, w.velocity, w.track};
    VORN_CO_CHECK(co_await unit(on));
  }
  {
    auto s = state.use();
    auto table = operation::Shared<HeldTable>::make();
    {
      auto t = table.use();
      for (const Wanted& w : wanted) t->set(w.voice, HeldKey{w.count, w.start});
    }
    s->schedule.held = std::move(table);
    s->schedule.epochs_seen = s->epochs;
    // Beat b itself is covered here, and consume leaves out its lower edge, so a note on b is not
    // started twice.
    s->schedule.horizon = b;
  }
  const double start_time = when ? *when : now;
  VORN_CO_CHECK(co_await sync_clips(b, start_time));
  co_return co_await drums_at(b, start_time);
}

// Joins clips in the middle. For a clip from 0 to 8 with origin 0, joined at beat 2 and 120 bpm,
// the audio starts 1 s in and ends 3 s after s_time.
Task<Done> Worker::sync_clips(double b, double s_time) {
  double p = 0;
  {
    auto s = state.use();
    if (s->clip_events.empty() || (!s->looping && b >= s->length)) co_return Done{};
    const double span = s->looping && s->cycle ? s->cycle->second - s->cycle->first : s->length;
    p = span == 0 ? b : floor_mod(b, span);
  }
  VORN_CO_TRY(t, co_await tempo());
  const double spb = 60 / t;
  std::vector<ClipEvent> clips = state.use()->clip_events;
  for (const ClipEvent& c : clips) {
    if (!(c.start <= p && p < c.end)) continue;
    VORN_CO_CHECK(co_await clip(c.id, c.track, s_time, (p - c.origin) * spb, (c.end - p) * spb + s_time));
  }
  co_return Done{};
}

// Translates an input's time to a beat, relative to the last tick. At 120 bpm and position 8, a
// time 0.1 s before the tick gives 7.8. A later time counts forward, but no further than the
// present clock. Without a running pass and held inputs the plain position is returned.
Task<Result<double>> Worker::held_end() {
  double position_now = 0, tick = 0;
  bool running = false;
  {
    auto s = state.use();
    running = s->timer && !s->waiting() && s->has_pass() && !s->inputs.empty();
    position_now = s->position;
    tick = s->tick_time;
  }
  if (!running || !at || *at == tick) co_return position_now;
  if (tick > *at) {
    VORN_CO_TRY(t, co_await tempo());
    co_return position_now + t * (*at - tick) / 60;
  }
  VORN_CO_TRY(now, co_await clock());
  VORN_CO_TRY(t, co_await tempo());
  co_return position_now + t * (std::min(*at, now) - tick) / 60;
}

// ---- Cycle and playhead ---------------------------------------------------

Task<Done> Worker::jump(double beat) {
  bool follow = false;
  {
    auto s = state.use();
    s->drum_switch.step(DrumSwitch::Event::Stop);
    s->recorded_hits.clear();
    const double d = beat - s->position;
    s->position = beat;
    if (s->launch != Launch::None) {
      s->launch_beat = beat;
      s->launch = Launch::Unprepared;
    }
    s->schedule.horizon = beat;
    if (s->has_pass()) {
      Pass& pass = *s->transport.pass;
      if (pass.start.kind == PassStart::Kind::CountIn) pass.start = PassStart::running();
      // The lap is set to the new place, otherwise advance would take a jump forward for a
      // finished pass and cut it.
      if (s->length != 0) pass.lap = std::floor(beat / s->window_length());
    }
    // Inputs still held move by the same distance, so the length each has been held so far is
    // unchanged.
    for (auto& e : s->inputs.entries) e.value.start += d;
    s->schedule.next_click = std::ceil(beat - 1e-9);
    follow = s->timer && s->length > 0 &&
             (s->transport.tag == T::Playing || s->transport.tag == T::Overdubbing);
  }
  if (!follow) co_return Done{};
  VORN_CO_CHECK(co_await sync_held(std::nullopt, std::nullopt));
  co_return co_await clicks();
}

// Fits the cycle into the loop and keeps it a bar long where there is room. With length 16, 4-beat
// bars and a cycle from 14 to 20, the end becomes 16 and the start 12. If nothing is left, as with
// length 0, the cycle is dropped.
Task<Done> Worker::fix_cycle() {
  if (!state.use()->cycle) co_return Done{};
  VORN_CO_TRY(b, co_await bar());
  auto s = state.use();
  // Checked again because the cycle may have been removed during the await.
  if (!s->cycle) co_return Done{};
  const double e = std::min(s->length, s->cycle->second);
  double start = s->cycle->first;
  if (start > e - b) start = std::max(e - b, 0.0);
  if (e > start)
    s->cycle = lf::Span{start, e};
  else
    s->cycle.reset();
  co_return Done{};
}

Task<Result<std::optional<lf::Span>>> Worker::bounds(const std::vector<std::size_t>& rows) {
  const std::uint64_t revision = state.use()->revisions[0];
  VORN_CO_TRY(b, co_await bar());
  auto s = state.use();
  // Row numbers hold only for the revision they were chosen in. If it changed during the await,
  // the answer is no span instead of the bounds of another layer.
  if (s->revisions[0] != revision || rows.empty()) co_return std::optional<lf::Span>{};
  for (const std::size_t r : rows)
    if (r >= s->layers.size()) co_return std::optional<lf::Span>{};
  lf::Span out = s->layer_bounds(rows[0], b);
  const auto& g = s->layers[rows[0]].group;
  // The first row decides. If it belongs to a nonzero group, the span grows to take in every layer
  // of that group, chosen or not.
  if (g && *g != 0) {
    for (std::size_t i = 0; i < s->layers.size(); ++i) {
      if (s->layers[i].group != g) continue;
      const lf::Span x = s->layer_bounds(i, b);
      // NaN is passed on explicitly, since std::min and std::max would keep or lose it depending
      // on the argument order.
      out.first = (std::isnan(out.first) || std::isnan(x.first)) ? std::nan("") : std::min(out.first, x.first);
      out.second = (std::isnan(out.second) || std::isnan(x.second)) ? std::nan("") : std::max(out.second, x.second);
    }
  }
  co_return std::optional<lf::Span>(out);
}

}  // namespace vorn_core::looper
