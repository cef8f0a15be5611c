#include "core/src/drum_machine/playback.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "base/src/saturate.h"
#include "base/src/seed.h"

namespace vorn_core::drum_machine {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double eps = 1e-9;

double usable_bar(double bar) noexcept { return bar >= 1.0 && std::isfinite(bar) ? bar : 4.0; }

// The sound of one step of one lane, shared by all its hits.
Sound sound_of(const Voice& v, const Locks& l) noexcept {
  return {l.level.value_or(v.level), l.pan.value_or(v.pan),     l.tune.value_or(v.tune),
          l.decay.value_or(v.decay), l.tone.value_or(v.tone), l.drive.value_or(v.drive)};
}

bool plays(const Condition& c, std::uint64_t repeat, bool fill) noexcept {
  switch (c.kind) {
    case Condition::Kind::Always: return true;
    case Condition::Kind::Ratio: return c.b != 0 && repeat % c.b == static_cast<std::uint64_t>(c.a) - 1;
    case Condition::Kind::NotRatio: return c.b == 0 || repeat % c.b != static_cast<std::uint64_t>(c.a) - 1;
    case Condition::Kind::Fill: return fill;
    case Condition::Kind::NotFill: return !fill;
    case Condition::Kind::First: return repeat == 0;
    case Condition::Kind::NotFirst: return repeat > 0;
  }
  return false;
}

}  // namespace

std::uint64_t mix(std::uint64_t x) noexcept { return vorn_base::splitmix64(x); }

LaneTiming LaneTiming::of(const Pattern& pattern, const Lane& lane) noexcept {
  return {step_beats / lane.rate.value_or(1.0), lane.length.value_or(pattern.length),
          lane.swing.value_or(pattern.swing) / min_swing - 1.0};
}

double LaneTiming::swung(double origin, std::int64_t index) const noexcept {
  const double d = static_cast<double>(index) * step;
  if (swing == 0.0 || step == step_beats) return origin + d + ((index & 1) != 0 ? step * swing : 0.0);
  const double base = std::floor(2.0 * d) * 0.5;
  const double e = d - base;
  const double w = (swing + 1.0) * 0.25;
  const double offset = e < 0.25 ? e * w * 4.0 : w + (e - 0.25) * (0.5 - w) * 4.0;
  return origin + base + offset;
}

HitReach hit_reach(const DrumMachine& drums, const Playback& playback) noexcept {
  constexpr HitReach unbounded{inf, inf};
  if (drums.mode == Mode::Song) return unbounded;
  // The slowest rate and the swing either way of the lanes that hold steps,
  // so the reach takes one division, not one a lane.
  double slowest = inf, most = -inf, least = inf;
  const auto add = [&](std::uint16_t slot) {
    const Found f = find(drums.patterns, slot);
    if (!f.found) return true;
    const Pattern& pattern = drums.patterns[f.index];
    for (const Lane& lane : pattern.lanes) {
      if (lane.steps.empty()) continue;
      const double rate = lane.rate.value_or(1.0);
      const double swing = lane.swing.value_or(pattern.swing);
      if (!(rate > 0) || !std::isfinite(swing)) return false;
      slowest = std::min(slowest, rate);
      most = std::max(most, swing);
      least = std::min(least, swing);
    }
    return true;
  };
  if (!add(drums.selected)) return unbounded;
  if (playback.pending && !add(playback.pending->previous)) return unbounded;
  if (slowest == inf) return {};
  // A hit sounds within [T - flam, T + F) of its step's swung, nudged place
  // T, and swing moves a place by at most its excess times a rate-1 step,
  // either way (`LaneTiming`).
  const double F = step_beats / slowest;
  const double nudge = max_nudge / nudge_steps * F;
  const double later = std::max(most / min_swing - 1.0, 0.0) * step_beats;
  const double earlier = std::max(1.0 - least / min_swing, 0.0) * step_beats;
  const HitReach r{earlier + nudge + flam_lead, later + nudge + F};
  if (!(std::isfinite(r.lead) && std::isfinite(r.lag))) return unbounded;
  return r;
}

