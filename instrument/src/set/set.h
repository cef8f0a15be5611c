// The engine's custom instruments beside the built-in ones. A host adds an
// instrument in two steps: `stage` compiles the definition and reserves a
// plan slot without changing the set, the host prepares the staged live plan
// and hands it to the renderer, and only once the renderer took it does
// `commit` store it. Every change bumps the generation, so a commit staged
// against an older set fails as Stale instead of overwriting what changed.
//
// Plain data with no lock of its own: the host keeps one set behind one lock
// and holds it for each call. Everything here allocates; nothing runs on the
// audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/process_spec.h"
#include "base/src/result.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/error.h"
#include "instrument/src/set/ids.h"
#include "instrument/src/live/plan.h"

namespace vorn_instrument::set {

struct SetError {
  enum class Kind : std::uint8_t {
    BuiltIn,
    InvalidId,
    IdMismatch,
    Definition,
    OrganCabinet,
    Full,
    NotLoaded,
    Stale,
    NoCustom,
    PlanFailed,
  };
  Kind kind = Kind::NoCustom;
  std::string id;  // the id given; empty for Full, Definition and PlanFailed
  std::string definition_id;  // IdMismatch
  std::optional<error::DefinitionError> definition;
  std::optional<live::PlanError> plan;

  std::string text() const;
  friend bool operator==(const SetError&, const SetError&) = default;
};

template <typename T>
using Result = vorn_base::Result<T, SetError>;

// One custom instrument.
struct Custom {
  compile::CompiledInstrument instrument;
  std::optional<std::uint32_t> installed;  // its plan slot while loaded; none while parked
  std::string id;
  std::string definition;  // the document it was compiled from
  std::uint64_t sequence = 0;

  bool loaded() const noexcept { return installed.has_value(); }
  // The live plan of a loaded custom, loading no impulse files.
  Result<live::Plan> plan(std::span<const double> host_noise, const vorn_base::ProcessSpec& process) const;
  Result<live::Plan> plan_with(std::span<const double> host_noise, const vorn_base::ProcessSpec& process,
                               chain::ImpulseResolver& resolver) const;
};

// A custom ready to commit, with the generation it was staged against.
struct Staged {
  Custom custom;
  std::uint64_t generation = 0;
  bool replaces = false;  // a custom with this id exists

  Result<live::Plan> plan(std::span<const double> host_noise, const vorn_base::ProcessSpec& process) const {
    return custom.plan(host_noise, process);
  }
  Result<live::Plan> plan_with(std::span<const double> host_noise, const vorn_base::ProcessSpec& process,
                               chain::ImpulseResolver& resolver) const {
    return custom.plan_with(host_noise, process, resolver);
  }
};

struct Committed {
  std::optional<std::uint32_t> slot;
  std::uint64_t sequence = 0;
  std::uint32_t cost = 0;  // whole cost units
  bool replaced = false;
};

// A custom's plan slot (none while parked) and sequence.
struct Held {
  std::optional<std::uint32_t> slot;
  std::uint64_t sequence = 0;
  friend bool operator==(const Held&, const Held&) = default;
};

struct BuiltinEntry {
  std::string_view id;
  std::string_view definition;
};
using Entry = std::variant<BuiltinEntry, std::reference_wrapper<const Custom>>;

class InstrumentSet {
 public:
  Result<Staged> stage(std::string_view id, std::string_view definition) const {
    return stage_as(id, definition, true);
  }
  // An installed custom keeps its slot; a new or parked one claims none.
  Result<Staged> stage_parked(std::string_view id, std::string_view definition) const {
    return stage_as(id, definition, false);
  }
  Result<Staged> stage_as(std::string_view id, std::string_view definition, bool claim_slot) const;
  Result<Committed> commit(Staged staged);

  // The freed slot and the sequence when the custom was loaded; none when
  // it was parked already.
  Result<std::optional<Held>> park(std::string_view id);
  // What `remove` would take out, changing nothing.
  Result<Held> removal(std::string_view id) const;
  Result<Held> remove(std::string_view id);

  const Custom* custom(std::string_view id) const noexcept;
  // The built-ins in listing order, then the customs in set order.
  std::vector<Entry> entries() const;
  std::size_t loaded_count() const noexcept;
  std::span<const Custom> customs() const noexcept { return customs_; }
  std::uint64_t generation() const noexcept { return generation_; }
  std::uint64_t last_sequence() const noexcept { return last_sequence_; }

  // The lowest plan slot no loaded custom holds.
  static std::optional<std::uint32_t> free_slot(std::span<const Custom> customs) noexcept;

 private:
  std::vector<Custom> customs_;
  std::uint64_t last_sequence_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace vorn_instrument::set
