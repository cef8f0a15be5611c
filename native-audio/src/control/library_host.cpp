/*
 * Keeps the book of library instruments on the control side: which versions of each id are
 * installed, which recordings the engine holds for them, and which ids are parked as a definition
 * only. A load enters through put_library, which parks it or hands it to install_version, where
 * recordings are reserved and published, the plan is queued and the instrument set is committed.
 * The new version then stands beside the older ones until library_plan_acknowledged settles it,
 * dropping the older ones or restoring an acknowledged one. Versions refer to recordings by token
 * and may share them, so a token is handed back only once no listed version uses it. The last part
 * moves loop tracks and the live player off instruments whose folder is gone.
 */
#include "native-audio/src/control/library_host.h"

#include <algorithm>
#include <cmath>

#include "base/src/invariant.h"
#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/library/paths.h"
#include "native-audio/src/render/entropy.h"

namespace vorn_native_audio::control {

namespace library_host {

// Scans older versions as well as the newest, because an older one may still be sounding while its
// successor waits for an answer. Parked records hold no tokens and are not searched.
bool LibraryHost::used(SampleToken token) const noexcept {
  for (const auto& [id, entry] : entries) {
    for (const Version& version : entry.versions) {
      for (const Zone& zone : version.zones) {
        if (zone.token == token) return true;
      }
    }
  }
  return false;
}

// True when the plan lists recordings of its own or the effect chain names impulse files. A
// sampled plan with an empty zone list falls through to the chain check, as does a plan that is
// not sampled.
bool needs_files_of(const vorn_instrument::compile::CompiledInstrument& instrument) {
  const auto* sampled = std::get_if<vorn_instrument::compile::sampled::Plan>(&instrument.plan);
  if (sampled != nullptr) {
    const auto* own = std::get_if<vorn_instrument::compile::sampled::Zones>(&sampled->recordings);
    if (own != nullptr && !own->zones.empty()) return true;
  }
  return instrument.chain && !instrument.chain->impulse_paths().empty();
}

// Installed ids come first and parked ids after them, so the list as a whole is not sorted. An id
// held in both maps would appear twice.
std::vector<std::string> LibraryHost::ids() const {
  std::vector<std::string> out;
  for (const auto& [id, entry] : entries) out.push_back(id);
  for (const auto& [id, record] : parked) out.push_back(id);
  return out;
}

// Counts the newest version alone; recordings that only an older, still listed version holds are
// left out. An unknown id or one without versions gives 0.
std::uint64_t LibraryHost::resident_bytes(std::string_view id) const {
  const auto found = entries.find(id);
  if (found == entries.end() || found->second.versions.empty()) return 0;
  std::uint64_t bytes = 0;
  for (const auto& zone : found->second.versions.back().zones) bytes += zone.memory;
  return bytes;
}

// The caller must take the version out of the entries first. While it is still listed, used()
// finds its own tokens there and nothing is handed back. Tokens are only collected here;
// flush_library_retirements sends them.
void LibraryHost::retire(const Version& version) {
  for (const Zone& zone : version.zones) {
    if (used(zone.token)) continue;
    // Two retired versions can share a recording, and its token must be sent back once.
    if (std::find(to_retire.begin(), to_retire.end(), zone.token) != to_retire.end()) continue;
    to_retire.push_back(zone.token);
  }
}

void LibraryHost::set_folder(const std::filesystem::path& instruments) {
  if (!folder || *folder != instruments) folder = instruments;
}

}  // namespace library_host

namespace {

namespace json = vorn_base::json;
namespace ar = vorn_audio_render;
namespace load = library::load;
using library_host::PutError;
using library_host::SampleToken;
using library_host::Version;
using library_host::Zone;
using library_host::needs_files_of;

// An absent value becomes null instead of 0, so a log reader can tell the two apart.
json::Value optional_number(const std::optional<std::uint64_t>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

json::Value slot_of(const std::optional<std::uint32_t>& slot) {
  return slot ? json::Value(*slot) : json::Value(nullptr);
}

// The pointer looks into the instrument passed in and lasts no longer than it does. Null means the
// plan is not sampled or its recordings are of another kind.
const vorn_instrument::compile::sampled::Zones* own_zones(const vorn_instrument::compile::CompiledInstrument& instrument) {
  const auto* sampled = std::get_if<vorn_instrument::compile::sampled::Plan>(&instrument.plan);
  if (sampled == nullptr) return nullptr;
  return std::get_if<vorn_instrument::compile::sampled::Zones>(&sampled->recordings);
}

// The frame count is widened before multiplying, so the product is formed in 64 bits. For example,
// 48000 frames of 2 channels count as 48000 * 2 * 4 = 384000 bytes.
std::uint64_t zone_memory(const load::Pcm& pcm) {
  return static_cast<std::uint64_t>(pcm.frames()) * pcm.channels() * 4;
}

}  // namespace

// An id the set does not hold gives false, the same answer as an instrument that needs no files.
bool Host::needs_files(std::string_view id) const {
  return custom_.instruments.read([&](const vorn_instrument::set::InstrumentSet& set) {
    const auto* custom = set.custom(id);
    return custom != nullptr && needs_files_of(custom->instrument);
  });
}

// Returns the generation the set committed. Refused errors concern the load itself; busy errors
// concern the state of the host, such as a closed session or a different sample rate.
std::expected<std::uint64_t, PutError> Host::put_library(load::Prepared prepared) {
  if (stopped()) return std::unexpected(PutError::busy(session_closed));
  // The samples go to the engine as prepared, with no resampling on this path, so a load prepared
  // at 44100 Hz is turned away from an engine at 48000 Hz before anything is changed.
  if (prepared.rate != sample_rate_) {
    return std::unexpected(PutError::busy("The recordings were prepared at " + std::to_string(prepared.rate) +
                                          " Hz; the engine runs at " + std::to_string(sample_rate_) + " Hz."));
  }
  const std::string& id = prepared.id;
  if (prepared.parked) {
    // An installed instrument is parked first, so that its new definition is staged as parked and
    // not over a playing one.
    if (library_.entries.contains(id)) {
      if (auto parked = park_instrument(id); !parked) return std::unexpected(PutError::busy(parked.error()));
    }
    vorn_instrument::set::Committed committed;
    bool needs = false;
    {
      // The lock covers staging and commit and ends with this block, before the library's own
      // records and the command log are written.
      auto held = custom_.instruments.lock();
      auto staged = held.set().stage_parked(id, prepared.definition);
      if (!staged) return std::unexpected(PutError::refused(staged.error().text()));
      // Read before the commit, which takes the staged load by move.
      needs = needs_files_of(staged->custom.instrument);
      auto done = held.set().commit(std::move(*staged));
      if (!done) return std::unexpected(PutError::refused(done.error().text()));
      committed = *done;
    }
    library_.refusals.erase(id);
    library_.parked.insert_or_assign(id, library_host::Parked{prepared.definition, committed.sequence, needs});
    command(json::Value{{"intent",
                         {{"kind", "park-library"},
                          {"id", id},
                          {"generation", committed.sequence},
                          {"needsFiles", needs}}},
                        {"status", "Kept"}});
    return committed.sequence;
  }

  library_.reloads.erase(id);
  // Recordings can be reused only from the newest version, and only if it was made at the present
  // rate; otherwise its resident samples do not fit the new plan.
  const Version* current = nullptr;
  if (auto found = library_.entries.find(id); found != library_.entries.end() && !found->second.versions.empty()) {
    const Version& last = found->second.versions.back();
    if (last.rate == sample_rate_) current = &last;
  }
  std::vector<library_host::ZoneSource> sources;
  sources.reserve(prepared.zones.size());
  // Zones are compared by position, and file, size and hash must all agree. If the second of three
  // zones changed, the sources become kept, fresh, kept and one recording is uploaded. A zone
  // inserted at the front shifts the rest, so they no longer line up with their old places and are
  // uploaded again.
  for (std::size_t i = 0; i < prepared.zones.size(); ++i) {
    load::PreparedZone& zone = prepared.zones[i];
    if (current != nullptr && i < current->zones.size()) {
      const Zone& kept = current->zones[i];
      if (kept.file == zone.file && kept.bytes == zone.bytes && kept.hash == zone.hash) {
        sources.emplace_back(kept);
        continue;
      }
    }
    sources.emplace_back(std::move(zone));
  }
  return install_version(id, std::move(prepared.definition), std::move(prepared.impulses), std::move(sources));
}

// Works in an order that keeps failure cheap: stage, check the counts, reserve tokens and build
// the plan before anything is published. Up to there an error only releases reservations. After
// the first publish, the engine has been sent recordings, and undoing them takes retire commands.
// The version is entered in the library last, once the set has committed.
std::expected<std::uint64_t, PutError> Host::install_version(std::string_view id, std::string definition,
                                                             std::shared_ptr<const load::Impulses> impulses,
                                                             std::vector<library_host::ZoneSource> sources) {
  // The resolver and the stored version both hold this pointer, so a missing set is replaced by an
  // empty one.
  if (!impulses) impulses = std::make_shared<const load::Impulses>();
  const double rate = static_cast<double>(sample_rate_);
  std::vector<Zone> zones;
  std::size_t expected = 0;
  std::size_t fresh = 0;
  vorn_instrument::set::Committed committed;
  // Tokens of this version's own recordings go back when the attempt fails.
  const auto retire_new = [&] {
    for (const Zone& zone : zones) {
      // A kept recording was there before this attempt and belongs to an earlier version, so a
      // failed attempt must leave it alone. Only tokens published by this call are queued for
      // return.
      const bool kept = std::any_of(sources.begin(), sources.end(), [&](const library_host::ZoneSource& source) {
        const auto* old = std::get_if<Zone>(&source);
        return old != nullptr && old->token == zone.token;
      });
      if (kept || library_.used(zone.token)) continue;
      auto& waiting = library_.to_retire;
      if (std::find(waiting.begin(), waiting.end(), zone.token) == waiting.end()) waiting.push_back(zone.token);
    }
  };
  {
    // Held until the commit, so that the slot and definition staged here are the ones committed.
    auto held = custom_.instruments.lock();
    auto staged = held.set().stage(id, definition);
    if (!staged) return std::unexpected(PutError::refused(staged.error().text()));
    VORN_INVARIANT(staged->custom.installed.has_value(), "a staged load holds a slot");
    const std::uint32_t slot = *staged->custom.installed;

    // A definition without recordings of its own leaves this at 0, and the sources must then be
    // empty too. Sources and zones are matched by position, so differing counts would pair
    // recordings with the wrong zones.
    if (const auto* own = own_zones(staged->custom.instrument)) expected = own->zones.size();
    if (expected != sources.size()) {
      return std::unexpected(PutError::refused("the definition lists " + std::to_string(expected) + " zones but " +
                                               std::to_string(sources.size()) + " recordings were loaded"));
    }
    for (const auto& source : sources) fresh += std::holds_alternative<load::PreparedZone>(source) ? 1 : 0;

    // Plans the renderer let go are freed here, never on the audio thread.
    port_.collect_retired_plans();
    // Each fresh recording takes one command and the plan another, with one place to spare. With 3
    // fresh recordings the queue needs 5 free places. Checking now avoids publishing half a set.
    if (port_.commands().available() < fresh + 2) return std::unexpected(PutError::busy(std::string(library_host::queue_busy)));

    std::vector<SampleToken> reserved;
    reserved.reserve(fresh);
    // Releases from the given position on: 0 gives back the whole reservation, while a later
    // position spares the tokens already used for publishing.
    const auto release_unused = [&](std::size_t from) {
      for (std::size_t i = from; i < reserved.size(); ++i) (void)port_.commands().release_piano_reservation(reserved[i]);
    };
    // Reservation is all or nothing. If the third of five fails, the first two are released and
    // the load is refused before any recording is sent.
    for (std::size_t i = 0; i < fresh; ++i) {
      auto token = port_.commands().reserve_piano_sample();
      if (!token) {
        release_unused(0);
        return std::unexpected(PutError::refused(
            "the engine holds " + std::to_string(vorn_dsp::piano::resources::slot_count) +
            " recordings at once (library and Grand piano together) and has no room for " + std::to_string(fresh) +
            " more; remove an instrument or use fewer zones"));
      }
      reserved.push_back(*token);
    }

    // The amount of noise depends on the sample rate, and it is drawn here so that the finished
    // plan can be handed over whole.
    auto noise = render::host_entropy(static_cast<std::size_t>(staged->custom.instrument.noise_frames(rate)));
    if (!noise) {
      release_unused(0);
      return std::unexpected(PutError::refused(noise.error()));
    }
    load::PreparedImpulses resolver(impulses);
    auto plan = staged->plan_with(*noise, vorn_base::ProcessSpec{rate}, resolver);
    if (!plan) {
      release_unused(0);
      return std::unexpected(PutError::refused(plan.error().text()));
    }

    std::size_t next = 0;
    bool published_all = true;
    // Kept and fresh zones are appended in source order, so the stored list lines up with the
    // definition and the next load can compare by position.
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (const auto* kept = std::get_if<Zone>(&sources[i])) {
        zones.push_back(*kept);
        continue;
      }
      auto& zone = std::get<load::PreparedZone>(sources[i]);
      VORN_INVARIANT(next < reserved.size(), "one reservation per fresh zone");
      const SampleToken token = reserved[next++];
      // Measured before the samples are moved into the command below.
      const std::uint64_t memory = zone_memory(zone.pcm);
      // The second key number repeats after 256 zones, zone 256 getting 0 again; the records here
      // go by token, not by key.
      ar::PianoSample sample{std::move(zone.pcm), token,
                             vorn_dsp::piano::Key{0, static_cast<std::uint8_t>(i % 256)}};
      if (auto refused = port_.commands().publish_piano_sample(std::move(sample)); !refused) {
        (void)port_.commands().release_piano_reservation(token);
        published_all = false;
        break;
      }
      ++commands_sent_;
      sent(acks::Sample{ar::SampleOperation::Install, token});
      ++library_.published;
      zones.push_back(Zone{std::move(zone.file), zone.bytes, zone.hash, token, memory});
    }
    // Does nothing when each reservation was used. If the third of five publishes fails, next is
    // already 3: the loop has released that token itself, and the last two are released here.
    release_unused(next);

    // The plan is queued only after its recordings were accepted, since a plan lacking one of them
    // could not play as defined.
    bool queued = false;
    if (published_all) {
      queued = port_.commands().install_plan(std::make_unique<vorn_instrument::live::Plan>(std::move(*plan))).has_value();
    }
    if (!queued) {
      retire_new();
      flush_library_retirements();
      return std::unexpected(PutError::busy(std::string(library_host::queue_filled)));
    }

    // The commit comes after the plan is queued, so a full queue leaves the set as it was.
    auto done = held.set().commit(std::move(*staged));
    if (!done) {
      // The plan is already on its way here, so when the set holds no instrument with this id the
      // slot is emptied again.
      if (held.set().custom(id) == nullptr) (void)port_.commands().remove_plan(slot);
      std::string text = done.error().text();
      retire_new();
      flush_library_retirements();
      return std::unexpected(PutError::refused(std::move(text)));
    }
    committed = *done;
  }

