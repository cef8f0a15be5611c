// One watcher message carried out on the control thread. No message fails
// as a whole: refusals and failed loads become entry errors, a busy host a
// reload request, a full instrument set a wait for a freed slot, and a
// removal the host cannot carry out yet is tried again every tick.
#include <algorithm>

#include "base/src/overloaded.h"
#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/library/library.h"

namespace vorn_native_audio::library {

namespace {

using vorn_base::Overloaded;

// Only customs with something installed are counted; a custom without it does not add to the
// total.
std::size_t loaded_instruments(const control::Host& host) {
  return host.custom().instruments.read([](const vorn_instrument::set::InstrumentSet& set) {
    return static_cast<std::size_t>(std::count_if(set.customs().begin(), set.customs().end(),
                                                  [](const auto& custom) { return custom.installed.has_value(); }));
  });
}

// A load for the catalog, without its recordings.
load::Prepared summary_of(const load::Prepared& prepared) {
  load::Prepared out;
  out.id = prepared.id;
  out.info = prepared.info;
  out.warnings = prepared.warnings;
  out.load_seconds = prepared.load_seconds;
  out.rate = prepared.rate;
  out.parked = prepared.parked;
  return out;
}

}  // namespace

// Messages about signature ids are dropped here, except failures, which are recorded as shipped
// failures and not as failed loads of a library entry.
void Library::apply(control::Host& host, Update update) {
  std::visit(
      Overloaded{
          [&](update::Loading& u) {
            if (vorn_instrument::is_signature_id(u.id)) return;
            catalog_.update([&](State& state) { events::folder_loading(state, u.id); });
          },
          [&](update::Loaded& u) {
            if (!u.prepared || vorn_instrument::is_signature_id(u.prepared->id)) return;
            loaded(host, std::move(u.prepared));
          },
          [&](update::Failed& u) {
            if (vorn_instrument::is_signature_id(u.id)) {
              catalog_.update([&](State& state) { events::shipped_failure(state, u.id, u.failure.issues); });
              return;
            }
            const bool playing = host.library_playing(u.id);
            catalog_.update([&](State& state) { events::load_failed(state, u.id, u.failure, playing); });
          },
          [&](update::Removed& u) {
            if (vorn_instrument::is_signature_id(u.id)) return;
            removed(host, u.id);
          },
          [&](update::CharacterFiles& u) {
            // The documents are stored first because `publish_characters` reads them from the
            // member.
            documents_ = std::move(u.documents);
            publish_characters(documents_, host, &u.entries);
            catalog_.update([&](State& state) { state.characters = u.entries; });
          },
          [&](update::ChainFiles&) { host.read_rack_folder(); },
      },
      update);
}

void Library::loaded(control::Host& host, std::unique_ptr<load::Prepared> prepared) {
  // The id, summary and zone count are taken now, since `put_library` is handed the contents of
  // `prepared` and they are needed after it.
  const std::string id = prepared->id;
  // A new load overrides a removal still waiting for its retry, which could otherwise take out the
  // instrument that has just come back.
  deferred_.erase(id);
  const load::Prepared summary = summary_of(*prepared);
  const std::size_t zones = prepared->zones.size();
  auto put = host.put_library(std::move(*prepared));
  if (put) {
    waiting_.erase(id);
    versions_.insert_or_assign(id, *put);
    catalog_.update([&](State& state) {
      events::handed_over(state, summary);
      state.entry_for(id).zones = zones;
    });
    return;
  }
  // A busy host is a passing state, so the load is requested again and the id does not join
  // `waiting_`.
  if (put.error().kind == control::library_host::PutError::Kind::Busy) {
    request_reload(*shared_, id);
    const bool playing = host.library_playing(id);
    catalog_.update([&](State& state) { events::handover_busy(state, summary, playing); });
    return;
  }
  std::string reason = put.error().text();
  // True once every slot is taken: with 8 slots, from the eighth loaded instrument on. The id then
  // waits for a removal, and the capacity text replaces the host's own reason.
  if (loaded_instruments(host) > control::custom_host::slot_count - 1) {
    waiting_.insert(id);
    reason = capacity_text();
  }
  const bool playing = host.library_playing(id);
  catalog_.update([&](State& state) { events::handover_refused(state, summary, playing, reason); });
}

void Library::removed(control::Host& host, const std::string& id) {
  versions_.erase(id);
  waiting_.erase(id);
  {
    // The name has to be saved before the entry is erased from the catalog further down.
    const State state = catalog_.snapshot();
    if (const Entry* entry = state.entry(id)) gone_names_.insert_or_assign(id, entry->name);
  }
  // An error here is reported, but the removal goes on.
  if (auto fell = host.fall_back_missing(); !fell) report(fell.error());
  if (host.library().parked.contains(id) || host.library().entries.contains(id)) {
    if (auto gone = host.remove_library(id); !gone) {
      // Returning early keeps the resident record and the catalog entry until a later try
      // succeeds. The version and any wait are already gone.
      deferred_.insert(id);
      return;
    }
  }
  {
    // The lock covers just this erase and is released before the catalog update.
    std::lock_guard lock(shared_->resident_mutex);
    shared_->resident.erase(id);
  }
  catalog_.update([&](State& state) { std::erase_if(state.instruments, [&](const Entry& e) { return e.id == id; }); });
  // `exchange` empties the set before the requests go out. All waiting ids ask again, though
  // perhaps one slot came free; `loaded` puts those that still find no slot back into the set.
  for (const std::string& waiting : std::exchange(waiting_, {})) request_reload(*shared_, waiting);
}

}  // namespace vorn_native_audio::library
