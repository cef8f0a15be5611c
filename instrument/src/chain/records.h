// The records of a compiled effect chain: its blocks, its parameters (one per
// row of each kind's parameter table) and its field sections, with the
// position a chain is evaluated at. Plain data, immutable once built and
// readable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/fnv1a.h"
#include "dsp/chain/src/chain.h"
#include "dsp/chain/src/kinds.h"
#include "instrument/src/chain/fields.h"
#include "instrument/src/expr.h"

namespace vorn_instrument::chain {

using vorn_dsp::chain::ImpulseData;
using vorn_dsp::chain::Kind;

inline constexpr std::size_t macro_count = 8;
inline constexpr std::uint8_t sr_slot = 5;
inline constexpr std::uint8_t first_macro_slot = 14;
inline constexpr std::uint8_t x_slot = 38;
inline constexpr std::uint8_t y_slot = 39;
inline constexpr std::size_t max_chain_blocks = 24;
inline constexpr std::uint32_t chain_budget = 160;
inline constexpr std::uint32_t no_budget = 4294967295u;

using Macros = std::array<double, macro_count>;

// The inputs a chain is evaluated at: the macro positions and the (x, y) of
// each field (index 0 attitude, 1 environment).
struct ControlPosition {
  Macros macros{};
  std::array<std::pair<double, double>, 2> axes{{{0.5, 0.5}, {0.5, 0.5}}};

  std::pair<double, double>& of(Field field) noexcept { return axes[static_cast<std::size_t>(field)]; }
  const std::pair<double, double>& of(Field field) const noexcept { return axes[static_cast<std::size_t>(field)]; }
};

// An impulse response: a relative .wav path the host resolves when the chain
// is prepared, or inline samples.
using ImpulseSource = std::variant<std::string, std::shared_ptr<const ImpulseData>>;

struct ChainBlock {
  Kind kind;
  std::string id;
  std::optional<ImpulseSource> impulse;
  std::string type;  // as written: "trim", "ensemble" ...
  std::size_t first = 0;
  std::size_t count = 0;
  Field field = Field::Attitude;
};

struct ChainParameter {
  std::optional<std::size_t> band;
  std::string id;    // "attitude.eq.mix", "body.eq.bands.0.gain_db"
  std::string path;  // the JSON path of the member, for messages
  std::string name;
  std::string unit;
  expr::Expr expression = expr::Expr::constant(0.0);
  std::size_t index = 0;
  std::size_t block = 0;
  double min = 0.0;
  double max = 0.0;
  double glide_seconds = 0.0;
  Field field = Field::Attitude;

  // The value at a position, within min..max; an expression fault gives min.
  double evaluate(const ControlPosition& position, double sample_rate) const noexcept;
  // The same with the inputs already laid out for this parameter's field.
  double evaluate(const expr::Inputs& inputs) const noexcept;
  // Reads a macro or an axis.
  bool mapped() const noexcept;
};

struct FieldInfo {
  Field field = Field::Attitude;
  std::optional<std::string> name;
  std::string description;
  std::vector<std::string> words;
  std::optional<std::string> character;
  double x = 0.5;
  double y = 0.5;
  std::size_t first = 0;
  std::size_t end = 0;
};

class ImpulseResolver;
struct PrepareError;

struct CompiledChain {
  std::vector<ChainBlock> blocks;
  std::vector<ChainParameter> parameters;
  std::vector<FieldInfo> fields;
  Macros macros{};
  std::uint64_t identity = 0;
  std::uint32_t cost = 0;

  // Defined in compiled.cpp.
  ControlPosition default_position() const noexcept;
  std::vector<double> values(const ControlPosition& position, double sample_rate) const;
  const FieldInfo* field(Field which) const noexcept;
  // Whether the chain carries an environment part of its own.
  bool has_environment() const noexcept;
  std::optional<std::uint32_t> key_track() const noexcept;
  const ChainParameter* parameter(std::string_view id) const noexcept;
  std::vector<std::string_view> impulse_paths() const;
};

// The expression inputs of one field at a position and rate: sr, the macros
// and that field's axes; every other slot 0.
expr::Inputs inputs_at(const ControlPosition& position, Field field, double sample_rate) noexcept;

// The track a compressor or dynamic equaliser listens to, if any.
std::optional<std::uint32_t> track_key_of(const Kind& kind) noexcept;

using vorn_base::fnv1a64;

// The cost of one block in cost units (100 make one budget unit).
std::uint32_t block_cost(const Kind& kind, const ImpulseSource* impulse) noexcept;

// The names of a kind's block-level parameter rows (not band rows), in table order.
std::vector<std::string_view> block_param_names(const Kind& kind);

}  // namespace vorn_instrument::chain
