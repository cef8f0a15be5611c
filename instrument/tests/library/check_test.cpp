#include "instrument/src/library/check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "instrument/src/library/paths.h"
#include "instrument/tests/library/support.h"

namespace vorn_instrument::library::check {
namespace {

namespace fs = std::filesystem;
using test::quoted;
using test::shell;
using test::TempFolder;
using test::write_file;

// A WAV made by sox: `synth` seconds of a quiet sine.
void sox_wav(const fs::path& file, std::uint32_t rate, int channels, double seconds, int bits = 16) {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(shell("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b " +
                    std::to_string(bits) + " " + quoted(file) + " synth " + std::to_string(seconds) +
                    " sine 220 vol 0.25"));
}

std::string bytes_of_file(const fs::path& file) { return test::read_file(file); }

Issue issue(std::string file, std::optional<std::string> path, std::string message) {
  return Issue::make(std::move(file), std::move(path), std::move(message));
}

TEST(CheckIssues, TextFormsAndLimits) {
  EXPECT_EQ(issue("definition.json", "$.id", "bad").text(), "definition.json $.id: bad");
  EXPECT_EQ(issue("a.wav", std::nullopt, "is missing").text(), "a.wav: is missing");
  const Rejection both{{issue("a.wav", std::nullopt, "x"), issue("b.wav", "$.p", "y")}, std::nullopt, false};
  EXPECT_EQ(both.text(), "a.wav: x; b.wav $.p: y");
  EXPECT_EQ(Rejection{}.text(), "");
  const error::DefinitionError e{error::ErrorKind::Range, "$.voice", "too loud"};
  EXPECT_EQ(Issue::definition(e, "attitude.json"), issue("attitude.json", "$.voice", "too loud"));

  EXPECT_EQ(Limits::for_engine(48000, 7).sample_rate, 96000u);
  EXPECT_EQ(Limits::for_engine(192000, 7).sample_rate, 192000u);
  EXPECT_EQ(Limits::for_engine(48000, 7).bytes, 7u);
}

TEST(CheckIds, FolderNamesThatAreNotIds) {
  for (const std::string_view id : {"Piano", "", "9lives", "has space"}) {
    const auto refused = check_id(id);
    ASSERT_TRUE(refused) << id;
    ASSERT_EQ(refused->issues.size(), 1u);
    EXPECT_EQ(refused->issues[0],
              issue(std::string(id), std::nullopt,
                    "the folder name '" + std::string(id) +
                        "' is not an instrument id (1-64 characters of a-z, 0-9, _ and -, starting with a letter)"));
    EXPECT_FALSE(refused->incomplete);
    EXPECT_FALSE(refused->instrument);
  }
  EXPECT_FALSE(check_id("my-harp_2"));
}

class JsonFiles : public ::testing::Test {
 protected:
  TempFolder folder;

  std::expected<std::optional<std::string>, Rejection> read(std::string_view name) {
    return read_json(folder.path, name);
  }
  // The one issue of a refused read, with its incomplete flag.
  std::pair<Issue, bool> refused(std::string_view name) {
    const auto got = read(name);
    EXPECT_FALSE(got);
    if (got) return {Issue{}, false};
    EXPECT_EQ(got.error().issues.size(), 1u);
    return {got.error().issues.at(0), got.error().incomplete};
  }
};

TEST_F(JsonFiles, AbsentTextOrWhyNot) {
  EXPECT_EQ(read("definition.json").value(), std::optional<std::string>());
  fs::create_directories(folder / "attitude.json");
  EXPECT_EQ(read("attitude.json").value(), std::optional<std::string>());
  write_file(folder / "definition.json", R"({"a": [1, 2]})");
  EXPECT_EQ(read("definition.json").value(), std::optional<std::string>(R"({"a": [1, 2]})"));

  write_file(folder / "big.json", std::string(5242880, ' '));
  EXPECT_EQ(refused("big.json"),
            std::pair(issue("big.json", std::nullopt, "is 5242880 bytes; at most 4194304 are read"), false));
  write_file(folder / "latin.json", "\"caf\xE9\"");
  EXPECT_EQ(refused("latin.json"), std::pair(issue("latin.json", std::nullopt, "is not UTF-8 text"), false));
  fs::create_symlink(folder / "definition.json", folder / "link.json");
  EXPECT_EQ(refused("link.json"), std::pair(issue("link.json", std::nullopt, std::string(symbolic_link_message)), false));
}

TEST_F(JsonFiles, CutShortTextIsIncompleteAndAMisplacedCommaIsNot) {
  struct Case {
    const char* text;
    bool incomplete;
  };
  for (const Case c : {Case{R"({"format": "vorn.instrument/1", "voice": {"sources": [)", true},
                       Case{R"({"a": "unfinished)", true}, Case{"", true}, Case{R"({"a": 1,, "b": 2})", false},
                       Case{R"({"a": 1} x)", false}}) {
    write_file(folder / "definition.json", c.text);
    const auto [got, incomplete] = refused("definition.json");
    EXPECT_EQ(got.file, "definition.json");
    EXPECT_EQ(got.path, std::optional<std::string>("$"));
    EXPECT_TRUE(got.message.starts_with("is not valid JSON: ")) << got.message;
    EXPECT_NE(got.message.find("line 1, column"), std::string::npos) << got.message;
    EXPECT_EQ(incomplete, c.incomplete) << c.text;
  }
}

TEST(CheckFolder, MissingDefinitionIsIncomplete) {
  TempFolder base;
  const fs::path folder = base / "my-capture";
  fs::create_directories(folder);
  auto got = check_folder(folder, maker_budget, 96000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().issues, std::vector{issue("definition.json", std::nullopt, "is missing")});
  EXPECT_TRUE(got.error().incomplete);

  // Unreadable character texts are not read without a definition: only that they are there counts.
  write_file(folder / "attitude.json", "not json");
  got = check_folder(folder, maker_budget, 96000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().issues,
            std::vector{issue("definition.json", std::nullopt,
                              "is missing: this capture holds only its attitude and environment (a strum or a mix "
                              "gives no clean notes to play)")});
  EXPECT_TRUE(got.error().incomplete);
  EXPECT_FALSE(got.error().instrument);

  // A folder that is not there at all is a definition not yet written.
  got = check_folder(base / "not-yet", maker_budget, 96000);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().incomplete);

