/*
 * Keeps a remembered listing for each instrument folder and turns differences from the disk into
 * `Update` messages. `run` alternates `pass` and `wait`; a pass goes through `poll`, which hands
 * quiet folders to `load_folder`, then compares the character and chain listings, and at last
 * tells the event source which folders to watch. `watched_` carries the state from pass to pass:
 * the listing seen, when it changed, and the listing, rate and generation behind the last reported
 * outcome. Results leave through `send`, and a failed send ends the poll early, since it means the
 * channel is closed or `stop` is set.
 */
#include "native-audio/src/library/watcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "base/src/thread_name.h"
#include "instrument/src/library/check.h"
#include "platform/src/thread_class.h"

namespace vorn_native_audio::library {
namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace lib = vorn_instrument::library;

// Pause between tries on a full channel, and so about how long `send` can take to notice `stop`.
constexpr auto send_pause = std::chrono::milliseconds(5);
constexpr auto wait_slice = std::chrono::milliseconds(10);
// Every this many passes every folder is walked, events or not.
constexpr unsigned sweep_passes = 50;

std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

// Time from `from` to `to`; a time before `from` counts as none.
std::uint64_t elapsed(std::uint64_t from, std::uint64_t to) { return to > from ? to - from : 0; }

// Strips the ending as often as it occurs: "a.json.json" gives "a".
std::string character_id(std::string_view file) {
  while (file.ends_with(".json")) file.remove_suffix(5);
  return std::string(file);
}

// `lstat` does not follow links, so a link whose target is gone still counts as there. Any failure
// of the call counts as gone.
bool still_there(const fs::path& folder) {
  struct stat meta {};
  return ::lstat(folder.c_str(), &meta) == 0;
}

}  // namespace

void Shared::request_reload(std::string id) {
  std::lock_guard lock(reload_mutex);
  reload.insert(std::move(id));
}

// Only looks, so that `wait` can end early; `poll` is what takes the requests.
bool Shared::reload_pending() {
  std::lock_guard lock(reload_mutex);
  return !reload.empty();
}

std::string beyond_limit_message() {
  return "only the first " + std::to_string(lib::max_instrument_folders) +
         " instrument folders by name are read, and this one comes after them";
}

// Keeps the order of the listing, so two results can be compared with `==`. "a.json" stays,
// "sub/a.json" is dropped.
Listing json_files(const Listing& listing) {
  Listing out;
  for (const auto& found : listing) {
    if (found.path.size() >= 5 && found.path.find('/') == std::string::npos && found.path.ends_with(".json")) {
      out.push_back(found);
    }
  }
  return out;
}

update::CharacterFiles read_characters(const fs::path& characters, const Listing& files) {
  update::CharacterFiles out;
  for (const auto& found : files) {
    const fs::path path = characters / found.path;
    auto loaded = load::load_character(path);
    if (!loaded) {
      // A file that fails to load still gets an entry, named after the file and carrying its
      // issues. `documents` can therefore be shorter than `entries`, and the two do not match by
      // index.
      CharacterEntry entry;
      entry.id = character_id(found.path);
      entry.name = entry.id;
      entry.errors = std::move(loaded.error().issues);
      out.entries.push_back(std::move(entry));
      continue;
    }
    out.entries.push_back(CharacterEntry{loaded->id, std::string(loaded->field), loaded->name, loaded->description,
                                         loaded->words, {}});
    // Read again for the document: a file changed since only lacks it.
    auto text = lib::check::read_json(characters, found.path);
    if (!text || !*text) continue;
    if (auto document = json::parse(**text)) out.documents.push_back(std::move(*document));
  }
  return out;
}

// `clock` is kept by reference and must outlive the watcher. `events` may be null: each pass then
// walks every folder, and `wait` sleeps instead.
Watcher::Watcher(Paths paths, std::shared_ptr<Shared> shared, std::shared_ptr<Updates> updates,
                 const vorn_platform::Clock& clock, std::unique_ptr<vorn_platform::watch::FolderEvents> events,
                 WatchTiming timing, Loaders loaders)
    : paths_(std::move(paths)),
      shared_(std::move(shared)),
      updates_(std::move(updates)),
      clock_(clock),
      events_(std::move(events)),
      timing_(timing),
      loaders_(loaders) {}

void Watcher::run() {
  vorn_base::set_current_thread_name("vorn-library");
  // A hint only: without the privilege the thread stays at normal priority.
  (void)vorn_platform::thread_class::enter(vorn_platform::thread_class::ThreadClass::user_initiated);
  while (!shared_->stop.load(std::memory_order_acquire)) {
    pass();
    wait();
  }
}

// Blocks the watcher's thread while the channel is full, so callers must hold none of the `Shared`
// mutexes here. The loop offers the same message again after a refusal.
bool Watcher::send(Update message) {
  for (;;) {
    if (updates_->try_send(message)) return true;
    if (updates_->closed()) return false;
    if (shared_->stop.load(std::memory_order_acquire)) return false;
    std::this_thread::sleep_for(send_pause);
  }
}

