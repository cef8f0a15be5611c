/*
 * Turns reports about instruments into one sorted state with a revision number. Copies of a
 * `Catalog` point at the same cell, so a change made through one is seen through all of them.
 * `update` is the path for changes: an event function edits one entry, then the list is sorted,
 * the byte total recomputed and the revision settled. A version handed over first leaves its entry
 * Loading, and a later outcome event such as `accepted` or `refused` moves it to Ready or Error.
 * Event functions take no lock themselves, so they rely on the one `update` holds.
 */
#include "native-audio/src/library/catalog.h"

#include <algorithm>
#include <limits>

#include "instrument/src/builtins/shipped.h"

namespace vorn_native_audio::library {
namespace {

Issue definition_issue(std::string message) {
  return Issue::make("definition.json", std::nullopt, std::move(message));
}

void describe_from(Entry& entry, const load::Prepared& prepared) {
  entry.describe(prepared.info);
}

// Orders by the pair of suite position and id. Ids outside the suite get the largest `size_t` as
// position, so they follow the suite and sort among themselves by id: positions 0 and 3 plus the
// imports "b" and "a" give 0, 3, "a", "b".
void sort_entries(std::vector<Entry>& entries) {
  using Key = std::pair<std::size_t, std::string_view>;
  std::vector<std::pair<Key, std::size_t>> keyed;
  keyed.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto position = vorn_instrument::suite::suite_position(entries[i].id);
    // The key views the id inside `entries` instead of copying it, so nothing may be moved out of
    // `entries` until the sort is done.
    keyed.push_back({{position.value_or(std::numeric_limits<std::size_t>::max()), entries[i].id}, i});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  bool in_order = true;
  for (std::size_t i = 0; i < keyed.size(); ++i) in_order = in_order && keyed[i].second == i;
  // An index sequence 0, 1, 2 and so on means the list was already sorted, and no entry has to be
  // moved.
  if (in_order) return;
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (const auto& [key, index] : keyed) sorted.push_back(std::move(entries[index]));
  entries = std::move(sorted);
}

}  // namespace

std::string_view status_word(Status status) noexcept {
  switch (status) {
    case Status::Loading: return "loading";
    case Status::Ready: return "ready";
    case Status::Error: return "error";
  }
  // Reached only by a value outside the three enumerators; without it such a value would run off
  // the end of the function.
  return "error";
}

Entry Entry::make(std::string id) {
  Entry entry;
  // The name starts as a copy of the id, taken before the next line moves the id away. It stays
  // until `describe` brings a real name.
  entry.name = id;
  entry.id = std::move(id);
  entry.origin = "import";
  return entry;
}

void Entry::describe(const load::Info& info) {
  name = info.name;
  description = info.description;
  words = info.words;
  family = std::string(info.family);
  controls = info.controls;
  origin = std::string(info.origin);
}

const Entry* State::entry(std::string_view id) const noexcept {
  for (const Entry& entry : instruments) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// The reference points into the vector, so a later append or the sort at the end of `update` can
// invalidate it. Use it only within the event that asked for it.
Entry& State::entry_for(std::string_view id) {
  for (Entry& entry : instruments) {
    if (entry.id == id) return entry;
  }
  return instruments.emplace_back(Entry::make(std::string(id)));
}

Catalog::Catalog() : cell_(std::make_shared<Cell>()) {}

std::uint64_t Catalog::revision() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->state.revision;
}

State Catalog::snapshot() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->state;
}

void Catalog::read(const std::function<void(const State&)>& look) const {
  std::lock_guard lock(cell_->mutex);
  look(cell_->state);
}

// The method is const because it changes the shared cell, not the pointer to it. `change` runs
// with the mutex held, so calling this catalog again from inside it would lock the same mutex
// twice.
void Catalog::update(const std::function<void(State&)>& change) const {
  std::lock_guard lock(cell_->mutex);
  State& state = cell_->state;
  const State before = state;
  change(state);
  sort_entries(state.instruments);
  std::uint64_t bytes = 0;
  for (const Entry& entry : state.instruments) bytes += entry.bytes;
  state.bytes = bytes;
  // Restoring the old revision first keeps it out of the comparison and discards any value
  // `change` gave it. With revision 7, a change that sets a field to its present value stays at 7,
  // and a real one gives 8.
  state.revision = before.revision;
  if (!(state == before)) state.revision = before.revision + 1;
}

