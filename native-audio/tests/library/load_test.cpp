/*
 * Checks how an instrument folder becomes a Prepared value or a Failure, using real files in
 * temporary folders. The Loading fixture writes definition.json and calls load_instrument; sox_wav
 * makes the recordings and impulse files that a definition names. Issues are compared by file,
 * JSON path and message, and the retry flag separates input that may still be being written from
 * input that is simply wrong. The later tests call the parts directly: read_recording, the two
 * impulse resolvers, load_bundled and load_character.
 */
#include "native-audio/src/library/load/load.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "instrument/src/library/paths.h"
#include "native-audio/tests/library/library_support.h"

namespace vorn_instrument::library::check {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// Issue rather than with the tests. A failed comparison then prints the issue's text instead of
// raw bytes.
void PrintTo(const Issue& issue, std::ostream* out) { *out << issue.text(); }
}  // namespace vorn_instrument::library::check

namespace vorn_native_audio::library::load {
namespace {

namespace fs = std::filesystem;
using test::definition;
using test::impulse_section;
using test::sine_voice;
using test::sox_wav;
using test::TempFolder;
using test::write_file;
using test::zone_path;
using test::zones_voice;

constexpr std::uint64_t mib = 1048576;

class Loading : public ::testing::Test {
 protected:
  TempFolder root;
  fs::path folder(std::string_view id) const { return root / id; }
  fs::path make(std::string_view id, const std::string& text) const {
    write_file(folder(id) / "definition.json", text);
    return folder(id);
  }
  // The rate and both budgets are fixed; remaining is what the library has left and defaults to
  // all of it, so only a test about a crowded library passes it.
  std::expected<Prepared, Failure> load(const fs::path& at, std::uint64_t remaining = library_budget) const {
    return load_instrument(at, 48000, instrument_budget, library_budget, remaining);
  }
};

TEST_F(Loading, DefinitionOnlyFolderLoadsAndDescribesItself) {
  const auto at = make("harp", definition("harp", sine_voice));
  auto loaded = load(at);
  ASSERT_TRUE(loaded) << loaded.error().issues.front().text();
  EXPECT_EQ(loaded->id, "harp");
  EXPECT_EQ(loaded->folder, at);
  EXPECT_EQ(loaded->info.name, "Mine");
  EXPECT_EQ(loaded->info.description, "Mine, made here.");
  EXPECT_EQ(loaded->info.words, (std::vector<std::string>{"warm", "soft"}));
  EXPECT_EQ(loaded->info.family, "modal");
  EXPECT_EQ(loaded->info.origin, "import");
  EXPECT_TRUE(loaded->zones.empty());
  EXPECT_TRUE(loaded->warnings.empty());
  EXPECT_EQ(loaded->rate, 48000u);
  EXPECT_FALSE(loaded->parked);
  EXPECT_GE(loaded->load_seconds, 0.0);

  auto parked = load_definition(at, 48000, instrument_budget);
  ASSERT_TRUE(parked);
  EXPECT_TRUE(parked->parked);
  EXPECT_EQ(parked->info, loaded->info);
}

TEST_F(Loading, CaptureReportWarnsUnlessCutShort) {
  struct Case {
    std::string_view text;
    bool fails;
    std::optional<std::string> warning_path;  // none: no warning at all
  };
  // What decides is whether more bytes could mend the text. The second case ends inside an array
  // and fails with retry set, while the doubled comma in the third stays wrong however the file
  // goes on, so it becomes a warning at $ and the instrument still loads. The first is valid JSON
  // of the wrong shape and also just warns.
  const Case cases[] = {
      {R"([1, 2, 3])", false, "$"},
      {R"({"notes": [1, 2)", true, std::nullopt},
      {R"({"notes": [1,, 2]})", false, "$"},
      {R"({"notes": []})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto at = make("harp", definition("harp", sine_voice));
    write_file(at / "capture.json", c.text);
    auto loaded = load(at);
    if (c.fails) {
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error().retry);
      EXPECT_EQ(loaded.error().issues.front().file, "capture.json");
      ASSERT_TRUE(loaded.error().info);
      EXPECT_EQ(loaded.error().info->id, "harp");
      continue;
    }
    ASSERT_TRUE(loaded);
    if (!c.warning_path) {
      EXPECT_TRUE(loaded->warnings.empty());
      continue;
    }
    ASSERT_EQ(loaded->warnings.size(), 1u);
    EXPECT_EQ(loaded->warnings[0].file, "capture.json");
    EXPECT_EQ(loaded->warnings[0].path, c.warning_path);
  }
}

TEST_F(Loading, TenBrokenZonesReportTheFirstEight) {
  std::vector<std::string> files;
  for (int i = 0; i < 10; ++i) files.push_back("z" + std::to_string(i) + ".wav");
  const auto at = make("keys", definition("keys", zones_voice(files)));
  for (const auto& file : files) write_file(at / file, "not a wav at all");
  auto loaded = load(at);
  ASSERT_FALSE(loaded);
  // Reporting stops at eight issues, in zone order: z0.wav to z7.wav are named, z8.wav and z9.wav
  // are left out.
  ASSERT_EQ(loaded.error().issues.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(loaded.error().issues[i].file, files[i]);
    EXPECT_EQ(loaded.error().issues[i].path, zone_path(i));
  }
  // Spells one path out, so that a mistake in the zone_path helper can't hide a wrong path from
  // the loader.
  EXPECT_EQ(loaded.error().issues[3].path, "$.voice.sources[0].zones[3].file");
}

TEST_F(Loading, RecordingsAreConvertedToTheEngineRateAndHashedAsTheFileIs) {
  const auto at = make("keys", definition("keys", zones_voice({"low.wav", "high.wav"})));
  // Half a second is 22050 frames in this file and 24000 after conversion to 48000 Hz.
  sox_wav(at / "low.wav", 44100, 1, 0.5);
  sox_wav(at / "high.wav", 48000, 2, 0.25);
  auto loaded = load(at);
  ASSERT_TRUE(loaded) << loaded.error().issues.front().text();
  ASSERT_EQ(loaded->zones.size(), 2u);
  EXPECT_EQ(loaded->info.family, "sampled");

  const PreparedZone& low = loaded->zones[0];
  EXPECT_EQ(low.file, "low.wav");
  EXPECT_EQ(low.bytes, fs::file_size(at / "low.wav"));
  EXPECT_EQ(low.pcm.rate(), 48000.0);
  EXPECT_EQ(low.pcm.frames(), 24000u);
  EXPECT_EQ(low.pcm.channels(), 1u);
  const PreparedZone& high = loaded->zones[1];
  EXPECT_EQ(high.pcm.channels(), 2u);
  EXPECT_EQ(high.pcm.frames(), 12000u);
  // Counts four bytes a sample after conversion: 24000 mono plus 2 × 12000 stereo is 48000
  // samples, or 192000 bytes.
  EXPECT_EQ(loaded->resident_bytes(), (24000u + 2u * 12000u) * 4u);

  // An independent 64-bit FNV-1a over the raw file: xor first, then multiply, with the modulus
  // doing the work of unsigned wraparound. No newline is printed, so the output equals
  // std::to_string.
  constexpr std::string_view fnv = R"(import sys
h = 14695981039346656037
for b in open(sys.argv[1], "rb").read():
    h = ((h ^ b) * 1099511628211) % (1 << 64)
print(h, end="")
)";
  EXPECT_EQ(std::to_string(low.hash), test::python(fnv, at / "low.wav"));
  EXPECT_EQ(std::to_string(high.hash), test::python(fnv, at / "high.wav"));
}

TEST_F(Loading, ARecordingOverTheLibraryBudgetNamesItsZoneAndBothBudgets) {
  // 30 MiB at 48 kHz: stereo, 81.92 s.
  const auto at = make("keys", definition("keys", zones_voice({"long.wav"})));
  sox_wav(at / "long.wav", 48000, 2, 81.92);
  // 81.92 s × 48000 Hz × 2 channels × 4 bytes is 31457280 bytes, or 30 MiB. That fits the 384 MiB
  // for one instrument; it is refused because only 24 of the library's 1024 MiB remain.
  auto loaded = load(at, library_budget - 1000 * mib);
  ASSERT_FALSE(loaded);
  ASSERT_EQ(loaded.error().issues.size(), 1u);
  const Issue& issue = loaded.error().issues[0];
  EXPECT_EQ(issue.file, "long.wav");
  EXPECT_EQ(issue.path, zone_path(0));
  EXPECT_EQ(issue.message,
            "needs 30.0 MiB at 48000 Hz, over the instrument's memory budget (zone 0; 0.0 MiB already loaded; the "
            "budget is 384.0 MiB per instrument and 1024.0 MiB for the library)");
  EXPECT_FALSE(loaded.error().retry);
  ASSERT_TRUE(loaded.error().info);
}

TEST(ReadRecording, RefusalsInTheOrderTheyAreMet) {
  TempFolder root;
  sox_wav(root / "long.wav", 48000, 1, 200.0, 8);
  sox_wav(root / "fine.wav", 48000, 1, 0.1);
  // A header whose data has not been written yet.
  write_file(root / "empty.wav", test::read_file(root / "fine.wav").substr(0, 44));
  fs::create_symlink(root / "long.wav", root / "link.wav");

  // Returns the refusal, or an empty issue if the read unexpectedly succeeded, so the test goes on
  // to report a mismatch instead of reading an error that isn't there.
  const auto refused = [&](std::string_view file, std::uint64_t budget = no_budget) {
    auto read = read_recording(root.path, file, 48000, budget);
    EXPECT_FALSE(read) << file;
    return read ? RecordingIssue{} : read.error();
  };
  EXPECT_EQ(refused("long.wav").issue.message, "is 200.0 s long; a recording plays at most 166.66666666666666 s");
  EXPECT_EQ(refused("long.wav").issue.path, std::nullopt);
  EXPECT_EQ(refused("../long.wav").issue.message, "is not " + std::string(vorn_instrument::library::plain_path_rule));
  // The link points at the 200 s recording but is refused as a link and not for its length, so the
  // link check comes first.
  EXPECT_EQ(refused("link.wav").issue.message, vorn_instrument::library::symbolic_link_message);
  EXPECT_EQ(refused("gone.wav").issue.message, "cannot read: No such file or directory");
  // The 44 bytes hold the header and none of the samples, which looks like a file still being
  // written, so a retry is asked for.
  EXPECT_TRUE(refused("empty.wav").retry);
  // 0.1 s is 4800 frames of 4 bytes, 19200 bytes against a budget of 100; in MiB that rounds to
  // 0.0. The bracketed part about zone and budgets is added by the load, not here.
  EXPECT_EQ(refused("fine.wav", 100).issue.message,
            "needs 0.0 MiB at 48000 Hz, over the instrument's memory budget");
  EXPECT_FALSE(refused("fine.wav", 100).retry);

  auto fine = read_recording(root.path, "fine.wav", 48000, no_budget);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->left.size(), 4800u);
  EXPECT_FALSE(fine->right);
  EXPECT_EQ(fine->rate, 48000.0);
}

