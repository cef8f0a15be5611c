// Starting a recording pass and choosing what it records into: the Record
// command from every transport state, the recording over a playing drum
// part, arming, the record targets and the pass as drawn notes.
#include <algorithm>
#include <cmath>

#include "core/src/loop_format/queries.h"
#include "core/src/looper/looper.h"

namespace vorn_core::looper {

namespace lf = vorn_core::loop_format;
using T = Transport::Tag;

namespace {

std::string refused_take_message() { return "The audio input didn\u2019t start, so nothing was recorded."; }

// The remainder of `x` by `w`, brought into 0 up to `w` for a positive `w`. `fmod` keeps the sign
// of `x`, so -1 by 4 gives -1, and adding 4 and reducing again gives 3; 5 by 4 gives 1, then 5,
// then 1 again. A zero `w` gives NaN, so the caller tests for it first.
double floor_mod(double x, double w) {
  const double r = std::fmod(x, w);
  return std::fmod(r + w, w);
}

// A slot past the end of the list counts as not audio, and below as not muted, so callers may pass
// an index that the lists do not cover.
bool is_audio(const State& s, std::size_t t) { return t < s.kinds.size() && s.kinds[t] == lf::TrackKind::Audio; }
bool is_muted(const State& s, std::size_t t) { return t < s.muted.size() && s.muted[t]; }

// Arms `t` alone; true when it is muted and must be heard again.
bool arm_alone(State& s, std::size_t t) {
  // Clearing the second target matters as much as setting `armed`: a leftover one would go on
  // naming a second track to record.
  s.armed = t;
  s.second_target.reset();
  return is_muted(s, t);
}

}  // namespace

// ---- Targets ----------------------------------------------------------------

bool State::defines_length() const noexcept {
  // True when there is something to overdub against. A drum part in a mode other than `Song` does
  // not count by itself, which is what sends `record` to `record_over_drums` instead of the
  // overdub branch.
  if (looping && window_length() > 0) return true;
  return end_set || cycle.has_value() || !layers.empty() || (drums && drums->mode == drum_machine::Mode::Song);
}

// An armed audio track records alone, so the second target is looked at only when the armed track
// is not audio.
bool State::targets(std::size_t t) const noexcept {
  if (is_audio(*this, armed)) return t == armed;
  return t == armed || (second_target && *second_target == t);
}

bool State::midi_target() const noexcept { return !is_audio(*this, armed); }

// The second target stands for the audio side of a MIDI and audio pair, so it is the answer only
// while the armed track is MIDI. The result is empty when no audio track is chosen.
std::optional<std::size_t> State::audio_target() const noexcept {
  if (is_audio(*this, armed)) return armed;
  return second_target;
}

bool State::records_audio() const noexcept { return settings.audio && audio_target().has_value(); }

// Asks about one track rather than the current choice. The second clause makes an armed MIDI track
// count too when an audio track is paired with it, since leaving that track changes the audio take
// as well.
bool State::records_audio_on(std::size_t t) const noexcept {
  return (settings.audio && is_audio(*this, t)) || (t == armed && second_target.has_value());
}

// The beat a stopped player records from. With a looping window of 16, position 18 folds to 2 and
// 15.5 stays, but 15.8 has only 0.2 beats left and becomes 0, so a pass does not begin just before
// the end. Without looping, a position at or past the end also becomes 0.
double Worker::record_from() const {
  auto s = state.use();
  double p = std::isnan(s->position) ? s->position : std::max(s->position, 0.0);
  double e = 0;
  if (s->looping) {
    const double w = s->window_length();
    if (w != 0) p = floor_mod(p, w);
    e = w;
  } else {
    if (!(p < s->length - 1e-9)) p = 0;
    e = s->length;
  }
  return e - p <= 0.250000001 ? 0.0 : p;
}

// ---- Record -----------------------------------------------------------------

Task<Done> Worker::record() {
  // A launch still under way makes the command do nothing, and during a pass the same command ends
  // it. Below this point there is no pass running.
  if (state.use()->launch != Launch::None) co_return Done{};
  if (state.use()->has_pass()) {
    const std::string none;
    co_return co_await finish(none);
  }
  std::size_t armed = 0;
  std::optional<std::size_t> second;
  {
    // `s` lives in its own block that closes before the next `co_await`, as in the rest of these
    // methods. What is needed later is copied into locals, and the state is looked up again after
    // each wait.
    auto s = state.use();
    s->pass_notes.clear();
    s->inputs.clear();
    armed = s->armed;
    if (s->second_target && *s->second_target != armed && is_muted(*s, *s->second_target)) second = s->second_target;
    // `track_count` is no valid slot, so it serves as the mark for "nothing to unmute" and makes
    // the test after the block fail.
    if (!is_muted(*s, armed)) armed = s->track_count;
  }
  if (armed < state.use()->track_count) VORN_CO_CHECK(co_await mute(static_cast<double>(armed), false));
  if (second) VORN_CO_CHECK(co_await mute(static_cast<double>(*second), false));
  Effect ask = Effect::CountIn{};
  VORN_CO_TRY(bars, co_await number(ask));
  double c = std::isnan(bars) ? 0.0 : bars;
  // Recording audio raises the count-in to at least the configured number of bars; a longer one
  // asked for by the host stays.
  if (state.use()->records_audio()) c = std::max(c, state.use()->settings.audio_count_in);
  VORN_CO_TRY(b, co_await bar());
  // Rounds to whole bars, half up, keeps it within 0 to 4 and turns it into beats. With 4 beats to
  // the bar, 1.4 bars gives floor(1.9) = 1 bar, so 4 beats, and 6 bars is cut to 4, so 16 beats.
  const double k = std::clamp(std::floor(c + 0.5), 0.0, 4.0) * b;
  Transport kept;
  double kept_position = 0;
  std::size_t n = 0;
  bool overdub = false, over_drums = false, playing = false;
  {
    auto s = state.use();
    // Kept for `refuse_take`, which needs the transport and position from before the branches
    // below change them.
    kept = s->transport;
    kept_position = s->position;
    n = s->track_count;
    overdub = s->defines_length();
    over_drums = !overdub && s->drums.has_value();
    playing = s->transport.tag == T::Playing;
  }
  if (overdub) {
    double from = 0;
    // A playing looper goes straight into the pass at the live beat, and the count-in `k` is not
    // used. A stopped one works out its start from the old position first, then starts the timer
    // and passes `k` to `restart`.
    if (playing) {
      state.use()->enter(Transport::overdubbing(Pass::make(n, PassStart::running(), b)));
      VORN_CO_TRY(live, co_await live_beat());
      from = std::isnan(live) ? live : std::max(live, 0.0);
    } else {
      from = record_from();
      VORN_CO_CHECK(co_await release());
      state.use()->enter(Transport::overdubbing(Pass::make(n, PassStart::running(), b)));
      VORN_CO_CHECK(co_await start_timer());
      VORN_CO_CHECK(co_await restart(from, k));
    }
    auto s = state.use();
    // The pass was entered before the waits above, so it is looked up again and may no longer be
    // there.
    if (s->has_pass()) {
      Pass& pass = *s->transport.pass;
      // `began_at` is a place inside the loop, while `lap` counts the windows already gone by.
      // From beat 19 with a window of 8, `lap` is floor(2.375) = 2.
      pass.began_at = s->length != 0 && s->looping ? s->wrap(from) : from;
      pass.lap = std::floor(from / s->window_length());
    }
  } else if (over_drums) {
    VORN_CO_CHECK(co_await record_over_drums(k, b, n));
  } else if (k != 0) {
    {
      auto s = state.use();
      s->length = 0;
      s->end_set = false;
      s->cycle.reset();
      s->enter(Transport::recording(Pass::make(n, PassStart::count_in(0, k), b)));
    }
    VORN_CO_CHECK(co_await start_timer());
    VORN_CO_TRY(t, co_await tempo());
    {
      auto s = state.use();
      // The position starts a little before the first click, by the output lead turned from
      // seconds into beats. At tempo 120 a lead of 0.012 s is 0.024 beats, so a 4-beat count-in
      // starts at -4.024 and its first click is due at -4. Beat 0 is where the recording proper
      // begins.
      s->position = -k - s->settings.output_lead * t / 60;
      s->schedule.next_click = -k;
    }
    VORN_CO_CHECK(co_await clicks());
  } else {
    bool audio = false;
    {
      auto s = state.use();
      audio = s->records_audio();
      s->length = 0;
      s->end_set = false;
      s->cycle.reset();
      // Without a count-in, audio has to run at once, while a MIDI-only pass starts out waiting.
      // Clicks are therefore set going only for audio.
      s->enter(Transport::recording(Pass::make(n, audio ? PassStart::running() : PassStart::waiting(), b)));
      s->position = 0;
      if (audio) s->schedule.next_click = 0;
    }
    VORN_CO_CHECK(co_await start_timer());
    if (audio) VORN_CO_CHECK(co_await clicks());
  }
  VORN_CO_TRY(started, co_await begin_audio());
  // A failed audio start is fatal only when the armed track is audio. With a MIDI track armed and
  // an audio one paired, the MIDI pass goes on.
  if (started || state.use()->midi_target()) {
    const std::string none;
    co_return co_await publish(none);
  }
  co_return co_await refuse_take(kept, kept_position);
}

// Starts a first recording over a drum part that defines no length. If the drums are already
// playing, recording is lined up with the end of their current window and `k` is ignored;
// otherwise the drums are restarted from the count-in.
Task<Done> Worker::record_over_drums(double k, double b, std::size_t n) {
  bool at_boundary = false;
  {
    auto s = state.use();
    // With looping and a cycle set, the window is divided by below, so the cycle must have a
    // positive length.
    const bool cycle_ok = !(s->looping && s->cycle) || s->cycle->second - s->cycle->first > 0;
    at_boundary = s->transport.tag == T::Playing && s->timer && s->length > 0 && cycle_ok;
  }
  if (at_boundary) {
    // The position has to be brought up to date before the distance to the boundary is measured
    // from it.
    VORN_CO_CHECK(co_await catch_up());
    auto s = state.use();
    const double w = s->looping ? s->window_length() : s->length;
    const double o = s->looping ? s->window_origin() : 0.0;
    // Finds the next window boundary. With `w` 4 and `p` 9.5, `L` is 2, `B` is 12 and `wait` is
    // 2.5 beats. All of this is taken before the length and cycle it comes from are cleared.
    const double p = s->position;
    const double L = std::floor(p / w);
    const double B = (L + 1) * w;
    const double wait = B - p;
    s->length = 0;
    s->end_set = false;
    s->cycle.reset();
    Pass pass = Pass::make(n, wait > 1e-9 ? PassStart::count_in(0, wait) : PassStart::running(), b);
    pass.drum_window = DrumWindow{o, w, L};
    s->launch = Launch::None;
    s->rate_trim = 0;
    s->transport = Transport::recording(std::move(pass));
    // Beat 0 of the recording is put at the boundary `B`, so the position in the example becomes
    // -2.5. Everything held in beats has to move by the same amount: leaving out the horizon, the
    // next click, the drum switch or the recorded hits would set it apart from the others by `B`
    // beats.
    s->position -= B;
    s->schedule.horizon -= B;
    s->schedule.next_click -= B;
    s->drum_switch.step(DrumSwitch::Event::Shift, -B);
    for (PadHit& h : s->recorded_hits) h.beat -= B;
    co_return Done{};
  }
  VORN_CO_TRY(t, co_await tempo());
  {
    auto s = state.use();
    s->length = 0;
    s->end_set = false;
    s->cycle.reset();
    s->drum_switch.step(DrumSwitch::Event::Stop);
    s->launch = Launch::None;
    s->rate_trim = 0;
    s->transport = Transport::recording(Pass::make(n, k != 0 ? PassStart::count_in(0, k) : PassStart::running(), b));
  }
  VORN_CO_CHECK(co_await start_timer());
  {
    auto s = state.use();
    s->position = k != 0 ? -k - s->settings.output_lead * t / 60 : 0.0;
    s->schedule.next_click = -k;
    // The horizon is kept strictly below beat 0 even without a count-in, where the position is 0
    // and this gives -1e-9, so beat 0 still lies ahead of it.
    s->schedule.horizon = std::min(s->position, -1e-9);
  }
  co_return co_await clicks();
}

// Backs out of a pass whose audio did not start. A looper that was playing goes on playing from
// where it is now, with its timer untouched; otherwise the timer is cancelled and the kept
// transport and position are put back. Both ways drop the notes of the pass and publish the
// refusal message.
Task<Done> Worker::refuse_take(const Transport& kept, double kept_position) {
  if (kept.tag == T::Playing) {
    auto s = state.use();
    if (s->has_pass()) {
      s->pass_notes.clear();
      s->inputs.clear();
    }
    s->transport = Transport::playing();
  } else {
    VORN_CO_CHECK(co_await cancel_timer());
    VORN_CO_CHECK(co_await release());
    auto s = state.use();
    s->position = kept_position;
    if (s->has_pass()) {
      s->pass_notes.clear();
      s->inputs.clear();
    }
    s->launch = Launch::None;
    s->rate_trim = 0;
    s->transport = kept;
  }
  state.use()->last_sixteenth = -1;
  const std::string message = refused_take_message();
  co_return co_await publish(message);
}

// ---- Arm and targets ----------------------------------------------------------

Task<Done> Worker::arm(double track) {
  // Handles a change of armed track in each state. Before the first beat of a recording it may
  // restart the pass, during a recording it commits and goes on as an overdub, during an overdub
  // it finishes and records again, and otherwise it only arms.
  std::size_t t = 0;
  bool changed = false, waiting = false, restart_pass = false;
  {
    auto s = state.use();
    const std::optional<std::size_t> chosen = slot(track, s->track_count);
    if (!chosen) co_return Done{};
    t = *chosen;
    // Arming the same track again still counts as a change when a second target is set, because
    // arming clears that target.
    changed = t != s->armed || s->second_target.has_value();
    waiting = s->transport.tag == T::Recording && (s->waiting() || s->counting_in());
    // A pass that has not really begun can simply take the new track when only MIDI is concerned.
    // If audio is on either side, its start and count-in may differ, so the pass is stopped and
    // recorded anew.
    restart_pass = changed && waiting && (s->records_audio_on(s->armed) || s->records_audio_on(t));
  }
  if (restart_pass) {
    const std::string none;
    VORN_CO_CHECK(co_await stop(none));
    if (arm_alone(*state.use(), t)) VORN_CO_CHECK(co_await mute(static_cast<double>(t), false));
    co_return co_await record();
  }
  const bool moved = changed && state.use()->transport.tag == T::Recording && !waiting;
  bool committed = false;
  if (moved) {
    VORN_CO_CHECK(co_await catch_up());
    // What was played so far is committed while the old track is still armed; moving `arm_alone`
    // above this would change the track before the notes are filed. The `finish` below comes
    // before it for the same reason.
    VORN_CO_TRY(c, co_await commit());
    committed = c;
    auto s = state.use();
    if (!s->layers.empty()) {
      s->rebuild();
      const double bar_beats = s->has_pass() ? s->transport.pass->bar : 4.0;
      // Recording goes on at once as an overdub at the current position, with no new count-in, and
      // takes over the bar length of the pass that ended.
      Pass pass = Pass::make(s->track_count, PassStart::running(), bar_beats);
      pass.began_at = s->real(s->position);
      pass.lap = std::floor(s->position / s->window_length());
      s->enter(Transport::overdubbing(std::move(pass)));
    }
  }
  const bool switched = changed && !moved && state.use()->transport.tag == T::Overdubbing;
  if (switched) {
    const std::string none;
    VORN_CO_CHECK(co_await finish(none));
  }
  if (arm_alone(*state.use(), t)) VORN_CO_CHECK(co_await mute(static_cast<double>(t), false));
  if (moved && state.use()->transport.tag == T::Overdubbing) VORN_CO_CHECK(co_await begin_audio());
  if (committed) VORN_CO_CHECK(co_await sync_held(std::nullopt, std::nullopt));
  // `record` does its own publishing, so the publish below is skipped on this path.
  if (switched && state.use()->transport.tag == T::Playing) co_return co_await record();
  const std::string none;
  VORN_CO_CHECK(co_await publish(none));
  if (committed) VORN_CO_CHECK(co_await changed_notice());
  co_return Done{};
}

// Chooses what the next pass records into, without starting it. Both slots are checked before
// anything is stored, so a false answer leaves the targets as they were.
Task<Result<bool>> Worker::record_targets(std::optional<double> midi, std::optional<double> audio) {
  std::optional<std::size_t> m, a;
  {
    auto s = state.use();
    if ((!midi && !audio) || s->has_pass()) co_return false;
    if (midi) {
      m = slot(*midi, s->track_count);
      if (!m || is_audio(*s, *m)) co_return false;
    }
    if (audio) {
      a = slot(*audio, s->track_count);
      if (!a || !is_audio(*s, *a) || !s->settings.audio) co_return false;
    }
    // The MIDI track leads when both are given: MIDI 0 with audio 2 arms 0 and makes 2 the second
    // target, while audio 2 alone arms 2 with no second target. At least one is set here, so
    // reading `*a` is valid when `m` is empty.
    s->armed = m ? *m : *a;
    if (m && a)
      s->second_target = a;
    else
      s->second_target.reset();
  }
  for (const auto& target : {m, a}) {
    if (!target) continue;
    if (is_muted(*state.use(), *target)) VORN_CO_CHECK(co_await mute(static_cast<double>(*target), false));
  }
  const std::string none;
  VORN_CO_CHECK(co_await publish(none));
  co_return true;
}

// The running pass as notes to draw: finished ones marked `draft`, then one marked `open` for each
// key still held, which ends at the live beat.
Task<Result<std::vector<DrawnNote>>> Worker::pass() {
  std::vector<DrawnNote> out;
  bool open = false;
  {
    auto s = state.use();
    if (s->pass_notes.empty() && s->inputs.empty()) co_return out;
    for (const lf::LoopNote& n : s->pass_notes) {
      DrawnNote d;
      d.raw = n.raw;
      d.beat = n.beat;
      d.duration = n.duration;
      d.midi = n.midi;
      d.velocity = n.velocity;
      d.track = s->armed;
      // The number of layers is the index one past the last existing layer.
      d.layer = s->layers.size();
      d.draft = true;
      out.push_back(d);
    }
    open = !s->inputs.empty();
  }
  if (!open) co_return out;
  // The live beat is asked for only when a key is held. The inputs are read after that wait, so a
  // key released meanwhile is not drawn from an old copy.
  VORN_CO_TRY(e, co_await live_beat());
  auto s = state.use();
  const bool limit = s->length != 0 && !s->unlooped_overdub();
  for (const auto& entry : s->inputs.entries) {
    DrawnNote d;
    const double start = entry.value.start;
    d.beat = s->length != 0 && s->looping ? s->wrap(start) : start;
    // Measured from the unwrapped start, so a note across the loop end keeps its length. With a
    // window of 8, a key held from 7 until 9.5 is drawn at 7 with length 2.5; held until 17 it
    // would be 10 and is cut to 8 below.
    d.duration = std::max(e - start, 0.0);
    if (limit) d.duration = std::min(d.duration, s->window_length());
    d.midi = entry.key;
    d.velocity = entry.value.velocity;
    d.track = s->armed;
    d.layer = s->layers.size();
    d.open = true;
    out.push_back(d);
  }
  co_return out;
}

}  // namespace vorn_core::looper
