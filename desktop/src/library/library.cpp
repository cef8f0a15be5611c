/*
 * Turns the native library's state into the records the page reads, and a page's instrument id
 * back into a track choice. state is the top of the conversion: it runs instrument and character
 * over the lists, and those run issue and control over theirs. The conversions only read their
 * argument and keep nothing between calls. start and choice are where failure is possible: the one
 * logs it and gives nothing, the other returns a text.
 */
#include "desktop/src/library/library.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

#include "base/src/unicode.h"
#include "native-window/src/view/kits.h"

namespace vorn_desktop::library {

namespace protocol = vorn_desktop_protocol;
namespace lib = vorn_native_window::view::library;
using vorn_native_window::view::Choice;

protocol::LibraryIssue issue(const lib::Issue& i) {
  return protocol::LibraryIssue{.file = i.file, .path = i.path, .message = i.message};
}

protocol::InstrumentControl control(const lib::Control& c) {
  protocol::InstrumentControl out;
  out.name = c.name;
  out.label = c.label;
  out.default_value = c.default_value;
  // Poles and readout are set only when the control has them, so the page can tell an absent one
  // from an empty one.
  if (c.poles) out.poles = std::array<std::string, 2>{c.poles->first, c.poles->second};
  if (c.readout) {
    out.readout = protocol::ControlReadout{
        .from = c.readout->from, .to = c.readout->to, .unit = c.readout->unit, .exponential = c.readout->exponential};
  }
  return out;
}

namespace {

// Error leaves the switch for the return below, which also gives every other value an answer.
protocol::LibraryStatus status_of(lib::Status s) {
  switch (s) {
    case lib::Status::Loading:
      return protocol::LibraryStatus::Loading;
    case lib::Status::Ready:
      return protocol::LibraryStatus::Ready;
    case lib::Status::Error:
      break;
  }
  return protocol::LibraryStatus::Error;
}

// Converts a list in its own order. The element type comes from what convert returns; list.front()
// stands only inside decltype and is never run, so an empty list is fine.
template <typename T, typename F>
auto each(const std::vector<T>& list, F convert) {
  std::vector<decltype(convert(list.front()))> out;
  out.reserve(list.size());
  for (const T& e : list) out.push_back(convert(e));
  return out;
}

}  // namespace

protocol::LibraryInstrument instrument(const lib::Entry& e) {
  protocol::LibraryInstrument out;
  out.id = e.id;
  out.name = e.name;
  out.description = e.description;
  out.words = e.words;
  out.family = e.family;
  out.status = status_of(e.status);
  out.playing = e.playing;
  out.errors = each(e.errors, issue);
  out.warnings = each(e.warnings, issue);
  out.generation = e.generation;
  out.zones = e.zones;
  out.bytes = e.bytes;
  out.load_seconds = e.load_seconds;
  out.bundled = e.stock;
  out.controls = each(e.controls, control);
  out.origin = e.origin;
  return out;
}

protocol::LibraryCharacter character(const lib::CharacterEntry& e) {
  protocol::LibraryCharacter out;
  out.id = e.id;
  // Any field text other than "environment" becomes Attitude, so a new kind of field needs its own
  // case here.
  out.field = e.field == "environment" ? protocol::SoundField::Environment : protocol::SoundField::Attitude;
  out.name = e.name;
  out.description = e.description;
  out.words = e.words;
  out.errors = each(e.errors, issue);
  return out;
}

protocol::LibraryState state(const lib::State& s) {
  protocol::LibraryState out;
  out.revision = s.revision;
  // A path may hold bytes that are not valid text, so the root is passed through lossy_text and
  // may differ from the real path.
  out.root = vorn_base::unicode::lossy_text(s.root.string());
  out.instruments = each(s.instruments, instrument);
  out.characters = each(s.characters, character);
  out.bytes = s.bytes;
  // The two budgets come as a pair: the page gets both or neither.
  if (s.budgets) {
    out.instrument_budget = s.budgets->first;
    out.library_budget = s.budgets->second;
  }
  if (s.notice) out.notice = protocol::LibraryNotice{.serial = s.notice->serial, .text = s.notice->text};
  return out;
}

std::optional<lib::Service> start(const std::filesystem::path& data) {
  auto started = lib::Service::start(data);
  if (!started) {
    std::cerr << "VORN library: " << started.error() << std::endl;
    return std::nullopt;
  }
  // Moves the service out of the result, so the caller's optional becomes its owner.
  return std::move(*started);
}

// Three steps in order: the id must parse, a built-in choice passes at once, and any other must be
// held by the catalog now. With a null catalog the built-in ones therefore still work, and every
// library id is refused by name.
vorn_base::Result<Choice> choice(const lib::Catalog* catalog, std::string_view id) {
  auto parsed = Choice::from_id(id);
  if (!parsed) return std::unexpected(std::string("Unknown instrument"));
  if (parsed->is_builtin()) return *parsed;
  if (catalog != nullptr && catalog->holds(id)) return *parsed;
  return std::unexpected("No library instrument is called '" + std::string(id) + "'.");
}

std::vector<protocol::DrumKit> builtin_kits() {
  std::vector<protocol::DrumKit> out;
  for (auto& kit : vorn_native_window::view::shipped_kits()) {
    // These all come with the application, so none is marked as the user's.
    out.push_back({.id = std::move(kit.id), .name = std::move(kit.name), .user = false});
  }
  return out;
}

}  // namespace vorn_desktop::library
