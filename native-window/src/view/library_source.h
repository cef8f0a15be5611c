// How a view of the library is made from the library itself: for the
// session's own layer, and for tests that drive a catalog by hand.
#pragma once

#include "native-audio/src/library/catalog.h"
#include "native-audio/src/library/paths.h"
#include "native-window/src/view/library.h"

namespace vorn_native_window::view::library {

// The running library's own catalog and the records it publishes through it,
// for a test that fills a catalog by hand; the view reads them as its own.
namespace published {
using vorn_native_audio::library::Catalog;
using vorn_native_audio::library::Entry;
using vorn_native_audio::library::Issue;
using vorn_native_audio::library::Notice;
using vorn_native_audio::library::State;
using vorn_native_audio::library::Status;
}  // namespace published

struct Catalog::Source {
  vorn_native_audio::library::Catalog catalog;
};

// A reader of `catalog`, which it shares.
Catalog reading(vorn_native_audio::library::Catalog catalog);
// The catalog `catalog` reads, shared.
vorn_native_audio::library::Catalog source(const Catalog& catalog);
// The library's own record of `folders`, for the helpers that take it.
vorn_native_audio::library::Paths paths(const Folders& folders);

}  // namespace vorn_native_window::view::library