  if (committed.slot && *committed.slot < custom_host::slot_count) custom_.slots[*committed.slot].refusal.reset();
  library_.parked.erase(std::string(id));
  std::uint64_t bytes = 0;
  for (const Zone& zone : zones) bytes += zone.memory;
  // The new version is added behind the older ones instead of replacing them. They keep their
  // recordings marked as used until the engine answers for this one.
  auto& entry = library_.entries[std::string(id)];
  entry.versions.push_back(Version{std::move(definition), std::move(zones), std::move(impulses), committed.sequence,
                                   sample_rate_, false});
  command(json::Value{{"intent",
                       {{"kind", "install-library"},
                        {"id", id},
                        {"slot", slot_of(committed.slot)},
                        {"generation", committed.sequence},
                        {"zones", expected},
                        {"fresh", fresh},
                        {"bytes", bytes}}},
                      {"status", "Sent"}});
  return committed.sequence;
}

void Host::retire_version(Version version) { library_.retire(version); }

// A token leaves the list only after its command was accepted. When the queue is full the loop
// stops, and the rest wait for the next call.
void Host::flush_library_retirements() {
  std::vector<SampleToken>& waiting = library_.to_retire;
  while (!waiting.empty()) {
    const SampleToken token = waiting.back();
    if (!port_.commands().retire_piano_sample(token)) break;
    ++commands_sent_;
    sent(acks::Sample{ar::SampleOperation::Retire, token});
    waiting.pop_back();
  }
}

// Settles the newest version of an instrument once the engine has answered for its plan. Slot and
// generation must both match an instrument in the set, so an answer for a plan since replaced
// finds no id and is dropped.
void Host::library_plan_acknowledged(std::uint64_t slot, std::uint64_t generation, const ar::custom::PlanStatus& status) {
  auto id = custom_.instruments.read([&](const vorn_instrument::set::InstrumentSet& set) -> std::optional<std::string> {
    for (const auto& custom : set.customs()) {
      if (custom.installed == slot && custom.sequence == generation) return custom.id;
    }
    return std::nullopt;
  });
  if (!id) return;
  // Instruments outside the library end here, as do answers for anything but the newest version.
  // With versions 5 and 6 listed, a late answer for 5 changes nothing, and the answer for 6
  // settles both.
  auto found = library_.entries.find(*id);
  if (found == library_.entries.end() || found->second.versions.empty() ||
      found->second.versions.back().generation != generation) {
    return;
  }
  auto& versions = found->second.versions;
  // A plan can be bound although one of its recordings came back. Such a version is treated as
  // refused, since it would play with a zone missing.
  bool lost = false;
  for (const Zone& zone : versions.back().zones) {
    lost = lost || std::find(library_.returning.begin(), library_.returning.end(), zone.token) != library_.returning.end();
  }
  std::optional<std::string> refusal;
  if (const auto* refused = std::get_if<ar::custom::Refused>(&status)) {
    refusal = "the engine refused it (" + std::string(vorn_dsp::message(refused->error)) + ")";
  } else if (std::holds_alternative<ar::custom::Bound>(status)) {
    if (lost) refusal = "the engine rejected one of its recordings";
  } else {
    // Other statuses decide nothing, and the version goes on waiting.
    return;
  }

  if (!refusal) {
    versions.back().acknowledged = true;
    // The newest version is put back as the only one before the older ones are retired, so
    // recordings it shares with them still count as used and stay.
    Version current = std::move(versions.back());
    std::vector<Version> older;
    for (std::size_t i = 0; i + 1 < versions.size(); ++i) older.push_back(std::move(versions[i]));
    versions.clear();
    versions.push_back(std::move(current));
    for (Version& version : older) retire_version(std::move(version));
    // A refusal that was answered by restoring this very generation is kept, so library_outcome
    // can go on reporting that the newer load was refused and an earlier one kept.
    if (auto it = library_.refusals.find(*id); it != library_.refusals.end() && it->second.restored != generation) {
      library_.refusals.erase(it);
    }
    flush_library_retirements();
    return;
  }

  // True when the version now refused is itself a restored one. It is not restored a second time,
  // which would otherwise go round without end.
  const auto previous = library_.refusals.find(*id);
  const bool repeat = previous != library_.refusals.end() && previous->second.restored == generation;
  // Taken off the list before it is retired, so that only recordings shared with the remaining
  // versions are spared.
  Version refused_version = std::move(versions.back());
  versions.pop_back();
  std::optional<Version> earlier;
  // Searches from newest to oldest for a version the engine has accepted at this rate. With 4
  // acknowledged, 5 unanswered and 6 refused, 5 is passed over and 4 is chosen.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (it->acknowledged && it->rate == sample_rate_) {
      // A copy, because the original must stay listed: it keeps its tokens in use while the
      // refused version is retired and the copy is installed again.
      earlier = Version{it->definition, it->zones, it->impulses, it->generation, it->rate, it->acknowledged};
      break;
    }
  }
  retire_version(std::move(refused_version));
  std::optional<std::uint64_t> restored;
  if (earlier && !repeat) {
    // The sources are zones already held, so restoring uploads no recordings. It does commit anew,
    // so version 4 may come back as generation 7.
    std::vector<library_host::ZoneSource> kept(earlier->zones.begin(), earlier->zones.end());
    if (auto again = install_version(*id, earlier->definition, earlier->impulses, std::move(kept))) restored = *again;
  }
  // With nothing to go back to, the instrument is removed altogether. The entry is looked up
  // afresh, as the one found earlier dates from before the removal.
  if (!restored) {
    if (custom_.instruments.has(*id)) (void)remove_instrument(*id);
    if (auto it = library_.entries.find(*id); it != library_.entries.end()) {
      std::vector<Version> all = std::move(it->second.versions);
      library_.entries.erase(it);
      for (Version& version : all) retire_version(std::move(version));
    }
  }
  event(json::Value{{"kind", "library-refused"},
                    {"id", *id},
                    {"generation", generation},
                    {"error", *refusal},
                    {"restored", optional_number(restored)}});
  // Ties the refused generation to the one restored for it. With 6 refused and 4 brought back as
  // 7, the record holds 6 and 7; a later refusal of 7 is then recognised as a repeat.
  library_.refusals.insert_or_assign(*id, library_host::Refusal{generation, *refusal, restored});
  flush_library_retirements();
}