TEST_F(Loading, ImpulseFilesAreReadOnceAndServedAfterwardsFromMemory) {
  const auto at = make("hall", definition("hall", sine_voice, impulse_section({"room.wav", "room.wav"})));
  sox_wav(at / "room.wav", 44100, 2, 0.2);
  auto loaded = load(at);
  ASSERT_TRUE(loaded) << loaded.error().issues.front().text();
  ASSERT_EQ(loaded->impulses->size(), 1u);
  const auto& room = *loaded->impulses->at("room.wav");
  EXPECT_EQ(room.rate, 48000.0);
  EXPECT_EQ(room.left.size(), 9600u);
  ASSERT_TRUE(room.right);

  // PreparedImpulses is given the loaded map and no folder, so a name outside the map is an error,
  // whatever lies on disk.
  PreparedImpulses later(loaded->impulses);
  auto again = later.load("room.wav");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->left, room.left);
  EXPECT_EQ(later.load("other.wav").error(), "impulse file 'other.wav' was not loaded with the instrument");
}

TEST(ReadImpulsesResolver, FailuresAreKeptForTheLoadToReport) {
  TempFolder root;
  sox_wav(root / "room.wav", 48000, 1, 0.1);
  // A failed lookup returns a plain message, while the full issue goes to failures, where the load
  // can find the file name for its report. Successes go to cache, which is why room.wav still
  // resolves after it is removed; a failed name adds nothing there.
  ReadImpulses resolver(root.path, 48000);
  EXPECT_TRUE(resolver.load("room.wav"));
  fs::remove(root / "room.wav");
  EXPECT_TRUE(resolver.load("room.wav")) << "a name read once is not read again";
  EXPECT_EQ(resolver.load("gone.wav").error(), "impulse file 'gone.wav': cannot read: No such file or directory");
  ASSERT_EQ(resolver.failures.size(), 1u);
  EXPECT_EQ(resolver.failures[0].issue.file, "gone.wav");
  EXPECT_EQ(resolver.cache.size(), 1u);
}

