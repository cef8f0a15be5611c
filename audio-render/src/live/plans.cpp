/*
 * Binds instrument plans to engine buses and recycles those buses once their sound is gone. A plan
 * passes through `install`, which either hands it to `bind` at once or parks it in `pending_`.
 * Replacing or removing a bound plan only marks its bus Releasing; `poll` later takes that bus
 * through Silent to Free and then binds parked plans. Voice starts and legato moves look the plan
 * up by slot and id, so a command queued for an earlier plan never plays a newer one with another
 * id.
 */
#include "audio-render/src/live/plans.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio-render/src/play/play.h"
#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "dsp/blocks/src/topology.h"
#include "dsp/engine/src/engine.h"
#include "instrument/src/compile/sampled.h"
#include "instrument/src/live/plan.h"

namespace vorn_audio_render::live {
namespace {

vorn_dsp::Result<> result_of(std::uint8_t status) noexcept {
  if (const auto e = vorn_dsp::error_of_status(status)) return std::unexpected(*e);
  return {};
}

void retire(OutcomeSink& out, PlanBox plan) noexcept { out.push(Retired{std::move(plan)}); }

// Occupancy is tested first, so `voice` is read only for an occupied slot. A voice that has ended
// but still holds its slot does not count as sounding.
bool plays_on(const vorn_dsp::InstrumentEngine& engine, std::size_t slot, std::uint64_t bus) noexcept {
  return engine.occupied(slot) && !engine.voice(slot).ended() && engine.voice(slot).bus == bus;
}

bool sounds_on(const vorn_dsp::InstrumentEngine& engine, std::uint64_t bus) noexcept {
  for (std::size_t s = 0; s < vorn_dsp::topology::slots; ++s) {
    if (plays_on(engine, s, bus)) return true;
  }
  return false;
}

}  // namespace

// The first match in slot order decides, not the earliest onset. Both ends of the span are
// inclusive: a key with onset 1.0 and end 2.0 yields {false, 1.0} for a start at 1.5 or 2.0, and
// is passed over at 2.5. With no match the answer is {true, nullopt}.
compile::tonewheel::KeyState organ_keys(const vorn_dsp::InstrumentEngine& engine, std::uint64_t bus,
                                       vorn_base::TrackIndex track, double start) noexcept {
  for (std::size_t s = 0; s < vorn_dsp::topology::slots; ++s) {
    if (!plays_on(engine, s, bus)) continue;
    const vorn_dsp::ModalVoice& v = engine.voice(s);
    if (v.organ == nullptr || v.track != track.value) continue;
    // The engine records no separate strike time: a key strikes at its onset.
    if (v.onset <= start && start <= v.end_time) return {false, v.onset};
  }
  return {true, std::nullopt};
}

// The ramp is a tenth of a second rounded up to whole frames: 4800 at 48000 Hz, 1103 at 11025 Hz.
Plans::Plans(const vorn_base::ProcessSpec& spec) noexcept
    : ramp_frames_(vorn_base::to_u64(std::ceil(0.1 * spec.rate))), max_tail_frames_(max_tail_frames(spec.rate)) {}

std::size_t Plans::free_buses() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const BusEntry& e) { return e.state == BusState::Free; }));
}

// Releasing and Silent buses don't qualify, since they may still be ringing out.
std::optional<std::size_t> Plans::lowest_free() const noexcept {
  for (std::size_t k = 0; k < plan_slots; ++k) {
    if (entries_[k].state == BusState::Free) return k;
  }
  return std::nullopt;
}

const Plan* Plans::installed(std::uint32_t slot) const noexcept {
  return slot < plan_slots ? installed_[slot].plan.get() : nullptr;
}

std::optional<std::uint64_t> Plans::bus_of(std::uint32_t slot) const noexcept {
  if (slot >= plan_slots || !installed_[slot].plan) return std::nullopt;
  return installed_[slot].bus;
}

const Plan* Plans::pending(std::uint32_t slot) const noexcept {
  return slot < plan_slots ? pending_[slot].get() : nullptr;
}

