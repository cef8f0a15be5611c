// The user's instrument library and the instrument maker's progress, as the
// page reads them. Written only, never read back; every key is always written,
// an absent value as null and an empty list as [].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-protocol/src/message/actions.h"
#include "desktop-protocol/src/state/write.h"

namespace vorn_desktop_protocol {

// The budgets a library that states none is given: 384 MiB for one
// instrument, 1 GiB for the whole library.
inline constexpr std::uint64_t default_instrument_budget = 402653184;
// 1073741824 is 1024 * 1024 * 1024 bytes. Two instruments at the default instrument budget fit in
// it with 256 MiB to spare; a third does not.
inline constexpr std::uint64_t default_library_budget = 1073741824;

// The enumerators serve as indexes into the word table of text() below, so adding or moving one
// means the same change there: Ready is 1 and gives "ready".
enum class LibraryStatus : std::uint8_t { Loading, Ready, Error };
inline std::string_view text(LibraryStatus v) noexcept {
  // The size is stated, so a surplus word fails to compile, while a forgotten one leaves an empty
  // word at the end.
  constexpr std::array<std::string_view, 3> texts{"loading", "ready", "error"};
  // The index is used without a range check: v must be one of the declared enumerators.
  return texts[static_cast<std::size_t>(v)];
}
template <typename Writer>
void put(Writer& out, LibraryStatus v) {
  out.string(text(v));
}

// Loading is 5 here and 0 in LibraryStatus, yet both give "loading": each enum has its own text()
// and table, chosen by the argument's type.
enum class CaptureStep : std::uint8_t { Waiting, Reading, Analysing, Fitting, Writing, Loading };
inline std::string_view text(CaptureStep v) noexcept {
  constexpr std::array<std::string_view, 6> texts{"waiting", "reading", "analysing", "fitting", "writing", "loading"};
  return texts[static_cast<std::size_t>(v)];
}
template <typename Writer>
void put(Writer& out, CaptureStep v) {
  out.string(text(v));
}

// There is no enumerator for a capture without an outcome; InstrumentCapture holds the outcome as
// an optional, so that case is written as null.
enum class CaptureOutcome : std::uint8_t { Made, Failed };
inline std::string_view text(CaptureOutcome v) noexcept {
  constexpr std::array<std::string_view, 2> texts{"made", "failed"};
  return texts[static_cast<std::size_t>(v)];
}
template <typename Writer>
void put(Writer& out, CaptureOutcome v) {
  out.string(text(v));
}

struct LibraryIssue {
  std::string file;
  std::optional<std::string> path;
  std::string message;
};
template <typename Writer>
void put(Writer& out, const LibraryIssue& r) {
  out.begin_object();
  write::member(out, "file", r.file);
  write::member(out, "path", r.path);
  write::member(out, "message", r.message);
  out.end_object();
}

struct ControlReadout {
  double from = 0;
  double to = 0;
  std::string unit;
  bool exponential = false;
};
template <typename Writer>
void put(Writer& out, const ControlReadout& r) {
  out.begin_object();
  write::member(out, "from", r.from);
  write::member(out, "to", r.to);
  write::member(out, "unit", r.unit);
  write::member(out, "exponential", r.exponential);
  out.end_object();
}

struct InstrumentControl {
  std::string name;
  std::string label;
  double default_value = 0;
  // The optional wraps the pair, not each word, so one word cannot be absent alone.
  std::optional<std::array<std::string, 2>> poles;  // the low end's word first
  std::optional<ControlReadout> readout;
};
template <typename Writer>
void put(Writer& out, const InstrumentControl& r) {
  out.begin_object();
  write::member(out, "name", r.name);
  write::member(out, "label", r.label);
  // default is a reserved word in C++, so the member has another name than its key.
  write::member(out, "default", r.default_value);
  write::member(out, "poles", r.poles);
  write::member(out, "readout", r.readout);
  out.end_object();
}

struct LibraryInstrument {
  std::string id;
  std::string name;  // the id until the definition has been read
  std::string description;
  std::vector<std::string> words;
  std::string family;  // empty until the definition has been read
  LibraryStatus status = LibraryStatus::Loading;
  bool playing = false;
  std::vector<LibraryIssue> errors;
  std::vector<LibraryIssue> warnings;
  // The optional keeps "no generation" apart from generation 0; with a plain number both would be
  // written as 0.
  std::optional<std::uint64_t> generation;
  std::uint64_t zones = 0;
  std::uint64_t bytes = 0;
  std::optional<double> load_seconds;
  bool bundled = false;
  std::vector<InstrumentControl> controls;
  // Goes out as it stands, unlike the enum fields, so whoever fills it must use one of the three
  // words; left alone it says import.
  std::string origin = "import";  // "recording", "builder" or "import"
};
template <typename Writer>
void put(Writer& out, const LibraryInstrument& r) {
  out.begin_object();
  write::member(out, "id", r.id);
  write::member(out, "name", r.name);
  write::member(out, "description", r.description);
  write::member(out, "words", r.words);
  write::member(out, "family", r.family);
  write::member(out, "status", r.status);
  write::member(out, "playing", r.playing);
  write::member(out, "errors", r.errors);
  write::member(out, "warnings", r.warnings);
  write::member(out, "generation", r.generation);
  write::member(out, "zones", r.zones);
  write::member(out, "bytes", r.bytes);
  // The keys are spelled out by hand in camel case: renaming the member load_seconds leaves the
  // page's loadSeconds as it is.
  write::member(out, "loadSeconds", r.load_seconds);
  write::member(out, "bundled", r.bundled);
  write::member(out, "controls", r.controls);
  write::member(out, "origin", r.origin);
  out.end_object();
}

struct LibraryCharacter {
  std::string id;
  SoundField field = SoundField::Attitude;
  std::string name;
  std::string description;
  std::vector<std::string> words;
  std::vector<LibraryIssue> errors;
};
template <typename Writer>
void put(Writer& out, const LibraryCharacter& r) {
  out.begin_object();
  write::member(out, "id", r.id);
  write::member(out, "field", r.field);
  write::member(out, "name", r.name);
  write::member(out, "description", r.description);
  write::member(out, "words", r.words);
  write::member(out, "errors", r.errors);
  out.end_object();
}

// The serial makes two notices with the same words different records: serial 4 and serial 5 with
// one text dump to different texts, so StateLog::record takes the second as a change.
struct LibraryNotice {
  std::uint64_t serial = 0;
  std::string text;
};
template <typename Writer>
void put(Writer& out, const LibraryNotice& r) {
  out.begin_object();
  write::member(out, "serial", r.serial);
  write::member(out, "text", r.text);
  out.end_object();
}

// One record holds the whole library, so a change in a single instrument sends every instrument
// and character again.
struct LibraryState {
  // Part of the record itself, apart from StateLog's revision; raising it alone is enough to make
  // the record count as changed.
  std::uint64_t revision = 0;
  std::string root;
  std::vector<LibraryInstrument> instruments;
  std::vector<LibraryCharacter> characters;
  std::uint64_t bytes = 0;
  std::uint64_t instrument_budget =
      default_instrument_budget;  // the library's own, stated with the other or not at all
  std::uint64_t library_budget = default_library_budget;
  std::optional<LibraryNotice> notice;
};
template <typename Writer>
void put(Writer& out, const LibraryState& r) {
  out.begin_object();
  write::member(out, "revision", r.revision);
  write::member(out, "root", r.root);
  write::member(out, "instruments", r.instruments);
  write::member(out, "characters", r.characters);
  write::member(out, "bytes", r.bytes);
  write::member(out, "instrumentBudget", r.instrument_budget);
  write::member(out, "libraryBudget", r.library_budget);
  write::member(out, "notice", r.notice);
  out.end_object();
}

// The fields are independent and put() writes them as they stand, so whoever fills the record
// keeps working, step and outcome in agreement.
struct InstrumentCapture {
  std::uint64_t revision = 0;
  bool working = false;
  std::string line;
  std::optional<std::string> instrument;
  std::string name;
  std::optional<CaptureStep> step;
  // A double holds whole milliseconds exactly up to 2^53, about 9.0e15, far above present epoch
  // times of under 2e12.
  std::optional<double> started;  // milliseconds since the Unix epoch
  std::optional<CaptureOutcome> outcome;
  std::optional<std::string> made;
  bool window = false;
};
template <typename Writer>
void put(Writer& out, const InstrumentCapture& r) {
  out.begin_object();
  write::member(out, "revision", r.revision);
  write::member(out, "working", r.working);
  write::member(out, "line", r.line);
  write::member(out, "instrument", r.instrument);
  write::member(out, "name", r.name);
  write::member(out, "step", r.step);
  write::member(out, "started", r.started);
  write::member(out, "outcome", r.outcome);
  write::member(out, "made", r.made);
  write::member(out, "window", r.window);
  out.end_object();
}

}  // namespace vorn_desktop_protocol
