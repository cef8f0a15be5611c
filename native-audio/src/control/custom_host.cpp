/*
 * Publishes custom instruments to the renderer and acts on its later answers. A definition is
 * staged, turned into a plan, queued and committed to the shared set under one hold of the set's
 * lock; a removal is checked, queued and applied the same way. The answer arrives in
 * plan_acknowledged, which matches it by slot and generation and updates the slot records. Those
 * records keep the last bound version, so a refused plan can give way to it or, failing that, be
 * removed. The queries combine the set with these records.
 */
#include "native-audio/src/control/custom_host.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/sampled.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/render/entropy.h"

namespace vorn_native_audio::control::custom_host {

Instruments Instruments::create() { return Instruments(std::make_shared<Shared>()); }

Instruments::Lock Instruments::lock() const { return Lock(shared_->mutex, shared_->set); }

bool Instruments::has(std::string_view id) const {
  return read([&](const vorn_instrument::set::InstrumentSet& set) { return set.custom(id) != nullptr; });
}

// Copies the whole set under the lock, then prunes the copy with the lock released, so keep never
// runs while the shared set is held and the original stays as it was.
Instruments Instruments::detached_with(const std::function<bool(const vorn_instrument::set::Custom&)>& keep) const {
  auto copy = std::make_shared<Shared>();
  {
    std::lock_guard lock(shared_->mutex);
    copy->set = shared_->set;
  }
  // Ids are gathered first and removed afterwards, because a removal changes the list this loop
  // walks.
  std::vector<std::string> dropped;
  for (const auto& custom : copy->set.customs())
    if (!keep(custom)) dropped.push_back(custom.id);
  for (const auto& id : dropped) (void)copy->set.remove(id);
  return Instruments(std::move(copy));
}

// With ids a and b where b is not loaded, loaded_only leaves just a. Ids the set does not hold are
// ignored, and an empty list leaves no customs.
Instruments Instruments::detached_of(std::span<const std::string> ids, bool loaded_only) const {
  return detached_with([&](const vorn_instrument::set::Custom& custom) {
    return (!loaded_only || custom.loaded()) && std::find(ids.begin(), ids.end(), custom.id) != ids.end();
  });
}

std::optional<std::string> Instruments::name_of(std::string_view id) const {
  return read([&](const vorn_instrument::set::InstrumentSet& set) -> std::optional<std::string> {
    const auto* custom = set.custom(id);
    if (custom == nullptr) return std::nullopt;
    return custom->instrument.metadata.name;
  });
}

}  // namespace vorn_native_audio::control::custom_host

