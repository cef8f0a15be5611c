/*
 * Drives the folder watcher one pass at a time and compares the messages it sends. A pass looks at
 * the folders under paths, reports through the Updates channel, and loads a folder once it has
 * been quiet for the settle time. The fixture's stepped clock makes those times exact; one test
 * runs the whole loop on a thread with a real clock instead. The engine's side is played through
 * Shared: rate, generation, used names, reload requests and the stop flag.
 */
#include "native-audio/src/library/watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "native-audio/tests/library/library_support.h"
#include "platform/src/watch/folder_events.h"

namespace vorn_native_audio::library {
namespace {

namespace fs = std::filesystem;
using test::definition;
using test::sine_voice;
using test::TempFolder;
using test::write_file;
using namespace std::chrono_literals;

constexpr std::uint64_t ms = 1'000'000;

// Turns a message into one short line, so a whole pass can be compared as a list of strings. The
// parked suffix tells a definition-only load from a full one, and CharacterFiles shows just its
// count. A new kind of message needs a branch of its own here.
std::string describe(const Update& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, update::Loading>) return "Loading " + m.id;
        if constexpr (std::is_same_v<M, update::Loaded>) {
          return "Loaded " + m.prepared->id + (m.prepared->parked ? " parked" : "");
        }
        if constexpr (std::is_same_v<M, update::Failed>) return "Failed " + m.id;
        if constexpr (std::is_same_v<M, update::Removed>) return "Removed " + m.id;
        if constexpr (std::is_same_v<M, update::CharacterFiles>) {
          return "CharacterFiles " + std::to_string(m.entries.size());
        }
        if constexpr (std::is_same_v<M, update::ChainFiles>) return "ChainFiles";
      },
      message);
}

using Seen = std::vector<std::string>;

// Shared and the channel are held by shared pointer, so a test can change or drain the same
// objects the watcher uses. A test that wants another channel must replace updates before it calls
// make.
class Watching : public ::testing::Test {
 protected:
  TempFolder root;
  Paths paths = Paths::under(root.path);
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::shared_ptr<Updates> updates = std::make_shared<Updates>();
  vorn_platform::SteppedClock clock;
  std::vector<Update> received;

  // A rate of 0 means that no engine is attached and nothing loads, so tests start with one.
  Watching() { shared->rate = 48000; }

  Watcher make(Loaders loaders = {}) { return Watcher(paths, shared, updates, clock, nullptr, {}, loaders); }

  void put(std::string_view id, std::string_view text) { write_file(paths.instruments / id / "definition.json", text); }
  void put_harp() { put("harp", definition("harp", sine_voice)); }

  // Steps the clock, runs one pass, and describes what it sent.
  Seen pass(Watcher& watcher, std::uint64_t step_ms = 0) {
    clock.advance(step_ms * ms);
    watcher.pass();
    Seen out;
    // Empties the channel, so the result holds only what is new since the last call. The text is
    // taken first because the message is then moved into received, where tests find details that
    // the text leaves out.
    while (auto message = updates->try_receive()) {
      out.push_back(describe(*message));
      received.push_back(std::move(*message));
    }
    // The first pass always lists the characters; the tests below look at folders.
    std::erase_if(out, [](const std::string& s) { return s == "CharacterFiles 0"; });
    return out;
  }
};

TEST_F(Watching, ANewFolderLoadsOnceItHasBeenQuietForTheSettleTime) {
  put_harp();
  Watcher watcher = make();
  EXPECT_EQ(pass(watcher), (Seen{"Loading harp"}));
  EXPECT_EQ(pass(watcher, 200), Seen{});
  // 349 ms in all, one short of the 350 ms settle time; the next step reaches it.
  EXPECT_EQ(pass(watcher, 149), Seen{});
  EXPECT_EQ(pass(watcher, 1), (Seen{"Loaded harp parked"})) << "350 ms after it was first seen";
  EXPECT_EQ(pass(watcher, 200), Seen{}) << "current: nothing to do";
}