void Watcher::pass() {
  if (shared_->stop.load(std::memory_order_acquire)) return;
  // Time, rate and generation are read once, so one pass judges all folders by the same values; a
  // change made meanwhile is met by the next pass.
  const std::uint64_t now = clock_.now_ns();
  const std::uint32_t rate = shared_->rate.load(std::memory_order_acquire);
  const std::uint64_t generation = shared_->generation.load(std::memory_order_acquire);
  if (!poll(now, rate, generation)) {
    watch_folders();
    return;
  }
  poll_characters();
  poll_chains();
  watch_folders();
}

bool Watcher::poll(std::uint64_t now, std::uint32_t rate, std::uint64_t generation) {
  // A new generation forgets every outcome, failures included. `changed_at` stays, so folders that
  // are already quiet load in this same pass.
  if (generation != generation_seen_) {
    generation_seen_ = generation;
    for (auto& [name, entry] : watched_) {
      entry.loaded.reset();
      entry.retry_at.reset();
    }
  }
  std::set<std::string, std::less<>> requested;
  {
    std::lock_guard lock(shared_->reload_mutex);
    // Takes all requests at once and leaves an empty set behind. A request for an id without a
    // folder is dropped here.
    requested.swap(shared_->reload);
  }

  // Which folders to walk: only those with events since their last walk,
  // while the events can say so; now and then all of them, in case the
  // kernel and the listings ever disagree.
  std::optional<std::set<std::string>> changed;
  // Taken on a sweep pass too, although the sweep then ignores the answer.
  if (events_) changed = events_->take_changed();
  if (++passes_ >= sweep_passes) {
    passes_ = 0;
    changed.reset();
  }
  // True when the folder or something below it changed. For "/i/piano" the entry "/i/piano/a.wav"
  // counts and "/i/piano-old" does not. The loop has to step over such siblings, because '-' sorts
  // before '/' and they can stand in front of the real match.
  const auto dirty = [&changed](const fs::path& folder) {
    if (!changed) return true;
    const std::string& base = folder.native();
    for (auto it = changed->lower_bound(base); it != changed->end() && it->starts_with(base); ++it) {
      if (it->size() == base.size() || (*it)[base.size()] == '/') return true;
    }
    return false;
  };

  const auto folders = lib::instrument_folders(paths_.instruments);
  // Filled before the first message goes out, so `watch_folders` has the full list even when the
  // poll ends early.
  folders_.clear();
  std::set<std::string, std::less<>> names;
  for (const auto& folder : folders) {
    folders_.push_back(folder.path);
    names.insert(folder.name);
  }

  for (const auto& folder : folders) {
    if (shared_->stop.load(std::memory_order_acquire)) return false;
    auto found = watched_.find(folder.name);
    std::optional<Listing> listing;
    // A folder past the limit is not in `folders_`, so no events are asked for it; it is walked as
    // soon as it comes back, whatever `changed` says.
    if (found == watched_.end() || found->second.beyond_limit || dirty(folder.path)) listing = lib::walk(folder.path);
    if (found == watched_.end()) {
      // The quiet time starts now: with the default 350 ms, a folder first seen at 1000 ms loads
      // in the first pass from 1350 ms on.
      watched_.emplace(folder.name, Watched{std::move(*listing), std::nullopt, now, std::nullopt, false});
      if (!send(update::Loading{folder.name})) return false;
      continue;
    }
    Watched& entry = found->second;
    if (entry.beyond_limit) {
      // Back among the folders read: what was reported of it no longer holds.
      entry.beyond_limit = false;
      entry.loaded.reset();
    }
    // Each further change restarts the quiet time, so a long copy into the folder is not loaded
    // halfway as long as its listing keeps changing.
    if (listing && *listing != entry.seen) {
      entry.seen = std::move(*listing);
      entry.changed_at = now;
      entry.retry_at.reset();
      if (!send(update::Loading{folder.name})) return false;
      continue;
    }
    if (requested.contains(folder.name)) entry.loaded.reset();
    // Without a rate nothing can load; the entry stays as it is and is picked up once a rate is
    // set.
    if (rate == 0) continue;
    // Failures are recorded in `loaded` as well, so a broken folder is not tried again until its
    // listing, the rate or the generation changes or a reload is asked for.
    if (entry.loaded && entry.loaded->listing == entry.seen && entry.loaded->rate == rate &&
        entry.loaded->generation == generation) {
      continue;
    }
    if (elapsed(entry.changed_at, now) < ns(timing_.settle)) continue;
    if (entry.retry_at && now < *entry.retry_at) continue;
    if (!load_folder(folder.name, folder.path, entry, now, rate, generation)) return false;
  }

  // In id order: the map's.
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (names.contains(it->first)) {
      ++it;
      continue;
    }
    // A copy, because the erase below destroys the key.
    const std::string id = it->first;
    const fs::path folder = paths_.instruments / id;
    if (still_there(folder) && !id.starts_with(".")) {
      // Past the folders read but not gone: say so once instead of letting
      // an installed instrument drop out without a word.
      Watched& entry = it->second;
      ++it;
      if (entry.beyond_limit) continue;
      entry.beyond_limit = true;
      entry.loaded.reset();
      entry.retry_at.reset();
      load::Failure failure{{load::Issue::make("definition.json", std::nullopt, beyond_limit_message())}, std::nullopt,
                            false};
      if (!send(update::Failed{id, std::move(failure)})) return false;
      continue;
    }
    it = watched_.erase(it);
    if (!send(update::Removed{id})) return false;
  }
  return true;
}

