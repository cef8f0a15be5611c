// The loop's drum part: drum edits with undo and length fitting, pad hits
// recorded into the playing pattern, the queued pattern switch, and the
// drum hits sent ahead of the playhead or on a sync beat.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "base/src/saturate.h"
#include "core/src/loop_format/queries.h"
#include "core/src/looper/drum_adapter.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace dm = vorn_core::drum_machine;
namespace lf = vorn_core::loop_format;
using T = Transport::Tag;

namespace {

std::string drums_label() { return "drums"; }

double usable_bar(double bar) { return std::isfinite(bar) && bar >= 1 ? bar : 4.0; }

// A drum segment never covers more window passes than this; more only
// follow a stalled clock.
constexpr double max_segments = 4096;
// The most beats one window of drums plans.
constexpr double max_window = 64;

// The transport plays drums: the timer runs and the playhead moves.
bool drums_playing(const State& s) {
  if (!s.timer) return false;
  if ((s.transport.tag == T::Playing || s.transport.tag == T::Overdubbing) && s.length > 0) return true;
  return s.transport.tag == T::Recording && !s.waiting();
}

}  // namespace

// ---- The switch -----------------------------------------------------------

void DrumSwitch::queue(bool refit_length, std::uint16_t old, std::uint16_t selected, double beat) noexcept {
  switch (kind) {
    case Kind::Idle:
      kind = selected == old ? Kind::Idle : Kind::Queued;
      pattern = old;
      break;
    case Kind::Queued:
      if (selected == pattern) kind = Kind::Idle;
      break;
    case Kind::QueuedAfterSwitch:
      if (selected == pattern) kind = Kind::Switched;
      break;
    case Kind::Switched:
      if (selected != old) kind = Kind::QueuedAfterSwitch;
      pattern = old;
      break;
  }
  at = beat;
  refit = refit_length;
}

bool DrumSwitch::step(Event e, double value) noexcept {
  switch (e) {
    case Event::Tick:
      if (queued() && value >= at) {
        kind = refit ? Kind::Idle : Kind::Switched;
        origin = at;
        return refit;
      }
      return false;
    case Event::Shift:
      if (queued()) {
        at += value;
        if (kind == Kind::QueuedAfterSwitch) origin += value;
        refit = false;
      } else if (kind == Kind::Switched) {
        origin += value;
      }
      return false;
    case Event::Stop: kind = Kind::Idle; return false;
  }
  return false;
}

// ---- State ----------------------------------------------------------------

DrumPlayback State::drum_playback(double bar, double shift, double pass) const {
  DrumPlayback p;
  const double w = window_length();
  bool moved = false;
  if (looping && length != 0 && w > 0) {
    p.looping = true;
    p.start = cycle ? cycle->first : 0.0;
    p.end = p.start + w;
    p.pass = vorn_base::to_u64(std::max(pass, 0.0));
    moved = true;
  } else if (looping) {
    p.start = cycle ? cycle->first : 0.0;
    p.end = length;
  } else {
    p.end = length;
    moved = length > 0;
  }
  const auto move = [&](double x) { return moved ? x + p.start - shift : x; };
  switch (drum_switch.kind) {
    case DrumSwitch::Kind::Idle: break;
    case DrumSwitch::Kind::Queued:
      p.switch_kind = 0;
      p.switch_at = move(drum_switch.at);
      break;
    case DrumSwitch::Kind::QueuedAfterSwitch:
      p.switch_kind = 1;
      p.old_origin = move(drum_switch.origin);
      p.switch_at = move(drum_switch.at);
      break;
    case DrumSwitch::Kind::Switched:
      p.switched = true;
      p.origin = move(drum_switch.origin);
      break;
  }
  p.old_pattern = drum_switch.pattern;
  p.bar = usable_bar(bar);
  p.fill = fill;
  return p;
}

void State::rebase_drums(double delta) {
  drum_switch.step(DrumSwitch::Event::Shift, delta);
  for (PadHit& h : recorded_hits) h.beat += delta;
}

void State::remember_drum(std::optional<std::uint64_t> gesture) {
  const bool joins = gesture && gesture == drum_mark && redo.empty() && !undo.empty() && undo.back().label == drums_label();
  if (!joins) remember(drums_label());
  drum_mark = gesture;
}

