/*
 * Drives the song file save and open commands through a test session whose shell plays back
 * scripted panel answers, then checks the answer, the files on disk and the panels that were
 * shown. Helpers build songs with known instruments and takes, send the two commands, and rewrite
 * a saved file with chosen damage. The panel answer has to be queued before the command is sent,
 * because the command uses it up; with none queued the panel counts as cancelled. The last tests
 * skip the shell and call the import and file name functions directly.
 */
#include "desktop/src/song_file/song_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/tests/support/session.h"
#include "instrument/tests/definition_text.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace song_file_test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace songs = vorn_test::songs;
namespace sf = vorn_desktop::song_file;
using vorn_desktop_test::eventually;
using vorn_desktop_test::Session;
using vorn_desktop_test::settled;
using vorn_test::output_of;
using vorn_test::quoted;
using Env = vorn_test::ScopedEnv;

// No automation run steers these panels.
struct Plain {
  // Each SongFile test declares its Plain before its Session. Locals are destroyed in reverse
  // order, so these settings outlast the session that reads them.
  Env qa_dir{"VORN_DESKTOP_QA_DIR", std::nullopt};
  Env qa_export{"VORN_DESKTOP_QA_EXPORT_DIR", std::nullopt};
  Env qa_open{"VORN_DESKTOP_QA_OPEN_SONG", std::nullopt};
  Env library{"VORN_LIBRARY_DIR", std::nullopt};
};

// Plays `loop` as the page loads a song.
void load(Session& s, const vorn_core::loop_format::LoopData& loop) {
  // ASSERT_TRUE returns from this helper only. The calling test carries on after a failed load,
  // with the failure already recorded.
  ASSERT_TRUE(vorn_desktop_test::load_song(s, songs::saved(loop, 120)));
}

// `name` goes into the request, while the target path comes from the panel answer the test queued.
// The version defaults to the accepted 47; tests pass 46 to get the refusal.
vorn_platform::shell::Answer save(Session& s, std::string_view name, std::uint32_t version = 47) {
  return s.call("desktop_song_file_save", {{"version", version}, {"name", name}});
}
// The source "choose" goes through the open panel, and "waiting" takes a file from the queue of
// files handed to the program.
vorn_platform::shell::Answer open(Session& s, std::string_view source = "choose", std::uint32_t version = 47) {
  return s.call("desktop_song_file_open", {{"version", version}, {"source", source}});
}
// A refused listing records a failure and gives a null value, so callers can go on without
// checking for themselves.
json::Value song_list(Session& s) {
  const auto listed = s.call("desktop_songs", {{"version", 47}, {"action", {{"kind", "list"}}}});
  EXPECT_TRUE(listed) << listed.error();
  return listed ? (*listed)["songs"] : json::Value();
}

// A user instrument the library holds and one it lacks.
vorn_core::loop_format::LoopData with_keys(vorn_core::loop_format::LoopData loop = songs::synth_track()) {
  // Each renamed slot also gets a layer of notes with the same number, 1 or 4, so the song really
  // uses both instruments. `loop` is taken by value, so the caller's song stays as it was.
  loop.instruments[1] = "keys";
  loop.instruments[4] = "violin";
  loop.layers.push_back(songs::notes(1, 50, 2));
  loop.layers.push_back(songs::notes(4, 70, 2));
  return loop;
}

// And a take, which travels under its own digest.
vorn_core::loop_format::LoopData travelling() { return with_keys(songs::audio_take()); }

// Only "keys" gets a definition here. "violin" stays absent from the data folder, which is what
// makes a later save report it in `leftOut`.
void give_keys_and_take(const fs::path& data) {
  vorn_test::write_file(data / "instruments/keys/definition.json", vorn_instrument::test::sine_definition("keys"));
  ASSERT_TRUE(songs::write_take(data / "audio"));
}

