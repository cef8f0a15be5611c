/*
 * Keeps the custom instruments in one vector and guards changes to it with a generation counter.
 * stage_as runs its checks, compiles the definition and picks a slot while the set stays as it
 * was; commit then stores the result if the counter has not moved. A commit, a removal and a park
 * that frees a slot each advance the counter. Planning goes through plan_with, which needs a
 * custom that has a slot, so a custom staged without one can be committed but not planned.
 * Failures come back as SetError values, and their wording is put together only when text is
 * called.
 */
#include "instrument/src/set/set.h"

#include <algorithm>
#include <utility>

#include "instrument/src/compile/document.h"
#include "instrument/src/builtins/shipped.h"

namespace vorn_instrument::set {
namespace {

// Fills the kind and the id alone. Errors that carry a definition, a plan error or no id are built
// by hand where they occur.
SetError error_for(SetError::Kind kind, std::string_view id) {
  SetError e;
  e.kind = kind;
  e.id = std::string(id);
  return e;
}

std::string in_quotes(std::string_view id) { return "'" + std::string(id) + "'"; }

}  // namespace

std::string SetError::text() const {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // Kind added without a text. The return after the switch covers values outside the enumeration.
  switch (kind) {
    case Kind::BuiltIn:
      return in_quotes(id) + " is a built-in instrument; built-ins cannot be replaced or removed (choose another id)";
    case Kind::InvalidId:
      return in_quotes(id) +
             " is not a valid instrument id: use 1-64 characters of a-z, 0-9, _ and -, starting with a letter";
    case Kind::IdMismatch: return "the definition's id is " + in_quotes(definition_id) + ", not " + in_quotes(id);
    // The payload is optional, so a Definition error built without one gives an empty text instead
    // of dereferencing an empty optional.
    case Kind::Definition: return definition ? definition->text() : std::string();
    case Kind::OrganCabinet: return in_quotes(id) + ": " + std::string(live::organ_cabinet_text);
    case Kind::Full:
      return std::to_string(live::plan_slots) + " instruments are already playing at once; stop using one first";
    case Kind::NotLoaded: return in_quotes(id) + " is not loaded";
    case Kind::Stale: return "the instrument set changed after " + in_quotes(id) + " was staged; stage it again";
    case Kind::NoCustom: return "no custom instrument has the id " + in_quotes(id);
    case Kind::PlanFailed: return plan ? plan->text() : std::string();
  }
  return {};
}

Result<live::Plan> Custom::plan(std::span<const double> host_noise, const vorn_base::ProcessSpec& process) const {
  chain::NoFiles none;
  return plan_with(host_noise, process, none);
}

Result<live::Plan> Custom::plan_with(std::span<const double> host_noise, const vorn_base::ProcessSpec& process,
                                     chain::ImpulseResolver& resolver) const {
  // This must come before the call below, which dereferences installed; a parked custom holds no
  // slot there.
  if (!installed) return std::unexpected(error_for(SetError::Kind::NotLoaded, id));
  auto made = live::Plan::with_chain(*installed, sequence, instrument, host_noise, process, std::nullopt, resolver);
  if (!made) {
    SetError e;
    e.kind = SetError::Kind::PlanFailed;
    e.plan = std::move(made.error());
    return std::unexpected(std::move(e));
  }
  return std::move(*made);
}

bool is_builtin(std::string_view id) noexcept { return bundled(id).has_value(); }

bool valid_id(std::string_view id) noexcept {
  // Testing for an empty id first keeps id[0] in bounds. "a1" passes, while "1a" and "_a" fail on
  // their first character.
  if (id.empty() || id.size() > 64 || id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Tries the slots upwards and takes the first that no custom holds: with 0 and 2 held it gives 1.
// A parked custom matches no number, because an empty optional is unequal to any value.
std::optional<std::uint32_t> InstrumentSet::free_slot(std::span<const Custom> customs) noexcept {
  for (std::uint32_t s = 0; s < live::plan_slots; ++s) {
    const bool held = std::any_of(customs.begin(), customs.end(), [s](const Custom& c) { return c.installed == s; });
    if (!held) return s;
  }
  return std::nullopt;
}

// The pointer leads into customs_, so a later commit or remove can leave it dangling or on another
// custom.
const Custom* InstrumentSet::custom(std::string_view id) const noexcept {
  const auto it = std::find_if(customs_.begin(), customs_.end(), [id](const Custom& c) { return c.id == id; });
  return it == customs_.end() ? nullptr : &*it;
}

std::size_t InstrumentSet::loaded_count() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(customs_.begin(), customs_.end(), [](const Custom& c) { return c.loaded(); }));
}

std::vector<Entry> InstrumentSet::entries() const {
  std::vector<Entry> out;
  out.reserve(builtins::listing.size() + customs_.size());
  // The result of bundled is dereferenced unchecked, so each id in builtins::listing must have a
  // bundled definition.
  for (const std::string_view id : builtins::listing) out.push_back(BuiltinEntry{id, *bundled(id)});
  // The entry refers to the custom inside customs_ and must not be used once the set has changed.
  for (const Custom& c : customs_) out.push_back(std::cref(c));
  return out;
}

Result<Staged> InstrumentSet::stage_as(std::string_view id, std::string_view definition, bool claim_slot) const {
  // Built-ins are refused before their definition is read.
  if (is_builtin(id)) return std::unexpected(error_for(SetError::Kind::BuiltIn, id));
  if (!valid_id(id)) return std::unexpected(error_for(SetError::Kind::InvalidId, id));
  auto compiled = compile::compile(definition);
  if (!compiled) {
    SetError e;
    e.kind = SetError::Kind::Definition;
    e.definition = std::move(compiled.error());
    return std::unexpected(std::move(e));
  }
  if (compiled->metadata.id != id) {
    SetError e = error_for(SetError::Kind::IdMismatch, id);
    e.definition_id = compiled->metadata.id;
    return std::unexpected(std::move(e));
  }
  if (live::has_organ_cabinet(*compiled)) return std::unexpected(error_for(SetError::Kind::OrganCabinet, id));

  const Custom* existing = custom(id);
  std::optional<std::uint32_t> slot;
  // With claim_slot, a loaded custom keeps its slot and a parked one goes on to free_slot. Without
  // it the present state is copied, so a parked custom stays without a slot.
  if (existing && (!claim_slot || existing->loaded())) {
    slot = existing->installed;
  } else if (claim_slot) {
    slot = free_slot(customs_);
    if (!slot) {
      SetError e;
      e.kind = SetError::Kind::Full;
      return std::unexpected(std::move(e));
    }
  }
  Staged staged;
  // Nothing is reserved here: two stagings from the same state can get the same slot and sequence,
  // and the generation check lets only the first commit through.
  staged.custom = Custom{std::move(*compiled), slot, std::string(id), std::string(definition), last_sequence_ + 1};
  staged.generation = generation_;
  staged.replaces = existing != nullptr;
  return staged;
}

Result<Committed> InstrumentSet::commit(Staged staged) {
  if (staged.generation != generation_) return std::unexpected(error_for(SetError::Kind::Stale, staged.custom.id));
  last_sequence_ = staged.custom.sequence;
  ++generation_;
  // The cost is read before the custom is moved into the set, since a moved-from instrument need
  // not keep its contents.
  Committed done{staged.custom.installed, staged.custom.sequence, staged.custom.instrument.cost, staged.replaces};
  const auto it = std::find_if(customs_.begin(), customs_.end(),
                               [&](const Custom& c) { return c.id == staged.custom.id; });
  if (it != customs_.end()) {
    *it = std::move(staged.custom);
  } else {
    customs_.push_back(std::move(staged.custom));
  }
  return done;
}

Result<std::optional<Held>> InstrumentSet::park(std::string_view id) {
  if (is_builtin(id)) return std::unexpected(error_for(SetError::Kind::BuiltIn, id));
  const auto it = std::find_if(customs_.begin(), customs_.end(), [id](const Custom& c) { return c.id == id; });
  if (it == customs_.end()) return std::unexpected(error_for(SetError::Kind::NoCustom, id));
  // An already parked custom leaves the set unchanged, so the generation stays and earlier
  // stagings can still be committed.
  if (!it->installed) return std::optional<Held>{};
  const Held freed{std::exchange(it->installed, std::nullopt), it->sequence};
  ++generation_;
  return std::optional<Held>{freed};
}

Result<Held> InstrumentSet::removal(std::string_view id) const {
  if (is_builtin(id)) return std::unexpected(error_for(SetError::Kind::BuiltIn, id));
  const Custom* c = custom(id);
  if (!c) return std::unexpected(error_for(SetError::Kind::NoCustom, id));
  return Held{c->installed, c->sequence};
}

Result<Held> InstrumentSet::remove(std::string_view id) {
  // The checks run and the slot and sequence are copied out before the entry that holds them is
  // erased.
  auto held = removal(id);
  if (!held) return held;
  std::erase_if(customs_, [id](const Custom& c) { return c.id == id; });
  ++generation_;
  return held;
}

}  // namespace vorn_instrument::set
