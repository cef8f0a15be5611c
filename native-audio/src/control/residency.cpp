/*
 * Keeps the number of custom instruments holding plan slots within a limit and brings back those
 * in use that have lost theirs. Each sync stamps the instruments in use with the current time,
 * sorts the set's customs into resident and wanted, parks the longest unused residents, and then
 * restores the wanted ones. The lists are copied out under the set's lock and acted on afterwards,
 * because parking and installing go back to the set themselves. A full queue counts as a delay to
 * be retried by a later sync, while other errors are reported once per message.
 */
#include "native-audio/src/control/residency.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace json = vorn_base::json;

std::set<std::string, std::less<>> Host::used_instruments() const {
  std::set<std::string, std::less<>> used;
  const auto add = [&](std::string_view id) {
    const auto choice = instrument_host::Choice::from_id(id);
    // Ids that do not parse or that name no custom instrument are left out, so the result may be
    // empty.
    if (choice && choice->custom() != nullptr) used.insert(std::string(id));
  };
  // The open loop's tracks and the drums' kit join with the loop and drum hosts.
  add(instruments_.player.id());
  return used;
}

// An empty result means there was nothing to park, because the id is unknown or has no slot. That
// is a success, not an error.
Result<std::optional<vorn_instrument::set::Held>> Host::park_custom(std::string_view id) {
  std::optional<vorn_instrument::set::Held> parked;
  std::uint32_t slot = 0;
  {
    auto held = custom_.instruments.lock();
    const auto* custom = held.set().custom(id);
    if (custom == nullptr || !custom->installed) return std::optional<vorn_instrument::set::Held>{};
    slot = *custom->installed;
    // The removal is queued before the set is changed. If the queue is full, the instrument is
    // still installed and the call can simply be repeated.
    if (!port_.commands().remove_plan(slot))
      return std::unexpected(std::string("Control queue full; the instrument parks in a moment."));
    auto done = held.set().park(id);
    if (!done) return std::unexpected(done.error().text());
    parked = *done;
  }
  // The slot's contents are emptied after the lock is released, and the bound check keeps a slot
  // number beyond the table from being used as an index.
  if (slot < custom_host::slot_count) custom_.slots[slot].empty();
  if (parked && parked->slot) {
    command(json::Value{
        {"intent", {{"kind", "park-plan"}, {"id", id}, {"slot", *parked->slot}, {"generation", parked->sequence}}},
        {"status", "Sent"}});
    return parked;
  }
  return std::optional<vorn_instrument::set::Held>{};
}

Result<> Host::park_instrument(std::string_view id) {
  // Ids with a library entry are parked by the library's own routine, the rest directly through
  // the set.
  if (library_.entries.contains(id)) return park_library(id);
  if (auto parked = park_custom(id); !parked) return std::unexpected(parked.error());
  return {};
}

void Host::sync_residency() {
  if (stopped()) return;
  const auto used = used_instruments();
  // A reload still waiting for an instrument that has gone out of use is dropped here.
  std::erase_if(library_.reloads, [&](const std::string& id) { return !used.contains(id); });
  for (const std::string& id : used) residency_.last_used.insert_or_assign(id, control_seconds_);

  struct Lists {
    std::vector<std::string> resident;
    std::vector<std::string> wanted;
  };
  const Lists lists = custom_.instruments.read([&](const vorn_instrument::set::InstrumentSet& set) {
    Lists out;
    for (const auto& custom : set.customs()) {
      if (custom.installed) {
        // An installed instrument is resident whether used or not; one without a slot is wanted
        // only when in use. The others appear in neither list.
        out.resident.push_back(custom.id);
      } else if (used.contains(custom.id)) {
        out.wanted.push_back(custom.id);
      }
    }
    return out;
  });

  std::vector<std::pair<double, std::string>> candidates;
  for (const std::string& id : lists.resident) {
    if (used.contains(id)) continue;
    const auto seen = residency_.last_used.find(id);
    // An instrument never seen in use gets the lowest possible time and so is parked before those
    // with a recorded use.
    candidates.emplace_back(seen != residency_.last_used.end() ? seen->second : std::numeric_limits<double>::lowest(),
                            id);
  }
  // The oldest use comes first, and equal times keep the order of the set.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.first, b.first) < 0;
  });
  // Wanted instruments count too, which makes room before they are installed. With eight residents
  // and one wanted the count is 9, so one unused resident is parked and the loop stops at 8.
  // Residents in use are not candidates, so the count can stay above the limit.
  std::size_t count = lists.resident.size() + lists.wanted.size();
  for (const auto& [time, id] : candidates) {
    if (count <= residency::resident_limit) break;
    // The first failure ends parking for this sync, and the wanted instruments are still tried.
    if (!park_instrument(id)) break;
    --count;
  }

  for (const std::string& id : lists.wanted) {
    // Later is neither reported nor recorded, so a busy queue stays silent.
    enum class Result { Success, Later, Failure };
    Result result = Result::Success;
    std::string message;
    if (auto parked = library_.parked.find(id); parked != library_.parked.end()) {
      if (parked->second.needs_files) {
        // The files have to be read first, so the id is only noted for reloading. The result stays
        // Success, which also clears any earlier failure.
        library_.reloads.insert(id);
      } else {
        auto installed = install_version(id, parked->second.definition, nullptr, {});
        if (!installed) {
          result = installed.error().kind == library_host::PutError::Kind::Busy ? Result::Later : Result::Failure;
          message = installed.error().text();
        }
      }
    } else {
      const auto text = custom_.instruments.read([&](const vorn_instrument::set::InstrumentSet& set) {
        const auto* custom = set.custom(id);
        std::optional<std::string> definition;
        // The set is held here: ask the compiled instrument, not `needs_files`.
        if (custom != nullptr && !library_host::needs_files_of(custom->instrument)) definition = custom->definition;
        return definition;
      });
      // No text means the instrument has left the set or needs files; nothing is installed then
      // and no failure is noted.
      if (text) {
        if (auto put = put_instrument(id, *text); !put) {
          // The error is plain text here, so a busy queue is recognised by its wording. Rewording
          // that message would turn a quiet retry into a reported failure.
          result = put.error().find("queue full") != std::string::npos ? Result::Later : Result::Failure;
          message = put.error();
        }
      }
    }
    if (result == Result::Success) {
      residency_.failures.erase(id);
    } else if (result == Result::Failure) {
      auto known = residency_.failures.find(id);
      // The same message again is skipped, while a different one is reported and replaces it. A
      // success in between forgets the message, so it can be reported anew.
      if (known != residency_.failures.end() && known->second == message) continue;
      event(json::Value{{"kind", "instrument-load"}, {"id", id}, {"error", message}});
      residency_.failures.insert_or_assign(id, message);
    }
  }
}

}  // namespace vorn_native_audio::control
