/*
 * Tests the four audio tools at three depths: their published schemas, the helpers that name and
 * summarise a render, and whole calls that hand a job to a runner. The Run fixture swaps the real
 * worker for a function that records the job, writes a token WAV and returns a prepared answer, so
 * tests can inspect what was asked and how the answer is worded. That runner is set globally
 * through set_runner, so whoever sets it must clear it before the objects it captured go away. One
 * test routes the job to the real worker in this process, and the last runs two renders on
 * separate threads.
 */
#include "mcp/src/tools/render/render.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "instrument-lab/src/render/definition.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/instrument.h"
#include "mcp/src/schema.h"
#include "mcp/src/worker/worker.h"
#include "test-support/src/scoped_env.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace render = vorn_mcp::tools::render;
using json::Value;
using namespace vorn_mcp;

Value doc(std::string_view text) { return json::parse(text).value(); }

// Returns a reference into the given vector, so the vector must outlive it. An unknown name
// throws, so a renamed tool ends the test with an error instead of matching another row.
const tools::Tool& row(const std::vector<tools::Tool>& rows, std::string_view name) {
  for (const auto& r : rows) {
    if (r.name == name) return r;
  }
  throw std::runtime_error("no row");
}

TEST(RenderRows, OrderFlagsAndPublishing) {
  auto rows = render::tools();
  ASSERT_EQ(rows.size(), 4u);
  const char* names[] = {"render_phrase", "compare_to_reference", "compare_tone", "analyze_audio"};
  const char* titles[] = {"Render a phrase", "Compare to a reference", "Compare tone", "Analyze a recording"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i].name, names[i]);
    EXPECT_EQ(rows[i].title, titles[i]);
    EXPECT_TRUE(rows[i].progress);
    const Value notes = rows[i].describe()["annotations"];
    // The three that take save_phrase can write into the library.
    EXPECT_EQ(notes["readOnlyHint"], i == 3) << names[i];
    EXPECT_EQ(notes["destructiveHint"], false);
    EXPECT_EQ(notes["idempotentHint"], true);
    EXPECT_EQ(notes["openWorldHint"], false);
  }
  EXPECT_TRUE(rows[0].description.ends_with("The same call writes the same file."));

  auto published = tools::all();
  std::vector<std::string_view> listed;
  for (const auto& r : published) listed.push_back(r.name);
  // Order counts as well as membership: moving a tool within the published list fails this.
  EXPECT_EQ(listed, (std::vector<std::string_view>{
                        "list_skills", "get_skill", "save_skill", "list_blocks", "list_instruments", "get_instrument",
                        "put_instrument", "validate_instrument", "patch_instrument", "remove_instrument",
                        "describe_parameters", "list_characters", "get_character", "put_character",
                        "apply_character", "render_phrase", "compare_to_reference", "compare_tone",
                        "analyze_audio", "get_song_sound", "capture_instrument", "capture_character", "list_chains",
                        "get_chain", "put_chain", "get_song_drums", "put_song_drums", "edit_song_drum_steps",
                        "analyze_drum_reference", "get_song_arrangement", "edit_song_arrangement",
                        "sequence_song_copy", "master_song_export"}));
}

TEST(RenderRows, SchemaShapes) {
  // The flag picks the schema: false gives the plain render's, where nothing is required, and true
  // the comparison's, which demands a reference and has no minimal detail.
  Value s = render::render_schema(false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"instrument", "definition", "files_from", "characters", "phrase",
                                            "save_phrase", "notes", "controls", "rate", "tail", "detail",
                                            "return_audio", "track", "track_state", "master"}));
  EXPECT_EQ(json::dump(s["required"]), "[]");
  EXPECT_EQ(json::dump(s["properties"]["notes"]["items"]),
            R"({"type":"object","additionalProperties":false,"required":["key"],"properties":{"key":{"type":"number",)"
            R"("minimum":0,"maximum":127},"velocity":{"type":"number","minimum":0,"maximum":1},"start":{"type":"number",)"
            R"("minimum":0},"duration":{"type":"number","minimum":0}}})");
  EXPECT_FALSE(s["properties"]["detail"].contains("type"));
  // Searching the dumped text finds a default at any depth, including one inside the items of a
  // nested list.
  EXPECT_EQ(json::dump(s).find("\"default\""), std::string::npos);

  Value c = render::render_schema(true);
  EXPECT_EQ(json::dump(c["required"]), R"(["reference"])");
  EXPECT_EQ(json::dump(c["properties"]["detail"]["enum"]), R"(["summary","full"])");
  EXPECT_EQ(json::dump(render::range_schema("render")),
            R"({"type":"object","additionalProperties":false,"description":"Only this stretch of the render )"
            R"j((seconds).","properties":{"from":{"type":"number","minimum":0},"to":{"type":"number","minimum":0}}})j");
}

