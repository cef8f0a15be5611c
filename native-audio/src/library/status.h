// The catalog as `library-status.json` for programs outside the application,
// above all the tool server. The file is replaced by a rename from a hidden
// temporary in the library root, so a reader sees the old file or the new
// one; it is not flushed to disk, because it only reports live state and the
// write runs on the control thread's 2 ms tick.
//
// Control thread; blocking file I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/library/status.h"
#include "native-audio/src/library/catalog.h"

namespace vorn_native_audio::library {

// "loading", "parked", "playing", "refused" or "last-good".
std::string_view state_word(const Entry& entry) noexcept;

// Milliseconds since 1970 by the system clock; 0 before it.
std::uint64_t written_now();

vorn_base::json::Value status_document(const State& state, std::uint64_t written);
// Its file text (the pretty form), made without building the value.
std::string status_text(const State& state, std::uint64_t written);

// Creates the root and replaces its status file; false on any failure,
// silently: the next tick tries again.
bool write_status(const std::filesystem::path& root, const State& state);

// Writes the status file once per catalog revision. The rows and the text
// keep their memory from one write to the next.
class StatusWriter {
 public:
  // One attempt when the catalog's revision has not been written yet. The
  // text is made under the catalog's lock, the file written after it.
  void tick(const Catalog& catalog, const std::filesystem::path& root);
  // One write of `state`, whatever was written before.
  bool write(const std::filesystem::path& root, const State& state);
  std::optional<std::uint64_t> written() const noexcept { return written_; }

 private:
  void make_text(const State& state);
  bool put(const std::filesystem::path& root);

  std::vector<vorn_instrument::library::status::Row> rows_;
  std::string text_;
  std::optional<std::uint64_t> written_;
};

}  // namespace vorn_native_audio::library