TEST_F(Loading, AMissingImpulseFailsWithTheFilesIssue) {
  const auto at = make("hall", definition("hall", sine_voice, impulse_section({"gone.wav"})));
  auto loaded = load(at);
  ASSERT_FALSE(loaded);
  ASSERT_EQ(loaded.error().issues.size(), 1u);
  EXPECT_EQ(loaded.error().issues[0].file, "gone.wav");
}

TEST(Bundled, LoadsWithoutAFolderUnlessItNeedsImpulseFiles) {
  auto plain = load_bundled("shipped", definition("shipped", sine_voice), 48000);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, "shipped");
  EXPECT_TRUE(plain->folder.empty());
  EXPECT_FALSE(plain->parked);

  auto needs_files = load_bundled("shipped", definition("shipped", sine_voice, impulse_section({"room.wav"})), 48000);
  ASSERT_FALSE(needs_files);
  EXPECT_EQ(needs_files.error().issues,
            std::vector{Issue::make("definition.json", std::nullopt,
                                    "a bundled instrument has no folder to read impulse files from.")});
  EXPECT_FALSE(needs_files.error().info);
  EXPECT_FALSE(needs_files.error().retry);

  auto broken = load_bundled("shipped", "{", 48000);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().issues[0].file, "definition.json");
  EXPECT_EQ(broken.error().issues[0].path, "$");
  // The text is cut short, which in a file would ask for a retry; bundled text can't grow, so
  // retry stays false.
  EXPECT_FALSE(broken.error().retry);
}

TEST(Characters, ReadsTheListingRecordOrSaysWhyNot) {
  TempFolder root;
  write_file(root / "tick-room.json",
             R"({"format": "vorn.character/1", "field": "environment", "id": "tick-room", "name": "Tick", "description": "A tick.", "words": ["dry", "small"], "chain": [{"type": "gain"}]})");
  auto read = load_character(root / "tick-room.json");
  ASSERT_TRUE(read) << read.error().issues.front().text();
  EXPECT_EQ(read->id, "tick-room");
  EXPECT_EQ(read->name, "Tick");
  EXPECT_EQ(read->description, "A tick.");
  EXPECT_EQ(read->words, (std::vector<std::string>{"dry", "small"}));
  EXPECT_EQ(read->field, "environment");
  EXPECT_EQ(read->text, test::read_file(root / "tick-room.json"));

  auto gone = load_character(root / "gone.json");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().issues,
            std::vector{Issue::make("gone.json", std::nullopt, "disappeared while reading")});
  EXPECT_FALSE(gone.error().info);

  write_file(root / "cut.json", R"({"format": "vorn.character/1", "field": )");
  auto cut = load_character(root / "cut.json");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().retry);
}

}  // namespace
}  // namespace vorn_native_audio::library::load
