/*
 * Pins the checks an instrument folder passes before it can be played. The first half tests the
 * parts: issue texts, folder names, JSON files, WAV access on disk and in memory, impulse
 * responses and standalone characters. The second half builds whole folders from small text
 * helpers and runs the complete check, which gives either a playable instrument or a rejection. A
 * rejection lists its issues, tells with `incomplete` whether files may still be in the middle of
 * being written, and carries the compiled instrument if the definition got that far. Many
 * recordings are generated with sox, so the tests need that command.
 */
#include "instrument/src/library/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/library/paths.h"
#include "instrument/tests/library/support.h"

namespace vorn_instrument::library::check {

// googletest finds this by argument-dependent lookup, so it stands in Issue's own namespace and
// not in the unnamed one. Failed comparisons then print the issue's text.
void PrintTo(const Issue& issue, std::ostream* out) { *out << issue.text(); }

namespace {

namespace fs = std::filesystem;
using test::quoted;
using test::shell;
using test::TempFolder;
using test::write_file;

// A WAV made by sox: `synth` seconds of a quiet sine.
void sox_wav(const fs::path& file, std::uint32_t rate, int channels, double seconds, int bits = 16) {
  // Lets a test name a file in a subfolder, such as "zones/a.wav", without making the folder
  // first.
  fs::create_directories(file.parent_path());
  // A fatal failure here leaves just this helper; the calling test goes on and fails again at the
  // absent file.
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
  // The three members are the issues, the compiled instrument if there is one, and the incomplete
  // flag. The issues are joined with "; ".
  const Rejection both{{issue("a.wav", std::nullopt, "x"), issue("b.wav", "$.p", "y")}, nullptr, false};
  EXPECT_EQ(both.text(), "a.wav: x; b.wav $.p: y");
  EXPECT_EQ(Rejection{}.text(), "");
  const error::DefinitionError e{error::ErrorKind::Range, "$.voice", "too loud"};
  EXPECT_EQ(Issue::definition(e, "attitude.json"), issue("attitude.json", "$.voice", "too loud"));

  // The rate is the larger of 96000 and the engine's own: 48000 is raised to 96000 and 192000
  // stays. The byte budget is passed through unchanged.
  EXPECT_EQ(Limits::for_engine(48000, 7).sample_rate, 96000u);
  EXPECT_EQ(Limits::for_engine(192000, 7).sample_rate, 192000u);
  EXPECT_EQ(Limits::for_engine(48000, 7).bytes, 7u);
}

TEST(CheckIds, FolderNamesThatAreNotIds) {
  // One name for each way to break the rule: a capital letter, no characters, a leading digit and
  // a space.
  for (const std::string_view id : {"Piano", "", "9lives", "has space"}) {
    const auto refused = check_id(id);
    ASSERT_TRUE(refused) << id;
    ASSERT_EQ(refused->issues.size(), 1u);
    // There is no file to blame yet, so the folder name itself stands in the issue's file place.
    EXPECT_EQ(refused->issues[0],
              issue(std::string(id), std::nullopt,
                    "the folder name '" + std::string(id) +
                        "' is not an instrument id (1-64 characters of a-z, 0-9, _ and -, starting with a letter)"));
    EXPECT_FALSE(refused->incomplete);
    EXPECT_FALSE(refused->instrument);
  }
  // An empty result means the name can be used.
  EXPECT_FALSE(check_id("my-harp_2"));
}

TEST(CheckIds, ShippedIdsAreTakenBeforeTheIdRule) {
  // Takes the first entry of each list instead of a fixed name, so the test survives a change in
  // what is shipped.
  const std::string builtin(builtins::ids[0]), stock(suite::ids[0]), sign(signature_ids[0]);
  EXPECT_EQ(check_id(builtin)->issues,
            std::vector{Issue::make(builtin, std::nullopt, "'" + builtin + "' is a built-in instrument's id; name the folder another id")});
  EXPECT_EQ(check_id(stock)->issues,
            std::vector{Issue::make(stock, std::nullopt,
                                    "'" + stock + "' is a VORN stock instrument's id (it ships with the app); name the folder another id")});
  EXPECT_EQ(check_id(sign)->issues,
            std::vector{Issue::make(sign, std::nullopt,
                                    "'" + sign + "' is a VORN signature instrument's id (it ships with the app); name the folder another id")});
}

class JsonFiles : public ::testing::Test {
 protected:
  TempFolder folder;

