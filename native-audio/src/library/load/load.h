// Loading the library from disk into what the host installs: an instrument
// folder into a `Prepared` record (checked, compiled, its recordings read and
// converted to the engine's rate within a memory budget, its chain built once
// with its impulse files), a definition alone, a definition that ships with
// the program, and a character file.
//
// Loads never fail with an error of their own: every problem is an `Issue`
// of the library check inside a `Failure`, whose `retry` says the problem may
// be a file still being written.
//
// Thread contract: the loaders are plain functions that share nothing and
// hold no lock; any thread may call them (the watcher does, the control
// thread calls `load_bundled`). They read files and allocate: never on the
// audio thread. A `ReadImpulses` belongs to the one load that made it; a
// `PreparedImpulses` only reads a map nobody changes after the load, so any
// thread may resolve through it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsp/blocks/src/sample.h"
#include "dsp/chain/src/kinds.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/instrument_fwd.h"
#include "instrument/src/library/issue.h"
#include "sound-core/src/controls.h"

namespace vorn_native_audio::library::load {

using vorn_instrument::library::check::Issue;

// The budgets the watcher loads with.
inline constexpr std::uint64_t instrument_budget = 384ull * 1048576;   // 384 MiB
inline constexpr std::uint64_t library_budget = 1024ull * 1048576;     // 1 GiB
// A recording file is read whole; larger ones are refused by size.
inline constexpr std::uint64_t max_recording_bytes = 536870912;
inline constexpr std::uint64_t no_budget = ~std::uint64_t{0};

// What the library shows of a compiled instrument.
struct Info {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> words;  // see vorn_instrument::library::described_words
  std::vector<vorn_sound_core::controls::PlayerControl> controls;
  std::string_view family;  // "modal", "sampled", ...
  std::string_view origin;  // "recording", "builder" or "import"

  friend bool operator==(const Info&, const Info&) = default;
};

struct Failure {
  std::vector<Issue> issues;  // at least one
  // Present when the definition compiled; never for bundled or character loads.
  std::optional<Info> info;
  // The problem may come from a file still being written: worth another try.
  bool retry = false;
};

using Pcm = vorn_dsp::sample::Pcm;
using ImpulseData = vorn_dsp::chain::ImpulseData;
using Impulses = std::map<std::string, std::shared_ptr<const ImpulseData>, std::less<>>;

struct PreparedZone {
  std::string file;          // as the definition names it
  std::uint64_t bytes = 0;   // the file's size
  std::uint64_t hash = 0;    // FNV-1a of the file's bytes
  Pcm pcm;                   // at the engine's rate; moved out when published
};

struct Prepared {
  std::string id;
  std::filesystem::path folder;  // empty for a bundled definition
  Info info;
  std::string definition;  // the text compiled (characters merged in)
  // One per zone of the first source, in definition order: zone i of the
  // compiled instrument plays zones[i].
  std::vector<PreparedZone> zones;
  std::vector<Issue> warnings;  // about "capture.json"; the instrument still plays
  // Shared so that the host's resolver can outlive a moved-from record.
  std::shared_ptr<const Impulses> impulses = std::make_shared<const Impulses>();
  double load_seconds = 0.0;
  std::uint32_t rate = 0;
  bool parked = false;  // a definition-only load: no recordings, no chain built

  // The memory the zones keep resident (frames x channels x 4).
  std::uint64_t resident_bytes() const noexcept;
};

struct Recording {
  std::string file;
  std::uint64_t bytes = 0;
  std::uint64_t hash = 0;
  std::vector<float> left;
  std::optional<std::vector<float>> right;
  double rate = 0.0;  // the engine's
};

struct RecordingIssue {
  Issue issue;
  bool retry = false;
};

struct Character {
  std::string id;
  std::string name;  // the document's name, else its id
  std::string description;
  std::vector<std::string> words;
  std::string text;        // the document as read
  std::string_view field;  // "attitude" or "environment"
};

// `remaining` is the library budget less everything else resident.
std::expected<Prepared, Failure> load_instrument(const std::filesystem::path& folder, std::uint32_t rate,
                                                 std::uint64_t instrument_bytes, std::uint64_t library_bytes,
                                                 std::uint64_t remaining);
std::expected<Prepared, Failure> load_definition(const std::filesystem::path& folder, std::uint32_t rate,
                                                 std::uint64_t instrument_bytes);
std::expected<Prepared, Failure> load_bundled(std::string_view id, std::string_view definition, std::uint32_t rate);
std::expected<Character, Failure> load_character(const std::filesystem::path& path);

// One recording of the folder, converted to `rate`; `budget` bounds its
// converted memory.
std::expected<Recording, RecordingIssue> read_recording(const std::filesystem::path& folder, std::string_view file,
                                                        std::uint32_t rate, std::uint64_t budget);

Info info(const vorn_instrument::compile::CompiledInstrument& instrument);

// Reads impulse files from the instrument folder while a load builds the
// chain, once per name; the failures are kept for the load to report.
class ReadImpulses final : public vorn_instrument::chain::ImpulseResolver {
 public:
  ReadImpulses(std::filesystem::path folder, std::uint32_t rate) : folder_(std::move(folder)), rate_(rate) {}

  std::expected<ImpulseData, std::string> load(std::string_view name) override;

  Impulses cache;
  std::vector<RecordingIssue> failures;  // in the order they were asked for

 private:
  std::filesystem::path folder_;
  std::uint32_t rate_;
};

// Answers from what a load read; never touches the disk.
class PreparedImpulses final : public vorn_instrument::chain::ImpulseResolver {
 public:
  explicit PreparedImpulses(std::shared_ptr<const Impulses> impulses) : impulses_(std::move(impulses)) {}

  std::expected<ImpulseData, std::string> load(std::string_view name) override;

 private:
  std::shared_ptr<const Impulses> impulses_;
};

}  // namespace vorn_native_audio::library::load
