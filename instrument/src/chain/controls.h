// The live controls of one compiled chain: its macro positions, axes and the
// user's parameter overrides, the current value of every parameter, and the
// values last handed to the renderer. After any change `take_updates` hands
// out only the parameters whose value changed, in batches of the mixer's
// size, which the caller passes on to the renderer's copy of the chain.
//
// Runs on the control thread, one thread at a time, never on the audio
// thread. Every operation takes the chain the controls were made for. The
// macro and axis changes and take_updates allocate nothing; construction,
// set_parameter's error texts and describe do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/mixer/src/batch.h"
#include "instrument/src/chain/builder.h"

namespace vorn_instrument::chain {

using vorn_dsp::mixer::Batch;

// One parameter as the user interface and the tools see it.
struct ParameterState {
  std::optional<std::size_t> band;
  std::string id;
  std::string block;
  std::string type;
  std::string name;
  std::string unit;
  std::size_t index = 0;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  double glide_seconds = 0.0;
  double value = 0.0;
  Field field = Field::Attitude;
  bool mapped = false;
  bool overridden = false;
};

class ChainControls {
 public:
  // At the chain's default position; the first take_updates hands out nothing.
  ChainControls(const CompiledChain& chain, const vorn_base::ProcessSpec& process);

  // Stored unchecked; every parameter is recomputed.
  void set_macros(const CompiledChain& chain, const Macros& macros) noexcept;
  // Clamps x and y to 0..1.
  void set_axes(const CompiledChain& chain, Field field, double x, double y) noexcept;
  // Returns the stored (clamped) value.
  std::expected<double, std::string> set_parameter(const CompiledChain& chain, std::string_view id, double value);
  std::expected<void, std::string> reset_parameter(const CompiledChain& chain, std::string_view id);
  std::vector<ParameterState> describe(const CompiledChain& chain) const;

  // Hands every changed value to `sink` (callable with const Batch&), 12 to a
  // batch; returns how many parameters were handed out. A sink returning bool
  // may refuse a batch (a full queue): its values and every later change stay
  // pending for the next call, so the renderer is never left believed to hold
  // values it never got.
  template <typename Sink>
  std::size_t take_updates(Sink&& sink) noexcept;

  const std::vector<double>& values() const noexcept { return values_; }
  const std::vector<std::optional<double>>& overrides() const noexcept { return overrides_; }
  const ControlPosition& position() const noexcept { return position_; }
  double sample_rate() const noexcept { return sample_rate_; }

 private:
  void recompute(const CompiledChain& chain) noexcept;

  std::vector<std::optional<double>> overrides_;
  std::vector<double> values_;
  std::vector<double> sent_;
  double sample_rate_ = 48000.0;
  ControlPosition position_;
};

template <typename Sink>
std::size_t ChainControls::take_updates(Sink&& sink) noexcept {
  Batch batch;
  std::size_t changed = 0;
  // Marks the batch's values sent only once the sink took it.
  const auto hand = [&]() -> bool {
    if constexpr (std::is_void_v<std::invoke_result_t<Sink&, const Batch&>>) {
      sink(static_cast<const Batch&>(batch));
    } else {
      if (!sink(static_cast<const Batch&>(batch))) return false;
    }
    for (std::size_t k = 0; k < batch.count; ++k) sent_[batch.entries[k].parameter] = values_[batch.entries[k].parameter];
    changed += batch.count;
    batch.count = 0;
    return true;
  };
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const double value = values_[i];
    // A NaN on either side counts as a change.
    if (value == sent_[i]) continue;
    if (i > 65535) {
      // Beyond what a batch can name: never sent, so never pending.
      sent_[i] = value;
      ++changed;
      continue;
    }
    batch.entries[batch.count++] = {static_cast<std::uint32_t>(i), static_cast<float>(value)};
    if (batch.count == batch.entries.size() && !hand()) return changed;
  }
  if (batch.count) (void)hand();
  return changed;
}

}  // namespace vorn_instrument::chain