bool Watcher::load_folder(const std::string& name, const fs::path& folder, Watched& entry, std::uint64_t now,
                          std::uint32_t rate, std::uint64_t generation) {
  // What this instrument holds now is left out of the sum, since the new load is to take its
  // place.
  std::uint64_t others = 0;
  {
    std::lock_guard lock(shared_->resident_mutex);
    for (const auto& [id, bytes] : shared_->resident) {
      if (id != name) others += bytes;
    }
  }
  // The subtraction is unsigned: with a budget of 100 and 120 held by others it would wrap, so the
  // remainder becomes 0.
  const std::uint64_t remaining = others < timing_.library_budget ? timing_.library_budget - others : 0;
  bool used = false;
  {
    std::lock_guard lock(shared_->used_mutex);
    used = shared_->used.contains(name);
  }
  // Only instruments the tracks play are loaded in full; for the others the definition is enough.
  // `used` was copied out so that no lock is held during the load.
  auto result = used ? loaders_.instrument(folder, rate, timing_.instrument_budget, timing_.library_budget, remaining)
                     : loaders_.definition(folder, rate, timing_.instrument_budget);

  // Walked again because files can change while they are read. The clock is read afresh below,
  // since `now` dates from the start of the pass and the load may have taken long.
  Listing after = lib::walk(folder);
  if (after != entry.seen) {
    // Changed under the load: this result describes no listing that stays.
    entry.seen = std::move(after);
    entry.changed_at = clock_.now_ns();
    return true;
  }
  if (result) {
    entry.loaded = Watched::Loaded{entry.seen, rate, generation};
    entry.retry_at.reset();
    return send(update::Loaded{std::make_unique<load::Prepared>(std::move(*result))});
  }
  // A failure that may pass is kept quiet and retried until the folder has been unchanged for the
  // retry window. With the defaults, a try 3.9 s after the change sets the next one for 4.25 s,
  // and that one is reported if it fails.
  if (!result.error().retry || elapsed(entry.changed_at, now) >= ns(timing_.retry_window)) {
    entry.loaded = Watched::Loaded{entry.seen, rate, generation};
    entry.retry_at.reset();
    return send(update::Failed{name, std::move(result.error())});
  }
  entry.retry_at = now + ns(timing_.settle);
  return true;
}

void Watcher::poll_characters() {
  Listing files = json_files(lib::walk(paths_.characters));
  // On the first pass nothing is remembered, so a message goes out even for an empty folder.
  if (character_files_ && *character_files_ == files) return;
  auto read = read_characters(paths_.characters, files);
  // The listing taken before the read is the one kept: a file changed during the read makes the
  // next listing differ and is read again.
  character_files_ = std::move(files);
  (void)send(std::move(read));
}

void Watcher::poll_chains() {
  Listing files = json_files(lib::walk(paths_.chains));
  // The first listing is only the starting point and sends nothing. Later differences send a
  // message without content, so the receiver has to read the files itself.
  if (!chain_files_) {
    chain_files_ = std::move(files);
    return;
  }
  if (*chain_files_ == files) return;
  chain_files_ = std::move(files);
  (void)send(update::ChainFiles{});
}

void Watcher::watch_folders() {
  if (!events_) return;
  // Not the root: the status file is rewritten there on every catalog change.
  std::vector<fs::path> folders{paths_.instruments, paths_.characters, paths_.chains};
  for (const fs::path& folder : folders_) {
    folders.push_back(folder);
    // The subfolders the walk found files in, as deep as it reaches.
    auto found = watched_.find(folder.filename().string());
    if (found == watched_.end()) continue;
    for (const auto& file : found->second.seen) {
      // Adds each parent in turn: "a/b/c.wav" gives "a" and "a/b".
      for (std::size_t slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
        folders.push_back(folder / file.path.substr(0, slash));
      }
    }
  }
  // Files in one subfolder add it repeatedly, and `unique` drops only neighbours, hence the sort.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  events_->watch(folders);
}

void Watcher::wait() {
  // Counted from the end of the pass, so a long load does not eat up the pause.
  const std::uint64_t deadline = clock_.now_ns() + ns(timing_.poll_interval);
  const auto slice = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(timing_.poll_interval), wait_slice);
  while (clock_.now_ns() < deadline) {
    if (shared_->stop.load(std::memory_order_acquire)) return;
    if (shared_->reload_pending()) return;
    if (events_) {
      if (events_->wait(slice)) return;
    } else {
      std::this_thread::sleep_for(slice);
    }
  }
}

}  // namespace vorn_native_audio::library
