// The writer and the import against outside readers: mido and midicsv read
// what the writer wrote, FluidSynth plays it, and what the import makes of a
// file agrees with mido.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/src/midi_import/song.h"
#include "core/src/recall/memory.h"
#include "core/src/session/arrangement.h"
#include "core/src/session/midi.h"
#include "core/tests/support.h"

namespace {

using namespace vorn_core::session;
namespace json = vorn_base::json;
namespace test = vorn_core_test;
using Lines = std::vector<std::string>;

// Builds the row format shared by both readers: kind, track, tick, then channel and two data
// values, or only the value for a tempo. Rows are compared as whole strings, so spacing and field
// count must match exactly.
std::string line(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

std::string n(double v) { return std::to_string(static_cast<long long>(v)); }

// A missing tool counts as a failure and not as a skip. The function has to return void because
// GTEST_FAIL expands to a bare return.
void need_tools() {
  if (test::run("/usr/bin/python3 -c 'import mido' >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "python3-mido is missing (scripts/install-deps installs it)";
  for (const char* tool : {"midicsv", "csvmidi", "fluidsynth"}) {
    if (!test::have_tool(tool)) GTEST_FAIL() << tool << " is missing (scripts/install-deps installs it)";
  }
}

Lines lines_of(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Runs the Python script with its output sent to a file beside the MIDI file. A non-zero exit is
// recorded as a failure, but whatever was written is still returned.
Lines mido(const test::fs::path& file) {
  const test::fs::path out = file.string() + ".mido";
  const std::string script = std::string(VORN_TEST_DATA_DIR) + "/smf_oracle.py";
  EXPECT_EQ(test::run("/usr/bin/python3 " + test::shell_quote(script) + " " + test::shell_quote(file.string()) + " > " +
                      test::shell_quote(out.string())),
            0);
  return lines_of(test::read_file(out));
}

// midicsv's channel messages and tempos in the oracle's line form.
Lines midicsv(const test::fs::path& file) {
  const test::fs::path out = file.string() + ".csv";
  EXPECT_EQ(test::run("midicsv " + test::shell_quote(file.string()) + " " + test::shell_quote(out.string())), 0);
  Lines rows;
  for (const std::string& row : lines_of(test::read_file(out))) {
    std::vector<std::string> f;
    std::istringstream in(row);
    for (std::string cell; std::getline(in, cell, ',');) {
      // midicsv puts a space after each comma, which would otherwise break the comparisons with
      // type names and numbers.
      const auto a = cell.find_first_not_of(' ');
      f.push_back(a == std::string::npos ? "" : cell.substr(a));
    }
    // Guards the reads of f[2] below; shorter rows carry no event.
    if (f.size() < 3) continue;
    // midicsv counts tracks from 1 and the expected rows from 0.
    const std::string track = std::to_string(std::stoi(f[0]) - 1);
    const std::string& type = f[2];
    if (type == "Note_on_c" && f[5] != "0") rows.push_back(line({"note_on", track, f[1], f[3], f[4], f[5]}));
    // A note-on with velocity 0 means note-off in MIDI, so both spellings become the same row with
    // a velocity of 0.
    if (type == "Note_off_c" || (type == "Note_on_c" && f[5] == "0"))
      rows.push_back(line({"note_off", track, f[1], f[3], f[4], "0"}));
    if (type == "Control_c") rows.push_back(line({"control", track, f[1], f[3], f[4], f[5]}));
    if (type == "Program_c") rows.push_back(line({"program", track, f[1], f[3], f[4], "0"}));
    // The bend is one 14-bit number; the trailing 0 only keeps the field count equal to the other
    // channel rows.
    if (type == "Pitch_bend_c") rows.push_back(line({"bend", track, f[1], f[3], f[4], "0"}));
    if (type == "Tempo") rows.push_back(line({"tempo", track, f[1], f[3]}));
  }
  return rows;
}

// Sorting removes the order of events from the comparison, since events on the same tick may be
// stored in more than one order. Names and the format row are dropped because midicsv's rows leave
// them out; the test checks them separately.
Lines without_names(Lines l) {
  std::erase_if(l, [](const std::string& s) { return s.starts_with("name ") || s.starts_with("format "); });
  std::sort(l.begin(), l.end());
  return l;
}

TEST(MidiPeers, SeededRandomOptionsReadTheSameInMidoAndMidicsv) {
  need_tools();
  test::TempFolder tmp;
  // The fixed seed makes a failing round repeatable. Adding or reordering a pick call changes the
  // files that follow it.
  std::mt19937 rng(2112);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 12; ++round) {
    MidiOptions o;
    // At 960 ticks a beat and 120 beats a minute there are 1920 ticks a second, and 1920 * 25 =
    // 48000 frames. Whole multiples of 25 therefore land exactly on ticks, with no rounding to
    // allow for.
    o.bpm = 120;  // one tick is 25 frames
    o.name = "Take \xC2\xB7 " + std::to_string(round);
    // 60,000,000 microseconds / 120 = 500000 per beat. Track 0 holds the tempo and the song's
    // name, so the note tracks start at 1.
    Lines want{line({"tempo", "0", "0", "500000"})};
    Lines names{"name 0 " + o.name};
    const int tracks = pick(1, 4);
    for (int t = 0; t < tracks; ++t) {
      MidiTrack& track = o.tracks.emplace_back();
      const std::string ti = std::to_string(t + 1);
      const int c = pick(0, 15);
      const std::string ch = std::to_string(c);
      track.channel = c;
      track.name = "Track " + ti + " \xC2\xB7 Grand piano";
      names.push_back("name " + ti + " " + track.name);
      if (pick(0, 1)) {
        track.program = pick(0, 127);
        want.push_back(line({"program", ti, "0", ch, n(*track.program), "0"}));
      }
      bool bends = false;
      for (int e = pick(1, 40); e > 0; --e) {
        // Ticks are drawn independently, so the writer receives events out of time order and has
        // to sort them itself.
        const int tick = pick(0, 20000);
        // The values 3 to 5 fall through to the default, which makes about half of the events
        // notes.
        switch (pick(0, 5)) {
          case 0: {
            const int p = pick(0, 127);
            track.events.push_back({TrackEvent::Program{tick * 25.0, double(p)}});
            want.push_back(line({"program", ti, n(tick), ch, n(p), "0"}));
            break;
          }
          case 1: {
            // Controllers 120 to 127 are channel mode messages in MIDI, so the draw stops at 119.
            const int ctl = pick(0, 119), val = pick(0, 127);
            track.events.push_back({TrackEvent::Control{tick * 25.0, double(ctl), double(val)}});
            want.push_back(line({"control", ti, n(tick), ch, n(ctl), n(val)}));
            break;
          }
          case 2: {
            // Pairs of semitones and raw values over a range of two semitones. They fit 8192 + v /
            // 2 * 8191, rounded: 1 gives 12287.5 and so 12288, and -2 gives 1, not 0.
            static constexpr std::pair<double, int> bend[] = {{-2, 1}, {0, 8192}, {2, 16383}, {1, 12288}};
            const auto& [v, raw] = bend[pick(0, 3)];
            track.events.push_back({TrackEvent::Bend{tick * 25.0, v}});
            want.push_back(line({"bend", ti, n(tick), ch, n(raw), "0"}));
            bends = true;
            break;
          }
          default: {
            // Velocity starts at 1 because a note-on with 0 would be read back as a note-off.
            // Notes on one key may overlap here, which does no harm since starts and ends are
            // compared as separate rows.
            const int len = pick(1, 3000), key = pick(0, 127), vel = pick(1, 127);
            track.events.push_back({TrackEvent::Note{tick * 25.0, (tick + len) * 25.0, double(key), double(vel)}});
            want.push_back(line({"note_on", ti, n(tick), ch, n(key), n(vel)}));
            want.push_back(line({"note_off", ti, n(tick + len), ch, n(key), "0"}));
          }
        }
      }
      // A track with bends must first set its bend range, once and at tick 0: controllers 101 and
      // 100 select parameter 0, 6 and 38 set two semitones and no cents, and 127 in both deselects
      // it again.
      if (bends) {
        for (const auto& [num, val] : {std::pair{101, 0}, {100, 0}, {6, 2}, {38, 0}, {101, 127}, {100, 127}})
          want.push_back(line({"control", ti, "0", ch, n(num), n(val)}));
      }
    }
    // Must be the same string order as in without_names, where tick 1000 sorts before tick 20.
    std::sort(want.begin(), want.end());
    const test::fs::path file = tmp.path / ("r" + std::to_string(round) + ".mid");
    const Bytes bytes = midi(o);
    test::write_file(file, std::string(bytes.begin(), bytes.end()));

    const Lines from_mido = mido(file);
    EXPECT_EQ(without_names(from_mido), want) << "round " << round;
    Lines got_names;
    for (const auto& l : from_mido) {
      if (l.starts_with("name ")) got_names.push_back(l);
    }
    // Names are compared unsorted, so this also checks that the tracks come out in the order they
    // were added.
    EXPECT_EQ(got_names, names);
    // The extra track is the one holding the tempo.
    EXPECT_EQ(from_mido.at(0), "format 1 960 " + std::to_string(tracks + 1));
    Lines from_csv = midicsv(file);
    std::sort(from_csv.begin(), from_csv.end());
    EXPECT_EQ(from_csv, want) << "round " << round;
  }
}

// The first frame louder than -60 dBFS of a 16-bit or float WAV, in seconds.
std::optional<double> first_onset(const std::string& wav) {
  // Skips the RIFF tag, the size and the WAVE tag; chunks follow, each with a four-byte name and a
  // four-byte size.
  std::size_t pos = 12;
  int channels = 0, bits = 0, format = 0;
  double rate = 0;
  while (pos + 8 <= wav.size()) {
    const std::string id = wav.substr(pos, 4);
    std::uint32_t size = 0;
    std::memcpy(&size, wav.data() + pos + 4, 4);
    const std::size_t body = pos + 8;
    if (id == "fmt ") {
      std::uint16_t f, c, b;
      std::uint32_t r;
      std::memcpy(&f, wav.data() + body, 2);
      std::memcpy(&c, wav.data() + body + 2, 2);
      std::memcpy(&r, wav.data() + body + 4, 4);
      std::memcpy(&b, wav.data() + body + 14, 2);
      format = f, channels = c, rate = r, bits = b;
    } else if (id == "data" && channels > 0) {
      const std::size_t step = static_cast<std::size_t>(bits / 8);
      // The declared size may reach past the end of the file, so the scan stops at whichever comes
      // first.
      const std::size_t end = std::min(wav.size(), body + size);
      for (std::size_t i = body; i + step <= end; i += step) {
        double x = 0;
        if (bits == 16) {
          std::int16_t s;
          std::memcpy(&s, wav.data() + i, 2);
          x = s / 32768.0;
        } else if (bits == 32 && format == 3) {
          float s;
          std::memcpy(&s, wav.data() + i, 4);
          x = s;
        }
        // Converts a byte offset into a frame. In 16-bit stereo at 48000 Hz, offset 96000 is
        // sample 48000, frame 24000, or 0.5 s. A sample format not handled above leaves x at 0 and
        // so counts as silence.
        if (std::fabs(x) > 0.001) return static_cast<double>((i - body) / step / static_cast<std::size_t>(channels)) / rate;
      }
      return std::nullopt;
    }
    // RIFF pads chunks of odd size with one byte that the size does not count.
    pos = body + size + (size & 1);
  }
  return std::nullopt;
}

// Renders to a file without opening MIDI input or a shell, then measures the result. An empty
// result means no sample rose above the threshold or no audio data was found.
std::optional<double> render_onset(const test::TempFolder& tmp, const std::string& stem, const Bytes& bytes) {
  const test::fs::path mid = tmp.path / (stem + ".mid");
  const test::fs::path wav = tmp.path / (stem + ".wav");
  test::write_file(mid, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(test::run("fluidsynth -ni -F " + test::shell_quote(wav.string()) +
                      " -r 48000 /usr/share/sounds/sf2/FluidR3_GM.sf2 " + test::shell_quote(mid.string()) +
                      " >/dev/null 2>&1"),
            0);
  return first_onset(test::read_file(wav));
}

TEST(MidiPeers, FluidSynthPlaysASongAndARecallExportOnTime) {
  need_tools();
  test::TempFolder tmp;
  vorn_core::looper::DrawnNote note;
  note.beat = 1;  // 0.5 s at 120 BPM
  note.duration = 1;
  note.midi = 60;
  note.velocity = 0.8;
  const auto song = arrangement::parts_and_drums_options(
      {note}, {arrangement::MidiPart{"Grand piano", "piano", std::nullopt}}, std::nullopt, 120, 4, "Song");
  ASSERT_TRUE(song);
  const auto song_onset = render_onset(tmp, "song", *song->encode_song());
  ASSERT_TRUE(song_onset) << "the song rendered silent";
  // The 10 ms allow for the instrument's attack, as the threshold is crossed slightly after the
  // note-on.
  EXPECT_NEAR(*song_onset, 0.5, 0.010);

  vorn_core::recall::Phrase phrase;
  phrase.notes = {vorn_core::recall::Strike{0, 0.4, -1, 0.9f, 64}, vorn_core::recall::Strike{0.5, 1, -1, 0.9f, 67}};
  phrase.seconds = 1;
  const auto recall_onset = render_onset(tmp, "recall", vorn_core::recall::Phrase::midi(phrase, "Grand piano", 100));
  ASSERT_TRUE(recall_onset) << "the recall export rendered silent";
  // The first strike is at 0, so the export must not add any silence before it.
  EXPECT_NEAR(*recall_onset, 0.0, 0.010);
}

using NoteList = std::vector<std::array<double, 3>>;  // beat, key, duration

// mido's notes grouped by (track, channel), the drum channel left out.
std::vector<NoteList> mido_parts(const Lines& lines, double division) {
  std::map<std::pair<int, int>, NoteList> parts;
  // Start ticks of the notes still sounding, keyed by track, channel and key.
  std::map<std::tuple<int, int, int>, double> open;
  for (const std::string& l : lines) {
    std::istringstream in(l);
    std::string kind;
    int track, tick, channel, key, vel;
    in >> kind;
    // Checked before the numbers are read, because name rows hold free text there.
    if (kind != "note_on" && kind != "note_off") continue;
    in >> track >> tick >> channel >> key >> vel;
    // Channels count from 0 here, so 9 is MIDI's channel 10, which the import leaves out as well.
    if (channel == 9) continue;
    const auto id = std::tuple{track, channel, key};
    // A second note-on for a sounding key also ends the earlier note, so this must run before the
    // new start is stored. With a division of 960, a start at 480 and an end at 720 give beat 0.5
    // and duration 0.25. An end without a start is ignored, and a note that is never ended is left
    // out.
    if (auto it = open.find(id); it != open.end()) {
      parts[{track, channel}].push_back({it->second / division, double(key), (tick - it->second) / division});
      open.erase(it);
    }
    if (kind == "note_on") open[id] = tick;
  }
  std::vector<NoteList> out;
  for (auto& [k, v] : parts) {
    std::sort(v.begin(), v.end());
    out.push_back(v);
  }
  // The track and channel keys are gone by now, so sorting makes the result independent of how
  // either side numbers its parts.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives the imported song the same shape and order as mido_parts, so the two can be compared
// directly. Each layer needs its notes array, and each note its beat, midi and duration.
std::vector<NoteList> song_parts(const json::Value& song) {
  std::vector<NoteList> out;
  for (const json::Value& layer : *json::find_array(song, "layers")) {
    NoteList notes;
    for (const json::Value& note : *json::find_array(layer, "notes")) {
      notes.push_back({*json::find_f64(note, "beat"), *json::find_f64(note, "midi"), *json::find_f64(note, "duration")});
    }
    std::sort(notes.begin(), notes.end());
    out.push_back(notes);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MidiPeers, AnExportedSongImportsBackAndAgreesWithMido) {
  need_tools();
  test::TempFolder tmp;
  std::mt19937 rng(77);
  std::vector<vorn_core::looper::DrawnNote> notes;
  for (std::uint64_t track = 0; track < 3; ++track) {
    for (int i = 0; i < 30; ++i) {
      vorn_core::looper::DrawnNote d;
      d.track = track;
      // Starts drift by less than 0.2 and notes last less than 0.3, so each ends before the next
      // half beat. Notes within a track therefore never overlap and stay in the order they were
      // made, which the comparison by index below relies on.
      d.beat = i * 0.5 + std::uniform_real_distribution<double>(0, 0.2)(rng);
      d.duration = std::uniform_real_distribution<double>(0.05, 0.3)(rng);
      d.midi = 40 + std::uniform_int_distribution<int>(0, 40)(rng);
      d.velocity = std::uniform_real_distribution<double>(0, 1)(rng);
      notes.push_back(d);
    }
  }
  const arrangement::DrumPart drums{"Dust", {{0, 36, 1}, {1, 38, 0.5}}};
  std::vector<std::optional<arrangement::MidiPart>> parts(3, arrangement::MidiPart{"Grand piano", "piano", std::nullopt});
  // Deliberately not a whole number of microseconds per beat: 60,000,000 / 97.5 is about 615384.6.
  // Stored as 615385 it reads back as about 97.49994, so the exact comparison below needs the
  // import to undo that rounding.
  const double bpm = 97.5;
  const auto options = arrangement::parts_and_drums_options(notes, parts, drums, bpm, 16, "Round trip");
  ASSERT_TRUE(options);
  const Bytes bytes = *options->encode_song();
  const auto song = vorn_core::midi_import::song::to_song(bytes);
  ASSERT_TRUE(song);
  EXPECT_EQ(song->bpm, bpm);
  EXPECT_FALSE(song->changes_tempo);
  // The drums are not dropped silently; the import has to report them.
  EXPECT_EQ(song->left_out, (std::vector<std::string>{"the drums (channel 10)"}));

  const json::Value* layers = json::find_array(song->song, "layers");
  ASSERT_EQ(layers->size(), 3u);
  for (std::uint64_t track = 0; track < 3; ++track) {
    const json::Value& got = *json::find_array((*layers)[track], "notes");
    // Points into notes, which must not grow while these are in use.
    std::vector<const vorn_core::looper::DrawnNote*> sent;
    for (const auto& d : notes) {
      if (d.track == track) sent.push_back(&d);
    }
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // Half a tick at 960 per beat, the most that rounding can move a start. A duration depends
      // on two rounded ends, so it is allowed a whole tick.
      EXPECT_NEAR(*json::find_f64(got[i], "beat"), sent[i]->beat, 1.0 / 1920);
      EXPECT_NEAR(*json::find_f64(got[i], "duration"), sent[i]->duration, 1.0 / 960);
      EXPECT_EQ(*json::find_f64(got[i], "midi"), sent[i]->midi);
      // A very soft note is written with velocity 1, not 0, which would turn it into a note-off.
      // The tolerance covers the steps of 1/127, about 0.008.
      EXPECT_NEAR(*json::find_f64(got[i], "velocity"), std::max(sent[i]->velocity, 1.0 / 127), 0.01);
    }
  }

  const test::fs::path file = tmp.path / "song.mid";
  test::write_file(file, std::string(bytes.begin(), bytes.end()));
  // Compared without tolerance, so the imported beats and durations must equal ticks / 960
  // exactly.
  EXPECT_EQ(mido_parts(mido(file), 960), song_parts(song->song));
}

TEST(MidiPeers, CsvmidiFixturesImport) {
  need_tools();
  test::TempFolder tmp;
  const test::fs::path csv = tmp.path / "example.csv";
  const test::fs::path mid = tmp.path / "example.mid";
  // A file from a different writer: format 0, with tempo and notes in one track and 480 ticks per
  // beat. The doubled backslashes leave the octal escapes for csvmidi to decode into control
  // characters within the title.
  test::write_file(csv,
                   "0, 0, Header, 0, 1, 480\n"
                   "1, 0, Start_track\n"
                   "1, 0, Title_t, \"\\011My   Lead\\007 \"\n"
                   "1, 0, Tempo, 500000\n"
                   "1, 0, Note_on_c, 0, 60, 100\n"
                   "1, 480, Note_off_c, 0, 60, 0\n"
                   "1, 480, End_track\n"
                   "0, 0, End_of_file\n");
  ASSERT_EQ(test::run("csvmidi " + test::shell_quote(csv.string()) + " " + test::shell_quote(mid.string())), 0);
  const std::string bytes = test::read_file(mid);
  const auto song = vorn_core::midi_import::song::to_song(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(song);
  // Compares the serialised text, so field order and number formatting count too. Velocity 100 /
  // 127 becomes 0.787, and 480 ticks at 480 per beat make a duration of 1.
  EXPECT_EQ(json::dump(*json::find_array(song->song, "layers")),
            R"([{"track":0,"notes":[{"id":1,"midi":60,"velocity":0.787,"beat":0,"duration":1}]}])");
  EXPECT_EQ(song->bpm, 120);
  EXPECT_EQ(mido_parts(mido(mid), 480), song_parts(song->song));
}

}  // namespace