  got = check_folder(base / "Piano", maker_budget, 96000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().issues.at(0).file, "Piano");
  EXPECT_FALSE(got.error().incomplete);
}

TEST(CheckFiles, DiskOpensWithoutFollowingLinks) {
  TempFolder folder;
  sox_wav(folder / "zones/a.wav", 48000, 2, 0.01);
  fs::create_symlink(folder / "zones/a.wav", folder / "zones/link.wav");
  fs::create_directory_symlink(folder / "zones", folder / "linked");
  fs::create_directories(folder / "dir.wav");
  const Disk disk(folder.path);

  const auto info = disk.info("zones/a.wav");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->frames, 480u);
  const auto wav = disk.read("zones/a.wav");
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->samples.size(), 960u);

  const std::string link(symbolic_link_message);
  struct Case {
    const char* path;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{Case{"zones/link.wav", link}, Case{"linked/a.wav", link},
                        Case{"zones/b.wav", "is missing from the instrument's folder"}, Case{"dir.wav", "is not a file"},
                        Case{"../a.wav", not_plain_message()}}) {
    const auto got = disk.info(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), (WavError{c.message, false, false})) << c.path;
  }
}

TEST(CheckFiles, DiskRefusesFilesOverHalfAGigabyte) {
  TempFolder folder;
  write_file(folder / "huge.wav", "");
  fs::resize_file(folder / "huge.wav", max_wav_bytes + 1);  // sparse
  const auto got = Disk(folder.path).info("huge.wav");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "is 536870913 bytes; at most 536870912 are read");
}

TEST(CheckFiles, MemoryLaterEntryWinsAndMissingGoesToTheFallback) {
  TempFolder folder;
  sox_wav(folder / "mono.wav", 48000, 1, 0.01);
  sox_wav(folder / "stereo.wav", 44100, 2, 0.02);
  sox_wav(folder / "disk-only.wav", 8000, 1, 0.5);
  const Disk disk(folder.path);

  Memory memory;
  memory.files = {{"a.wav", bytes_of_file(folder / "mono.wav")}, {"a.wav", bytes_of_file(folder / "stereo.wav")}};
  const auto info = memory.info("a.wav");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->sample_rate, 44100u);
  const auto wav = memory.read("a.wav");
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->channels, 2);

  EXPECT_EQ(memory.info("disk-only.wav").error(), (WavError{"is missing from the instrument's folder", false, false}));
  memory.fallback = &disk;
  ASSERT_TRUE(memory.info("disk-only.wav"));
  EXPECT_EQ(memory.info("disk-only.wav")->sample_rate, 8000u);
  EXPECT_EQ(memory.read("disk-only.wav")->frames, 4000u);
}

