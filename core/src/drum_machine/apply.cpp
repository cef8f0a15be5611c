/*
 * Applies one edit command to a drum machine as a transaction. DrumMachine::apply copies the
 * machine and lets Editor, which has one call operator per command, change the copy and answer
 * with Refused or with the slot to report. The copy replaces the original only if the edit was
 * accepted and made a difference after tidying. An operator may therefore return Refused halfway
 * through its writes, since the half-changed copy is thrown away. The change records for voices
 * and lanes carry their own apply methods, which the operators call.
 */
#include <algorithm>
#include <cmath>

#include "base/src/saturate.h"
#include "core/src/drum_machine/edit.h"
#include "core/src/drum_machine/kit.h"

namespace vorn_core::drum_machine {
namespace {

using E = DrumEdit;

// A command's outcome on the working copy: refused, or kept with the slot to report.
struct Refused {};
using Outcome = std::variant<Refused, Changed>;
constexpr Changed no_slot{};
Changed slot(std::uint16_t s) { return Changed{s}; }

// An absent value and a NaN or infinity give the same answer, so the optional fields tested with
// it treat a non-finite number as not given.
bool finite(const std::optional<double>& v) noexcept { return v && std::isfinite(*v); }

// Rounded halves away from zero, then bounded.
template <typename I>
I rounded(double v, double lo, double hi) noexcept {
  return static_cast<I>(vorn_base::to_i64(std::clamp(std::round(v), lo, hi)));
}

std::optional<double>& lock_of(Locks& locks, LockParam p) noexcept {
  switch (p) {
    case LockParam::Tune: return locks.tune;
    case LockParam::Decay: return locks.decay;
    case LockParam::Tone: return locks.tone;
    case LockParam::Drive: return locks.drive;
    case LockParam::Level: return locks.level;
    case LockParam::Pan: break;
  }
  return locks.pan;
}

// These ranges match the ones Step::read accepts. If they drifted apart, a lock set here could be
// dropped when the document is read again.
std::pair<double, double> lock_range(LockParam p) noexcept {
  if (p == LockParam::Tune) return {-24.0, 24.0};
  if (p == LockParam::Pan) return {-1.0, 1.0};
  return {0.0, 1.0};
}

Step default_step(std::uint8_t at, double velocity = 0.8) {
  Step s;
  s.at = at;
  s.velocity = velocity;
  return s;
}

class Editor {
 public:
  explicit Editor(DrumMachine& m) : m_(m) {}

  // remove tells whether a step was there, so a default step goes in only when nothing was taken
  // out. Toggling a customised step twice therefore leaves a plain one, without its former locks
  // or velocity.
  Outcome operator()(const E::Toggle& c) {
    if (c.step >= max_length) return Refused{};
    Lane* lane = m_.lane_mut(c.pattern, c.voice);
    if (!lane) return Refused{};
    if (!lane->remove(c.step)) lane->put(default_step(c.step));
    return slot(c.pattern);
  }

  // Painting fills gaps only: a step that already exists keeps its velocity and other settings.
  // Positions past the limit are skipped one by one and do not refuse the whole stroke.
  Outcome operator()(const E::Paint& c) {
    Lane* lane = m_.lane_mut(c.pattern, c.voice);
    if (!lane) return Refused{};
    const double velocity = finite(c.velocity) ? std::clamp(*c.velocity, 0.0, 1.0) : 0.8;
    for (const std::uint8_t at : c.steps) {
      if (at >= max_length) continue;
      if (c.on) {
        if (!lane->step(at)) lane->put(default_step(at, velocity));
      } else {
        lane->remove(at);
      }
    }
    return slot(c.pattern);
  }