  // Three outcomes: an empty optional when there is no such file, the text, or a rejection saying
  // why the file was not read.
  std::expected<std::optional<std::string>, Rejection> read(std::string_view name) {
    return read_json(folder.path, name);
  }
  // The one issue of a refused read, with its incomplete flag.
  std::pair<Issue, bool> refused(std::string_view name) {
    const auto got = read(name);
    EXPECT_FALSE(got);
    // EXPECT_FALSE does not stop the test, so a read that succeeded against expectation returns a
    // blank issue and the caller's comparison fails cleanly.
    if (got) return {Issue{}, false};
    EXPECT_EQ(got.error().issues.size(), 1u);
    return {got.error().issues.at(0), got.error().incomplete};
  }
};

TEST_F(JsonFiles, AbsentTextOrWhyNot) {
  EXPECT_EQ(read("definition.json").value(), std::optional<std::string>());
  // A folder under the file's name counts as absent, not as an error.
  fs::create_directories(folder / "attitude.json");
  EXPECT_EQ(read("attitude.json").value(), std::optional<std::string>());
  write_file(folder / "definition.json", R"({"a": [1, 2]})");
  EXPECT_EQ(read("definition.json").value(), std::optional<std::string>(R"({"a": [1, 2]})"));

  // 5242880 bytes is 5 MiB, over the limit of 4194304 (4 MiB).
  write_file(folder / "big.json", std::string(5242880, ' '));
  EXPECT_EQ(refused("big.json"),
            std::pair(issue("big.json", std::nullopt, "is 5242880 bytes; at most 4194304 are read"), false));
  // The byte E9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, and the
  // quote after it cannot continue one.
  write_file(folder / "latin.json", "\"caf\xE9\"");
  EXPECT_EQ(refused("latin.json"), std::pair(issue("latin.json", std::nullopt, "is not UTF-8 text"), false));
  // The target is a readable file in the same folder, so the link itself is the reason for the
  // refusal.
  fs::create_symlink(folder / "definition.json", folder / "link.json");
  EXPECT_EQ(refused("link.json"), std::pair(issue("link.json", std::nullopt, std::string(symbolic_link_message)), false));
}

TEST_F(JsonFiles, CutShortTextIsIncompleteAndAMisplacedCommaIsNot) {
  struct Case {
    const char* text;
    bool incomplete;
  };
  // Text that just stops, inside an array, inside a string or before its first character, may
  // still be on its way. A doubled comma or something after the closing brace will not be cured by
  // more text.
  for (const Case c : {Case{R"({"format": "vorn.instrument/1", "voice": {"sources": [)", true},
                       Case{R"({"a": "unfinished)", true}, Case{"", true}, Case{R"({"a": 1,, "b": 2})", false},
                       Case{R"({"a": 1} x)", false}}) {
    write_file(folder / "definition.json", c.text);
    const auto [got, incomplete] = refused("definition.json");
    EXPECT_EQ(got.file, "definition.json");
    // Broken JSON is reported at the root path "$", whereas a file that is too big or not UTF-8
    // has no path.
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
  // The attitude file here is not even JSON, yet the sole issue is the missing definition, with a
  // message that mentions the character files.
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

  // This folder does not exist either, but its name is tested first. Waiting does not mend a bad
  // name, so the result is not incomplete.
  got = check_folder(base / "Piano", maker_budget, 96000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().issues.at(0).file, "Piano");
  EXPECT_FALSE(got.error().incomplete);
}

TEST(CheckFiles, DiskOpensWithoutFollowingLinks) {
  TempFolder folder;
  sox_wav(folder / "zones/a.wav", 48000, 2, 0.01);
  fs::create_symlink(folder / "zones/a.wav", folder / "zones/link.wav");
  // A link to a folder, to show that a link in the middle of a path is refused like one at its
  // end.
  fs::create_directory_symlink(folder / "zones", folder / "linked");
  fs::create_directories(folder / "dir.wav");
  const Disk disk(folder.path);

  const auto info = disk.info("zones/a.wav");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->channels, 2);
  // 0.01 s at 48000 Hz is 480 frames. The sample count below is 960 because it covers both
  // channels.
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
    // The whole error is compared, so none of these cases may set either of the two flags.
    EXPECT_EQ(got.error(), (WavError{c.message, false, false})) << c.path;
  }
}

TEST(CheckFiles, DiskRefusesFilesOverHalfAGigabyte) {
  TempFolder folder;
  write_file(folder / "huge.wav", "");
  // The limit is 536870912 bytes, 512 MiB; one byte more is refused. The file is grown without
  // writing its content, so the test stays quick.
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
  // The same name twice: the mono file first, the stereo one second. The values below, 2 channels
  // at 44100 Hz, can come just from the second.
  memory.files = {{"a.wav", bytes_of_file(folder / "mono.wav")}, {"a.wav", bytes_of_file(folder / "stereo.wav")}};
  const auto info = memory.info("a.wav");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->sample_rate, 44100u);
  const auto wav = memory.read("a.wav");
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->channels, 2);

  // Asked before a fallback is set, to show that the name is unknown to the memory entries
  // themselves.
  EXPECT_EQ(memory.info("disk-only.wav").error(), (WavError{"is missing from the instrument's folder", false, false}));
  // Held as a pointer, so the disk object has to stay alive while the memory is in use.
  memory.fallback = &disk;
  ASSERT_TRUE(memory.info("disk-only.wav"));
  EXPECT_EQ(memory.info("disk-only.wav")->sample_rate, 8000u);
  // 0.5 s at 8000 Hz is 4000 frames; reading goes through the fallback just as the header query
  // does.
  EXPECT_EQ(memory.read("disk-only.wav")->frames, 4000u);
}

