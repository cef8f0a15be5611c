/*
 * Works out the chord a key makes from the lit plates and the settings, and schedules its notes as
 * events stamped with audio time. `press`, `plate` and `configure` reach `strike` directly or
 * through `revoice`; `strike` records the chord in `active_` and emits its notes, while `tick`
 * emits arpeggio and pattern steps a short way ahead and so has to be called repeatedly. A key
 * sits in at most one of three lists: `active_` while its chord plays, `superseded_` once another
 * chord replaced it, `pending_` while the host plays it plain.
 */
#include "core/src/chords/performer.h"

#include <algorithm>
#include <cmath>

#include "base/src/saturate.h"

namespace vorn_core::chords {

namespace {

// Slack in seconds, so that rounding in sums such as `now + lead` doesn't make a chord starting
// now look like one still to come.
constexpr double tiny = 0.000000001;

struct Timing {
  double step;   // beats
  double strum;  // seconds between strummed and slopped notes
  double harp;   // seconds between harp notes
};
// Indexed by the `Rate` value, so the rows have to keep the enum's order. At 120 beats per minute
// the 0.25 beat row steps every 125 ms.
constexpr std::array<Timing, 5> timings{{
    {0.5, 0.04, 0.045},
    {1.0 / 3.0, 0.032, 0.038},
    {0.25, 0.025, 0.03},
    {1.0 / 6.0, 0.02, 0.024},
    {0.125, 0.015, 0.018},
}};

struct Row {
  std::uint8_t step;
  double length;  // in steps
  bool accent;
};
// Only the first `count` rows are real; the rest are zero-filled and would read as hits on step 0.
struct Pattern {
  std::array<Row, 8> rows;
  std::size_t count;
};
// One cycle is 16 steps of the current rate: 4 beats at a 0.25 beat step, 2 beats at 0.125. No
// pattern lists a step twice, which lets `tick` stop at the first matching row.
constexpr std::array<Pattern, 8> patterns{{
    {{{{0, 1.6, true}, {2, 1.6, false}, {4, 1.6, false}, {6, 1.6, false}, {8, 1.6, true}, {10, 1.6, false},
       {12, 1.6, false}, {14, 1.6, false}}},
     8},                                                                                   // Eighths
    {{{{2, 1.2, true}, {6, 1.2, false}, {10, 1.2, true}, {14, 1.2, false}}}, 4},           // Offbeats
    {{{{0, 2.5, true}, {3, 2.0, false}, {8, 2.5, true}, {11, 2.0, false}}}, 4},            // Charleston
    {{{{0, 2.6, true}, {3, 2.6, false}, {6, 1.6, false}, {8, 2.6, true}, {11, 2.6, false}, {14, 1.6, false}}},
     6},                                                                                   // Tresillo
    {{{{0, 0.8, true}, {4, 0.8, false}, {8, 0.8, true}, {12, 0.8, false}}}, 4},            // Stabs
    {{{{0, 7.6, true}, {8, 3.6, false}, {12, 3.6, false}}}, 3},                            // Ballad
    {{{{0, 1.5, true}, {3, 1.5, false}, {6, 1.5, false}, {10, 1.5, true}, {13, 1.5, false}}}, 5},  // Bossa
    {{{{0, 1.6, true}, {3, 0.8, false}, {6, 1.6, false}, {7, 0.8, false}, {10, 1.6, true}, {14, 1.6, false}}},
     6},                                                                                   // Push
}};

// Low-octave keys 36..47 as plates; -1 does nothing.
constexpr std::array<int, 12> low_map{0, 8, 1, 9, 2, 3, -1, 4, -1, 5, 7, 6};

bool cycles(Performance m) noexcept { return m == Performance::Arp || m == Performance::Pattern; }

// The clamp keeps a beat between 0.15 and 3 seconds, so a tempo of 0 can't divide by zero.
double seconds_per_beat(double tempo) { return 60.0 / std::clamp(tempo, 20.0, 400.0); }

double gesture_time(const ChordClock& c) { return c.gesture_valid ? c.gesture : c.now; }

double clamp_velocity(double v) { return std::clamp(v, 0.02, 1.0); }

bool contains(const std::vector<std::uint8_t>& v, std::uint8_t n) {
  return std::find(v.begin(), v.end(), n) != v.end();
}

const Timing& timing(Rate r) { return timings[static_cast<std::size_t>(r)]; }

}  // namespace

std::uint16_t Performer::lit() const noexcept {
  if (!settings_.shown) return 0;
  std::uint16_t out = latched_ & 0xFF;
  for (int i = 0; i < 8; ++i)
    if (held_[static_cast<std::size_t>(i)] > 0) out = static_cast<std::uint16_t>(out | (1u << i));
  return out;
}

// Among the lit quality plates 0 to 3 the one pressed last wins. Hold 0, then 1, and 1 counts; let
// go of 1 and 0 counts again.
std::uint8_t Performer::kind_lit() const noexcept {
  const std::uint16_t l = lit();
  int best = -1;
  for (int i = 0; i < 4; ++i) {
    if (!(l & (1u << i))) continue;
    if (best < 0 || stamps_[static_cast<std::size_t>(i)] >= stamps_[static_cast<std::size_t>(best)]) best = i;
  }
  return best < 0 ? no_kind : static_cast<std::uint8_t>(best);
}

bool Performer::quiet() const noexcept {
  return kind_lit() == no_kind && active_.empty() && pending_.empty() && superseded_.empty();
}

// Forgets the last quality after 0.25 s of quiet. It has to run before the gesture changes any
// list, since the gesture itself would end the quiet.
void Performer::idle_check(const ChordClock& clock) {
  if (quiet() && clock.now - idle_since_ >= 0.25) last_kind_ = no_kind;
}

void Performer::settle_idle(const ChordClock& clock) {
  if (quiet()) idle_since_ = clock.now;
}

Spec Performer::spec_at(double now) const {
  Spec s;
  s.voicing = settings_.shown ? voicing_ : 0;
  const auto [minor, tonic] = settings_.key();
  s.mode = settings_.key_mode ? (minor ? 1 : 0) : 2;
  s.tonic = tonic;
  s.extensions = static_cast<std::uint8_t>((lit() >> 4) & 0x0F);
  s.kind = kind_lit();
  // With no quality plate lit, the last one still counts while keys are down and for 0.25 s after.
  // `reused` marks such a borrowed quality so that `press` can delay the strike.
  if (s.kind == no_kind && settings_.shown &&
      (!active_.empty() || !pending_.empty() || !superseded_.empty() || now - idle_since_ < 0.25)) {
    s.kind = last_kind_;
    s.reused = last_kind_ != no_kind;
  }
  static constexpr std::array<bool, 12> major_flats{false, true, false, true, false, true,
                                                    false, false, true, false, true, false};
  static constexpr std::array<bool, 12> minor_flats{true, false, true, true, false, true,
                                                    false, true, false, false, true, false};
  s.flats = (minor ? minor_flats : major_flats)[tonic % 12];
  return s;
}

// Repeats the notes upwards by octaves. A base of 48, 60 over two octaves gives 48, 60, 60, 72,
// hence the sort and `unique`. Notes above 108 are dropped, so a high key can leave the list
// empty.
std::vector<std::uint8_t> Performer::spread(const std::vector<std::uint8_t>& base, Performance mode) const {
  int octaves = 1;
  if (mode == Performance::Harp) octaves = settings_.range + 1;
  else if (mode != Performance::Chord) octaves = settings_.range;
  std::vector<std::uint8_t> notes;
  for (int o = 0; o < octaves; ++o) {
    for (const std::uint8_t n : base) {
      const int v = n + 12 * o;
      if (v <= 108) notes.push_back(static_cast<std::uint8_t>(v));
    }
  }
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
  return notes;
}

// An xorshift64* step; the top 53 bits are scaled to lie from 0 up to but not including 1. The
// state must not be 0, as the shifts would keep it there.
double Performer::next_random() {
  std::uint64_t s = rng_;
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  rng_ = s;
  return static_cast<double>((s * 0x2545F4914F6CDD1DULL) >> 11) * 0x1.0p-53;
}

// A linked older chord has to go too, since its Offs may still lie ahead. `Release` covers the
// host's own note, which carries no chord id.
void Performer::end(const Active& a, Outs& out) {
  out.push_back(End{a.id});
  if (a.link) out.push_back(End{*a.link});
  if (a.skip) out.push_back(Release{a.skip_note});
}

// Adds one chord to `active_`; ending what it replaces is the caller's job. Without a chord the
// key sounds alone, in plain chord mode whatever the setting.
void Performer::strike(std::uint8_t key, const std::optional<Chord>& chord, const ChordClock& clock,
                       double velocity, double delay, bool keep, bool skip, std::uint8_t skip_note,
                       std::optional<std::uint32_t> link, Outs& out) {
  Active a;
  a.mode = chord ? settings_.performance : Performance::Chord;
  a.notes = spread(chord ? chord->midis : std::vector<std::uint8_t>{key}, a.mode);
  a.chord = chord;
  a.link = link;
  last_id_ = last_id_ == 0xFFFFFFFFu ? 1 : last_id_ + 1;
  a.id = last_id_;
  a.velocity = velocity;
  // `start` includes the lead and is when sound begins; `struck` leaves it out because `revoice`
  // compares it with `clock.now`.
  a.start = clock.now + clock.lead + delay;
  a.struck = clock.now + delay;
  a.key = key;
  a.keep = keep;
  a.skip = skip;
  a.skip_note = skip_note;
  const double played0 = gesture_time(clock) + delay;
  const Timing& t = timing(settings_.rate);
  double last_on = a.start;
  auto on = [&](std::uint8_t note, double v, double offset) {
    out.push_back(On{note, a.id, clamp_velocity(v), a.start + offset, played0 + offset});
    last_on = std::max(last_on, a.start + offset);
  };
  const std::size_t n = a.notes.size();
  switch (a.mode) {
    case Performance::Chord:
      for (const std::uint8_t note : a.notes)
        if (!(skip && note == skip_note)) on(note, velocity, 0.0);
      break;
    case Performance::Strum:
    case Performance::Harp: {
      const bool harp = a.mode == Performance::Harp;
      const double spacing = harp ? t.harp : t.strum;
      for (std::size_t i = 0; i < n; ++i) {
        const double v = harp ? velocity * (1.0 - 0.25 * static_cast<double>(i) / static_cast<double>(n)) : velocity;
        on(a.notes[i], v, static_cast<double>(i) * spacing);
      }
      break;
    }
    case Performance::Slop: {
      // The first note comes up to 6 ms late and each gap is 0.55 to 1.45 times the strum time, so
      // 13.75 to 36.25 ms for a strum time of 25 ms.
      double offset = next_random() * 0.006;
      for (const std::uint8_t note : a.notes) {
        const double v = (1.0 + (next_random() - 0.6) * 0.24) * velocity;
        on(note, v, offset);
        offset += (next_random() * 0.9 + 0.55) * t.strum;
      }
      break;
    }
    case Performance::Arp:
    case Performance::Pattern:
      a.next = a.start;
      if (clock.beat) {
        const double spb = seconds_per_beat(clock.tempo);
        const double d = t.step;
        // `r` is the earliest beat the chord can sound on, `k` the grid step it takes; less than
        // 30 ms past a step still counts as that step. At 120 beats per minute with a 0.25 step,
        // beat 4.05 is 25 ms past step 16 and sounds at once, while beat 4.1 is 50 ms past and
        // waits for step 17 at beat 4.25.
        const double r = (delay + clock.lead) / spb + *clock.beat;
        const double s = std::ceil(r / d);
        const double k = (r - d * (s - 1.0)) * spb < 0.03 ? s - 1.0 : s;
        const double g = clock.now + (d * k - *clock.beat) * spb;
        a.next = std::max(g, a.start);
        // A pattern joins its cycle where the grid stands, while an arpeggio starts from its
        // lowest note.
        if (a.mode == Performance::Pattern) a.step = vorn_base::to_u64(k);
      }
      break;
  }
  a.last_on = last_on;
  active_.push_back(std::move(a));
  ++revision_;
  tick(clock, out);
}

// Emits the steps due within the next 120 ms. `next` and `step` keep each chord's place between
// calls, so overlapping windows don't emit a step twice.
void Performer::tick(const ChordClock& clock, Outs& out) {
  const double horizon = clock.now + 0.12;
  const double spb = seconds_per_beat(clock.tempo);
  const double d = timing(settings_.rate).step;
  const double t = spb * d;
  const double gate = 0.85 * t;
  const Pattern& pattern = patterns[std::min<std::size_t>(settings_.pattern, patterns.size() - 1)];
  for (Active& a : active_) {
    if (!cycles(a.mode) || a.notes.empty()) continue;
    // After a late call the missed time is skipped and the cycle goes on with the same `step`,
    // instead of sending a burst of past notes.
    if (clock.now > a.next) a.next = clock.now + clock.lead;
    for (int taken = 0; a.next < horizon && taken < max_steps_per_tick; ++taken) {
      if (a.mode == Performance::Arp) {
        // The modulo is taken at each step because `revoice` may have changed the number of notes.
        const std::size_t i = a.step % a.notes.size();
        const double v = i == 0 ? std::min(a.velocity * 1.08, 1.0) : std::min(a.velocity, 1.0);
        out.push_back(On{a.notes[i], a.id, v, a.next, a.next});
        out.push_back(Off{a.notes[i], a.id, a.next + gate, a.next + gate});
      } else {
        const auto at = static_cast<std::uint8_t>(a.step % 16);
        for (std::size_t r = 0; r < pattern.count; ++r) {
          const Row& row = pattern.rows[r];
          if (row.step != at) continue;
          const double v = row.accent ? a.velocity : 0.86 * a.velocity;
          for (const std::uint8_t note : a.notes) out.push_back(On{note, a.id, v, a.next, a.next});
          const double off = a.next + row.length * t;
          for (const std::uint8_t note : a.notes) out.push_back(Off{note, a.id, off, off});
          break;
        }
      }
      ++a.step;
      const double following = a.next + t;
      if (clock.beat) {
        // Snaps the following step to the nearest grid line, so a chord that joined late falls
        // into place. At 120 beats per minute with a 0.25 step and `now` on beat 4, a step at beat
        // 4.05 gives `c` = 17.2, rounded to 17: the next comes at beat 4.25, after 100 ms instead
        // of 125.
        const double c = ((a.next - clock.now) / spb + *clock.beat + d) / d;
        const double b = (std::round(c) * d - *clock.beat) * spb + clock.now;
        a.next = b > a.next ? b : following;
      } else {
        a.next = following;
      }
    }
  }
}

// Clears what an earlier press of the same key left behind first, so a repeated press without a
// release can't put the key in two lists.
bool Performer::press(std::uint8_t key, const ChordClock& clock, double velocity, Outs& out) {
  if (!settings_.shown && !settings_.key_mode) return false;
  idle_check(clock);
  std::erase(superseded_, key);
  std::erase_if(pending_, [&](const Pending& p) { return p.key == key; });
  bool ended = false;
  if (auto it = std::find_if(active_.begin(), active_.end(), [&](const Active& a) { return a.key == key; });
      it != active_.end()) {
    const Active gone = std::move(*it);
    active_.erase(it);
    ++revision_;
    end(gone, out);
    ended = true;
  }
  const Spec spec = spec_at(clock.now);
  const std::optional<Chord> built = chord(key, spec);
  const double v = std::isnan(velocity) ? 0.0 : std::clamp(velocity, 0.0, 1.0);
  // A key whose chord was just ended stays with the performer even if no chord can be built now,
  // and sounds alone. Declining it would break the rule that a declined gesture appends nothing.
  if (built || ended) {
    if (!active_.empty()) {
      for (const Active& a : active_) {
        end(a, out);
        superseded_.push_back(a.key);
      }
      active_.clear();
      ++revision_;
    }
    // A borrowed quality delays the strike by 35 ms, during which a new plate can still replace
    // the chord before it sounds.
    strike(key, built, clock, v, spec.reused ? 0.035 : 0.0, true, false, 0, std::nullopt, out);
    return true;
  }
  if (settings_.shown) pending_.push_back(Pending{v, clock.now, key});
  return false;
}

// A superseded key is claimed but emits nothing, as its chord has already ended. A pending key is
// dropped and declined, because the host has to end its own plain note.
bool Performer::release(std::uint8_t key, const ChordClock& clock, Outs& out) {
  bool taken = false;
  if (auto it = std::find_if(active_.begin(), active_.end(), [&](const Active& a) { return a.key == key; });
      it != active_.end()) {
    const Active a = std::move(*it);
    active_.erase(it);
    ++revision_;
    // Pressed at 1.0 s with a lead of 0.01 and a delay of 0.035, a plain chord starts at 1.045; a
    // release at 1.02 reaches only 1.03, so its Offs go to 1.145. Cycling chords need none here,
    // as their steps were sent with Offs.
    if (a.keep && a.start > clock.now + clock.lead + tiny) {
      // A tap that ends before its chord sounds still sounds each note briefly.
      if (!cycles(a.mode)) {
        const double at = a.last_on + 0.1;
        const double played = at - (clock.now + clock.lead) + gesture_time(clock);
        for (const std::uint8_t n : a.notes)
          if (!(a.skip && n == a.skip_note)) out.push_back(Off{n, a.id, at, played});
      }
    } else {
      end(a, out);
    }
    taken = true;
  } else if (auto s = std::find(superseded_.begin(), superseded_.end(), key); s != superseded_.end()) {
    superseded_.erase(s);
    taken = true;
  } else if (auto p = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& e) { return e.key == key; });
             p != pending_.end()) {
    pending_.erase(p);
    settle_idle(clock);
    return false;
  } else {
    return false;
  }
  settle_idle(clock);
  return taken;
}

