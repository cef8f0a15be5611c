// The host's side of the instrument library: loaded library instruments
// installed as versions (a custom instrument of the set whose plan the
// renderer installs, with its recordings published into the renderer's 256
// sample slots), kept until the renderer accepts the newest, put back when
// it refuses one, parked without recordings, and removed.
//
// Everything here belongs to the control thread (methods of `Host` in
// library_host.cpp); the only lock taken is the custom set's, from staging
// to commit of one version. The tokens no version lists any more wait in
// the record's `to_retire` list (the host's `piano_to_retire`), newest
// last, until the renderer takes their retirement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dsp/blocks/src/piano/resources.h"
#include "native-audio/src/library/host.h"
#include "native-audio/src/library/load/load.h"

namespace vorn_native_audio::control::library_host {

using SampleToken = vorn_dsp::piano::resources::SampleToken;

struct Zone {
  std::string file;
  std::uint64_t bytes = 0;  // the file's size
  std::uint64_t hash = 0;   // the file's content hash
  SampleToken token;
  std::uint64_t memory = 0;  // frames x channels x 4

  friend bool operator==(const Zone&, const Zone&) = default;
};

struct Version {
  std::string definition;
  std::vector<Zone> zones;  // one per zone of the first source
  std::shared_ptr<const library::load::Impulses> impulses;
  std::uint64_t generation = 0;
  std::uint32_t rate = 0;
  bool acknowledged = false;  // the renderer accepted its plan with every recording
};

struct Entry {
  std::vector<Version> versions;  // oldest first; the last is current
};

struct Parked {
  std::string definition;
  std::uint64_t generation = 0;  // of the plan parked; 0 when none was
  bool needs_files = false;      // cannot play without files of its folder

  friend bool operator==(const Parked&, const Parked&) = default;
};

struct Refusal {
  std::uint64_t generation = 0;
  std::string message;
  std::optional<std::uint64_t> restored;  // the earlier version installed again in its place
};

// A zone of the new version: one of the current version's, reused as it is,
// or a recording still to be published.
using ZoneSource = std::variant<Zone, library::load::PreparedZone>;

// The library declares what it is told back.
using library::PutError;
namespace outcome = library::outcome;
using library::Outcome;

struct LibraryHost {
  // Retired by the renderer while a version still lists them; the piano
  // host takes each off when the sample comes back.
  std::vector<SampleToken> returning;
  // Gone library ids that tracks of the open loop used, in order found.
  std::vector<std::string> missing;
  // The library's instruments folder; without it nothing counts as gone.
  std::optional<std::filesystem::path> folder;
  std::map<std::string, Entry, std::less<>> entries;
  // Library samples published and not yet given back.
  std::uint64_t published = 0;
  std::map<std::string, Refusal, std::less<>> refusals;
  std::map<std::string, Parked, std::less<>> parked;
  // Parked instruments in use that must be loaded again with their files.
  std::set<std::string, std::less<>> reloads;
  // Samples no version lists any more, newest last, until the renderer
  // takes their retirement.
  std::vector<SampleToken> to_retire;

  // Some zone of some version lists the token.
  bool used(SampleToken token) const noexcept;
  // The installed ids in id order, then the parked ones.
  std::vector<std::string> ids() const;
  // Installed or parked.
  bool holds(std::string_view id) const noexcept { return parked.contains(id) || entries.contains(id); }
  // What the current version's recordings take in memory; 0 when none is installed.
  std::uint64_t resident_bytes(std::string_view id) const;
  // The version's recordings that no other version lists wait for retirement.
  void retire(const Version& version);
  void set_folder(const std::filesystem::path& instruments);
};

// Sampled with zones of its own, or a chain that names impulse files: it
// cannot play without files of its folder.
bool needs_files_of(const vorn_instrument::compile::CompiledInstrument& instrument);

// The host's library messages.
inline constexpr std::string_view queue_busy = "The control queue is busy; the instrument installs in a moment.";
inline constexpr std::string_view queue_filled = "The control queue filled; the instrument installs in a moment.";

}  // namespace vorn_native_audio::control::library_host
