// The catalog: the library's published state, with a revision that moves
// exactly when something a reader can see changed.
//
// Thread contract: the control thread is the only writer, through
// `Catalog::update`; the desktop's handlers read `revision` and `snapshot`
// from any thread. The one mutex is held for one change or one copy, and no
// other lock is taken under it. The event functions below change a `State`
// and are meant to run inside one update.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "instrument/src/library/issue.h"
#include "instrument/src/library/listing.h"
#include "native-audio/src/library/load/load.h"
#include "sound-core/src/controls.h"

namespace vorn_native_audio::library {

using vorn_instrument::library::check::Issue;

enum class Status : std::uint8_t { Loading, Ready, Error };

// "loading", "ready", "error".
std::string_view status_word(Status status) noexcept;

struct Entry {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> words;
  std::string family;
  std::vector<vorn_sound_core::controls::PlayerControl> controls;
  std::string origin;
  Status status = Status::Loading;
  bool playing = false;  // a usable version is installed (with Error: the last good one plays on)
  bool stock = false;
  bool loaded = false;  // resident with its recordings, not parked
  std::optional<std::uint64_t> generation;
  std::optional<double> load_seconds;
  std::uint64_t zones = 0;
  std::uint64_t bytes = 0;
  std::vector<Issue> errors;
  std::vector<Issue> warnings;

  static Entry make(std::string id);
  void describe(const load::Info& info);

  friend bool operator==(const Entry&, const Entry&) = default;
};

using vorn_instrument::library::CharacterEntry;
using vorn_instrument::library::Notice;

struct State {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> budgets;  // (instrument, library) bytes
  std::filesystem::path root;
  std::vector<Entry> instruments;  // stock instruments in suite order, then the others by id
  std::vector<CharacterEntry> characters;
  std::optional<Notice> notice;
  std::uint64_t revision = 0;
  std::uint64_t bytes = 0;  // the entries' bytes

  const Entry* entry(std::string_view id) const noexcept;
  // The entry of `id`, appended by `Entry::make` when there is none.
  Entry& entry_for(std::string_view id);

  friend bool operator==(const State&, const State&) = default;
};

class Catalog {
 public:
  Catalog();

  std::uint64_t revision() const;
  State snapshot() const;
  // Runs `look` on the state under the catalog's lock, copying nothing;
  // `look` must be short and must not reach the catalog again.
  void read(const std::function<void(const State&)>& look) const;
  // Runs `change`, sorts the entries, sums their bytes, and raises the
  // revision by one when the state differs from before.
  void update(const std::function<void(State&)>& change) const;

 private:
  struct Cell {
    mutable std::mutex mutex;
    State state;
  };
  std::shared_ptr<Cell> cell_;
};

// The events that change an entry. "Definition issue": one issue on
// "definition.json", no path, replacing the errors.
namespace events {

// The watcher saw the folder new or changed; a ready entry stays ready.
void folder_loading(State& state, std::string_view id);
// The host asked to have the instrument loaded again.
void reload_requested(State& state, std::string_view id);
// The load was handed to the host, which installs it as a new version.
void handed_over(State& state, const load::Prepared& prepared);
// The host was busy; a reload was asked for.
void handover_busy(State& state, const load::Prepared& prepared, bool playing);
// The host refused the handover.
void handover_refused(State& state, const load::Prepared& prepared, bool playing, std::string_view reason);
// The watcher's load failed.
void load_failed(State& state, std::string_view id, const load::Failure& failure, bool playing);
// Outcomes of a handed-over version.
void accepted(State& state, std::string_view id, std::uint64_t generation, std::uint64_t resident_bytes);
void parked(State& state, std::string_view id, std::uint64_t generation);
void refused(State& state, std::string_view id, std::string_view reason);
void refused_kept(State& state, std::string_view id, std::uint64_t generation, std::uint64_t resident_bytes,
                  std::string_view reason);
// Every tick: whether the host holds the instrument resident.
void residency(State& state, std::string_view id, bool loaded);
// Stock instruments, loaded from the definitions that ship with the program.
void stock_failed(State& state, std::string_view id, std::span<const Issue> issues);
void stock_installed(State& state, const load::Prepared& prepared);
void stock_refused(State& state, const load::Prepared& prepared, std::string_view reason);
// A failure for a shipped id only adds the warnings not yet listed.
void shipped_failure(State& state, std::string_view id, std::span<const Issue> issues);

}  // namespace events

}  // namespace vorn_native_audio::library
