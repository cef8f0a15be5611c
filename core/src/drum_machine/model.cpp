/*
 * Keeps a machine's patterns and steps in sorted vectors and its samples in a shared list that
 * voices index. Lookups are binary searches that also give the insertion point, so they work only
 * while the order holds, and each insertion here goes through them. Reading an unstored slot
 * yields a blank pattern, while asking for a mutable one inserts it; `tidy` later removes patterns
 * still blank and rebuilds the sample list.
 */
#include "core/src/drum_machine/model.h"

#include <algorithm>
#include <iterator>

namespace vorn_core::drum_machine {
namespace {

// Gives the first step not before `at`: among 0, 4 and 8, asking for 5 gives the step at 8.
// Callers must test for the end and for an exact match.
auto step_at(std::vector<Step>& steps, std::uint8_t at) {
  return std::lower_bound(steps.begin(), steps.end(), at, [](const Step& s, std::uint8_t a) { return s.at < a; });
}

}  // namespace

void Lane::put(const Step& step) {
  const auto it = step_at(steps, step.at);
  if (it != steps.end() && it->at == step.at) {
    *it = step;
  } else {
    steps.insert(it, step);
  }
}

// The pointer lasts only until steps are added or removed. Changing `at` through it would break
// the sort order.
Step* Lane::step_mut(std::uint8_t at) noexcept {
  const auto it = step_at(steps, at);
  return it != steps.end() && it->at == at ? &*it : nullptr;
}

const Step* Lane::step(std::uint8_t at) const noexcept {
  const auto it =
      std::lower_bound(steps.begin(), steps.end(), at, [](const Step& s, std::uint8_t a) { return s.at < a; });
  return it != steps.end() && it->at == at ? &*it : nullptr;
}

std::optional<Step> Lane::remove(std::uint8_t at) {
  const auto it = step_at(steps, at);
  if (it == steps.end() || it->at != at) return std::nullopt;
  // Copied first, because erasing moves later steps over this one.
  Step removed = *it;
  steps.erase(it);
  return removed;
}

Pattern Pattern::make(std::uint16_t slot) {
  Pattern p;
  p.slot = slot;
  return p;
}

// The slot itself does not count. Accents and lane settings do, even without any step.
bool Pattern::is_blank() const noexcept {
  // A swing that is not a number compares unequal to 50 and so is not blank.
  return length == 16 && swing == 50.0 && !name && accents.empty() && lanes.size() == lane_count &&
         std::all_of(lanes.begin(), lanes.end(), [](const Lane& l) { return l.is_empty(); });
}

Voice Voice::at(std::size_t index) noexcept {
  Voice v;
  v.choke = index == 4 || index == 5 ? 1 : 0;
  return v;
}

std::vector<Voice> DrumMachine::default_voices() {
  std::vector<Voice> voices;
  voices.reserve(voice_count);
  for (std::size_t i = 0; i < voice_count; ++i) voices.push_back(Voice::at(i));
  return voices;
}

// With slots 2 and 5, asking for 5 gives found at 1, for 3 not found at 1, and for 9 not found at
// 2, which is past the end. Read the entry only when found.
Found find(const std::vector<Pattern>& patterns, std::uint16_t slot) noexcept {
  const auto it = std::lower_bound(patterns.begin(), patterns.end(), slot,
                                   [](const Pattern& p, std::uint16_t s) { return p.slot < s; });
  return {it != patterns.end() && it->slot == slot, static_cast<std::size_t>(it - patterns.begin())};
}

// Looks for steps only, so a pattern with just a name or accents is neither held nor blank.
bool holds(const std::vector<Pattern>& patterns, std::uint16_t slot) noexcept {
  const Found f = find(patterns, slot);
  if (!f.found) return false;
  const Pattern& p = patterns[f.index];
  return std::any_of(p.lanes.begin(), p.lanes.end(), [](const Lane& l) { return !l.steps.empty(); });
}

void DrumMachine::store(Pattern pattern) {
  pattern.lanes.resize(lane_count);
  const Found f = find(patterns, pattern.slot);
  if (f.found) {
    patterns[f.index] = std::move(pattern);
  } else {
    patterns.insert(patterns.begin() + static_cast<std::ptrdiff_t>(f.index), std::move(pattern));
  }
}

Pattern DrumMachine::pattern(std::uint16_t slot) const {
  const Found f = find(patterns, slot);
  return f.found ? patterns[f.index] : Pattern::make(slot);
}

// A later insertion can invalidate the reference. The slot is not range-checked here; `lane_mut`
// does that.
Pattern& DrumMachine::pattern_mut(std::uint16_t slot) {
  const Found f = find(patterns, slot);
  const auto at = patterns.begin() + static_cast<std::ptrdiff_t>(f.index);
  if (f.found) return *at;
  return *patterns.insert(at, Pattern::make(slot));
}

Lane* DrumMachine::lane_mut(std::uint16_t slot, std::size_t lane) {
  // Checked before `pattern_mut`, so a refused request does not leave a new pattern behind.
  if (slot >= slot_count || lane >= lane_count) return nullptr;
  return &pattern_mut(slot).lanes[lane];
}

bool DrumMachine::place_sample(std::size_t voice, std::optional<PadSample> sample) {
  std::optional<std::uint8_t> index;
  if (sample) {
    // Hash and name must both match, so the same audio under two names takes two entries.
    const auto it = std::find(samples.begin(), samples.end(), *sample);
    if (it == samples.end()) {
      samples.push_back(std::move(*sample));
      index = static_cast<std::uint8_t>(samples.size() - 1);
    } else {
      index = static_cast<std::uint8_t>(it - samples.begin());
    }
  }
  if (voice >= voices.size()) return false;
  voices[voice].sample = index;
  return true;
}

void DrumMachine::tidy() {
  // Samples are copied out by value before the list is cleared, as the old indices then mean
  // nothing. With samples A, B, C and voices using C and A, the list becomes C, A with indices 0
  // and 1, and B is gone.
  std::vector<std::optional<PadSample>> used(voices.size());
  for (std::size_t i = 0; i < voices.size(); ++i) {
    if (voices[i].sample && *voices[i].sample < samples.size()) used[i] = samples[*voices[i].sample];
  }
  samples.clear();
  for (std::size_t i = 0; i < voices.size(); ++i) place_sample(i, std::move(used[i]));
  // Nothing is lost, since `pattern` rebuilds a blank one for a missing slot. Empty chain entries
  // go only from the end, because inner ones hold later bars in place.
  std::erase_if(patterns, [](const Pattern& p) { return p.is_blank(); });
  while (!chain.empty() && !chain.back()) chain.pop_back();
}

std::optional<std::uint16_t> DrumMachine::free_slot() const noexcept {
  for (std::uint16_t s = 0; s < slot_count; ++s) {
    // The selected slot and those in the chain may have no stored pattern, yet are in use, so they
    // are skipped too.
    if (s == selected || find(patterns, s).found) continue;
    if (std::find(chain.begin(), chain.end(), std::optional<std::uint16_t>(s)) != chain.end()) continue;
    return s;
  }
  return std::nullopt;
}

}  // namespace vorn_core::drum_machine