namespace vorn_native_audio::control {

namespace json = vorn_base::json;
namespace ar = vorn_audio_render;
using vorn_instrument::set::InstrumentSet;

// Empty both for an unknown id and for a custom without a slot; plan_outcome tells the two apart
// by asking has.
std::optional<custom_host::Status> Host::custom_status(std::string_view id) const {
  return custom_.instruments.read([&](const InstrumentSet& set) -> std::optional<custom_host::Status> {
    const auto* custom = set.custom(id);
    if (custom == nullptr || !custom->installed) return std::nullopt;
    return custom_host::Status{*custom->installed, custom->sequence};
  });
}

bool Host::custom_plays_bank(std::string_view id) const {
  if (!vorn_instrument::signature(id) && !vorn_instrument::suite::suite(id)) return false;
  return custom_.instruments.read([&](const InstrumentSet& set) {
    const auto* custom = set.custom(id);
    if (custom == nullptr) return false;
    const auto* sampled = std::get_if<vorn_instrument::compile::sampled::Plan>(&custom->instrument.plan);
    return sampled != nullptr && std::holds_alternative<vorn_instrument::compile::sampled::Set>(sampled->recordings);
  });
}

namespace {

json::Value slot_value(const std::optional<std::uint32_t>& slot) { return slot ? json::Value(*slot) : json::Value(nullptr); }

}  // namespace

// The lock is held from stage to commit, so no other change to the set can come between them. A
// failure before the commit returns with the staged definition uncommitted.
Result<json::Value> Host::put_instrument(std::string_view id, std::string_view definition) {
  const double rate = static_cast<double>(sample_rate_);
  vorn_instrument::set::Committed committed;
  std::uint64_t generation = 0;
  {
    auto held = custom_.instruments.lock();
    auto staged = held.set().stage(id, definition);
    if (!staged) return std::unexpected(staged.error().text());
    VORN_TRY(noise, render::host_entropy(static_cast<std::size_t>(staged->custom.instrument.noise_frames(rate))));
    auto plan = staged->plan(noise, vorn_base::ProcessSpec{rate});
    if (!plan) return std::unexpected(plan.error().text());
    // Read before commit, which takes staged by move. The renderer's answer is matched against
    // this number.
    generation = staged->custom.sequence;
    // Plans the renderer let go are freed here, never on the audio thread.
    port_.collect_retired_plans();
    // Queued ahead of the commit, so a full queue leaves the set without a version the renderer
    // was never sent.
    if (!port_.commands().install_plan(std::make_unique<vorn_instrument::live::Plan>(std::move(*plan))))
      return std::unexpected(std::string("Control queue full; the definition was not published."));
    auto done = held.set().commit(std::move(*staged));
    if (!done) return std::unexpected(done.error().text());
    committed = *done;
  }
  // A new install clears the slot's earlier refusal. During a rollback, plan_acknowledged
  // therefore writes its refusal after this call has returned.
  if (committed.slot && *committed.slot < custom_host::slot_count) custom_.slots[*committed.slot].refusal.reset();
  command(json::Value{
      {"intent", {{"kind", "install-plan"}, {"id", id}, {"slot", slot_value(committed.slot)}, {"generation", generation}}},
      {"status", "Sent"}});
  return json::Value{{"id", id},
                     {"slot", slot_value(committed.slot)},
                     {"generation", generation},
                     {"replaced", committed.replaced},
                     {"cost", committed.cost}};
}

Result<> Host::remove_instrument(std::string_view id) {
  vorn_instrument::set::Held removed;
  {
    auto held = custom_.instruments.lock();
    auto removal = held.set().removal(id);
    if (!removal) return std::unexpected(removal.error().text());
    // A custom without a slot has no plan to take back, so it leaves the set with no renderer
    // command.
    if (removal->slot && !port_.commands().remove_plan(*removal->slot))
      return std::unexpected(std::string("Control queue full; the removal was not published."));
    auto gone = held.set().remove(id);
    if (!gone) return std::unexpected(gone.error().text());
    removed = *removal;
  }
  command(json::Value{{"intent",
                       {{"kind", "remove-plan"},
                        {"id", id},
                        {"slot", slot_value(removed.slot)},
                        {"generation", removed.sequence}}},
                      {"status", "Sent"}});
  return {};
}

void Host::plan_acknowledged(std::uint64_t slot, std::uint64_t generation, const ar::custom::PlanStatus& status,
                             std::uint64_t applied_frame) {
  // A slot number out of range is still logged below, but touches no record.
  const bool known = slot < custom_host::slot_count;
  const bool removed = std::holds_alternative<ar::custom::Removed>(status);
  if (known) {
    custom_host::Slot& record = custom_.slots[slot];
    // A removal counts only for the generation last recorded: with 6 on record, a late removal of
    // 5 changes nothing. Any other status overwrites the record.
    if (!removed || (record.ack_status && record.ack_generation == generation)) {
      record.ack_generation = generation;
      record.ack_status = status;
    }
  }
  command(json::Value{{"intent", {{"kind", "plan"}, {"slot", slot}, {"generation", generation}}},
                      {"appliedFrame", applied_frame},
                      {"status", ar::custom::debug_text(status)}});
  if (!known) return;
  {
    custom_host::Slot& record = custom_.slots[slot];
    // With 5 bound, a bound 6 or the removal of 5 drops the kept version. A refused 6 leaves it,
    // since the rollback below needs it.
    if (record.bound && ((std::holds_alternative<ar::custom::Bound>(status) && record.bound->generation < generation) ||
                         (removed && record.bound->generation == generation)))
      record.bound.reset();
  }
  struct Entry {
    std::string id;
    std::string definition;
    vorn_instrument::compile::CompiledInstrument instrument;
  };
  // Once the custom has moved on to sequence 7, an answer for 6 finds no entry and cannot roll
  // back the newer version. The entry is a copy, because the rollback changes the set while still
  // using its id.
  auto entry = custom_.instruments.read([&](const InstrumentSet& set) -> std::optional<Entry> {
    for (const auto& custom : set.customs())
      if (custom.installed == slot && custom.sequence == generation)
        return Entry{custom.id, custom.definition, custom.instrument};
    return std::nullopt;
  });
  if (!entry) return;
  // A library version's refusal is put back from its own versions, with its recordings.
  const bool library = library_.entries.contains(entry->id);
  if (std::holds_alternative<ar::custom::Bound>(status)) {
    custom_.slots[slot].bound =
        custom_host::BoundVersion{std::make_shared<const vorn_instrument::compile::CompiledInstrument>(
                                      std::move(entry->instrument)),
                                  entry->id, std::move(entry->definition), generation};
    if (library) library_plan_acknowledged(slot, generation, status);
    return;
  }
  const auto* refused = std::get_if<ar::custom::Refused>(&status);
  if (refused == nullptr) return;
  if (library) {
    library_plan_acknowledged(slot, generation, status);
    return;
  }
  const auto& record = custom_.slots[slot];
  // Stops an endless rollback. Say 5 is bound, 6 is refused and the definition of 5 goes out again
  // as 7: if 7 is refused too, it equals the recorded restored generation, and the instrument is
  // removed instead.
  const bool already_restored = record.refusal && record.refusal->restored == generation;
  std::optional<std::uint64_t> restored;
  bool recorded = false;
  bool gone = false;
  if (record.bound && record.bound->id == entry->id && record.bound->generation < generation && !already_restored) {
    const std::string previous = record.bound->definition;
    if (auto put = put_instrument(entry->id, previous)) {
      restored = (*put)["generation"].get<std::uint64_t>();
      recorded = true;
    }
  }
  // Reached when there was no earlier version to return to, or when sending it failed. If the
  // removal fails as well, the event is still reported but no refusal is recorded.
  if (!recorded) {
    gone = remove_instrument(entry->id).has_value();
    recorded = gone;
  }
  event(json::Value{{"kind", "plan-refused"},
                    {"id", entry->id},
                    {"slot", slot},
                    {"generation", generation},
                    {"error", vorn_dsp::message(refused->error)},
                    {"restored", restored ? json::Value(*restored) : json::Value(nullptr)},
                    {"removed", gone}});
  if (recorded) custom_.slots[slot].refusal = custom_host::PlanRefusal{entry->id, generation, refused->error, restored};
}

// A refusal stays in its slot after the instrument has left the set, which lets plan_outcome still
// answer for that id.
std::optional<custom_host::RefusalView> Host::refusal(std::string_view id) const {
  for (const auto& slot : custom_.slots)
    if (slot.refusal && slot.refusal->id == id)
      return custom_host::RefusalView{slot.refusal->generation, slot.refusal->error, slot.refusal->restored};
  return std::nullopt;
}

// The installed version is judged by its own generation. If 6 was refused and its replacement 7 is
// bound, the outcome is bound, while refusal still reports 6.
std::optional<custom_host::PlanOutcome> Host::plan_outcome(std::string_view id) const {
  if (const auto status = custom_status(id)) {
    const auto& slot = custom_.slots[status->slot];
    if (slot.ack_status) {
      // An answer for another generation says nothing about the installed one, which stays pending
      // until its own arrives.
      if (slot.ack_generation == status->generation) {
        if (const auto* bound = std::get_if<ar::custom::Bound>(&*slot.ack_status)) return *bound;
        if (const auto* refused = std::get_if<ar::custom::Refused>(&*slot.ack_status)) return *refused;
      }
      return ar::custom::Pending{};
    }
  }
  if (custom_.instruments.has(id)) return ar::custom::Pending{};
  // Asked last, so an old refusal decides the outcome only when the set no longer holds the id.
  if (const auto last = refusal(id)) return ar::custom::Refused{last->error};
  return std::nullopt;
}

}  // namespace vorn_native_audio::control