TEST(CheckImpulses, LoadsPlanesAndKeepsEachFailureWithItsName) {
  TempFolder folder;
  sox_wav(folder / "room.wav", 44100, 2, 0.05);
  sox_wav(folder / "three.wav", 48000, 3, 0.05);
  sox_wav(folder / "slow.wav", 1, 1, 20);  // 20 frames at 1 Hz: 20 s, 1920000 frames at 96 kHz
  // The whole file holds 2205 frames of 2 channels at 2 bytes, 8820 bytes of audio. Cut to 2000
  // bytes in all, its header promises more than follows.
  write_file(folder / "cut.wav", bytes_of_file(folder / "room.wav").substr(0, 2000));
  const Disk disk(folder.path);
  Impulses impulses(disk, 96000);

  const auto room = impulses.load("room.wav");
  ASSERT_TRUE(room) << room.error();
  // The response keeps its own rate and length, 0.05 * 44100 = 2205 frames per channel; 96000 Hz
  // is the rate its length limit is stated at.
  EXPECT_EQ(room->rate, 44100.0);
  EXPECT_EQ(room->left.size(), 2205u);
  ASSERT_TRUE(room->right);
  EXPECT_EQ(room->right->size(), 2205u);
  EXPECT_TRUE(impulses.problems.empty());

  EXPECT_EQ(impulses.load("three.wav").error(), "has 3 channels; recordings are mono or stereo");
  // The length is judged in seconds at the playing rate: a file of just 20 frames is refused
  // because its header says 1 Hz.
  EXPECT_EQ(impulses.load("slow.wav").error(),
            "is 20.0 s long; an impulse response plays at most 10.9 s at 96000 Hz");
  EXPECT_EQ(impulses.load("cut.wav").error(), "WAV chunk runs past the end of the file (truncated).");
  EXPECT_EQ(impulses.load("gone.wav").error(), "is missing from the instrument's folder");

  using P = std::pair<std::string, Problem>;
  // Failures are kept in the order of loading, next to the error each call returned. The flag is
  // true for the truncated file alone, since that one may be a copy still running.
  EXPECT_EQ(impulses.problems,
            (std::vector<P>{P{"three.wav", {"has 3 channels; recordings are mono or stereo", false}},
                            P{"slow.wav", {"is 20.0 s long; an impulse response plays at most 10.9 s at 96000 Hz", false}},
                            P{"cut.wav", {"WAV chunk runs past the end of the file (truncated).", true}},
                            P{"gone.wav", {"is missing from the instrument's folder", false}}}));
}