TEST(RenderRows, ArgumentChecks) {
  auto rows = render::tools();
  struct Case {
    std::string_view tool;
    std::string arguments;
    bool passes;
  };
  // Limits are tried on both sides where that matters: a rate of 192000 passes and 192001 fails, a
  // tail of 30 passes and 30.5 fails, and a saved name of 65 characters is too long. Some
  // arguments are fine for one tool and refused by another, such as track for
  // compare_to_reference.
  const Case cases[] = {
      {"render_phrase", "{}", true},
      {"render_phrase", R"({"nope": 1})", false},
      {"render_phrase", R"({"rate": 7999})", false},
      {"render_phrase", R"({"rate": 192001})", false},
      {"render_phrase", R"({"rate": 192000, "tail": 30})", true},
      {"render_phrase", R"({"tail": 30.5})", false},
      {"render_phrase", R"({"track": 7})", false},
      {"render_phrase", R"({"notes": []})", false},
      {"render_phrase", R"({"notes": [{"velocity": 1}]})", false},
      {"render_phrase", R"({"save_phrase": ""})", false},
      {"render_phrase", R"({"save_phrase": ")" + std::string(65, 'a') + "\"}", false},
      {"render_phrase", R"({"detail": "minimal", "return_audio": true})", true},
      {"compare_to_reference", "{}", false},
      {"compare_to_reference", R"({"reference": "/a.wav", "track": 1})", false},
      {"compare_to_reference", R"({"reference": "/a.wav", "detail": "minimal"})", false},
      {"compare_tone", R"({"reference": "/a.wav", "track": 1, "track_state": {}, "master": false})", true},
      {"compare_tone", R"({"reference": "/a.wav", "detail": "full"})", false},
      {"compare_tone", R"({"reference": "/a.wav", "return_audio": true})", false},
      {"compare_tone", R"({"reference": "/a.wav", "reference_range": {"from": 1}})", true},
      {"compare_tone", R"({"reference": "/a.wav", "reference_range": {"to": -1}})", false},
      {"compare_tone", "{}", false},
      {"analyze_audio", "{}", false},
      {"analyze_audio", R"({"path": "/a.wav", "min_hz": 19})", false},
      {"analyze_audio", R"({"path": "/a.wav", "max_hz": 8001})", false},
      {"analyze_audio", R"({"path": "/a.wav", "min_hz": 20, "max_hz": 8000})", true},
  };
  std::vector<Value> notes(513, doc(R"({"key": 60})"));
  Value many = Value::object();
  many["notes"] = Value(notes);
  // schema::at returns the issue it found, so a true result means refusal: 513 notes are too many
  // for one phrase.
  EXPECT_TRUE(schema::at(row(rows, "render_phrase").schema(), many, "$"));
  for (const Case& c : cases) {
    auto issue = schema::at(row(rows, c.tool).schema(), doc(c.arguments), "$");
    EXPECT_EQ(!issue, c.passes) << c.tool << " " << c.arguments << (issue ? ": " + issue->message : "");
  }
}

TEST(RenderName, HashAndSafeNames) {
  // These values are pinned because the hash is part of a render's file name. A change to the
  // function would give the same call a different file.
  EXPECT_EQ(render::render_hash({}), 0xcbf29ce484222325ULL);
  EXPECT_EQ(render::render_hash({"a"}), 0x089bc907b544c769ULL);
  // Seven parts, as many as a render's name uses. An absent part is not the same as an empty one,
  // and the list has both.
  EXPECT_EQ(render::render_hash({"def", std::nullopt, "{}", std::nullopt, "", std::nullopt, std::nullopt}),
            0x3d6adfd043029b63ULL);
  // A built-in's id is part of the name even beside the same text.
  EXPECT_NE(render::render_hash({"x", "glass"}), render::render_hash({"x", std::nullopt}));
  // Both lists join to "abc", so the hash has to take in where one part ends and the next begins.
  EXPECT_NE(render::render_hash({"ab", "c"}), render::render_hash({"a", "bc"}));

  struct Case {
    std::string given, safe;
  };
  // The result must be a single path component: separators and control characters become
  // underscores, while the empty name, "." and ".." are replaced outright. Dots within a longer
  // name survive, and 70 characters are cut to 64.
  const Case cases[] = {
      {"glass", "glass"},
      {"", "render"},
      {".", "render"},
      {"..", "render"},
      {"../../etc/x", ".._.._etc_x"},
      {"a\\b", "a_b"},
      {std::string("a\0b\n\x7f", 5), "a_b__"},
      {std::string(70, 'n'), std::string(64, 'n')},
  };
  for (const Case& c : cases) EXPECT_EQ(render::safe_name(c.given), c.safe) << c.given;

  // Eight bytes a frame: 10 s at 48,000 frames is 480,000 frames, or 3,840,000 bytes. A negative
  // length counts as nothing, and one too large for 64 bits stops at the maximum instead of
  // wrapping.
  EXPECT_EQ(render::render_bytes(10.0, 48000), 3'840'000u);
  EXPECT_EQ(render::render_bytes(-1.0, 48000), 0u);
  EXPECT_EQ(render::render_bytes(1e300, 192000), std::numeric_limits<std::uint64_t>::max());
}

struct Run : ::testing::Test {
  fs::path root;
  config::Config config;
  // Optional because the library and the scratch area need a root path, which SetUp works out
  // first.
  std::optional<library::Library> lib;
  std::optional<scratch::Scratch> area;
  std::vector<Value> jobs;
  // A test sets this before its call to choose what the runner returns. An error here also keeps
  // the runner from writing a WAV, as a failed worker would.
  std::expected<Value, error::ToolError> answer = Value::object();
  std::vector<std::string> progress;

