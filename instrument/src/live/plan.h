// A live plan: everything one custom instrument needs on the audio thread,
// prepared ahead on a host thread (the compiled instrument, its noise burst,
// its prepared bus chain and that chain's tail). `with_chain` allocates and
// runs on host threads only; the finished plan travels to the renderer boxed
// (`PlanBox`) so that handing it over and back never copies or frees it on
// the audio thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/error.h"
#include "dsp/chain/src/chain.h"
#include "dsp/voices/src/blocks.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/live/plan_box.h"
#include "instrument/src/live/plan_slots.h"

namespace vorn_instrument::live {

// Why a custom tonewheel voice cannot carry the organ cabinet on its bus.
inline constexpr std::string_view organ_cabinet_text =
    "a custom tonewheel (Organ-family) definition cannot use the bus blocks scanner_chorus and rotary_cabinet: "
    "those cabinets are prepared once per engine for the built-in Organ. Put a rotary block in the attitude instead";

struct PlanError {
  enum class Kind : std::uint8_t { SlotOutOfRange, OrganCabinet, Prepare, BusChain };
  Kind kind = Kind::Prepare;
  std::uint64_t slot = 0;                                  // SlotOutOfRange
  vorn_dsp::Error engine = vorn_dsp::Error::InvalidParameter;  // Prepare
  std::string detail;                                      // BusChain: the chain's or the impulse's text

  std::string text() const;
  friend bool operator==(const PlanError&, const PlanError&) = default;
};

// A tonewheel voice whose bus has the scanner chorus and rotary cabinet.
bool has_organ_cabinet(const compile::CompiledInstrument& instrument) noexcept;

struct Plan {
  compile::CompiledInstrument instrument;
  std::optional<vorn_dsp::blocks::PreparedBurst> burst;
  std::uint32_t slot = 0;
  std::uint64_t id = 0;  // the instrument set's installation sequence
  double sample_rate = 0.0;
  std::unique_ptr<vorn_dsp::chain::Chain> bus_chain;  // null without a chain
  std::uint64_t tail_frames = 0;

  // The plan for `instrument` prepared for `process`. Without `chain_values`
  // the chain is prepared at its own default values. Host threads only.
  static std::expected<Plan, PlanError> with_chain(std::uint32_t slot, std::uint64_t id,
                                                   compile::CompiledInstrument instrument,
                                                   std::span<const double> host_noise,
                                                   const vorn_base::ProcessSpec& process,
                                                   std::optional<std::span<const double>> chain_values,
                                                   chain::ImpulseResolver& resolver);
};

}  // namespace vorn_instrument::live
