/*
 * Drives the settings and loop records against a scripted host and checks the files, reports and
 * status they leave behind. A test puts its files in place, starts a Session, changes the host and
 * then pumps with a time it chooses. Pumps carry host changes to the records and bring in what the
 * writer threads have finished, so nothing shows in the host or the status until one runs. Save
 * delays count in the pumped time, while waits for the writers are bounded by the real clock. The
 * settings record is at index 0 and the loop record at index 1 throughout.
 */
#include "native-window/src/persistence/persistence.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "native-window/src/persistence/loop_file_lock.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/hostile_files.h"
#include "native-window/tests/persistence/scripted_host.h"
#include "native-window/tests/songs/fixture.h"

namespace {

using namespace persistence_test;
using lp::Persistence;
using vorn_test::TempFolder;
namespace fs = std::filesystem;
namespace json = vorn_base::json;

// The records are destroyed before the host they were started on. Tests declare their TempFolder
// ahead of the Session, so the folder outlives the records too.
struct Session {
  ScriptedHost host;
  std::vector<Persistence> records;
  vorn_native_audio::lifecycle::Lifecycle lifecycle = vorn_native_audio::lifecycle::Lifecycle::make();

  // True starts the settings record and false the loop record; the push order fixes the indices
  // the tests use.
  void start(const fs::path& data) {
    records.push_back(Persistence::start_record(data, host, true).with_session(vorn_native_window::view::lifecycle::Lifecycle(lifecycle)));
    records.push_back(Persistence::start_record(data, host, false).with_session(vorn_native_window::view::lifecycle::Lifecycle(lifecycle)));
  }
  void pump(double now) { Persistence::pump_records(records, &host, now); }
  // Pumps at `now` until `done`, giving the writers up to 30 s.
  bool pump_until(double now, const std::function<bool()>& done) {
    // The real clock limits the wait while `now` stays put, so a delay cannot run out just because
    // a writer is slow.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      pump(now);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool loaded(double now) {
    return pump_until(now, [this] { return !Persistence::combined_status(records).loading; });
  }
  // A failed write settles as well as a good one, so a true result does not mean the file was
  // written; callers check the error or the file next.
  bool settled(double now) {
    return pump_until(now, [this] { return !Persistence::combined_status(records).pending; });
  }
  lp::StorageStatus status() const { return Persistence::combined_status(records); }
  Persistence& loop() { return records[1]; }
  Value report(std::size_t i) const { return records[i].report(); }
};

// A missing counter reads as 99, which matches none of the counts expected here, so a renamed key
// cannot pass as a zero.
std::uint64_t number(const Value& report, const char* key) { return json::find_u64(report, key).value_or(99); }

TEST(Persistence, LabelsWhileLoadingThenAutosave) {
  TempFolder dir;
  Session s;
  s.start(dir.path);
  // The loading labels are certain to show because no pump has run since the start, even if the
  // writers have already finished reading.
  EXPECT_EQ(s.records[0].status().label, "Loading preferences\u2026");
  EXPECT_EQ(s.records[1].status().label, "Loading loop\u2026");
  EXPECT_EQ(s.status().label, "Loading session\u2026");
  EXPECT_FALSE(Persistence::admit_suite_adoption(s.records, s.host));
  ASSERT_TRUE(s.loaded(0));
  EXPECT_TRUE(Persistence::admit_suite_adoption(s.records, s.host));
  EXPECT_TRUE(s.host.adopted);
  EXPECT_EQ(s.status().label, "Autosave on");
  EXPECT_TRUE(json::find_bool(s.report(1), "savedLatest").value_or(false));
  EXPECT_FALSE(fs::exists(dir / "current-loop.json"));
  // With no records at all there is nothing to save to, and the label says so.
  EXPECT_EQ(Persistence::combined_status({}).label, "Session only");
}

TEST(Persistence, ABurstOfChangesSavesOnceAfterItsLastChange) {
  TempFolder dir;
  Session s;
  s.start(dir.path);
  ASSERT_TRUE(s.loaded(0));
  // The edits give pitches 60, 62 and 64, and each pump that sees one moves the deadline on. The
  // last is seen at 0.4, so one save falls due at 0.8 and holds 64; at 0.79 nothing has started.
  for (double t : {0.0, 0.2, 0.4}) {
    s.host.edit(60 + t * 10);
    s.pump(t);
  }
  s.pump(0.79);
  EXPECT_EQ(s.loop().in_flight(), 0u);
  EXPECT_EQ(s.loop().deadline(), 0.4 + lp::save_delay);
  s.pump(0.8);
  EXPECT_EQ(s.loop().in_flight(), 1u);
  EXPECT_EQ(s.status().label, "Saving\u2026");
  ASSERT_TRUE(s.settled(0.8));
  const Value report = s.report(1);
  EXPECT_EQ(number(report, "prepared"), 1u);
  EXPECT_EQ(number(report, "written"), 1u);
  EXPECT_EQ(songs_test::pitch_of(songs_test::load(dir / "current-loop.json")), 64);
  EXPECT_EQ(s.status().label, "Saved locally");
  std::vector<std::string> keys;
  for (const auto& [key, _] : report.items()) keys.push_back(key);
  // The key names and their order are both pinned, so adding, renaming or moving a report field
  // means changing this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "restored", "prepared", "written", "removed", "failures",
                                            "discarded", "held", "pending", "queuedTickets", "threadJoined",
                                            "readError", "writeError", "savedLatest", "setAside"}));
}