TEST_F(Watching, AFolderCopiedFileByFileHasOneOutcomeAfterTheCopyStops) {
  Watcher watcher = make();
  Seen all;
  // Each write comes 200 ms after the last, so the 350 ms start over and the folder is announced
  // anew: five times for the extra files and once for the definition. After that the second quiet
  // pass, at 400 ms, loads it.
  for (int i = 0; i < 5; ++i) {
    write_file(paths.instruments / "harp" / ("extra" + std::to_string(i) + ".txt"), std::string(100 * (i + 1), 'x'));
    for (auto& s : pass(watcher, 200)) all.push_back(s);
  }
  put_harp();
  for (auto& s : pass(watcher, 200)) all.push_back(s);
  for (int i = 0; i < 4; ++i) {
    for (auto& s : pass(watcher, 200)) all.push_back(s);
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), "Loading harp"), 6);
  EXPECT_EQ(all.back(), "Loaded harp parked");
  EXPECT_EQ(std::count(all.begin(), all.end(), "Loaded harp parked"), 1);
}

TEST_F(Watching, ACutShortDefinitionIsRetriedAndFailsOnlyAfterTheRetryWindow) {
  put("harp", R"({"format": "vorn.instrument/1", "id": "harp", "voice": {)");
  Watcher watcher = make();
  EXPECT_EQ(pass(watcher), (Seen{"Loading harp"}));
  EXPECT_EQ(pass(watcher, 350), Seen{}) << "a cut-short file may still be being written";
  EXPECT_EQ(pass(watcher, 200), Seen{}) << "the retry waits for the settle time";
  // Passes every 50 ms from 550 ms after the change: the failure is reported
  // by the first attempt at least 4 s after it, and attempts are 350 ms apart.
  std::uint64_t since_change = 550;
  Seen seen;
  while (seen.empty() && since_change < 6000) {
    seen = pass(watcher, 50);
    since_change += 50;
  }
  // Attempts fall at 350 ms, 700 ms and so on; 3850 ms is still inside the 4 s window, so the one
  // at 4200 ms reports. The upper bound allows one interval of 350 ms plus a step of 50.
  EXPECT_EQ(seen, (Seen{"Failed harp"}));
  EXPECT_GE(since_change, 4000u);
  EXPECT_LT(since_change, 4000u + 400u);
  const auto& failed = std::get<update::Failed>(received.back());
  EXPECT_TRUE(failed.failure.retry);
  EXPECT_EQ(pass(watcher, 400), Seen{}) << "a final failure is not loaded again until something changes";

  put("lute", R"({"format": "vorn.instrument/1", "id": "lute"})");
  EXPECT_EQ(pass(watcher), (Seen{"Loading lute"}));
  EXPECT_EQ(pass(watcher, 350), (Seen{"Failed lute"})) << "a complete but wrong definition fails at once";
}

TEST_F(Watching, WithoutAnEngineFoldersAreOnlyAnnounced) {
  shared->rate = 0;
  put_harp();
  Watcher watcher = make();
  EXPECT_EQ(pass(watcher), (Seen{"Loading harp"}));
  EXPECT_EQ(pass(watcher, 1000), Seen{});
  // The folder became quiet long ago, so the first pass with a rate loads it without a second
  // announcement.
  shared->rate = 48000;
  EXPECT_EQ(pass(watcher, 200), (Seen{"Loaded harp parked"}));
}

TEST_F(Watching, AnAttachReloadsEveryFolderOnceAndUsedOnesLoadInFull) {
  put_harp();
  Watcher watcher = make();
  pass(watcher);
  EXPECT_EQ(pass(watcher, 350), (Seen{"Loaded harp parked"}));
  {
    std::lock_guard lock(shared->used_mutex);
    shared->used.insert("harp");
  }
  EXPECT_EQ(pass(watcher, 200), Seen{}) << "being used alone does not reload";
  // A raised generation stands for a newly attached engine, and loaded folders are loaded again.
  // harp is now in used, so it loads in full and isn't parked.
  shared->generation += 1;
  EXPECT_EQ(pass(watcher, 200), (Seen{"Loaded harp"}));
  EXPECT_EQ(pass(watcher, 200), Seen{});
}