// Gives up an instrument's recordings but keeps its definition for a later load. An id without
// library versions is only parked in the set. The id is read again after the entry is erased, so
// it must not be a view of that entry's own key.
Result<> Host::park_library(std::string_view id) {
  auto found = library_.entries.find(id);
  if (found == library_.entries.end() || found->second.versions.empty()) {
    if (auto parked = park_custom(id); !parked) return std::unexpected(parked.error());
    return {};
  }
  // Copied now because the entry that owns the text is erased below.
  const std::string definition = found->second.versions.back().definition;
  auto parked = park_custom(id);
  if (!parked) return std::unexpected(parked.error());
  std::vector<Version> all = std::move(found->second.versions);
  library_.entries.erase(found);
  for (Version& version : all) retire_version(std::move(version));
  library_.refusals.erase(std::string(id));
  // The generation is 0 when parking succeeded without a commit to report.
  const std::uint64_t generation = *parked ? (*parked)->sequence : 0;
  library_.parked.insert_or_assign(std::string(id), library_host::Parked{definition, generation, needs_files(id)});
  flush_library_retirements();
  return {};
}

// The set lets go of the instrument first; if that fails, the library entry and its recordings
// remain as they were. A parked id has no recordings to retire, so only its records and its place
// in the set are cleared.
Result<> Host::remove_library(std::string_view id) {
  if (auto found = library_.entries.find(id); found != library_.entries.end()) {
    if (custom_.instruments.has(id)) {
      if (auto removed = remove_instrument(id); !removed) return removed;
    }
    std::vector<Version> all = std::move(found->second.versions);
    library_.entries.erase(found);
    for (Version& version : all) retire_version(std::move(version));
    library_.refusals.erase(std::string(id));
    flush_library_retirements();
    return {};
  }
  if (auto found = library_.parked.find(id); found != library_.parked.end()) {
    library_.parked.erase(found);
    library_.reloads.erase(std::string(id));
    library_.refusals.erase(std::string(id));
    auto held = custom_.instruments.lock();
    (void)held.set().remove(id);
    return {};
  }
  return std::unexpected("No library instrument has the id '" + std::string(id) + "'.");
}

