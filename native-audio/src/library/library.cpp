/*
 * Drives the instrument library from the control thread, one `pump` at a time. `attach` queues the
 * stock suite, `install_suite` loads it and hands it to the host, and `versions_` remembers each
 * id whose version still awaits a verdict. `follow_outcomes` turns those verdicts into catalog
 * events and drops the settled ids. Requests travel to the watcher through `Shared`, and its
 * results come back through the update channel. Steps that can fail for now keep their ids in a
 * set, so the next tick tries them again.
 */
#include "native-audio/src/library/library.h"

#include <cstdio>
#include <exception>
#include <system_error>

#include "base/src/invariant.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/library/walk.h"
#include "platform/src/clock.h"
#include "platform/src/watch/folder_events.h"

namespace vorn_native_audio::library {

namespace json = vorn_base::json;
namespace lib = vorn_instrument::library;
namespace out = outcome;

namespace {

// Never destroyed: the watcher thread may still read it while the process exits.
const vorn_platform::Clock& system_clock() {
  static const vorn_platform::Clock* const clock = new vorn_platform::MonotonicClock;
  return *clock;
}

}  // namespace

void report(std::string_view line) {
  // A string view need not end in a zero byte, so the length is passed as the precision.
  std::fprintf(stderr, "VORN library: %.*s\n", static_cast<int>(line.size()), line.data());
}

std::string capacity_text() {
  return "VORN plays up to " + std::to_string(instrument_slots) +
         " instruments at once and that many are in use now (tracks, the selection, the drum kit); this one loads "
         "as soon as one of them is no longer used.";
}

std::vector<json::Value> character_documents(const Paths& paths) {
  std::vector<json::Value> out = vorn_instrument::signature_characters();
  auto read = read_characters(paths.characters, json_files(lib::walk(paths.characters)));
  for (auto& document : read.documents) out.push_back(std::move(document));
  return out;
}

vorn_base::Result<Library> Library::start_desktop(const std::filesystem::path& data) {
  auto paths = Paths::resolve(data);
  std::error_code ignored;
  std::filesystem::create_directories(paths.instruments, ignored);
  std::filesystem::create_directories(paths.characters, ignored);
  const WatchTiming timing{.poll_interval = std::chrono::milliseconds(200),
                           .settle = std::chrono::milliseconds(350),
                           .retry_window = std::chrono::seconds(4),
                           .instrument_budget = desktop_instrument_budget,
                           .library_budget = desktop_library_budget};
  return start(std::move(paths), desktop_instrument_budget, desktop_library_budget, timing);
}

vorn_base::Result<Library> Library::start(Paths paths, std::uint64_t instrument_budget, std::uint64_t library_budget,
                                          WatchTiming timing) {
  Catalog catalog;
  // No watcher exists yet, so budgets and root are in the state before anything else can change
  // it. This first update takes the revision from 0 to 1.
  catalog.update([&](State& state) {
    state.budgets = std::pair{instrument_budget, library_budget};
    state.root = paths.root;
  });
  auto shared = std::make_shared<Shared>();
  auto updates = std::make_shared<Updates>(update_slots);
  // The two arguments win over whatever budgets `timing` arrived with, so the watcher and the
  // catalog work with the same numbers.
  timing.instrument_budget = instrument_budget;
  timing.library_budget = library_budget;
  Library library(paths, std::move(catalog), shared, updates);
  try {
    // The thread gets its own copies of the paths and the shared pointers and never refers to
    // `library`, which is moved to the caller while the thread may already be running.
    library.watcher_ = std::thread([paths, shared, updates, timing] {
      Watcher watcher(paths, shared, updates, system_clock(),
                      std::make_unique<vorn_platform::watch::InotifyFolderEvents>(), timing);
      watcher.run();
    });
  } catch (const std::system_error& error) {
    // With `shared_` empty the destructor returns at once, as there is no thread to stop.
    library.shared_.reset();
    return std::unexpected(std::string(error.what()));
  }
  return library;
}

Library::~Library() {
  // A library that was moved from has lost its `shared_`, so only the final owner stops the
  // watcher.
  if (!shared_) return;
  // The flag has to be set before the join, which blocks until the watcher's `run` returns.
  shared_->stop.store(true, std::memory_order_release);
  if (watcher_.joinable()) watcher_.join();
}

// Versions recorded so far belong to the engine before, so they are dropped rather than matched
// against the new one's outcomes. `suite_` is refilled with every stock id, including those that
// failed last time.
void Library::attach(std::uint32_t rate) {
  versions_.clear();
  waiting_.clear();
  suite_.clear();
  for (const std::string_view id : vorn_instrument::suite::ids) suite_.emplace(id);
  // The rate is stored before the generation is raised: a thread that sees the new generation
  // through an acquiring load then also sees the new rate.
  shared_->rate.store(rate, std::memory_order_release);
  shared_->generation.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(shared_->resident_mutex);
  shared_->resident.clear();
}

void Library::request_reload(Shared& shared, std::string id) {
  std::lock_guard lock(shared.reload_mutex);
  shared.reload.insert(std::move(id));
}

// The signature characters come first in the list given to the host. The host takes or refuses the
// list as a whole, so a refusal is added to every entry; with `entries` null it is not recorded.
void Library::publish_characters(const std::vector<json::Value>& documents, Host& host,
                                 std::vector<CharacterEntry>* entries) {
  std::vector<json::Value> all = vorn_instrument::signature_characters();
  all.insert(all.end(), documents.begin(), documents.end());
  auto set = host.publish_library_characters(std::move(all));
  if (set || entries == nullptr) return;
  for (CharacterEntry& entry : *entries) entry.errors.push_back(Issue::make(entry.id + ".json", std::nullopt, set.error()));
}

void Library::pump(Host& host) {
  // 1. Folder.
  host.set_library_folder(paths_.instruments);
  // 2. Used instruments.
  {
    IdSet used = host.used_instruments();
    std::lock_guard lock(shared_->used_mutex);
    if (shared_->used != used) shared_->used = std::move(used);
  }
  // 3. Host reloads.
  const std::vector<std::string> reloads(host.library_reloads().begin(), host.library_reloads().end());
  for (const std::string& id : reloads) {
    // The host can go on listing an id for many ticks while it loads. The set lets only the first
    // sighting through, so the watcher is asked once and the catalog is not set back to Loading on
    // each tick.
    if (!requested_.insert(id).second) continue;
    request_reload(*shared_, id);
    catalog_.update([&](State& state) { events::reload_requested(state, id); });
  }
  // 4. Stock suite.
  if (shared_->rate.load(std::memory_order_acquire) != 0 && !suite_.empty()) install_suite(host);
  // 5. Deferred removals.
  for (const std::string& id : std::exchange(deferred_, {})) removed(host, id);
  // 6. Watcher updates.
  for (std::size_t i = 0; i < updates_per_tick; ++i) {
    auto update = updates_->try_receive();
    if (!update) break;
    apply(host, std::move(*update));
  }
  // 7. Outcomes.
  follow_outcomes(host);
  // 8. Loaded flags.
  const State listed = catalog_.snapshot();
  // Walks a copy, because `update` takes the catalog's lock and may rebuild the vector being
  // walked.
  for (const Entry& entry : listed.instruments) {
    const bool loaded = host.installed_library(entry.id);
    // An update that changes nothing keeps the revision; skipping it only saves the copy.
    if (entry.loaded != loaded) catalog_.update([&](State& state) { events::residency(state, entry.id, loaded); });
    // Once installed, the id may be requested again should the host park it later.
    if (loaded) requested_.erase(entry.id);
  }
  // Also forgets requests the host no longer lists, such as those for an instrument that went out
  // of use before it was loaded.
  std::erase_if(requested_, [&](const std::string& id) { return !host.library_reloads().contains(id); });
  // 9. Gone instruments.
  follow_gone(host);
  // 10. Status file.
  status_.tick(catalog_, paths_.root);
  // 11. Suite adoption.
  if (auto adopted = host.adopt_suite(); !adopted) {
    if (adopted.error() != adoption_failure_) report("the suite could not take over the old selection: " + adopted.error());
    adoption_failure_ = adopted.error();
  } else {
    // After a success, the same failure counts as new and is reported again.
    adoption_failure_.clear();
  }
}

void Library::install_suite(Host& host) {
  // Emptying `suite_` first lets the loop put back just the ids the host was too busy for; those
  // are tried again on the next pump.
  const IdSet taken = std::exchange(suite_, {});
  const std::uint32_t rate = shared_->rate.load(std::memory_order_acquire);
  const IdSet used = host.used_instruments();
  for (const std::string& id : taken) {
    const auto text = vorn_instrument::suite::suite(id);
    VORN_INVARIANT(text.has_value(), "every stock suite id has a shipped definition");
    auto loaded = load::load_bundled(id, *text, rate);
    if (!loaded) {
      // The id is not put back, so a definition that fails to load is not tried again until the
      // next `attach`.
      catalog_.update([&](State& state) { events::stock_failed(state, id, loaded.error().issues); });
      continue;
    }
    // A stock instrument that neither the player nor a track uses goes in parked.
    loaded->parked = !used.contains(id);
    // `put_library` takes the loaded instrument by move, so the id and the description are copied
    // out beforehand. The stock events read nothing else of it.
    load::Prepared summary;
    summary.id = loaded->id;
    summary.info = loaded->info;
    auto put = host.put_library(std::move(*loaded));
    if (put) {
      versions_.insert_or_assign(id, *put);
      catalog_.update([&](State& state) { events::stock_installed(state, summary); });
    } else if (put.error().kind == PutError::Kind::Busy) {
      suite_.insert(id);
    } else {
      catalog_.update([&](State& state) { events::stock_refused(state, summary, put.error().text()); });
    }
  }
  // True for a pass that began with the whole suite, as the first one after `attach` does. A retry
  // of two busy ids has a size of 2 and does not publish the characters again.
  if (taken.size() == vorn_instrument::suite::count) {
    publish_characters(documents_, host, nullptr);
    host.library_rack_folder(paths_.root / "chains");
  }
}

// Matches the host's newest verdict with the version recorded for each id. An id stays in
// `versions_` while its verdict is Waiting or still tells of another accepted version; any other
// verdict settles it, and Unknown does so without an event.
void Library::follow_outcomes(Host& host) {
  std::vector<std::string> settled;
  for (const auto& [id, version] : versions_) {
    const auto outcome = host.library_outcome(id);
    const std::uint64_t bytes = host.library_resident_bytes(id);
    bool done = true;
    if (const auto* accepted = std::get_if<out::Accepted>(&outcome)) {
      // If version 5 was handed over and the host still reports 4 as accepted, the verdict on 5 is
      // yet to come, so the id is kept for the next tick.
      if (accepted->generation == version)
        catalog_.update([&](State& state) { events::accepted(state, id, version, bytes); });
      else
        done = false;
    } else if (std::holds_alternative<out::Waiting>(outcome)) {
      done = false;
    } else if (const auto* parked = std::get_if<out::Parked>(&outcome)) {
      if (parked->generation == version) catalog_.update([&](State& state) { events::parked(state, id, version); });
    } else if (const auto* refused = std::get_if<out::Refused>(&outcome)) {
      catalog_.update([&](State& state) { events::refused(state, id, refused->message); });
    } else if (const auto* kept = std::get_if<out::RefusedKept>(&outcome)) {
      // The generation passed on is the one still playing, not `version`, which is the one
      // refused.
      catalog_.update([&](State& state) { events::refused_kept(state, id, kept->generation, bytes, kept->message); });
    }
    {
      std::lock_guard lock(shared_->resident_mutex);
      // Recorded on every tick, for unsettled ids as well, so the shared figure follows the host
      // while a version waits.
      shared_->resident.insert_or_assign(id, bytes);
    }
    if (done) settled.push_back(id);
  }
  // Erasing inside the loop above would invalidate the iterator it stands on, so the ids are
  // collected first.
  for (const std::string& id : settled) versions_.erase(id);
}

void Library::follow_gone(Host& host) {
  const auto check = std::pair{host.used_instruments(), catalog_.revision()};
  // The fall-back check runs only when the used ids or the catalog have changed since the last
  // one. A failure is therefore not reported on each tick either.
  if (last_check_ != check) {
    if (auto fell = host.fall_back_missing(); !fell) report(fell.error());
    // The used ids are read again because falling back can change what the tracks use; keeping the
    // earlier set would set off another check for that change alone.
    last_check_ = std::pair{host.used_instruments(), catalog_.revision()};
  }
  std::vector<std::string> missing = host.take_missing_library();
  if (missing.empty()) return;
  const State state = catalog_.snapshot();
  std::vector<std::string> names;
  for (const std::string& id : missing) {
    const Entry* entry = state.entry(id);
    // The name comes from the catalog if the entry still has one, then from the names kept for
    // gone instruments, and the bare id is the last resort.
    if (entry != nullptr && !entry->name.empty()) {
      names.push_back(entry->name);
    } else if (const auto gone = gone_names_.find(id); gone != gone_names_.end()) {
      names.push_back(gone->second);
    } else {
      names.push_back(id);
    }
  }
  const auto text = missing_notice(names);
  if (!text) return;
  catalog_.update([&](State& s) {
    // The serial rises with each notice, from 1, so a second notice with the same words still
    // differs from the first and moves the revision.
    const std::uint64_t serial = s.notice ? s.notice->serial + 1 : 1;
    s.notice = Notice{*text, serial};
  });
}

}  // namespace vorn_native_audio::library
