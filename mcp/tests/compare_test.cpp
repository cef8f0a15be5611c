// compare_to_reference, analyze_audio and analyze_drum_reference against a
// stand-in runner: the jobs they send and how they shape the answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mcp/src/tools/reference_drums.h"
#include "mcp/src/tools/render/render.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace render = vorn_mcp::tools::render;
using json::Value;
using namespace vorn_mcp;

// Joins the member names in their stored order, so a comparison against the result checks the
// order of the members as well as their presence.
std::string keys(const Value& v) {
  std::string out;
  for (const auto& [k, _] : v.items()) out += (out.empty() ? "" : " ") + k;
  return out;
}

// The key must be present, because the pointer from find is dereferenced unchecked. The result
// refers into v, so v has to outlive it.
const Value& at(const Value& v, std::string_view key) { return *json::find(v, key); }

Value note(std::string_view fields) { return Value::parse("{" + std::string(fields) + "}"); }

// Checks the scores indirectly, since worst_notes returns no score: only the order of two notes
// shows which one weighed more.
TEST(WorstNotes, ScoresAndOrder) {
  struct Case {
    const char* fields;
    double score;
  };
  // The rows imply these weights: 10 cents of pitch, 3 dB of onset peak or 250 ms of decay make
  // one point, a missing partial half a point and an extra one a quarter. Signs do not matter, and
  // a value that is not a number, such as the attack "x", adds nothing.
  const Case cases[] = {
      {R"("fundamental_cents": 20.0)", 2.0},
      {R"("missing_in_render": [{"ratio": 2.0}])", 0.5},
      {R"("extra_in_render": [{"ratio": 3.0}])", 0.25},
      {R"("onset": {"peak_db": -3.0})", 1.0},
      {R"("decay": {"t60_ms": -500.0}, "onset": {"attack_ms": "x"})", 2.0},
  };
  // Each scored against a note of a known score: the higher goes first.
  for (const Case& c : cases) {
    // Brackets the expected score from both sides. For 0.25 the rival scores 0.15 and then 0.35,
    // so the note must come first once and second once, which pins its score to within 0.1.
    for (const double other : {c.score - 0.1, c.score + 0.1}) {
      Value notes = Value::array();
      Value mine = note(c.fields);
      mine["key"] = 60;
      notes.push_back(mine);
      Value ref = Value::object();
      ref["key"] = 61;
      // Turns the wanted score into cents at ten per point: a rival of 1.9 gets 19 cents.
      ref["fundamental_cents"] = other * 10.0;
      notes.push_back(ref);
      const Value worst = render::worst_notes(notes);
      ASSERT_EQ(worst.size(), 2u);
      EXPECT_EQ(json::find_u64(worst[0], "key"), other < c.score ? 60u : 61u) << c.fields << " " << other;
    }
  }
  // An entry keeps the sign of each difference and passes a null through as null, while the two
  // partial lists shrink to their lengths, here 2 and 0.
  const Value entry = render::worst_notes(Value::parse(
      R"([{"key": 64, "start": 0.5, "fundamental_cents": -20.0, "onset": {"attack_ms": 1.5, "peak_db": null},
           "decay": {"t60_ms": 12.0}, "missing_in_render": [{}, {}], "extra_in_render": []}])"))[0];
  EXPECT_EQ(json::dump(entry),
            R"({"key":64,"start":0.5,"pitch_cents":-20.0,"attack_ms":1.5,"peak_db":null,"t60_ms":12.0,)"
            R"("partials_missing":2,"partials_extra":0})");

  // Eight notes keep the five worst; equal scores keep the list's order.
  Value eight = Value::array();
  for (int i = 0; i < 8; ++i) {
    Value n = Value::object();
    n["key"] = i;
    // Odd keys get 31, 33, 35 and 37 cents and so rank 7, 5, 3, 1. The even keys all tie at 10
    // cents, and the one place left goes to key 0, the first of them in the list. An unstable sort
    // could pick another.
    n["fundamental_cents"] = (i % 2 == 0) ? 10.0 : 30.0 + i;
    eight.push_back(n);
  }
  std::string order;
  for (const Value& w : render::worst_notes(eight)) order += std::to_string(*json::find_u64(w, "key"));
  EXPECT_EQ(order, "75310");
  // Input that is not an array gives an empty list instead of an error.
  EXPECT_EQ(render::worst_notes(Value("none")).size(), 0u);
}

