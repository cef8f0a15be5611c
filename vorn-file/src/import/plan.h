// Planning an import: for every asset of an opened document file, the name it
// gets in the store, whether the store already holds the same thing, and what
// must be written and installed, before anything is written. Planning only
// reads the store and takes no lock; the applier and the store's
// no-replace moves guard against what changes afterwards.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "vorn-file/src/error.h"
#include "vorn-file/src/manifest.h"
#include "vorn-file/src/open.h"
#include "vorn-file/src/store/store.h"

namespace vorn_file::import::plan {

inline constexpr std::uint64_t character_bytes = 4194304;

struct Planned {
  std::string from;  // the name in the document file (a sample's SHA-256)
  std::string to;    // the name in the store
  bool fresh = false;  // this plan writes it
  manifest::Role kind = manifest::Role::Sample;
  friend bool operator==(const Planned&, const Planned&) = default;
};

// An entry of the document file, held to its digest while copied.
struct Archived {
  std::string path;
  std::string sha256;
  friend bool operator==(const Archived&, const Archived&) = default;
};
// A JSON document rewritten in memory.
struct Bytes {
  std::string bytes;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};
using Source = std::variant<Archived, Bytes>;

struct Write {
  Source source;
  store::Place place;
};

// A whole staged instrument folder.
struct InstallInstrument {
  std::string id;
  friend bool operator==(const InstallInstrument&, const InstallInstrument&) = default;
};
using Install = std::variant<store::Place, InstallInstrument>;

struct Plan {
  std::vector<Planned> items;
  std::vector<Write> writes;
  // Samples, take notes, takes, characters, instruments.
  std::vector<Install> installs;
  std::optional<std::string> existing;  // a stored song equal to `song`
  vorn_base::json::Value song;           // the document with the final names
};

Result<Plan> plan_import(const open::SongFile& file, store::Store& store);

}  // namespace vorn_file::import::plan
