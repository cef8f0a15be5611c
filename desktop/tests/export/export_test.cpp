/*
 * Runs the desktop export command end to end against a scripted shell: a request is checked, the
 * save dialog or folder picker answers, the song is rendered and written, and the caller gets a
 * receipt, null or an error text. Most tests go through Live, scripting the dialog's answer before
 * the command runs and then comparing the receipt with the files on disk and with the record in
 * exports().state. Others call the naming, destination and stems functions directly. The recording
 * refusals use a scripted looper status instead of a live session.
 */
#include "desktop/src/export/export.h"
#include "desktop/src/export/render.h"
#include "desktop/src/export/stems.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "desktop/tests/support/scripted.h"
#include "desktop/tests/support/session.h"
#include "desktop/src/song_file/song_file.h"
#include "test-support/src/scoped_env.h"
#include "native-window/src/export/render_source.h"
#include "native-window/src/view/loop.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace export_command_test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace ex = vorn_desktop::exports;
namespace songs = vorn_test::songs;
using vorn_desktop::exports::progress::Exporting;
using vorn_desktop_protocol::exports::ExportKind;
using vorn_desktop_test::eventually;
using vorn_desktop_test::Session;
using vorn_desktop_test::settled;

// A slash or colon becomes a space, so "A/B:C" gives "A B C". A name that is empty or made only of
// dots and spaces falls back to "Song". Stems are written as a folder and have no extension, which
// leaves the bare dot in "Song.".
TEST(ExportFileName, TheSongNamesStemAndTheKindsExtension) {
  struct Case {
    const char* name;
    ExportKind kind;
    const char* file;
  };
  const Case cases[] = {
      {"Night Drive", ExportKind::Wav, "Night Drive.wav"},
      {" . . ..", ExportKind::Wav, "Song.wav"},
      {"", ExportKind::Aiff, "Song.aiff"},
      {"A/B:C", ExportKind::Midi, "A B C.mid"},
      {"Song", ExportKind::Dawproject, "Song.dawproject"},
      {"Song", ExportKind::Video, "Song.mp4"},
      {"Song", ExportKind::Stems, "Song."},
  };
  for (const Case& c : cases) EXPECT_EQ(ex::file_name(c.name, c.kind), c.file) << c.name;
}

TEST(ExportDestination, AcceptedExtensionsStayAndOthersGetTheDefault) {
  vorn_test::TempFolder folder;
  struct Case {
    const char* chosen;
    ExportKind kind;
    const char* used;
  };
  // Extensions match without regard to case and keep the spelling chosen, so Song.WAV stays as it
  // is. A foreign extension counts as part of the name: Song.mp3 becomes Song.mp3.wav, not
  // Song.wav. Aiff accepts the short .aif but appends .aiff when there is none.
  const Case cases[] = {
      {"Song.WAV", ExportKind::Wav, "Song.WAV"},       {"Song.mp3", ExportKind::Wav, "Song.mp3.wav"},
      {"Song", ExportKind::Wav, "Song.wav"},           {"Song.txt", ExportKind::Wav, "Song.txt.wav"},
      {"Song.aif", ExportKind::Aiff, "Song.aif"},      {"Song", ExportKind::Aiff, "Song.aiff"},
      {"Song.Mid", ExportKind::Midi, "Song.Mid"},      {"Song.flac", ExportKind::Flac, "Song.flac"},
  };
  for (const Case& c : cases) {
    const auto used = ex::destination(folder / c.chosen, c.kind);
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(*used, folder / c.used) << c.chosen;
  }
  // The user confirmed "Song", not the Song.wav beside it.
  vorn_test::write_file(folder / "Song.wav", "mine\n");
  // A folder blocks the appended name just as a file does: "Take" leads to Take.wav, which is a
  // directory here.
  fs::create_directory(folder / "Take.wav");
  for (const char* chosen : {"Song", "Take"}) {
    const auto refused = ex::destination(folder / chosen, ExportKind::Wav);
    ASSERT_FALSE(refused) << chosen;
    EXPECT_EQ(refused.error(), std::string(chosen) + ".wav is already there. Choose it in the dialog to replace it.");
  }
  // Chosen with its extension, it is the user's to replace.
  EXPECT_TRUE(ex::destination(folder / "Song.wav", ExportKind::Wav));
}

