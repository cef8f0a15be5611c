// The persisted records against both hosts: the scripted one and the audio
// host over a real renderer run on the test's thread. Each case is one table
// row that both must answer alike; a side only says how it makes music,
// clears it and refuses a stored loop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/loop_format/write.h"
#include "native-audio/src/control/host.h"
#include "native-window/src/persistence/persistence.h"
#include "native-window/tests/persistence/scripted_host.h"
#include "native-window/tests/songs/fixture.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/host/rig.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace lf = vorn_core::loop_format;
namespace looper = vorn_core::looper;
using persistence_test::ScriptedHost;
using vorn_native_audio::control::Host;
using vorn_native_window::persistence::Persistence;
using vorn_native_window::persistence::RecordHost;
using vorn_test::TempFolder;
using Value = vorn_base::json::Value;

// Both sides hand their host straight to Persistence, so an audio host that stops meeting the
// concept fails to compile here.
static_assert(RecordHost<Host>);

// Builds a loop of one layer and one note whose pitch is the value the tests vary and read back.
// The per-track lists get six entries each. An instrument goes on the first track as plain text,
// so it may name one that the renderer does not have.
lf::LoopData loop_of(double pitch, const char* instrument = nullptr) {
  lf::LoopData loop;
  loop.version = 2;
  loop.length = 8;
  lf::Layer layer;
  layer.notes.push_back(lf::LoopNote{1, 0, 1, pitch, 0.5, std::nullopt});
  loop.layers.push_back(layer);
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  if (instrument != nullptr) loop.instruments[0] = std::string(instrument);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  return loop;
}

// Gives -1 for a null document, one without layers or a first layer without notes, so a comparison
// with an expected pitch fails instead of reading past the end.
double pitch_of(const std::shared_ptr<const looper::Document>& document) {
  if (!document || document->layers.empty() || document->layers[0].notes.empty()) return -1;
  return document->layers[0].notes[0].midi;
}

struct ScriptedSide {
  ScriptedHost host;
  const char* refusal = "The looper refused this loop.";

  ScriptedHost& records() { return host; }
  void edit(double pitch) { host.edit(pitch); }
  void clear() { host.clear(); }
  // A stored loop this host refuses, and the refusal's text.
  std::string refuse_stored(const fs::path& data) {
    // The refusal is armed before the records start, so it is in place when a pump offers the
    // loop. The file itself is an ordinary song, which leaves the host as the one to turn it down.
    host.refuse_load = refusal;
    songs_test::put(data / "current-loop.json", songs_test::song(71));
    return refusal;
  }
  bool adopted() const { return host.adopted; }
  void choose_rhodes() {
    host.settings.instrument = "rhodes";
    // The revision must move with the value: a settings change is noticed by it, and raising it
    // alone is enough to cause a save.
    ++host.settings_rev;
  }
};

struct RealSide {
  // The rig is built and ticked while the member is initialised, so a RealSide is ready to use
  // once constructed. ASSERT macros need a function that returns void, so this lambda checks with
  // invariants, the first of them before `made` is dereferenced.
  vorn_test::host::Rig rig = [] {
    auto made = vorn_test::host::make();
    VORN_INVARIANT(made.has_value(), "the test host starts");
    // As in the session, whose control tick has run before the records restore:
    // the looper has published.
    VORN_INVARIANT(made->host->loop_command(looper::Command::Tick{}).has_value(), "the test host ticks");
    return std::move(*made);
  }();

  Host& records() { return *rig.host; }
  // Replaces whatever loop is there with a new one-note loop. A failed ASSERT leaves this helper
  // but not the calling test, which runs on with the failure recorded.
  void edit(double pitch) {
    auto loaded = rig.host->loop_command(looper::Command::Load{looper::Document(loop_of(pitch)), {}});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
  }
  void clear() {
    auto cleared = rig.host->loop_command(looper::Command::Clear{});
    ASSERT_TRUE(cleared.has_value()) << cleared.error();
  }
  std::string refuse_stored(const fs::path& data) {
    // The unknown instrument is written as a string, so the file still reads well and the refusal
    // comes from the host. The returned text must match the host's wording exactly, id included,
    // because the tests compare whole messages.
    songs_test::put(data / "current-loop.json", lf::to_value(loop_of(71, "Not An Id")));
    return "Instrument Not An Id is not yet available in the native renderer.";
  }
  bool adopted() const { return rig.host->instruments().suite_adoption_admitted; }
  void choose_rhodes() {
    auto chosen = rig.host->select_instrument(vorn_dsp::instrument::Instrument::Rhodes);
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
  }
};

