// Every record the host writes against the Draft 2020-12 schemas transcribed
// from its tables (tests/schemas/, every key required unless left out when
// absent, no other keys), with python-jsonschema, and its key order against
// the table's order as `jq -c keys_unsorted` reads the text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "desktop-protocol/tests/records_fixture.h"

namespace vorn_desktop_protocol {
namespace {
namespace json = vorn_base::json;
using fixture::text_of;

// The script takes the schema folder and the job file, and prints one JSON list of fault strings
// as its whole output. A case named `Health` is checked against `Health.json`. References between
// schemas are resolved by `referencing` where it is installed, otherwise by the older
// `RefResolver`. `order` drops the table's keys that the value lacks before comparing, so a
// left-out key is no order fault; it descends where a property is a direct `$ref`, so records
// inside lists are validated but their key order is not compared.
constexpr const char* oracle = R"py(
import json, subprocess, sys, pathlib
from jsonschema import Draft202012Validator
folder = pathlib.Path(sys.argv[1])
schemas = {p.name: json.loads(p.read_text()) for p in folder.glob("*.json")}
try:
    from referencing import Registry, Resource
    registry = Registry().with_resources([(n, Resource.from_contents(s)) for n, s in schemas.items()])
    def validator(schema): return Draft202012Validator(schema, registry=registry)
except ImportError:
    from jsonschema import RefResolver
    def validator(schema): return Draft202012Validator(schema, resolver=RefResolver(schema["$id"], schema, store=schemas))
faults = []
def order(schema, value, where):
    if isinstance(value, dict) and "properties" in schema:
        keys = json.loads(subprocess.run(["jq", "-c", "keys_unsorted"], input=json.dumps(value),
                                         capture_output=True, text=True, check=True).stdout)
        table = [k for k in schema["properties"] if k in value]
        if keys != table: faults.append(f"{where}: keys {keys}, table {table}")
        for k, v in value.items():
            sub = schema["properties"].get(k, {})
            if "$ref" in sub: order(schemas[sub["$ref"]], v, where + "." + k)
for name, text in json.load(open(sys.argv[2])):
    schema = schemas[name + ".json"]
    Draft202012Validator.check_schema(schema)
    value = json.loads(text)
    for e in validator(schema).iter_errors(value):
        faults.append(f"{name}: {e.message} at {list(e.absolute_path)}")
    order(schema, value, name)
print(json.dumps(faults))
)py";

// Runs all cases in one Python process and returns the faults it found. Trouble with the run
// itself, such as a missing module, is reported by the expectations in here and can leave the
// returned list empty, so an empty list means success only when those hold as well.
std::vector<std::string> run_oracle(const std::vector<std::pair<std::string, std::string>>& cases) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  // Calls within one process reuse the same path.
  const auto dir = std::filesystem::path(VORN_TEST_BINARY_DIR) / ("protocol-schema-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  json::Value job = json::Value::array();
  // The text travels as a string inside the job, so Python parses exactly what the record writer
  // produced and not a second dump of it.
  for (const auto& [name, text] : cases) job.push_back(json::Value::array({name, text}));
  // Each stream is a temporary that is destroyed at the end of its statement, which flushes and
  // closes the file before Python opens it.
  std::ofstream(dir / "job.json") << json::dump(job);
  std::ofstream(dir / "oracle.py") << oracle;
  // The schemas sit beside the test data folder.
  const std::string schemas = (std::filesystem::path(VORN_TEST_DATA_DIR).parent_path() / "schemas").string();
  // The single quotes keep a path with spaces as one argument, because `popen` hands the line to a
  // shell.
  const std::string command =
      "/usr/bin/python3 '" + (dir / "oracle.py").string() + "' '" + schemas + "' '" + (dir / "job.json").string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    // The output is read to its end before `pclose` waits for the child, so a long fault list
    // cannot block the script on a full pipe. Only standard output is captured; a Python traceback
    // goes to the test's own error stream.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << "python3 with jsonschema (python3-jsonschema) and jq are needed";
  }
  // The script has ended by now, so its files can go, and they go even when the run failed.
  std::filesystem::remove_all(dir);
  std::vector<std::string> faults;
  const auto parsed = json::parse(out);
  EXPECT_TRUE(parsed) << out;
  if (parsed) {
    // The script puts nothing but strings in its list, which is what allows the dereference
    // without a check.
    for (const auto& f : *parsed) faults.emplace_back(*json::as_str(f));
  }
  return faults;
}

