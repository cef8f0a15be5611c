// The session's commands reach the hosts behind them: Link, recall, timeline
// note actions, the Sound panel, racks, the song's scene, track kinds and song
// loads, each through the handle on the virtual output device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "core/src/loop_format/write.h"
#include "native-audio/src/library/library.h"
#include "native-window/src/link/fake_backend.h"
#include "native-window/src/session/song_engine.h"
#include "native-window/src/view/drum_samples.h"
#include "native-window/tests/session/session_fixture.h"
#include "test-support/src/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using vorn_native_window::session::Handle;
using vorn_test::session::ask;
using vorn_test::session::eventually;
using vorn_test::session::Fixture;
using vorn_test::session::open;
namespace command = vorn_native_window::session::command;
namespace link_setting = vorn_native_window::session::link_setting;
namespace json = vorn_base::json;
namespace lf = vorn_core::loop_format;
namespace sound = vorn_native_window::view::sound;

// Ends the session and checks two separate things: that a report was produced at all, and that the
// report calls the run a success. The ASSERT returns from this helper only, so the calling test
// carries on after a failure.
void joins_cleanly(vorn_native_window::session::Worker& worker) {
  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  EXPECT_EQ((*joined.report)["success"], true) << (*joined.report)["error"];
}

// Picks the refused commands out of the final report. try_send only tells whether a command was
// queued, so a later refusal has to be looked for here.
json::Value refusals(const json::Value& report) {
  json::Value out = json::Value::array();
  for (const auto& e : report["window"]["inputEvents"]) {
    if (e["kind"] == "refused") out.push_back(e);
  }
  return out;
}

// A two-note loop whose per-track lists all have six entries, kept in step so that each track
// index is valid in each list.
lf::LoopData song_loop() {
  lf::LoopData loop;
  loop.version = 2;
  loop.length = 4;
  lf::Layer layer;
  layer.notes.push_back(lf::LoopNote{1, 0, 1, 60, 0.5, std::nullopt});
  layer.notes.push_back(lf::LoopNote{2, 2, 1, 64, 0.5, std::nullopt});
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  return loop;
}

TEST(SessionHosts, LinkTurnsOnFollowsTheTempoAndSharesNoAudioInSilentMode) {
  Fixture f;
  // The test keeps its own pointer to the backend to see what the session really did to it, apart
  // from what the answers claim.
  auto backend = std::make_shared<vorn_native_window::link::sdk::FakeBackend>();
  f.start.link = backend;
  // Silent mode, the condition under which turning on audio sharing is refused further down.
  f.start.hard_mute = true;
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  open(handle);

  // Asking for the status must not switch Link on, hence the check for false before the first
  // change.
  auto status = ask(handle.request_link(link_setting::Status{}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["enabled"], false);
  EXPECT_TRUE(status->contains("midiOut")) << status->dump();

  auto on = ask(handle.request_link(link_setting::Clock{true, true}));
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ((*on)["enabled"], true);
  EXPECT_EQ((*on)["syncStartStop"], true);
  EXPECT_TRUE(on->contains("midiOut"));
  EXPECT_TRUE(backend->enabled());

  // The loop's new tempo goes out to the peers.
  ASSERT_TRUE(handle.try_send(command::Tempo{90.0}));
  // The tempo command carries no answer, so the backend is polled. Exact comparison is fine
  // because 90 has an exact floating-point form.
  EXPECT_TRUE(eventually([&] { return backend->timeline().bpm == 90.0; })) << backend->timeline().bpm;

  // Only turning sharing on is refused. Turning it off asks for the state already in force and
  // succeeds, so a page can send it without a special case.
  EXPECT_EQ(ask(handle.request_link(link_setting::Audio{true})).error(),
            "Audio sharing is unavailable in silent mode.");
  EXPECT_FALSE(backend->audio());
  EXPECT_TRUE(ask(handle.request_link(link_setting::Audio{false})));

  auto off = ask(handle.request_link(link_setting::Clock{false, false}));
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["enabled"], false);
  joins_cleanly(worker);
}