TEST(CompareShape, AnAnswerWithoutAComparison) {
  const Value answer = Value::parse(R"({"wav": "/r.wav", "report": null, "comparison": null})");
  // With no comparison the summary keeps its full set of members: measures become null, the note
  // count 0 and the worst notes an empty array, so a reader can rely on the shape.
  EXPECT_EQ(json::dump(render::compare_summary(answer)),
            R"({"sign":"render minus reference","loudness":null,"rms":null,"centroid":{"mean_hz":null,)"
            R"("mean_abs_hz":null},"bands":null,"level_movement":null,"spectral_movement":null,"notes_compared":0,)"
            R"("worst_notes":[]})");
  const std::string text = render::compare_text(answer, false);
  // The text spells an absent measure as "null", and the octave list is simply empty, which leaves
  // the lone full stop after the colon.
  EXPECT_TRUE(text.starts_with("Render minus reference: loudness null LU, mean |RMS| difference null dB, centroid "
                               "null Hz. Tone by octave (dB, level taken out): . "))
      << text;
  EXPECT_TRUE(text.ends_with(" Render WAV: /r.wav.")) << text;
}

TEST(CompareShape, BandsFindingsAndTexts) {
  // Mixes usable and unusable entries on purpose: a band without a difference, a finding that is a
  // number, and a warning next to the comparison rather than inside it.
  const Value answer = Value::parse(R"j({"wav": "/r.wav", "report": null, "comparison": {
      "differences": {"loudness": {"integrated_lu": -1.5}, "rms": {"mean_abs_db": 0.25},
                      "centroid": {"mean_hz": 12.0, "mean_abs_hz": 30.0, "trajectory": []}, "notes": []},
      "tone": {"bands": [{"hz": 125.0, "difference_db": null}, {"hz": 250.0, "difference_db": -2.5}],
               "level_movement": {"x": 1}, "spectral_movement": null},
      "findings": ["darker", 3, "slower"]},
      "warnings": ["/a.wav is cut short: its data chunk claims 8 bytes and holds 4; only those were read"]})j");
  const std::string summary = render::compare_text(answer, false);
  // The 125 Hz band is left out of the sentence because its difference is null, and the finding 3
  // because it is not a string.
  EXPECT_TRUE(summary.starts_with("Render minus reference: loudness -1.5 LU, mean |RMS| difference 0.25 dB, centroid "
                                  "12.0 Hz. Tone by octave (dB, level taken out): 250.0 -2.5. Biggest differences: "
                                  "darker; slower. "))
      << summary;
  const std::string full = render::compare_text(answer, true);
  EXPECT_TRUE(full.starts_with("Render minus reference: loudness -1.5 LU, mean |RMS| difference 0.25 dB, centroid "
                               "12.0 Hz. "))
      << full;
  EXPECT_EQ(full.find("Tone by octave"), std::string::npos);
  // A reference cut short is named after either detail's text.
  for (const std::string& text : {summary, full})
    EXPECT_TRUE(text.ends_with(" Render WAV: /r.wav. Warning: /a.wav is cut short: its data chunk claims 8 bytes "
                               "and holds 4; only those were read."))
        << text;
  const Value d = render::compare_summary(answer);
  // Unlike the text, the structured summary keeps the 125 Hz band, with a null db.
  EXPECT_EQ(json::dump(at(d, "bands")), R"([{"hz":125.0,"db":null},{"hz":250.0,"db":-2.5}])");
  EXPECT_EQ(json::dump(at(d, "level_movement")), R"({"x":1})");
}

// Runs the tool handlers against a scratch tree on disk and a replaced runner. A test sets answer,
// calls a handler with ctx(), then reads jobs to see what would have been measured. The runner is
// shared state outside the fixture, so SetUp installs it and TearDown takes it out again.
struct Handlers : ::testing::Test {
  fs::path root;
  config::Config config;
  std::optional<library::Library> lib;
  std::optional<scratch::Scratch> area;
  std::vector<Value> jobs;
  Value answer;
  fs::path file;

