/*
 * Runs the open and save panels, the small-file reader and the wording helpers against a fake
 * shell and temporary folders. A panel test scripts the fake's next answer, drives the returned
 * job to its end on a clocked runtime, then compares the path and the record of panels shown. The
 * fixture pins the automation variables first, so a value left in the tester's own environment
 * can't bypass a panel; a test that wants the bypass sets them again.
 */
#include "desktop/src/library_files/library_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "test-support/src/scoped_env.h"
#include "test-support/src/shell/fake_shell.h"
#include "test-support/src/shell/jobs.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace lf = vorn_desktop::library_files;
namespace fs = std::filesystem;
namespace shell = vorn_platform::shell;
using Env = vorn_test::ScopedEnv;

// The answer of a panel that did not fail.
std::optional<fs::path> answer(const lf::Chosen& chosen) {
  // A failed panel is reported with its message and then reads as no path, the same value a
  // cancelled one gives, so the comparison at the call site still has something to compare.
  EXPECT_TRUE(chosen) << chosen.error();
  return chosen ? *chosen : std::nullopt;
}

struct Panels {
  vorn_test::TempFolder dir;
  vorn_test::FakeShell fake;
  vorn_test::Clocked clocked;
  Env qa_dir{"VORN_DESKTOP_QA_DIR", std::nullopt};
  Env qa_kit{"VORN_DESKTOP_QA_IMPORT_KIT", std::nullopt};
  Env qa_export{"VORN_DESKTOP_QA_EXPORT_DIR", std::nullopt};
  Env qa_pause{"VORN_DESKTOP_QA_EXPORT_SHEET_MS", "0"};

  // The job is moved in and its result is taken once, so a second panel needs a new call to
  // ask_open or ask_save.
  lf::Chosen wait(vorn_platform::tasks::Job<lf::Chosen> job) {
    auto done = vorn_test::start(clocked.runtime, std::move(job));
    EXPECT_TRUE(vorn_test::settles(done));
    return done.get();
  }
  lf::Chosen open_kit() {
    return wait(lf::ask_open(clocked.runtime, fake, {"Import kit", "VORN drum kit", "vornkit", "KIT"}));
  }
  lf::Chosen save_kit() {
    return wait(lf::ask_save(clocked.runtime, fake, {"Export kit", "Garage.vornkit", "VORN drum kit", "vornkit"}));
  }
  void main_window() {
    shell::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(fake.build_window(spec));
  }
};

TEST(OpenPanel, AsksForOneKindAndPassesOnTheAnswer) {
  Panels p;
  // Free-standing without a main window; attached to it when there is one.
  EXPECT_EQ(answer(p.open_kit()), std::optional<fs::path>());
  p.main_window();
  p.fake.answer_open({"/m/Garage.vornkit"});
  EXPECT_EQ(answer(p.open_kit()), std::optional<fs::path>("/m/Garage.vornkit"));
  p.fake.fail_panel("That place is not a file on this computer.");
  auto failed = p.open_kit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "That place is not a file on this computer.");
  const auto shown = p.fake.shown_panels();
  // The unattached panel, the answered one and the failed one: a panel that ends in an error is
  // still on record.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Import kit");
  EXPECT_EQ(shown[0].filter, (shell::FileFilter{"VORN drum kit", {"vornkit"}}));
  EXPECT_EQ(shown[0].parent, std::nullopt);
  EXPECT_EQ(shown[0].folder, std::nullopt);
  EXPECT_FALSE(shown[0].multiple);
  EXPECT_EQ(shown[1].parent, std::optional<std::string>("main"));
}

TEST(OpenPanel, TheAutomationBypassNeedsAnAutomationRun) {
  Panels p;
  Env kit{"VORN_DESKTOP_QA_IMPORT_KIT", "/qa/Kit.vornkit"};
  // Alone, outside the automation bundle, it is ignored.
  EXPECT_EQ(answer(p.open_kit()), std::optional<fs::path>());
  EXPECT_EQ(p.fake.shown_panels().size(), 1u);
  Env qa{"VORN_DESKTOP_QA_DIR", ""};
  EXPECT_EQ(answer(p.open_kit()), std::optional<fs::path>("/qa/Kit.vornkit"));
  // Still one panel, so the path came from the variable and not from the fake.
  EXPECT_EQ(p.fake.shown_panels().size(), 1u);
  // The kit's variable serves the kit alone: another kind finds nothing while it is set.
  EXPECT_EQ(lf::qa_import("CHAIN"), std::nullopt);
}