TEST(SessionHosts, RecallNoteActionsSoundAndRacksAnswerFromTheirHosts) {
  Fixture f;
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  open(handle);

  // Without a song there is nothing to review; the recall host says so.
  EXPECT_EQ(ask(handle.request_recall({vorn_core::recall::RecallAction::Open{}})).error(), "No open song.");

  // The page saw a revision the loop never had: refused as older or empty,
  // an answer and not a failure.
  ASSERT_TRUE(handle.try_send(command::Loop{vorn_core::looper::Command::Clear{}}));
  // Waits for a loop capture to succeed, so that the note action below is judged against a
  // published loop and not against a session that has none yet.
  ASSERT_TRUE(eventually([&] { return ask(handle.request_loop_capture()).has_value(); }));
  auto action = ask(handle.request_note_action(999, {}));
  ASSERT_TRUE(action) << action.error();
  EXPECT_FALSE(action->accepted);
  EXPECT_TRUE(action->refusal.has_value());

  auto view = ask(handle.request_sound(sound::action::Describe{sound::SoundTarget::song()}));
  ASSERT_TRUE(view) << view.error();

  // The answer has two layers: the request itself must succeed, and the value inside must then be
  // present.
  auto rack = ask(handle.request_rack({vorn_core::rack::RackAction::ReadChains{}}, std::nullopt));
  ASSERT_TRUE(rack) << rack.error();
  EXPECT_TRUE(*rack);
  joins_cleanly(worker);
}

TEST(SessionHosts, TheScenesAndTrackKindsReachTheSongAndAnOversizedSceneIsOnlyRefused) {
  Fixture f;
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  open(handle);

  const json::Value scene = {{"view", "song"}};
  ASSERT_TRUE(handle.try_send(command::SongScene{scene, false}));
  json::Value oversized = json::Value::object();
  // The serialized form {"a":"..."} adds 8 characters around the text, so 65,529 letters make a
  // scene of 65,537 bytes, one more than 64 KiB.
  oversized["a"] = std::string(65'537 - 8, 'x');
  ASSERT_TRUE(handle.try_send(command::SongScene{oversized, true}));
  ASSERT_TRUE(handle.try_send(command::TrackKind{1, lf::TrackKind::Audio}));

  // Checked without polling, so this relies on the session handling the three commands above
  // before it answers the capture.
  auto music = ask(handle.request_music_capture());
  ASSERT_TRUE(music) << music.error();
  // Still the first scene: the oversized one was dropped whole and did not clear or replace it.
  EXPECT_EQ(music->song_mix.scene, scene);
  const auto& tracks = music->captured.snapshot.publication.tracks;
  // Guards the index below. Tracks count from zero, as in the TrackKind command, so index 1 is the
  // second track.
  ASSERT_GT(tracks.size(), 1u);
  EXPECT_EQ(tracks[1].kind, lf::TrackKind::Audio);

  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  // A refused command is an event in the report, not a failed session.
  EXPECT_EQ((*joined.report)["success"], true);
  const auto refused = refusals(*joined.report);
  ASSERT_EQ(refused.size(), 1u) << refused.dump();
  EXPECT_EQ(refused[0]["error"], "Invalid scene.");
}

TEST(SessionHosts, ASongOpensThroughTheLoaderAndAStaleOneLeavesTheMusic) {
  Fixture f;
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  open(handle);
  ASSERT_TRUE(eventually([&] { return handle.snapshot().host.has_value(); }));
  vorn_native_window::session::SongEngine engine(handle, std::nullopt);
  // The looper publishes an arrangement once it has run a command.
  ASSERT_TRUE(handle.try_send(command::Loop{vorn_core::looper::Command::Clear{}}));
  // Starts as an error with empty text because the lambda assigns to it on each try; after a
  // timeout it holds the last real reason for the message.
  vorn_base::Result<vorn_native_window::songs::SongCapture> before = std::unexpected(std::string());
  ASSERT_TRUE(eventually([&] { return (before = engine.capture()).has_value(); })) << before.error();
  const json::Value song = lf::to_value(song_loop());
  // The mark from the capture says which music the load was prepared against. The load goes
  // through only while that is still the current music, and returns the new first element of the
  // mark.
  auto loaded = engine.load(song, before->mark, 100.0);
  ASSERT_TRUE(loaded) << loaded.error();
  auto after = engine.capture();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->mark[0], *loaded);
  EXPECT_EQ(after->bpm, 100.0);

  // The first load moved the mark on, so reusing the old one must be refused, and the 90 must not
  // reach the tempo.
  EXPECT_EQ(engine.load(song, before->mark, 90.0).error(),
            "The music changed while this arrangement was preparing. Open it again.");
  auto unchanged = engine.capture();
  ASSERT_TRUE(unchanged);
  // An equal mark and the old tempo together show that the refused load left neither notes nor
  // tempo half applied.
  EXPECT_EQ(unchanged->mark, after->mark);
  EXPECT_EQ(unchanged->bpm, 100.0);
  joins_cleanly(worker);
}

}  // namespace