TEST(Persistence, AtMostEightSavesAreInFlight) {
  TempFolder dir;
  Session s;
  s.start(dir.path);
  ASSERT_TRUE(s.loaded(0));
  double t = 1;
  {
    // The writer's commit waits on the loop file, so nothing completes.
    const auto guard = lp::loop_file_lock();
    // Each edit is seen at t and due before the pump at t + 0.5. The first eight saves are handed
    // over and stay in flight; the ninth finds no room and keeps its deadline.
    for (int i = 0; i < 9; ++i, t += 1) {
      s.host.edit(50 + i);
      s.pump(t);
      s.pump(t + 0.5);
    }
    EXPECT_EQ(s.loop().in_flight(), lp::most_in_flight);
    EXPECT_TRUE(s.loop().deadline());
  }
  // The lock is released at the end of the block above, so replies come in and make room for the
  // ninth save, already overdue at this time.
  ASSERT_TRUE(s.pump_until(t, [&] { return !s.loop().deadline(); }));
  ASSERT_TRUE(s.settled(t));
  // Waiting saves are neither merged nor dropped: all nine are written in order, and the file ends
  // with the last pitch, 50 + 8.
  EXPECT_EQ(number(s.report(1), "written"), 9u);
  EXPECT_EQ(songs_test::pitch_of(songs_test::load(dir / "current-loop.json")), 58);
}

TEST(Persistence, ALoopStoredWhileTheHostHasMusicWaitsUntilCleared) {
  TempFolder dir;
  Value stored = songs_test::song(70);
  json::set(stored, "bpm", Value(90));
  json::set(stored, "mix", json::parse(R"({"scene":{"a":1}})").value());
  songs_test::put(dir / "current-loop.json", stored);
  Session s;
  s.host.edit(50);
  s.start(dir.path);
  const std::string waiting =
      "Your saved song is waiting: VORN had music before it loaded. Clear all to load it; nothing is saved until then.";
  ASSERT_TRUE(s.pump_until(0, [&] { return s.status().error == waiting; }));
  EXPECT_EQ(s.status().label, "Not saved");
  s.host.edit(51);
  // The changed music gets no deadline while the stored song waits, so that song cannot be
  // overwritten.
  s.pump(0.1);
  EXPECT_FALSE(s.loop().deadline());
  s.host.clear();
  s.pump(0.2);
  // The exact log pins the restore order: the scene from the stored mix, then the loop, then its
  // tempo.
  EXPECT_EQ(s.host.log, (std::vector<std::string>{"set_song_scene {\"a\":1}", "load_loop", "set_loop_tempo 90"}));
  EXPECT_TRUE(json::find_bool(s.report(1), "restored").value_or(false));
  EXPECT_EQ(s.status().error, std::nullopt);
}

