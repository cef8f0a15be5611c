// The library's status file, `library-status.json` in the library root: the
// application writes it (one writer, through a hidden temporary and a rename)
// and the tool server reads it to tell whether an instrument it wrote plays.
// This is the file's one description both programs share: its names, its
// format tag, its state words and the document built from plain rows.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/library/issue.h"

namespace vorn_instrument::library::status {

inline constexpr std::string_view file_name = "library-status.json";
// Hidden and ending in ".tmp", so no library listing ever sees it.
inline constexpr std::string_view temp_name = ".library-status.json.tmp";
inline constexpr std::string_view format = "vorn.library-status/1";

namespace word {
inline constexpr std::string_view loading = "loading";
inline constexpr std::string_view parked = "parked";
inline constexpr std::string_view playing = "playing";
inline constexpr std::string_view refused = "refused";
inline constexpr std::string_view last_good = "last-good";
}  // namespace word

// One instrument of the file, viewing the caller's values, which must outlive
// it: the writer builds the rows of a whole catalog on every change without
// copying a string.
struct Row {
  std::string_view id;
  std::string_view name;
  bool stock = false;
  std::string_view origin;
  std::string_view state;  // one of `word`
  bool loaded = false;
  std::optional<std::uint64_t> generation;
  std::span<const check::Issue> errors;
  std::span<const check::Issue> warnings;
};

// The members in the file's order; "reason" is the first error's message.
vorn_base::json::Value document(std::uint64_t revision, std::uint64_t written, std::span<const Row> rows);
// The file's text: `dump_pretty` of `document`, byte for byte, written
// straight from the rows (the file is rewritten on the control tick).
std::string text(std::uint64_t revision, std::uint64_t written, std::span<const Row> rows);
// The same text in place of what `out` held, keeping its capacity.
void write_text(std::string& out, std::uint64_t revision, std::uint64_t written, std::span<const Row> rows);

}  // namespace vorn_instrument::library::status
