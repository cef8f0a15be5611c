/*
 * Checks the fixed instrument table: its order, the fields of its records, and lookup by id. The
 * selection policy taken from a record is what the selection code works with, so its fields are
 * compared with the record too.
 */
#include "core/src/instrument_catalog/instrument_catalog.h"

#include <gtest/gtest.h>

namespace cat = vorn_core::instrument_catalog;

namespace {

TEST(InstrumentCatalog, TheNineRecordsInOrder) {
  const char* ids[] = {"piano", "rhodes", "organ", "lofi", "waves", "glass", "wurlitzer", "vibraphone", "ice"};
  const int programs[] = {0, 4, 16, 0, 89, 8, 5, 11, 49};
  ASSERT_EQ(cat::records().size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    // Looks the record up by id and then compares its index with the loop counter, which ties
    // lookup and table order together.
    const cat::Record* r = cat::by_id(ids[i]);
    ASSERT_TRUE(r) << ids[i];
    EXPECT_EQ(r->index, i);
    EXPECT_EQ(r->program, programs[i]);
    EXPECT_EQ(r->engine, i == 1 ? "rhodes" : "suite");
    EXPECT_EQ(r->sound.has_value(), r->id == "lofi" || r->id == "ice");
  }
  EXPECT_EQ(cat::by_id("lofi")->sound, cat::by_id("ice")->sound);
  EXPECT_EQ(cat::by_id("lofi")->sound, (std::array<double, 4>{8, 900, 6200, 0.52}));
  EXPECT_EQ(cat::by_id("lofi")->name, "Felt");
  EXPECT_EQ(cat::by_id("organ")->controls.size(), 3u);
  EXPECT_EQ(cat::by_id("waves")->min_release, 120);
  // Ids match exactly: a capital letter or trailing space misses, and so does a display name such
  // as Felt in lower case.
  for (const char* miss : {"Piano", "piano ", "", "felt"}) EXPECT_EQ(cat::by_id(miss), nullptr) << miss;
}

TEST(InstrumentCatalog, SelectionPolicyCopiesFiveFields) {
  const auto p = cat::by_id("lofi")->selection_policy();
  EXPECT_EQ(p.id, "lofi");
  EXPECT_EQ(p.name, "Felt");
  EXPECT_TRUE(p.uses_samples);
  EXPECT_EQ(p.min_release, 0);
  EXPECT_EQ(p.sound, cat::by_id("lofi")->sound);
  EXPECT_EQ(cat::by_id("waves")->selection_policy().min_release, 120);
}

}  // namespace