namespace {

// A hit's place in the sort: its beat, its lane, and the order it was made.
struct SortKey {
  double at;
  std::uint32_t lane;
  std::uint32_t made;
};

// By beat then lane; beats that do not compare count as equal.
bool key_before(const SortKey& a, const SortKey& b) noexcept {
  if (a.at < b.at) return true;
  if (b.at < a.at) return false;
  return a.lane < b.lane;
}

// Sorts `keys[0, n)` by `key_before`, stably, with `spare[0, n)` as the
// merges' other half: runs of eight by insertion, then merged in passes. The
// drum machine makes its hits lane by lane, each lane's mostly in time
// order, so the runs come nearly sorted and the merges branch predictably.
void sort_keys(SortKey* keys, SortKey* spare, std::size_t n) noexcept {
  constexpr auto before = key_before;
  constexpr std::size_t run = 8;
  for (std::size_t i = 0; i < n; i += run) {
    const std::size_t end = std::min(n, i + run);
    for (std::size_t j = i + 1; j < end; ++j) {
      const SortKey k = keys[j];
      std::size_t at = j;
      for (; at > i && before(k, keys[at - 1]); --at) keys[at] = keys[at - 1];
      keys[at] = k;
    }
  }
  SortKey* from = keys;
  SortKey* to = spare;
  for (std::size_t width = run; width < n; width *= 2) {
    for (std::size_t i = 0; i < n; i += 2 * width) {
      const std::size_t mid = std::min(n, i + width), end = std::min(n, i + 2 * width);
      std::size_t l = i, r = mid, o = i;
      while (l < mid && r < end) to[o++] = before(from[r], from[l]) ? from[r++] : from[l++];
      while (l < mid) to[o++] = from[l++];
      while (r < end) to[o++] = from[r++];
    }
    std::swap(from, to);
  }
  if (from != keys) std::copy(from, from + n, keys);
}

// Calls `visit` with each stretch of one pattern that (from, to) meets, in
// order: what `runs` lists, without a list to keep.
template <class Visit>
void each_run(const DrumMachine& d, const Playback& playback, double from, double to, Visit&& visit) {
  if (d.mode == Mode::Song) {
    const auto& chain = d.chain;
    const double b = playback.bar;
    std::size_t i = 0;
    while (i < chain.size()) {
      if (!chain[i]) {
        ++i;
        continue;
      }
      std::size_t k = i + 1;
      while (k < chain.size() && chain[k] == chain[i]) ++k;
      const PatternRun run{static_cast<double>(i) * b, static_cast<double>(k) * b, static_cast<double>(i) * b,
                           *chain[i], false};
      if (to > run.start && run.end > from) visit(run);
      i = k;
    }
    return;
  }
  if (!playback.pending) {
    visit(PatternRun{playback.restart.value_or(-inf), inf, playback.restart.value_or(0.0), d.selected,
                     playback.restart.has_value()});
    return;
  }
  const Playback::Switch& s = *playback.pending;
  if (s.at > from) visit(PatternRun{s.since.value_or(-inf), s.at, s.since.value_or(0.0), s.previous, s.since.has_value()});
  if (to > s.at) visit(PatternRun{s.at, inf, s.at, d.selected, true});
}

}  // namespace

std::vector<PatternRun> DrumMachine::runs(const Playback& playback, double from, double to) const {
  std::vector<PatternRun> out;
  each_run(*this, playback, from, to, [&](const PatternRun& run) { out.push_back(run); });
  return out;
}

std::vector<Hit> DrumMachine::hits_between(const Playback& playback, double from, double to) const {
  std::vector<Hit> hits;
  hits_between(playback, from, to, hits);
  return hits;
}

