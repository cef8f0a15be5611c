// From a compiled chain to a playable one: the blocks (`BlockSpec`) of the
// chain core at given parameter values, impulse responses loaded through the
// host's resolver, and the prepared vorn_dsp::chain::Chain handed whole to
// the renderer. Runs on the caller's thread; allocates (preparation is
// never on the audio thread).
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/result.h"
#include "dsp/chain/src/chain.h"
#include "dsp/chain/src/error.h"
#include "instrument/src/chain/builder.h"

namespace vorn_instrument::chain {

// Supplies impulse responses by the relative .wav path a chain names.
class ImpulseResolver {
 public:
  virtual ~ImpulseResolver() = default;
  // The response, or the reason it cannot be had.
  virtual std::expected<ImpulseData, std::string> load(std::string_view path) = 0;
};

// The resolver of hosts without a library folder: it loads nothing.
class NoFiles final : public ImpulseResolver {
 public:
  std::expected<ImpulseData, std::string> load(std::string_view path) override;
};

struct PrepareError {
  struct Impulse {
    std::string path;
    std::string reason;
  };
  std::variant<vorn_dsp::chain::ChainError, Impulse> error;

  // The chain error's own sentence, or "impulse '{path}': {reason}".
  std::string text() const;
};

template <typename T>
using PrepareResult = vorn_base::Result<T, PrepareError>;

// The chain core's block list at `values` (one per parameter).
PrepareResult<vorn_dsp::chain::ChainSpec> spec(const CompiledChain& chain, std::span<const double> values,
                                               ImpulseResolver& resolver);
// An impulse response's long partitions run on a worker from `workers`
// where the caller lends one.
PrepareResult<std::unique_ptr<vorn_dsp::chain::Chain>> prepare_values(const CompiledChain& chain,
                                                                      std::span<const double> values,
                                                                      ImpulseResolver& resolver,
                                                                      const vorn_base::ProcessSpec& process,
                                                                      vorn_dsp::Workers* workers = nullptr);
PrepareResult<std::unique_ptr<vorn_dsp::chain::Chain>> prepare(const CompiledChain& chain,
                                                               const ControlPosition& position,
                                                               ImpulseResolver& resolver,
                                                               const vorn_base::ProcessSpec& process,
                                                               vorn_dsp::Workers* workers = nullptr);

}  // namespace vorn_instrument::chain
