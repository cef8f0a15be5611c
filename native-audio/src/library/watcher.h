// The library watcher: one thread ("vorn-library") that keeps the library
// in step with its folder. Every 200 ms it fingerprints each instrument
// folder by its listing (names, sizes, modification times), waits until a
// changed folder has been quiet for 350 ms, loads it, and lists the
// character and chain files. What it finds goes to the library one `Update`
// at a time through a channel of two slots.
//
// Thread contract: a `Watcher` belongs to its thread; the library reaches it
// only through `Shared` (an atomic generation, rate and stop flag; three
// mutexes for the reload, resident and used records, each held for one copy,
// sum or lookup and never two at once) and the channel. Loads run with no
// lock held. Time comes from an injected clock, so tests run single passes
// on a stepped clock; folder events only end a wait early.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/library/walk.h"
#include "native-audio/src/library/catalog.h"
#include "native-audio/src/library/load/load.h"
#include "native-audio/src/library/paths.h"
#include "platform/src/channel.h"
#include "platform/src/clock.h"
#include "platform/src/watch/folder_events.h"

namespace vorn_native_audio::library {

using Listing = std::vector<vorn_instrument::library::Found>;

struct Shared {
  std::atomic<std::uint64_t> generation{0};  // moved on by an attach: reload everything
  std::atomic<std::uint32_t> rate{0};        // the engine's; 0 before one is attached
  std::atomic<bool> stop{false};

  std::mutex reload_mutex;
  std::set<std::string, std::less<>> reload;  // ids to load again though unchanged
  std::mutex resident_mutex;
  std::map<std::string, std::uint64_t, std::less<>> resident;  // bytes each installed instrument holds
  std::mutex used_mutex;
  std::set<std::string, std::less<>> used;  // ids the tracks play: loaded in full

  void request_reload(std::string id);
  bool reload_pending();
};

namespace update {
struct Loading {
  std::string id;
};
struct Loaded {
  std::unique_ptr<load::Prepared> prepared;
};
struct Failed {
  std::string id;
  load::Failure failure;
};
struct Removed {
  std::string id;
};
struct CharacterFiles {
  std::vector<CharacterEntry> entries;
  std::vector<vorn_base::json::Value> documents;  // of the characters that loaded
};
struct ChainFiles {};
}  // namespace update

using Update = std::variant<update::Loading, update::Loaded, update::Failed, update::Removed, update::CharacterFiles,
                            update::ChainFiles>;
using Updates = vorn_platform::Channel<Update>;

inline constexpr std::size_t update_slots = 2;

struct WatchTiming {
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(200);
  std::chrono::nanoseconds settle = std::chrono::milliseconds(350);
  std::chrono::nanoseconds retry_window = std::chrono::seconds(4);
  std::uint64_t instrument_budget = load::instrument_budget;
  std::uint64_t library_budget = load::library_budget;
};

// The two folder loads, replaceable so that a test can change a folder while
// it loads or hold a load while the library is dropped.
struct Loaders {
  using Full = std::expected<load::Prepared, load::Failure> (*)(const std::filesystem::path&, std::uint32_t,
                                                               std::uint64_t, std::uint64_t, std::uint64_t);
  using Definition = std::expected<load::Prepared, load::Failure> (*)(const std::filesystem::path&, std::uint32_t,
                                                                     std::uint64_t);
  Full instrument = &load::load_instrument;
  Definition definition = &load::load_definition;
};

// What the watcher remembers of one instrument folder.
struct Watched {
  struct Loaded {
    Listing listing;
    std::uint32_t rate = 0;
    std::uint64_t generation = 0;
  };
  Listing seen;
  std::optional<Loaded> loaded;  // what the last reported outcome was made from
  std::uint64_t changed_at = 0;  // clock ns when `seen` last changed
  std::optional<std::uint64_t> retry_at;
  // Still on disk but past the folders read; reported once.
  bool beyond_limit = false;
};

// The message of a folder that exists but comes after the folders read.
std::string beyond_limit_message();

// The top-level ".json" files of a listing.
Listing json_files(const Listing& listing);
// The character entries and loaded documents of `characters`' files.
update::CharacterFiles read_characters(const std::filesystem::path& characters, const Listing& files);

class Watcher {
 public:
  Watcher(Paths paths, std::shared_ptr<Shared> shared, std::shared_ptr<Updates> updates,
          const vorn_platform::Clock& clock, std::unique_ptr<vorn_platform::watch::FolderEvents> events,
          WatchTiming timing = {}, Loaders loaders = {});

  // The thread body: passes and waits until `stop`.
  void run();
  // Steps 1 to 9 of one pass: instrument folders, characters, chains.
  void pass();
  // Step 10: until the poll deadline, a folder event, a reload request or stop.
  void wait();
  // Offers the message until it is taken, the channel is closed, or `stop`
  // is set while it is full; true when delivered.
  bool send(Update message);

  const std::map<std::string, Watched, std::less<>>& watched() const noexcept { return watched_; }

 private:
  // False when a message could not be delivered: the pass ends.
  bool poll(std::uint64_t now, std::uint32_t rate, std::uint64_t generation);
  bool load_folder(const std::string& name, const std::filesystem::path& folder, Watched& entry, std::uint64_t now,
                   std::uint32_t rate, std::uint64_t generation);
  void poll_characters();
  void poll_chains();
  void watch_folders();

  Paths paths_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Updates> updates_;
  const vorn_platform::Clock& clock_;
  std::unique_ptr<vorn_platform::watch::FolderEvents> events_;
  WatchTiming timing_;
  Loaders loaders_;
  std::optional<Listing> character_files_;
  std::optional<Listing> chain_files_;
  std::map<std::string, Watched, std::less<>> watched_;
  std::vector<std::filesystem::path> folders_;  // instrument folders of the last pass
  std::uint64_t generation_seen_ = 0;
  unsigned passes_ = 0;  // since every folder was last walked
};

}  // namespace vorn_native_audio::library
