// The library end to end in a temporary folder: the real watcher thread at
// the desktop's timing, the host over a synchronous renderer, ticks run on
// the test's thread until a condition holds (waits are capped, nothing is
// timed).
#include "native-audio/src/library/library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/host.h"
#include "native-audio/tests/library/library_support.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::library {
namespace {

namespace fs = std::filesystem;
using control::Host;
using control::instrument_host::Choice;
using control::instrument_host::Custom;
using test::definition;
using test::sine_voice;
using test::TempFolder;
using test::write_file;
using namespace std::chrono_literals;

constexpr auto patience = 60s;


class LibraryRun : public ::testing::Test {
 protected:
  TempFolder root;
  Paths paths = Paths::under(root.path);
  std::optional<vorn_test::host::Rig> rig;
  std::optional<Library> library;

  void SetUp() override {
    fs::create_directories(paths.instruments);
    fs::create_directories(paths.characters);
    auto made = vorn_test::host::make();
    ASSERT_TRUE(made.has_value()) << made.error();
    rig.emplace(std::move(*made));
    auto started = Library::start(paths, desktop_instrument_budget, desktop_library_budget);
    ASSERT_TRUE(started.has_value()) << started.error();
    library.emplace(std::move(*started));
  }

  Host& host() { return *rig->host; }

