/*
 * Holds one current value per parameter and decides where it comes from: the user's override if
 * there is one, otherwise the parameter's expression at the current macros and axes. A macro or
 * axis change re-evaluates the whole list, while setting or resetting one parameter touches that
 * entry alone. None of these calls writes `sent_`, so the differences pile up there until
 * `take_updates` compares the two lists.
 */
#include "instrument/src/chain/controls.h"

#include <algorithm>
#include <cmath>

#include "base/src/invariant.h"

namespace vorn_instrument::chain {

// Members initialise in declaration order, so `values_` must stay declared before `sent_`, which
// copies it.
ChainControls::ChainControls(const CompiledChain& chain, const vorn_base::ProcessSpec& process)
    : overrides_(chain.parameters.size()),
      values_(chain.values(chain.default_position(), process.rate)),
      sent_(values_),
      sample_rate_(process.rate),
      position_(chain.default_position()) {}

void ChainControls::recompute(const CompiledChain& chain) noexcept {
  // The inputs are laid out once per field and picked by the field's number, so Attitude must stay
  // 0 and Environment 1.
  const std::array<expr::Inputs, 2> in = {inputs_at(position_, Field::Attitude, sample_rate_),
                                          inputs_at(position_, Field::Environment, sample_rate_)};
  for (std::size_t i = 0; i < chain.parameters.size(); ++i) {
    const ChainParameter& p = chain.parameters[i];
    values_[i] = overrides_[i] ? *overrides_[i] : p.evaluate(in[static_cast<std::size_t>(p.field)]);
  }
}

void ChainControls::set_macros(const CompiledChain& chain, const Macros& macros) noexcept {
  position_.macros = macros;
  recompute(chain);
}

void ChainControls::set_axes(const CompiledChain& chain, Field field, double x, double y) noexcept {
  // NaN becomes the low end, as the clamp's comparisons leave it.
  const auto unit = [](double v) { return v > 1.0 ? 1.0 : v >= 0.0 ? v : 0.0; };
  position_.of(field) = {unit(x), unit(y)};
  recompute(chain);
}

std::expected<double, std::string> ChainControls::set_parameter(const CompiledChain& chain, std::string_view id,
                                                                double value) {
  const ChainParameter* p = chain.parameter(id);
  if (!p) return std::unexpected("no chain parameter '" + std::string(id) + "'");
  if (!std::isfinite(value)) return std::unexpected(std::string(id) + ": value is not finite");
  const double stored = std::min(p->max, std::max(p->min, value));
  // The override makes the value survive later macro and axis moves. With a range of -24 to 24, a
  // request for 30 stores and returns 24.
  overrides_[p->index] = stored;
  values_[p->index] = stored;
  return stored;
}

std::expected<void, std::string> ChainControls::reset_parameter(const CompiledChain& chain, std::string_view id) {
  const ChainParameter* p = chain.parameter(id);
  if (!p) return std::unexpected("no chain parameter '" + std::string(id) + "'");
  overrides_[p->index].reset();
  // Evaluated at the position of now, so moves made while the override held take effect here.
  values_[p->index] = p->evaluate(position_, sample_rate_);
  return {};
}

std::vector<ParameterState> ChainControls::describe(const CompiledChain& chain) const {
  const std::vector<double> defaults = chain.values(chain.default_position(), sample_rate_);
  std::vector<ParameterState> out;
  out.reserve(chain.parameters.size());
  for (const ChainParameter& p : chain.parameters) {
    VORN_INVARIANT(p.block < chain.blocks.size() && p.index < values_.size(), "a parameter within its chain");
    const ChainBlock& b = chain.blocks[p.block];
    out.push_back(ParameterState{p.band, p.id, b.id, b.type, p.name, p.unit, p.index, p.min, p.max,
                                 defaults[p.index], p.glide_seconds, values_[p.index], p.field, p.mapped(),
                                 overrides_[p.index].has_value()});
  }
  return out;
}

}  // namespace vorn_instrument::chain
