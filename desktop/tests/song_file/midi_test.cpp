/*
 * Checks reading a MIDI file from disk and importing it as a song through the desktop's own calls.
 * A Python script that needs mido makes the fixture files, which go straight to midi::read or into
 * a Session, by way of the answered open panel or an environment variable. How much of a file is
 * read is measured from outside: one test reruns this binary under strace, with a variable that
 * wakes a test skipped in ordinary runs. The import test depends on its order, as later steps
 * count the panels and songs left by earlier ones.
 */
#include "desktop/src/song_file/midi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/tests/support/session.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/temp_folder.h"

namespace midi_import_test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace midi = vorn_desktop::song_file::midi;
using vorn_desktop_test::eventually;
using vorn_desktop_test::Session;
using vorn_test::quoted;
using Env = vorn_test::ScopedEnv;

// Standard MIDI Files written by mido: "type0" (one track at 100 BPM),
// "type1" (a tempo track going from 120 to 90 BPM, a piano part and a part
// on channel 10), and "pad" files of an exact size, one track whose text
// event fills it.
void make_midi(const fs::path& file, const std::string& kind, std::size_t size = 0) {
  // Each note sounds for 240 ticks and rests for 240, so the last of the four ends at 3 * 480 +
  // 240 = 1680, before the second tempo of "type1" at tick 1920. A "pad" file starts 200 bytes
  // short and is corrected by the difference until it fits: the text's length is itself stored in
  // a varying number of bytes, so one correction may not be enough. Size 0 skips the loop.
  const std::string script = R"(import io,sys,mido
kind,path,size=sys.argv[1],sys.argv[2],int(sys.argv[3])
def notes(track,channel,first):
    for i in range(4):
        track.append(mido.Message('note_on',note=first+i,velocity=90,channel=channel,time=0 if i==0 else 240))
        track.append(mido.Message('note_off',note=first+i,velocity=0,channel=channel,time=240))
def build(n):
    if kind=='type0':
        m=mido.MidiFile(type=0,ticks_per_beat=480); t=mido.MidiTrack(); m.tracks.append(t)
        t.append(mido.MetaMessage('set_tempo',tempo=mido.bpm2tempo(100))); notes(t,0,60)
    elif kind=='type1':
        m=mido.MidiFile(type=1,ticks_per_beat=480); tempo=mido.MidiTrack(); m.tracks.append(tempo)
        tempo.append(mido.MetaMessage('set_tempo',tempo=mido.bpm2tempo(120)))
        tempo.append(mido.MetaMessage('set_tempo',tempo=mido.bpm2tempo(90),time=1920))
        piano=mido.MidiTrack(); m.tracks.append(piano); notes(piano,0,60)
        drums=mido.MidiTrack(); m.tracks.append(drums); notes(drums,9,36)
    else:
        m=mido.MidiFile(type=0,ticks_per_beat=480); t=mido.MidiTrack(); m.tracks.append(t)
        t.append(mido.MetaMessage('text',text='x'*n)); notes(t,0,60)
    out=io.BytesIO(); m.save(file=out); return out.getvalue()
n=max(0,size-200)
data=build(n)
while size and len(data)!=size:
    n+=size-len(data); data=build(n)
open(path,'wb').write(data)
)";
  const fs::path program = file.string() + ".py";
  vorn_test::write_file(program, script);
  // An ASSERT leaves only this function, not the test that called it, and needs the function to
  // return void.
  ASSERT_TRUE(vorn_test::shell("/usr/bin/python3 " + quoted(program) + " " + kind + " " + quoted(file) + " " +
                               std::to_string(size)));
  if (size != 0) {
    ASSERT_EQ(fs::file_size(file), size);
  }
}