// ---- The drum command -----------------------------------------------------

namespace {

bool recording_condition(const State& s) { return drums_playing(s); }

}  // namespace

Task<Result<std::optional<double>>> Worker::drum(dm::DrumEdit& edit, std::optional<std::uint64_t> gesture) {
  using None = std::optional<double>;
  if (const auto* pad = std::get_if<dm::DrumEdit::RecordHit>(&edit.command)) {
    const dm::DrumEdit::RecordHit record = *pad;
    const std::optional<std::size_t> voice = drum_adapter::pad_voice(record.pad);
    if (!voice) co_return None{};
    if (!recording_condition(*state.use())) co_return None{};
    VORN_CO_CHECK(co_await advance());
    if (!recording_condition(*state.use())) co_return None{};
    VORN_CO_TRY(late, co_await lateness(at));
    VORN_CO_TRY(bar_beats, co_await bar());
    double step = 0;
    bool erase = record.erase;
    {
      auto s = state.use();
      const double h = s->position - late;
      const double L = s->length;
      const double S = s->window_length();
      double k = 0, local = h;
      if (L != 0 && S > 0) {
        k = std::floor(h / S);
        local = s->window_origin() + h - k * S;
      }
      if (s->has_pass() && s->transport.pass->start.kind == PassStart::Kind::CountIn &&
          s->position < s->transport.pass->start.beat)
        co_return None{};
      if (L == 0 && local < 0) co_return None{};
      const DrumPlayback pb = s->drum_playback(bar_beats, k * S, k);
      dm::DrumMachine next = s->drums ? *s->drums : dm::DrumMachine{};
      const auto r = next.record_hit(*voice, record.quantize, record.erase, drum_adapter::playback(pb), local,
                                     record.velocity, record.strength);
      if (!r || (s->drums && next == *s->drums)) co_return None{};
      s->remember_drum(gesture);
      s->drums = std::move(next);
      if (!erase) s->recorded_hits.push_back(drum_adapter::recorded(*r, h + drum_adapter::step_beat(*r) - local));
      step = drum_adapter::step_index(*r);
    }
    if (erase) {
      VORN_CO_CHECK(co_await changed());
      co_return std::optional<double>(step);
    }
    {
      auto s = state.use();
      if (s->batch != 2) {
        s->invalidate();
        s->batch_changed = true;
        co_return std::optional<double>(step);
      }
    }
    const std::string none;
    VORN_CO_CHECK(co_await publish(none));
    VORN_CO_CHECK(co_await changed_notice());
    co_return std::optional<double>(step);
  }

  const bool is_strip = std::holds_alternative<dm::DrumEdit::SetStrip>(edit.command);
  const bool is_switch = std::holds_alternative<dm::DrumEdit::Select>(edit.command) ||
                         std::holds_alternative<dm::DrumEdit::PlaceReference>(edit.command);
  const bool stops_switch = is_switch || std::holds_alternative<dm::DrumEdit::SetMode>(edit.command);
  bool mix_only = false, playing = false;
  std::uint16_t before = 0, after = 0;
  std::optional<double> value;
  {
    auto s = state.use();
    const bool had = s->drums.has_value();
    if (is_strip) {
      const auto& change = std::get<dm::DrumEdit::SetStrip>(edit.command).change;
      mix_only = had && s->batch == 2 && (s->live_mixer || (!change.mute && !change.solo));
    }
    dm::DrumMachine next = had ? *s->drums : dm::DrumMachine{};
    before = next.selected;
    const auto changed_report = next.apply(edit);
    value = drum_adapter::report(changed_report);
    if (!value) co_return None{};
    bool quiet = false;
    if (had) {
      if (std::holds_alternative<dm::DrumEdit::KeepKit>(edit.command)) quiet = true;
      if (is_strip) {
        const auto& change = std::get<dm::DrumEdit::SetStrip>(edit.command).change;
        quiet = !change.level && !change.pan;
      }
    }
    if (!quiet) s->remember_drum(gesture);
    after = next.selected;
    const bool pattern_mode = next.mode == dm::Mode::Pattern;
    s->drums = std::move(next);
    if (s->transport.tag == T::Empty) {
      s->transport = Transport::paused();
      s->launch = Launch::None;
      s->rate_trim = 0;
      s->position = 0;
    }
    playing = drums_playing(*s) && is_switch && pattern_mode && after != before;
    if (!mix_only && !playing && stops_switch) s->drum_switch.step(DrumSwitch::Event::Stop);
  }
  if (mix_only) {
    const std::string none;
    VORN_CO_CHECK(co_await publish(none));
    VORN_CO_CHECK(co_await changed_notice());
    co_return value;
  }
  if (playing) {
    VORN_CO_CHECK(co_await catch_up());
    VORN_CO_TRY(b, co_await bar());
    auto s = state.use();
    const bool drums_only = s->layers.empty() && !s->has_pass();
    const double S = s->window_length();
    const double L = s->length;
    const double p = s->position;
    double a = 0;
    if (L == 0 || S <= 0) {
      a = (std::floor(p / b + 1e-9) + 1) * b;
    } else {
      const double k = std::floor(p / S);
      const double boundary = (k + 1) * S;
      if (drums_only && s->looping) {
        a = boundary;
      } else {
        const double r = p - k * S + (!drums_only ? s->window_origin() : 0.0);
        const double next_bar = (std::floor(r / b + 1e-9) + 1) * b - r + p;
        a = std::min(boundary, next_bar);
      }
    }
    s->drum_switch.queue(drums_only, before, after, a);
  }
  if (!state.use()->has_pass()) VORN_CO_CHECK(co_await fit_drums());
  VORN_CO_CHECK(co_await changed());
  co_return value;
}