void DrumMachine::hits_between(const Playback& playback, double from, double to, std::vector<Hit>& hits) const {
  if (!(to > from)) return;
  const std::size_t base = hits.size();
  const std::uint64_t h0 = mix(seed);
  const double bar = playback.bar;
  double start_bar = 0.0;
  double bars_before = 0.0;
  if (playback.cycle) {
    start_bar = std::max(std::floor(std::max(playback.cycle->start, 0.0) / bar + eps), 0.0);
    const double bars_per_pass = std::max(std::ceil(playback.cycle->end / bar - eps) - start_bar, 1.0);
    bars_before = bars_per_pass * static_cast<double>(playback.passes);
  }
  const bool any_solo = std::any_of(voices.begin(), voices.end(), [](const Voice& v) { return v.solo; });

  // A window meets a run or two; a long stretch of a song may meet more,
  // and only then asks the heap.
  std::array<PatternRun, 8> few;
  std::size_t count = 0;
  std::vector<PatternRun> many;
  each_run(*this, playback, from - 1.5, to + 1.5, [&](const PatternRun& run) {
    if (count < few.size()) {
      few[count++] = run;
      return;
    }
    if (many.empty()) many.assign(few.begin(), few.end());
    many.push_back(run);
  });
  const std::span<const PatternRun> stretches = many.empty() ? std::span<const PatternRun>(few.data(), count)
                                                             : std::span<const PatternRun>(many);
  for (const PatternRun& run : stretches) {
    const Found found = find(patterns, run.slot);
    if (!found.found) continue;
    const Pattern& pattern = patterns[found.index];
    double lo = std::max(run.start, run.origin);
    double hi = run.end;
    if (playback.cycle) {
      lo = std::max(lo, playback.cycle->start);
      hi = std::min(run.end, playback.cycle->end);
    }
    if (hi <= lo) continue;
    const std::uint64_t pattern_hash = mix(run.slot ^ h0);
    const bool per_pass = !run.restarted && playback.cycle.has_value();
    const double origin = run.origin;

    for (std::size_t i = 0; i < lane_count && i < voices.size(); ++i) {
      const Lane& lane = pattern.lanes[i];
      const Voice& voice = voices[i];
      if (lane.steps.empty() || voice.mute || (any_solo && !voice.solo)) continue;
      const LaneTiming timing = LaneTiming::of(pattern, lane);
      const double F = timing.step;
      const std::uint8_t len = timing.length;
      const double lane_beats = len * F;
      std::int64_t i0 = std::max<std::int64_t>(vorn_base::to_i64(std::floor((from - origin) / F) - 3.0), 0);
      std::int64_t i1 = vorn_base::to_i64(std::ceil((to - origin) / F) + 3.0);
      // Only indices whose nominal beat lies in the window can sound; the
      // window bounds the work when the interval is a whole song.
      if (std::isfinite(lo)) i0 = std::max(i0, vorn_base::to_i64(std::floor((lo - origin) / F) - 1.0));
      if (std::isfinite(hi)) i1 = std::min(i1, vorn_base::to_i64(std::ceil((hi - origin) / F) + 1.0));
      if (i0 > i1) continue;
      double J = 0.0;
      double loops_before = 0.0;
      if (per_pass) {
        J = std::max(std::floor((std::max(playback.cycle->start, origin) - origin) / lane_beats + eps), 0.0);
        const double loops_per_pass =
            std::max(std::ceil((std::min(run.end, playback.cycle->end) - origin) / lane_beats - eps) - J, 1.0);
        loops_before = loops_per_pass * static_cast<double>(playback.passes);
      }
      const std::uint64_t lane_hash = mix(static_cast<std::uint64_t>(i) ^ pattern_hash);

      for (std::int64_t I = i0; I <= i1; ++I) {
        const double t = origin + static_cast<double>(I) * F;
        if (!(lo - eps <= t && t < hi - eps)) continue;
        const auto pos = static_cast<std::uint8_t>(I % len);
        const Step* step = lane.step(pos);
        if (!step) continue;
        // Every hit of the step lies within [T - 1/24, T + F): a step wholly
        // outside the interval sounds nothing there.
        const double T = timing.swung(origin, I) + step->nudge / nudge_steps * F;
        if (T + F <= from || T - flam_lead > to) continue;
        bool fill = playback.fill;
        if (!playback.fill && fill_every) {
          const std::uint64_t n = *fill_every;
          double B = std::max(std::floor(t / bar + eps), 0.0);
          if (playback.cycle) B = std::max(B - start_bar, 0.0) + bars_before;
          fill = vorn_base::to_u64(B) % n == n - 1;
        }
        const double q = std::max(std::floor((t - origin) / lane_beats + eps), 0.0);
        const std::uint64_t repeat = vorn_base::to_u64(per_pass ? std::max(q - J, 0.0) + loops_before : q);
        if (!plays(step->condition, repeat, fill)) continue;
        if (step->probability < 100) {
          const std::uint64_t roll = mix(mix(pos ^ lane_hash) ^ repeat) % 100;
          if (roll >= step->probability) continue;
        }
        double v = step->velocity;
        if (!pattern.accents.empty()) {
          const std::int64_t k0 = vorn_base::to_i64(std::floor((t - origin) * 4.0 + eps));
          const std::int64_t plen = pattern.length;
          const auto k = static_cast<std::uint8_t>(((k0 % plen) + plen) % plen);
          if (std::binary_search(pattern.accents.begin(), pattern.accents.end(), k)) {
            v = std::min(step->velocity + accent, 1.0);
          }
        }
        const Sound sound = sound_of(voice, step->locks);
        std::optional<std::uint64_t> sample;
        if (voice.sample && *voice.sample < samples.size()) sample = samples[*voice.sample].key();
        Hit hit{0.0,         static_cast<std::uint8_t>(i), lane_notes[i], v,          sound.level, sound.pan,
                sound.tune,  sound.decay,                  sound.tone,    sound.drive, voice.choke, sample,
                run.slot,    pos,                          repeat,        1};
        if (step->flam) {
          const double tf = T - flam_lead;
          if (from < tf && tf <= to) {
            hit.at = tf;
            hit.velocity = v * 0.6;
            hit.strike = 0;
            hits.push_back(hit);
            hit.velocity = v;
          }
        }
        const std::uint8_t r = step->ratchet == 0 ? 1 : step->ratchet;
        for (std::uint8_t k = 0; k < r; ++k) {
          const double tk = T + k * F / r;
          if (from < tk && tk <= to) {
            hit.at = tk;
            hit.strike = static_cast<std::uint8_t>(k + 1);
            hits.push_back(hit);
          }
        }
      }
    }
  }
  // A stable sort by beat then lane, done on small keys: moving whole hits
  // through a sort costs more than the rest of the call.
  const std::size_t n = hits.size() - base;
  // A window's few hits sort on the stack, with room for the merges' other
  // half, and ask the heap for nothing; a long stretch's many sort through
  // the library's merge, which takes its buffer from the heap.
  std::array<SortKey, 2 * 64> small;
  std::vector<SortKey> large;
  if (2 * n > small.size()) large.resize(n);
  SortKey* const keys = 2 * n > small.size() ? large.data() : small.data();
  for (std::size_t k = 0; k < n; ++k)
    keys[k] = {hits[base + k].at, hits[base + k].lane, static_cast<std::uint32_t>(k)};
  if (2 * n > small.size()) {
    std::stable_sort(keys, keys + n, key_before);
  } else {
    sort_keys(keys, keys + n, n);
  }
  // Puts each hit where its key went, following the permutation's cycles; a
  // placed key points at itself.
  Hit* const h = hits.data() + base;
  for (std::size_t j = 0; j < n; ++j) {
    if (keys[j].made == j) continue;
    Hit held = std::move(h[j]);
    std::size_t at = j;
    for (;;) {
      const std::size_t from_k = keys[at].made;
      keys[at].made = static_cast<std::uint32_t>(at);
      if (from_k == j) {
        h[at] = std::move(held);
        break;
      }
      h[at] = std::move(h[from_k]);
      at = from_k;
    }
  }
}