void Performer::plate(std::uint8_t button, bool down, bool tap, const ChordClock& clock, Outs& out) {
  if (!settings_.shown || button >= button_count) return;
  idle_check(clock);
  if (button >= 8) {
    if (!down) return;
    const std::int32_t v = std::clamp(voicing_ + (button == 8 ? -1 : 1), -4, 4);
    if (v != voicing_) {
      voicing_ = v;
      ++revision_;
      revoice(false, clock, out);
    }
    return;
  }
  const std::uint16_t before = lit();
  const auto bit = static_cast<std::uint16_t>(1u << button);
  auto& count = held_[button];
  // Counting holds, rather than keeping a flag, leaves a plate lit while the screen and the low
  // octave both hold it, until both let go.
  if (!tap && !settings_.latch) {
    if (down && count < 255) ++count;
    if (!down && count > 0) --count;
  } else if (down) {
    if (latched_ & bit) {
      latched_ = static_cast<std::uint16_t>(latched_ & ~bit);
    } else {
      // Latched quality plates replace one another, while extensions add up.
      if (button < 4) latched_ = static_cast<std::uint16_t>(latched_ & ~0x0Fu);
      latched_ = static_cast<std::uint16_t>(latched_ | bit);
    }
  }
  if (button < 4 && down) stamps_[button] = ++presses_;
  const std::uint16_t after = lit();
  if (after == before) return;
  ++revision_;
  if (kind_lit() != no_kind) last_kind_ = kind_lit();
  // Newly lit plates act on sounding or waiting keys; plates that only go dark leave sounding
  // chords as they are.
  if (after & ~before) {
    if (!active_.empty()) {
      revoice(true, clock, out);
    } else if (!pending_.empty()) {
      const Pending p = pending_.back();
      const std::optional<Chord> built = chord(p.key, spec_at(clock.now));
      if (!built) return;
      pending_.pop_back();
      if (settings_.performance == Performance::Chord && clock.now - p.time <= 0.035 &&
          contains(built->midis, p.key)) {
        // The host's plain note becomes part of the chord.
        strike(p.key, built, clock, p.velocity, 0.0, false, true, p.key, std::nullopt, out);
      } else {
        // Too late, in another mode or without the key's own note in the chord, the plain note
        // can't be kept: it is released and the whole chord struck 35 ms later.
        out.push_back(Release{p.key});
        strike(p.key, built, clock, p.velocity, 0.035, false, false, 0, std::nullopt, out);
      }
    }
  } else {
    settle_idle(clock);
  }
}