Task<Done> Worker::drum_fill(bool on) {
  bool playing = false;
  {
    auto s = state.use();
    if (on == s->fill) co_return Done{};
    s->fill = on;
    if (!s->drums) co_return Done{};
    playing = drums_playing(*s);
  }
  if (playing) {
    VORN_CO_CHECK(co_await catch_up());
    VORN_CO_CHECK(co_await sync_held(std::nullopt, std::nullopt));
  }
  const std::string none;
  co_return co_await publish(none);
}

// ---- Length fitting -------------------------------------------------------

Task<Result<bool>> Worker::fit_drums() {
  if (state.use()->has_pass()) co_return false;
  co_return co_await fit_drums_now();
}

namespace {

// The loop length the drum part asks for.
double fitted_length(const State& s, double b) {
  if (!s.layers.empty() || s.end_set) {
    if (s.drums->mode != dm::Mode::Song) return s.length;
    const double units = static_cast<double>(std::max<std::size_t>(s.drums->chain.size(), 1));
    return std::max(s.length, std::min(lf::max_beat, units * usable_bar(b)));
  }
  double drum_length = 0;
  if (s.drum_switch.queued() && s.drum_switch.refit) {
    dm::DrumMachine copy = *s.drums;
    copy.selected = s.drum_switch.pattern;
    drum_length = copy.length_beats(b);
  } else {
    drum_length = s.drums->length_beats(b);
  }
  return std::max(drum_length, s.cycle ? s.cycle->second : 0.0);
}

}  // namespace

Task<Result<bool>> Worker::fit_drums_now() {
  if (!state.use()->drums) co_return false;
  VORN_CO_TRY(b, co_await bar());
  {
    auto s = state.use();
    if (!s->drums || fitted_length(*s, b) == s->length) co_return false;
  }
  VORN_CO_CHECK(co_await catch_up());
  bool linear = false;
  double p = 0;
  {
    auto s = state.use();
    linear = s->transport.tag == T::Overdubbing && !s->looping && s->length > 0;
    p = s->position;
  }
  if (!linear) {
    VORN_CO_TRY(reported, co_await position());
    p = reported;
  }
  double D = 0;
  {
    auto s = state.use();
    if (!s->drums) co_return false;
    D = fitted_length(*s, b);
    s->length = D;
  }
  VORN_CO_CHECK(co_await fix_cycle());
  double target = 0;
  {
    auto s = state.use();
    s->rebuild();
    if (linear) {
      target = p;
    } else if (s->looping) {
      const double ws = s->window_origin(), wl = s->window_length();
      target = (ws <= p && p < ws + wl) ? p - ws : 0.0;
    } else {
      target = std::min(p, D);
    }
  }
  VORN_CO_CHECK(co_await jump(target));
  state.use()->last_sixteenth = -1;
  co_return true;
}

// ---- Hits -----------------------------------------------------------------

