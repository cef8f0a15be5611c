/*
 * Converts one host loop snapshot with own() and checks that the view holds the very same shared
 * objects and the same revision.
 */
#include "native-window/src/view/convert/loop.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace view = vorn_native_window::view;
namespace looper = vorn_core::looper;

// The published lists and document are shared with the host's record, never copied.
TEST(LoopRecords, TheViewSharesTheHostsListsAndDocument) {
  vorn_native_audio::control::loop_host::LoopSnapshot snapshot;
  // The two note lists have the same type, so separate objects are needed to show that neither
  // lands in the other's place.
  snapshot.notes = std::make_shared<const std::vector<looper::DrawnNote>>(1);
  snapshot.pass_notes = std::make_shared<const std::vector<looper::DrawnNote>>(2);
  snapshot.regions = std::make_shared<const std::vector<looper::Region>>(1);
  snapshot.document = std::make_shared<const std::optional<looper::Document>>(looper::Document{});
  snapshot.instrument_ids = std::make_shared<const view::TrackInstrumentIds>(view::TrackInstrumentIds{"piano"});
  snapshot.takes = std::make_shared<const view::TrackTakes>();
  snapshot.revision = 6;

  const view::LoopSnapshot v = view::own(snapshot);
  // Equality of shared pointers is by address, so a copy with equal contents would fail these
  // checks.
  EXPECT_EQ(v.notes, snapshot.notes);
  EXPECT_EQ(v.pass_notes, snapshot.pass_notes);
  EXPECT_EQ(v.regions, snapshot.regions);
  EXPECT_EQ(v.document, snapshot.document);
  EXPECT_EQ(v.instrument_ids, snapshot.instrument_ids);
  EXPECT_EQ(v.takes, snapshot.takes);
  EXPECT_EQ(v.revision, 6u);
}

}  // namespace
