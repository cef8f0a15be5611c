// The control thread's side of the instrument library: it starts the
// watcher thread, owns the catalog and the receiving end of the watcher's
// channel, and once per control tick (`pump`) moves the library forward
// through the host's library operations: the stock suite after an engine is
// attached, up to 8 watcher updates (`apply`), the outcomes of versions
// handed over, fall-backs from gone folders, the missing notice and the
// status file.
//
// Thread contract: made on any thread, then used only on `vorn-control`.
// It shares with the watcher only `Shared` (each mutex held for one step,
// never two at once, never with the catalog's) and the channel. `pump`
// never waits: it receives without blocking and leaves reading and loading
// folders to the watcher; its only file output is the status file, written
// once per catalog revision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "native-audio/src/library/catalog.h"
#include "native-audio/src/library/host.h"
#include "native-audio/src/library/paths.h"
#include "native-audio/src/library/status.h"
#include "native-audio/src/library/watcher.h"

namespace vorn_native_audio::library {

using IdSet = std::set<std::string, std::less<>>;

// Updates applied per tick; the rest wait in the channel.
inline constexpr std::size_t updates_per_tick = 8;
// What the desktop passes at start-up.
inline constexpr std::uint64_t desktop_instrument_budget = 402'653'184;
inline constexpr std::uint64_t desktop_library_budget = 1'073'741'824;

// One line "VORN library: {line}" on standard error, for what the page cannot show.
void report(std::string_view line);

// The refusal shown while every plan slot holds an instrument.
std::string capacity_text();

// The signature characters, then the documents of the `characters` folder
// that read cleanly, as the watcher reads them; no library needs to run.
std::vector<vorn_base::json::Value> character_documents(const Paths& paths);

class Library {
 public:
  // The watcher runs at `timing`'s pace with both budgets; the error is the
  // system's when its thread cannot be started.
  static vorn_base::Result<Library> start(Paths paths, std::uint64_t instrument_budget, std::uint64_t library_budget,
                                          WatchTiming timing = {});
  // The library of the data folder `data` (or of `VORN_LIBRARY_DIR`) as the
  // desktop runs it, its folders made first (one that cannot be made shows
  // later as the library's own error).
  static vorn_base::Result<Library> start_desktop(const std::filesystem::path& data);
  Library(Library&&) noexcept = default;
  Library& operator=(Library&&) = delete;
  Library(const Library&) = delete;
  ~Library();

  // Ties the library to a newly opened engine: the stock suite installs on
  // the next tick and the watcher loads every folder again at `rate`.
  void attach(std::uint32_t rate);
  // One library tick.
  void pump(Host& host);
  // Carries out one message of the watcher.
  void apply(Host& host, Update update);

  static void request_reload(Shared& shared, std::string id);
  // Hands the signature characters and `documents` to the host; a refusal
  // becomes an error of each of `entries`.
  static void publish_characters(const std::vector<vorn_base::json::Value>& documents, Host& host,
                                 std::vector<CharacterEntry>* entries);

  // A clone shares the published state.
  Catalog catalog() const { return catalog_; }
  const Paths& paths() const noexcept { return paths_; }
  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }
  const std::map<std::string, std::uint64_t, std::less<>>& versions() const noexcept { return versions_; }
  const IdSet& waiting() const noexcept { return waiting_; }
  const IdSet& deferred() const noexcept { return deferred_; }
  const IdSet& suite() const noexcept { return suite_; }
  const IdSet& requested() const noexcept { return requested_; }
  std::optional<std::uint64_t> last_written() const { return status_.written(); }

 private:
  Library(Paths paths, Catalog catalog, std::shared_ptr<Shared> shared, std::shared_ptr<Updates> updates)
      : paths_(std::move(paths)), catalog_(std::move(catalog)), shared_(std::move(shared)), updates_(std::move(updates)) {}

  void install_suite(Host& host);
  void follow_outcomes(Host& host);
  void follow_gone(Host& host);
  void loaded(Host& host, std::unique_ptr<load::Prepared> prepared);
  void removed(Host& host, const std::string& id);

  StatusWriter status_;
  std::optional<std::pair<IdSet, std::uint64_t>> last_check_;
  Paths paths_;
  std::vector<vorn_base::json::Value> documents_;
  Catalog catalog_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Updates> updates_;
  std::thread watcher_;
  std::map<std::string, std::uint64_t, std::less<>> versions_;
  IdSet waiting_;
  IdSet deferred_;
  IdSet suite_;
  IdSet requested_;
  // The suite adoption's last failure: adoption is retried every pump, and
  // the same failure is told once.
  std::string adoption_failure_;
  std::map<std::string, std::string, std::less<>> gone_names_;
};

}  // namespace vorn_native_audio::library