namespace {

// A pass index a loop can count one by one; past 2^52 adding one changes
// nothing, and only a clock gone wrong gets there.
bool countable(double k) { return std::abs(k) < 4503599627370496.0; }

// Calls `visit(playback, offset, from, to)` for each stretch of drum time
// that (from, to] covers, in order; beat x of the loop is x - offset there.
template <class Visit>
void for_each_segment(const State& s, double bar, double from, double to, Visit&& visit) {
  const double S = s.window_length();
  const double L = s.length;
  if (s.looping && L != 0 && S > 0) {
    const double st = s.window_origin();
    double k0 = std::floor((from - 1.5) / S);
    if (from >= 0) k0 = std::max(k0, 0.0);
    const double k1 = std::floor((to + 1.5) / S);
    if (!countable(k0) || !countable(k1)) return;
    k0 = std::max(k0, k1 - max_segments);
    for (double k = k0; k <= k1; ++k) {
      // A neighbouring pass whose hits cannot reach the interval asks the
      // drum machine for nothing.
      if (!(to > k * S - drum_adapter::hit_lead && from < (k + 1) * S + drum_adapter::hit_lag)) continue;
      const DrumPlayback pb = s.drum_playback(bar, k * S, k);
      // One the interval only nears reaches it with the hits at its edge, as
      // far out as its own lanes let them sound.
      if (!(to > k * S && from < (k + 1) * S)) {
        const drum_adapter::Reach r = drum_adapter::hit_reach(*s.drums, pb);
        if (!(to > k * S - r.lead && from < (k + 1) * S + r.lag)) continue;
      }
      const double offset = k * S - st;
      visit(pb, offset, from - offset, to - offset);
    }
    return;
  }
  if (!s.looping && L > 0) {
    double k0 = std::floor(from / L);
    if (from >= 0) k0 = std::max(k0, 0.0);
    const double k1 = std::floor(to / L);
    if (!countable(k0) || !countable(k1)) return;
    k0 = std::max(k0, k1 - max_segments);
    for (double k = k0; k <= k1; ++k) {
      const double offset = k * L;
      visit(s.drum_playback(bar, k * L, k), offset, from - offset, to - offset);
    }
    return;
  }
  DrumPlayback plain = s.drum_playback(bar, 0, 0);
  plain.looping = false;
  visit(plain, 0.0, from, to);
  if (s.has_pass() && s.transport.pass->drum_window && from < 0) {
    const DrumWindow w = *s.transport.pass->drum_window;
    const double u = w.length;
    if (!(u > 0) || !std::isfinite(u)) return;
    const double k1 = std::floor(to / u);
    double k = std::floor(from / u);
    if (!countable(k) || !countable(k1)) return;
    k = std::max(k, -max_segments);
    for (; k <= k1 && k < 0; ++k) {
      DrumPlayback p = s.drum_playback(bar, 0, 0);
      p.looping = true;
      p.start = w.start;
      p.end = w.start + u;
      p.pass = vorn_base::to_u64(std::max(w.lap + 1 + k, 0.0));
      const double move = -(k * u) + w.start;
      p.switch_at += move;
      p.old_origin += move;
      p.origin += move;
      const double offset = k * u - w.start;
      visit(p, offset, from - offset, std::min(to, 0.0) - offset);
    }
  }
}

// The drum strip sends nothing: muted, or another track soloed. A live
// mixer silences the strip itself.
bool drums_silenced(const State& s) {
  if (s.live_mixer) return false;
  if (!s.drums || s.drums->strip.mute) return true;
  const bool track_solo = std::find(s.soloed.begin(), s.soloed.end(), true) != s.soloed.end();
  return track_solo && !s.drums->strip.solo;
}

// Appends the request for one hit of an unsilenced strip to `out`, unless it
// was just played live or was sent already; an admitted hit is remembered
// for a second.
void admit_hit(State& s, const dm::Hit& h, double beat, double when, std::vector<Effect::DrumHit>& out) {
  auto& live = s.recorded_hits;
  const auto r = std::find_if(live.begin(), live.end(), [&](const PadHit& p) {
    return drum_adapter::same_step(p, h) && std::abs(p.beat - beat) <= 1e-6;
  });
  if (r != live.end()) {
    live.erase(r);
    return;
  }
  const SentHit sent = drum_adapter::sent(h, when);
  RecentHits& recent = s.schedule.recent_hits;
  if (!recent.admit(sent, 1e-6, 1)) return;
  s.schedule.hits_until = std::max(s.schedule.hits_until, when);
  drum_adapter::request(h, beat, when, out);
  s.schedule.request_sent.push_back(sent);
}

// `admit_hit` for each hit; out of line, as a pad hit waits rarely and the
// tick's own loop stays small.
[[gnu::noinline]] void admit_each(State& s, const std::vector<dm::Hit>& hits, double offset, double position, double spb,
                                  double now, std::vector<Effect::DrumHit>& out) {
  for (const dm::Hit& h : hits) {
    const double beat = h.at + offset;
    admit_hit(s, h, beat, (beat - position) * spb + now, out);
  }
}

// The hits from the first whose time does not rise on, each trimming the
// list as it joins; out of line, as a clock set back is rare.
[[gnu::noinline]] void admit_falling(State& s, std::span<const dm::Hit> hits, double offset, double position,
                                     double spb, double now, std::vector<Effect::DrumHit>& out) {
  RecentHits& recent = s.schedule.recent_hits;
  double until = s.schedule.hits_until;
  for (const dm::Hit& h : hits) {
    const double beat = h.at + offset;
    const double when = (beat - position) * spb + now;
    const SentHit sent = drum_adapter::sent(h, when);
    if (!recent.admit(sent, 1e-6, 1)) continue;
    until = std::max(until, when);
    drum_adapter::request(h, beat, when, out);
    s.schedule.request_sent.push_back(sent);
  }
  s.schedule.hits_until = until;
}

// `admit_hit` over the hits of one stretch of drum time, beat x of which is
// x + offset. A pad hit just played is matched only while one waits, so
// without one the hits go straight to the sent list. While their times rise,
// as the drum machine's order makes them, the list is trimmed once, after
// the last: the hits it still holds then are older than any this stretch
// looks for, and it ends as the trim after each hit would leave it.
void admit_hits(State& s, const std::vector<dm::Hit>& hits, double offset, double position, double spb, double now,
                std::vector<Effect::DrumHit>& out) {
  out.reserve(out.size() + hits.size());
  s.schedule.request_sent.reserve(out.size() + hits.size());
  if (!s.recorded_hits.empty()) return admit_each(s, hits, offset, position, spb, now, out);
  RecentHits& recent = s.schedule.recent_hits;
  double until = s.schedule.hits_until;
  double previous = -std::numeric_limits<double>::infinity();
  double last = previous;  // the latest time admitted, while times rise
  for (auto h = hits.begin(); h != hits.end(); ++h) {
    const double beat = h->at + offset;
    const double when = (beat - position) * spb + now;
    if (!(when >= previous && std::isfinite(when))) {
      if (std::isfinite(last)) recent.drop_until(last - 1);
      s.schedule.hits_until = until;
      return admit_falling(s, std::span(h, hits.end()), offset, position, spb, now, out);
    }
    previous = when;
    const SentHit sent = drum_adapter::sent(*h, when);
    if (!recent.add_new(sent, 1e-6)) continue;
    last = when;
    until = std::max(until, when);
    drum_adapter::request(*h, beat, when, out);
    s.schedule.request_sent.push_back(sent);
  }
  if (std::isfinite(last)) recent.drop_until(last - 1);
  s.schedule.hits_until = until;
}

// A new request: nothing gathered yet, and where `hits_until` stood.
void begin_request(State& s) {
  s.schedule.request_hits.clear();
  s.schedule.request_sent.clear();
  s.schedule.hits_until_before = s.schedule.hits_until;
}

// The host plays a request's hits in order and stops at the first that
// fails, which it counts as played. The hits after it were never played:
// they are taken back, so the next window sends them again, as one request
// per hit would. A failure that names no hit leaves every hit counted.
void withdraw_unplayed(State& s, const HostError& error) {
  if (error.kind != HostError::Kind::Thrown) return;
  Schedule& schedule = s.schedule;
  const std::size_t played = std::min<std::size_t>(std::size_t{error.hits_before} + 1, schedule.request_hits.size());
  if (played == schedule.request_hits.size() || schedule.request_sent.size() != schedule.request_hits.size()) return;
  double until = schedule.hits_until_before;
  for (std::size_t i = 0; i < played; ++i) until = std::max(until, schedule.request_hits[i].when);
  for (std::size_t i = played; i < schedule.request_sent.size(); ++i) schedule.recent_hits.take_back(schedule.request_sent[i]);
  schedule.hits_until = until;
}

}  // namespace