TEST(SongFile, ASavedFileCarriesTheSongAndOpensInAnotherDataFolder) {
  Plain plain;
  vorn_test::TempFolder out;
  // Declared outside the block so that the path outlives the first session. The second session
  // starts after the first has ended and gets nothing from it but this file.
  fs::path file;
  {
    Session s;
    give_keys_and_take(s.data.path);
    load(s, travelling());
    // The panel's answer has no extension. The save adds it, so "Jam" becomes "Jam.vornsong" in
    // the answer and on disk.
    s.shell.answer_save(out / "Jam");
    // The spaces around the name are dropped: the panel proposes "Jam.vornsong" and the manifest's
    // title is "Jam".
    const auto saved = save(s, "  Jam  ");
    ASSERT_TRUE(saved) << saved.error();
    file = out / "Jam.vornsong";
    EXPECT_EQ((*saved)["path"], file.string());
    // `folder` is just the last part of the directory's path, while `path` above is the full one.
    EXPECT_EQ((*saved)["folder"], out.path.filename().string());
    EXPECT_EQ((*saved)["bytes"].get<std::uint64_t>(), fs::file_size(file));
    EXPECT_EQ((*saved)["leftOut"], json::Value::array({"violin"}));
    const auto shown = s.shell.shown_panels();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Save song as file");
    EXPECT_EQ(shown[0].proposed_name, std::optional<std::string>("Jam.vornsong"));
    EXPECT_EQ(shown[0].filter, (vorn_platform::shell::FileFilter{"VORN song", {"vornsong"}}));
    EXPECT_EQ(shown[0].parent, std::optional<std::string>("main"));
  }
  // What the common tools read of it.
  EXPECT_TRUE(vorn_test::shell("unzip -tq " + quoted(file)));
  // zipinfo -1 prints one entry name per line in archive order, so text starting with "mimetype"
  // and a newline proves that it is the first entry.
  const std::string entries = output_of("zipinfo -1 " + quoted(file));
  EXPECT_TRUE(entries.starts_with("mimetype\n")) << entries;
  const std::string manifest = "unzip -p " + quoted(file) + " manifest.json | jq -r ";
  EXPECT_EQ(output_of(manifest + "'.title'"), "Jam\n");
  EXPECT_EQ(output_of(manifest + "'.app.version'"), "0.9.21\n");
  // jq -r prints one "path digest" line per asset, and the loop below splits each line at its
  // first space.
  const std::string assets = output_of(manifest + "'.assets[] | .path + \" \" + .sha256'");
  // Counts the assets compared. An empty manifest list would run the loop zero times and pass
  // unnoticed without the check after it.
  std::size_t checked = 0;
  for (std::size_t at = 0; at < assets.size();) {
    const std::size_t end = assets.find('\n', at);
    const std::string line = assets.substr(at, end - at);
    // Steps over the newline. jq ends each line with one, so after the last line `at` equals the
    // size of the text and the loop stops.
    at = end + 1;
    const std::string path = line.substr(0, line.find(' '));
    const std::string sha = line.substr(line.find(' ') + 1);
    // Hashes the entry's unpacked bytes and compares them with the manifest's digest. cut drops
    // the file name column that sha256sum prints after the digest.
    EXPECT_EQ(output_of("unzip -p " + quoted(file) + " '" + path + "' | sha256sum | cut -d' ' -f1"), sha + "\n")
        << path;
    ++checked;
  }
  EXPECT_GE(checked, 2u) << assets;  // the take and the instrument at least

  // This session has a data folder of its own, so the instrument and the take found there below
  // must have come out of the song file.
  Session other;
  ASSERT_TRUE(settled(other));
  other.shell.answer_open({file});
  const auto opened = open(other);
  ASSERT_TRUE(opened) << opened.error();
  // This list did not hold the song yet, so it counts as imported. The number in `revision` shows
  // that it was loaded too; a song that is already open gives null there.
  EXPECT_FALSE((*opened)["existing"].get<bool>());
  EXPECT_EQ((*opened)["title"], "Jam");
  EXPECT_TRUE((*opened)["revision"].is_number());
  const std::string id = (*opened)["song"].get<std::string>();
  bool listed = false;
  for (const auto& song : song_list(other)) listed = listed || song["id"] == id;
  EXPECT_TRUE(listed);
  EXPECT_TRUE(fs::exists(other.data / "instruments/keys/definition.json"));
  bool take = false;
  // Takes are stored under names the test does not know, so one .wav anywhere below the audio
  // folder is enough.
  for (const auto& e : fs::recursive_directory_iterator(other.data / "audio"))
    take = take || e.path().extension() == ".wav";
  EXPECT_TRUE(take);
  const auto shown = other.shell.shown_panels();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Open song file");
  EXPECT_EQ(shown[0].filter, (vorn_platform::shell::FileFilter{"VORN song", {"vornsong"}}));
}