TEST(CheckImpulses, ASingleFrameAtOneHertzStillPrepares) {
  TempFolder folder;
  // One frame at 1 Hz lasts 1 s, which is within the 10.9 s an impulse response may play.
  sox_wav(folder / "tick.wav", 1, 1, 1);
  const Disk disk(folder.path);
  Impulses impulses(disk, 96000);
  auto character = chain::compile_character(
      R"({"format": "vorn.character/1", "field": "environment", "id": "tick-room", "name": "Tick", "description": "A tick.",
          "words": ["tick"], "chain": [{"type": "reverb", "algorithm": "impulse", "impulse": {"path": "tick.wav"}}]})");
  ASSERT_TRUE(character) << character.error();
  // Preparing asks the Impulses object for the file named in the chain, so a load problem would
  // show up in its list.
  const auto prepared = character->prepare(0.5, 0.5, impulses, vorn_base::ProcessSpec{96000.0});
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
  // The order is top chain, attitude, environment, and a file named twice is listed twice because
  // each place needs its own issue. Indexes count all blocks, so top.wav is at chain[1] behind the
  // gain. Left out are the inline response, the path that is a number, and the chain under "body".
  EXPECT_EQ(impulse_locations(*document), (std::vector<L>{L{"$.chain[1].impulse.path", "top.wav"},
                                                          L{"$.attitude.chain[0].impulse.path", "a.wav"},
                                                          L{"$.environment.chain[1].impulse.path", "top.wav"}}));
  // A null document or an array has no chains and gives an empty list rather than a failure.
  EXPECT_TRUE(impulse_locations(vorn_base::json::Value()).empty());
  EXPECT_TRUE(impulse_locations(*vorn_base::json::parse("[1]")).empty());
}

std::string character_text(std::string_view id, std::string_view field, std::string_view chain = "[]") {
  // The arguments are pasted in without escaping. `chain` is JSON text and goes in without quotes;
  // the default is an empty chain.
  return R"({"format": "vorn.character/1", "field": ")" + std::string(field) + R"(", "id": ")" + std::string(id) +
         R"(", "name": "Mine", "description": "Mine.", "words": ["mine"], "chain": )" + std::string(chain) + "}";
}

TEST(CheckCharacter, StandaloneCharacterRules) {
  const auto good = check_character("warm-hall.json", character_text("warm-hall", "environment"));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->id, "warm-hall");

  // The id has to equal the file name without its ending, and an underscore does not pass for a
  // hyphen.
  EXPECT_EQ(check_character("worn-tape.json", character_text("worn_tape", "attitude")).error(),
            issue("worn-tape.json", "$.id", "the id is 'worn_tape', but the file is 'worn-tape.json'; name it worn_tape.json"));
  const std::string_view shipped = chain::character_ids().front();
  const std::string shipped_file = std::string(shipped) + ".json";
  EXPECT_EQ(check_character(shipped_file, character_text(shipped, "attitude")).error(),
            issue(shipped_file, "$.id",
                  "'" + std::string(shipped) + "' is a shipped character's id; the shipped one is used, so give this one another id"));
  // Signature instruments reserve the ids built from their own: the first signature id with
  // "-attitude" is refused even though the file name matches it.
  const std::string derived = std::string(signature_ids[0]) + "-attitude";
  EXPECT_EQ(check_character(derived + ".json", character_text(derived, "attitude")).error(),
            issue(derived + ".json", "$.id",
                  "'" + derived + "' is a VORN signature instrument's character; the shipped one is used, so give this one another id"));
  // An empty object parses, so the refusal comes from the character's own rules and names the
  // first required field.
  const auto broken = check_character("x.json", "{}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().file, "x.json");
  EXPECT_EQ(broken.error().path, std::optional<std::string>("$.format"));

  const std::string impulse_chain =
      R"([{"type": "gain"}, {"type": "reverb", "algorithm": "impulse", "impulse": {"path": "rooms/hall.wav"}}])";
  // The path points at the second block, index 1. The refusal does not depend on whether the file
  // exists: a standalone character has no folder to look in.
  EXPECT_EQ(check_character("hall.json", character_text("hall", "environment", impulse_chain)).error(),
            issue("hall.json", "$.chain[1].impulse.path",
                  "names the impulse file 'rooms/hall.wav'; a standalone character has no folder to read it from (give "
                  "the response inline as samples, or use the character as an instrument folder's environment.json "
                  "beside the file)"));
}

}  // namespace
}  // namespace vorn_instrument::library::check