TEST(Persistence, RetryingAHeldLoopSetsItAsideAndSavesTheCurrentMusic) {
  TempFolder dir;
  songs_test::put(dir / "current-loop.json", songs_test::song(70));
  Session s;
  s.host.edit(52);
  s.start(dir.path);
  ASSERT_TRUE(s.pump_until(0, [&] { return json::find_bool(s.report(1), "held").value_or(false); }));
  // Retrying a held loop gives up on restoring it: the stored file is moved aside and the host's
  // music is planned for saving.
  s.loop().retry(1);
  ASSERT_TRUE(s.pump_until(1, [&] { return s.loop().deadline().has_value(); }));
  // The delay counts from the retry at 1. The wait above pumps at 1 too, so the save cannot start
  // before this check.
  EXPECT_EQ(s.loop().deadline(), 1 + lp::save_delay);
  ASSERT_TRUE(s.settled(2));
  EXPECT_EQ(songs_test::pitch_of(songs_test::load(dir / "current-loop.json")), 52);
  const auto cleared = songs_test::names_in(dir / "songs" / "cleared");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_TRUE(cleared[0].starts_with("current-loop-") && cleared[0].ends_with("-unrestored.json")) << cleared[0];
  EXPECT_EQ(songs_test::pitch_of(songs_test::load(dir / "songs" / "cleared" / cleared[0])), 70);
}

// The damaged records a crash, a full disk, another program or a hostile
// user can leave. Each is kept aside (never deleted) and the next change is
// saved; one that reads is used.
struct Damaged {
  // The name labels the failure trace. `place` creates the damaged record at the given path and
  // returns false if it could not, which ends the test.
  const char* name;
  std::function<bool(const fs::path& file)> place;
};

