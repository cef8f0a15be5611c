/*
 * Holds the JSON written for the protocol's records to exact text, using filled samples from the
 * shared fixture beside default-built records. One test writes many records both as text and as a
 * value tree and compares the two; the others compare with literals, whole for small records and
 * in fragments for long ones. Together they fix key names, key order, number form and the choice
 * between a null and a left-out key, so a change to a writer or a default has to be matched here.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop-protocol/tests/records_fixture.h"

namespace vorn_desktop_protocol {
namespace {
namespace json = vorn_base::json;
using fixture::text_of;
using fixture::value_of;

// Dumps the value form and compares it with the text form, so a key that is added, moved or
// formatted differently in one of them shows up as a difference. `what` labels the failure, since
// many record types pass through this one template.
template <typename T>
void same_document(const T& record, const char* what) {
  const std::string text = text_of(record);
  EXPECT_EQ(json::dump(value_of(record)), text) << what;
  // Two equal strings could still both be malformed, so the text is parsed as well. Neither check
  // is fatal, and the next record still runs.
  EXPECT_TRUE(json::parse(text)) << what << ": " << text;
}

TEST(RecordWriters, TextIsTheValueDumpedByteForByte) {
  Health h;
  // The NaN has to become null in both forms. Comparing texts works for it where comparing records
  // would not, because a NaN is unequal to itself.
  h.audio_pressure = AudioPressure{1, 2, 3, fixture::nan};
  same_document(h, "health");
  same_document(Configuration{}, "configuration");
  same_document(OutputState{}, "output");
  same_document(StorageState{}, "storage");
  same_document(fixture::music(), "music");
  same_document(MusicState{}, "empty music");
  same_document(ClickState{true, ClickMode::Sounding, 2.5, 1}, "click");
  same_document(TransportState{}, "transport");
  same_document(fixture::loop(), "loop");
  same_document(LoopData{}, "empty loop");
  same_document(fixture::library(), "library");
  same_document(LibraryState{}, "empty library");
  same_document(InstrumentCapture{}, "capture");
  same_document(fixture::sound_state(), "sound");
  same_document(sound::SoundState{}, "empty sound");
  same_document(fixture::audio(), "audio");
  same_document(AudioState{}, "empty audio");
  same_document(fixture::songs(), "songs");
  same_document(SongsState{}, "idle songs");
  same_document(DrumState{}, "drums");
  same_document(DrumState{4, vorn_core::drum_machine::DrumMachine{}, true}, "drums with a machine");
  same_document(std::vector<DrumKit>{{"k", "Kit", true}}, "kits");
  same_document(fixture::drum_samples(), "pad samples");
  same_document(vorn_core::midi_input::NativeState{}, "midi");
  same_document(vorn_core::rack::RackState{}, "racks");
  same_document(fixture::refused_edit(), "refused edit");
  same_document(fixture::accepted_edit(), "accepted edit");
  same_document(Meters{}, "meters");
  same_document(fixture::description(), "description");
}

// Comparing the whole text makes order, spelling and default values part of the test: a renamed
// key or a changed default breaks its literal.
TEST(RecordWriters, LiteralsOfTheEmptyAndInitialRecords) {
  EXPECT_EQ(text_of(InstrumentCapture{}),
            R"({"revision":0,"working":false,"line":"","instrument":null,"name":"","step":null,"started":null,)"
            R"("outcome":null,"made":null,"window":false})");
  EXPECT_EQ(text_of(SongsState{}),
            R"({"opening":null,"exporting":false,"export":null,"ended":null,"exportWindow":false,"filesWaiting":0,)"
            R"("instrumentsWaiting":0})");
  EXPECT_EQ(text_of(LibraryState{}),
            R"({"revision":0,"root":"","instruments":[],"characters":[],"bytes":0,"instrumentBudget":402653184,)"
            R"("libraryBudget":1073741824,"notice":null})");
  EXPECT_EQ(text_of(DrumState{}), R"({"revision":0,"machine":null,"kitChanged":false})");
  // A pad's keys depend on its kind: the synth pad stops after `kind`, while the sample pad adds
  // its name and two flags.
  EXPECT_EQ(text_of(fixture::drum_samples()),
            R"({"pads":[{"kind":"synth"},{"kind":"sample","name":"kick.wav","missing":false,"loading":true}],)"
            R"("importing":[3,7],"notice":null})");
  EXPECT_EQ(text_of(std::vector<DrumKit>{}), "[]");
  EXPECT_EQ(text_of(ClickState{}), R"({"enabled":false,"state":"off","beat":null,"countIn":0})");
  EXPECT_EQ(text(CaptureStep::Analysing), "analysing");
  EXPECT_EQ(text(exports::ExportKind::Dawproject), "dawproject");
  EXPECT_EQ(text(song_file::LibraryFileKind::Character), "character");
}

TEST(RecordWriters, AbsentValuesAndFixedLengths) {
  // Fixed-length arrays write all their elements even when nothing has been set, so an empty loop
  // has six empty take lists and six zeros, while the vectors beside them are `[]`.
  const std::string loop = text_of(LoopData{});
  EXPECT_EQ(loop, R"({"revision":0,"notes":[],"regions":[],"takes":[[],[],[],[],[],[]],"instruments":[],)"
                  R"("quantize":[0.0,0.0,0.0,0.0,0.0,0.0],"document":null})");
  EXPECT_NE(text_of(fixture::loop()).find(R"("quantize":[0.25,0.0,0.0,0.0,0.0,null])"), std::string::npos);
  const std::string sound = text_of(sound::SoundState{});
  EXPECT_NE(sound.find(R"("song":null)"), std::string::npos);
  EXPECT_NE(sound.find(R"("layouts":[0,0,0,0,0,0])"), std::string::npos);
  EXPECT_NE(sound.find(R"("instrumentFields":[{"instrument":null,"attitude":null,"environment":null},)"),
            std::string::npos);
  // Track 0 is a valid value, so absence has to be null and cannot be written as 0; the next check
  // holds the other side of that.
  EXPECT_TRUE(text_of(sound::SoundDescription{}).starts_with(R"({"track":null,)"));
  EXPECT_TRUE(text_of(fixture::description()).starts_with(R"({"track":0,)"));
  EXPECT_NE(text_of(fixture::description()).find(R"("default":0.0,"value":null,"fieldValue":0.0)"), std::string::npos);
  const std::string audio = text_of(fixture::audio());
  EXPECT_NE(audio.find(R"("seconds":null)"), std::string::npos);
  EXPECT_NE(audio.find(R"({"id":"t0","seconds":2.5,"recordedMs":null,"track":null})"), std::string::npos);
  EXPECT_NE(audio.find(R"("kind":"audio","source":"mono2")"), std::string::npos);
  EXPECT_NE(audio.find(R"("pair":[1,2])"), std::string::npos);
  const std::string library = text_of(fixture::library());
  EXPECT_NE(library.find(R"("errors":[],"warnings":[],"generation":null)"), std::string::npos);
  EXPECT_NE(
      library.find(R"("poles":["Dark","Bright"],"readout":{"from":0.0,"to":100.0,"unit":"%","exponential":false})"),
      std::string::npos);
  EXPECT_NE(library.find(R"("poles":null,"readout":null)"), std::string::npos);
  EXPECT_NE(library.find(R"("loadSeconds":null)"), std::string::npos);
}

TEST(MusicRecords, PreferencesLeaveOutWhatOtherRecordsCarry) {
  const auto prefs = preferences_of(vorn_core::music_settings::MusicSettings{});
  ASSERT_TRUE(prefs);
  for (const char* key : {"bpm", "countIn", "metronomeOn", "loopPlayback"})
    EXPECT_FALSE(json::find(*prefs, key)) << key;
  // A key that must remain is checked too, so an empty object cannot pass on the strength of the
  // loop above.
  EXPECT_TRUE(json::find(*prefs, "instrument"));
  MusicState m;
  EXPECT_EQ(text_of(m),
            R"({"initialized":false,"revision":0,"instrument":"piano","preferences":null,"piano":{"queued":0,)"
            R"("preparing":0,"cached":0,"pending":0,"loaded":0,"error":null},"scene":null,"sceneOpened":0})");
}

TEST(SoundPoles, SplitAtTheArrowTrimmedAndCapitalised) {
  EXPECT_EQ(text_of(sound::standard_poles()),
            R"({"attitude":["Clean","Worn","Gentle","Pushed"],"environment":["Close","Far","Small","Vast"]})");
  // The bytes E2 86 94 are the two-way arrow in UTF-8. The first text gives "Dry" and "Wet"; the
  // second has no arrow, so it stays whole and its other half is empty. The last escape ends at
  // `w` because that is no hex digit: a word starting with a to f would be read into it.
  EXPECT_EQ(sound::pole_words("  dry\xE2\x86\x94wet ", "no arrow here"),
            (std::array<std::string, 4>{"Dry", "Wet", "No arrow here", ""}));
}

TEST(EventRecords, KeysInOrderAndKindsFlattened) {
  Event off;
  off.sequence = 12;
  off.audio_frame = 48000;
  off.audio_time = 1.0;
  off.control_seconds = 3.25;
  off.kind = Event::VoiceOff{60, "player", 3};
  // The members of the kind follow `type` in the same object as the shared keys, not in a nested
  // one. The number form follows the member's type: `midi` becomes 60.0 while `voice` stays 3.
  EXPECT_EQ(text_of(off),
            R"({"sequence":12,"audioFrame":48000,"audioTime":1.0,"controlSeconds":3.25,"type":"voiceOff",)"
            R"("midi":60.0,"owner":"player","voice":3})");
  Event hit;
  hit.kind = Event::Hit{2, 0.5, 1, std::nullopt};
  EXPECT_TRUE(text_of(hit).ends_with(R"("type":"hit","pad":2,"velocity":0.5,"voice":1,"step":null})"));
  Event midi;
  midi.kind = Event::Midi{vorn_core::midi_input::event::Press{60, 0.5}};
  same_document(midi, "midi event");
  EXPECT_NE(text_of(midi).find(R"("type":"midi","event":{)"), std::string::npos);
  Event chord;
  chord.kind = Event::Chord{};
  same_document(chord, "chord event");

  Events none;
  std::string text;
  json::TextWriter out(text);
  put(out, none);
  // The full text is long, so its start, a middle part and its end are checked. The version is a
  // literal here and in the meters test, and both must follow when it is raised.
  EXPECT_TRUE(text.starts_with(R"({"version":47,"closeRequest":null,"health":{"phase":"starting",)")) << text;
  EXPECT_NE(text.find(R"("clock":null,"events":[],"receipts":{"received":0,)"), std::string::npos) << text;
  EXPECT_TRUE(
      text.ends_with(R"("lastAudioFrame":null,"lastControlSeconds":null,"producerClosed":false,"fault":null}})"))
      << text;
}

TEST(CommandReplies, EditReceiptsLeaveOutWhatIsAbsent) {
  EXPECT_EQ(text_of(fixture::refused_edit()), R"({"revision":9,"accepted":false,"refusal":"revision"})");
  // `region` has three states, which takes an optional inside an optional: the refused edit leaves
  // the key out, this one writes null because the inner value is empty, and the receipt below
  // fills both layers and writes 4.
  EXPECT_EQ(text_of(fixture::accepted_edit()),
            R"({"revision":10,"accepted":true,"selection":[1.0,2.5],"region":null,"clipboard":{"regions":[]}})");
  EditReceipt region;
  region.region = std::optional<std::uint64_t>{4};
  EXPECT_EQ(text_of(region), R"({"revision":0,"accepted":false,"region":4})");

  std::string none;
  write_reply(none, std::nullopt);
  EXPECT_EQ(none, "null");
  std::string capture;
  write_reply(capture, CommandReply{LoopCapture{2, 3, 120, std::nullopt}});
  EXPECT_EQ(capture, R"({"revision":2,"settingsRevision":3,"tempo":120.0,"document":null})");
  std::string drum;
  write_reply(drum, CommandReply{DrumEditReply{std::nullopt, 0}});
  EXPECT_EQ(drum, R"({"drum":null,"revision":0})");
  std::string peaks;
  // Peaks are floats and take the shortest digits that read back as the same float: 0.1f gives 0.1
  // and a third gives 0.33333334. Widening them to double before writing would bring in extra
  // digits.
  write_reply(peaks, CommandReply{TakePeaksReply{"t", 100, 0.5, {0.1f, -1.0f}, {1.0f / 3.0f}}});
  EXPECT_EQ(peaks, R"({"id":"t","bucketsPerSecond":100.0,"seconds":0.5,"min":[0.1,-1.0],"max":[0.33333334]})");
}

TEST(MeterRecords, ReductionsLeftOutAndSilentBandsNull) {
  // Absent readings are null, but the two reduction keys do not appear at all until they are set
  // further down.
  EXPECT_EQ(text_of(Meters{}),
            R"({"version":47,"audioTime":0.0,"peak":0.0,"rms":0.0,"strips":null,"inputs":null,"drums":null,)"
            R"("inputHolds":null,"spectrum":null})");
  Meters m;
  m.strips = std::vector<MeterReading>{{-6.5, fixture::nan}};
  m.input_holds = std::vector<std::optional<double>>{std::nullopt, -3.0};
  // A band at exactly -120 is already written as null, like minus infinity, while -119.5 is kept,
  // so these four become [null,-119.5,null,0.0].
  m.spectrum = SpectrumReading{6, {-120, -119.5, -fixture::inf, 0}};
  m.output_reduction_db = 1.5f;
  // `emplace()` starts the table at zero, so one set cell is enough: [7][7] is the last element,
  // and the ending `0.0,0.1]]}` shows both its place and that this key closes the record.
  m.rack_reductions_db.emplace();
  (*m.rack_reductions_db)[7][7] = 0.1f;
  const std::string text = text_of(m);
  EXPECT_NE(text.find(R"("strips":[{"peak":-6.5,"rms":null}])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("inputHolds":[null,-3.0])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("spectrum":{"strip":6,"bands":[null,-119.5,null,0.0]},"outputReductionDb":1.5,)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(R"(0.0,0.1]]})")) << text;
  same_document(m, "meters");
}

TEST(ExportRecords, ReceiptsProgressAndEndings) {
  exports::ExportReceipt r{exports::ExportKind::Wav, "/m/a.wav", "m", 2, std::nullopt};
  EXPECT_EQ(text_of(r), R"({"kind":"wav","path":"/m/a.wav","folder":"m","seconds":2.0})");
  // An absent count leaves its key out, as the literal above shows; once set, it is written after
  // the other keys.
  r.missing_takes = 2;
  EXPECT_TRUE(text_of(r).ends_with(R"(,"missingTakes":2})"));
  EXPECT_EQ(text_of(exports::ExportProgress{}),
            R"({"kind":"midi","name":"","phase":"choosing","fraction":null,"renders":null,"started":null})");
  exports::ExportEnded stopped;
  stopped.outcome = exports::ExportOutcome::Stopped;
  stopped.message = "The export was stopped.";
  EXPECT_EQ(text_of(stopped),
            R"({"id":0,"kind":"midi","name":"","outcome":"stopped","receipt":null,"message":"The export was stopped.",)"
            R"("fraction":null,"took":0.0})");
  same_document(fixture::songs(), "songs");

  // The job's events use the same flattened form as the event stream, so the reset's `dropped`
  // stands directly after `type`.
  exports::FilmJob job{7, 1920, 1080, 60, 600, 8000000, {}};
  Event e;
  e.audio_time = 2.5;
  e.control_seconds = 2.5;
  e.kind = Event::Reset{3};
  job.events.push_back(e);
  std::string text;
  json::TextWriter out(text);
  put(out, job);
  EXPECT_EQ(text, R"({"token":7,"width":1920,"height":1080,"fps":60,"frames":600,"bitRate":8000000,"events":[)"
                  R"({"sequence":0,"audioFrame":0,"audioTime":2.5,"controlSeconds":2.5,"type":"reset","dropped":3}]})");
}

TEST(FileAnswers, EveryKeyWrittenEmptyListsIncluded) {
  EXPECT_EQ(text_of(song_file::SongFileOpened{"s1", false, "Song", std::nullopt, std::nullopt}),
            R"({"song":"s1","existing":false,"title":"Song","revision":null,"notice":null})");
  EXPECT_EQ(text_of(song_file::SongFileSaved{"/a/b.vorn", "a", 10, {}}),
            R"({"path":"/a/b.vorn","folder":"a","bytes":10,"leftOut":[]})");
  EXPECT_EQ(text_of(song_file::InstrumentDeleted{"keys", "Keys", {}}), R"({"id":"keys","name":"Keys","tracks":[]})");
  EXPECT_EQ(text_of(song_file::LibraryFileImported{song_file::LibraryFileKind::Kit, "k", "Kit", true}),
            R"({"kind":"kit","id":"k","name":"Kit","existing":true})");
  // The `x` delimiter is needed because the text holds `)"` after "channel 10", which would end a
  // plain raw string at that point.
  EXPECT_EQ(text_of(song_file::MidiImported{"s", "T", 120, true, {"the drums (channel 10)"}, 1}),
            R"x({"song":"s","title":"T","bpm":120.0,"tempoChanges":true,"leftOut":["the drums (channel 10)"],)x"
            R"("revision":1})");
}

}  // namespace
}  // namespace vorn_desktop_protocol