namespace vorn_instrument::library::check {
namespace {

// A definition of the instrument `id` around `voice`, with `extra` members.
std::string definition(std::string_view id, std::string_view voice, std::string_view extra = "") {
  // `voice` and `extra` are pasted in as JSON. `extra` lands just before the closing brace, so it
  // has to begin with a comma, as the text from impulse_section does.
  return R"({"format": "vorn.instrument/1", "id": ")" + std::string(id) +
         R"(", "name": "Mine", "gm_program": 0, "license": "CC0-1.0", "voice": )" + std::string(voice) +
         R"(, "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}], "controls": {"attack": {"seconds": "0.005 + attack"},
         "release": {"seconds": "release", "inverse": "heard"}})" + std::string(extra) + "}";
}

// A voice without any files, so that tests about ids, characters and impulses do not meet
// recording issues.
constexpr std::string_view sine_voice =
    R"({"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}], "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}})";

// A sampled voice with one zone per file, each on its own key.
std::string zones_voice(const std::vector<std::string>& files) {
  std::string zones;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Zone i covers key i alone, so zones do not overlap and the index in an issue's path is the
    // file's place in the list.
    const std::string key = std::to_string(i);
    zones += (i ? ", " : "") + std::string(R"({"file": ")") + files[i] + R"(", "root_key": )" + key +
             R"(, "keys": {"lowest": )" + key + R"(, "highest": )" + key + "}}";
  }
  return R"({"sources": [{"type": "samples", "zones": [)" + zones +
         R"(]}], "chain": [], "envelope": {"level": 0.5}, "ends": "samples"})";
}

std::string zone_path(std::size_t i) { return "$.voice.sources[0].zones[" + std::to_string(i) + "].file"; }

// An environment whose chain holds one impulse reverb per file.
std::string impulse_section(const std::vector<std::string>& files) {
  // Commas go between blocks, so block i in the chain belongs to file i and the issue paths can be
  // written down directly.
  std::string blocks;
  for (const std::string& file : files) {
    blocks += (blocks.empty() ? "" : ", ") +
              std::string(R"({"type": "reverb", "algorithm": "impulse", "impulse": {"path": ")") + file + R"("}})";
  }
  return R"(, "environment": {"chain": [)" + blocks + "]}";
}

// Gives each test a fresh folder named my-keys, which the definition's id has to match. `base` is
// declared before `folder` because members are initialised in that order and the path is built
// from it.
class FolderCheck : public ::testing::Test {
 protected:
  TempFolder base;
  fs::path folder = base / "my-keys";

  void SetUp() override { fs::create_directories(folder); }
  void write(std::string_view name, std::string_view text) { write_file(folder / name, text); }
  std::expected<Playable, Rejection> run(std::uint64_t budget = maker_budget) {
    return check_folder(folder, budget, 96000);
  }
  Rejection refused(std::uint64_t budget = maker_budget) {
    auto got = run(budget);
    EXPECT_FALSE(got);
    // An unexpected success hands back an empty rejection, so the caller's comparisons fail
    // instead of reading an error that is not there.
    return got ? Rejection{} : std::move(got.error());
  }
};

TEST_F(FolderCheck, PlayableModalFolder) {
  write("definition.json", definition("my-keys", sine_voice));
  const auto got = run();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->id, "my-keys");
  EXPECT_EQ(got->definition, definition("my-keys", sine_voice));
  // Without character files there is nothing to merge, and the text that was compiled is the
  // definition itself, byte for byte.
  EXPECT_EQ(got->applied, got->definition);
  EXPECT_TRUE(got->characters.empty());
  EXPECT_TRUE(got->zones.empty());
  // The byte count is 0 because the voice is computed and holds no recordings.
  EXPECT_EQ(got->bytes, 0u);
  EXPECT_EQ(got->instrument->metadata.id, "my-keys");
}

