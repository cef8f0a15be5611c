// The lookup every command acting on one of the person's own library
// instruments goes through: a valid id, an entry in the catalog's current
// state, and not one that ships with VORN. Any thread; the catalog's lock is
// held only while its state is copied.
#pragma once

#include <string_view>

#include "base/src/result.h"
#include "desktop/src/desktop.h"
#include "native-window/src/view/library.h"

namespace vorn_desktop::instrument_file {

// A copy of the entry, or the page's refusal.
vorn_base::Result<vorn_native_window::view::library::Entry> own_entry(const Desktop& desktop, std::string_view id);

}  // namespace vorn_desktop::instrument_file