  void SetUp() override {
    root = fs::path(VORN_TEST_BINARY_DIR) / ("render-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "library");
    lib = library::Library::make(root / "library");
    area = scratch::Scratch{root / "scratch"};
    // The function captures this fixture and is held outside it, which is why TearDown clears it
    // before the fixture is destroyed.
    render::set_runner([this](const Value& job, config::Duration, const std::atomic<bool>&,
                              const std::function<void(std::string_view)>& tell) {
      jobs.push_back(job);
      tell("rendering");
      // The worker's part: the WAV under the temporary name it was given.
      if (answer) std::ofstream(job["wav"].get<std::string>()) << "RIFF";
      return answer;
    });
  }
  // Where the last job's WAV ends up once renamed into place.
  std::string placed() const {
    // Reads the latest job, so at least one must have run. For process 4242, a staged name ending
    // in glass-1f.4242.tmp becomes one ending in glass-1f.wav.
    const std::string staged = jobs.back()["wav"];
    const std::string suffix = "." + std::to_string(::getpid()) + ".tmp";
    EXPECT_TRUE(staged.ends_with(suffix)) << staged;
    return staged.substr(0, staged.size() - suffix.size()) + ".wav";
  }
  void TearDown() override {
    render::set_runner(nullptr);
    fs::remove_all(root);
  }
  // The protocol version decides whether audio may be attached to an answer, so tests can choose
  // an older one. Progress text collects in the fixture.
  tools::Ctx ctx(std::string_view protocol = "2025-11-25") {
    return tools::Ctx{config, *lib, *area, protocol, nullptr,
                      [this](std::string_view text) { progress.emplace_back(text); }};
  }
  // With a built-in id the job names the instrument; without one it carries this JSON text. The id
  // glass leads the file name in both cases.
  static tools::Source source(std::optional<std::string> builtin = std::nullopt) {
    return tools::Source{"glass", R"({"id": "glass"})", {}, std::move(builtin), std::nullopt};
  }
};

TEST_F(Run, JobRecordAndName) {
  config.samples = "/bank";
  auto got = render::run_render(ctx(), source(), doc(R"({"notes": [], "rate": 48000})"), 48000, std::nullopt, 1.0,
                                std::nullopt);
  ASSERT_TRUE(got);
  ASSERT_EQ(jobs.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : jobs[0].items()) keys.push_back(k);
  // Keys are listed in order, and optional ones are missing here, not null: no reference, post or
  // built-in was given. The folder is the exception, present and null.
  EXPECT_EQ(keys, (std::vector<std::string>{"job", "phrase", "samples", "folder", "wav", "temp", "limits", "json"}));
  EXPECT_EQ(jobs[0]["samples"], "/bank");
  EXPECT_TRUE(jobs[0]["folder"].is_null());
  EXPECT_EQ(json::dump(jobs[0]["limits"]), R"({"input_bytes":536870912,"input_seconds":600.0})");
  EXPECT_EQ(jobs[0]["temp"], area->work().string());
  // The worker is told to use this folder for temporary files, so it must exist by the time the
  // job is handed over.
  EXPECT_TRUE(fs::is_directory(area->work()));
  EXPECT_EQ(progress, std::vector<std::string>{"rendering"});

  const std::string wav = jobs[0]["wav"];
  // Rebuilds the name from its parts: the definition's text, the phrase as dumped and the samples
  // folder, with the absent parts as nullopt in their places.
  const std::uint64_t hash = render::render_hash(
      {R"({"id": "glass"})", std::nullopt, R"({"notes":[],"rate":48000})", std::nullopt, "/bank", std::nullopt,
       std::nullopt});
  // Sixteen digits and the terminating NUL. The format pads with zeros, so names have one length
  // whatever the hash.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  // The worker writes this server's temporary; the answer names the render
  // renamed into place.
  const fs::path final_wav = area->renders() / ("glass-" + std::string(hex) + ".wav");
  EXPECT_EQ(wav, worker::temporary_for(final_wav, ::getpid()).string());
  EXPECT_EQ(got->at("wav"), final_wav.string());
  EXPECT_TRUE(fs::is_regular_file(final_wav));
  // The temporary is gone because it was renamed, not copied, so a reader never meets a
  // half-written file under the final name.
  EXPECT_FALSE(fs::exists(wav));

  // Same inputs, same name; another key order or a built-in id, another.
  ASSERT_TRUE(render::run_render(ctx(), source(), doc(R"({"notes": [], "rate": 48000})"), 48000, std::nullopt, 1.0,
                                 std::nullopt));
  // The phrase is hashed as its dumped text and keys keep their order, so the same phrase written
  // the other way round counts as a new render.
  ASSERT_TRUE(render::run_render(ctx(), source(), doc(R"({"rate": 48000, "notes": []})"), 48000, std::nullopt, 1.0,
                                 std::nullopt));
  ASSERT_TRUE(render::run_render(ctx(), source("glass"), doc(R"({"notes": [], "rate": 48000})"), 48000,
                                 std::nullopt, 1.0, std::nullopt));
  EXPECT_EQ(jobs[1]["wav"], wav);
  EXPECT_NE(jobs[2]["wav"], wav);
  EXPECT_NE(jobs[3]["wav"], wav);
  EXPECT_EQ(jobs[3]["builtin"], "glass");
  // A job carries either the built-in's id or a definition's text, not both.
  EXPECT_FALSE(jobs[3].contains("json"));
}

TEST_F(Run, ReferenceAndPostShapeTheName) {
  const fs::path reference = root / "ref.wav";
  std::ofstream(reference) << "RIFF";
  // Each call runs one render against the same reference and returns its final path, so names can
  // be compared directly.
  auto call = [&](const std::optional<Value>& post) {
    EXPECT_TRUE(render::run_render(ctx(), source(), doc("{}"), 48000, reference, 1.0, post));
    return placed();
  };
  const std::string first = call(std::nullopt);
  EXPECT_NE(first.find("/glass-vs-"), std::string::npos);
  EXPECT_EQ(jobs.back()["reference"], reference.string());
  // Moves the modification time to 1,000,000 s after the epoch and leaves the contents alone, so
  // the time by itself must be enough to change the name.
  struct timespec later[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ::utimensat(AT_FDCWD, reference.c_str(), later, 0);
  EXPECT_NE(call(std::nullopt), first) << "a touched reference is a new comparison";
  const std::string with_post = call(doc(R"({"makeup_db": 1})"));
  EXPECT_EQ(jobs.back()["post"], doc(R"({"makeup_db": 1})"));
  EXPECT_NE(with_post, first);
}

TEST_F(Run, WorkerErrorsAndRoom) {
  // The worker reports the place as a prefix of its message. The caller gets it split: "phrase" as
  // the argument, "$.notes[1].key" as the path inside it, and the rest as the message.
  answer = std::unexpected(error::ToolError::make("phrase.notes[1].key: is above 127"));
  auto moved = render::run_render(ctx(), source(), doc("{}"), 48000, std::nullopt, 1.0, std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().in.value_or(""), "phrase");
  EXPECT_EQ(moved.error().path.value_or(""), "$.notes[1].key");
  EXPECT_EQ(moved.error().message, "is above 127");
  // This error already says where it happened, so it passes through unchanged although its message
  // also begins with the word Phrase.
  answer = std::unexpected(error::ToolError::at("x", "$.y", "Phrase trouble"));
  auto kept = render::run_render(ctx(), source(), doc("{}"), 48000, std::nullopt, 1.0, std::nullopt);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().in.value_or(""), "x");
  EXPECT_EQ(kept.error().message, "Phrase trouble");

  // The render's own size is reserved under the cap before the job runs.
  answer = Value::object();
  // The cap is the exact sum of a 10 s render, 3,840,000 bytes, and the 200,000 byte file placed
  // below. The runner writes just four bytes, so the size must be reckoned from the length in
  // seconds and not from the file.
  area->cap = 4'040'000;
  fs::create_directories(area->renders());
  std::ofstream(area->renders() / "old.wav") << std::string(200'000, 'x');
  // Dated far in the past so that the prune does not spare it as a fresh render.
  struct timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ::utimensat(AT_FDCWD, (area->renders() / "old.wav").c_str(), old, 0);
  // An age limit this long can never be reached, which leaves the cap as the one reason the file
  // could be removed.
  area->max_age = {1'000'000'000'000, 0};
  ASSERT_TRUE(render::run_render(ctx(), source(), doc("{}"), 48000, std::nullopt, 10.0, std::nullopt));
  EXPECT_TRUE(fs::exists(area->renders() / "old.wav")) << "3,840,000 + 200,000 fits exactly";
  ASSERT_TRUE(render::run_render(ctx(), source(), doc("{}"), 48000, std::nullopt, 10.5, std::nullopt));
  EXPECT_FALSE(fs::exists(area->renders() / "old.wav")) << "4,032,000 + 200,000 does not";
}

TEST_F(Run, InputFileAndLimits) {
  fs::create_directories(root / "dir");
  std::ofstream(root / "a.wav") << "x";
  // A link to a regular file is accepted, and the path comes back as given, not resolved to its
  // target.
  fs::create_symlink(root / "a.wav", root / "link.wav");
  struct Case {
    std::string arguments;
    std::string message;  // empty: accepted
  };
  const std::string dir = (root / "dir").string();
  const std::string gone = (root / "gone.wav").string();
  // A value of the wrong type is reported like a missing one. A folder and a missing path get
  // different messages, the latter with the system's own error text.
  const Case cases[] = {
      {"{}", "is required"},
      {R"({"reference": 3})", "is required"},
      {R"({"reference": ")" + dir + "\"}", dir + " is not a file"},
      {R"({"reference": ")" + gone + "\"}", gone + ": No such file or directory"},
      {R"({"reference": ")" + (root / "link.wav").string() + "\"}", ""},
  };
  for (const Case& c : cases) {
    auto got = render::input_file(doc(c.arguments), "reference");
    if (c.message.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, root / "link.wav");
    } else {
      ASSERT_FALSE(got) << c.arguments;
      EXPECT_EQ(got.error().path.value_or(""), "$.reference");
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  config.max_input_seconds = 600.0;
  EXPECT_EQ(json::dump(render::limits(ctx())), R"({"input_bytes":536870912,"input_seconds":600.0})");
}