namespace {

TEST(SessionHosts, TheSessionStoreFollowsTheReadoutAndIsPublished) {
  Fixture f;
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  open(handle);
  ASSERT_TRUE(eventually([&] {
    // One snapshot is taken for all three conditions; separate calls could mix states from
    // different moments.
    const auto s = handle.snapshot();
    return s.store && s.store->input_ready && !s.store->loading;
  }));
  // A copy, so the checks below read one fixed state while the session goes on publishing.
  const auto first = *handle.snapshot().store;
  EXPECT_EQ(first.bpm, 120.0);
  EXPECT_EQ(first.key, "Chromatic");
  EXPECT_FALSE(first.sound.empty());
  EXPECT_EQ(first.record_status, "");
  EXPECT_FALSE(first.played);

  ASSERT_TRUE(handle.try_send(command::On{69}));
  // MIDI note 69 is A4, the 440 Hz reference pitch.
  EXPECT_TRUE(eventually([&] { return handle.snapshot().store->note_name == "A4"; }))
      << handle.snapshot().store->note_name;
  ASSERT_TRUE(handle.try_send(command::Off{69}));
  // The readout's tempo is the loop's.
  ASSERT_TRUE(handle.try_send(command::Tempo{96}));
  // The tempo is optional, so the failure message prints -1 when there is none.
  EXPECT_TRUE(eventually([&] { return handle.snapshot().store->bpm == 96.0; }))
      << handle.snapshot().store->bpm.value_or(-1);

  auto joined = worker.join();
  ASSERT_TRUE(joined.report) << joined.report.error();
  const auto& window = (*joined.report)["window"];
  // A lower bound, since the exact number of notifications depends on timing.
  EXPECT_GE(window["storeNotifications"].get<std::uint64_t>(), 3u);
  EXPECT_EQ(window["storeDisposed"], true);
  // The handle still works after the join and shows the last store published, here the one from
  // shutting down.
  ASSERT_TRUE(handle.snapshot().store);
  EXPECT_EQ(handle.snapshot().store->record_status, "Draining");
}

}  // namespace

namespace {

TEST(SessionHosts, ALibraryGivenAtStartIsAttachedAndPumpedSoItsStockSuitePlays) {
  namespace lib = vorn_native_audio::library;
  vorn_test::TempFolder folder;
  const auto paths = lib::Paths::under(folder.path);
  // Both folders are created before the library starts on them.
  std::filesystem::create_directories(paths.instruments);
  std::filesystem::create_directories(paths.characters);
  auto library = lib::Library::start(paths, lib::desktop_instrument_budget, lib::desktop_library_budget);
  ASSERT_TRUE(library) << library.error();
  // Taken before the library is moved into the session. It remains a view of the same library,
  // which lets the test watch from outside what the session does with it.
  const lib::Catalog catalog = library->catalog();
  Fixture f;
  f.start.library = std::make_shared<lib::Library>(std::move(*library));
  auto worker = f.spawn();
  open(worker.handle());
  // Only a session that attaches the library and pumps it each tick gets the
  // stock suite installed and played.
  EXPECT_TRUE(eventually([&] {
    const auto state = catalog.snapshot();
    return std::ranges::any_of(state.instruments, [](const lib::Entry& e) { return e.stock && e.playing; });
  }));
  joins_cleanly(worker);
}

}  // namespace