void Plans::install(vorn_dsp::InstrumentEngine& engine, PlanBox plan, OutcomeSink& out) noexcept {
  VORN_INVARIANT(plan != nullptr, "a live plan to install");
  // Copied out now because the outcomes below still need them after the plan has been moved away.
  const std::uint32_t s = plan->slot;
  const std::uint64_t id = plan->id;
  if (s >= plan_slots) {
    out.push(Rejected{s, id, vorn_dsp::Error::InvalidParameter});
    retire(out, std::move(plan));
    return;
  }
  // NaN compares unequal, so either rate being NaN refuses too.
  if (!(plan->sample_rate == engine.rate())) {
    out.push(Rejected{s, id, vorn_dsp::Error::InvalidSampleRate});
    retire(out, std::move(plan));
    return;
  }
  // Done after the checks, so a refused plan leaves the waiting one in place. The superseded plan
  // is reported only as Retired, without a Removed.
  if (pending_[s]) retire(out, std::move(pending_[s]));
  if (!lowest_free()) {
    pending_[s] = std::move(plan);
    out.push(Waiting{s, id});
    return;
  }
  bind(engine, std::move(plan), out);
}

void Plans::bind(vorn_dsp::InstrumentEngine& engine, PlanBox plan, OutcomeSink& out) noexcept {
  const std::optional<std::size_t> free = lowest_free();
  VORN_INVARIANT(free.has_value(), "a free bus to bind a plan to");
  const std::size_t k = *free;
  const std::uint32_t s = plan->slot;
  const std::uint64_t id = plan->id;
  const std::uint64_t bus = first_plan_bus + k;

  // The burst leaves the plan for the engine. On failure the error carries it back, and it is put
  // into the plan again so that both go out through the sink instead of being freed on this
  // thread.
  auto rebound = engine.rebind_bus(bus, std::exchange(plan->burst, std::nullopt));
  if (!rebound) {
    plan->burst = std::move(rebound.error().burst);
    out.push(Rejected{s, id, rebound.error().error});
    retire(out, std::move(plan));
    return;
  }
  if (*rebound) out.push(Retired{std::move(**rebound)});
  entries_[k] = BusEntry{BusState::Bound, 0};
  tails_[k] = std::min(plan->tail_frames, max_tail_frames_);

  Bound& slot = installed_[s];
  // The old bus was Bound, so `k` is a different one: old notes ring out there while new ones
  // start on the new bus.
  if (slot.plan) {
    entries_[slot.bus - first_plan_bus].state = BusState::Releasing;
    retire(out, std::move(slot.plan));
  }
  // Must precede the move into the slot, as it reads the profile and takes the chain out of
  // `plan`.
  out.push(Installed{plan->instrument.bus, s, id, bus, std::move(plan->bus_chain)});
  slot.plan = std::move(plan);
  slot.bus = bus;
}

void Plans::poll(vorn_dsp::InstrumentEngine& engine, OutcomeSink& out) noexcept {
  const std::uint64_t now = engine.clock();
  for (std::size_t k = 0; k < plan_slots; ++k) {
    BusEntry& e = entries_[k];
    if (e.state != BusState::Releasing && e.state != BusState::Silent) continue;
    const std::uint64_t bus = first_plan_bus + k;
    // Sound returning to a Silent bus cancels the wait, and the next silence is counted from its
    // own start.
    if (sounds_on(engine, bus)) {
      e.state = BusState::Releasing;
      continue;
    }
    const std::uint64_t start = e.state == BusState::Releasing ? now : e.silent_since;
    // The wait covers the longer of ramp and tail. With a ramp of 4800, a tail of 12000 and
    // silence first seen at frame 50000, a poll at 61999 keeps the bus Silent and one at 62000
    // goes on to unbind it.
    if (vorn_base::sat_sub(now, start) < std::max(ramp_frames_, tails_[k])) {
      e = BusEntry{BusState::Silent, start};
      continue;
    }
    auto unbound = engine.rebind_bus(bus, std::nullopt);
    if (!unbound) {
      e.state = BusState::Releasing;  // tried again at a later poll
      continue;
    }
    if (*unbound) out.push(Retired{std::move(**unbound)});
    e = BusEntry{};
    out.push(BusFreed{bus});
  }
  // Runs after the freeing loop, so a bus freed above can be taken in the same call, lowest plan
  // slot first. The count is checked again each round because a successful `bind` uses up a bus,
  // and `bind` requires a free one.
  for (std::uint32_t s = 0; s < plan_slots && free_buses() > 0; ++s) {
    if (pending_[s]) bind(engine, std::move(pending_[s]), out);
  }
}

