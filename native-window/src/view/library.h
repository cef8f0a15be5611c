// The instrument library as the layers above the session read it: its
// folders, its published state in plain records (its own, or the library
// files' that the library publishes unchanged), and the service a session
// pumps, started here so that nothing above sees the library's own types.
//
// Threads: `Catalog` reads from any thread (each call takes the library's
// lock once, for one copy or one revision); `Service` is started on any
// thread and handed to the session before it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.h"
#include "instrument/src/library/listing.h"

namespace vorn_native_window::session {
struct Start;
}

namespace vorn_native_window::view::library {

// Where the library of a data folder lies (or of `VORN_LIBRARY_DIR` when it
// is set): nothing is created or tested.
struct Folders {
  std::filesystem::path root;
  std::filesystem::path instruments;  // one folder per instrument, named by its id
  std::filesystem::path characters;   // character files
  std::filesystem::path chains;       // chain files

  // The folders of the library whose root is `root`, whatever the environment says.
  static Folders under(std::filesystem::path root);

  friend bool operator==(const Folders&, const Folders&) = default;
};

Folders folders(const std::filesystem::path& data);

enum class Status : std::uint8_t { Loading, Ready, Error };

// A problem of one file, and the library's character entries and notices:
// the library files' own plain records, which the library publishes as they are.
using vorn_instrument::library::CharacterEntry;
using vorn_instrument::library::Notice;
using vorn_instrument::library::check::Issue;

struct Readout {
  double from = 0;
  double to = 1;
  std::string unit;
  bool exponential = false;

  friend bool operator==(const Readout&, const Readout&) = default;
};

struct Control {
  std::string name;
  std::string label;
  std::optional<std::pair<std::string, std::string>> poles;  // the low end's word first
  std::optional<Readout> readout;
  double default_value = 0;

  friend bool operator==(const Control&, const Control&) = default;
};

struct Entry {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> words;
  std::string family;
  std::vector<Control> controls;
  std::string origin;
  Status status = Status::Loading;
  bool playing = false;  // a usable version is installed (with Error: the last good one plays on)
  bool stock = false;
  std::optional<std::uint64_t> generation;
  std::optional<double> load_seconds;
  std::uint64_t zones = 0;
  std::uint64_t bytes = 0;
  std::vector<Issue> errors;
  std::vector<Issue> warnings;

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct State {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> budgets;  // (instrument, library) bytes
  std::filesystem::path root;
  std::vector<Entry> instruments;  // stock instruments in suite order, then the others by id
  std::vector<CharacterEntry> characters;
  std::optional<Notice> notice;
  std::uint64_t revision = 0;
  std::uint64_t bytes = 0;

  const Entry* entry(std::string_view id) const noexcept;

  friend bool operator==(const State&, const State&) = default;
};

// A reader of one running library's published state; copies read the same
// library.
class Catalog {
 public:
  struct Source;
  explicit Catalog(std::shared_ptr<const Source> source) : source_(std::move(source)) {}

  std::uint64_t revision() const;
  State snapshot() const;
  // Whether the library lists `id` now.
  bool holds(std::string_view id) const;

  const Source& source() const noexcept { return *source_; }

 private:
  std::shared_ptr<const Source> source_;
};

// The library's background service of a data folder, its folders made
// first; the error is the one the service gave when it could not start.
class Service {
 public:
  struct Held;
  static vorn_base::Result<Service> start(const std::filesystem::path& data);

  Catalog catalog() const;
  // The session pumps the service from its start on; the catalog goes on
  // reading it.
  void hand_to(session::Start& start) &&;

 private:
  explicit Service(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

}  // namespace vorn_native_window::view::library