  // Changes just the fields that were given, on steps that exist; a position without a step is
  // passed over, not created. Numbers out of range are pulled to the nearest bound, while an
  // unusable condition is ignored and the old one stays.
  Outcome operator()(const E::SetSteps& c) {
    Lane* lane = m_.lane_mut(c.pattern, c.voice);
    if (!lane) return Refused{};
    const StepChange& ch = c.change;
    for (const std::uint8_t at : c.steps) {
      Step* s = lane->step_mut(at);
      if (!s) continue;
      if (finite(ch.velocity)) s->velocity = std::clamp(*ch.velocity, 0.0, 1.0);
      if (finite(ch.probability)) s->probability = rounded<std::uint8_t>(*ch.probability, 0.0, max_probability);
      if (finite(ch.ratchet)) s->ratchet = rounded<std::uint8_t>(*ch.ratchet, min_ratchet, max_ratchet);
      if (finite(ch.nudge)) s->nudge = rounded<std::int16_t>(*ch.nudge, -double{max_nudge}, double{max_nudge});
      if (ch.condition && ch.condition->usable()) s->condition = *ch.condition;
      if (ch.flam) s->flam = *ch.flam;
    }
    return slot(c.pattern);
  }

  Outcome operator()(const E::SetLock& c) {
    Lane* lane = m_.lane_mut(c.pattern, c.voice);
    if (!lane) return Refused{};
    const auto [lo, hi] = lock_range(c.param);
    for (const std::uint8_t at : c.steps) {
      Step* s = lane->step_mut(at);
      if (!s) continue;
      auto& lock = lock_of(s->locks, c.param);
      // A missing or non-finite value is the way to remove a lock, so the step follows its voice's
      // setting for that parameter no longer through a lock of its own.
      if (finite(c.value)) {
        lock = std::clamp(*c.value, lo, hi);
      } else {
        lock.reset();
      }
    }
    return slot(c.pattern);
  }

  // No voice selects every lane and no step list selects every step. An empty list is still a
  // list, so it matches no step.
  Outcome operator()(const E::ClearLocks& c) {
    if (c.pattern >= slot_count || (c.voice && *c.voice >= lane_count)) return Refused{};
    Pattern& p = m_.pattern_mut(c.pattern);
    for (std::size_t i = 0; i < lane_count; ++i) {
      if (c.voice && *c.voice != i) continue;
      for (Step& s : p.lanes[i].steps) {
        if (!c.steps || std::find(c.steps->begin(), c.steps->end(), s.at) != c.steps->end()) s.locks = Locks{};
      }
    }
    return slot(c.pattern);
  }

  Outcome operator()(const E::ClearVoice& c) {
    Lane* lane = m_.lane_mut(c.pattern, c.voice);
    if (!lane) return Refused{};
    lane->steps.clear();
    return slot(c.pattern);
  }

  // The lane change may have written its length before it rejects the rate or swing; refusing here
  // discards the copy with it.
  Outcome operator()(const E::SetLane& c) {
    Lane* lane = m_.lane_mut(c.pattern, c.voice);
    if (!lane || !c.change.apply(*lane)) return Refused{};
    return slot(c.pattern);
  }

  // Replaces the whole step list instead of merging into it, together with the lane's timing.
  Outcome operator()(const E::SetLaneSteps& c) {
    Lane* lane = m_.lane_mut(c.pattern, c.voice);
    if (!lane || !LaneChange{c.length, c.rate, c.swing}.apply(*lane)) return Refused{};
    lane->steps = c.steps;
    return slot(c.pattern);
  }

  Outcome operator()(const E::SetAccent& c) {
    if (c.pattern >= slot_count || c.step >= max_length) return Refused{};
    auto& accents = m_.pattern_mut(c.pattern).accents;
    // The search needs accents to be sorted. Inserting at the found place keeps them sorted and
    // free of duplicates: 6 put into 0, 4, 8 lands before the 8.
    const auto it = std::lower_bound(accents.begin(), accents.end(), c.step);
    const bool present = it != accents.end() && *it == c.step;
    if (c.on && !present) accents.insert(it, c.step);
    if (!c.on && present) accents.erase(it);
    return slot(c.pattern);
  }

  Outcome operator()(const E::SetVoice& c) {
    if (c.voice >= m_.voices.size()) return Refused{};
    c.change.apply(m_.voices[c.voice]);
    return no_slot;
  }

