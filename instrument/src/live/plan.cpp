/*
 * Builds the plan for one custom instrument and words the reasons it can be refused. `with_chain`
 * makes the cheap checks first, then prepares the noise burst and the bus chain, and fills in a
 * `Plan` only when every step that can fail has succeeded. A failure returns a `PlanError` whose
 * kind decides which of its other fields `text` reads.
 */
#include "instrument/src/live/plan.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/src/saturate.h"

namespace vorn_instrument::live {

// Defined here because `Plan` is only declared in the box's header, and deleting it needs the
// complete type.
void PlanDelete::operator()(Plan* plan) const noexcept { delete plan; }

std::string PlanError::text() const {
  switch (kind) {
    case Kind::SlotOutOfRange: return "plan slot " + std::to_string(slot) + " is not below " + std::to_string(plan_slots);
    case Kind::OrganCabinet: return std::string(organ_cabinet_text);
    case Kind::Prepare: return "cannot prepare the plan: " + std::string(vorn_dsp::message(engine));
    case Kind::BusChain: return "cannot prepare the bus chain: " + detail;
  }
  return {};
}

bool has_organ_cabinet(const compile::CompiledInstrument& instrument) noexcept {
  // `get_if` gives null when the plan holds another kind of voice, so such instruments answer
  // false.
  const auto* organ = std::get_if<compile::tonewheel::Plan>(&instrument.plan);
  return organ && organ->cabinet.has_value();
}

// At 48000 frames a second the limit is 60 * 48000 = 2880000 frames.
std::uint64_t max_tail_frames(double rate) noexcept { return vorn_base::to_u64(max_tail_seconds * rate); }

std::expected<Plan, PlanError> Plan::with_chain(std::uint32_t slot, std::uint64_t id,
                                                compile::CompiledInstrument instrument,
                                                std::span<const double> host_noise,
                                                const vorn_base::ProcessSpec& process,
                                                std::optional<std::span<const double>> chain_values,
                                                chain::ImpulseResolver& resolver) {
  if (slot >= plan_slots) return std::unexpected(PlanError{PlanError::Kind::SlotOutOfRange, slot, {}, {}});
  if (has_organ_cabinet(instrument)) return std::unexpected(PlanError{PlanError::Kind::OrganCabinet, 0, {}, {}});
  // The burst is prepared from `instrument` here, ahead of the move into the plan below.
  auto burst = instrument.prepared_burst(host_noise, process);
  if (!burst) return std::unexpected(PlanError{PlanError::Kind::Prepare, 0, burst.error(), {}});

  std::unique_ptr<vorn_dsp::chain::Chain> prepared;
  std::uint64_t tail = 0;
  // `compiled` refers into `instrument`, so the chain must be prepared before the instrument is
  // moved away. Without a chain, `prepared` stays null and the tail stays 0.
  if (const auto& compiled = instrument.chain) {
    auto made = chain_values ? chain::prepare_values(*compiled, *chain_values, resolver, process)
                             : chain::prepare(*compiled, compiled->default_position(), resolver, process);
    if (!made) return std::unexpected(PlanError{PlanError::Kind::BusChain, 0, {}, made.error().text()});
    prepared = std::move(*made);
    // A longer tail is cut to the limit: at 48000 frames a second, 3000000 frames become 2880000.
    tail = std::min(prepared->tail(), max_tail_frames(process.rate));
  }

  Plan plan;
  plan.instrument = std::move(instrument);
  plan.burst = std::move(*burst);
  plan.slot = slot;
  plan.id = id;
  plan.sample_rate = process.rate;
  plan.bus_chain = std::move(prepared);
  plan.tail_frames = tail;
  return plan;
}

}  // namespace vorn_instrument::live
