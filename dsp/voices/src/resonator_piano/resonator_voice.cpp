/*
 * Checks note profiles, designs a voice's output filters and manages a fixed pool of slots that
 * each own one voice and some frames rendered ahead. Pool::make allocates the voices, Pool::start
 * then reuses a slot for a strike, and later events reach the voice through Slot or Pool methods.
 * Methods that change a sounding voice first invalidate the slot, so frames rendered before the
 * change are dropped. State passes a leader's damper events on to a follower's slot.
 */
#include "base/src/process_spec.h"
#include "dsp/voices/src/resonator_piano/resonator_voice.h"

#include <cmath>

#include "base/src/saturate.h"
#include "dsp/voices/src/rate.h"

namespace vorn_dsp::resonator_voice {
namespace {

// Finite as a double and still finite once rounded to single precision.
bool finite(double v) noexcept { return std::isfinite(v) && std::isfinite(static_cast<float>(v)); }
bool within(double v, double lo, double hi) noexcept { return finite(v) && v >= lo && v <= hi; }

// Two absent filters match whatever their coefficients, because Pool::start leaves the old
// coefficients in a slot whose chain has none.
bool same_filter(bool a_on, const biquad::Coefficients& a, bool b_on, const biquad::Coefficients& b) noexcept {
  if (a_on != b_on) return false;
  return !a_on || a == b;
}

}  // namespace

bool ResonatorProfile::valid() const noexcept {
  if (lowpass && (!finite(lowpass->frequency) || !(finite(lowpass->q) && lowpass->q > 0.0))) return false;
  if (low_shelf && (!finite(low_shelf->frequency) || !(finite(low_shelf->q) && low_shelf->q > 0.0) ||
                    !finite(low_shelf->gain_db)))
    return false;
  return finite(attack) && attack > 0.0 && finite(level) && level >= 0.0 && finite(release) && release > 0.0 &&
         within(velocity, 0.0, 1.0) && finite(damper) && damper > 0.0 && within(lift, 0.0, 1.0) && finite(hardness) &&
         within(felt, 0.0, 1.0) && within(centre, 0.0, 500.0) && within(sympathy, 0.0, 1.0);
}

// Examples: 59.5 gives 60, -0.4 rounds to zero and gives 0, and 127.5 rounds to 128 and is
// refused.
std::optional<std::uint8_t> ResonatorProfile::key(double note) noexcept {
  if (!std::isfinite(note)) return std::nullopt;
  const double r = std::round(note);
  if (r < 0.0 || r > 127.0) return std::nullopt;
  return static_cast<std::uint8_t>(r);
}

Result<Chain> Chain::make(const ResonatorProfile& profile, const vorn_base::ProcessSpec& spec) noexcept {
  const double rate = spec.rate;
  Chain chain;
  if (profile.lowpass) {
    auto c = biquad::Coefficients::make(biquad::FilterType::Lowpass, rate, profile.lowpass->frequency,
                                        profile.lowpass->q, 0.0);
    if (!c) return std::unexpected(c.error());
    chain.lowpass = *c;
  }
  if (profile.low_shelf) {
    auto c = biquad::Coefficients::make(biquad::FilterType::Lowshelf, rate, profile.low_shelf->frequency,
                                        profile.low_shelf->q, profile.low_shelf->gain_db);
    if (!c) return std::unexpected(c.error());
    chain.low_shelf = *c;
  }
  return chain;
}

// Bit n of `activity` belongs to buffered frame n, and the frame last handed out is next - 1.
// After an invalidate, next is 0 and the cast wraps to 255, which is not below `buffered`, so the
// voice itself is asked.
bool Slot::is_active() const noexcept {
  const auto last = static_cast<std::uint8_t>(next - 1);
  if (last < buffered) return ((activity >> last) & 1u) != 0;
  return voice->active();
}

// Counts modes in groups of eight, rounded up, with a noise band weighing as much as four modes.
// With 100 modes and both banks silent this is 107 / 8 = 13, plus 2, so 15. The cap of 65533
// leaves room for the added 2 in sixteen bits.
std::uint16_t Slot::render_cost() const noexcept {
  std::uint32_t s = static_cast<std::uint32_t>(voice->mode_count());
  for (const auto* bank : {&voice->knock(), &voice->thump()}) {
    if (bank->sounding()) {
      s += static_cast<std::uint32_t>(bank->mode_count) + 4u * static_cast<std::uint32_t>(bank->band_count);
    }
  }
  const std::uint32_t eighths = (s + 7) / 8;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(eighths, 65533) + 2);
}