TEST_F(Watching, ARequestedReloadLoadsAnUnchangedFolderAndEndsTheWait) {
  put_harp();
  Watcher watcher = make();
  pass(watcher);
  pass(watcher, 350);
  shared->request_reload("harp");
  shared->request_reload("nobody");
  EXPECT_EQ(pass(watcher, 200), (Seen{"Loaded harp parked"}));
  EXPECT_FALSE(shared->reload_pending()) << "the pass took the whole set";

  // The clock stands still: only the poke can end the wait.
  std::thread waiting([&] { watcher.wait(); });
  // May run before the thread has reached wait; the request must count then too, or join would
  // hang.
  shared->request_reload("harp");
  waiting.join();
}

TEST_F(Watching, AChangeDuringTheLoadReportsNothingAndLoadsAgainLater) {
  put_harp();
  static fs::path* harp_folder = nullptr;
  fs::path folder = paths.instruments / "harp";
  harp_folder = &folder;
  static int calls = 0;
  calls = 0;
  Loaders loaders;
  loaders.definition = [](const fs::path& at, std::uint32_t rate, std::uint64_t budget) {
    // Only the first load changes the folder, after the watcher has found it quiet. The result no
    // longer matches the folder and is dropped. The settle time starts again at 350 ms, so 200 and
    // 150 more bring the second load at 700 ms.
    if (calls++ == 0) write_file(*harp_folder / "notes.txt", "changed while loading");
    return load::load_definition(at, rate, budget);
  };
  Watcher watcher = make(loaders);
  pass(watcher);
  EXPECT_EQ(pass(watcher, 350), Seen{});
  EXPECT_EQ(pass(watcher, 200), Seen{}) << "settling again from the change";
  EXPECT_EQ(pass(watcher, 150), (Seen{"Loaded harp parked"}));
  EXPECT_EQ(calls, 2);
}

