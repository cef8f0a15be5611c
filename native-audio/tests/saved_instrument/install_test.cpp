/*
 * Checks how a sound is saved as an instrument in a library folder, first through the plain name
 * and id rules, then through whole installs. The install tests share a fixture with a temporary
 * library; its save() hands a parsed definition, a name and perhaps a folder of recordings to
 * si::install, and the tests compare the returned id and name with what lies on disk. One test
 * runs this same program again under strace, filtered to another test here, so that test's name
 * and final id are part of its command.
 */
#include "native-audio/src/saved_instrument/install.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/src/atomic_write.h"
#include "base/src/json.h"
#include "instrument/src/set/ids.h"
#include "native-audio/tests/library/library_support.h"
#include "test-support/src/folder_watch.h"

namespace {

namespace si = vorn_native_audio::saved_instrument;
namespace json = vorn_base::json;
namespace fs = std::filesystem;
using vorn_native_audio::library::Paths;
using vorn_native_audio::library::test::definition;
using vorn_native_audio::library::test::sine_voice;
using vorn_native_audio::library::test::sox_wav;
using vorn_native_audio::library::test::zones_voice;
using vorn_test::read_file;
using vorn_test::write_file;

json::Value baked(std::string_view voice = sine_voice) {
  return *json::parse(definition("source", voice));
}

// Sorted, because a directory iterator gives no fixed order. The error code keeps a missing folder
// from throwing, so it reads as empty.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SavedInstrumentNames, CleanAndIdRules) {
  EXPECT_EQ(si::clean_name("  Warm\tPiano \n  Two  "), "Warm Piano Two");
  EXPECT_EQ(si::clean_name(" \t\n "), "");
  EXPECT_EQ(si::clean_name(std::string(60, 'x')), std::string(48, 'x'));
  // The literal is split because a hex escape takes every hex digit after it, and the b would join
  // \x01. The control character, U+0085 and U+00A0 all count as spaces.
  EXPECT_EQ(si::clean_name("a\x01" "b\u0085c\u00a0d"), "a b c d");

  // A run of other characters becomes one dash, and dashes at the ends go. An id that would start
  // with a digit gets my- in front, and a name that leaves nothing gives my-sound.
  const struct {
    const char* name;
    const char* id;
  } ids[] = {{"Warm Piano", "warm-piano"}, {"Rhodes / 73", "rhodes-73"}, {"808 Kick", "my-808-kick"},
             {"\u00dcnder", "nder"},       {"?!/", "my-sound"},          {"123", "my-123"},
             {"a_b-c", "a-b-c"},           {"--Lead--", "lead"}};
  for (const auto& c : ids) EXPECT_EQ(si::id_for(c.name), c.id) << c.name;
  // The dash would be character 48 and b character 49, so the cut to 48 ends on a dash, which is
  // dropped too.
  EXPECT_EQ(si::id_for(std::string(47, 'a') + " b"), std::string(47, 'a'));
  EXPECT_EQ(si::id_for(std::string(60, 'a')), std::string(48, 'a'));

  const std::string long_name(48, 'n');
  // The suffix counts towards the limit: " 2" leaves 46 characters of the name, " 10" leaves 45.
  // In the third case the cut to 46 ends in a space, which is trimmed before the suffix is added.
  EXPECT_EQ(si::numbered(long_name, 48, 2), std::string(46, 'n') + " 2");
  EXPECT_EQ(si::numbered(long_name, 48, 10), std::string(45, 'n') + " 10");
  EXPECT_EQ(si::numbered(std::string(45, 'n') + "   x", 48, 2), std::string(45, 'n') + " 2");

  EXPECT_EQ(si::names({{"a", R"({"name": "A"})"}, {"b", "not json"}, {"c", R"({"name": 3})"}, {"d", "{}"}}),
            std::vector<std::string>{"A"});
}

// Every id the rule gives is an instrument id, whatever the name.
TEST(SavedInstrumentNames, EveryIdIsAValidInstrumentId) {
  std::uint64_t state = 12345;
  const std::string alphabet = "aZ9 -_./\t\u00e9\u00dc\xe2\x80\x83!";
  for (int round = 0; round < 5000; ++round) {
    std::string name;
    const int length = static_cast<int>(state % 70);
    for (int i = 0; i < length; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      name += alphabet[(state >> 33) % alphabet.size()];
    }
    // One more step outside the loop: a length of 0 leaves the state as it was, and without this
    // each later round would be the same empty name.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const std::string id = si::id_for(si::clean_name(name));
    ASSERT_TRUE(vorn_instrument::set::valid_id(id)) << "'" << name << "' gave '" << id << "'";
  }
}