// Collects name and text pairs first and validates them in one run. The name has to match a schema
// file, and it may repeat: many records are added once filled and once empty, so that both the
// values and the nulls meet the schema.
TEST(RecordSchemas, EveryOutputMatchesItsTable) {
  std::vector<std::pair<std::string, std::string>> cases;
  const auto add = [&](std::string name, std::string text) { cases.emplace_back(std::move(name), std::move(text)); };
  Health h;
  h.audio_pressure = AudioPressure{1, 2, 3, fixture::nan};
  h.error = "Broken.";
  add("Health", text_of(h));
  add("Health", text_of(Health{}));
  add("Configuration", text_of(Configuration{}));
  OutputState o;
  o.device_id = "hw:0";
  o.buffer_frames = 256;
  add("OutputState", text_of(o));
  add("OutputState", text_of(OutputState{}));
  add("StorageState", text_of(StorageState{}));
  add("MusicState", text_of(fixture::music()));
  add("MusicState", text_of(MusicState{}));
  // The infinite beat is written as null, so this case needs a schema that allows null there even
  // while the click is on.
  add("ClickState", text_of(ClickState{true, ClickMode::Armed, fixture::inf, 2}));
  add("TransportState", text_of(TransportState{}));
  add("LoopData", text_of(fixture::loop()));
  add("LoopData", text_of(LoopData{}));
  add("LibraryState", text_of(fixture::library()));
  add("LibraryState", text_of(LibraryState{}));
  add("InstrumentCapture", text_of(InstrumentCapture{}));
  InstrumentCapture running{4,      true,         "Capturing Horn…", std::nullopt, "Horn", CaptureStep::Fitting,
                            1.7e12, std::nullopt, std::nullopt,      true};
  add("InstrumentCapture", text_of(running));
  add("SoundState", text_of(fixture::sound_state()));
  add("SoundState", text_of(sound::SoundState{}));
  add("SoundDescription", text_of(fixture::description()));
  add("AudioState", text_of(fixture::audio()));
  add("AudioState", text_of(AudioState{}));
  add("SongsState", text_of(fixture::songs()));
  add("SongsState", text_of(SongsState{}));
  add("DrumState", text_of(DrumState{}));
  add("DrumKit", text_of(DrumKit{"k", "Kit", false}));
  add("DrumSamplesState", text_of(fixture::drum_samples()));
  add("EditReceipt", text_of(fixture::refused_edit()));
  add("EditReceipt", text_of(fixture::accepted_edit()));
  add("LoopCapture", text_of(LoopCapture{1, 2, 90, vorn_core::loop_format::LoopData{}}));
  add("MusicCaptureReply", text_of(MusicCaptureReply{}));
  add("LoopLoadReply", text_of(LoopLoadReply{"r", 1, 2, 120}));
  // An infinite peak becomes a null inside the list, which tests the schema of the list's elements
  // and not just that of the key.
  add("TakePeaksReply", text_of(TakePeaksReply{"t", 100, 1, {0.5f}, {std::numeric_limits<float>::infinity()}}));
  add("DrumEditReply", text_of(DrumEditReply{2.0, 3}));
  add("DrumSampleReply", text_of(DrumSampleReply{3, "kit"}));
  Meters m;
  m.strips = std::vector<MeterReading>(7);
  m.spectrum = SpectrumReading{0, std::vector<double>(29, -130)};
  m.output_reduction_db = 2.0f;
  // The default meters added below leave the reduction keys out; setting both here puts them
  // before the schema too.
  m.rack_reductions_db.emplace();
  add("Meters", text_of(m));
  add("Meters", text_of(Meters{}));
  Events events;
  events.clock = AudioClock{1, 48000, 2, 3};
  // Each kind has its own keys after `type`, so a kind is validated only if it stands in this
  // list; a new one has to be added by hand.
  std::vector<Event::Kind> kinds{Event::Midi{},         Event::Reset{1},   Event::VoiceOn{60, "loop:2", 1, 0.5},
                                 Event::VoiceRefused{}, Event::VoiceOff{}, Event::LightOn{},
                                 Event::LightOff{},     Event::Move{},     Event::Hit{1, 1, 2, 3},
                                 Event::Chord{}};
  // The loop takes a mutable reference so that the kind can be moved into its event.
  for (auto& k : kinds) events.events.push_back(Event{1, 2, 3, 4, std::move(k)});
  std::string events_text;
  json::TextWriter out(events_text);
  put(out, events);
  add("Events", events_text);
  add("ExportReceipt", text_of(exports::ExportReceipt{}));
  add("ExportProgress", text_of(exports::ExportProgress{}));
  add("ExportEnded", text_of(exports::ExportEnded{}));
  add("SongFileOpened", text_of(song_file::SongFileOpened{"s", true, "T", 3, "Opened."}));
  add("SongFileSaved", text_of(song_file::SongFileSaved{}));
  add("MidiImported", text_of(song_file::MidiImported{}));
  add("InstrumentFileSaved", text_of(song_file::InstrumentFileSaved{}));
  add("InstrumentFileImported", text_of(song_file::InstrumentFileImported{}));
  add("LibraryFileImported", text_of(song_file::LibraryFileImported{}));
  add("InstrumentDeleteQuestion", text_of(song_file::InstrumentDeleteQuestion{"Delete?", "It goes.", {0, 2}}));
  add("InstrumentDeleted", text_of(song_file::InstrumentDeleted{}));
  const auto faults = run_oracle(cases);
  // One failure for each fault, so a single run shows them all; the text already names the record
  // and the place in it.
  for (const std::string& f : faults) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace vorn_desktop_protocol