// The live session with a song in it, loaded as the page loads one.
struct Live {
  Session s;
  vorn_test::TempFolder out;

  // The tempo of 120 matters to tests that compare lengths in seconds. The load is checked with
  // EXPECT because the fatal ASSERT macros return from the function and cannot be used in a
  // constructor.
  explicit Live(const vorn_core::loop_format::LoopData& loop = songs::synth_track()) {
    EXPECT_TRUE(vorn_desktop_test::load_song(s, songs::saved(loop, 120)));
  }

  // Keys in extra are laid over the defaults, so a test can add a range or replace the name
  // without spelling out the whole request.
  json::Value request(std::string_view kind, json::Value extra = json::Value::object()) {
    json::Value r{{"kind", kind}, {"name", "Song"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return r;
  }
  // The dialog's answer has to be scripted on the shell before this call; without one the dialog
  // counts as closed. 47 is the bridge version the command accepts, and a test passes another to
  // see it refused.
  vorn_platform::shell::Answer run(json::Value request, std::uint32_t version = 47) {
    return s.call("desktop_export", {{"version", version}, {"request", std::move(request)}});
  }
  // Empty when no export has left an end record, or when the record was dismissed.
  std::optional<vorn_desktop_protocol::exports::ExportEnded> ended() {
    return s.songs->exports().state(std::nullopt).ended;
  }
};

TEST(ExportCommand, AWavExportWritesTheFileAndAnswersItsReceipt) {
  Live live;
  // Chosen without an extension, so the file checked below exists only if the command appended
  // .wav itself.
  live.s.shell.answer_save(live.out / "Song");
  const auto receipt = live.run(live.request("wav"));
  ASSERT_TRUE(receipt) << receipt.error();
  const fs::path file = live.out / "Song.wav";
  EXPECT_EQ((*receipt)["kind"], "wav");
  EXPECT_EQ((*receipt)["path"], file.string());
  // folder is just the last part of the parent's path, while path is the full one.
  EXPECT_EQ((*receipt)["folder"], live.out.path.filename().string());
  EXPECT_GT((*receipt)["seconds"].get<double>(), 0.0);
  // With no takes missing the key is left out of the receipt altogether; it is not written as null
  // or zero.
  EXPECT_EQ(json::find(*receipt, "missingTakes"), nullptr);
  // Needs ffprobe on the machine. It prints the codec and the channel count as one comma-separated
  // line: 24-bit little-endian PCM in two channels.
  EXPECT_EQ(vorn_test::output_of("ffprobe -v error -show_entries stream=codec_name,channels -of csv=p=0 " +
                                 vorn_test::quoted(file)),
            "pcm_s24le,2\n");
  const auto ended = live.ended();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->id, 1u);
  EXPECT_EQ(ended->outcome, vorn_desktop_protocol::exports::ExportOutcome::Finished);
  EXPECT_FALSE(live.s.songs->exports().state(std::nullopt).exporting);
  // last keeps the path with the appended extension, not the one the dialog gave.
  EXPECT_EQ(live.s.songs->exports().last(), file);
  // The dialog as the user saw it.
  const auto& shown = live.s.shell.shown_panels();
  // Fatal on purpose, since the lines after it index the first panel.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Export audio");
  // The proposed name already carries the extension, so a user who just confirms the dialog never
  // meets the appending rule.
  EXPECT_EQ(shown[0].proposed_name, "Song.wav");
  EXPECT_EQ(shown[0].filter, (vorn_platform::shell::FileFilter{.name = "WAV audio", .extensions = {"wav"}}));
}

// No dialog answer is scripted here: each request has to fail on its own content first. What the
// checks after the loop rule out is a refusal that opened a panel, wrote an end record or kept the
// export slot.
TEST(ExportCommand, RefusalsBeforeTheDialogLeaveNoRecord) {
  Live live;
  struct Case {
    const char* what;
    json::Value request;
    std::uint32_t version;
    std::string error;
  };
  // Midi, stems and dawproject exports cover the whole song, so a range on any of them gets this
  // one sentence. A wav range is allowed but has to lie inside the song, which 4 to 40 does not.
  const std::string range = "Choose a range for audio or video of the open song.";
  const std::vector<Case> cases{
      {"bridge version", live.request("wav"), 46, "Unsupported VORN desktop bridge version"},
      {"midi range", live.request("midi", {{"range", {0, 4}}}), 47, range},
      {"stems range", live.request("stems", {{"range", {0, 4}}}), 47, range},
      {"dawproject range", live.request("dawproject", {{"range", {0, 4}}}), 47, range},
      {"a range outside the song", live.request("wav", {{"range", {4, 40}}}), 47,
       "Choose a range inside the current song."},
      {"22.05 kHz", live.request("flac", {{"rate", 22050u}}), 47, "Choose 44.1, 48 or 96 kHz, or the device's rate."},
      {"a song not in the list", live.request("wav", {{"song", "nope"}}), 47, "That song is not in the list."},
      {"a film of 25 frames a second", live.request("video", {{"film", {{"height", 720u}, {"fps", 25u}}}}), 47,
       "Choose 1080p or 720p, at 30 or 60 frames a second."},
  };
  // All cases share one session, so the state left behind by one refusal is what the next request
  // meets.
  for (const Case& c : cases) {
    const auto answer = live.run(c.request, c.version);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
  }
  EXPECT_TRUE(live.s.shell.shown_panels().empty());
  EXPECT_EQ(live.ended(), std::nullopt);
  EXPECT_FALSE(live.s.songs->exports().state(std::nullopt).exporting);
}

TEST(ExportCommand, OneExportAtATimeAndAClosedDialogAnswersNull) {
  Live live;
  {
    // Holding the guard stands in for a running export. It is released at the end of this block,
    // which is what lets the midi export below begin.
    auto held = live.s.songs->exports().begin(ExportKind::Wav, "Other");
    const auto second = live.run(live.request("wav"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "An export is still running.");
    // The running one is undisturbed.
    EXPECT_TRUE(live.s.songs->exports().state(std::nullopt).exporting);
  }
  // No answer was scripted, so the shell reports a closed dialog. That is a success holding null,
  // not an error, because the user simply changed their mind.
  const auto closed = live.run(live.request("midi"));
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(closed->is_null());
  const auto state = live.s.songs->exports().state(std::nullopt);
  EXPECT_EQ(state.export_progress, std::nullopt);
  // A closed dialog leaves no end record, so the page has nothing to announce.
  EXPECT_EQ(state.ended, std::nullopt);
  EXPECT_FALSE(state.exporting);
}

TEST(ExportCommand, AnAppendedExtensionNeverReplacesAnotherFile) {
  Live live;
  const fs::path mine = live.out / "Song.wav";
  vorn_test::write_file(mine, "not a song\n");
  const fs::path copy = live.out / "copy";
  // The copy is taken before any export and serves as the reference for both byte comparisons
  // below.
  fs::copy_file(mine, copy);
  live.s.shell.answer_save(live.out / "Song");
  const auto answer = live.run(live.request("wav"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Song.wav is already there. Choose it in the dialog to replace it.");
  EXPECT_TRUE(vorn_test::shell("cmp " + vorn_test::quoted(mine) + " " + vorn_test::quoted(copy)));
  // This refusal comes after the dialog has answered, yet it leaves no end record either.
  EXPECT_EQ(live.ended(), std::nullopt);
  // Chosen as it is, it is replaced.
  live.s.shell.answer_save(mine);
  ASSERT_TRUE(live.run(live.request("wav")));
  // cmp succeeds only on identical files, so a failure here proves that the content was replaced.
  EXPECT_FALSE(vorn_test::shell("cmp -s " + vorn_test::quoted(mine) + " " + vorn_test::quoted(copy)));
}

TEST(ExportCommand, TheOpenSongsIdExportsTheLiveSessionAndAMidiFileIsWritten) {
  Live live;
  // with_current passes the open song's id to the callback, whose result comes back as the answer.
  // The id is wrapped as a JSON value so it can go straight into the request.
  const auto current = live.s.songs->with_current([](std::string_view id) -> vorn_base::Result<json::Value> {
    return json::Value(std::string(id));
  });
  ASSERT_TRUE(current) << current.error();
  live.s.shell.answer_save(live.out / "Song.mid");
  // Naming the open song by its id must work like leaving song out: the live session is exported.
  const auto receipt = live.run(live.request("midi", {{"song", *current}}));
  ASSERT_TRUE(receipt) << receipt.error();
  // A Standard MIDI File begins with the four bytes MThd, so this tells a real file from an empty
  // or misnamed one.
  EXPECT_EQ(vorn_test::read_file(live.out / "Song.mid").substr(0, 4), "MThd");
  // Four quarter notes to the end of the bar at 120 BPM.
  EXPECT_DOUBLE_EQ((*receipt)["seconds"].get<double>(), 2.0);
}

TEST(ExportCommand, CancelIsFalseWhenIdleAndStopsARunningRender) {
  // The song is made long so that the render is still running when the cancel arrives; a short one
  // could finish first and end as Finished.
  vorn_core::loop_format::LoopData long_song = songs::blank(400);
  long_song.instruments[0] = songs::synth_instrument;
  long_song.layers.push_back(songs::notes(0, 48, 399));
  // Pitches walk through one octave and start over: beat 0 gives 48, beat 11 gives 59 and beat 12
  // gives 48 again.
  for (auto& n : long_song.layers.back().notes) n.midi = 48 + static_cast<int>(n.beat) % 12;
  Live live(long_song);
  const auto idle = live.s.call("desktop_export_cancel", {{"version", 47}});
  ASSERT_TRUE(idle);
  // Cancelling with nothing to cancel is a normal answer of false. Only the wrong version below is
  // an error.
  EXPECT_EQ(*idle, false);
  const auto wrong = live.s.call("desktop_export_cancel", {{"version", 48}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Unsupported VORN desktop bridge version");

  live.s.shell.answer_save(live.out / "Long.wav");
  // invoke hands back a pending answer instead of waiting for it, which leaves this thread free to
  // cancel while the export runs.
  auto pending = live.s.shell.invoke("main", "desktop_export", {{"version", 47}, {"request", live.request("wav")}});
  // Wait for the rendering phase before cancelling. An export that ends while it is still choosing
  // leaves no end record, and the Stopped outcome checked below would be missing.
  ASSERT_TRUE(eventually([&] {
    const auto p = live.s.songs->exports().state(std::nullopt).export_progress;
    return p && p->phase == vorn_desktop_protocol::exports::ExportPhase::Rendering;
  }));
  const auto cancelled = live.s.call("desktop_export_cancel", {{"version", 47}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, true);
  // Two results are nested here: the outer one tells whether an answer came within 60 seconds, the
  // inner one whether the command succeeded. The first must hold and the second must not.
  const auto answer = pending->wait(std::chrono::seconds(60));
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "Stopped. Nothing was saved.");
  // A stopped render must not leave a partial file under the chosen name.
  EXPECT_FALSE(fs::exists(live.out / "Long.wav"));
  const auto ended = live.ended();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->outcome, vorn_desktop_protocol::exports::ExportOutcome::Stopped);
  // Dismissed by its id only.
  EXPECT_EQ(*live.s.call("desktop_export_dismiss", {{"version", 47}, {"id", ended->id + 1}}), false);
  // The wrong id above changed nothing, so the right one still finds the record and clears it.
  EXPECT_EQ(*live.s.call("desktop_export_dismiss", {{"version", 47}, {"id", ended->id}}), true);
  EXPECT_EQ(live.ended(), std::nullopt);
}

TEST(ExportCommand, APlaceThatIsNoFileHereIsTheDialogsErrorAndWritesNothing) {
  Live live;
  // This makes the dialog itself fail, which the command passes on as an error. A closed dialog
  // would have answered null.
  live.s.shell.fail_panel(std::string(vorn_platform::shell::text::not_a_local_file));
  const auto answer = live.run(live.request("wav"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "That place is not a file on this computer.");
  EXPECT_TRUE(fs::is_empty(live.out.path));
  // The failure has to give the export slot back, or the export below would be told that one is
  // still running.
  EXPECT_FALSE(live.s.songs->exports().state(std::nullopt).exporting);
  // The next export is free to run.
  live.s.shell.answer_save(live.out / "Song.wav");
  ASSERT_TRUE(live.run(live.request("wav")));
}

TEST(ExportCommand, AnEmptySessionHasNothingToExport) {
  // Live is not used because it loads a song, and this test needs a session with none.
  Session s;
  ASSERT_TRUE(settled(s));
  vorn_test::TempFolder out;
  // A save answer is ready, so the error below cannot be the effect of a closed dialog.
  s.shell.answer_save(out / "Song.wav");
  const auto answer = s.call("desktop_export", {{"version", 47}, {"request", {{"kind", "wav"}, {"name", "Song"}}}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Record something before exporting.");
}

}  // namespace export_command_test

namespace export_command_test {

TEST(ExportCommand, AnExportIsAcceptedWhileTheCloseAsksThePageAndRefusedOnceItSaves) {
  Live live;
  auto& lifecycle = live.s.desktop->lifecycle();
  // Asking to close moves the lifecycle to Preparing, while the page still has work to flush. The
  // Accepted answer carries the request number that frontend_flushed needs to move on to Saving.
  const auto asked = lifecycle.request_close(vorn_native_window::view::lifecycle::Intent::Quit);
  // The pointer refers into asked, so asked has to stay alive until the flush below.
  const auto* accepted = std::get_if<vorn_native_window::view::lifecycle::requested::Accepted>(&asked);
  ASSERT_NE(accepted, nullptr);
  ASSERT_EQ(lifecycle.phase(), vorn_native_window::view::lifecycle::Phase::Preparing);
  live.s.shell.answer_save(live.out / "Song.mid");
  // The page can still take time to answer the close, so an export begun in this phase runs to its
  // end.
  const auto during = live.run(live.request("midi"));
  EXPECT_TRUE(during) << during.error();
  ASSERT_TRUE(lifecycle.frontend_flushed(accepted->request));
  ASSERT_EQ(lifecycle.phase(), vorn_native_window::view::lifecycle::Phase::Saving);
  // From here the session is being saved for closing and a new export is turned away. The scripted
  // save answer does not change that.
  const auto saving = live.run(live.request("midi"));
  ASSERT_FALSE(saving);
  EXPECT_EQ(saving.error(), "VORN is saving before closing.");
}

}  // namespace export_command_test

namespace export_command_test {

TEST(ExportCommand, ASavedSongExportsFromItsFileWholeOnly) {
  Live live;
  // Runs work on the song list and waits for the new song's id. On failure the test is marked
  // failed and an empty id returned, since a lambda with a return value cannot use the fatal
  // ASSERT macros.
  const auto add = [&](vorn_desktop::songs::State::ListWork work) {
    auto id = live.s.runtime->wait(live.s.songs->with_list(*live.s.runtime, std::move(work)));
    EXPECT_TRUE(id) << id.error();
    return id ? id->get<std::string>() : std::string();
  };
  // Adopted at 100 BPM while the open song runs at 120, so the two can be told apart by length.
  const std::string drums = add([](vorn_native_window::songs::Songs& store) -> vorn_base::Result<json::Value> {
    auto id = store.adopt(songs::saved(songs::drums_only(), 100), "Drums");
    if (!id) return std::unexpected(id.error());
    return json::Value(*id);
  });
  // A list entry with nothing recorded in it: the id is found, and the refusal has to come from
  // the missing content.
  const std::string empty = add([](vorn_native_window::songs::Songs& store) -> vorn_base::Result<json::Value> {
    auto id = store.create_empty("Nothing");
    if (!id) return std::unexpected(id.error());
    return json::Value(*id);
  });
  // The range is refused because the song is not the open one, whatever its numbers are. A saved
  // song is exported whole.
  const auto ranged = live.run(live.request("wav", {{"song", drums}, {"range", {0, 2}}}));
  ASSERT_FALSE(ranged);
  EXPECT_EQ(ranged.error(), "Choose a range for audio or video of the open song.");
  const auto nothing = live.run(live.request("wav", {{"song", empty}}));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "This song is empty: record something first.");
  // The page draws the visual of the open song only.
  const auto filmed = live.run(live.request("video", {{"song", drums}}));
  ASSERT_FALSE(filmed);
  EXPECT_EQ(filmed.error(), "Open this song to export its video: the visual films the open song.");

  live.s.shell.answer_save(live.out / "Drums.wav");
  // Without a range or film the same saved song goes through, read from its file while another
  // song stays open.
  const auto receipt = live.run(live.request("wav", {{"song", drums}}));
  ASSERT_TRUE(receipt) << receipt.error();
  // Four beats at the saved song's 100 BPM, not the open song's 120.
  EXPECT_NEAR((*receipt)["seconds"].get<double>(), 2.4, 0.5);
}

}  // namespace export_command_test

namespace export_stems_test {

namespace fs = std::filesystem;
namespace st = vorn_desktop::exports::stems;
namespace json = vorn_base::json;
namespace songs = vorn_test::songs;
using export_command_test::Live;
using vorn_desktop_protocol::exports::ExportKind;

TEST(StemsFolder, TheFirstNameNothingHolds) {
  vorn_test::TempFolder parent;
  // With nothing in the way the plain name is used, and numbering starts at 2 only when that name
  // is taken.
  EXPECT_EQ(st::free_folder(parent.path, "Night Drive stems"), parent / "Night Drive stems");
  // A plain file, a folder and a dangling link all count as taken.
  vorn_test::write_file(parent / "Night Drive stems", "x");
  fs::create_directory(parent / "Night Drive stems 2");
  // The link's target does not exist, and a check that follows links would call the name free. The
  // search has to look at the link itself.
  fs::create_symlink(parent / "nowhere", parent / "Night Drive stems 3");
  EXPECT_EQ(st::free_folder(parent.path, "Night Drive stems"), parent / "Night Drive stems 4");
  // Fills the numbers 4 to 999. With the plain name, 2 and 3 already held, every name the search
  // tries is taken, and it gives up with nullopt instead of going on to 1000.
  for (int n = 4; n <= 999; ++n) fs::create_directory(parent / ("Night Drive stems " + std::to_string(n)));
  EXPECT_EQ(st::free_folder(parent.path, "Night Drive stems"), std::nullopt);
}

TEST(StemsExport, TwiceIntoOneFolderThenRefusalsThatCreateNothing) {
  Live live(songs::drum_pattern());
  // Scripts the folder picker and runs one stems export; nullopt stands for a closed picker. The
  // answer is set anew for each call.
  const auto stems = [&](std::optional<fs::path> folder) {
    live.s.shell.answer_folder(std::move(folder));
    return live.run(json::Value{{"kind", "stems"}, {"name", "Night Drive"}});
  };
  const auto first = stems(live.out.path);
  ASSERT_TRUE(first) << first.error();
  const fs::path made = live.out / "Night Drive stems";
  EXPECT_EQ((*first)["path"], made.string());
  EXPECT_EQ((*first)["kind"], "stems");
  // The receipt's folder names the parent the user picked, not the stems folder made inside it.
  EXPECT_EQ((*first)["folder"], live.out.path.filename().string());
  EXPECT_EQ(json::find(*first, "missingTakes"), nullptr);
  EXPECT_TRUE(fs::is_directory(made));
  // Every stem and the mix are the same length at the same rate.
  std::set<std::string> shapes;
  std::size_t wavs = 0;
  // The walk goes into subfolders, so stems count wherever they lie below the new folder.
  for (const auto& e : fs::recursive_directory_iterator(made)) {
    if (e.path().extension() != ".wav") continue;
    ++wavs;
    // soxi prints the sample count with -s and the rate with -r. Joined, they form one text for
    // each file, so a set that ends with a single entry proves that all files agree in both.
    shapes.insert(vorn_test::output_of("soxi -s " + vorn_test::quoted(e.path())) +
                  vorn_test::output_of("soxi -r " + vorn_test::quoted(e.path())));
  }
  // The mix and at least one stem; without this an empty folder could pass the length check.
  EXPECT_GE(wavs, 2u);
  EXPECT_EQ(shapes.size(), 1u);
  EXPECT_EQ(live.s.songs->exports().last(), made);
  // The first folder now holds the plain name, so the same request makes a second one beside it
  // instead of writing into the first.
  const auto second = stems(live.out.path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["path"], (live.out / "Night Drive stems 2").string());
  const auto& shown = live.s.shell.shown_panels();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().title, "Choose where to save the universal folder");

  // A parent that is gone, and a closed picker.
  const auto gone = stems(live.out / "removed");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "That folder is not there any more. Choose another.");
  const auto closed = stems(std::nullopt);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->is_null());
  // All 999 taken.
  vorn_test::TempFolder full;
  // Number 1 is the plain name without a digit, so this takes exactly the 999 names the search
  // knows.
  for (int n = 1; n <= 999; ++n)
    fs::create_directory(full / (n == 1 ? std::string("Night Drive stems") : "Night Drive stems " + std::to_string(n)));
  const auto many = stems(full.path);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), "That folder holds too many stems of this song. Choose another.");
  // Counting again shows that the refusal added no folder of its own.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(full.path)) ++entries;
  EXPECT_EQ(entries, 999u);
  const auto ended = live.ended();
  ASSERT_TRUE(ended);
  // Unlike refusals before the dialog, this one is kept as an end record, with the same text the
  // caller got.
  EXPECT_EQ(ended->message, "That folder holds too many stems of this song. Choose another.");
}

// In an automation run the export folder stands in for the picker: the
// stems export is still followed, and its end is kept for the page after a
// WAV's.
TEST(StemsExport, AnAutomationRunsStemsEndAsTheOtherKindsDo) {
  Live live(songs::drum_pattern());
  vorn_test::TempFolder qa;
  // These variables are read while the exports run, so the three holders stay in scope until the
  // end of the test.
  vorn_test::ScopedEnv folder("VORN_DESKTOP_QA_EXPORT_DIR", live.out.path.string());
  vorn_test::ScopedEnv pause("VORN_DESKTOP_QA_EXPORT_SHEET_MS", "0");
  vorn_test::ScopedEnv run("VORN_DESKTOP_QA_DIR", qa.path.string());
  // The order matters: the wav export takes end record 1, so the stems export must come out as 2.
  for (const char* kind : {"wav", "stems"}) {
    const auto receipt = live.run(live.request(kind));
    ASSERT_TRUE(receipt) << kind << ": " << receipt.error();
    EXPECT_EQ((*receipt)["kind"], kind);
  }
  // Neither the save dialog nor the folder picker may open, as nobody is there to answer it.
  EXPECT_TRUE(live.s.shell.shown_panels().empty());
  const auto ended = live.ended();
  ASSERT_TRUE(ended) << "the stems export left no end record";
  EXPECT_EQ(ended->id, 2u);
  EXPECT_EQ(ended->kind, ExportKind::Stems);
  EXPECT_EQ(ended->outcome, vorn_desktop_protocol::exports::ExportOutcome::Finished);
  ASSERT_TRUE(ended->receipt);
  // The folder is named after the request's name, "Song", and placed directly in the export
  // folder.
  EXPECT_EQ(ended->receipt->path, (live.out / "Song stems").string());
  EXPECT_GT(ended->took, 0.0);
}

TEST(StemsExport, ASongWithoutPartsIsRefusedBeforeAnyFolder) {
  vorn_test::TempFolder parent;
  // Notes on a track that is not there any more would still be a part; an
  // arrangement of nothing but a silent drum machine is none.
  auto song = vorn_native_window::exports::render::bounce_song::Song::from_saved(
      songs::saved(songs::synth_track(), 120), {}, {}, {});
  ASSERT_TRUE(song) << song.error();
  // Emptying the layers and the drums of a valid song leaves one that loads properly but has
  // nothing to make a stem from.
  song->document.layers.clear();
  song->document.drums = {};
  vorn_desktop::exports::progress::Exports exports;
  // write needs a stop flag and a progress to report to. Taking them from a real guard avoids
  // running the whole command.
  auto guard = exports.begin(ExportKind::Stems, "Song");
  // The song is moved into the holder, so it must not be used after this call.
  const auto written = st::write(parent.path, "Song", vorn_native_window::exports::render::holding(std::move(*song)),
                                 false, guard->stop(), guard->progress());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "This song has no parts to make stems of: record a part first.");
  // The parts are checked before the folder is made, so a refusal leaves nothing to clean up.
  EXPECT_TRUE(fs::is_empty(parent.path));
}

TEST(StemsExport, ARootParentGivesAnEmptyFolderName) {
  // The parent of this path is the root, which has no last part to show. The folder comes out
  // empty, and the page has to cope with that.
  EXPECT_EQ(vorn_desktop::exports::receipt(ExportKind::Stems, "/Night Drive stems", 1.0, 0).folder, "");
}

}  // namespace export_stems_test