// Rebuilds chords after a change of plates, voicing or settings. The first loop amends in place
// what it can and marks the rest by id; striking waits for the second loop, because `strike`
// appends to `active_` and would invalidate the iteration.
void Performer::revoice(bool by_plate, const ChordClock& clock, Outs& out) {
  const double at = clock.now + clock.lead;
  const double played = gesture_time(clock);
  const Spec spec = spec_at(clock.now);
  struct Mark {
    std::uint32_t id;
    double offset;
  };
  std::vector<Mark> marks;
  for (Active& a : active_) {
    const std::optional<Chord> fresh = chord(a.key, spec);
    // Not sounding yet, so it is struck anew: a fresh press at once, others after what remains of
    // their wait.
    if (a.start - at > tiny) {
      marks.push_back({a.id, a.keep ? 0.0 : a.start - at});
      continue;
    }
    if (fresh == a.chord) continue;
    const std::vector<std::uint8_t> base = fresh ? fresh->midis : std::vector<std::uint8_t>{a.key};
    // Keeping `next` and `step` lets the rhythm run on; steps already sent still sound the old
    // notes.
    if (cycles(a.mode)) {
      a.notes = spread(base, a.mode);
      a.chord = fresh;
      continue;
    }
    // Soon after the strike only the differing notes change: 60, 64, 67 turning into 60, 63, 67
    // releases 64 and starts 63. Each amendment restarts the 35 ms window.
    if (by_plate && a.mode == Performance::Chord && clock.now - a.struck <= 0.035) {
      const bool skipping = a.skip;
      auto skipped = [&](std::uint8_t n) { return skipping && n == a.skip_note; };
      for (const std::uint8_t n : a.notes)
        if (!skipped(n) && !contains(base, n)) out.push_back(Off{n, a.id, at, played});
      if (skipping && !contains(base, a.skip_note)) {
        out.push_back(Release{a.skip_note});
        a.skip = false;
      }
      for (const std::uint8_t n : base)
        if (!skipped(n) && !contains(a.notes, n)) out.push_back(On{n, a.id, clamp_velocity(a.velocity), at, played});
      a.notes = base;
      a.chord = fresh;
      a.struck = clock.now;
      continue;
    }
    marks.push_back({a.id, by_plate ? 0.035 : 0.0});
  }
  for (const Mark& m : marks) {
    auto it = std::find_if(active_.begin(), active_.end(), [&](const Active& a) { return a.id == m.id; });
    if (it == active_.end()) continue;
    const Active a = std::move(*it);
    active_.erase(it);
    std::optional<std::uint32_t> link;
    // This chord hasn't sounded, but one it replaced may still be fading, so its link passes on to
    // the new chord.
    if (at + tiny < a.start) {
      out.push_back(End{a.id});
      link = a.link;
    } else if (m.offset == 0.0 || a.skip || !(at + m.offset > a.last_on + tiny)) {
      end(a, out);
    } else {
      for (const std::uint8_t n : a.notes) out.push_back(Off{n, a.id, at + m.offset, played + m.offset});
      link = a.id;
    }
    strike(a.key, chord(a.key, spec), clock, a.velocity, m.offset, false, false, 0, link, out);
  }
  ++revision_;
}

