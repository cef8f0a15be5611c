// The worker's render-against-a-reference and analyze kinds, in process.
#include <gtest/gtest.h>

#include <filesystem>

#include "instrument-lab/src/phrase.h"
#include "instrument-lab/src/render_phrase.h"
#include "mcp/src/worker/kinds.h"
#include "mcp/src/worker/worker.h"
#include "mcp/tests/definitions.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace lab = vorn_instrument_lab;
using json::Value;

// Joins the member names in the order they are stored, so comparing with the result checks their
// order as well as their presence.
std::string keys(const Value& v) {
  std::string out;
  for (const auto& [k, _] : v.items()) out += (out.empty() ? "" : " ") + k;
  return out;
}

// The member must be there: the pointer is dereferenced without a check, so use this only where
// the test can count on the key.
const Value& at(const Value& v, std::string_view key) { return *json::find(v, key); }

constexpr std::string_view sine = vorn_mcp::test::sine;

// Two separate notes, the second starting 0.2 s after the first ends. The reference test relies on
// there being exactly two when it counts the compared notes.
Value phrase_at(std::uint32_t rate) {
  Value p = Value::parse(R"({"notes": [{"key": 69, "velocity": 0.8, "start": 0, "duration": 0.3},
                                       {"key": 72, "velocity": 0.8, "start": 0.5, "duration": 0.3}], "tail": 0.3})");
  p["rate"] = rate;
  return p;
}

// Puts TMPDIR back as it was before each test, so a change made while a test runs does not reach
// the next one. The folder member gives every test its own place for recordings and renders.
struct Jobs : ::testing::Test {
  vorn_test::TempFolder folder;
  std::optional<std::string> tmpdir;
  void SetUp() override {
    if (const char* v = std::getenv("TMPDIR")) tmpdir = v;
  }
  // A variable that was not set at the start is removed again, not left behind as an empty one.
  void TearDown() override {
    if (tmpdir) ::setenv("TMPDIR", tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // The phrase rendered and written as a WAV at `rate`.
  fs::path recording(std::uint32_t rate, std::string_view definition = sine) {
    // Renders directly, not through a job, and writes with the worker's own write_wav. The file
    // name holds only the rate, so a second recording at the same rate in one test replaces the
    // first.
    auto phrase = lab::phrase::Phrase::from_value(phrase_at(rate));
    EXPECT_TRUE(phrase);
    auto rendered = lab::render_phrase(lab::render::Definition{std::string(definition)}, *phrase, {});
    EXPECT_TRUE(rendered) << rendered.error();
    const fs::path wav = folder / ("reference-" + std::to_string(rate) + ".wav");
    EXPECT_TRUE(vorn_mcp::worker::write_wav(wav, rendered->audio));
    return wav;
  }

  // Only the members the kinds here have in common; each test adds those its own kind needs. The
  // work folder is named but not created here.
  Value job(std::string_view kind) const {
    Value j = Value::object();
    j["job"] = std::string(kind);
    j["temp"] = (folder / "work").string();
    j["limits"] = Value::parse(R"({"input_bytes":536870912,"input_seconds":600})");
    return j;
  }
};

TEST_F(Jobs, RenderAgainstAReference) {
  Value j = job("render");
  j["json"] = std::string(sine);
  // Deliberately another rate than the reference's 44100: the answer, the report and the analysed
  // reference must all come out at 44100, which shows that the reference's rate replaces the
  // phrase's.
  j["phrase"] = phrase_at(48000);
  j["samples"] = "";
  j["wav"] = (folder / "render.wav").string();
  j["reference"] = recording(44100).string();
  j["post"] = Value::object();  // a reference wins over a post chain
  ::testing::internal::CaptureStderr();
  auto answer = vorn_mcp::worker::dispatch(json::dump(j));
  const std::string progress = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error();
  // Compared whole, so it fixes the order of the steps and also shows that the post chain's
  // progress line never appears.
  EXPECT_EQ(progress,
            "{\"progress\":\"rendering\"}\n{\"progress\":\"reading the reference\"}\n"
            "{\"progress\":\"rendering at the reference's rate\"}\n{\"progress\":\"comparing the tone\"}\n");
  // There is no warnings member, because this reference is complete.
  EXPECT_EQ(keys(*answer), "report comparison wav wav_bytes rate seconds");
  EXPECT_EQ(json::find_u64(*answer, "rate"), 44100u);
  EXPECT_EQ(json::find_u64(at(at(*answer, "report"), "analysis"), "rate"), 44100u);
  const Value& comparison = at(*answer, "comparison");
  EXPECT_EQ(keys(comparison), "reference differences tone findings");
  EXPECT_EQ(json::find_u64(at(comparison, "reference"), "rate"), 44100u);
  const Value& notes = at(at(comparison, "differences"), "notes");
  ASSERT_EQ(notes.size(), 2u);
  // The same instrument on the same notes: nothing between them.
  for (const Value& n : notes) EXPECT_EQ(json::dump(at(n, "fundamental_cents")), "0.0");
  EXPECT_TRUE(fs::is_regular_file(folder / "render.wav"));

  // The same job with a definition that has a format and nothing else. Only the failure is
  // checked, not its wording.
  j["json"] = R"({"format": "vorn.instrument/1"})";
  auto broken = vorn_mcp::worker::dispatch(json::dump(j));
  ASSERT_FALSE(broken);
}

// A reference cut short is compared as far as it goes, and the answer says so.
TEST_F(Jobs, RenderAgainstAReferenceCutShort) {
  const fs::path reference = recording(44100);
  const std::uint64_t claimed = fs::file_size(reference) - 58;  // the 58-byte header of our float WAV
  // Halves the audio but leaves the header untouched, so the header still claims the full amount.
  // If it claims 1000 bytes, 500 remain behind it.
  fs::resize_file(reference, 58 + claimed / 2);
  Value j = job("render");
  j["json"] = std::string(sine);
  j["phrase"] = phrase_at(48000);
  j["samples"] = "";
  j["wav"] = (folder / "render.wav").string();
  j["reference"] = reference.string();
  ::testing::internal::CaptureStderr();
  auto answer = vorn_mcp::worker::dispatch(json::dump(j));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error();
  const Value* warnings = json::find_array(*answer, "warnings");
  ASSERT_NE(warnings, nullptr) << json::dump(*answer);
  // The render kind asks about the reference alone, so a single warning is expected.
  ASSERT_EQ(warnings->size(), 1u);
  EXPECT_EQ(json::as_str((*warnings)[0]), reference.string() + " is cut short: its data chunk claims " +
                                              std::to_string(claimed) + " bytes and holds " +
                                              std::to_string(claimed / 2) + "; only those were read");
}

// Runs one job twice, first bare and then with samples and a frequency range added. The bare run
// must leave the yardstick null and out of the summary; the fuller one must give an object and a
// line of its own.
TEST_F(Jobs, AnalyzeWithAndWithoutTheYardstick) {
  Value j = job("analyze");
  j["path"] = recording(48000).string();
  ::testing::internal::CaptureStderr();
  auto plain = vorn_mcp::worker::dispatch(json::dump(j));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "{\"progress\":\"reading the recording\"}\n{\"progress\":\"analyzing\"}\n");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(keys(*plain), "report summary");
  EXPECT_TRUE(at(at(*plain, "report"), "yardstick").is_null());
  EXPECT_EQ(json::find_str(*plain, "summary")->find("Yardstick"), std::string::npos);

  j["samples"] = "";
  j["min_hz"] = 100;
  j["max_hz"] = 1200;
  ::testing::internal::CaptureStderr();
  auto measured = vorn_mcp::worker::dispatch(json::dump(j));
  // Only the last progress line is checked here, since the earlier ones were compared in full for
  // the bare run.
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().ends_with(
      "{\"progress\":\"rendering the built-ins on the same notes\"}\n"));
  ASSERT_TRUE(measured) << measured.error();
  const Value& yardstick = at(at(*measured, "report"), "yardstick");
  ASSERT_TRUE(json::is_object(yardstick)) << json::dump(yardstick);
  const std::string summary(*json::find_str(*measured, "summary"));
  const auto line = summary.find("\nYardstick: ");
  ASSERT_NE(line, std::string::npos) << summary;
  EXPECT_TRUE(summary.ends_with("\n"));

