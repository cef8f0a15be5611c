/*
 * Checks whether an instrument id may be chosen, how a catalog snapshot becomes the page's state,
 * and that a start prepares its data folder. The first two tests fill a catalog through `update`
 * and pass on a reading or a snapshot of it. The third works on a temporary folder, and no state
 * is shared between the tests.
 */
#include "desktop/src/library/library.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "native-window/src/view/library_source.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace lib = vorn_native_window::view::library::published;

TEST(LibraryChoice, EngineInstrumentsNeedNoLibrary) {
  EXPECT_TRUE(vorn_desktop::library::choice(nullptr, "rhodes"));
  EXPECT_EQ(vorn_desktop::library::choice(nullptr, "Not An Id!").error(), "Unknown instrument");
  lib::Catalog catalog;
  // The reading is taken while the catalog is empty and still finds `harp` after the update below,
  // so it follows the catalog and is no copy of it.
  const auto read = vorn_native_window::view::library::reading(catalog);
  EXPECT_EQ(vorn_desktop::library::choice(&read, "harp").error(), "No library instrument is called 'harp'.");
  catalog.update([](lib::State& s) { s.entry_for("harp"); });
  EXPECT_TRUE(vorn_desktop::library::choice(&read, "harp"));
}

TEST(LibraryState, CopiesTheCatalogWithItsBudgetsOrTheDefaults) {
  lib::State s;
  s.root = "/lib";
  s.revision = 4;
  auto& harp = s.entry_for("harp");
  harp.status = lib::Status::Error;
  harp.errors.push_back(lib::Issue::make("definition.json", std::nullopt, "It broke."));
  // The catalog ends with the call, so what comes back is a snapshot that outlives it.
  const auto view_of = [](const lib::State& state) {
    lib::Catalog catalog;
    catalog.update([&](lib::State& into) { into = state; });
    return vorn_native_window::view::library::reading(catalog).snapshot();
  };
  auto page = vorn_desktop::library::state(view_of(s));
  // Without budgets in the state the defaults apply: 384 × 1024 × 1024 = 402653184 and 1024 × 1024
  // × 1024 = 1073741824.
  EXPECT_EQ(page.instrument_budget, 402653184u);
  EXPECT_EQ(page.library_budget, 1073741824u);
  EXPECT_EQ(page.root, "/lib");
  ASSERT_EQ(page.instruments.size(), 1u);
  EXPECT_EQ(page.instruments[0].status, vorn_desktop_protocol::LibraryStatus::Error);
  EXPECT_EQ(page.instruments[0].errors[0].message, "It broke.");
  // The pair's first number is the instrument budget, the second the library budget.
  s.budgets = std::pair<std::uint64_t, std::uint64_t>{1, 2};
  s.notice = lib::Notice{"Gone.", 3};
  page = vorn_desktop::library::state(view_of(s));
  EXPECT_EQ(page.instrument_budget, 1u);
  ASSERT_TRUE(page.notice);
  EXPECT_EQ(page.notice->serial, 3u);
}

TEST(LibraryStart, MakesItsFoldersAndRuns) {
  vorn_test::TempFolder data;
  auto started = vorn_desktop::library::start(data.path);
  ASSERT_TRUE(started);
  const auto folders = vorn_native_window::view::library::folders(data.path);
  EXPECT_TRUE(std::filesystem::is_directory(folders.instruments));
  EXPECT_TRUE(std::filesystem::is_directory(folders.characters));
}

}  // namespace