  // One control tick: the renderer's buffer, the host's tick, then the library.
  void tick() {
    rig->render();
    (void)host().pump(host().now());
    library->pump(host());
  }
  // Ticks until `done`; false after the patience ran out.
  bool until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      tick();
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  State state() const { return library->catalog().snapshot(); }
  const Entry* entry(const State& s, std::string_view id) const { return s.entry(id); }
  bool shows(std::string_view id, Status status) {
    const State s = state();
    const Entry* e = s.entry(id);
    return e != nullptr && e->status == status;
  }
  void put(std::string_view id, std::string_view name = "Mine") {
    std::string text = definition(id, sine_voice);
    if (name != "Mine") text.replace(text.find("\"Mine\""), 6, "\"" + std::string(name) + "\"");
    write_file(paths.instruments / id / "definition.json", text);
  }
};

TEST_F(LibraryRun, BeforeAnEngineOnlyLoadingShowsThenTheSuiteInstallsFirst) {
  put("harp");
  ASSERT_TRUE(until([&] { return state().entry("harp") != nullptr && host().seams().character_sets > 0; }));
  for (int i = 0; i < 50; ++i) tick();
  {
    const State s = state();
    ASSERT_EQ(s.instruments.size(), 1u) << "no stock instrument before an engine";
    EXPECT_EQ(s.instruments[0].status, Status::Loading);
    EXPECT_EQ(s.budgets, (std::pair{desktop_instrument_budget, desktop_library_budget}));
    EXPECT_EQ(s.root, paths.root);
  }
  // The watcher's first listing of the characters folder.
  const std::uint64_t published = host().seams().character_sets;
  EXPECT_EQ(published, 1u);

  library->attach(vorn_test::host::rate);
  tick();
  EXPECT_TRUE(library->suite().empty());
  EXPECT_EQ(host().seams().character_sets, published + 1) << "a full suite publishes the characters again";
  EXPECT_EQ(host().seams().rack_changes, 1u);
  EXPECT_EQ(host().seams().rack_folder, paths.root / "chains");
  EXPECT_EQ(host().library().folder, paths.instruments);
  ASSERT_TRUE(until([&] { return shows("harp", Status::Ready); }));
  const State s = state();
  ASSERT_EQ(s.instruments.size(), vorn_instrument::suite::count + 1);
  for (std::size_t i = 0; i < vorn_instrument::suite::count; ++i) {
    EXPECT_EQ(s.instruments[i].id, vorn_instrument::suite::ids[i]);
    EXPECT_TRUE(s.instruments[i].stock);
    // No track plays them: each is installed parked.
    EXPECT_TRUE(host().library().parked.contains(s.instruments[i].id)) << s.instruments[i].id;
  }
  EXPECT_EQ(s.instruments.back().id, "harp");
  EXPECT_EQ(host().seams().character_sets, published + 1);

  // The status file follows the revision, and only a new one rewrites it.
  ASSERT_TRUE(until([&] { return library->last_written() == state().revision; }));
  const fs::path status = paths.root / "library-status.json";
  const auto before = fs::last_write_time(status);
  fs::last_write_time(status, before - 1h);
  for (int i = 0; i < 20; ++i) tick();
  EXPECT_EQ(fs::last_write_time(status), before - 1h) << "nothing changed: no rewrite";
}

TEST_F(LibraryRun, AStockInstrumentTheHostIsTooBusyForInstallsOnALaterTickAlone) {
  ASSERT_TRUE(until([&] { return host().seams().character_sets > 0; }));
  const std::uint64_t published = host().seams().character_sets;
  library->attach(vorn_test::host::rate);
  // In use, the bass is installed with its plan, which needs queue room;
  // the others are parked and need none.
  ASSERT_TRUE(host().select_instrument(Choice(Custom{"vorn-bass"})));
  while (host().port().commands().available() > 0) ASSERT_TRUE(host().port().commands().sustain(false));
  library->pump(host());
  EXPECT_EQ(library->suite(), IdSet{"vorn-bass"});
  EXPECT_FALSE(host().library().entries.contains("vorn-bass"));
  EXPECT_TRUE(host().library().parked.contains("vorn-piano"));
  EXPECT_EQ(host().seams().character_sets, published + 1);
  for (int i = 0; i < 3; ++i) library->pump(host());
  EXPECT_EQ(library->suite(), IdSet{"vorn-bass"}) << "still busy, still waiting";

  // The renderer empties the queue: the next tick installs it, and only it.
  tick();
  EXPECT_TRUE(library->suite().empty());
  EXPECT_TRUE(host().library().entries.contains("vorn-bass"));
  EXPECT_EQ(host().seams().character_sets, published + 1) << "the characters are not published again";
  ASSERT_TRUE(until([&] { return shows("vorn-bass", Status::Ready); }));
}

TEST_F(LibraryRun, ARemovalTheHostCannotCarryOutWaitsAndALoadCancelsIt) {
  library->attach(vorn_test::host::rate);
  put("harp");
  ASSERT_TRUE(until([&] { return shows("harp", Status::Ready); }));
  ASSERT_TRUE(host().select_instrument(Choice(Custom{"harp"})));
  ASSERT_TRUE(until([&] { return host().library().entries.contains("harp"); }));

  // With the queue full the plan cannot be removed: the entry stays.
  const auto fill = [&] {
    while (host().port().commands().available() > 0) ASSERT_TRUE(host().port().commands().sustain(false));
  };
  fill();
  fs::remove_all(paths.instruments / "harp");
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!library->deferred().contains("harp") && std::chrono::steady_clock::now() < end) {
    library->pump(host());
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(library->deferred().contains("harp"));
  EXPECT_NE(state().entry("harp"), nullptr) << "kept until the host lets it go";
  for (int i = 0; i < 5; ++i) library->pump(host());
  EXPECT_TRUE(library->deferred().contains("harp")) << "tried again every tick";

  // The folder comes back before the host let go: the removal is cancelled.
  put("harp", "Harp");
  while (library->deferred().contains("harp") && std::chrono::steady_clock::now() < end) {
    library->pump(host());
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(library->deferred().contains("harp"));
  ASSERT_TRUE(until([&] { return shows("harp", Status::Ready) && state().entry("harp")->name == "Harp"; }));

  // A later removal the host can carry out goes at once.
  fs::remove_all(paths.instruments / "harp");
  ASSERT_TRUE(until([&] { return state().entry("harp") == nullptr; }));
  EXPECT_FALSE(host().library().entries.contains("harp"));
}

TEST_F(LibraryRun, AnInstrumentWaitingForAPlanSlotLoadsAgainOnceARemovalFreesOne) {
  library->attach(vorn_test::host::rate);
  put("bell");
  ASSERT_TRUE(until([&] { return shows("bell", Status::Ready); }));
  ASSERT_TRUE(host().select_instrument(Choice(Custom{"bell"})));
  ASSERT_TRUE(until([&] { return host().library().entries.contains("bell"); }));

  // Instruments put straight to the host take every other slot. From here
  // the host's own tick, which would park the unused ones, does not run.
  const auto quiet_tick = [&] {
    rig->render();
    library->pump(host());
  };
  for (int i = 1; i < 12; ++i) {
    const std::string id = "own-" + std::to_string(i);
    const auto made = host().put_instrument(id, definition(id, sine_voice));
    ASSERT_TRUE(made.has_value()) << id << ": " << made.error();
    rig->render();
  }
  // Selected at once, the harp is in use before the watcher loads it.
  put("harp", "Harp");
  ASSERT_TRUE(host().select_instrument(Choice(Custom{"harp"})));
  quiet_tick();
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!library->waiting().contains("harp") && std::chrono::steady_clock::now() < end) {
    quiet_tick();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(library->waiting().contains("harp"));
  {
    const State s = state();
    ASSERT_NE(s.entry("harp"), nullptr);
    EXPECT_EQ(s.entry("harp")->status, Status::Error);
    ASSERT_EQ(s.entry("harp")->errors.size(), 1u);
    EXPECT_EQ(s.entry("harp")->errors[0].message, capacity_text());
  }

  // The bell's folder goes: its slot is freed and the harp, its folder
  // untouched, is loaded again and takes it. The host's tick may run again:
  // it parks unused instruments but never brings back one it does not hold.
  fs::remove_all(paths.instruments / "bell");
  ASSERT_TRUE(until([&] { return shows("harp", Status::Ready) && state().entry("bell") == nullptr; }));
  EXPECT_TRUE(host().library().entries.contains("harp"));
  EXPECT_TRUE(library->waiting().empty());
}

TEST_F(LibraryRun, FallenBackInstrumentsPostANoticeWithTheNextSerialEachTime) {
  library->attach(vorn_test::host::rate);
  put("harp", "Harp");
  ASSERT_TRUE(until([&] { return shows("harp", Status::Ready); }));
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_FALSE(state().notice.has_value()) << "only fallen-back instruments post one";
  // What a load refused for want of a plan slot shows.
  EXPECT_EQ(capacity_text(),
            "VORN plays up to 12 instruments at once and that many are in use now (tracks, the selection, the drum "
            "kit); this one loads as soon as one of them is no longer used.");
  for (const std::uint64_t serial : {1u, 2u}) {
    host().library().missing = {"harp", "gone-one"};
    tick();
    ASSERT_TRUE(state().notice.has_value());
    EXPECT_EQ(state().notice->serial, serial);
    EXPECT_EQ(state().notice->text, missing_notice(std::vector<std::string>{"Harp", "gone-one"}));
    EXPECT_TRUE(host().library().missing.empty());
  }
}

TEST_F(LibraryRun, RefusedCharactersStillListWithTheRefusalAsTheirError) {
  host().seams().refuse_characters = "Those characters cannot be used.";
  write_file(paths.characters / "warm.json",
             R"({"format": "vorn.character/1", "id": "warm", "field": "attitude", "name": "Warm", "chain": [{"type": "gain"}]})");
  ASSERT_TRUE(until([&] { return !state().characters.empty(); }));
  const State s = state();
  ASSERT_EQ(s.characters.size(), 1u);
  EXPECT_EQ(s.characters[0].id, "warm");
  ASSERT_FALSE(s.characters[0].errors.empty());
  EXPECT_EQ(s.characters[0].errors.back().file, "warm.json");
  EXPECT_EQ(s.characters[0].errors.back().message, "Those characters cannot be used.");
  EXPECT_EQ(host().seams().character_sets, 0u);

  // Accepted, the host has the signature characters first.
  host().seams().refuse_characters.reset();
  write_file(paths.characters / "warm.json",
             R"({"format": "vorn.character/1", "id": "warm", "field": "attitude", "name": "Warmer", "chain": [{"type": "gain"}]})");
  ASSERT_TRUE(until([&] { return host().seams().character_sets > 0; }));
  const auto signature = vorn_instrument::signature_characters();
  ASSERT_GE(host().seams().characters.size(), signature.size());
  EXPECT_EQ(host().seams().characters.front(), signature.front());
  EXPECT_EQ(character_documents(paths).size(), host().seams().characters.size());
}

TEST_F(LibraryRun, ReadersOnOtherThreadsSeeRevisionsGrowAndEntriesSorted) {
  const Catalog catalog = library->catalog();
  std::atomic<bool> stop{false};
  std::atomic<bool> ordered{true};
  std::atomic<std::uint64_t> reads{0};
  std::thread shell([&] {
    std::uint64_t last = 0;
    while (!stop.load()) {
      const State s = catalog.snapshot();
      if (s.revision < last) ordered = false;
      last = s.revision;
      for (std::size_t i = 1; i < s.instruments.size(); ++i) {
        const auto rank = [](const Entry& e) {
          return std::pair{vorn_instrument::suite::suite_position(e.id).value_or(99), e.id};
        };
        if (!(rank(s.instruments[i - 1]) < rank(s.instruments[i]))) ordered = false;
      }
      ++reads;
    }
  });
  library->attach(vorn_test::host::rate);
  for (const char* id : {"zither", "harp", "bell"}) put(id);
  const bool ready = until([&] { return shows("zither", Status::Ready) && shows("bell", Status::Ready); });
  fs::remove_all(paths.instruments / "harp");
  const bool gone = until([&] { return state().entry("harp") == nullptr && reads.load() > 10; });
  stop = true;
  shell.join();
  EXPECT_TRUE(ready);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(ordered.load());
}

}  // namespace
}  // namespace vorn_native_audio::library