  // Leaving the sample out passes an empty one to place_sample. A sample that PadSample::make
  // rejects refuses the edit, so a bad one does not empty the pad by accident.
  Outcome operator()(const E::SetSample& c) {
    std::optional<PadSample> sample;
    if (c.sample) {
      sample = PadSample::make(c.sample->hash, c.sample->name);
      if (!sample) return Refused{};
    }
    if (!m_.place_sample(c.voice, std::move(sample))) return Refused{};
    return no_slot;
  }

  // A non-finite level or pan is ignored and the other fields still apply, so this edit is not
  // refused.
  Outcome operator()(const E::SetStrip& c) {
    if (finite(c.change.level)) m_.strip.level = std::clamp(*c.change.level, -60.0, 6.0);
    if (finite(c.change.pan)) m_.strip.pan = std::clamp(*c.change.pan, -1.0, 1.0);
    if (c.change.mute) m_.strip.mute = *c.change.mute;
    if (c.change.solo) m_.strip.solo = *c.change.solo;
    return no_slot;
  }

  Outcome operator()(const E::SetAccentAmount& c) {
    if (!std::isfinite(c.amount)) return Refused{};
    m_.accent = std::clamp(c.amount, 0.0, 1.0);
    return no_slot;
  }

  Outcome operator()(const E::SetFillEvery& c) {
    // A missing count clears the setting; a count outside 2 to 64 is refused, not clamped.
    if (c.bars && (*c.bars < 2 || *c.bars > 64)) return Refused{};
    m_.fill_every = c.bars;
    return no_slot;
  }

  Outcome operator()(const E::SetSeed& c) {
    m_.seed = c.seed;
    return no_slot;
  }

  // Recording a hit is not an edit this visitor carries out, so the command leaves the machine
  // unchanged.
  Outcome operator()(const E::RecordHit&) { return Refused{}; }

  // Pattern commands.

  Outcome operator()(const E::SetPattern& c) {
    if (c.pattern >= slot_count) return Refused{};
    Pattern& p = m_.pattern_mut(c.pattern);
    if (c.change.length) {
      if (*c.change.length == 0 || *c.change.length > max_length) return Refused{};
      p.length = *c.change.length;
    }
    if (c.change.swing) {
      // The new length may already be in the copy at this point; the refusal drops it too.
      if (!std::isfinite(*c.change.swing)) return Refused{};
      p.swing = std::clamp(*c.change.swing, min_swing, max_swing);
    }
    return slot(c.pattern);
  }

  Outcome operator()(const E::SetName& c) {
    if (c.pattern >= slot_count) return Refused{};
    // The name is cleared when none is given, and also when sanitize_name returns none.
    m_.pattern_mut(c.pattern).name = c.name ? sanitize_name(*c.name) : std::nullopt;
    return slot(c.pattern);
  }

  Outcome operator()(const E::Paste& c) {
    if (c.to >= slot_count) return Refused{};
    Pattern p = c.pattern;
    // The pattern arrives with the slot it was copied from, so the target must be set before store
    // files it.
    p.slot = c.to;
    m_.store(std::move(p));
    return slot(c.to);
  }

  // Without a target the copy goes to a free slot, and the edit is refused when there is none.
  // Copying a slot onto itself is refused as well.
  Outcome operator()(const E::Duplicate& c) {
    std::optional<std::uint16_t> target = c.to;
    if (target) {
      if (*target >= slot_count) return Refused{};
    } else {
      target = m_.free_slot();
      if (!target) return Refused{};
    }
    if (c.from >= slot_count || c.from == *target) return Refused{};
    Pattern p = m_.pattern(c.from);
    p.slot = *target;
    m_.store(std::move(p));
    return slot(*target);
  }