TEST(CheckImpulses, LoadsPlanesAndKeepsEachFailureWithItsName) {
  TempFolder folder;
  sox_wav(folder / "room.wav", 44100, 2, 0.05);
  sox_wav(folder / "three.wav", 48000, 3, 0.05);
  sox_wav(folder / "slow.wav", 1, 1, 20);  // 20 frames at 1 Hz: 20 s, 1920000 frames at 96 kHz
  write_file(folder / "cut.wav", bytes_of_file(folder / "room.wav").substr(0, 2000));
  const Disk disk(folder.path);
  Impulses impulses(disk, 96000);

  const auto room = impulses.load("room.wav");
  ASSERT_TRUE(room) << room.error();
  EXPECT_EQ(room->rate, 44100.0);
  EXPECT_EQ(room->left.size(), 2205u);
  ASSERT_TRUE(room->right);
  EXPECT_EQ(room->right->size(), 2205u);
  EXPECT_TRUE(impulses.problems.empty());

  EXPECT_EQ(impulses.load("three.wav").error(), "has 3 channels; recordings are mono or stereo");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(impulses.load("slow.wav").error(),
            "is 20.0 s long; an impulse response plays at most 10.9 s at 96000 Hz");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(impulses.load("cut.wav").error(), "WAV chunk runs past the end of the file (truncated).");
  EXPECT_EQ(impulses.load("gone.wav").error(), "is missing from the instrument's folder");

  using P = std::pair<std::string, Problem>;
  EXPECT_EQ(impulses.problems,
            (std::vector<P>{P{"three.wav", {"has 3 channels; recordings are mono or stereo", false}},
                            P{"slow.wav", {"is 20.0 s long; an impulse response plays at most 10.9 s at 96000 Hz", false}},
                            P{"cut.wav", {"WAV chunk runs past the end of the file (truncated).", true}},
                            P{"gone.wav", {"is missing from the instrument's folder", false}}}));
}

TEST(CheckImpulses, ASingleFrameAtOneHertzStillPrepares) {
  TempFolder folder;
  sox_wav(folder / "tick.wav", 1, 1, 1);
  const Disk disk(folder.path);
  Impulses impulses(disk, 96000);
  auto character = chain::compile_character(
      R"({"format": "vorn.character/1", "field": "environment", "id": "tick-room", "name": "Tick", "description": "A tick.",
          "words": ["tick"], "chain": [{"type": "reverb", "algorithm": "impulse", "impulse": {"path": "tick.wav"}}]})");
  ASSERT_TRUE(character) << character.error();
  const auto prepared = character->prepare(0.5, 0.5, impulses, 96000);
  EXPECT_TRUE(prepared) << prepared.error().text();
  EXPECT_TRUE(impulses.problems.empty());
}

TEST(CheckLocations, ImpulsePathsOfTheThreeChains) {
  const auto document = vorn_base::json::parse(R"({
    "chain": [{"type": "gain"}, {"impulse": {"path": "top.wav"}}],
    "attitude": {"chain": [{"impulse": {"path": "a.wav"}}, {"impulse": {"rate": 8000, "left": [1]}}]},
    "environment": {"chain": [{"impulse": {"path": 3}}, {"impulse": {"path": "top.wav"}}]},
    "body": {"chain": [{"impulse": {"path": "body.wav"}}]}})");
  ASSERT_TRUE(document);
  using L = std::pair<std::string, std::string>;
  EXPECT_EQ(impulse_locations(*document), (std::vector<L>{L{"$.chain[1].impulse.path", "top.wav"},
                                                          L{"$.attitude.chain[0].impulse.path", "a.wav"},
                                                          L{"$.environment.chain[1].impulse.path", "top.wav"}}));
  EXPECT_TRUE(impulse_locations(vorn_base::json::Value()).empty());
  EXPECT_TRUE(impulse_locations(*vorn_base::json::parse("[1]")).empty());
}

std::string character_text(std::string_view id, std::string_view field, std::string_view chain = "[]") {
  return R"({"format": "vorn.character/1", "field": ")" + std::string(field) + R"(", "id": ")" + std::string(id) +
         R"(", "name": "Mine", "description": "Mine.", "words": ["mine"], "chain": )" + std::string(chain) + "}";
}

TEST(CheckCharacter, StandaloneCharacterRules) {
  const auto good = check_character("warm-hall.json", character_text("warm-hall", "environment"));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->id, "warm-hall");

  EXPECT_EQ(check_character("worn-tape.json", character_text("worn_tape", "attitude")).error(),
            issue("worn-tape.json", "$.id", "the id is 'worn_tape', but the file is 'worn-tape.json'; name it worn_tape.json"));
  const std::string_view shipped = chain::character_ids().front();
  const std::string shipped_file = std::string(shipped) + ".json";
  EXPECT_EQ(check_character(shipped_file, character_text(shipped, "attitude")).error(),
            issue(shipped_file, "$.id",
                  "'" + std::string(shipped) + "' is a shipped character's id; the shipped one is used, so give this one another id"));
  const auto broken = check_character("x.json", "{}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().file, "x.json");
  EXPECT_EQ(broken.error().path, std::optional<std::string>("$.format"));

  const std::string impulse_chain =
      R"([{"type": "gain"}, {"type": "reverb", "algorithm": "impulse", "impulse": {"path": "rooms/hall.wav"}}])";
  EXPECT_EQ(check_character("hall.json", character_text("hall", "environment", impulse_chain)).error(),
            issue("hall.json", "$.chain[1].impulse.path",
                  "names the impulse file 'rooms/hall.wav'; a standalone character has no folder to read it from (give "
                  "the response inline as samples, or use the character as an instrument folder's environment.json "
                  "beside the file)"));
}

}  // namespace
}  // namespace vorn_instrument::library::check