class Install : public ::testing::Test {
 protected:
  vorn_test::TempFolder root;
  Paths paths = Paths::under(root.path / "library");

  std::expected<si::Saved, std::string> save(std::string_view name,
                                             std::optional<fs::path> recordings = std::nullopt,
                                             json::Value what = baked()) {
    return si::install(paths, std::move(what), name, recordings);
  }
};

TEST_F(Install, NamesAndIdsStepPastWhatIsTaken) {
  auto piano = save("Piano");
  ASSERT_TRUE(piano) << piano.error();
  EXPECT_EQ(*piano, (si::Saved{"piano-2", "Piano 2"}));

  ASSERT_TRUE(save("Warm"));
  auto warm = save("warm");
  ASSERT_TRUE(warm) << warm.error();
  // Names that differ in case are different names, but both give the id warm, so the id alone gets
  // a number.
  EXPECT_EQ(*warm, (si::Saved{"warm-2", "warm"}));
  EXPECT_EQ(save("123")->id, "my-123");
  EXPECT_EQ(save(" \t ").error(), "Give the instrument a name.");

  // A 60-character name is cut to 48; taken, the next one keeps 46.
  const std::string sixty(60, 'L');
  EXPECT_EQ(save(sixty)->name, std::string(48, 'L'));
  EXPECT_EQ(save(sixty)->name, std::string(46, 'L') + " 2");

  // Built-in, suite, signature and reserved ids are passed over.
  const struct {
    const char* name;
    const char* id;
  } reserved[] = {{"Glass", "glass-2"},
                  {"Vorn Piano", "vorn-piano-2"},
                  {"Funk Clav", "funk-clav-2"},
                  {"Funk Clav Attitude", "funk-clav-attitude-2"}};
  for (const auto& c : reserved) EXPECT_EQ(save(c.name)->id, c.id) << c.name;

  // Whatever is at the id already, even a broken link, sends it on.
  fs::create_directories(paths.instruments / "left");
  write_file(paths.instruments / "file", "x");
  // fs::exists follows links and would call this id free.
  fs::create_symlink(root.path / "nowhere", paths.instruments / "broken");
  for (const char* name : {"Left", "File", "Broken"}) {
    auto saved = save(name);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->id, si::id_for(name) + "-2");
  }
  EXPECT_EQ(*save("Piano"), (si::Saved{"piano-3", "Piano 3"}));

  const std::string text = read_file(paths.instruments / "piano-2" / "definition.json");
  EXPECT_EQ(text.back(), '\n');
  const auto document = json::parse(text);
  ASSERT_TRUE(document);
  EXPECT_EQ(json::find_str(*document, "id"), "piano-2");
  EXPECT_EQ(json::find_str(*document, "name"), "Piano 2");
  // "id" and "name" keep their places.
  EXPECT_EQ(document->begin().key(), "format");
  EXPECT_EQ(std::next(document->begin()).key(), "id");
  EXPECT_EQ(std::next(document->begin(), 2).key(), "name");
  for (const auto& entry : entries(paths.instruments)) EXPECT_FALSE(entry.starts_with(".")) << entry;
}

TEST_F(Install, NameAndIdAreMadeUniqueApart) {
  fs::create_directories(paths.instruments / "piano-2");
  // The folder holds no definition, so it takes an id but no name. Piano steps to Piano 2 as in an
  // empty library, that name gives piano-2, and the taken id then gets a suffix of its own.
  EXPECT_EQ(*save("Piano"), (si::Saved{"piano-2-2", "Piano 2"}));
}

// The publishing move, as the kernel sees it: a rename that refuses to
// replace, run by this test program over the test above.
TEST(InstallMove, IsARenameThatNeverReplaces) {
  // The pid is written out because /proc/self would mean the process that opens it, not this one.
  // strace reports on stderr, so 2>&1 comes before >/dev/null: the trace goes into the pipe and
  // the inner test's output is thrown away.
  const std::string trace = vorn_test::output_of(
      "strace -f -qq -e trace=renameat2 /proc/" + std::to_string(::getpid()) +
      "/exe --gtest_filter=Install.NameAndIdAreMadeUniqueApart 2>&1 >/dev/null | grep instruments/piano-2-2");
  EXPECT_NE(trace.find("RENAME_NOREPLACE"), std::string::npos) << trace;
}