  // Repeats the pattern's content after itself. With length 16, a step at 3 gets a twin at 19 and
  // the length becomes 32. Lengths over 32 are refused, which keeps the doubled length at 64 or
  // less.
  Outcome operator()(const E::Double& c) {
    if (c.pattern >= slot_count) return Refused{};
    const Found f = find(m_.patterns, c.pattern);
    if (!f.found || m_.patterns[f.index].length > 32) return Refused{};
    Pattern p = m_.patterns[f.index];
    const std::uint8_t L = p.length;
    p.length = static_cast<std::uint8_t>(2 * L);
    std::vector<std::uint8_t> accents;
    for (const std::uint8_t a : p.accents) {
      if (a >= L) continue;
      accents.push_back(a);
      accents.push_back(static_cast<std::uint8_t>(a + L));
    }
    // The loop pushes each accent next to its twin, so the order is broken: 0 and 4 with length 16
    // give 0, 16, 4, 20. SetAccent's binary search needs them sorted again.
    std::sort(accents.begin(), accents.end());
    accents.erase(std::unique(accents.begin(), accents.end()), accents.end());
    p.accents = std::move(accents);
    for (Lane& lane : p.lanes) {
      // A lane with its own length repeats after that length, not the pattern's: at 12, a step at
      // 3 is copied to 15 and the lane grows to 24. A lane without one follows the pattern.
      const std::uint8_t e = lane.length.value_or(L);
      // Only a lane with its own length can be this long, since L is at most 32; it stays as it
      // is.
      if (e > 32) continue;
      if (lane.length) lane.length = static_cast<std::uint8_t>(2 * e);
      // Steps beyond the lane's end are removed first, because the copies are about to take those
      // positions.
      std::erase_if(lane.steps, [&](const Step& s) { return s.at >= e; });
      // put changes lane.steps, so the loop has to walk a separate copy.
      const std::vector<Step> first = lane.steps;
      for (Step s : first) {
        s.at = static_cast<std::uint8_t>(s.at + e);
        lane.put(s);
      }
    }
    m_.store(std::move(p));
    return slot(c.pattern);
  }

  // Removes the stored pattern and touches neither the chain nor the selection here.
  Outcome operator()(const E::ClearPattern& c) {
    if (c.pattern >= slot_count) return Refused{};
    const Found f = find(m_.patterns, c.pattern);
    if (!f.found) return Refused{};
    m_.patterns.erase(m_.patterns.begin() + static_cast<std::ptrdiff_t>(f.index));
    return slot(c.pattern);
  }

  // The slot need not hold a pattern; only its number is checked.
  Outcome operator()(const E::Select& c) {
    if (c.pattern >= slot_count) return Refused{};
    m_.selected = c.pattern;
    return slot(c.pattern);
  }

  Outcome operator()(const E::SetMode& c) {
    m_.mode = c.mode;
    return no_slot;
  }

  // Gives a run of equal neighbouring bars its own copy of their pattern. In a chain 2, 2, 5, 2, a
  // call for bar 0 moves bars 0 and 1 to the new slot, while bar 3 keeps slot 2.
  Outcome operator()(const E::MakeUnique& c) {
    if (c.bar >= m_.chain.size() || !m_.chain[c.bar]) return Refused{};
    const std::uint16_t s = *m_.chain[c.bar];
    std::size_t first = c.bar;
    while (first > 0 && m_.chain[first - 1] == s) --first;
    std::size_t end = c.bar + 1;
    while (end < m_.chain.size() && m_.chain[end] == s) ++end;
    const auto n = m_.free_slot();
    if (!n) return Refused{};
    Pattern p = m_.pattern(s);
    p.slot = *n;
    m_.store(std::move(p));
    for (std::size_t i = first; i < end; ++i) m_.chain[i] = *n;
    return slot(*n);
  }

  // Chain commands.

  Outcome operator()(const E::SetChain& c) {
    if (c.bars == 0 || (c.pattern && *c.pattern >= slot_count) ||
        static_cast<std::size_t>(c.bar) + c.bars > max_chain) {
      return Refused{};
    }
    const std::size_t end = static_cast<std::size_t>(c.bar) + c.bars;
    // Growing the chain fills the gap with empty bars: writing 2 bars at bar 4 of a 2-bar chain
    // gives 6 bars, with bars 2 and 3 empty.
    if (m_.chain.size() < end) m_.chain.resize(end);
    for (std::size_t i = c.bar; i < end; ++i) m_.chain[i] = c.pattern;
    return c.pattern ? slot(*c.pattern) : no_slot;
  }