std::vector<Damaged> damaged_kinds() {
  // The text is moved into the returned lambda, which outlives this call.
  auto bytes = [](std::string text) {
    return [text = std::move(text)](const fs::path& file) {
      vorn_test::write_file(file, text);
      return true;
    };
  };
  // Texts with a zero byte inside pass their length, because a std::string built from a bare
  // literal would stop at that byte. The 24 covers the whole object, closing brace included.
  std::vector<Damaged> kinds = {
      {"truncated", bytes(R"({"instrument": "organ", "bpm)")},
      {"garbage", bytes(std::string("\0garbage", 8))},
      {"twenty_mebibytes", bytes("{\"pad\": \"" + std::string(20u << 20, 'x') + "\"}")},
      {"deep", bytes(std::string(100000, '['))},
      {"nan", bytes(R"({"bpm": NaN})")},
      {"huge_number", bytes(R"({"bpm": 1e999})")},
      {"top_level_array", bytes("[1,2,3]")},
      {"wrong_types", bytes(R"({"instrument": 5, "bpm": "fast", "tracks": "none"})")},
      {"duplicate_keys", bytes(R"({"instrument": "organ", "instrument": "piano"})")},
      {"nul_inside", bytes(std::string("{\"instrument\": \"org\0an\"}", 24))},
      {"byte_order_mark", bytes("\xEF\xBB\xBF{}")},
      {"link_to_a_file", [](const fs::path& file) {
         // The target lies one level above the data folder and holds a valid empty object, so what
         // is tested is the link and not its content.
         vorn_test::write_file(file.parent_path().parent_path() / "elsewhere.json", "{}");
         return ::symlink("../elsewhere.json", file.c_str()) == 0;
       }},
  };
  for (const vorn_test::Hostile kind : vorn_test::hostile_kinds) {
    // Only the pointer is kept, so the name must live as long as the list.
    kinds.push_back({vorn_test::hostile_name(kind).data(),
                     [kind](const fs::path& file) { return vorn_test::place_hostile(file, kind); }});
  }
  return kinds;
}

TEST(Persistence, ADamagedRecordIsKeptAsideAndTheNextChangeIsSaved) {
  for (const bool preferences : {true, false}) {
    const std::string file_name = preferences ? "settings.json" : "current-loop.json";
    for (const Damaged& kind : damaged_kinds()) {
      SCOPED_TRACE(file_name + " " + kind.name);
      TempFolder root;
      // The record folder is a subfolder so that the link case has a place beside it, still inside
      // the temporary root, for its target.
      const fs::path dir = root / "data";
      fs::create_directories(dir);
      ASSERT_TRUE(kind.place(dir / file_name));
      Session s;
      s.start(dir);
      ASSERT_TRUE(s.loaded(0));
      const std::size_t record = preferences ? 0 : 1;
      const Value report = s.report(record);
      const auto status = s.status();
      EXPECT_EQ(status.error, std::nullopt);
      EXPECT_TRUE(report.at("readError").is_null()) << json::dump(report);
      const bool restored = json::find_bool(report, "restored").value_or(false);
      const auto cleared = songs_test::names_in(dir / "songs" / "cleared");
      // Either outcome is accepted, but it must be consistent: a restored record leaves nothing in
      // songs/cleared, and any other leaves exactly one file there and a notice giving the reason.
      if (restored) {
        EXPECT_TRUE(cleared.empty());
      } else {
        const auto why = json::find_str(report, "setAside");
        ASSERT_TRUE(why) << json::dump(report);
        // Kept, under the record's own name, and said so.
        ASSERT_EQ(cleared.size(), 1u);
        EXPECT_TRUE(cleared[0].starts_with(std::string(preferences ? "settings-" : "current-loop-"))) << cleared[0];
        EXPECT_TRUE(why->ends_with(" It is kept in songs/cleared, and VORN started without it.")) << *why;
        EXPECT_EQ(status.notice, std::string(*why));
      }

      if (preferences) {
        // Raising the revision is enough to make the settings count as changed; no value needs to
        // differ.
        ++s.host.settings_rev;
      } else {
        s.host.edit(67);
      }
      // The change is seen at 0.1, so settling at 1 is past its delay.
      s.pump(0.1);
      ASSERT_TRUE(s.settled(1)) << json::dump(s.report(record));
      EXPECT_EQ(json::find_u64(s.report(record), "written"), 1u) << json::dump(s.report(record));
      EXPECT_EQ(s.status().error, std::nullopt);
      const auto saved = songs_test::load(dir / file_name);
      ASSERT_TRUE(saved && saved->is_object());
      if (!preferences) {
        EXPECT_EQ(songs_test::pitch_of(saved), 67);
      }
    }
  }
}

TEST(Persistence, ClosingWithAnUnsavedChangeNeedsADecisionUntilARetryWrites) {
  TempFolder dir;
  Session s;
  s.start(dir.path);
  ASSERT_TRUE(s.loaded(0));
  // A folder at the file's own path makes the write fail while the rest of the data folder stays
  // writable.
  fs::create_directories(dir / "current-loop.json");
  s.host.edit(55);
  s.pump(0);
  ASSERT_TRUE(s.settled(0.5));
  EXPECT_EQ(s.status().error, "Song: The saved current-loop.json path is not a regular file.");
  EXPECT_TRUE(s.status().can_retry);
  s.lifecycle.close();
  EXPECT_TRUE(s.status().needs_decision);
  // The failed change is still unsaved, so the record will not close until a retry writes it or
  // the user discards it.
  EXPECT_FALSE(s.loop().close_if_ready());
  fs::remove_all(dir / "current-loop.json");
  // Retry and wait both run at time 1, so the retried write does not sit out the delay again.
  s.loop().retry(1);
  ASSERT_TRUE(s.settled(1));
  EXPECT_FALSE(s.status().needs_decision);
  EXPECT_TRUE(s.pump_until(1, [&] { return s.records[0].close_if_ready() && s.loop().close_if_ready(); }));
  EXPECT_TRUE(json::find_bool(s.report(1), "threadJoined").value_or(false));
  EXPECT_EQ(songs_test::pitch_of(songs_test::load(dir / "current-loop.json")), 55);
}

TEST(Persistence, DiscardingDropsQueuedWorkAndCloses) {
  TempFolder dir;
  Session s;
  s.start(dir.path);
  ASSERT_TRUE(s.loaded(0));
  s.host.edit(56);
  // This pump plans a save for the edit, and the discard comes before it is due.
  s.pump(0);
  s.lifecycle.discard_unsaved();
  s.pump(0.1);
  EXPECT_FALSE(s.loop().deadline());
  EXPECT_FALSE(s.status().needs_decision);
  // Pumping at 1 is past the dropped deadline, so a save that had survived the discard would leave
  // the file checked for below.
  EXPECT_TRUE(s.pump_until(1, [&] { return s.records[0].close_if_ready() && s.loop().close_if_ready(); }));
  EXPECT_FALSE(fs::exists(dir / "current-loop.json"));
  EXPECT_TRUE(json::find_bool(s.report(1), "discarded").value_or(false));
}

TEST(Persistence, WritersAreNamedAndHoldTheirLocksUntilClosed) {
  TempFolder dir;
  Session s;
  s.start(dir.path);
  ASSERT_TRUE(s.loaded(0));
  std::vector<std::string> names;
  // Linux lists each thread of the process here, and its comm file ends in a newline. Thread names
  // are limited to 15 characters, which both names below fill exactly, so a longer one would not
  // fit.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = vorn_test::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "vorn-preference"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "vorn-loop-files"), names.end());
  // Tries the lock from another process without waiting: 1 means it is held, 0 that it was free,
  // and -1 that the command did not exit normally.
  auto flock_status = [&](const char* lock) {
    const int status = std::system(("flock -n " + vorn_test::quoted(dir / lock) + " true").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(flock_status("current-loop.lock"), 1);
  EXPECT_EQ(flock_status("settings.lock"), 1);
  ASSERT_TRUE(s.pump_until(0, [&] { return s.records[0].close_if_ready() && s.loop().close_if_ready(); }));
  EXPECT_EQ(flock_status("current-loop.lock"), 0);
  EXPECT_EQ(flock_status("settings.lock"), 0);
}

TEST(Persistence, ForcingSavesWithoutTheDelayRetriesAFailedWriteAndLeavesAHeldLoopHeld) {
  TempFolder dir;
  Session s;
  s.start(dir.path);
  ASSERT_TRUE(s.loaded(0));
  s.host.edit(58);
  s.pump(0);
  // Forcing brings the deadline from the end of the delay to the given time.
  s.loop().force(0.1);
  EXPECT_EQ(s.loop().deadline(), 0.1);
  // The folder goes in before the next pump, which is the one that starts the save, so the forced
  // write fails.
  fs::create_directories(dir / "current-loop.json");
  ASSERT_TRUE(s.settled(0.1));
  ASSERT_TRUE(s.status().error);
  fs::remove_all(dir / "current-loop.json");
  // After a failed write, forcing tries again with no new edit from the host.
  s.loop().force(1);
  ASSERT_TRUE(s.settled(1));
  EXPECT_EQ(s.status().error, std::nullopt);
  EXPECT_EQ(songs_test::pitch_of(songs_test::load(dir / "current-loop.json")), 58);

  TempFolder held_dir;
  songs_test::put(held_dir / "current-loop.json", songs_test::song(70));
  Session held;
  held.host.edit(52);
  held.start(held_dir.path);
  ASSERT_TRUE(held.pump_until(0, [&] { return json::find_bool(held.report(1), "held").value_or(false); }));
  // Unlike a retry, forcing does not give up a held loop: it stays held and nothing is moved to
  // songs/cleared.
  held.loop().force(1);
  held.pump(1);
  EXPECT_EQ(json::find_bool(held.report(1), "held"), true);
  EXPECT_FALSE(fs::exists(held_dir / "songs" / "cleared"));
}

TEST(Persistence, AStoredPreferenceIsRestoredWhileTheLooperIsEmpty) {
  TempFolder dir;
  vorn_core::music_settings::MusicSettings organ;
  organ.instrument = "organ";
  // The stored text comes from the same function that prepares settings for saving, so this checks
  // that its output can be read back.
  vorn_test::write_file(dir / "settings.json", lp::prepare_preferences(organ, Value::object()).value());
  Session s;
  s.start(dir.path);
  ASSERT_TRUE(s.loaded(0));
  // The exact log shows one restore call and nothing else, as there is no stored loop.
  EXPECT_EQ(s.host.log, std::vector<std::string>{"restore_music_settings organ"});
  EXPECT_EQ(s.records[0].status().label, "Saved locally");
}

}  // namespace

namespace {

TEST(Persistence, AnIdleTickAllocatesNothing) {
  TempFolder dir;
  Session s;
  s.start(dir.path);
  ASSERT_TRUE(s.loaded(0));
  s.host.edit(57);
  s.pump(0);
  ASSERT_TRUE(s.settled(1));
  // Loading and the save are finished before the guard begins, and it ends before the session is
  // torn down, so it covers just the 100 idle pumps.
  vorn_test::NoAllocScope guard;
  for (int i = 0; i < 100; ++i) s.pump(2 + i * 0.002);
}

}  // namespace