namespace events {

void folder_loading(State& state, std::string_view id) {
  Entry& entry = state.entry_for(id);
  // An entry in Error goes back to Loading here, but its old errors stay listed until a later
  // event replaces or clears them.
  if (entry.status != Status::Ready) entry.status = Status::Loading;
}

void reload_requested(State& state, std::string_view id) {
  Entry& entry = state.entry_for(id);
  // Only a ready entry is reset; one that is Loading or in Error keeps its status and its
  // `playing` flag.
  if (entry.status == Status::Ready) {
    entry.status = Status::Loading;
    entry.playing = false;
  }
}

// `playing`, `generation` and `bytes` are left alone: they still tell of the version before this
// one until an outcome event arrives.
void handed_over(State& state, const load::Prepared& prepared) {
  Entry& entry = state.entry_for(prepared.id);
  entry.status = Status::Loading;
  describe_from(entry, prepared);
  entry.errors.clear();
  entry.warnings = prepared.warnings;
  entry.zones = prepared.zones.size();
  entry.load_seconds = prepared.load_seconds;
}

void handover_busy(State& state, const load::Prepared& prepared, bool playing) {
  Entry& entry = state.entry_for(prepared.id);
  entry.status = Status::Loading;
  entry.playing = playing;
  describe_from(entry, prepared);
  entry.errors.clear();
  entry.warnings = prepared.warnings;
}

void handover_refused(State& state, const load::Prepared& prepared, bool playing, std::string_view reason) {
  Entry& entry = state.entry_for(prepared.id);
  entry.status = Status::Error;
  entry.playing = playing;
  describe_from(entry, prepared);
  entry.errors = {definition_issue(std::string(reason))};
  entry.warnings = prepared.warnings;
}

void load_failed(State& state, std::string_view id, const load::Failure& failure, bool playing) {
  Entry& entry = state.entry_for(id);
  entry.status = Status::Error;
  entry.playing = playing;
  // A failed load may not have got as far as the description; without one the entry keeps the name
  // and controls it had.
  if (failure.info) entry.describe(*failure.info);
  entry.errors = failure.issues;
}

void accepted(State& state, std::string_view id, std::uint64_t generation, std::uint64_t resident_bytes) {
  Entry& entry = state.entry_for(id);
  entry.status = Status::Ready;
  entry.playing = true;
  entry.generation = generation;
  entry.bytes = resident_bytes;
  entry.errors.clear();
}

// Parked counts as Ready and playing, yet with 0 bytes, so it adds nothing to the catalog's total.
// Whether it is resident is told separately by `residency`.
void parked(State& state, std::string_view id, std::uint64_t generation) {
  Entry& entry = state.entry_for(id);
  entry.status = Status::Ready;
  entry.playing = true;
  entry.generation = generation;
  entry.bytes = 0;
  entry.errors.clear();
}

void refused(State& state, std::string_view id, std::string_view reason) {
  Entry& entry = state.entry_for(id);
  entry.status = Status::Error;
  entry.playing = false;
  // No version is left to play, so the generation is emptied rather than set to 0, which would
  // read as a real number.
  entry.generation.reset();
  entry.bytes = 0;
  entry.errors = {definition_issue("it was refused: " + std::string(reason))};
}

// Status and `playing` disagree on purpose: Error tells of the new version, while `generation` and
// the bytes are those passed in for the one that still plays.
void refused_kept(State& state, std::string_view id, std::uint64_t generation, std::uint64_t resident_bytes,
                  std::string_view reason) {
  Entry& entry = state.entry_for(id);
  entry.status = Status::Error;
  entry.playing = true;
  entry.generation = generation;
  entry.bytes = resident_bytes;
  entry.errors = {
      definition_issue("the new version was refused: " + std::string(reason) + "; the previous version still plays")};
}

void residency(State& state, std::string_view id, bool loaded) { state.entry_for(id).loaded = loaded; }

void stock_failed(State& state, std::string_view id, std::span<const Issue> issues) {
  Entry& entry = state.entry_for(id);
  entry.status = Status::Error;
  entry.stock = true;
  entry.errors.assign(issues.begin(), issues.end());
}

void stock_installed(State& state, const load::Prepared& prepared) {
  Entry& entry = state.entry_for(prepared.id);
  entry.status = Status::Loading;
  describe_from(entry, prepared);
  entry.stock = true;
  entry.errors.clear();
}

void stock_refused(State& state, const load::Prepared& prepared, std::string_view reason) {
  Entry& entry = state.entry_for(prepared.id);
  entry.status = Status::Error;
  describe_from(entry, prepared);
  entry.stock = true;
  entry.errors = {definition_issue(std::string(reason))};
}

void shipped_failure(State& state, std::string_view id, std::span<const Issue> issues) {
  Entry& entry = state.entry_for(id);
  for (const Issue& issue : issues) {
    // The search covers warnings added earlier in this loop too, so an issue repeated within
    // `issues` is also listed once. Reporting the same failure again leaves the entry equal and
    // the revision where it was.
    if (std::find(entry.warnings.begin(), entry.warnings.end(), issue) == entry.warnings.end()) {
      entry.warnings.push_back(issue);
    }
  }
}

}  // namespace events

}  // namespace vorn_native_audio::library