  Outcome operator()(const E::InsertBars& c) {
    // A position equal to the chain's size is allowed and appends the empty bars.
    if (c.bars == 0 || c.bar > m_.chain.size() || m_.chain.size() + c.bars > max_chain) return Refused{};
    m_.chain.insert(m_.chain.begin() + c.bar, c.bars, std::nullopt);
    return no_slot;
  }

  Outcome operator()(const E::DeleteBars& c) {
    if (c.bars == 0 || c.bar >= m_.chain.size()) return Refused{};
    // A range that runs past the end is cut to the chain, so deleting too many bars removes just
    // the rest.
    const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(c.bar) + c.bars, m_.chain.size());
    m_.chain.erase(m_.chain.begin() + c.bar, m_.chain.begin() + static_cast<std::ptrdiff_t>(end));
    return no_slot;
  }

  // Stores a given pattern and selects it. The selected slot is used if it holds no pattern and no
  // bar refers to it, otherwise a free one. In pattern mode without a start bar the chain stays
  // untouched; in the other cases the pattern is also laid over a range of bars and the mode
  // becomes song.
  Outcome operator()(const E::PlaceReference& c) {
    const bool selected_free =
        !find(m_.patterns, m_.selected).found &&
        std::find(m_.chain.begin(), m_.chain.end(), std::optional<std::uint16_t>(m_.selected)) == m_.chain.end();
    std::optional<std::uint16_t> target = selected_free ? std::optional<std::uint16_t>(m_.selected) : m_.free_slot();
    if (!target) return Refused{};
    if (c.start_bar || m_.mode != Mode::Pattern) {
      // The chain's end serves as the start only in song mode, since pattern mode reaches this
      // branch only with a start bar.
      const std::size_t start = c.start_bar ? *c.start_bar : m_.chain.size();
      const std::size_t end = start + c.bars;
      if (c.bars == 0 || end > max_chain) return Refused{};
      // On the first move from pattern to song, the chain is laid out with the selected pattern on
      // all song bars if holds accepts it, else with empty bars. The placed bars then overwrite
      // their part.
      if (m_.mode == Mode::Pattern && m_.chain.empty()) {
        if (c.song_bars > max_chain) return Refused{};
        const bool beat = holds(m_.patterns, m_.selected);
        m_.chain.assign(c.song_bars, beat ? std::optional<std::uint16_t>(m_.selected) : std::nullopt);
      }
      m_.mode = Mode::Song;
      if (m_.chain.size() < end) m_.chain.resize(end);
      for (std::size_t i = start; i < end; ++i) m_.chain[i] = *target;
    }
    Pattern p = c.pattern;
    p.slot = *target;
    m_.store(std::move(p));
    m_.selected = *target;
    return slot(*target);
  }

  // Kit commands.

  Outcome operator()(const E::SetKit& c) {
    if (!valid_kit_id(c.kit)) return Refused{};
    m_.kit = c.kit;
    // kit_hash is called after the kit is set, so the recorded hash belongs to the new state.
    m_.kit_source = KitSource{KitSource::Kind::Stock, {}, m_.kit_hash()};
    return no_slot;
  }