TEST_F(FolderCheck, DefinitionRefusals) {
  write("definition.json", definition("other-keys", sine_voice));
  Rejection r = refused();
  EXPECT_EQ(r.issues, std::vector{issue("definition.json", "$.id",
                                        "the id is 'other-keys', but the folder is 'my-keys'; they must match")});
  // The definition compiled and just its id is wrong, so the rejection still carries the
  // instrument under the id it gave itself.
  ASSERT_TRUE(r.instrument);
  EXPECT_EQ(r.instrument->metadata.id, "other-keys");

  // Here the definition does not compile: the first missing field is reported and there is no
  // instrument to hand back. The text is complete JSON, so it is not taken for a file still being
  // written.
  write("definition.json", R"({"format": "vorn.instrument/1"})");
  r = refused();
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].file, "definition.json");
  EXPECT_EQ(r.issues[0].path, std::optional<std::string>("$.id"));
  EXPECT_FALSE(r.instrument);
  EXPECT_FALSE(r.incomplete);

  write("definition.json", std::string(5242880, ' '));
  EXPECT_EQ(refused().issues,
            std::vector{issue("definition.json", std::nullopt, "is 5242880 bytes; at most 4194304 are read")});
}

TEST_F(FolderCheck, CharactersAreMergedIntoTheCompiledText) {
  write("definition.json", definition("my-keys", sine_voice));
  write("attitude.json", character_text("my-keys-attitude", "attitude", R"([{"type": "gain", "gain_db": -3}])"));
  write("environment.json", character_text("my-keys-environment", "environment"));
  const auto got = run();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->characters, (std::vector{vorn_dsp::chain::Field::Attitude, vorn_dsp::chain::Field::Environment}));
  // The original text stays as the author wrote it; the merge shows up in `applied` alone.
  EXPECT_EQ(got->definition, definition("my-keys", sine_voice));
  const auto applied = vorn_base::json::parse(got->applied);
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied)["attitude"]["chain"][0]["type"], "gain");
  ASSERT_TRUE(got->instrument->chain);
  // The attitude brings one gain and the environment an empty chain, so the joined chain has one
  // block.
  EXPECT_EQ(got->instrument->chain->blocks.size(), 1u);
}

TEST_F(FolderCheck, CharactersInTheWrongFileOrUnreadable) {
  write("definition.json", definition("my-keys", sine_voice));
  write("attitude.json", character_text("my-keys-attitude", "environment"));
  Rejection r = refused();
  // The field is read from the file's content and compared with the file name, while the id plays
  // no part in the message. The compiled definition is still handed back.
  EXPECT_EQ(r.issues, std::vector{issue("attitude.json", "$.field",
                                        "is a environment character; attitude.json holds the attitude")});
  ASSERT_TRUE(r.instrument);
  EXPECT_EQ(r.instrument->metadata.id, "my-keys");

  // Removed so that the environment file is the one fault left; otherwise the single-issue
  // comparison would not hold.
  fs::remove(folder / "attitude.json");
  write("environment.json", character_text("my-keys-environment", "attitude"));
  EXPECT_EQ(refused().issues, std::vector{issue("environment.json", "$.field",
                                                "is a attitude character; environment.json holds the environment")});

  // A character file still being written: the refusal still names the instrument.
  write("environment.json", R"({"format": "vorn.character/1", "field": )");
  r = refused();
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].file, "environment.json");
  EXPECT_TRUE(r.incomplete);
  ASSERT_TRUE(r.instrument);
  EXPECT_EQ(r.instrument->metadata.id, "my-keys");
}