namespace export_command_test {

// While the looper counts in, waits or records, neither an export (of the
// open song or a saved one) nor a song file save starts, and no dialog opens.
TEST(RecordingRefusals, ExportsAndSongSavesWaitForTheLooper) {
  using Phase = vorn_core::looper::Phase;
  namespace protocol = vorn_desktop_protocol;
  // Counting in and waiting are refused like recording itself, although nothing may have been
  // captured yet.
  for (const Phase p : {Phase::CountIn, Phase::Waiting, Phase::Recording, Phase::Overdubbing}) {
    vorn_desktop_test::Scripted s;
    s.status([p](vorn_native_window::session::Status& st) {
      st.running = true;
      // host has to be filled before loop, because loop lives inside it.
      st.host.emplace().restored_revision = 1;
      st.host->loop.emplace().publication.phase = p;
    });
    // Makes sure that the refusals below come from the looper and not from a session that is
    // closing or not ready.
    ASSERT_EQ(s.desktop->lifecycle().phase(), vorn_native_window::view::lifecycle::Phase::Ready);
    const auto list = vorn_desktop::songs::State::start(s.data.path);
    vorn_test::FakeShell shell;
    // Without a song the request means the open one. The id "saved" was never added to this list,
    // so getting the recording message shows that the looper is checked before the song is looked
    // up.
    for (const std::optional<std::string>& song : {std::optional<std::string>(), std::optional<std::string>("saved")}) {
      protocol::exports::ExportRequest request;
      request.kind = ExportKind::Wav;
      request.song = song;
      request.name = "Song";
      auto exporting = vorn_test::start(s.clocked.runtime,
                                        ex::desktop_export(s.clocked.runtime, shell, s.desktop, list, std::make_shared<ex::video::Films>(), "main",
                                                           47, request));
      // Checked before get, which would otherwise block for good if the command never finished.
      ASSERT_TRUE(vorn_test::settles(exporting));
      const auto refused = exporting.get();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), "Stop recording before exporting.");
    }
    auto saving = vorn_test::start(s.clocked.runtime, vorn_desktop::song_file::desktop_song_file_save(
                                                          s.clocked.runtime, shell, s.desktop, list, 47, "Jam"));
    ASSERT_TRUE(vorn_test::settles(saving));
    const auto unsaved = saving.get();
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error(), "Stop recording before saving the song.");
    // Covers both exports and the save above, which share this shell.
    EXPECT_TRUE(shell.shown_panels().empty());
    EXPECT_EQ(list->exports().state(std::nullopt).ended, std::nullopt);
    EXPECT_FALSE(list->exports().state(std::nullopt).exporting);
  }
}

}  // namespace export_command_test