  // The job keeps its added settings and only the path changes, so the failure comes from the
  // recording itself: its path, then the system's text for a missing file.
  j["path"] = (folder / "none.wav").string();
  EXPECT_EQ(vorn_mcp::worker::dispatch(json::dump(j)).error(),
            (folder / "none.wav").string() + ": No such file or directory");
}

// The capture kind reads its recording first, then its settings in order,
// failing at the first one missing.
TEST_F(Jobs, ACaptureJobNamesTheFirstSettingItLacks) {
  Value j = job("capture");
  j["recording"] = recording(48000).string();
  // Each row adds one setting and names the next one expected to be missing. The first adds
  // nothing, so it shows the failure of the bare job.
  const struct {
    const char* add;
    const char* value;
    const char* failure;
  } steps[] = {{nullptr, nullptr, "job: 'room' missing"},
               {"room", "\"auto\"", "job: 'reverb' missing"},
               {"reverb", "\"fdn\"", "job: 'samples' missing"},
               {"samples", "\"\"", "job: 'id' missing"},
               {"id", "\"take\"", "job: 'name' missing"},
               {"name", "\"Take\"", "job: 'work' missing"}};
  for (const auto& step : steps) {
    // The job lives outside the loop, so settings pile up from row to row and the rows cannot be
    // reordered. Values are parsed as JSON, which is why the strings carry inner quotes.
    if (step.add) j[step.add] = Value::parse(step.value);
    ::testing::internal::CaptureStderr();
    auto answer = vorn_mcp::worker::dispatch(json::dump(j));
    const std::string progress = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), step.failure);
    // The same single line in every round shows that the recording is read before any setting is
    // looked for.
    EXPECT_EQ(progress, "{\"progress\":\"reading the recording\"}\n");
  }
}

TEST(CaptureRoom, TheToolsWordsAndTheOlderOne) {
  namespace fit = vorn_instrument_lab::capture::fit;
  // "bake" and "baked" mean the same mode. The match is case-sensitive, and a word that is not
  // known, such as "Dry", gives the automatic mode instead of an error.
  const std::pair<const char*, fit::RoomMode> table[] = {{"bake", fit::RoomMode::bake},
                                                          {"baked", fit::RoomMode::bake},
                                                          {"dry", fit::RoomMode::dry},
                                                          {"auto", fit::RoomMode::automatic},
                                                          {"Dry", fit::RoomMode::automatic},
                                                          {"", fit::RoomMode::automatic}};
  for (const auto& [word, mode] : table) EXPECT_EQ(vorn_mcp::worker::room_mode(word), mode) << word;
}

}  // namespace