double DrumMachine::length_beats(double bar) const noexcept {
  const double b = usable_bar(bar);
  if (mode == Mode::Song) return std::min(b * static_cast<double>(std::max<std::size_t>(chain.size(), 1)), 4096.0);
  const Found f = find(patterns, selected);
  const double p = f.found ? patterns[f.index].length * 0.25 : 4.0;
  const double L = std::ceil(p / b - 1e-6) * b;
  if (std::isnan(L)) return b;
  return std::min(std::max(L, b), 4096.0);
}

bool DrumMachine::has_beat() const noexcept {
  if (mode == Mode::Pattern) return holds(patterns, selected);
  return std::any_of(chain.begin(), chain.end(), [&](const auto& e) { return e && holds(patterns, *e); });
}

std::optional<double> DrumMachine::sounding_end(double bar, double end) const noexcept {
  if (!has_beat()) return std::nullopt;
  if (mode == Mode::Pattern) return end;
  const double b = usable_bar(bar);
  for (std::size_t i = chain.size(); i-- > 0;) {
    if (chain[i] && holds(patterns, *chain[i])) {
      const double e = static_cast<double>(i + 1) * b;
      return std::isnan(end) ? e : std::min(e, end);
    }
  }
  return std::nullopt;
}

}  // namespace vorn_core::drum_machine