void Host::close_library() {
  // Emptying the library first means no token counts as used any more, so recordings shared
  // between versions are returned too. Parked records are left alone.
  auto entries = std::move(library_.entries);
  library_.entries.clear();
  for (auto& [id, entry] : entries) {
    for (Version& version : entry.versions) retire_version(std::move(version));
  }
  flush_library_retirements();
}

// The order of the checks decides the answer. Parked comes first, then a restored version, then
// the engine's answer for the current plan. A refusal without any remaining version comes after
// these, and an id with no record at all is Unknown.
library_host::Outcome Host::library_outcome(std::string_view id) const {
  namespace out = library_host::outcome;
  if (auto parked = library_.parked.find(id); parked != library_.parked.end()) return out::Parked{parked->second.generation};
  const auto refusal = library_.refusals.find(id);
  if (auto found = library_.entries.find(id); found != library_.entries.end() && !found->second.versions.empty()) {
    const std::uint64_t current = found->second.versions.back().generation;
    if (refusal != library_.refusals.end() && refusal->second.restored == current) {
      return out::RefusedKept{current, refusal->second.message, refusal->second.generation};
    }
    if (const auto outcome = plan_outcome(id)) {
      if (const auto* bound = std::get_if<ar::custom::Bound>(&*outcome)) return out::Accepted{current, bound->bus};
      if (const auto* refused = std::get_if<ar::custom::Refused>(&*outcome)) {
        return out::Refused{std::string(vorn_dsp::message(refused->error)), current};
      }
    }
    // Versions are listed as soon as their plan is queued, so there may be no answer yet.
    return out::Waiting{current};
  }
  if (refusal != library_.refusals.end()) return out::Refused{refusal->second.message, refusal->second.generation};
  return out::Unknown{};
}