TEST_F(Install, OnlyWavRecordingsUpToFourLevelsDownAreCopied) {
  const fs::path source = root / "source";
  sox_wav(source / "A.WAV", 44100, 1, 0.1);
  sox_wav(source / "sub" / "b.wav", 44100, 1, 0.1);
  sox_wav(source / "c.aiff", 44100, 1, 0.1);
  sox_wav(source / ".hidden.wav", 44100, 1, 0.1);
  sox_wav(source / "1" / "2" / "3" / "4" / "deep.wav", 44100, 1, 0.1);
  sox_wav(source / "1" / "2" / "3" / "4" / "5" / "deeper.wav", 44100, 1, 0.1);
  fs::create_symlink(source / "A.WAV", source / "link.wav");
  write_file(source / "attitude.json", "{}");

  // The definition names two recordings, but deep.wav is expected as well: the copy goes by the
  // folder's contents.
  auto saved = save("Copied", source, *json::parse(definition("source", zones_voice({"A.WAV", "sub/b.wav"}))));
  ASSERT_TRUE(saved) << saved.error();
  const fs::path made = paths.instruments / saved->id;
  EXPECT_EQ(entries(made), (std::vector<std::string>{"1", "A.WAV", "definition.json", "sub"}));
  EXPECT_EQ(entries(made / "sub"), std::vector<std::string>{"b.wav"});
  EXPECT_TRUE(fs::exists(made / "1" / "2" / "3" / "4" / "deep.wav"));
  EXPECT_FALSE(fs::exists(made / "1" / "2" / "3" / "4" / "5"));
  EXPECT_EQ(read_file(made / "A.WAV"), read_file(source / "A.WAV"));
  EXPECT_FALSE(fs::is_symlink(made / "A.WAV"));

  std::vector<fs::path> found;
  si::wavs::walk(source, source, 0, found);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{"1/2/3/4/deep.wav", "A.WAV", "sub/b.wav"}));

  // Without recordings only the definition is written.
  auto bare = save("Bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ(entries(paths.instruments / bare->id), std::vector<std::string>{"definition.json"});
}

TEST_F(Install, ARejectedFolderLeavesNothingBehind) {
  auto refused = save("Broken", std::nullopt, *json::parse(definition("source", zones_voice({"missing.wav"}))));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("This sound can't be saved as an instrument: ")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(".")) << refused.error();
  EXPECT_EQ(entries(paths.instruments), std::vector<std::string>{});
}

fs::path squatted;
// Called with the target just before the move. It makes a folder at squat alone, so the next try,
// at squat-2, finds its place free.
void squat(const fs::path& target) {
  if (target.filename() == "squat") fs::create_directory(target);
  squatted = target;
}

TEST_F(Install, AFolderMadeAtTheIdJustBeforeTheMoveStaysAndTheNextIdIsTaken) {
  vorn_base::set_before_move(squat);
  auto saved = save("Squat");
  // Cleared before the first assertion, since a failed ASSERT returns at once and would leave the
  // hook set for later tests.
  vorn_base::set_before_move(nullptr);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->id, "squat-2");
  EXPECT_TRUE(fs::is_directory(paths.instruments / "squat"));
  // A plain rename of a folder may replace an empty folder, so an empty squatter is the case that
  // needs the refusing move.
  EXPECT_TRUE(fs::is_empty(paths.instruments / "squat"));
  EXPECT_TRUE(fs::exists(paths.instruments / "squat-2" / "definition.json"));
  EXPECT_EQ(entries(paths.instruments), (std::vector<std::string>{"squat", "squat-2"}));
}

TEST_F(Install, TwoInstallsAtOnceMakeTwoFolders) {
  std::expected<si::Saved, std::string> first = std::unexpected(""), second = std::unexpected("");
  std::thread a([&] { first = save("Piano"); });
  std::thread b([&] { second = save("Piano"); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(entries(paths.instruments).size(), 2u);
}

TEST_F(Install, TheInstrumentAppearsByOneMove) {
  fs::create_directories(paths.instruments);
  // The watch is set before the save and the kernel queues its events, so they can be read
  // afterwards. IN_CREATE is in the mask so that a folder made in place would be seen as " other".
  vorn_test::FolderWatch watch(paths.instruments, IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
  ASSERT_TRUE(watch.ok());
  auto saved = save("Watched");
  ASSERT_TRUE(saved);
  std::vector<std::string> visible;
  EXPECT_TRUE(watch.wait(
      [&](std::uint32_t mask, std::string_view name) {
        if (name.starts_with(".")) return false;
        visible.push_back(std::string(name) + (mask & IN_MOVED_TO ? " moved in" : " other"));
        return name == saved->id;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(visible, std::vector<std::string>{saved->id + " moved in"});
}

}  // namespace