TEST(SongFile, SavingNamesTheFileAndRefusesBeforeAnyPanel) {
  Plain plain;
  vorn_test::TempFolder out;
  Session s;
  ASSERT_TRUE(settled(s));
  // Nothing recorded yet.
  const auto empty = save(s, "Jam");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "This song is empty: record something first.");
  const auto old = save(s, "Jam", 46);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "Unsupported VORN desktop bridge version");
  // The empty song and the old version were both turned away without a panel, so a user is not
  // asked for a place that would go unused.
  EXPECT_TRUE(s.shell.shown_panels().empty());

  load(s, songs::synth_track());
  // An existing extension is matched without regard to case and kept as typed, so "Jam.VORNSONG"
  // stays. Another extension is not replaced: "Jam.txt" becomes "Jam.txt.vornsong".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Jam", "Jam.vornsong"}, {"Jam.VORNSONG", "Jam.VORNSONG"}, {"Jam.txt", "Jam.txt.vornsong"}};
  for (const auto& [typed, written] : cases) {
    s.shell.answer_save(out / typed);
    const auto saved = save(s, "Jam");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["path"], (out / written).string());
    EXPECT_TRUE(fs::exists(out / written)) << written;
  }
  // Cancelled: null, nothing written.
  const auto before = vorn_test::hidden_names(out.path).size();
  // The loop used up its three queued answers, so this panel has none and counts as cancelled. A
  // cancel is a success holding null, not an error.
  const auto cancelled = save(s, "Other");
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_EQ(vorn_test::hidden_names(out.path).size(), before);
  EXPECT_FALSE(fs::exists(out / "Other.vornsong"));
  // The automation export folder stands in for the panel.
  Env qa{"VORN_DESKTOP_QA_DIR", ""};
  Env folder{"VORN_DESKTOP_QA_EXPORT_DIR", out.path.string()};
  Env pause{"VORN_DESKTOP_QA_EXPORT_SHEET_MS", "0"};
  const std::size_t panels = s.shell.shown_panels().size();
  const auto automated = save(s, "A/B");
  ASSERT_TRUE(automated) << automated.error();
  // The slash in "A/B" becomes a space. Left in, it would make "A" a folder in the path.
  EXPECT_EQ((*automated)["path"], (out / "A B.vornsong").string());
  EXPECT_EQ(s.shell.shown_panels().size(), panels);
}

// A take being recorded is not saved half made: the save is refused
// before any panel, and nothing is written.
TEST(SongFile, SavingIsRefusedWhileTheLooperRecords) {
  Plain plain;
  Session s;
  load(s, songs::synth_track());
  const auto record = s.call("desktop_command", {{"version", 47}, {"message", {{"type", "loop"}, {"action", "record"}}}});
  ASSERT_TRUE(record) << record.error();
  using Phase = vorn_core::looper::Phase;
  // The command's success is not taken as proof that recording has begun. The session's snapshot
  // is polled until the looper reports it; saving sooner could meet an idle looper and succeed.
  ASSERT_TRUE(eventually([&] {
    const auto status = s.handle().snapshot();
    // A snapshot may come without a host or a loop. Returning false polls again instead of reading
    // an empty optional.
    if (!status.host || !status.host->loop) return false;
    const Phase p = status.host->loop->publication.phase;
    // The count-in and the wait before the first note count as well, so the test need not wait for
    // sound to be recorded.
    return p == Phase::CountIn || p == Phase::Waiting || p == Phase::Recording || p == Phase::Overdubbing;
  })) << "the looper never began to record";
  vorn_test::TempFolder out;
  // An answer is queued although no panel should appear. If the refusal broke, the save would have
  // a place to write, and the empty folder check below would catch the file.
  s.shell.answer_save(out / "Jam");
  const auto saved = save(s, "Jam");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Stop recording before saving the song.");
  EXPECT_TRUE(s.shell.shown_panels().empty());
  EXPECT_TRUE(fs::is_empty(out.path));
}

