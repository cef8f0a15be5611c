// What the library needs of the host it installs into: its library
// instruments put, removed and asked after, the open song's gone ones fallen
// back, the characters and chains folder handed over, the suite adopted. The
// control layer's host implements it; the library knows no more of it.
//
// Threads: the control thread only, like the library's tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "native-audio/src/library/load/load.h"

namespace vorn_native_audio::library {

// Why a version was not installed.
struct PutError {
  enum class Kind : std::uint8_t {
    Busy,     // nothing changed that a later attempt would not redo
    Refused,  // this load cannot be installed
  };
  Kind kind = Kind::Busy;
  std::string message;

  const std::string& text() const noexcept { return message; }
  static PutError busy(std::string message) { return {Kind::Busy, std::move(message)}; }
  static PutError refused(std::string message) { return {Kind::Refused, std::move(message)}; }
};

// What became of an id's newest version on the renderer.
namespace outcome {
struct Refused {
  std::string message;
  std::uint64_t generation = 0;
};
struct RefusedKept {
  std::uint64_t generation = 0;  // the one playing
  std::string message;
  std::uint64_t refused = 0;
};
struct Accepted {
  std::uint64_t generation = 0;
  std::uint64_t bus = 0;  // what the renderer bound the plan to
};
struct Waiting {
  std::uint64_t generation = 0;
};
struct Parked {
  std::uint64_t generation = 0;
};
struct Unknown {};
}  // namespace outcome
using Outcome = std::variant<outcome::Refused, outcome::RefusedKept, outcome::Accepted, outcome::Waiting,
                             outcome::Parked, outcome::Unknown>;

// The plan slots of the host's custom instruments, the library's among them.
inline constexpr std::size_t instrument_slots = 12;

class Host {
 public:
  virtual ~Host() = default;

  // Custom instruments installed in the set, of the library or not.
  virtual std::size_t installed_instruments() const = 0;
  // The instrument ids the player and the open song's tracks use.
  virtual std::set<std::string, std::less<>> used_instruments() const = 0;
  virtual bool library_playing(std::string_view id) const = 0;
  // A new version of a loaded instrument; its id of the custom set.
  virtual std::expected<std::uint64_t, PutError> put_library(load::Prepared prepared) = 0;
  virtual vorn_base::Result<> remove_library(std::string_view id) = 0;
  // Installed, or installed or parked.
  virtual bool installed_library(std::string_view id) const = 0;
  virtual bool holds_library(std::string_view id) const = 0;
  // The memory of the newest version held of the id; 0 for none.
  virtual std::uint64_t library_resident_bytes(std::string_view id) const = 0;
  virtual Outcome library_outcome(std::string_view id) const = 0;
  // Tracks of the open song whose library instrument is gone play the fallback.
  virtual vorn_base::Result<std::vector<std::string>> fall_back_missing() = 0;
  // The gone ids found since the last call, in order found.
  virtual std::vector<std::string> take_missing_library() = 0;
  // Where the library's instruments are; without it nothing counts as gone.
  virtual void set_library_folder(const std::filesystem::path& instruments) = 0;
  // Parked instruments in use that must be loaded again with their files.
  virtual const std::set<std::string, std::less<>>& library_reloads() const = 0;
  virtual vorn_base::Result<> publish_library_characters(std::vector<vorn_base::json::Value> documents) = 0;
  virtual void library_rack_folder(std::filesystem::path folder) = 0;
  // The chain documents changed.
  virtual void read_rack_folder() = 0;
  // Once the whole suite is installed, the player and the songs move onto it.
  virtual vorn_base::Result<> adopt_suite() = 0;
};

}  // namespace vorn_native_audio::library