void Slot::bend(float semitones) noexcept {
  invalidate();
  voice->bend(semitones);
}

void Slot::stop() noexcept {
  invalidate();
  voice->silence();
}

void Slot::release(float damper, float lift) noexcept {
  invalidate();
  voice->release_lifted(damper, lift);
}

void Slot::release_after(std::uint32_t frames, float damper, float lift) noexcept {
  invalidate();
  voice->release_after(frames, damper, lift);
}

void Slot::relift_after(std::uint32_t frames) noexcept {
  invalidate();
  voice->relift_after(frames);
}

// The folded modes leave through the filters of `into`, hence the demand for equal ones. Comparing
// element 0 is enough, since Pool::start gives both elements of a pair the same coefficients.
bool Slot::absorb(Slot& into, Slot& from, float gain) noexcept {
  into.invalidate();
  from.invalidate();
  if (!into.voice->onset_complete()) return false;
  if (!same_filter(into.has_lowpass, into.lowpass[0].coefficients, from.has_lowpass, from.lowpass[0].coefficients))
    return false;
  if (!same_filter(into.has_low_shelf, into.low_shelf[0].coefficients, from.has_low_shelf,
                   from.low_shelf[0].coefficients))
    return false;
  into.voice->absorb(*from.voice, gain);
  return true;
}

Result<Pool> Pool::make(std::size_t count, const vorn_base::ProcessSpec& spec) {
  const double rate = spec.rate;
  if (!usable_rate(rate)) return std::unexpected(Error::InvalidSampleRate);
  auto defaults = biquad::Coefficients::make(biquad::FilterType::Lowpass, rate, 0.5 * rate, 0.707, 0.0);
  if (!defaults) return std::unexpected(defaults.error());
  Pool pool;
  pool.slots_.resize(count);
  for (Slot& s : pool.slots_) {
    // The voice runs at the rate rounded to single precision, while the filters are designed from
    // the unrounded one.
    auto v = resonator_piano::Voice::make(
        vorn_base::ProcessSpec{static_cast<double>(static_cast<float>(rate)), spec.max_frames});
    if (!v) return std::unexpected(v.error());
    s.voice = std::make_unique<resonator_piano::Voice>(std::move(*v));
    // Compared in Voice::cull with a squared magnitude, so a mode goes once it is below about
    // 3.2e-6 in both channels.
    s.voice->set_cull_threshold(1e-11f);
    for (auto& b : s.lowpass) b = {*defaults};
    for (auto& b : s.low_shelf) b = {*defaults};
  }
  return pool;
}

bool Pool::in_range(std::size_t index) const noexcept {
  if (index < slots_.size()) return true;
  ++faults_;
  return false;
}

bool Pool::start(std::size_t index, const resonator_piano::Tables& tables, std::optional<std::uint8_t> key,
                 std::uint32_t seed, float velocity, float hardness, float felt, float centre,
                 const Chain& chain) noexcept {
  if (!in_range(index)) return false;
  Slot& s = slots_[index];
  s.invalidate();
  if (chain.lowpass) {
    for (auto& b : s.lowpass) b = {*chain.lowpass};
  }
  if (chain.low_shelf) {
    for (auto& b : s.low_shelf) b = {*chain.low_shelf};
  }
  s.has_lowpass = chain.lowpass.has_value();
  s.has_low_shelf = chain.low_shelf.has_value();
  if (!key) {
    s.voice->silence();
    return false;
  }
  return s.voice->start_with(tables, *key, {hardness, felt, centre}, seed, velocity);
}

// A slot folded into itself would double its modes and then be silenced, so equal indices are
// refused before the range checks.
bool Pool::absorb(std::size_t into, std::size_t from, float gain) noexcept {
  if (into == from || !in_range(into) || !in_range(from)) return false;
  return Slot::absorb(slots_[into], slots_[from], gain);
}

void Pool::relift(std::size_t index) noexcept {
  if (!in_range(index)) return;
  slots_[index].invalidate();
  slots_[index].voice->relift();
}

bool Pool::is_active(std::size_t index) const noexcept { return in_range(index) && slots_[index].is_active(); }

// A cut acts even after a release, whereas a second release is ignored and the first one's damping
// stands.
void State::apply_damper(Slot& slot, bool cut) noexcept {
  if (cut) {
    slot.stop();
    stopped = true;
    stop_event = true;
    return;
  }
  if (released) return;
  slot.release(damper, lift);
  released = true;
  release_event = true;
}

}  // namespace vorn_dsp::resonator_voice