// A copy of `file` with `edit` applied to its entries, written back stored
// with "mimetype" first.
void rewrite(const fs::path& file, const fs::path& to, const std::string& edit) {
  // The script reads the entries into `e` by name and keeps their sequence in `order`; `edit` is
  // Python that changes them in place. writestr computes new ZIP checksums, so the result is a
  // sound archive and a refusal must come from what the entries hold.
  const std::string script = "import json,sys,zipfile\n"
                             "src,dst=sys.argv[1],sys.argv[2]\n"
                             "z=zipfile.ZipFile(src)\n"
                             "e={n:z.read(n) for n in z.namelist()}\n"
                             "order=z.namelist()\n" +
                             edit +
                             "\nw=zipfile.ZipFile(dst,'w',zipfile.ZIP_STORED)\n"
                             "for n in order: w.writestr(n,e[n])\n"
                             "w.close()\n";
  // The script is written next to its target, for example "Flipped.vornsong.py", so it goes away
  // with the test's folder.
  const fs::path program = to.string() + ".py";
  vorn_test::write_file(program, script);
  ASSERT_TRUE(vorn_test::shell("/usr/bin/python3 " + quoted(program) + " " + quoted(file) + " " + quoted(to)));
}

TEST(SongFile, OpeningFindsTheListedSongAndRefusesBrokenFiles) {
  Plain plain;
  vorn_test::TempFolder out;
  Session s;
  give_keys_and_take(s.data.path);
  load(s, with_keys());
  const fs::path file = out / "Jam.vornsong";
  s.shell.answer_save(file);
  ASSERT_TRUE(save(s, "Jam"));
  const json::Value before = song_list(s);

  // The open song itself: found, nothing opened.
  s.shell.answer_open({file});
  const auto same = open(s);
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE((*same)["existing"].get<bool>());
  // Null means that no load took place, since the song in the file is the one already open.
  EXPECT_TRUE((*same)["revision"].is_null());
  EXPECT_EQ((*same)["title"], "Jam");
  EXPECT_EQ(song_list(s), before);

  // Broken and newer files change no song list.
  const fs::path truncated = out / "Short.vornsong";
  const std::string bytes = vorn_test::read_file(file);
  // A ZIP file keeps its directory at the end, so cutting off the second half removes it and the
  // file no longer reads as an archive.
  vorn_test::write_file(truncated, bytes.substr(0, bytes.size() / 2));
  const fs::path flipped = out / "Flipped.vornsong";
  // Flips the lowest bit of the middle byte in the first instrument entry. The manifest keeps the
  // digest of the old bytes, so the two no longer agree.
  rewrite(file, flipped,
          "a=[n for n in order if n.startswith('instruments/')][0]\n"
          "b=bytearray(e[a]); b[len(b)//2]^=1; e[a]=bytes(b)");
  const fs::path newer = out / "Newer.vornsong";
  // Both song.json and the manifest get version 999, so the two agree with each other and only the
  // number is out of range.
  rewrite(file, newer,
          "s=json.loads(e['song.json']); s['version']=999; e['song.json']=json.dumps(s).encode()\n"
          "m=json.loads(e['manifest.json']); m['version']=999; e['manifest.json']=json.dumps(m).encode()");
  struct Case {
    fs::path file;
    std::string error;
  };
  // An empty `error` means the exact text is not fixed here. For the flipped file the loop checks
  // how the message begins and that it names the instrument.
  const std::vector<Case> cases{
      {out / "Missing.vornsong", "This file couldn't be opened: No such file or directory (os error 2)."},
      {truncated, "This file can't be opened: it is not a VORN file (no ZIP directory at its end)."},
      {flipped, ""},
      {newer, "This song was made with a newer VORN. Update VORN to open it."},
  };
  for (const Case& c : cases) {
    s.shell.answer_open({c.file});
    const auto refused = open(s);
    ASSERT_FALSE(refused) << c.file;
    if (!c.error.empty()) {
      EXPECT_EQ(refused.error(), c.error) << c.file;
    }
    if (c.file == flipped) {
      EXPECT_TRUE(refused.error().starts_with("This file can't be opened: ")) << refused.error();
      EXPECT_NE(refused.error().find("instruments/keys"), std::string::npos) << refused.error();
    }
  }
  EXPECT_EQ(song_list(s), before);

  // Listed but not open: opened from the list, no second copy.
  const auto made = s.call("desktop_songs", {{"version", 47}, {"action", {{"kind", "new"}}}});
  ASSERT_TRUE(made) << made.error();
  // Counted after the new song was made, because that action may add a row of its own. From here
  // on the count may not grow.
  const std::size_t count = song_list(s).size();
  s.shell.answer_open({file});
  const auto listed = open(s);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE((*listed)["existing"].get<bool>());
  // A number this time: the song was in the list but not open, so it had to be loaded. The id
  // equals the one found earlier, so no copy was made.
  EXPECT_TRUE((*listed)["revision"].is_number());
  EXPECT_EQ((*listed)["song"], (*same)["song"]);
  EXPECT_EQ(song_list(s).size(), count);

  // Cancelled, and a version refused before any panel.
  const std::size_t panels = s.shell.shown_panels().size();
  // No panel answer is left, so this open is cancelled and gives null.
  const auto cancelled = open(s);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  const auto old = open(s, "choose", 46);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "Unsupported VORN desktop bridge version");
  // Two opens but one panel: the cancelled one showed it, and the one with version 46 was refused
  // first.
  EXPECT_EQ(s.shell.shown_panels().size(), panels + 1);
}

