/*
 * Evaluates modulators once per frame into a 128-slot ring that readers index by absolute frame.
 * next() must run for a frame before at() is asked for it, since at() cannot tell a fresh slot
 * from an old one. Calling valid() is left to the user of a profile; the constructor and list()
 * only clamp the count to the two array entries.
 */
#include "dsp/blocks/src/scope.h"

#include <algorithm>
#include <cmath>

namespace vorn_dsp::scope {

float Modulator::depth() const noexcept {
  // Signs must not cancel: depths 3 and −2 give 5, not 1.
  float d = std::fabs(terms[0].depth);
  if (term_count == 2) d += std::fabs(terms[1].depth);
  return d;
}

bool operator==(const Modulator& a, const Modulator& b) noexcept {
  return a.term_count == b.term_count && a.terms[0].frequency == b.terms[0].frequency &&
         a.terms[0].depth == b.terms[0].depth && a.terms[1].frequency == b.terms[1].frequency &&
         a.terms[1].depth == b.terms[1].depth;
}

bool same_modulators(std::span<const Modulator> a, std::span<const Modulator> b) noexcept {
  // The size test comes first because std::equal reads as many elements of b as a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool ScopeProfile::valid() const noexcept {
  if (count > 2) return false;
  for (std::uint32_t m = 0; m < count; ++m) {
    const Modulator& mod = modulators[m];
    if (mod.term_count != 1 && mod.term_count != 2) return false;
    for (std::uint32_t t = 0; t < mod.term_count; ++t) {
      if (!std::isfinite(mod.terms[t].frequency) || !std::isfinite(mod.terms[t].depth)) return false;
    }
  }
  return true;
}

std::span<const Modulator> ScopeProfile::list() const noexcept {
  return std::span<const Modulator>(modulators).first(std::min<std::size_t>(count, 2));
}

Scope::Scope(const ScopeProfile& profile) noexcept
    : modulators(profile.modulators), count(std::min<std::uint32_t>(profile.count, 2)) {}

void Scope::next(std::uint64_t frame, const waveform::WaveTable& table) noexcept {
  if (count == 0) return;
  const bool modulated = frame / ring_frames == start_block;
  const float per_hz = table.size_over_rate();
  // Frames 172 and 300 both land in slot 44, so the newer overwrites the older.
  const std::size_t slot = frame % ring_frames;
  const std::uint32_t present = std::min<std::uint32_t>(count, 2);
  for (std::uint32_t m = 0; m < present; ++m) {
    // Oscillators 2m and 2m + 1 stay reserved for modulator m, even when it has one term, so
    // phases never mix.
    const Modulator& mod = modulators[m];
    const Term& t1 = mod.terms[0];
    float v = oscillators[2 * m].next_with_increment(table, frame, modulated, t1.frequency, t1.frequency * per_hz) *
              t1.depth;
    if (mod.term_count == 2) {
      const Term& t2 = mod.terms[1];
      v += oscillators[2 * m + 1].next_with_increment(table, frame, modulated, t2.frequency, t2.frequency * per_hz) *
           t2.depth;
    }
    rings[m][slot] = v;
  }
}

float Scope::at(std::size_t channel, std::uint64_t frame) const noexcept {
  if (channel > 1) return 0.0f;
  return rings[channel][frame % ring_frames];
}

std::span<const Modulator> Scope::list() const noexcept {
  return std::span<const Modulator>(modulators).first(std::min<std::size_t>(count, 2));
}

}  // namespace vorn_dsp::scope