// The hits admitted go out in one request.
Task<Done> Worker::post_hits() {
  std::span<const Effect::DrumHit> sent = state.use()->schedule.request_hits;
  if (sent.empty()) co_return Done{};
  operation::AwaitEffect<Effect, Answer> posted(Effect::DrumHits{sent}, mailbox);
  const Answer a = co_await posted;
  if (!a) {
    withdraw_unplayed(*state.use(), a.error());
    co_return std::unexpected(a.error());
  }
  co_return Done{};
}

Task<Done> Worker::consume_drums(double from, double to, double now) {
  if (!state.use()->drums || !(to > from)) co_return Done{};
  // A window is about a tenth of a second of music; a far longer one only
  // follows a stalled clock or a wild tempo, and its early hits are long past.
  from = std::max(from, to - max_window);
  // `bar` and `tempo` asked here, not as steps: this runs on every tick, and
  // each step allocates frames of its own.
  operation::AwaitEffect<Effect, Answer> ask_meter(Effect::Meter{}, mailbox);
  const Answer m = co_await ask_meter;
  VORN_CO_TRY(n, number_of(m));
  const double b = bar_of(n);
  operation::AwaitEffect<Effect, Answer> ask_tempo(Effect::Tempo{}, mailbox);
  const Answer r = co_await ask_tempo;
  VORN_CO_TRY(t, number_of(r));
  std::span<const Effect::DrumHit> sent;
  {
    auto s = state.use();
    if (!s->drums || drums_silenced(*s)) co_return Done{};
    const double spb = 60 / (t + s->rate_trim);
    const double position = s->position;
    std::vector<Effect::DrumHit>& batch = s->schedule.request_hits;
    begin_request(*s);
    for_each_segment(*s, b, from, to, [&](const DrumPlayback& pb, double offset, double lo, double hi) {
      std::vector<dm::Hit>& hits = s->schedule.window_hits;
      hits.clear();
      s->drums->hits_between(drum_adapter::playback(pb), lo, hi, hits);
      admit_hits(*s, hits, offset, position, spb, now, batch);
    });
    sent = batch;
  }
  // Posted here, not through `post_hits`: one step fewer on every tick.
  if (sent.empty()) co_return Done{};
  operation::AwaitEffect<Effect, Answer> posted(Effect::DrumHits{sent}, mailbox);
  const Answer a = co_await posted;
  if (!a) {
    withdraw_unplayed(*state.use(), a.error());
    co_return std::unexpected(a.error());
  }
  co_return Done{};
}