TEST(RenderSummary, Brief) {
  // An empty report still gives the full set of keys, with null for what is unknown, so a reader
  // need not test for their presence.
  Value bare = render::brief(doc("{}"));
  EXPECT_EQ(json::dump(bare),
            R"({"definition":null,"refused_notes":null,"loudness":null,"music_centroid_hz":null,)"
            R"("music_centroid_note":"mean spectral centroid of the 50 ms frames within 30 dB of the loudest )"
            R"j((detail full gives every frame)","chain":null,"notes_measured":0,)j"
            R"("notes_note":"the first 12 notes are listed; detail full lists every note","notes":null})");

  // The loudest frame is -10 dB, so frames must lie above -40. Those at -10 and -39.9 count and
  // average to (1000 + 2000) / 2 = 1500. The frame at exactly -40 is out, as are the quieter one
  // and those with a null on either side; the last centroid has no level to pair with.
  Value report = doc(R"({"analysis": {"rms_db": {"values": [-10, -45, -39.9, -40, null, -11]},
                                       "centroid_hz": {"values": [1000, 5000, 2000, 9000, 7000, null, 4000]}}})");
  EXPECT_EQ(render::brief(report)["music_centroid_hz"], 1500);

  Value notes = Value::array();
  Value partials = Value::array();
  // Ten partials and 30 notes exceed what a summary keeps, which is 4 partials a note and 12
  // notes. The "extra" keys check that unlisted fields are dropped.
  for (int i = 0; i < 10; ++i) partials.push_back(Value{{"ratio", i + 1}, {"relative_db", -i}, {"extra", 1}});
  for (int i = 0; i < 30; ++i) notes.push_back(Value{{"key", 60 + i}, {"partials", partials}, {"extra", true}});
  report["analysis"]["notes"] = notes;
  report["chain"] = doc(R"({"cost": 3, "fields": [], "extra": 1})");
  Value b = render::brief(report);
  // The count covers the full 30 notes, so a reader can tell that the list was cut short.
  EXPECT_EQ(b["notes_measured"], 30);
  ASSERT_EQ(b["notes"].size(), 12u);
  EXPECT_EQ(json::dump(b["notes"][0]),
            R"({"key":60,"velocity":null,"start":null,"fundamental":null,"onset":null,"decay":null,"partials":)"
            R"([{"ratio":1,"relative_db":0},{"ratio":2,"relative_db":-1},{"ratio":3,"relative_db":-2},)"
            R"({"ratio":4,"relative_db":-3}]})");
  EXPECT_EQ(json::dump(b["chain"]), R"({"cost":3,"fields":[]})");
}