TEST_F(FolderCheck, ZoneLengthsChannelsAndFiles) {
  sox_wav(folder / "long.wav", 48000, 1, 100);
  sox_wav(folder / "three.wav", 48000, 3, 0.01);
  sox_wav(folder / "good.wav", 48000, 2, 0.5);
  // The full file has 24000 frames of 4 bytes, 96000 bytes of audio, so the first 10000 bytes keep
  // the header but not what it promises.
  write("cut.wav", bytes_of_file(folder / "good.wav").substr(0, 10000));
  // A well-formed WAV whose data chunk has no bytes: it can be opened, yet it has no frames.
  write("empty.wav", test::riff(test::fmt_chunk({}) + test::chunk("data", "")));
  fs::create_symlink(folder / "good.wav", folder / "link.wav");
  write("definition.json",
        definition("my-keys", zones_voice({"good.wav", "long.wav", "three.wav", "link.wav", "missing.wav", "cut.wav"})));
  Rejection r = refused();
  // A bad zone does not stop the check. All five are reported in zone order with their own index,
  // and the good one at index 0 leaves no issue.
  EXPECT_EQ(r.issues,
            (std::vector{issue("long.wav", zone_path(1), "is 100.0 s long; a recording plays at most 83 s at 96000 Hz"),
                         issue("three.wav", zone_path(2), "has 3 channels; recordings are mono or stereo"),
                         issue("link.wav", zone_path(3), std::string(symbolic_link_message)),
                         issue("missing.wav", zone_path(4), "is missing from the instrument's folder"),
                         issue("cut.wav", zone_path(5), "WAV chunk runs past the end of the file (truncated).")}));
  EXPECT_TRUE(r.incomplete);  // the cut copy
  ASSERT_TRUE(r.instrument);

  write("definition.json", definition("my-keys", zones_voice({"good.wav", "empty.wav"})));
  r = refused();
  EXPECT_EQ(r.issues, std::vector{issue("empty.wav", zone_path(1), "has no audio")});
  // A recording without audio also counts as incomplete, like the cut copy above.
  EXPECT_TRUE(r.incomplete);

  write("definition.json", definition("my-keys", zones_voice({"long.wav", "three.wav"})));
  // A recording that is too long or has too many channels is whole as it is, so waiting for more
  // bytes is no answer.
  EXPECT_FALSE(refused().incomplete);

  write("definition.json", definition("my-keys", zones_voice({"good.wav"})));
  const auto ok = run();
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->zones.size(), 1u);
  EXPECT_EQ(ok->zones[0].frames, 24000u);
  // The size is counted after resampling and as 4-byte floats: 24000 frames at 48 kHz become 48000
  // at 96 kHz, times 2 channels, 384000 bytes.
  EXPECT_EQ(ok->bytes, 48000u * 2 * 4);  // at 96 kHz
}

TEST_F(FolderCheck, NineBrokenZonesGiveEightIssues) {
  std::vector<std::string> files;
  for (int i = 0; i < 9; ++i) files.push_back("gone" + std::to_string(i) + ".wav");
  write("definition.json", definition("my-keys", zones_voice(files)));
  const Rejection r = refused();
  ASSERT_EQ(r.issues.size(), max_zone_issues);
  // Issues stop at max_zone_issues, which is 8 here. The last one kept is zone 7; gone8.wav is
  // just as absent but not listed.
  EXPECT_EQ(r.issues.back(), issue("gone7.wav", zone_path(7), "is missing from the instrument's folder"));
}

TEST_F(FolderCheck, MemoryBudgetAtTheLimitRate) {
  // 60 s of stereo at 8 kHz is 5760000 frames at 96 kHz: 43.9 MiB as floats.
  sox_wav(folder / "z0.wav", 8000, 2, 60, 8);
  std::vector<std::string> files = {"z0.wav"};
  for (int i = 1; i < 9; ++i) {
    files.push_back("z" + std::to_string(i) + ".wav");
    fs::copy_file(folder / "z0.wav", folder / files.back());
  }
  write("definition.json", definition("my-keys", zones_voice(files)));
  const Rejection r = refused();
  // Eight zones need 8 * 43.9 = 351.6 MiB, which fits in 384. The ninth would bring it to about
  // 395.5, so the issue is put on the zone that crosses the line, index 8.
  EXPECT_EQ(r.issues, std::vector{issue("z8.wav", zone_path(8),
                                        "needs 43.9 MiB at 96000 Hz, over the instrument's memory budget (zone 8; "
                                        "351.6 MiB before it; the budget is 384.0 MiB per instrument at 96000 Hz)")});

  files.pop_back();
  write("definition.json", definition("my-keys", zones_voice(files)));
  const auto ok = run();
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->bytes, 8u * 5760000 * 2 * 4);
  EXPECT_EQ(ok->zones.size(), 8u);
  // Exactly the budget fits.
  EXPECT_TRUE(run(ok->bytes));
  // One byte under the need is refused, so the budget is an inclusive limit.
  EXPECT_FALSE(run(ok->bytes - 1));
}