  void SetUp() override {
    // The process id keeps test processes that run side by side apart. The tree is removed before
    // use as well, since an aborted run may have left one under the same id.
    root = fs::path(VORN_TEST_BINARY_DIR) / ("handlers-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "library");
    lib = library::Library::make(root / "library");
    area = scratch::Scratch{root / "scratch"};
    file = root / "record.wav";
    // Four bytes are enough, because the replaced runner never decodes the audio. The temporary
    // stream closes at the end of the statement, so the file is complete before a handler looks at
    // it.
    std::ofstream(file) << "RIFF";
    render::set_runner([this](const Value& job, config::Duration, const std::atomic<bool>&,
                              const std::function<void(std::string_view)>&) -> std::expected<Value, error::ToolError> {
      jobs.push_back(job);
      // Leaves a file where a render job would have written its WAV. Jobs without a "wav" member,
      // such as those of analyze_audio, skip this.
      if (const auto wav = json::find_str(job, "wav")) std::ofstream(std::string(*wav)) << "RIFF";
      return answer;
    });
  }
  void TearDown() override {
    // The installed lambda captures this fixture, so it must be gone before the fixture is
    // destroyed.
    render::set_runner(nullptr);
    fs::remove_all(root);
  }
  // Built anew for each call, so a change to config made earlier in the test takes effect. SetUp
  // must have filled lib and area, which are dereferenced here.
  tools::Ctx ctx() { return tools::Ctx{config, *lib, *area, "2025-11-25", nullptr, {}}; }
};

TEST_F(Handlers, CompareSendsTheReferenceAndShapesBothDetails) {
  answer = Value::parse(R"({"report": null, "comparison": {"differences": {"notes": [{"key": 60.0}]},
                           "tone": {"bands": []}, "reference": {"rate": 44100}, "findings": []}})");
  Value arguments = Value::parse(R"({"instrument": "glass", "notes": [{"key": 60}]})");
  arguments["reference"] = file.string();
  auto summary = render::compare(ctx(), arguments);
  ASSERT_TRUE(summary) << summary.error().message;
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(at(jobs[0], "reference"), file.string());
  EXPECT_EQ(keys(summary->structured), "wav reference tried_characters differences findings detail");
  // The raw note list is replaced by its length and the worst notes; one compared note gives 1.
  EXPECT_EQ(json::find_u64(at(summary->structured, "differences"), "notes_compared"), 1u);
  arguments["detail"] = "summary";
  auto same = render::compare(ctx(), arguments);
  ASSERT_TRUE(same);
  // Naming the default detail changes nothing. The equality covers the wav member too, so equal
  // arguments must lead to the same render path.
  EXPECT_EQ(same->structured, summary->structured);
  EXPECT_EQ(same->text, summary->text);
  arguments["detail"] = "full";
  auto full = render::compare(ctx(), arguments);
  ASSERT_TRUE(full);
  // Full detail swaps the findings for the raw material: tone, the reference's own analysis, which
  // comes from comparison.reference, and the render report.
  EXPECT_EQ(keys(full->structured), "wav reference tried_characters differences tone reference_analysis render");
  EXPECT_EQ(json::dump(at(full->structured, "reference_analysis")), R"({"rate":44100})");

  // The name points into the existing root at a file that was never made, so the refusal must name
  // the reference argument.
  arguments["reference"] = (root / "none.wav").string();
  auto missing = render::compare(ctx(), arguments);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().path, "$.reference");
}

