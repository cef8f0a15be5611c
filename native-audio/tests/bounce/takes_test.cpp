/*
 * Runs the take links of a bounce over real temporary folders: takes are written into an audio
 * folder, layers name them, and `Links::make` gives back a fresh folder of symlinks or an error
 * text. The tests look at that folder while the links object lives and again once its scope has
 * ended, because its destruction takes the links away. Folder names carry the process id and a
 * number from the shared counter `Links::NEXT`, so a test that predicts a name has to read the
 * counter before it calls make.
 */
#include "native-audio/src/bounce/takes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace vorn_native_audio::bounce::takes {
namespace {

namespace fs = std::filesystem;
namespace songs = vorn_test::songs;
namespace lf = vorn_core::loop_format;

// Each test's links go to a base of its own, so the folders it finds are its.
struct Base {
  // Declared first, so it outlives the destructor's body: the variable is put back before the
  // folder it names is destroyed.
  vorn_test::TempFolder folder;
  // Stays empty when the variable was not set, so that the destructor can unset it again instead
  // of leaving an empty string.
  std::optional<std::string> saved;
  Base() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = v;
    fs::permissions(folder.path, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
  }
  ~Base() {
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
};

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(TakeLinks, LinkEachTakeFileOnceAndSkipWhatIsMissing) {
  const Base base;
  vorn_test::TempFolder audio;
  ASSERT_TRUE(songs::write_take(audio.path, "a"));
  ASSERT_TRUE(songs::write_take(audio.path, "no-side", 0.1, 48000, false));
  vorn_test::write_file(audio / "no-audio.json", "{}");
  fs::create_directory(audio / "folder.wav");
  // The second `a` adds no further link. `no-audio` has a side file but no wav, `folder.wav` is a
  // directory and `../a` points out of the audio folder, so none of these three leaves a name
  // behind.
  const std::vector<lf::Layer> layers = {songs::take_layer("a", 0, 1), songs::take_layer("a", 4, 1, false),
                                         songs::take_layer("no-side", 0, 1), songs::take_layer("no-audio", 0, 1),
                                         songs::take_layer("folder", 0, 1), songs::take_layer("../a", 0, 1)};
  auto links = Links::make(audio.path, layers);
  ASSERT_TRUE(links) << links.error();
  EXPECT_EQ(names_in(links->dir()), (std::set<std::string>{"a.wav", "a.json", "no-side.wav"}));
  EXPECT_EQ(fs::read_symlink(links->dir() / "a.wav"), audio / "a.wav");
  EXPECT_EQ(vorn_test::read_file(links->dir() / "a.json"), R"({"drift":1.0})");
}

TEST(TakeLinks, ARelativeAudioFolderIsLinkedWhereItIsWhenTheLinksAreMade) {
  const Base base;
  vorn_test::TempFolder root;
  ASSERT_TRUE(songs::write_take(root / "rel" / "audio", "a"));
  const fs::path before = fs::current_path();
  fs::current_path(root.path);
  // Asked of the system after the change of folder, not built from `root.path`, because the two
  // can differ when the temporary folder is itself reached through a symlink.
  const fs::path expected = fs::current_path() / "rel" / "audio" / "a.wav";
  auto links = Links::make("rel/audio", {songs::take_layer("a", 0, 1)});
  // Put back before an assertion can return early, or the tests that follow would run in the wrong
  // folder.
  fs::current_path(before);
  ASSERT_TRUE(links) << links.error();
  EXPECT_EQ(fs::read_symlink(links->dir() / "a.wav"), expected);
  EXPECT_TRUE(fs::is_regular_file(links->dir() / "a.wav")) << "the link reaches the take";
}

TEST(TakeLinks, AFolderIsNewPrivateNumberedAndGoneWithItsLinks) {
  const Base base;
  vorn_test::TempFolder audio;
  ASSERT_TRUE(songs::write_take(audio.path, "a", 0.1));
  const std::vector<lf::Layer> layers = {songs::take_layer("a", 0, 1)};
  const std::uint64_t n = Links::NEXT.load();
  const std::string pid = std::to_string(::getpid());
  fs::path first_dir, second_dir;
  {
    auto first = Links::make(audio.path, layers);
    auto second = Links::make(audio.path, layers);
    ASSERT_TRUE(first && second);
    first_dir = first->dir();
    second_dir = second->dir();
    const std::string a = first_dir.filename().string(), b = second_dir.filename().string();
    // `rfind` limited to position 0 is a starts-with test; whatever follows the last dash is left
    // open.
    EXPECT_EQ(a.rfind("vorn-bounce-takes-" + pid + "-" + std::to_string(n) + "-", 0), 0u) << a;
    EXPECT_EQ(b.rfind("vorn-bounce-takes-" + pid + "-" + std::to_string(n + 1) + "-", 0), 0u) << b;
    EXPECT_EQ(first_dir.parent_path(), base.folder.path);
    struct stat st{};
    // `lstat` does not follow a symlink, so the mode read is that of the name itself.
    ASSERT_EQ(::lstat(first_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Something that is not one of its links stays where it is.
    vorn_test::write_file(second_dir / "other", "x");
  }
  EXPECT_FALSE(fs::exists(first_dir));
  EXPECT_TRUE(fs::exists(second_dir / "other"));
  // The extra file keeps the second folder in place, but its links still go. `is_symlink` looks at
  // the link and not its target, so a dangling one would be caught too.
  EXPECT_FALSE(fs::is_symlink(second_dir / "a.wav"));
  EXPECT_TRUE(fs::exists(audio / "a.wav")) << "the take itself is never touched";
}

TEST(TakeLinks, AFolderAtTheOldFixedNameIsNeitherReadNorRemoved) {
  const Base base;
  vorn_test::TempFolder audio, theirs;
  ASSERT_TRUE(songs::write_take(audio.path, "a", 0.1));
  vorn_test::write_file(theirs / "secret.wav", "theirs");
  const std::uint64_t n = Links::NEXT.load();
  for (const fs::path& folder : {base.folder.path, fs::temp_directory_path()}) {
    // The name the next links would have without their last dash and suffix, planted in both
    // candidate parents.
    const fs::path fixed = folder / ("vorn-bounce-takes-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    fs::create_directory(fixed);
    fs::create_symlink(theirs / "secret.wav", fixed / "a.wav");
  }
  {
    auto links = Links::make(audio.path, {songs::take_layer("a", 0, 1)});
    ASSERT_TRUE(links) << links.error();
    EXPECT_EQ(fs::read_symlink(links->dir() / "a.wav"), audio / "a.wav");
  }
  for (const fs::path& folder : {base.folder.path, fs::temp_directory_path()}) {
    const fs::path fixed = folder / ("vorn-bounce-takes-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    EXPECT_TRUE(fs::is_symlink(fixed / "a.wav"));
    // `remove_all` deletes a symlink without following it, so the file it points to is still there
    // for the last check. The folder in the system's temporary directory lies outside `base` and
    // must be removed by hand.
    fs::remove_all(fixed);
  }
  EXPECT_EQ(vorn_test::read_file(theirs / "secret.wav"), "theirs");
}

TEST(TakeLinks, AFolderThatCannotBeMadeSaysWhy) {
  std::optional<std::string> runtime, tmp;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) runtime = v;
  if (const char* v = std::getenv("TMPDIR")) tmp = v;
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-vorn", 1);
  ::setenv("TMPDIR", "/nonexistent-vorn", 1);
  auto links = Links::make("/nowhere", {});
  // Both variables are restored before the assertions, since a failed ASSERT returns from the test
  // at once.
  if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  if (tmp) ::setenv("TMPDIR", tmp->c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_FALSE(links);
  EXPECT_EQ(links.error(), "Bounce take folder: No such file or directory");
}

TEST(TakeIds, KeepTheLayersThatPlayInOrder) {
  const std::vector<lf::Layer> layers = {songs::take_layer("b", 0, 1), songs::notes(0, 60, 1),
                                         songs::take_layer("a", 0, 1, true), songs::take_layer("c", 0, 1, false),
                                         songs::take_layer("b", 4, 1)};
  // Repeats stay, unlike in the link folder: `b` plays twice and is listed twice. The notes layer
  // has no take, and `c` is switched off.
  EXPECT_EQ(take_ids(layers), (std::vector<std::string>{"b", "a", "b"}));
}

}  // namespace
}  // namespace vorn_native_audio::bounce::takes