  Outcome operator()(const E::LoadKit& c) {
    // A sound must bring exactly voice_count voices. KitSound::read delivers that number even for
    // a short document.
    if (!valid_kit_id(c.sound.kit) || c.sound.voices.size() != voice_count) return Refused{};
    m_.kit = c.sound.kit;
    for (std::size_t i = 0; i < voice_count; ++i) {
      const KitVoice& k = c.sound.voices[i];
      std::optional<PadSample> sample;
      if (k.sample) {
        sample = PadSample::make(k.sample->hash, k.sample->name);
        if (!sample) return Refused{};
      }
      for (const double v : {k.level, k.pan, k.tune, k.decay, k.tone, k.drive}) {
        if (!std::isfinite(v)) return Refused{};
      }
      // Mute and solo are not part of a kit and keep their values.
      Voice& voice = m_.voices[i];
      voice.level = std::clamp(k.level, 0.0, 1.0);
      voice.pan = std::clamp(k.pan, -1.0, 1.0);
      voice.tune = std::clamp(k.tune, -24.0, 24.0);
      voice.decay = std::clamp(k.decay, 0.0, 1.0);
      voice.tone = std::clamp(k.tone, 0.0, 1.0);
      voice.drive = std::clamp(k.drive, 0.0, 1.0);
      voice.choke = std::min<std::uint8_t>(k.choke, 8);
      m_.place_sample(i, std::move(sample));
    }
    // The kit loads even if its id is missing or invalid; it is then just left without a recorded
    // source. The hash is taken after the voices and samples are in place.
    if (c.id && valid_saved_kit_id(*c.id)) {
      m_.kit_source = KitSource{KitSource::Kind::Saved, *c.id, m_.kit_hash()};
    } else {
      m_.kit_source.reset();
    }
    return no_slot;
  }

  // Changes no sound: it only records the current state as the saved kit with this id.
  Outcome operator()(const E::KeepKit& c) {
    if (!valid_saved_kit_id(c.id)) return Refused{};
    m_.kit_source = KitSource{KitSource::Kind::Saved, c.id, m_.kit_hash()};
    return no_slot;
  }

 private:
  DrumMachine& m_;
};

}  // namespace

void VoiceChange::apply(Voice& voice) const noexcept {
  if (finite(level)) voice.level = std::clamp(*level, 0.0, 1.0);
  if (finite(pan)) voice.pan = std::clamp(*pan, -1.0, 1.0);
  if (finite(tune)) voice.tune = std::clamp(*tune, -24.0, 24.0);
  if (finite(decay)) voice.decay = std::clamp(*decay, 0.0, 1.0);
  if (finite(tone)) voice.tone = std::clamp(*tone, 0.0, 1.0);
  if (finite(drive)) voice.drive = std::clamp(*drive, 0.0, 1.0);
  if (mute) voice.mute = *mute;
  if (solo) voice.solo = *solo;
  // A choke above 8 is ignored and the old one stays, unlike in LoadKit, which lowers it to 8.
  if (choke && *choke < 9) voice.choke = *choke;
}

// Neutral values clear the lane's own setting: length 0, rate 1.0 and swing 0.0. Other values must
// be valid, and a false result can leave earlier fields already written, so callers must discard
// the lane. A NaN swing fails both comparisons and is rejected.
bool LaneChange::apply(Lane& lane) const noexcept {
  if (length) {
    if (*length > max_length) return false;
    lane.length = *length == 0 ? std::nullopt : length;
  }
  if (rate) {
    const double r = *rate;
    if (r == 1.0) {
      lane.rate.reset();
    } else if (is_lane_rate(r)) {
      lane.rate = r;
    } else {
      return false;
    }
  }
  if (swing) {
    const double s = *swing;
    if (s == 0.0) {
      lane.swing.reset();
    } else if (s >= min_swing && s <= max_swing) {
      lane.swing = s;
    } else {
      return false;
    }
  }
  return true;
}

// Returns none both for a refused edit and for one that changes nothing, so a caller cannot tell
// these apart. An exception during the edit leaves the machine as it was, because the work is done
// on the copy.
std::optional<Changed> DrumMachine::apply(const DrumEdit& edit) {
  DrumMachine copy = *this;
  const Outcome outcome = std::visit(Editor(copy), edit.command);
  const Changed* changed = std::get_if<Changed>(&outcome);
  if (!changed) return std::nullopt;
  // Tidying precedes the comparison, so an edit whose traces tidy removes counts as no change.
  copy.tidy();
  if (copy == *this) return std::nullopt;
  *this = std::move(copy);
  return *changed;
}

}  // namespace vorn_core::drum_machine