namespace {

namespace drum_samples = vorn_native_window::view::drum_samples;

TEST(SessionHosts, DrumSampleActionsAndTheSavedSoundAnswerFromTheHost) {
  Fixture f;
  // Declared before the worker, so even when an ASSERT leaves the test early the folder is removed
  // only after the worker is gone.
  vorn_test::TempFolder data;
  f.start.data_dir = data.path;
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  open(handle);

  auto saved = ask(handle.request_drum_sample(drum_samples::action::SaveKit{"Session Kit"}));
  ASSERT_TRUE(saved) << saved.error();
  // The data folder starts empty, so the first saved kit gets number 1, and its id is also its
  // file name.
  EXPECT_EQ(saved->kit, "user-1");
  EXPECT_TRUE(std::filesystem::exists(data.path / "drum-kits" / "user-1.json"));
  // The answer can arrive before the new state is published, so the list is polled. The saved kit
  // is expected last.
  ASSERT_TRUE(eventually([&] {
    const auto state = drum_samples::drum_samples_of(handle.snapshot());
    if (!state) return false;
    const auto& kits = state->kits;
    return !kits.empty() && kits.back().id == "user-1" && kits.back().user;
  }));

  // Each must fail without ending the session: clearing pad 12, a kit id with no number, and
  // renaming or deleting user-9 when only user-1 exists.
  const std::vector<drum_samples::DrumSampleAction> refused = {
      drum_samples::action::ClearPadSample{12}, drum_samples::action::LoadKit{"user-"},
      drum_samples::action::RenameKit{"user-9", "X"}, drum_samples::action::DeleteKit{"user-9"}};
  for (const auto& action : refused) EXPECT_FALSE(ask(handle.request_drum_sample(action)));

  // A pad sample goes to the data folder's store.
  const auto wav = data.path / "Clap.wav";
  // Needs the sox program on the test machine. It writes a 0.1 second mono tone, 4800 frames at 48
  // kHz.
  ASSERT_TRUE(vorn_test::shell("sox -n -r 48000 -c 1 " + vorn_test::quoted(wav) + " synth 0.1 sine 800"));
  auto set = ask(handle.request_drum_sample(drum_samples::action::SetPadSample{5, wav}));
  ASSERT_TRUE(set) << set.error();
  ASSERT_TRUE(eventually([&] {
    const auto state = drum_samples::drum_samples_of(handle.snapshot());
    if (!state) return false;
    // get_if gives null while the pad still has another kind of source, so polling goes on until
    // the sample has replaced it.
    const auto* pad = std::get_if<drum_samples::PadSource::Sample>(&state->pads[5].source);
    return pad && pad->name == "Clap.wav";
  }));
  EXPECT_FALSE(std::filesystem::is_empty(data.path / "audio" / "samples"));

  // The first track plays the stock piano, which is no saved sound of its own.
  auto sound = ask(handle.request_saved_sound(0));
  ASSERT_FALSE(sound);
  // That text would mean the request found no host behind it. Any other error shows that the host
  // was reached and gave its own reason.
  EXPECT_NE(sound.error(), "This part of the music session is not available yet.");
  // A track that does not exist is told apart from one that merely has no saved sound.
  EXPECT_EQ(ask(handle.request_saved_sound(7)).error(), "There is no such track.");
  joins_cleanly(worker);
}

}  // namespace