TEST_F(Handlers, AnalyzeAudioJobAndSummary) {
  config.samples = "/bank";
  answer = Value::parse(R"j({"summary": "Two notes.\n\n", "report": {"source": {"seconds": 2.0},
      "instrument": {"kind": "single_notes", "description": "d", "confidence": 0.5,
                     "notes": [{"sample": {"at": 0}}, {"sample": null}, {}], "could_not_measure": []},
      "attitude": {"words": ["warm"], "description": "a", "axes": {}, "dynamics": {"compression": {"verdict": "light"}},
                   "saturation": {"verdict": "clean"}, "could_not_measure": [], "other": 1},
      "environment": {"words": [], "description": "e", "axes": {}, "distance": "close", "could_not_measure": []},
      "guidance": ["closer"], "yardstick": {"nearest": "vibraphone"}}})j");
  Value arguments = Value::object();
  arguments["path"] = file.string();
  auto full = render::analyze_audio(ctx(), arguments);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(keys(jobs[0]), "job path samples temp limits");
  EXPECT_EQ(at(jobs[0], "samples"), "/bank");
  // The job is told to put its temporary files in the scratch work directory, which must exist
  // once the handler has run.
  EXPECT_EQ(at(jobs[0], "temp"), area->work().string());
  EXPECT_TRUE(fs::is_directory(area->work()));
  // The trailing newlines of the runner's summary are stripped.
  EXPECT_EQ(full->text, "Two notes.");
  // Without a detail argument the report passes through unchanged.
  EXPECT_EQ(at(full->structured, "report"), at(answer, "report"));

  arguments["detail"] = "summary";
  arguments["min_hz"] = 30;
  arguments["max_hz"] = 900.5;
  auto brief = render::analyze_audio(ctx(), arguments);
  ASSERT_TRUE(brief);
  // The limits keep their number form on the way into the job: 30 stays an integer and 900.5 a
  // fraction.
  EXPECT_EQ(json::dump(jobs[1]).find(R"("min_hz":30,"max_hz":900.5)") != std::string::npos, true) << json::dump(jobs[1]);
  // The brief report counts instead of listing. Three notes give notes 3, but only the first has a
  // sample object, so clean_samples is 1; a null sample and an absent one both count as none.
  // Verdicts move up a level, as in compression "light", and members the summary does not know,
  // such as "other", are dropped.
  EXPECT_EQ(json::dump(at(brief->structured, "report")),
            R"({"source":{"seconds":2.0},"instrument":{"kind":"single_notes","description":"d","confidence":0.5,)"
            R"("notes":3,"clean_samples":1,"could_not_measure":[]},"yardstick":{"nearest":"vibraphone"},)"
            R"("attitude":{"words":["warm"],"description":"a","axes":{},"compression":"light","saturation":"clean",)"
            R"("could_not_measure":[]},"environment":{"words":[],"description":"e","axes":{},"distance":"close",)"
            R"("could_not_measure":[]},"guidance":["closer"]})");

  // An instrument without a note list still yields both counts, as 0, and an answer without a
  // summary yields an empty text.
  answer = Value::parse(R"({"report": {"instrument": {}}})");
  auto bare = render::analyze_audio(ctx(), arguments);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->text, "");
  const Value& instrument = at(at(bare->structured, "report"), "instrument");
  EXPECT_EQ(json::dump(at(instrument, "notes")) + json::dump(at(instrument, "clean_samples")), "00");
}

// What the measuring tools cannot mean is refused before a job runs: a NUL
// would cut the path to another file, and an inverted stretch or pitch
// range would come back as silence.
TEST_F(Handlers, PathsWithANulAndImpossibleRangesAreRefused) {
  // The NUL is placed right after the path of a file that exists, so a path cut at that point
  // would open the real file and the mistake would go unnoticed.
  const std::string real = file.string();
  // In a raw string the escape stays as plain characters; Value::parse turns it into the NUL byte.
  const std::string cut = R"(")" + real + R"(\u0000.txt")";
  const std::string good = R"(")" + real + R"(")";
  using Handler = tools::Result (*)(const tools::Ctx&, const Value&);
  // Each row expects the path of the argument at fault. For ranges that is the end of a stretch
  // but the lower of the two pitch limits, and a stretch of no length, 1.5 to 1.5, is refused like
  // an inverted one.
  const struct {
    Handler handler;
    std::string arguments, path, message;
  } cases[] = {
      {render::compare, R"({"instrument":"glass","notes":[{"key":60}],"reference":)" + cut + "}", "$.reference",
       "holds a NUL character, which no file path can hold"},
      {render::compare_tone, R"({"reference":)" + cut + R"(,"render":)" + good + "}", "$.reference",
       "holds a NUL character, which no file path can hold"},
      {render::compare_tone, R"({"reference":)" + good + R"(,"render":)" + cut + "}", "$.render",
       "holds a NUL character, which no file path can hold"},
      {render::analyze_audio, R"({"path":)" + cut + "}", "$.path",
       "holds a NUL character, which no file path can hold"},
      {tools::reference_drums::analyze, R"({"path":)" + cut + "}", "$.path",
       "holds a NUL character, which no file path can hold"},
      {render::compare_tone, R"({"reference":)" + good + R"(,"render":)" + good + R"(,"reference_range":{"from":2,"to":1}})",
       "$.reference_range.to", "ends at 1 s, not after its start at 2 s"},
      {render::compare_tone, R"({"reference":)" + good + R"(,"render":)" + good + R"(,"render_range":{"from":1.5,"to":1.5}})",
       "$.render_range.to", "ends at 1.5 s, not after its start at 1.5 s"},
      {render::analyze_audio, R"({"path":)" + good + R"(,"min_hz":900,"max_hz":300})", "$.min_hz",
       "900 Hz is above max_hz (300 Hz)"},
  };
  for (const auto& c : cases) {
    auto out = c.handler(ctx(), Value::parse(c.arguments));
    ASSERT_FALSE(out) << c.arguments;
    EXPECT_EQ(out.error().path.value_or(""), c.path) << c.arguments;
    EXPECT_EQ(out.error().message, c.message) << c.arguments;
  }
  // Holds after all the rows, so none of the refusals came from the runner.
  EXPECT_TRUE(jobs.empty());
}