// Brings values into range before comparing, so root 13 equals root 1 and changes nothing.
void Performer::configure(const Settings& given, const ChordClock& clock, Outs& out) {
  Settings s = given;
  s.root = static_cast<std::uint8_t>(s.root % 12);
  s.range = std::clamp<std::uint8_t>(s.range, 1, 2);
  s.pattern = std::min<std::uint8_t>(s.pattern, 7);
  if (s == settings_) return;
  if (!(s.latch && s.shown)) latched_ = 0;
  if (!s.shown) {
    held_ = {};
    last_kind_ = no_kind;
    pending_.clear();
  }
  const Settings old = std::exchange(settings_, std::move(s));
  ++revision_;
  // `revoice` skips sounding chords that stay the same, which suits a new key or scale. A new
  // mode, range or rate has to reach those too, so everything is struck again.
  if (old.performance == settings_.performance && old.range == settings_.range && old.rate == settings_.rate) {
    revoice(false, clock, out);
    return;
  }
  const Spec spec = spec_at(clock.now);
  std::vector<Active> former = std::move(active_);
  active_.clear();
  for (const Active& a : former) {
    end(a, out);
    strike(a.key, chord(a.key, spec), clock, a.velocity, 0.0, false, false, 0, std::nullopt, out);
  }
}