TEST_F(Watching, FoldersPastTheLimitThatStayFailOnceAndGoneOnesAreRemoved) {
  for (int i = 0; i < 257; ++i) {
    char id[16];
    // Zero padding makes name order equal to number order; i256 is the one past the limit and gets
    // no message at first.
    std::snprintf(id, sizeof id, "i%03d", i);
    fs::create_directories(paths.instruments / id);
  }
  Watcher watcher = make();
  EXPECT_EQ(pass(watcher).size(), 256u) << "the first 256 by name are announced";
  // A folder that sorts first pushes i255 past the limit.
  fs::create_directories(paths.instruments / "a000");
  // a000 and i000 to i254 now fill the 256 places. i255 had been announced and its folder still
  // exists, so it fails instead of being removed.
  const Seen seen = pass(watcher, 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Loading a000"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Failed i255"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Removed i255"), 0);
  // Looks in received because the text leaves out the issues. The iterator must be used before the
  // next pass, which may append to that vector.
  const auto failed = std::find_if(received.begin(), received.end(), [](const Update& u) {
    const auto* f = std::get_if<update::Failed>(&u);
    return f != nullptr && f->id == "i255";
  });
  ASSERT_NE(failed, received.end());
  EXPECT_EQ(std::get<update::Failed>(*failed).failure.issues,
            std::vector{load::Issue::make("definition.json", std::nullopt, beyond_limit_message())});
  const Seen later = pass(watcher, 1);
  EXPECT_EQ(std::count(later.begin(), later.end(), "Failed i255"), 0) << "reported once";

  fs::remove_all(paths.instruments / "i255");
  const Seen gone = pass(watcher, 1);
  EXPECT_EQ(std::count(gone.begin(), gone.end(), "Removed i255"), 1);
  EXPECT_FALSE(watcher.watched().contains("i255"));
  // Frees a place for i256, so the test counts the one message it is after rather than comparing
  // the whole pass.
  fs::remove_all(paths.instruments / "i000");
  const Seen removed = pass(watcher, 1);
  EXPECT_EQ(std::count(removed.begin(), removed.end(), "Removed i000"), 1);
}

TEST_F(Watching, CharactersAreReportedWholeAndChainsOnlyWhenTheyChange) {
  const std::string tick =
      R"({"format": "vorn.character/1", "field": "environment", "id": "tick-room", "name": "Tick", "description": "A tick.", "words": ["dry"], "chain": [{"type": "gain"}]})";
  write_file(paths.characters / "tick-room.json", tick);
  write_file(paths.characters / "deeper" / "other.json", tick);
  write_file(paths.characters / "broken.json.json", "{");
  write_file(paths.chains / "warm.json", "{}");
  Watcher watcher = make();
  watcher.pass();
  auto first = updates->try_receive();
  ASSERT_TRUE(first);
  // Two entries from three files: the one in a subfolder doesn't count. Both .json endings come
  // off the name broken.json.json, and that entry has errors and no document.
  const auto& characters = std::get<update::CharacterFiles>(*first);
  ASSERT_EQ(characters.entries.size(), 2u);
  EXPECT_EQ(characters.entries[0].id, "broken");
  EXPECT_EQ(characters.entries[0].field, "");
  EXPECT_FALSE(characters.entries[0].errors.empty());
  EXPECT_EQ(characters.entries[1].id, "tick-room");
  EXPECT_EQ(characters.entries[1].field, "environment");
  EXPECT_EQ(characters.documents.size(), 1u);
  EXPECT_FALSE(updates->try_receive()) << "the first pass sends no chain change";

  EXPECT_EQ(pass(watcher, 200), Seen{});
  // The number of characters is still 2, but one file name changed, so the whole list is sent
  // again.
  fs::rename(paths.characters / "tick-room.json", paths.characters / "tock.json");
  EXPECT_EQ(pass(watcher, 200), (Seen{"CharacterFiles 2"}));
  write_file(paths.chains / "cold.json", "{}");
  write_file(paths.chains / "notes.txt", "not a chain");
  EXPECT_EQ(pass(watcher, 200), (Seen{"ChainFiles"}));
  write_file(paths.chains / "more.txt", "still not");
  EXPECT_EQ(pass(watcher, 200), Seen{});
}

TEST_F(Watching, AFullChannelGivesUpOnStopAndAClosedOneAtOnce) {
  updates = std::make_shared<Updates>(1);
  Watcher watcher = make();
  // Takes the only place in the channel. The next send finds it full with nobody reading, so stop
  // has to end it; after close, send returns false even with stop cleared.
  EXPECT_TRUE(watcher.send(update::ChainFiles{}));
  shared->stop = true;
  EXPECT_FALSE(watcher.send(update::ChainFiles{}));
  shared->stop = false;
  updates->close();
  EXPECT_FALSE(watcher.send(update::ChainFiles{}));
}

TEST_F(Watching, DroppingTheLibraryMidLoadJoinsAfterTheLoad) {
  put_harp();
  static std::mutex gate_mutex;
  static std::condition_variable gate;
  static bool loading = false;
  static bool release = false;
  loading = release = false;
  Loaders loaders;
  // Holds the load open: it announces itself, then waits for release. The wait gives up the mutex,
  // so the test can take it to see loading and set release.
  loaders.definition = [](const fs::path& at, std::uint32_t rate, std::uint64_t budget) {
    std::unique_lock lock(gate_mutex);
    loading = true;
    gate.notify_all();
    gate.wait(lock, [] { return release; });
    return load::load_definition(at, rate, budget);
  };
  // A real clock: the thread runs its own passes and waits.
  vorn_platform::MonotonicClock real;
  WatchTiming quick;
  quick.settle = 0ns;
  quick.poll_interval = 1ms;
  Watcher watcher(paths, shared, updates, real, nullptr, quick, loaders);
  std::thread thread([w = std::move(watcher)]() mutable { w.run(); });
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate.wait_for(lock, 60s, [] { return loading; }));
  }
  shared->stop = true;
  {
    std::lock_guard lock(gate_mutex);
    release = true;
  }
  gate.notify_all();
  thread.join();
  bool loaded = false;
  while (auto message = updates->try_receive()) loaded = loaded || std::holds_alternative<update::Loaded>(*message);
  EXPECT_TRUE(loaded) << "the running load finished and was delivered";
}

