// The library page's records and the instrument choices the page may ask
// for: the catalog's state as the page reads it, a page's instrument id as a
// track instrument choice, and the shipped drum kits.
//
// Pure and any thread: each call works on a copy of the catalog's state,
// taken under the catalog's own lock only while it is copied.
#pragma once

#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "desktop-protocol/src/state/library.h"
#include "desktop-protocol/src/state/songs.h"
#include "native-window/src/view/choice.h"
#include "native-window/src/view/library.h"

namespace vorn_desktop::library {

// The library of the data folder (or of `VORN_LIBRARY_DIR`), its folders made
// first; nothing when its service cannot start, which standard error tells.
std::optional<vorn_native_window::view::library::Service> start(const std::filesystem::path& data);

vorn_desktop_protocol::LibraryState state(const vorn_native_window::view::library::State& state);
vorn_desktop_protocol::LibraryInstrument instrument(const vorn_native_window::view::library::Entry& entry);
vorn_desktop_protocol::LibraryCharacter character(const vorn_native_window::view::library::CharacterEntry& entry);
vorn_desktop_protocol::InstrumentControl control(const vorn_native_window::view::library::Control& control);
vorn_desktop_protocol::LibraryIssue issue(const vorn_native_window::view::library::Issue& issue);

// "Unknown instrument" for an id that names no instrument; an instrument of
// the library only while the catalog holds it.
vorn_base::Result<vorn_native_window::view::Choice> choice(
    const vorn_native_window::view::library::Catalog* catalog, std::string_view id);

// The shipped kits, as the page lists them while no session runs.
std::vector<vorn_desktop_protocol::DrumKit> builtin_kits();

}  // namespace vorn_desktop::library