TEST(SavePanel, TheAnswerGetsTheKindsExtension) {
  Panels p;
  p.main_window();
  // The extension is added, not swapped: Kit.txt becomes Kit.txt.vornkit. Case is ignored when
  // looking for it, so Kit.VornKit stays as typed.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/d/Kit.txt", "/d/Kit.txt.vornkit"}, {"/d/Kit.VornKit", "/d/Kit.VornKit"}, {"/d/Drums", "/d/Drums.vornkit"}};
  for (const auto& [typed, written] : cases) {
    p.fake.answer_save(fs::path(typed));
    EXPECT_EQ(answer(p.save_kit()), std::optional<fs::path>(written)) << typed;
  }
  // Each scripted answer was used up by its own panel in the loop, so this one has none. It is the
  // fourth on record: three cases and this.
  EXPECT_EQ(answer(p.save_kit()), std::optional<fs::path>());  // cancelled
  const auto shown = p.fake.shown_panels();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].title, "Export kit");
  EXPECT_EQ(shown[0].proposed_name, std::optional<std::string>("Garage.vornkit"));
  EXPECT_EQ(shown[0].parent, std::optional<std::string>("main"));
  // The automation export folder stands in for the panel.
  Env qa{"VORN_DESKTOP_QA_DIR", ""};
  Env folder{"VORN_DESKTOP_QA_EXPORT_DIR", p.dir.path.string()};
  // The proposed name is joined to the export folder, and the count stays at four.
  EXPECT_EQ(answer(p.save_kit()), std::optional<fs::path>(p.dir / "Garage.vornkit"));
  EXPECT_EQ(p.fake.shown_panels().size(), 4u);
}

TEST(ReadSmall, ReadsAtMostFourMebibytesAndOneByte) {
  vorn_test::TempFolder dir;
  // 5 MiB is 5,242,880 bytes, past the limit of 4 x 1,048,576 + 1 = 4,194,305. The one byte more
  // lets a caller tell a file that is too big from one of exactly 4 MiB.
  vorn_test::write_file(dir / "big", std::string(5 * 1024 * 1024, 'b'));
  vorn_test::write_file(dir / "empty", "");
  auto big = lf::read_small(dir / "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 4194305u);
  auto empty = lf::read_small(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = lf::read_small(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "This file couldn't be opened: No such file or directory (os error 2).");
  // A folder can be opened for reading; it is the read that fails, so the sentence differs from
  // the one for a missing file.
  auto folder = lf::read_small(dir.path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "This file couldn't be read: Is a directory (os error 21).");
  // A pipe with no writer answers at once, empty.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A plain blocking open of a pipe waits for a writer, so a reader that opened it that way would
  // hang here.
  auto pipe = lf::read_small(dir / "pipe");
  ASSERT_TRUE(pipe) << pipe.error();
  EXPECT_TRUE(pipe->empty());
}

TEST(LibraryFileHelpers, WordingAndTheExportReply) {
  EXPECT_EQ(lf::written_as("The song file could not be written: No space left on device (os error 28)", "kit"),
            "The kit file could not be written: No space left on device (os error 28)");
  EXPECT_EQ(lf::written_as("That file has no folder.", "chain"), "That file has no folder.");
  const auto reply = lf::saved("/Users/me/Desktop/Drums.vornkit", 1234);
  EXPECT_EQ(reply.path, "/Users/me/Desktop/Drums.vornkit");
  EXPECT_EQ(reply.folder, "Desktop");
  EXPECT_EQ(reply.bytes, 1234u);
  // The folder is the last folder's own name. A bare file name has no folder before it, and the
  // root has no name, so both give empty text.
  EXPECT_EQ(lf::saved("Drums.vornkit", 1).folder, "");
  EXPECT_EQ(lf::saved("/Drums.vornkit", 1).folder, "");
  EXPECT_EQ(lf::saved("/m/\xFF/D.vornkit", 1).folder, "\xEF\xBF\xBD");
}

}  // namespace