TEST(RenderSummary, SoundLineAndWords) {
  struct Case {
    std::string report, line;
  };
  // Missing names leave their places empty and missing levels read as null. A chain that is
  // absent, null or without fields gives the same closing sentence, and an entry in words that is
  // not a string is passed over.
  const Case cases[] = {
      {"{}", " (): integrated null LUFS, true peak null dBTP. No attitude or environment chain."},
      {R"({"definition": {"name": "Glass", "family": "modal", "builtin": true},
           "analysis": {"loudness": {"integrated_lufs": -20.5, "true_peak_dbtp": -3.25}}, "chain": null})",
       "Glass (modal, built-in): integrated -20.5 LUFS, true peak -3.25 dBTP. No attitude or environment chain."},
      {R"({"definition": {"name": "Mine", "family": "modal", "builtin": false}, "chain": {"fields": [
           {"field": "attitude", "name": "Worn", "words": ["warm", 3, "hazy"]}, {"field": "environment", "name": "Hall"}]}})",
       "Mine (modal): integrated null LUFS, true peak null dBTP. attitude 'Worn' (warm, hazy); environment 'Hall' ()."},
      {R"({"chain": {"fields": []}})", " (): integrated null LUFS, true peak null dBTP. No attitude or environment chain."},
  };
  for (const Case& c : cases) EXPECT_EQ(render::sound_line(doc(c.report)), c.line);
  // A bare string in place of a list gives no words and no error.
  EXPECT_EQ(render::words(doc(R"({"words": "warm"})")), "");
}

// A worker answer as the render job gives it.
Value answer_of(std::size_t notes, std::uint64_t bytes) {
  Value report = doc(R"({"definition": {"name": "Glass", "family": "modal", "builtin": true},
                         "analysis": {"loudness": {"integrated_lufs": -18.25, "true_peak_dbtp": -1.5}}})");
  report["analysis"]["notes"] = Value::array();
  for (std::size_t i = 0; i < notes; ++i) report["analysis"]["notes"].push_back(Value{{"key", 60}});
  Value a = Value::object();
  a["report"] = report;
  // Null stands for a render with no reference to compare with.
  a["comparison"] = Value();
  a["wav_bytes"] = bytes;
  a["rate"] = 48000;
  // The extra decimals show the rounding, which depends on where the length appears: 4.12 in text
  // and in the minimal answer, 4.1235 in the structured one.
  a["seconds"] = 4.123456;
  return a;
}