// Events that never name a folder: only a new folder or the periodic sweep
// is walked.
class SilentEvents final : public vorn_platform::watch::FolderEvents {
 public:
  void watch(const std::vector<fs::path>&) override {}
  bool wait(std::chrono::milliseconds) override { return false; }
  // An empty set says that no folder changed, so the watcher has no reason to walk a known one
  // until its sweep.
  std::optional<std::set<std::string>> take_changed() override { return std::set<std::string>{}; }
};

TEST_F(Watching, WhileEventsNameNoFolderAChangeIsFoundByTheSweep) {
  put_harp();
  Watcher watcher(paths, shared, updates, clock, std::make_unique<SilentEvents>());
  EXPECT_EQ(pass(watcher), (Seen{"Loading harp"})) << "a folder not seen before is walked";
  EXPECT_EQ(pass(watcher, 350), (Seen{"Loaded harp parked"}));
  write_file(paths.instruments / "harp" / "notes.txt", "x");
  int passes = 0;
  Seen seen;
  // More than 10 passes of 200 ms means the change went unseen for over 2 s of stepped time; the
  // cap of 100 ends the loop if no sweep comes.
  while (seen.empty() && passes < 100) {
    seen = pass(watcher, 200);
    ++passes;
  }
  EXPECT_EQ(seen, (Seen{"Loading harp"}));
  EXPECT_GT(passes, 10) << "silence was trusted between sweeps";
}

TEST_F(Watching, WithInotifyEveryKindOfChangeIsSeenAtTheNextPass) {
  put_harp();
  const fs::path harp = paths.instruments / "harp";
  write_file(harp / "samples" / "low" / "a.wav", "x");
  Watcher watcher(paths, shared, updates, clock, std::make_unique<vorn_platform::watch::InotifyFolderEvents>());
  EXPECT_EQ(pass(watcher), (Seen{"Loading harp"}));
  EXPECT_EQ(pass(watcher, 350), (Seen{"Loaded harp parked"}));
  EXPECT_EQ(pass(watcher, 200), Seen{});
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The cases build on each other and must keep their order: c.wav goes into the subfolder that
  // the case before made, which shows that a new subfolder is watched too, and readme.txt is
  // removed after it was added. inotify queues an event as the change happens, so the next pass
  // can follow at once in real time.
  const Case cases[] = {
      {"a file rewritten deep inside", [&] { write_file(harp / "samples" / "low" / "a.wav", "xy"); }},
      {"a file added at the top", [&] { write_file(harp / "readme.txt", "x"); }},
      {"a new subfolder with a file", [&] { write_file(harp / "samples" / "high" / "b.wav", "x"); }},
      {"a file added to that new subfolder", [&] { write_file(harp / "samples" / "high" / "c.wav", "x"); }},
      {"a file removed", [&] { fs::remove(harp / "readme.txt"); }},
      {"a subfolder removed", [&] { fs::remove_all(harp / "samples" / "low"); }},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(pass(watcher, 200), (Seen{"Loading harp"})) << c.what;
    EXPECT_EQ(pass(watcher, 350), (Seen{"Loaded harp parked"})) << c.what;
  }
}

}  // namespace
}  // namespace vorn_native_audio::library