TEST(MidiRead, ConvertsTheFileAndRefusesOneTooLarge) {
  vorn_test::TempFolder dir;
  make_midi(dir / "a.mid", "type0");
  make_midi(dir / "b.mid", "type1");
  auto type0 = midi::read(dir / "a.mid");
  ASSERT_TRUE(type0) << type0.error();
  // 100 and 120 BPM are 600000 and 500000 microseconds a beat, both whole, so the exact comparison
  // holds. 90 BPM would be rounded to 666667.
  EXPECT_DOUBLE_EQ(type0->bpm, 100.0);
  EXPECT_FALSE(type0->changes_tempo);
  auto type1 = midi::read(dir / "b.mid");
  ASSERT_TRUE(type1) << type1.error();
  // The first tempo is the one given, not the 90 that follows; the later one shows only in
  // changes_tempo.
  EXPECT_DOUBLE_EQ(type1->bpm, 120.0);
  EXPECT_TRUE(type1->changes_tempo);

  // The whole of a file at the limit reaches the conversion; one byte more is refused by it.
  make_midi(dir / "full.mid", "pad", 5242880);
  // The limit counts in units of 1024: 5 * 1024 * 1024 is 5242880, and this file is one byte past
  // it.
  make_midi(dir / "over.mid", "pad", 5242881);
  auto full = midi::read(dir / "full.mid");
  EXPECT_TRUE(full) << full.error();
  auto over = midi::read(dir / "over.mid");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Choose a MIDI file smaller than 5 MB.");
  auto missing = midi::read(dir / "none.mid");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "This file couldn't be opened: No such file or directory (os error 2).");
}

// Run alone in a fresh process by the test below.
TEST(MidiReadChild, ReadsOnce) {
  const char* file = std::getenv("VORN_TEST_MIDI_READ");
  if (file == nullptr) GTEST_SKIP() << "run by MidiRead.ReadsNoMoreThanTheLimit";
  // The file handed over is 6 MiB, so the read must be refused. A failure here becomes the exit
  // status, which strace passes on to the shell check of the parent test.
  EXPECT_FALSE(midi::read(file));
}

// The child reads a file well past the limit while strace logs its opens and reads. The log then
// gives the descriptor of that file and the sum of the bytes read from it.
TEST(MidiRead, ReadsNoMoreThanTheLimit) {
  vorn_test::TempFolder dir;
  const fs::path big = dir / "big.mid";
  make_midi(big, "pad", 6 * 1024 * 1024);
  const fs::path log = dir / "strace.log";
  // Resolved in this process, because in the command below the same link would name whichever
  // program opened it.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ASSERT_TRUE(vorn_test::shell("VORN_TEST_MIDI_READ=" + quoted(big) + " strace -f -qq -o " + quoted(log) +
                               " -e trace=openat,read " + quoted(self) +
                               " --gtest_filter=MidiReadChild.ReadsOnce >/dev/null"));
  // The descriptor the file was opened on, then every read from it.
  const std::string trace = vorn_test::read_file(log);
  // The closing quote and the flag tie the match to the open of this file; the path alone would
  // also match other text.
  const std::size_t opened = trace.find(big.string() + "\", O_RDONLY");
  ASSERT_NE(opened, std::string::npos) << trace.substr(0, 2000);
  const std::size_t line_end = trace.find('\n', opened);
  const std::string open_line = trace.substr(opened, line_end - opened);
  // The result stands after the last "= " of the line, so a line ending in "= 3" gives "3".
  const std::string fd = open_line.substr(open_line.rfind("= ") + 2);
  // Without O_NONBLOCK, opening a named pipe that has no writer would wait.
  EXPECT_NE(open_line.find("O_NONBLOCK"), std::string::npos) << open_line;
  std::uint64_t total = 0;
  // The comma keeps descriptor 3 from matching 30, and starting after the open leaves out earlier
  // reads on a reused number.
  for (std::size_t at = trace.find("read(" + fd + ",", line_end); at != std::string::npos;
       at = trace.find("read(" + fd + ",", at + 1)) {
    const std::size_t end = trace.find('\n', at);
    const std::string line = trace.substr(at, end - at);
    if (line.find("close(") != std::string::npos) break;
    total += std::stoull(line.substr(line.rfind("= ") + 2));
  }
  // The lower bound proves that the reads were found in the log. The upper one is the limit plus
  // one byte, enough to tell a file that is too large from one exactly at the limit.
  EXPECT_GT(total, 5000000u);
  EXPECT_LE(total, 5242881u);
}