TEST_F(Run, RenderPhraseAnswers) {
  // 1,572,922 bytes are 1.5 MiB plus 58, so the text shows 1.5 MiB. One note also checks the
  // singular wording.
  answer = answer_of(1, 1'572'922);
  auto summary = render::render_phrase(ctx(), doc(R"({"instrument": "glass"})"));
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->text,
            "Rendered 1 note, 4.12 s at 48000 Hz. Glass (modal, built-in): integrated -18.25 LUFS, true peak -1.5 "
            "dBTP. No attitude or environment chain. WAV: " + placed() + " (1.5 MiB). Not included: a "
            "track's own sound: the Sound panel's attitude and environment, pad and knobs (pass track to include a "
            "track's); the track's mixer strip (level, pan, EQ) and its effects rack (pass track to include them); "
            "the master strip, the master rack, the output make-up (+1 dB) and the true-peak limiter; the song's "
            "room (this instrument has no environment; its send is 0 here, set controls.reverb); a Tone the person "
            "has turned (this renders the definition's own, b = 1 without defaults).");
  std::vector<std::string> keys;
  for (const auto& [k, v] : summary->structured.items()) keys.push_back(k);
  // The worker's null comparison does not appear among the keys of a plain render.
  EXPECT_EQ(keys, (std::vector<std::string>{"wav", "wav_bytes", "rate", "seconds", "tried_characters", "report",
                                            "not_included"}));
  EXPECT_EQ(summary->structured["seconds"], 4.1235);
  // This note is added by the summary and is not in the worker's report, so finding it shows that
  // summary is the default detail.
  EXPECT_TRUE(summary->structured["report"].contains("music_centroid_note"));
  EXPECT_FALSE(summary->audio);
  EXPECT_EQ(jobs.back()["builtin"], "glass");

  answer = answer_of(2, 10);
  auto minimal = render::render_phrase(ctx(), doc(R"({"instrument": "glass", "detail": "minimal"})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(json::dump(minimal->structured),
            R"({"wav":")" + placed() + R"(","seconds":4.12,"integrated_lufs":-18.25,"true_peak_dbtp":-1.5})");
  // The short text uses the id, glass, where the longer one uses the report's name, Glass.
  EXPECT_EQ(minimal->text, "Rendered glass: integrated -18.25 LUFS, true peak -1.5 dBTP. WAV: " + placed() + ".");
  auto full = render::render_phrase(ctx(), doc(R"({"instrument": "glass", "detail": "full"})"));
  ASSERT_TRUE(full);
  // Full detail passes the worker's report on untouched.
  EXPECT_EQ(full->structured["report"], answer->at("report"));
  EXPECT_TRUE(full->text.starts_with("Rendered 2 notes, "));

  // Less in the not-included list when the phrase sends to the room and sets the Tone.
  auto sent = render::render_phrase(ctx(), doc(R"({"instrument": "glass", "controls": {"reverb": 0.3, "brightness": 1}})"));
  ASSERT_TRUE(sent);
  // Two of the five exclusions fall away, the room because reverb is above zero and the Tone
  // because brightness is set.
  EXPECT_EQ(sent->structured["not_included"].size(), 3u);
  auto zero = render::render_phrase(ctx(), doc(R"({"instrument": "glass", "controls": {"reverb": 0}})"));
  ASSERT_TRUE(zero);
  // A reverb of 0 sends nothing to the room, so the room stays on the list although the control
  // was given.
  EXPECT_EQ(zero->structured["not_included"].size(), 5u);
}

// A kit sounds only the keys of its pads: a phrase that strikes none of them
// (the default one plays key 60) says where they are.
TEST_F(Run, AKitStruckOffItsPadsSaysWhereTheyAre) {
  const std::string pads = ". No note of the phrase has a pad on vorn-kit-tight, so nothing sounded; its pads are on "
                           "keys 36, 37, 38, 42, 46, 48, 51 and 70.";
  const auto text = vorn_instrument::kits::kit("vorn-kit-tight");
  ASSERT_TRUE(text);
  // The closing brace is left off so that each case below can add its own arguments before ending
  // the object.
  const std::string kit = R"({"definition": )" + json::dump(json::parse(*text).value());
  answer = answer_of(1, 10);
  // The remark has to appear in the minimal answer too, since silence there would otherwise have
  // no explanation.
  for (const std::string& arguments : {kit + "}", kit + ", \"detail\": \"minimal\"}"}) {
    auto got = render::render_phrase(ctx(), doc(arguments));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_NE(got->text.find(pads), std::string::npos) << got->text;
  }
  // Key 38 is one of the kit's pads, and glass is not a kit, so neither gets the remark.
  for (const std::string& arguments :
       {kit + ", \"notes\": [{\"key\": 38}]}", std::string(R"({"instrument": "glass"})")}) {
    auto got = render::render_phrase(ctx(), doc(arguments));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->text.find("No note of the phrase"), std::string::npos) << got->text;
  }
}

TEST_F(Run, RenderPhraseAudio) {
  struct Case {
    std::string_view protocol;
    std::uint64_t bytes;
    bool ask;
    bool attached;
    std::string remark;
  };
  // The inline limit is inclusive: 2,097,152 bytes is exactly 2 MiB and is attached, while one
  // byte more is not. An old session gets a remark on its protocol even for a tiny file, and when
  // audio was not asked for there is neither audio nor remark.
  const Case cases[] = {
      {"2025-11-25", 2'097'152, true, true, ""},
      {"2025-03-26", 2'097'153, true, false,
       " The WAV is 2.0 MiB, over the 2 MiB inline limit; read it from its path."},
      {"2024-11-05", 10, true, false, " Audio content needs MCP 2025-03-26 or later (this session speaks 2024-11-05)."},
      {"2025-11-25", 10, false, false, ""},
  };
  for (const Case& c : cases) {
    // The size comes from the worker's answer, not from the file, which holds four bytes in each
    // case.
    answer = answer_of(1, c.bytes);
    Value arguments = doc(R"({"instrument": "glass", "detail": "minimal"})");
    if (c.ask) arguments["return_audio"] = true;
    auto got = render::render_phrase(ctx(c.protocol), arguments);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->audio.has_value(), c.attached) << c.protocol << " " << c.bytes;
    // Matching the end of the text also shows that no remark was added where none is expected.
    EXPECT_TRUE(got->text.ends_with(placed() + "." + c.remark)) << got->text;
  }
}

