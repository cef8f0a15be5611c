/*
 * Checks moving a folder to the Trash by its two routes: the desktop's own Trash through GLib, and
 * a plain folder used in automation runs. The GLib route runs in a separate probe process, because
 * the home and data folders are read once per process and each test needs its own. The automation
 * route is called directly, with QaFixture setting the two variables that turn it on. On both
 * routes a taken name must lead to a new one and never to a replaced item.
 */
#include "desktop/src/instrument_file/trash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "test-support/src/scoped_env.h"
#include "test-support/src/temp_folder.h"

namespace trash_test {

namespace fs = std::filesystem;
namespace file = vorn_desktop::instrument_file;
using vorn_test::quoted;
using vorn_test::write_file;

// The move in a fresh process with this HOME and data home, as GLib reads
// them once per process: its output ("moved" or the failure text).
std::string probe(const fs::path& home, const fs::path& item, const std::string& wrap = "") {
  // The automation variables are removed so the probe takes the GLib route even if the outer
  // environment sets them. Paths are quoted because the whole line goes through a shell.
  const std::string command = "env -u VORN_DESKTOP_QA_DIR -u VORN_DESKTOP_QA_TRASH HOME=" + quoted(home) +
                              " XDG_DATA_HOME=" + quoted(home / "data") + " " + wrap + " " +
                              quoted(VORN_TRASH_PROBE) + " " + quoted(item);
  return vorn_test::output_of(command);
}

TEST(Trash, AFolderGoesToTheHomeTrashWithItsRecord) {
  vorn_test::TempFolder root;
  const fs::path violin = root / "library/instruments/violin";
  write_file(violin / "definition.json", "{}");
  EXPECT_EQ(probe(root.path, violin), "moved");
  EXPECT_FALSE(fs::exists(violin));
  EXPECT_TRUE(fs::exists(root / "data/Trash/files/violin/definition.json"));

  const std::string record = vorn_test::read_file(root / "data/Trash/info/violin.trashinfo");
  EXPECT_TRUE(record.starts_with("[Trash Info]\n")) << record;
  // The record must hold the full original path, since that is what a restore needs to put the
  // folder back.
  EXPECT_NE(record.find("\nPath=" + violin.string() + "\n"), std::string::npos) << record;
  // Matching just the first digit of the year keeps the check free of the current date.
  EXPECT_NE(record.find("\nDeletionDate=2"), std::string::npos) << record;
  // A separate program reads the same Trash, so the record is shown to be usable by other tools.
  // The trash-list command has to be installed for this test.
  const std::string listed = vorn_test::output_of("XDG_DATA_HOME=" + quoted(root / "data") + " trash-list");
  EXPECT_NE(listed.find(violin.string()), std::string::npos) << listed;

  // A second item of the same name takes a free one beside it.
  write_file(violin / "definition.json", "{}");
  EXPECT_EQ(probe(root.path, violin), "moved");
  // Both items came from the same path, so two listed lines contain it. A replaced first item
  // would give 1.
  EXPECT_EQ(vorn_test::output_of("XDG_DATA_HOME=" + quoted(root / "data") + " trash-list | grep -c " + quoted(violin)),
            "2\n");
}

// GLib refuses a system-internal mount such as a tmpfs, which has no Trash of
// its own and is not the home's file system; nothing is deleted instead.
TEST(Trash, ARefusedMoveKeepsTheFolder) {
  vorn_test::TempFolder root;
  const fs::path mount = root / "mnt";
  fs::create_directories(mount);
  fs::create_directories(root / "home");
  // The script mounts a tmpfs, makes the folder on it and runs the probe. The arguments after the
  // script become $0, the probe, and $1, the folder. The bare echo ends the probe's line, and
  // "kept" is printed if the folder is still there.
  const std::string inside = "sh -c 'mount -t tmpfs none " + quoted(mount) +
                             " && mkdir " + quoted(mount / "violin") + " && \"$0\" \"$1\"; echo; test -d " +
                             quoted(mount / "violin") + " && echo kept'";
  // unshare gives the script its own user and mount namespaces, so it can mount without being root
  // outside. The mount can't be seen from the test process, which is why the folder is checked
  // inside the script.
  const std::string command = "env -u VORN_DESKTOP_QA_DIR -u VORN_DESKTOP_QA_TRASH HOME=" + quoted(root / "home") +
                              " XDG_DATA_HOME=" + quoted(root / "home/data") + " unshare -Urm " + inside + " " +
                              quoted(VORN_TRASH_PROBE) + " " + quoted(mount / "violin");
  EXPECT_EQ(vorn_test::output_of(command),
            "Linux couldn't move the instrument to the Trash. Nothing was deleted.\nkept\n");
}

struct QaFixture {
  // root comes first because the other members build their paths from it; qa must also come before
  // trash, which takes its value from it.
  vorn_test::TempFolder root;
  fs::path qa = root / "qa-trash";
  vorn_test::ScopedEnv dir{"VORN_DESKTOP_QA_DIR", (root / "qa").string()};
  vorn_test::ScopedEnv trash{"VORN_DESKTOP_QA_TRASH", qa.string()};
};

TEST(Trash, AnAutomationRunCountsPastTakenNames) {
  QaFixture f;
  // With "Violin" and "Violin 2" taken, counting has to pass both and settle on "Violin 3".
  write_file(f.qa / "Violin/x", "");
  write_file(f.qa / "Violin 2/x", "");
  write_file(f.root / "lib/Violin/definition.json", "{}");
  ASSERT_EQ(file::qa_trash(), f.qa);
  ASSERT_TRUE(file::trash(f.root / "lib/Violin", file::qa_trash()));
  EXPECT_TRUE(fs::exists(f.qa / "Violin 3/definition.json"));

  // The first call moved the folder away, so the same call now finds no source and must say so.
  EXPECT_EQ(file::trash(f.root / "lib/Violin", file::qa_trash()).error(), "That instrument's folder is already gone.");
  // The root path has no last part, so there is nothing to name the item in the trash after.
  EXPECT_EQ(file::trash("/", f.qa).error(), "That folder has no name.");
  write_file(f.root / "blocker", "");
  EXPECT_EQ(file::trash(f.root / "qa-trash", f.root / "blocker/sub").error(), "Not a directory (os error 20)");
}

// Two moves of one name at once each keep their own item.
TEST(Trash, MovesOfOneNameAtOnceReplaceNothing) {
  // Each round moves two folders called "Violin" from different parents into one trash, so both
  // threads compete for the same next free name. Looking for a free name and then moving in two
  // separate steps could let one replace the other.
  QaFixture f;
  constexpr int rounds = 20;
  for (int r = 0; r < rounds; ++r) {
    const fs::path a = f.root / ("a" + std::to_string(r)) / "Violin";
    const fs::path b = f.root / ("b" + std::to_string(r)) / "Violin";
    write_file(a / "which", "a");
    write_file(b / "which", "b");
    std::thread other([&] { EXPECT_TRUE(file::trash(a, f.qa)); });
    EXPECT_TRUE(file::trash(b, f.qa));
    // Joined within the round, because the thread uses a and b by reference and they end with it.
    other.join();
  }
  // Counts trash entries that hold a "which" file at their top level. Twenty rounds of two moves
  // must give 40; an item that was replaced, or moved inside another, would lower the count.
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(f.qa)) kept += fs::exists(e.path() / "which");
  EXPECT_EQ(kept, 2u * rounds);
}

TEST(Trash, TheAutomationFolderOnlyInAnAutomationRun) {
  vorn_test::TempFolder root;
  vorn_test::ScopedEnv trash{"VORN_DESKTOP_QA_TRASH", (root / "t").string()};
  {
    vorn_test::ScopedEnv dir{"VORN_DESKTOP_QA_DIR", std::nullopt};
    // The trash variable is set here, yet without VORN_DESKTOP_QA_DIR it is ignored, so a stray
    // value can't divert a user's deletes away from the real Trash.
    EXPECT_EQ(file::qa_trash(), std::nullopt);
  }
  vorn_test::ScopedEnv dir{"VORN_DESKTOP_QA_DIR", ""};
  EXPECT_EQ(file::qa_trash(), root / "t");
}

}  // namespace trash_test