// Holds one host, one folder and the records under test. Members are destroyed in reverse order,
// so the records go before the folder they write in and the host they were started on.
template <class Side>
struct Records : ::testing::Test {
  Side side;
  TempFolder dir;
  // The tests index this directly: 0 is the settings record and 1 the loop record, in the order
  // start() pushes them.
  std::vector<Persistence> records;
  vorn_native_audio::lifecycle::Lifecycle lifecycle = vorn_native_audio::lifecycle::Lifecycle::make();

  // The last argument picks the record, true for settings and false for the loop. Stored files and
  // early music must be in place before this call if the records are to find them.
  void start() {
    records.push_back(Persistence::start_record(dir.path, side.records(), true).with_session(vorn_native_window::view::lifecycle::Lifecycle(lifecycle)));
    records.push_back(Persistence::start_record(dir.path, side.records(), false).with_session(vorn_native_window::view::lifecycle::Lifecycle(lifecycle)));
  }
  void pump(double now) { Persistence::pump_records(records, &side.records(), now); }
  // Keeps the records' time fixed at `now` while real time passes for the writer threads, so
  // waiting here never brings a save closer to its delay. It pumps before the first check and
  // gives up with false after 30 real seconds.
  bool pump_until(double now, const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      pump(now);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool loaded(double now) { return pump_until(now, [this] { return !status().loading; }); }
  // Pass a time at or past the deadline: the first pump then starts the save before `pending` is
  // looked at.
  bool settled(double now) { return pump_until(now, [this] { return !status().pending; }); }
  vorn_native_window::persistence::StorageStatus status() const { return Persistence::combined_status(records); }
  Value report(std::size_t i) const { return records[i].report(); }
  double pitch() { return pitch_of(side.records().loop_document()); }
  // The && asks the loop record only once the settings record is ready, so closing both can take
  // several pumps.
  void close() {
    lifecycle.close();
    ASSERT_TRUE(pump_until(9, [this] { return records[0].close_if_ready() && records[1].close_if_ready(); }));
  }
};

using Sides = ::testing::Types<ScriptedSide, RealSide>;
// Replaces the numbers gtest would give the typed suites, so a failure shows as Records/scripted
// or Records/audio_host.
class SideNames {
 public:
  template <class T>
  static std::string GetName(int) {
    // Whatever is not ScriptedSide is called audio_host, so a third side would need its own case
    // here.
    return std::is_same_v<T, ScriptedSide> ? "scripted" : "audio_host";
  }
};
TYPED_TEST_SUITE(Records, Sides, SideNames);

TYPED_TEST(Records, AFreshFolderAutosavesAndAdmitsTheSuiteOnceLoaded) {
  this->start();
  // No pump has run yet, so both records still count as loading however quick their writers are,
  // and adoption is turned down.
  EXPECT_FALSE(Persistence::admit_suite_adoption(this->records, this->side.records()));
  ASSERT_TRUE(this->loaded(0));
  EXPECT_TRUE(Persistence::admit_suite_adoption(this->records, this->side.records()));
  EXPECT_TRUE(this->side.adopted());
  EXPECT_EQ(this->status().label, "Autosave on");
  // An empty session counts as saved although it has written no file.
  EXPECT_EQ(json::find_bool(this->report(1), "savedLatest"), true);
  EXPECT_FALSE(fs::exists(this->dir / "current-loop.json"));
}

TYPED_TEST(Records, AnEditIsWrittenOnceAfterTheDelay) {
  this->start();
  ASSERT_TRUE(this->loaded(0));
  this->side.edit(64);
  // The delay runs from the pump that first sees the edit. Seen at 0.1, the save is not yet due at
  // 0.49 and starts at 0.5.
  this->pump(0.1);
  this->pump(0.49);
  EXPECT_EQ(this->records[1].in_flight(), 0u);
  this->pump(0.5);
  ASSERT_TRUE(this->settled(0.5));
  EXPECT_EQ(songs_test::pitch_of(songs_test::load(this->dir / "current-loop.json")), 64);
  EXPECT_EQ(this->status().label, "Saved locally");
  EXPECT_EQ(json::find_u64(this->report(1), "written"), 1u);
  // An unchanged host ticks without a further save.
  this->pump(2);
  EXPECT_FALSE(this->records[1].deadline());
  this->close();
}

TYPED_TEST(Records, AStoredLoopRestoresIntoAnEmptyHostWithItsTempo) {
  Value stored = lf::to_value(loop_of(70));
  // loop_of sets no tempo, so it is added to the stored object by hand.
  json::set(stored, "bpm", Value(90));
  songs_test::put(this->dir / "current-loop.json", stored);
  this->start();
  ASSERT_TRUE(this->pump_until(0, [this] { return json::find_bool(this->report(1), "restored") == true; }));
  EXPECT_EQ(this->pitch(), 70);
  EXPECT_EQ(this->side.records().loop_tempo(), 90);
  EXPECT_EQ(this->status().label, "Saved locally");
  EXPECT_EQ(this->status().error, std::nullopt);
  // What was restored counts as saved: nothing is written back.
  this->pump(1);
  EXPECT_FALSE(this->records[1].deadline());
}

TYPED_TEST(Records, AStoredLoopWaitsWhileTheHostHasMusicAndRestoresOnceCleared) {
  songs_test::put(this->dir / "current-loop.json", lf::to_value(loop_of(72)));
  // The music comes before the start, so the stored loop finds the host occupied and is held.
  this->side.edit(50);
  this->start();
  ASSERT_TRUE(this->pump_until(0, [this] { return json::find_bool(this->report(1), "held") == true; }));
  EXPECT_EQ(this->status().label, "Not saved");
  // A change made while the loop is held sets no deadline; a save here would replace the stored 72
  // with 51.
  this->side.edit(51);
  this->pump(0.1);
  EXPECT_FALSE(this->records[1].deadline());
  this->side.clear();
  // One pump after the clear is enough to restore the held loop, with no further wait for the
  // writer.
  this->pump(0.2);
  EXPECT_EQ(this->pitch(), 72);
  EXPECT_EQ(json::find_bool(this->report(1), "restored"), true);
  EXPECT_EQ(this->status().error, std::nullopt);
}

// A stored loop that reads but that the host refuses is kept aside (never
// deleted) and the session saves again from the next change.
TYPED_TEST(Records, AStoredLoopTheHostRefusesIsKeptAsideAndTheNextChangeIsSaved) {
  const std::string refusal = this->side.refuse_stored(this->dir.path);
  // Taken before the start so that the copy kept aside can be compared byte for byte.
  const std::string before = vorn_test::read_file(this->dir / "current-loop.json");
  this->start();
  ASSERT_TRUE(this->pump_until(0, [this] { return json::find_str(this->report(1), "setAside").has_value(); }))
      << json::dump(this->report(1));
  const std::string why = refusal + " It is kept in songs/cleared, and VORN started without it.";
  EXPECT_EQ(json::find_str(this->report(1), "setAside"), why);
  // The refusal is shown as a notice, not an error, because the session can go on saving.
  EXPECT_EQ(this->status().notice, why);
  EXPECT_EQ(this->status().error, std::nullopt);
  EXPECT_FALSE(this->status().loading);
  const auto cleared = songs_test::names_in(this->dir / "songs" / "cleared");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_TRUE(cleared[0].starts_with("current-loop-") && cleared[0].ends_with("-refused.json")) << cleared[0];
  EXPECT_EQ(vorn_test::read_file(this->dir / "songs" / "cleared" / cleared[0]), before);
  EXPECT_FALSE(fs::exists(this->dir / "current-loop.json"));

  this->side.edit(40);
  // This pump sees the edit at 0.1, and the next, at 1, is past its delay and starts the save. The
  // count of one written below shows that moving the refused file aside is not counted as a write.
  this->pump(0.1);
  this->pump(1);
  ASSERT_TRUE(this->settled(1));
  EXPECT_EQ(songs_test::pitch_of(songs_test::load(this->dir / "current-loop.json")), 40);
  EXPECT_EQ(json::find_u64(this->report(1), "written"), 1u);
  EXPECT_EQ(this->status().error, std::nullopt);
  EXPECT_EQ(this->status().label, "Saved locally");
  this->close();
}

// Where the refused loop cannot be kept aside, it is a read error and no
// save is written over it.
TYPED_TEST(Records, AStoredLoopTheHostRefusesThatCannotBeKeptAsideIsNeverOverwritten) {
  const std::string refusal = this->side.refuse_stored(this->dir.path);
  const std::string before = vorn_test::read_file(this->dir / "current-loop.json");
  // A plain file named songs stops songs/cleared from being created, so keeping the loop aside
  // must fail.
  vorn_test::write_file(this->dir / "songs", "not a folder");
  this->start();
  ASSERT_TRUE(this->pump_until(0, [this] { return this->status().error.has_value(); }))
      << json::dump(this->report(1));
  // Only the start of the message is compared, as the rest gives the reason the move failed.
  EXPECT_TRUE(this->status().error->starts_with("Song: " + refusal + " It could not be kept aside: "))
      << *this->status().error;
  EXPECT_FALSE(this->status().can_retry);
  this->side.edit(40);
  // The two pumps span more than the save delay, so a save wrongly allowed by the edit would have
  // started by now and changed the bytes compared below.
  this->pump(0.1);
  this->pump(1);
  ASSERT_TRUE(this->settled(1));
  EXPECT_EQ(vorn_test::read_file(this->dir / "current-loop.json"), before);
}

TYPED_TEST(Records, TheHostsSettingsAreSavedAndRestoredInANewSession) {
  this->start();
  ASSERT_TRUE(this->loaded(0));
  this->side.choose_rhodes();
  // The change is seen at 1, and settling at 2 is past its delay.
  this->pump(1);
  ASSERT_TRUE(this->settled(2));
  ASSERT_TRUE(fs::exists(this->dir / "settings.json"));
  // Closing releases settings.lock, which a second session on this folder would otherwise find
  // held.
  this->close();

  TypeParam next;
  // Settings are restored only into a host that has not played yet.
  std::vector<Persistence> again;
  // This session runs the settings record alone and has no lifecycle attached. The fixture's pump
  // helpers drive its own host, hence the separate loop below.
  again.push_back(Persistence::start_record(this->dir.path, next.records(), true));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (again[0].loading() && std::chrono::steady_clock::now() < give_up) {
    Persistence::pump_records(again, &next.records(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(next.records().music_settings().instrument, "rhodes");
  EXPECT_EQ(again[0].status().label, "Saved locally") << again[0].status().error.value_or("");
}

// A note struck before the stored settings are read back closes the host's
// restore window for good. The stored settings are not at fault: they stay
// where they are, untouched, and the next session that starts quietly takes
// them. Nothing is written over them until the user changes a setting.
TEST(StoredSettings, ANoteBeforeTheyArriveLeavesThemForTheNextSession) {
  TempFolder dir;
  {
    RealSide first;
    std::vector<Persistence> records;
    records.push_back(Persistence::start_record(dir.path, first.records(), true));
    // One 30 second limit covers both the loading and the saving loop.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (records[0].loading() && std::chrono::steady_clock::now() < give_up)
      Persistence::pump_records(records, &first.records(), 0);
    first.choose_rhodes();
    Persistence::pump_records(records, &first.records(), 1);
    while (records[0].status().pending && std::chrono::steady_clock::now() < give_up) {
      Persistence::pump_records(records, &first.records(), 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(fs::exists(dir / "settings.json"));
  }
  const std::string stored = vorn_test::read_file(dir / "settings.json");

  // Runs a whole session on the stored settings and returns the instrument it ends with. It checks
  // with EXPECT because an ASSERT cannot be used in a function that returns a value.
  const auto session = [&dir](bool strike_first) {
    RealSide side;
    std::vector<Persistence> records;
    records.push_back(Persistence::start_record(dir.path, side.records(), true));
    // The page's first note, handled before the writer's reply is read.
    if (strike_first) {
      EXPECT_TRUE(side.records().player_on(60, 0.72).has_value());
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (records[0].loading() && std::chrono::steady_clock::now() < give_up) {
      Persistence::pump_records(records, &side.records(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A save wrongly planned at time 0 would be due by 1, so this pump would start it and
    // `pending` would show it.
    Persistence::pump_records(records, &side.records(), 1);
    EXPECT_FALSE(records[0].loading());
    EXPECT_EQ(records[0].status().error, std::nullopt);
    EXPECT_EQ(records[0].status().notice, std::nullopt);
    EXPECT_EQ(json::find_str(records[0].report(), "setAside"), std::nullopt) << json::dump(records[0].report());
    EXPECT_FALSE(records[0].status().pending);
    return side.records().music_settings().instrument;
  };
  // The order matters: the session with the note runs first and must leave the file as it was, so
  // that the quiet session can take the same settings from it.
  EXPECT_NE(session(true), "rhodes");
  EXPECT_EQ(vorn_test::read_file(dir / "settings.json"), stored);
  EXPECT_FALSE(fs::exists(dir / "songs" / "cleared"));
  EXPECT_EQ(session(false), "rhodes");
}

TYPED_TEST(Records, AnIdleTickWithALoopOpenAllocatesNothing) {
  this->start();
  ASSERT_TRUE(this->loaded(0));
  this->side.edit(57);
  this->pump(0);
  ASSERT_TRUE(this->settled(1));
  // The guard starts after the save has settled, since loading and saving may allocate. The loop
  // then pumps from 2 to 2.198 with an unchanged loop open.
  vorn_test::NoAllocScope guard;
  for (int i = 0; i < 100; ++i) this->pump(2 + i * 0.002);
}

}  // namespace