// The parent compiles the glass once to read it and the worker once to play
// it; the song and its report share the worker's compile.
TEST_F(Run, RenderPhraseCompilesOnceOnEachSide) {
  // The counter keeps running across tests in this process, so the checks use differences from
  // this starting value.
  const std::uint64_t before = vorn_instrument_lab::render::compiles();
  std::optional<std::uint64_t> parent;
  // Takes the place of the fixture's runner. The real job runs inside this process, so one counter
  // sees the compiles of both sides.
  render::set_runner([&](const Value& job, config::Duration, const std::atomic<bool>&,
                         const std::function<void(std::string_view)>&) -> std::expected<Value, error::ToolError> {
    // Read before the dispatch, so it holds just what the caller compiled before handing over the
    // job.
    parent = vorn_instrument_lab::render::compiles() - before;
    auto done = worker::dispatch(json::dump(job));
    if (!done) return std::unexpected(error::ToolError::make(done.error()));
    return std::move(*done);
  });
  auto got = render::render_phrase(ctx(), doc(R"({"instrument": "glass", "detail": "minimal"})"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(fs::is_regular_file(got->structured["wav"].get<std::string>()));
  // The optional stays empty if the runner was never called, and that fails the comparison too.
  EXPECT_EQ(parent, 1u);
  EXPECT_EQ(vorn_instrument_lab::render::compiles() - before, 2u);
}

TEST_F(Run, TheLivePathRefusesWithoutATrackOrASong) {
  const fs::path support = root / "support";
  fs::create_directories(support);
  // Points the app's data folder at an empty one for the length of this test, so a song open on
  // the tester's machine cannot answer the call.
  vorn_test::ScopedEnv data("VORN_DESKTOP_DATA_DIR", support.string());
  const struct {
    // The track must be a whole number that is not negative: 1.5 and -1 get the same message as no
    // track at all. With a usable number the next obstacle is the missing song, and its message
    // names the folder that was searched.
    std::string arguments, message;
  } cases[] = {
      {R"({"master": false})", "track_state and master go with track (the track number)"},
      {R"({"track_state": {}})", "track_state and master go with track (the track number)"},
      {R"({"track": 1.5})", "track_state and master go with track (the track number)"},
      {R"({"track": -1})", "track_state and master go with track (the track number)"},
      {R"({"track": 1})", "no song is open (" + support.string() +
                              " has no current-loop.json); give track_state to describe the track"},
  };
  for (const auto& c : cases) {
    auto got = render::render_phrase(ctx(), doc(c.arguments));
    ASSERT_FALSE(got) << c.arguments;
    EXPECT_EQ(got.error().path.value_or(""), "$.track");
    EXPECT_EQ(got.error().message, c.message);
  }
  // With a song of two tracks in place, the refusal of track 3 moves from the missing song to its
  // track count.
  std::ofstream(support / "current-loop.json") << R"({"tracks": 2})";
  auto beyond = render::render_phrase(ctx(), doc(R"({"track": 3})"));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "the song has 2 tracks");
  // The refusals above come before any job is handed out, so none of them costs a render.
  EXPECT_TRUE(jobs.empty());
  // A state describes a track the song does not have.
  EXPECT_TRUE(render::render_phrase(ctx(), doc(R"({"track": 3, "track_state": {}})")));
}

TEST_F(Run, ATrackRendersAsItPlaysLive) {
  const fs::path support = root / "support";
  fs::create_directories(support);
  vorn_test::ScopedEnv data("VORN_DESKTOP_DATA_DIR", support.string());
  // Callers count tracks from 1 and these files from 0, so track 2 is the second instrument, the
  // second sound entry and the mixer's "track1".
  std::ofstream(support / "current-loop.json") << R"({"tracks": 2, "instruments": ["piano", "glass"],
      "sound": {"tracks": [{}, {"attitude": {"character": "worn-cassette", "axes": [0.2, 0.3]}}]}})";
  std::ofstream(support / "settings.json") << R"({"mixer": {"track1": {"level": -6}}})";
  // The call mixes three sources: the track's saved character, a phrase control that sets x alone,
  // and a further character to append. The mode is given with a capital letter and is still
  // accepted.
  auto got = render::render_phrase(
      ctx(), doc(R"({"track": 2, "controls": {"attitude": {"x": 0.9}},
                     "characters": [{"character": "big-hall", "mode": "Append"}]})"));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(jobs.size(), 1u);
  const Value& job = jobs[0];
  // Once characters are applied, the instrument is no longer the plain built-in, so the job must
  // carry the full definition.
  EXPECT_FALSE(json::find(job, "builtin"));
  const Value definition = json::parse(job["json"].get<std::string>()).value();
  EXPECT_EQ(json::find_str(*json::find(definition, "attitude"), "character"), "worn-cassette");
  EXPECT_EQ(json::find_str(*json::find(definition, "environment"), "character"), "big-hall");
  // The x given in the phrase wins over the saved 0.2, and y keeps the saved 0.3, so the two are
  // merged axis by axis.
  EXPECT_EQ(json::dump(job["phrase"]["controls"]["attitude"]), R"({"x":0.9,"y":0.3})");
  // The settings held a level alone; the pan and the three bands are filled in as zero before the
  // job is sent.
  EXPECT_EQ(json::dump(job["post"]["track"]), R"({"level":-6.0,"pan":0.0,"eq":[0.0,0.0,0.0]})");
  EXPECT_EQ(job["post"]["makeup_db"], 1);

  const Value& s = got->structured;
  EXPECT_EQ(s["live"]["track"]["track"], 2);
  EXPECT_EQ(s["live"]["included"][0], "track 2's instrument (glass)");
  EXPECT_EQ(json::dump(s["tried_characters"]), R"([{"character":"big-hall","field":"environment","origin":"shipped"}])");
  EXPECT_EQ(s["not_included"].back(), "the other tracks, the drums and recorded audio, which can push the shared limiter");
  EXPECT_NE(got->text.find(" Hz as track 2 plays it. "), std::string::npos) << got->text;
  EXPECT_NE(got->text.find("Not included: a Tone, attack or release changed"), std::string::npos) << got->text;

  // An instrument in place of the track's takes the characters once.
  auto replaced = render::render_phrase(
      ctx(), doc(R"({"track": 1, "instrument": "glass", "characters": [{"character": "worn-cassette", "mode": "append"}]})"));
  ASSERT_TRUE(replaced) << replaced.error().message;
  const std::string text = jobs.back()["json"].get<std::string>();
  // Counts the tape units in the definition the worker gets; applying the character twice would
  // give two. The search relies on the text's spacing, with a blank after the colon.
  std::size_t tapes = 0;
  for (std::size_t at = text.find("\"type\": \"tape\""); at != std::string::npos;
       at = text.find("\"type\": \"tape\"", at + 1)) {
    ++tapes;
  }
  EXPECT_EQ(tapes, 1u) << text;
  EXPECT_EQ(replaced->structured["live"]["included"][0], "track 1's instrument (glass)");
}

}  // namespace