TEST_F(FolderCheck, ImpulseProblemsAtTheirLocations) {
  fs::create_directories(folder / "rooms");
  sox_wav(folder / "rooms/three.wav", 48000, 3, 0.05);
  sox_wav(folder / "rooms/hall.wav", 48000, 2, 0.2);
  write("definition.json", definition("my-keys", sine_voice, impulse_section({"rooms/three.wav"})));
  Rejection r = refused();
  EXPECT_EQ(r.issues, std::vector{issue("rooms/three.wav", "$.environment.chain[0].impulse.path",
                                        "has 3 channels; recordings are mono or stereo")});
  // A file with three channels is complete, so the flag stays off, and the definition itself
  // compiled, so the instrument is there.
  EXPECT_FALSE(r.incomplete);
  ASSERT_TRUE(r.instrument);

  // A response declared at 1 Hz would need millions of frames once
  // resampled: refused as that file's problem, from its header.
  sox_wav(folder / "rooms/slow.wav", 1, 1, 30);
  write("definition.json", definition("my-keys", sine_voice,
                                      impulse_section({"rooms/hall.wav", "rooms/slow.wav"})));
  r = refused();
  // The good response at index 0 is left out, and the issue points at the second block.
  EXPECT_EQ(r.issues, std::vector{issue("rooms/slow.wav", "$.environment.chain[1].impulse.path",
                                        "is 30.0 s long; an impulse response plays at most 10.9 s at 96000 Hz")});

  // A response the chain itself refuses is put on the one impulse the chain names.
  write("rooms/silent.wav", test::riff(test::fmt_chunk({}) + test::chunk("data", std::string(2000, '\0'))));
  write("definition.json", definition("my-keys", sine_voice, impulse_section({"rooms/silent.wav"})));
  r = refused();
  EXPECT_EQ(r.issues, std::vector{issue("rooms/silent.wav", "$.environment.chain[0].impulse.path",
                                        "the impulse response is silent or not finite")});

  write("definition.json", definition("my-keys", sine_voice, impulse_section({"rooms/hall.wav", "rooms/hall.wav"})));
  const auto ok = run();
  ASSERT_TRUE(ok) << ok.error().text();
  // Two blocks use the same file, but the playable result lists it once.
  EXPECT_EQ(ok->impulses, std::vector<std::string>{"rooms/hall.wav"});
}

TEST(CheckMemory, ChecksFilesBeforeTheyAreWritten) {
  TempFolder folder;
  sox_wav(folder / "a.wav", 48000, 1, 0.1);
  sox_wav(folder / "b.wav", 48000, 3, 0.1);
  Memory memory;
  // The three-channel bytes come first under this name and the mono ones second. The check can
  // pass just because the later entry counts.
  memory.files = {{"zones/a.wav", bytes_of_file(folder / "b.wav")}, {"zones/a.wav", bytes_of_file(folder / "a.wav")}};
  // Holds the id, the definition's text and the two optional character texts, neither of them
  // given here.
  FolderTexts texts{"made-here", definition("made-here", zones_voice({"zones/a.wav"})), std::nullopt, std::nullopt};
  // Runs the check on texts and bytes held in memory, without a folder. An engine at 48000 Hz is
  // still judged at 96000 Hz.
  const auto ok = check(texts, memory, Limits::for_engine(48000, maker_budget));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->zones.at(0).channels, 1);

  texts.definition = definition("made-here", zones_voice({"zones/a.wav", "zones/b.wav"}));
  const auto refused = check(texts, memory, Limits::for_engine(48000, maker_budget));
  // No fallback is set, so a name that is not among the memory entries is missing, with the same
  // message as on disk.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().issues,
            std::vector{issue("zones/b.wav", zone_path(1), "is missing from the instrument's folder")});
}

}  // namespace
}  // namespace vorn_instrument::library::check