bool Performer::low_key(std::uint8_t key) const noexcept {
  return settings_.shown && settings_.low_octave && key >= 36 && key <= 47;
}

// Stays true after the key has come up, until `low_end` settles it.
bool Performer::low_held(std::uint8_t key) const noexcept {
  return key >= 36 && key <= 47 && ((low_held_ | low_released_) & (1u << (key - 36)));
}

// An up without a down is ignored, as it could lower a count held from the screen. Keys 42 and 44
// have no button but are tracked all the same.
void Performer::low(std::uint8_t key, bool down, const ChordClock& clock, Outs& out) {
  if (key < 36 || key > 47) return;
  const auto bit = static_cast<std::uint16_t>(1u << (key - 36));
  if (down) {
    low_held_ = static_cast<std::uint16_t>(low_held_ | bit);
  } else {
    if (!(low_held_ & bit)) return;
    low_held_ = static_cast<std::uint16_t>(low_held_ & ~bit);
    low_released_ = static_cast<std::uint16_t>(low_released_ | bit);
  }
  const int button = low_map[static_cast<std::size_t>(key - 36)];
  if (button >= 0) plate(static_cast<std::uint8_t>(button), down, false, clock, out);
}

// Settles a low key and returns true once per press. If it is still down, its plate is let go here
// first.
bool Performer::low_end(std::uint8_t key, const ChordClock& clock, Outs& out) {
  if (!low_held(key)) return false;
  const auto bit = static_cast<std::uint16_t>(1u << (key - 36));
  if (low_held_ & bit) {
    low_held_ = static_cast<std::uint16_t>(low_held_ & ~bit);
    low_released_ = static_cast<std::uint16_t>(low_released_ | bit);
    const int button = low_map[static_cast<std::size_t>(key - 36)];
    if (button >= 0) plate(static_cast<std::uint8_t>(button), false, false, clock, out);
  }
  low_released_ = static_cast<std::uint16_t>(low_released_ & ~bit);
  return true;
}