namespace {

// Two servers on one scratch folder, each with its own open of the folder's
// lock, render at once; every render is larger than the whole cap. Neither
// waits for the other's render (the first finishes only once the second has
// started), and neither prune removes the other's fresh render.
TEST(RenderShare, TwoServersRenderSideBySideAndLoseNoRender) {
  const fs::path root = fs::path(VORN_TEST_BINARY_DIR) / ("share-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "library");
  config::Config config;
  library::Library lib = library::Library::make(root / "library");
  // A cap of 1 MiB against renders of 1.5 million bytes puts either file over the limit by itself,
  // so a prune that went by size alone would remove the other server's result. The age limit of a
  // day keeps age out of it.
  scratch::Scratch first{root / "scratch", {86'400, 0}, 1'048'576};
  scratch::Scratch second = first;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  // One runner serves both threads, so what it shares between them, the two counters, is atomic.
  render::set_runner([&](const Value& job, config::Duration, const std::atomic<bool>&,
                         const std::function<void(std::string_view)>&) -> std::expected<Value, error::ToolError> {
    most = std::max(most.load(), ++running);
    // Without a deadline, a lock held during rendering would hang the test: the first call would
    // wait for a second that cannot start. After 20 s it goes on, and the check on the peak
    // reports the failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The first render counts 1 on entry, so the peak is read again once the other has had its
    // chance to start.
    most = std::max(most.load(), running.load());
    std::ofstream(job["wav"].get<std::string>(), std::ios::binary) << std::string(1'500'000, 'x');
    --running;
    Value answer = Value::object();
    answer["wav"] = job["wav"];
    return answer;
  });
  // The two ids give the renders different file names, so neither overwrites the other. A failed
  // ASSERT ends just this lambda, and the path it leaves empty then fails the existence checks.
  auto call = [&](const scratch::Scratch& area, std::string_view id, std::string& wav) {
    tools::Ctx ctx{config, lib, area, "2025-11-25", nullptr, {}};
    tools::Source source{std::string(id), "{}", {}, std::nullopt, std::nullopt};
    auto got = render::run_render(ctx, source, Value::object(), 48000, std::nullopt, 4.0, std::nullopt);
    ASSERT_TRUE(got);
    wav = got->at("wav").get<std::string>();
  };
  std::string a, b;
  std::thread one([&] { call(first, "one", a); });
  while (running.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Started once the first render is under way, so the second server must get past the shared lock
  // while the first is still busy.
  std::thread two([&] { call(second, "two", b); });
  one.join();
  two.join();
  // The runner refers to counters local to this test, so it is cleared once both threads are done
  // and before those go out of scope.
  render::set_runner(nullptr);
  EXPECT_EQ(most.load(), 2) << "one server's render waited for the other's";
  EXPECT_TRUE(fs::exists(a)) << a;
  EXPECT_TRUE(fs::exists(b)) << b;
  fs::remove_all(root);
}

}  // namespace