TEST(SongFile, WaitingFilesAreTakenOnceEvenWhenRefused) {
  Plain plain;
  vorn_test::TempFolder out;
  Session s;
  ASSERT_TRUE(settled(s));
  const auto none = open(s, "waiting");
  ASSERT_TRUE(none) << none.error();
  // An empty queue gives null, just as a cancelled panel does, so the page can ask at any time
  // without getting an error.
  EXPECT_TRUE(none->is_null());
  vorn_test::write_file(out / "Bad.vornsong", "not a zip");
  const std::vector<fs::path> handed{out / "Bad.vornsong"};
  // `add` returns how many files it queued.
  ASSERT_EQ(s.songs->song_files().add(handed), 1u);
  const auto refused = open(s, "waiting");
  ASSERT_FALSE(refused);
  // The file leaves the queue even though it was refused. If it stayed, each later call would meet
  // the same bad file again.
  EXPECT_EQ(s.songs->song_files().size(), 0u);
  EXPECT_TRUE(s.shell.shown_panels().empty());
  // The automation's song stands in for the panel.
  Env qa{"VORN_DESKTOP_QA_DIR", ""};
  Env song{"VORN_DESKTOP_QA_OPEN_SONG", (out / "Bad.vornsong").string()};
  const auto automated = open(s);
  ASSERT_FALSE(automated);
  // Both routes end in the same reading code as far as the user can tell: the queue and the
  // automation's path give the same message for the same file.
  EXPECT_EQ(automated.error(), refused.error());
  EXPECT_TRUE(s.shell.shown_panels().empty());
}

}  // namespace song_file_test

namespace song_file_test {

// A session that saves nothing and cannot load a song.
class Refusing final : public vorn_native_window::songs::Engine {
 public:
  vorn_base::Result<vorn_native_window::songs::SongCapture> capture() override {
    return vorn_native_window::songs::SongCapture{};
  }
  vorn_base::Result<void> save() override { return {}; }
  vorn_base::Result<std::uint64_t> load(const std::optional<json::Value>&, std::array<std::uint64_t, 2>,
                                        double) override {
    return std::unexpected(std::string("The song did not load in time."));
  }
};

TEST(OpenImported, ASongThatCannotOpenStaysListedAndIsNamed) {
  struct Case {
    std::string title;
    std::string named;
  };
  // A title that is empty or just spaces would leave nothing between the quotation marks, so the
  // message says "The song" instead.
  const std::vector<Case> cases{{"Jam", "\u201cJam\u201d"}, {"  ", "The song"}, {"", "The song"}};
  for (const Case& c : cases) {
    // Each case gets a new folder, so the songs added by one do not count in the next.
    vorn_test::TempFolder data;
    auto list = vorn_native_window::songs::Songs::open(data.path);
    ASSERT_TRUE(list) << list.error();
    const std::size_t before = list->list().size();
    Refusing engine;
    auto opened = sf::open_imported(*list, engine, {.title = c.title, .id = std::nullopt,
                                                   .song = songs::saved(songs::synth_track(), 120)});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.named + " was added to your songs, but it couldn't open yet: The song did not load in time.");
    // The song joins the list before the engine is asked to load it, and the failure does not take
    // it out again. The user can then open it later from the list.
    EXPECT_EQ(list->list().size(), before + 1) << c.title;
  }
}

TEST(SongFileName, TheTitlesStemAndTheExtension) {
  EXPECT_EQ(sf::file_name("Night Drive"), "Night Drive.vornsong");
  // Nothing is left of a title made of spaces and dots, so the name falls back to "Song".
  EXPECT_EQ(sf::file_name(" . . .."), "Song.vornsong");
  EXPECT_EQ(sf::file_name("A/B:C"), "A B C.vornsong");
}

}  // namespace song_file_test
