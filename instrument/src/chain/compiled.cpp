/*
 * Evaluates a compiled chain at a control position and prepares a playable chain from the result.
 * A position becomes expression inputs, the inputs become one clamped number per parameter, spec
 * slices those numbers into blocks and loads impulse files, and the chain core prepares the
 * blocks. The order of the parameters links these steps, since each block finds its values by
 * offset and count. The compiled chain is only read, so it can be prepared repeatedly at different
 * positions.
 */
#include "instrument/src/chain/compiled.h"

#include <algorithm>
#include <cmath>

#include "base/src/invariant.h"

namespace vorn_instrument::chain {

namespace dc = vorn_dsp::chain;

// Slots not set here stay zero. The axes come from the given field alone, so parameters of the two
// fields need separate inputs even at the same position.
expr::Inputs inputs_at(const ControlPosition& position, Field field, double sample_rate) noexcept {
  expr::Inputs in{};
  in[sr_slot] = sample_rate;
  std::copy(position.macros.begin(), position.macros.end(), in.begin() + first_macro_slot);
  in[x_slot] = position.of(field).first;
  in[y_slot] = position.of(field).second;
  return in;
}

double ChainParameter::evaluate(const expr::Inputs& inputs) const noexcept {
  VORN_INVARIANT(min <= max, "a chain parameter's range is ordered");
  // An expression that fails to evaluate falls back to the low end of the range, which keeps this
  // function free of errors.
  const auto value = expression.eval(inputs);
  if (!value) return min;
  // The argument order matters for NaN: max(min, NaN) compares false and returns min, whereas
  // swapped arguments would let NaN through. In a range of 0 to 1, a value of 1.7 passes max
  // unchanged and is cut to 1.
  return std::min(max, std::max(min, *value));
}

double ChainParameter::evaluate(const ControlPosition& position, double sample_rate) const noexcept {
  return evaluate(inputs_at(position, field, sample_rate));
}

bool ChainParameter::mapped() const noexcept {
  // One bit per input slot: eight for the macros, one for each axis. The sample rate is left out
  // on purpose of the test, so an expression reading only sr counts as unmapped, like a constant.
  constexpr std::uint64_t reads = std::uint64_t{0xff} << first_macro_slot | std::uint64_t{1} << x_slot |
                                  std::uint64_t{1} << y_slot;
  return (expression.inputs() & reads) != 0;
}

ControlPosition CompiledChain::default_position() const noexcept {
  ControlPosition position;
  position.macros = macros;
  // The later of two sections of one field counts.
  for (const FieldInfo& info : fields) position.of(info.field) = {info.x, info.y};
  return position;
}

std::vector<double> CompiledChain::values(const ControlPosition& position, double sample_rate) const {
  // Indexed below by the numeric value of Field, so the entries must stay in the order of that
  // enum. Building both once avoids refilling the inputs for every parameter.
  const std::array<expr::Inputs, 2> in = {inputs_at(position, Field::Attitude, sample_rate),
                                          inputs_at(position, Field::Environment, sample_rate)};
  std::vector<double> out;
  out.reserve(parameters.size());
  for (const ChainParameter& p : parameters) out.push_back(p.evaluate(in[static_cast<std::size_t>(p.field)]));
  return out;
}

// With two sections of one field this returns the earlier one, while default_position takes its
// axes from the later.
const FieldInfo* CompiledChain::field(Field which) const noexcept {
  for (const FieldInfo& info : fields) {
    if (info.field == which) return &info;
  }
  return nullptr;
}

bool CompiledChain::has_environment() const noexcept { return field(Field::Environment) != nullptr; }

// The first track key found answers for the whole chain, which relies on the Builder's rule of one
// track key per chain.
std::optional<std::uint32_t> CompiledChain::key_track() const noexcept {
  for (const ChainBlock& b : blocks) {
    if (const auto track = track_key_of(b.kind)) return track;
  }
  return std::nullopt;
}

const ChainParameter* CompiledChain::parameter(std::string_view id) const noexcept {
  for (const ChainParameter& p : parameters) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The views point into this chain's blocks and must not outlive it. Inline impulses are skipped,
// and a path used by two blocks appears twice.
std::vector<std::string_view> CompiledChain::impulse_paths() const {
  std::vector<std::string_view> out;
  for (const ChainBlock& b : blocks) {
    if (!b.impulse) continue;
    if (const auto* path = std::get_if<std::string>(&*b.impulse)) out.push_back(*path);
  }
  return out;
}

// Fails for every path. Chains with inline impulses still prepare with this resolver, because spec
// calls load only for paths.
std::expected<ImpulseData, std::string> NoFiles::load(std::string_view path) {
  return std::unexpected("impulse file '" + std::string(path) + "' needs the host's library folder; this host loads none");
}

std::string PrepareError::text() const {
  if (const auto* chain_error = std::get_if<dc::ChainError>(&error)) return dc::message(*chain_error);
  // Assumes the error is one of two alternatives; with a third, std::get would throw here.
  const auto& impulse = std::get<Impulse>(error);
  return "impulse '" + impulse.path + "': " + impulse.reason;
}

PrepareResult<dc::ChainSpec> spec(const CompiledChain& chain, std::span<const double> values,
                                  ImpulseResolver& resolver) {
  VORN_INVARIANT(values.size() == chain.parameters.size(), "one value per chain parameter");
  dc::ChainSpec out;
  out.seed = chain.identity;
  out.blocks.reserve(chain.blocks.size());
  for (const ChainBlock& b : chain.blocks) {
    // Works on a copy, because a loaded file replaces the kind for this preparation only. An
    // inline impulse keeps the kind it was compiled with.
    Kind kind = b.kind;
    if (b.impulse) {
      if (const auto* path = std::get_if<std::string>(&*b.impulse)) {
        auto loaded = resolver.load(*path);
        if (!loaded) return std::unexpected(PrepareError{PrepareError::Impulse{*path, std::move(loaded.error())}});
        kind = Kind(dc::Kind::Impulse{std::make_shared<const ImpulseData>(std::move(*loaded))});
      }
    }
    // The block owns the half-open range from first to first + count: with first 5 and count 3 it
    // takes values 5, 6 and 7, so at least 8 values must exist.
    VORN_INVARIANT(b.first + b.count <= values.size(), "a block's parameters lie within the chain's");
    const auto from = values.begin() + static_cast<std::ptrdiff_t>(b.first);
    out.blocks.push_back(dc::BlockSpec{std::move(kind), std::vector<double>(from, from + static_cast<std::ptrdiff_t>(b.count)), b.field});
  }
  return out;
}

PrepareResult<std::unique_ptr<dc::Chain>> prepare_values(const CompiledChain& chain, std::span<const double> values,
                                                         ImpulseResolver& resolver,
                                                         const vorn_base::ProcessSpec& process,
                                                         vorn_dsp::Workers* workers) {
  auto blocks = spec(chain, values, resolver);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  auto prepared = dc::Chain::prepare(*blocks, process, workers);
  if (!prepared) return std::unexpected(PrepareError{prepared.error()});
  return std::make_unique<dc::Chain>(std::move(*prepared));
}

PrepareResult<std::unique_ptr<dc::Chain>> prepare(const CompiledChain& chain, const ControlPosition& position,
                                                  ImpulseResolver& resolver, const vorn_base::ProcessSpec& process,
                                                  vorn_dsp::Workers* workers) {
  // The sr input is the rate the chain is prepared for, so values computed for one rate should not
  // be reused at another.
  const std::vector<double> values = chain.values(position, process.rate);
  return prepare_values(chain, values, resolver, process, workers);
}

}  // namespace vorn_instrument::chain