TEST(MidiTitle, TheNameWithoutItsExtensionOrSpaces) {
  // Only the last extension goes, then the spaces around the rest. A name left blank becomes "MIDI
  // song", and a byte that is not UTF-8 becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/m/Etude.mid", "Etude"}, {"/m/  Etude  .midi", "Etude"}, {"/m/   .mid", "MIDI song"},
      {"/m/a.b.smf", "a.b"},     {"/m/\xFF.mid", "\xEF\xBF\xBD"}};
  for (const auto& [file, title] : cases) EXPECT_EQ(midi::title(file), title) << file;
}

// Clears both automation variables while it lives, so an import asks the panel even where the
// environment running the tests sets them.
struct Plain {
  Env qa_dir{"VORN_DESKTOP_QA_DIR", std::nullopt};
  Env qa_midi{"VORN_DESKTOP_QA_MIDI_SONG", std::nullopt};
};

// Waits until the session runs, its storage is loaded, a host is there and the lifecycle is Ready.
// False means that this did not come about in time, so callers assert it.
bool settled(Session& s) {
  return eventually([&] {
    const auto now = s.handle().snapshot();
    return now.running && !now.storage.loading && now.host &&
           s.desktop->lifecycle().phase() == vorn_native_audio::lifecycle::Phase::Ready;
  });
}

TEST(MidiImport, AFileBecomesAnOpenSongNamedAfterIt) {
  Plain plain;
  vorn_test::TempFolder dir;
  make_midi(dir / "Etude.mid", "type1");
  make_midi(dir / "   .mid", "type0");
  Session s;
  ASSERT_TRUE(settled(s));
  const auto import = [&](std::uint32_t version = 47) {
    return s.call("desktop_midi_import", {{"version", version}});
  };
  const auto old = import(46);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), "Unsupported VORN desktop bridge version");
  // The version is checked before a panel is shown.
  EXPECT_TRUE(s.shell.shown_panels().empty());

  s.shell.answer_open({dir / "Etude.mid"});
  const auto etude = import();
  ASSERT_TRUE(etude) << etude.error();
  EXPECT_EQ((*etude)["title"], "Etude");
  EXPECT_EQ((*etude)["bpm"].get<double>(), 120.0);
  EXPECT_TRUE((*etude)["tempoChanges"].get<bool>());
  EXPECT_TRUE((*etude)["leftOut"].is_array());
  EXPECT_TRUE((*etude)["revision"].is_number());
  const auto listed = s.call("desktop_songs", {{"version", 47}, {"action", {{"kind", "list"}}}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["current"], (*etude)["song"]);
  const auto shown = s.shell.shown_panels();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Import MIDI file");
  EXPECT_EQ(shown[0].filter, (vorn_platform::shell::FileFilter{"MIDI file", {"mid", "midi", "smf"}}));
  EXPECT_EQ(shown[0].parent, std::optional<std::string>("main"));

  // Cancelled: null, nothing added.
  const std::size_t songs = (*listed)["songs"].size();
  // No answer was given for this panel, which counts as a cancel: a null value and not an error.
  const auto cancelled = import();
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(cancelled->is_null());

  // The automation's file stands in for the panel; a blank name gets the fallback title.
  Env qa{"VORN_DESKTOP_QA_DIR", ""};
  Env file{"VORN_DESKTOP_QA_MIDI_SONG", (dir / "   .mid").string()};
  const auto blank = import();
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ((*blank)["title"], "MIDI song");
  // The two panels are those of the first import and the cancelled one; the automation's import
  // added none.
  EXPECT_EQ(s.shell.shown_panels().size(), 2u);
  const auto after = s.call("desktop_songs", {{"version", 47}, {"action", {{"kind", "list"}}}});
  ASSERT_TRUE(after);
  // Counted since the first import: the cancelled one added nothing and the blank one a single
  // song.
  EXPECT_EQ((*after)["songs"].size(), songs + 1);
}

}  // namespace midi_import_test
