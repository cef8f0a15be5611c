// The check of an instrument folder: can the folder be played, and if not,
// which files say why, in sentences a user can act on. The definition is
// compiled, its attitude and environment characters are merged into it and
// the result compiled again; then every file the instrument loads is judged
// against the engine that will play it: zones by their headers (length,
// channels, a per-instrument memory budget), impulse responses by preparing
// the bus chain with them.
//
// The same check runs over any store of files through `Files`: the folder on
// disk (`Disk`, which opens every file without following links), files held
// in memory before they are written (`Memory`), or a caller's own store.
//
// A check holds no state between calls and runs on the caller's thread;
// several checks may run at once on different threads. Blocking file I/O and
// allocation: never on the audio thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio-assets/src/wav.h"
#include "base/src/json.h"
#include "dsp/chain/src/kinds.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/instrument_fwd.h"
#include "instrument/src/error.h"
#include "instrument/src/library/issue.h"
#include "instrument/src/library/open.h"

namespace vorn_instrument::library::check {

using vorn_audio_assets::wav::Wav;
using vorn_audio_assets::wav::WavError;
using vorn_audio_assets::wav::WavInfo;

inline constexpr std::uint64_t max_json_bytes = 4194304;
inline constexpr std::uint64_t max_wav_bytes = 536870912;
// The longest recording at the limit rate, in frames.
inline constexpr std::uint64_t max_zone_frames = 8000000;
// Zone problems reported at most; the rest of a broken folder is skipped.
inline constexpr std::size_t max_zone_issues = 8;
// The limit rate is never below this, so a folder that passes here passes at
// every lower engine rate.
inline constexpr std::uint32_t least_limit_rate = 96000;
// The budget the instrument maker and the capture fitter check with.
inline constexpr std::uint64_t maker_budget = 402653184;

struct Rejection {
  std::vector<Issue> issues;
  // The definition as compiled when the failing rule was applied, so that a
  // refused instrument can still be shown by name.
  std::shared_ptr<const compile::CompiledInstrument> instrument;  // null when it did not compile
  // The folder looks cut short (still being copied or written) rather than
  // wrong: worth checking again later.
  bool incomplete = false;

  // The issues' texts joined by "; ".
  std::string text() const;
};

// A failure met while loading an impulse file.
struct Problem {
  std::string message;
  bool incomplete = false;

  friend bool operator==(const Problem&, const Problem&) = default;
};

// Everything the library host needs to install the instrument without
// reading the folder again.
struct Playable {
  std::shared_ptr<const compile::CompiledInstrument> instrument;  // compiled with its characters applied; never null
  std::string id;
  std::string definition;  // definition.json as read
  std::string applied;     // the definition with the characters merged in: the text compiled
  std::vector<vorn_dsp::chain::Field> characters;  // Attitude, then Environment, as present
  std::vector<WavInfo> zones;                       // one per sample zone, in zone order
  std::vector<std::string> impulses;                // once each, in order of first appearance
  std::uint64_t bytes = 0;                          // the zones' memory at the limit rate
};

// The engine a folder must suit.
struct Limits {
  std::uint64_t bytes = 0;         // sample memory of one instrument, as 32-bit floats at `sample_rate`
  std::uint32_t sample_rate = 0;  // the rate samples are converted to when played

  static Limits for_engine(std::uint32_t engine_rate, std::uint64_t bytes) noexcept;
};

// The texts one check reads.
struct FolderTexts {
  std::string id;
  std::optional<std::string> definition;
  std::optional<std::string> attitude;
  std::optional<std::string> environment;
};

// A store of the folder's WAV files, each named by its relative path.
class Files {
 public:
  virtual ~Files() = default;
  // Header information only.
  virtual std::expected<WavInfo, WavError> info(std::string_view relative) const = 0;
  // The decoded samples.
  virtual std::expected<Wav, WavError> read(std::string_view relative) const = 0;
};

// The folder on disk. The folder itself is opened once (a linked instrument
// folder is fine); every file below it is opened part by part without
// following links, and read through that descriptor.
class Disk final : public Files {
 public:
  explicit Disk(std::filesystem::path folder);

  // The file opened for reading. Errors (never incomplete): the plain-path
  // and symbolic-link sentences, "is missing from the instrument's folder",
  // "cannot read: {}", "is not a file", "is {} bytes; at most 536870912 are read".
  std::expected<OpenFile, WavError> file(std::string_view relative) const;

  std::expected<WavInfo, WavError> info(std::string_view relative) const override;
  std::expected<Wav, WavError> read(std::string_view relative) const override;

  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
  std::expected<Fd, OpenError> root_;
};

// Files held in memory, searched from the last entry back so that a later
// entry for a path wins; a path it lacks goes to `fallback` when there is one.
class Memory final : public Files {
 public:
  std::vector<std::pair<std::string, std::string>> files;  // (relative path, the file's bytes)
  const Files* fallback = nullptr;                         // borrowed

  std::expected<WavInfo, WavError> info(std::string_view relative) const override;
  std::expected<Wav, WavError> read(std::string_view relative) const override;

 private:
  const std::string* find(std::string_view relative) const noexcept;
};

// Resolves a chain's impulse files through a check's files, keeping every
// failure with the impulse's name. Single-threaded: chain preparation calls
// `load` on the thread that made it.
class Impulses final : public chain::ImpulseResolver {
 public:
  Impulses(const Files& files, std::uint32_t sample_rate) : files_(files), sample_rate_(sample_rate) {}

  std::expected<chain::ImpulseData, std::string> load(std::string_view path) override;

  std::vector<std::pair<std::string, Problem>> problems;

 private:
  const Files& files_;
  std::uint32_t sample_rate_;
};

// The folder at `folder`, read through `Disk`.
std::expected<Playable, Rejection> check_folder(const std::filesystem::path& folder, std::uint64_t bytes,
                                                std::uint32_t sample_rate);
std::expected<Playable, Rejection> check(const FolderTexts& texts, const Files& files, const Limits& limits);

// A character document that stands alone (not beside an instrument).
std::expected<chain::CompiledCharacter, Issue> check_character(std::string_view file_name, std::string_view text);

std::optional<Rejection> check_id(std::string_view id);

// Absent when the file is not there (or not a regular file), else its text
// or why it cannot be used.
std::expected<std::optional<std::string>, Rejection> read_json(const std::filesystem::path& folder,
                                                               std::string_view name);
std::expected<std::optional<std::string>, Rejection> read_json(const Fd& folder, std::string_view name);

// (JSON path, impulse name) of every impulse file the definition's top,
// attitude and environment chains name, in that order, each by index.
std::vector<std::pair<std::string, std::string>> impulse_locations(const vorn_base::json::Value& document);

}  // namespace vorn_instrument::library::check