void Plans::remove(std::uint32_t slot, OutcomeSink& out) noexcept {
  if (slot >= plan_slots) return;
  if (pending_[slot]) {
    out.push(Removed{slot, pending_[slot]->id});
    retire(out, std::move(pending_[slot]));
  }
  Bound& bound = installed_[slot];
  if (bound.plan) {
    // The bus is not freed here; `poll` does that after its voices and tail have finished.
    entries_[bound.bus - first_plan_bus].state = BusState::Releasing;
    out.push(Removed{slot, bound.plan->id});
    retire(out, std::move(bound.plan));
    bound.bus = 0;
  }
}

void Plans::set_tail(std::uint64_t bus, std::uint64_t frames) noexcept {
  // The range check also keeps the unsigned subtraction below from wrapping: bus 9 maps to entry
  // 0, bus 20 to entry 11.
  if (bus < first_plan_bus || bus >= first_plan_bus + plan_slots) return;
  tails_[bus - first_plan_bus] = std::min(frames, max_tail_frames_);
}

vorn_dsp::Result<> Plans::legato(vorn_dsp::InstrumentEngine& engine, std::uint32_t voice, std::uint32_t slot,
                                 std::uint64_t id, const vorn_dsp::VoiceParams& params,
                                 const compile::ControlValues& controls) noexcept {
  if (auto moved = result_of(engine.command(compile::legato_command(voice, params))); !moved) return moved;
  const Plan* plan = installed(slot);
  // The key has already moved, so a plan that has since been replaced or removed still counts as
  // success; only its live values are skipped.
  if (!plan || plan->id != id) return {};
  return play::follow(engine, plan->instrument, voice, params, controls);
}

vorn_dsp::Result<> Plans::start_adjusted(vorn_dsp::InstrumentEngine& engine, std::uint32_t voice,
                                         std::uint32_t slot, std::uint64_t id, const vorn_dsp::VoiceParams& params,
                                         const compile::ControlValues& controls,
                                         const compile::percussion::HitAdjustments& hit, bool sample_bank,
                                         vorn_base::TrackIndex track) noexcept {
  const Plan* plan = installed(slot);
  if (!plan || plan->id != id) return std::unexpected(vorn_dsp::Error::NotPrepared);
  const compile::CompiledInstrument& instrument = plan->instrument;
  const std::uint64_t bus = installed_[slot].bus;
  const double rate = engine.rate();
  // Organ and percussion return from their own cases, so `sample_bank` matters only to the other
  // families, and `hit` only to percussion.
  switch (instrument.family()) {
    case compile::Kind::Organ: {
      // Looked up before the start, so the new voice cannot find itself among the sounding keys.
      const auto keys = organ_keys(engine, bus, track, params.onset);
      const auto profile = instrument.organ_profile_keyed(params, controls, rate, keys);
      if (!profile) return std::unexpected(profile.error());
      return engine.start_organ_profile(voice, params, *profile, false, 0, track, bus);
    }
    case compile::Kind::Percussion: {
      const auto profile =
          std::get<compile::percussion::Plan>(instrument.plan).evaluate(instrument, params, controls, false, rate, hit);
      if (!profile) return std::unexpected(profile.error().engine_error());
      return engine.start_percussion(voice, params, *profile, track, bus);
    }
    default: break;
  }
  if (!sample_bank) return play::start(engine, instrument, voice, params, controls, track, bus);
  // A sample bank start needs a sampled plan; another kind is refused instead of falling back to
  // the ordinary start.
  const auto* sampled = std::get_if<compile::sampled::Plan>(&instrument.plan);
  if (!sampled) return std::unexpected(vorn_dsp::Error::InvalidParameter);
  const auto profile = sampled->evaluate(instrument, params, controls, false, rate);
  if (!profile) return std::unexpected(profile.error().engine_error());
  return engine.start_sampled(voice, params, *profile, true, track, bus);
}

}  // namespace vorn_audio_render::live
