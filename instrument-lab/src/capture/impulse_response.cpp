#include "instrument-lab/src/capture/impulse_response.h"

#include <algorithm>
#include <cmath>

namespace vorn_instrument_lab::capture {

void correct(room::ImpulsePlan& working, const std::array<double, room::band_count>& targets,
             const std::array<room::BandDecay, room::band_count>& measured) {
  for (std::size_t k = 0; k < room::band_count; ++k) {
    const double d = measured[k].rt60;
    if (!(std::isfinite(d) && d > 0.0)) continue;
    working.rt60[k] = std::clamp(working.rt60[k] * targets[k] / d, 0.5 * targets[k], 2.0 * targets[k]);
  }
}

std::vector<std::vector<float>> impulse_response(const room::ImpulsePlan& asked, std::uint32_t rate) {
  const double r = static_cast<double>(rate);
  // The targets are the plan's times made usable, so every limit is a positive number.
  room::ImpulsePlan plan = room::usable(asked);
  const auto targets = plan.rt60;
  // Every round draws the same noise, unless a longer time changes the transform's size.
  room::BandNoise noise;
  for (int round = 0; round < 3; ++round) {
    const auto tail = room::with_direct(room::synthesize(plan, r, noise));
    correct(plan, targets, room::impulse_decays(tail.left, tail.right, r));
  }
  const auto tail = room::synthesize(plan, r, noise);
  std::vector<std::vector<float>> out;
  const auto channel = [&](const std::vector<double>& samples) {
    std::vector<float> c(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) c[i] = static_cast<float>(samples[i]);
    out.push_back(std::move(c));
  };
  channel(tail.left);
  if (plan.stereo_correlation) channel(tail.right);
  return out;
}

}  // namespace vorn_instrument_lab::capture