Task<Done> Worker::drums_at(double b, double when) {
  {
    auto s = state.use();
    if (!s->drums || s->waiting() || (!s->looping && s->length != 0 && b >= s->length)) co_return Done{};
  }
  VORN_CO_TRY(bar_beats, co_await bar());
  {
    auto s = state.use();
    begin_request(*s);
    if (!s->drums || drums_silenced(*s)) co_return Done{};
    const double S = s->window_length();
    double k = 0, local = b, shift = 0;
    if (!(s->length == 0 || S <= 0)) {
      k = std::floor(b / S);
      shift = k * S;
      local = b + s->window_origin() - k * S;
    }
    if (s->length == 0 && local < 0) co_return Done{};
    const DrumPlayback pb = s->drum_playback(bar_beats, shift, std::max(k, 0.0));
    std::vector<Effect::DrumHit>& batch = s->schedule.request_hits;
    for (const dm::Hit& h : s->drums->hits_between(drum_adapter::playback(pb), local - 1e-9, local))
      admit_hit(*s, h, b, when, batch);
  }
  co_return co_await post_hits();
}

Task<Done> Worker::hit(const dm::Hit& h, double beat, double when) {
  {
    auto s = state.use();
    begin_request(*s);
    if (!drums_silenced(*s)) admit_hit(*s, h, beat, when, s->schedule.request_hits);
  }
  co_return co_await post_hits();
}

}  // namespace vorn_core::looper
