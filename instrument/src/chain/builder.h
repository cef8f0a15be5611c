// The one compiler of effect chains. Every chain the system plays (an
// instrument's body and sections, a character, a track sound, a rack) is
// written in the same JSON block format; a Builder turns the blocks into
// chain-core kinds with one chain parameter per row of the kind's parameter
// table (a number or an expression over the macros, the field's axes and
// `sr`), proves every expression over a fixed probe grid, enforces the
// one-track-key rule and the cost budget, and yields a CompiledChain.
//
// A Builder lives for one compilation on the calling thread; after an error
// it is dropped. A CompiledChain is immutable and may be read by any thread.
// Compile-time code: allocates freely.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dsp/chain/src/chain.h"
#include "dsp/chain/src/kinds.h"
#include "instrument/src/chain/fields.h"
#include "instrument/src/chain/records.h"
#include "instrument/src/compile/macro.h"
#include "instrument/src/expr.h"
#include "instrument/src/json.h"

namespace vorn_instrument::chain {

// The name a block without an id takes in its section: its type word, or the
// word numbered "_2", "_3" ... when `taken` says the plainer name is used.
template <typename Taken>
std::string automatic_id(std::string_view type, Taken&& taken) {
  std::string id(type);
  for (std::uint64_t n = 2; taken(std::string_view(id)); ++n) id = std::string(type) + "_" + std::to_string(n);
  return id;
}

class Builder {
 public:
  // The human members of one field section.
  struct Members {
    std::optional<std::string> name;
    std::string description;
    std::vector<std::string> words;
    std::optional<std::string> character;
    double x = 0.5;
    double y = 0.5;
  };

  // `names`: the caller's expression names; those bound to slots 14..21 are kept.
  static Builder create(std::span<const expr::Name> names, std::span<const compile::MacroSpec> macros);

  json::Result<void> body(json::Node body);
  json::Result<void> section(Field field, json::Node section);
  json::Result<void> chain(Field field, json::Node list, Members members);
  json::Result<void> rack_units(json::Node list);
  json::Result<void> block(Field field, json::Node block, std::size_t section_start);
  json::Result<expr::Expr> expression(json::Node member, double min, double max) const;
  // Consumes the builder; nothing when it holds no block and no section.
  json::Result<std::optional<CompiledChain>> finish(std::string_view owner, std::uint32_t budget,
                                                    std::string_view path) &&;

  // The probe vectors: the defaults, each macro at its min and max, all at
  // min, all at max.
  static std::vector<Macros> macro_sets(std::span<const compile::MacroSpec> macros);

  std::span<const expr::Name> inputs() const noexcept { return inputs_; }
  std::span<const ChainBlock> blocks() const noexcept { return blocks_; }
  std::span<const ChainParameter> parameters() const noexcept { return parameters_; }
  std::span<const FieldInfo> fields() const noexcept { return fields_; }
  std::uint64_t cost() const noexcept { return cost_; }

 private:
  Builder() = default;
  json::Result<void> check_room(json::Node list, std::size_t adding) const;

  std::vector<expr::Name> inputs_;
  std::vector<compile::MacroSpec> macros_;
  std::vector<ChainBlock> blocks_;
  std::vector<ChainParameter> parameters_;
  std::vector<FieldInfo> fields_;
  std::optional<std::string> prefix_;
  std::uint64_t cost_ = 0;  // cost units
  bool rack_ = false;
};

}  // namespace vorn_instrument::chain