// A parked id answers true without asking the engine; an installed one only once its plan is
// bound.
bool Host::library_playing(std::string_view id) const {
  if (library_.parked.contains(id)) return true;
  if (!library_.entries.contains(id)) return false;
  const auto outcome = plan_outcome(id);
  return outcome && std::holds_alternative<ar::custom::Bound>(*outcome);
}

// Without a known folder nothing is reported gone. Built-ins, suite and signature ids and ids that
// can be migrated are ruled out first, and the folder is consulted last.
bool Host::library_instrument_gone(std::string_view id) const {
  if (!library_.folder) return false;
  const auto choice = instrument_host::Choice::from_id(id);
  if (!choice || choice->custom() == nullptr) return false;
  const std::string& custom = *choice->custom();
  if (vorn_instrument::suite::suite(custom) || vorn_instrument::is_signature_id(custom) ||
      vorn_instrument::suite::migrate(custom)) {
    return false;
  }
  // A custom instrument the library did not install is never gone.
  if (custom_.instruments.has(custom) && !library_.entries.contains(custom) && !library_.parked.contains(custom)) {
    return false;
  }
  return library::folder_gone(*library_.folder, custom);
}

}  // namespace vorn_native_audio::control

namespace vorn_native_audio::control {

namespace {

// The open loop's counted tracks that name an instrument: the first n of its
// track list, n cut to the loop's track limit when it has one.
std::vector<std::pair<std::uint32_t, std::string>> loop_track_sounds(const vorn_core::looper::Document& document) {
  // The smaller count wins, which keeps the index inside the list: 6 entries with a limit of 4
  // give 4, and with a limit of 8 still 6. Tracks without an instrument are skipped but keep their
  // number, so a list of a, none, b yields tracks 0 and 2.
  std::size_t counted = document.instruments.size();
  if (document.tracks) counted = std::min<std::size_t>(counted, static_cast<std::size_t>(*document.tracks));
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (std::size_t t = 0; t < counted; ++t) {
    if (document.instruments[t])
      out.emplace_back(static_cast<std::uint32_t>(t), vorn_core::looper::instrument_text(*document.instruments[t]));
  }
  return out;
}

}  // namespace

// Returns the ids that were left. They are collected before anything moves, because leaving an
// instrument changes both the loop and the player. An error ends the pass, and moves already made
// stay made.
Result<std::vector<std::string>> Host::fall_back_missing() {
  std::vector<std::string> out;
  if (stopped() || !library_.folder) return out;
  std::vector<std::string> candidates;
  if (const auto document = loop_document()) {
    for (auto& [track, id] : loop_track_sounds(*document)) candidates.push_back(std::move(id));
  }
  candidates.emplace_back(instruments_.player.id());
  for (const std::string& id : candidates) {
    // leave_instrument moves the matching tracks in one go, so an id found on three tracks is
    // handled once.
    if (std::find(out.begin(), out.end(), id) != out.end()) continue;
    if (!library_instrument_gone(id)) continue;
    VORN_TRY(moved, leave_instrument(id));
    // Only ids that left a loop track are remembered as missing; one that only the player used is
    // returned but not recorded.
    if (!moved.empty() && std::find(library_.missing.begin(), library_.missing.end(), id) == library_.missing.end())
      library_.missing.push_back(id);
    out.push_back(id);
  }
  return out;
}

// Returns the loop tracks that were moved; a change of the player alone gives an empty list. The
// library's fallback instrument takes over if the set holds it, and the built-in Glass otherwise.
Result<std::vector<std::uint32_t>> Host::leave_instrument(std::string_view id) {
  if (stopped()) return std::unexpected(std::string(session_closed));
  const instrument_host::Choice replacement =
      custom_.instruments.has(library::fallback_instrument)
          ? instrument_host::Choice(instrument_host::Custom{std::string(library::fallback_instrument)})
          : instrument_host::Choice(instrument_host::Builtin{vorn_dsp::instrument::Instrument::Glass});
  std::vector<std::uint32_t> moved;
  if (const auto document = loop_document()) {
    for (const auto& [track, named] : loop_track_sounds(*document)) {
      if (named != id) continue;
      // Checked again for each track, as the session may have ended during the commands before it.
      if (stopped()) return std::unexpected(std::string(session_closed));
      VORN_TRY(set, instrument_command(vorn_core::instrument_selection::SetTrack{
                        std::string(replacement.id()), vorn_core::instrument_selection::FieldValue(static_cast<double>(track))}));
      moved.push_back(track);
    }
  }
  // Only a custom choice is compared, so a built-in that the player uses is left in place.
  if (const std::string* custom = instruments_.player.custom(); custom != nullptr && *custom == id) {
    if (auto selected = select_instrument(replacement); !selected) return std::unexpected(selected.error());
  }
  return moved;
}

// Slots are counted by both the host and the library, and the build stops if the two limits drift
// apart.
static_assert(custom_host::slot_count == library::instrument_slots);

// Counts instruments that hold a slot, whether or not they came from the library.
std::size_t Host::installed_instruments() const {
  return custom_.instruments.read([](const vorn_instrument::set::InstrumentSet& set) {
    return static_cast<std::size_t>(std::count_if(set.customs().begin(), set.customs().end(),
                                                  [](const auto& custom) { return custom.installed.has_value(); }));
  });
}

}  // namespace vorn_native_audio::control