bool Performer::cycling() const noexcept {
  return std::any_of(active_.begin(), active_.end(), [](const Active& a) { return cycles(a.mode); });
}

Face Performer::face() const {
  Face f;
  for (auto it = active_.rbegin(); it != active_.rend(); ++it) {
    if (!it->chord) continue;
    const Chord& c = *it->chord;
    FaceChord fc;
    fc.count = static_cast<std::uint8_t>(std::min<std::size_t>(c.midis.size(), fc.notes.size()));
    std::copy_n(c.midis.begin(), fc.count, fc.notes.begin());
    // Intervals become bits: 0, 4, 7 give 1 + 16 + 128 = 145. Shifting by a value outside 0 to 31
    // would be undefined.
    for (const std::int32_t i : c.intervals)
      if (i >= 0 && i < 32) fc.intervals |= std::uint32_t{1} << i;
    // The second modulo handles negative roots: -1 % 12 is -1, which becomes 11.
    fc.root = static_cast<std::int8_t>(((c.root % 12) + 12) % 12);
    fc.kind = c.kind;
    fc.flats = c.flats;
    f.chord = fc;
    break;
  }
  f.plate = lit();
  f.voicing = static_cast<std::int8_t>(settings_.shown ? voicing_ : 0);
  return f;
}

// Keeps latched plates, voicing and settings. Later releases of these keys are declined, as no
// list holds them any more.
void Performer::release_all(Outs& out) {
  held_ = {};
  low_held_ = 0;
  low_released_ = 0;
  for (const Active& a : active_) end(a, out);
  active_.clear();
  pending_.clear();
  superseded_.clear();
  last_kind_ = no_kind;
  ++revision_;
}

}  // namespace vorn_core::chords