TEST_F(Handlers, DrumReferenceJobAndText) {
  answer = Value::parse(R"({"bpm": 123.44, "pattern": {"length": 16, "hits": [{}, {}, {}]}})");
  Value arguments = Value::object();
  arguments["path"] = file.string();
  auto out = tools::reference_drums::analyze(ctx(), arguments);
  ASSERT_TRUE(out) << out.error().message;
  // Options the caller leaves out are still sent: bars as 1, the start and the tempo as null.
  EXPECT_EQ(json::dump(jobs[0]), R"({"job":"drum_reference","path":")" + file.string() +
                                     R"(","limits":{"input_bytes":536870912,"input_seconds":600.0},)"
                                     R"("start_seconds":null,"bars":1,"bpm":null})");
  // The hit count is the length of pattern.hits, and the tempo is rounded to one decimal, 123.44
  // to 123.4.
  EXPECT_EQ(out->text,
            "Estimated 3 drum hits at 123.4 BPM. Review the pattern and its limitations before applying it to the "
            "open song.");
  EXPECT_EQ(out->structured, answer);
  EXPECT_FALSE(out->audio);

  // Without a pattern the text counts 0 hits, and a whole tempo still prints with a decimal.
  answer = Value::parse(R"({"bpm": 120})");
  arguments = Value::parse(R"({"start_seconds": 1.5, "bars": 4.0, "bpm": 120})");
  arguments["path"] = file.string();
  out = tools::reference_drums::analyze(ctx(), arguments);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->text.starts_with("Estimated 0 drum hits at 120.0 BPM.")) << out->text;
  // The three dumps run together as 1.5, 4 and 120: the bars given as 4.0 reach the job as the
  // integer 4.
  EXPECT_EQ(json::dump(at(jobs[1], "start_seconds")) + json::dump(at(jobs[1], "bars")) +
                json::dump(at(jobs[1], "bpm")),
            "1.54120");

  // A directory exists but is not a file, so it is refused at the path argument.
  arguments["path"] = root.string();
  out = tools::reference_drums::analyze(ctx(), arguments);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().path, "$.path");
}

// Pins the row as the tool list describes it, down to member order and wording, so an edit to the
// schema or its flags has to be repeated here.
TEST(DrumReferenceRow, SchemaAndFlags) {
  const auto rows = tools::reference_drums::tools();
  ASSERT_EQ(rows.size(), 1u);
  const Value described = rows[0].describe();
  EXPECT_EQ(json::dump(at(described, "annotations")),
            R"({"title":"Transcribe drums from a reference","readOnlyHint":true,"destructiveHint":false,)"
            R"("idempotentHint":true,"openWorldHint":false})");
  EXPECT_TRUE(rows[0].progress);
  const Value& properties = at(at(described, "inputSchema"), "properties");
  EXPECT_EQ(keys(properties), "path start_seconds bars bpm");
  EXPECT_EQ(json::dump(at(properties, "bars")),
            R"({"type":"integer","minimum":1,"maximum":4,"description":"Number of 4/4 bars to transcribe on the )"
            R"(sixteenth-note grid (default 1)."})");
  EXPECT_EQ(json::dump(at(at(described, "inputSchema"), "required")), R"(["path"])");
  EXPECT_EQ(std::string(rows[0].description).find("macOS"), std::string::npos);
}

}  // namespace
