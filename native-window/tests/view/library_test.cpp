/*
 * Checks that a reader made once from a live catalog follows its later changes, and that its
 * snapshots turn the library's entries into the view's own records. The reader and a copy of it
 * are made while the catalog is still empty, then a single update fills the catalog. Both must
 * show the result, so making them after the update would no longer prove that they share it.
 */
#include "native-window/src/view/library.h"

#include <gtest/gtest.h>

#include "native-window/src/view/library_source.h"

namespace {

namespace lib = vorn_native_audio::library;
namespace library_view = vorn_native_window::view::library;

TEST(LibraryView, ReadsTheCatalogItSharesAsItChanges) {
  lib::Catalog catalog;
  const library_view::Catalog read = library_view::reading(catalog);
  const library_view::Catalog copy = read;
  EXPECT_EQ(read.snapshot(), library_view::State{});
  // Asked before the update, so that the same reader finding "bell" later shows a change and not a
  // fixed answer.
  EXPECT_FALSE(read.holds("harp"));

  catalog.update([](lib::State& s) {
    s.root = "/lib";
    s.budgets = std::pair<std::uint64_t, std::uint64_t>{10, 20};
    s.notice = lib::Notice{.text = "gone", .serial = 3};
    // The entry is created on first request: "harp" was absent until here. The reference is last
    // used before "bell" is requested below, so it need not survive another entry being added.
    lib::Entry& e = s.entry_for("harp");
    e.status = lib::Status::Error;
    e.playing = true;
    e.stock = true;
    e.generation = 7;
    e.bytes = 5;
    e.errors = {lib::Issue::make("definition.json", "zones[0]", "is broken")};
    e.warnings = {lib::Issue::make("a.wav", std::nullopt, "is quiet")};
    vorn_sound_core::controls::PlayerControl c;
    c.name = "tone";
    c.label = "Tone";
    c.poles = std::pair<std::string, std::string>{"dark", "bright"};
    c.readout = vorn_instrument::compile::MacroReadout{.unit = "Hz", .from = 100, .to = 8000, .exponential = true};
    // The current value differs from the default of 0.25 on purpose, so that the one cannot pass
    // for the other in the check of the controls.
    c.value = 0.9;
    c.default_value = 0.25;
    e.controls = {c};
    s.entry_for("bell").status = lib::Status::Ready;
    s.characters.push_back(lib::CharacterEntry{.id = "glow", .field = "attitude", .name = "Glow",
                                               .description = {}, .words = {"warm"}, .errors = {}});
  });

  // A copy taken before the change reads the same library.
  const library_view::State state = copy.snapshot();
  // Compared with the catalog's own number, so the test does not depend on how far one update
  // advances the revision.
  EXPECT_EQ(state.revision, catalog.revision());
  EXPECT_EQ(read.revision(), catalog.revision());
  EXPECT_EQ(state.root, "/lib");
  EXPECT_EQ(state.budgets, (std::pair<std::uint64_t, std::uint64_t>{10, 20}));
  EXPECT_EQ(state.notice, (library_view::Notice{.text = "gone", .serial = 3}));
  EXPECT_EQ(state.bytes, catalog.snapshot().bytes);
  ASSERT_EQ(state.instruments.size(), 2u);
  const library_view::Entry* harp = state.entry("harp");
  // The entry is reached through a pointer obtained from `state`, so that snapshot is kept in a
  // local that outlives the checks, and a null stops the test before it is dereferenced.
  ASSERT_NE(harp, nullptr);
  EXPECT_EQ(harp->status, library_view::Status::Error);
  EXPECT_TRUE(harp->playing);
  EXPECT_TRUE(harp->stock);
  EXPECT_EQ(harp->generation, 7u);
  // The update sets no origin; this is what the view gives for such an entry.
  EXPECT_EQ(harp->origin, "import");
  // The library's make takes file, path, message, while the view's record lists file, message,
  // path. Naming the fields keeps the two texts from being swapped unnoticed.
  EXPECT_EQ(harp->errors, (std::vector<library_view::Issue>{{.file = "definition.json", .message = "is broken",
                                                      .path = "zones[0]"}}));
  EXPECT_EQ(harp->warnings, (std::vector<library_view::Issue>{{.file = "a.wav", .message = "is quiet", .path = {}}}));
  EXPECT_EQ(harp->controls,
            (std::vector<library_view::Control>{{.name = "tone", .label = "Tone",
                                         .poles = std::pair<std::string, std::string>{"dark", "bright"},
                                         .readout = library_view::Readout{.from = 100, .to = 8000, .unit = "Hz",
                                                                  .exponential = true},
                                         .default_value = 0.25}}));
  EXPECT_EQ(state.entry("bell")->status, library_view::Status::Ready);
  // An unknown id gives null here and false from holds below, and neither lookup is an error.
  EXPECT_EQ(state.entry("drum"), nullptr);
  EXPECT_TRUE(read.holds("bell"));
  EXPECT_FALSE(read.holds("drum"));
  EXPECT_EQ(state.characters, (std::vector<library_view::CharacterEntry>{{.id = "glow", .field = "attitude", .name = "Glow",
                                                                   .description = {}, .words = {"warm"},
                                                                   .errors = {}}}));
}

}  // namespace
