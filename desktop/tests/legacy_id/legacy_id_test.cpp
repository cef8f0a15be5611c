// The once-only copy of the former identifier's data, on temporary homes.
#include "desktop/src/legacy_id/legacy_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/src/atomic_write.h"
#include "test-support/src/temp_folder.h"

namespace vorn_desktop::legacy_id {
namespace {

namespace fs = std::filesystem;

// These four paths are relative to the fixture's `library` folder and stand in the order in which
// the reports list them: three folders and one plist file, all carrying the former identifier.
const std::string old_web = "WebKit/org.vorn.desktop", old_http = "HTTPStorages/org.vorn.desktop",
                  old_support = "Application Support/org.vorn.desktop", old_prefs = "Preferences/org.vorn.desktop.plist";

// The parent folders come first because an ofstream creates none and would fail without a word.
// The temporary stream closes at the end of its statement, so the bytes are on disk when this
// returns.
void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// A file that is missing gives an empty string, not an error, so a comparison with expected text
// fails instead of throwing.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `diff -r` exits with 0 when both trees hold the same names and bytes, and with another status
// for a difference or a missing folder. The paths go to the shell in single quotes, so they must
// contain none themselves.
bool same_tree(const fs::path& a, const fs::path& b) {
  return std::system(("diff -r '" + a.string() + "' '" + b.string() + "' > /dev/null").c_str()) == 0;
}

// `home` has to be declared first, since the two paths after it are built from it. The fixture
// creates neither `Library` nor `data`, so a test starts from an empty home, and `run` may be
// called again to play the next start.
struct Migration : ::testing::Test {
  vorn_test::TempFolder home;
  fs::path library = home / "Library";
  fs::path marker = home / "data" / std::string(marker_name);
  std::optional<Report> run() { return migrate(library, marker, old_identifier, new_identifier); }
};

// With no data at all the four items are reported as skipped, yet the run counts as done: the
// marker is written, and the second run returns no report.
TEST_F(Migration, NothingThereStillLeavesTheMarker) {
  const auto report = run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->debug(),
            "Report { copied: [], skipped: [(\"WebKit/org.vorn.desktop\", \"nothing there\"), "
            "(\"HTTPStorages/org.vorn.desktop\", \"nothing there\"), (\"Application Support/org.vorn.desktop\", "
            "\"nothing there\"), (\"Preferences/org.vorn.desktop.plist\", \"nothing there\")], failed: [] }");
  EXPECT_EQ(slurp(marker),
            "VORN copied its data from org.vorn.desktop to com.velmorit.vorn on this computer. The old copies were left "
            "as a backup.\ncopied: []\n");
  EXPECT_FALSE(run());  // the marker holds
}

TEST_F(Migration, EachItemAsItIs) {
  put(library / old_web / "db" / "one.sqlite", "web");
  // A link inside an item, pointing out of the library. The rest of the item must be copied
  // without it.
  fs::create_symlink("/etc", library / old_web / "db" / "outside");
  fs::create_directories(library / "HTTPStorages" / "real");
  // Here the old item is itself a link to a real folder, which is a reason to skip it as a whole.
  fs::create_directory_symlink(library / "HTTPStorages" / "real", library / old_http);
  put(library / old_support / "songs" / "a.json", "{}");
  fs::create_directories(library / "Application Support" / "com.velmorit.vorn");  // empty: replaced
  put(library / old_prefs, "<plist/>");
  put(library / "Preferences" / "com.velmorit.vorn.plist", "mine");  // has data: kept
  // A crashed run's half copy.
  put(library / "WebKit" / (".com.velmorit.vorn.copying-" + std::to_string(::getpid())) / "stale", "x");

  const auto report = run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->copied, (std::vector<std::string>{old_web, old_support}));
  EXPECT_EQ(report->skipped, (std::vector<std::pair<std::string, std::string>>{
                                 {old_http, "a link, not data"}, {old_prefs, "the new place already has data"}}));
  EXPECT_TRUE(report->failed.empty());
  // This comparison suits the support folder alone. The web copy differs from its original on
  // purpose, as it lacks the link `outside`.
  EXPECT_TRUE(same_tree(library / old_support, library / "Application Support" / "com.velmorit.vorn"));
  EXPECT_EQ(slurp(library / "WebKit" / "com.velmorit.vorn" / "db" / "one.sqlite"), "web");
  // `symlink_status` looks at the link and not at its target, so a copied link would be noticed
  // even where its target doesn't exist.
  EXPECT_FALSE(fs::exists(fs::symlink_status(library / "WebKit" / "com.velmorit.vorn" / "db" / "outside")));
  // The leftover was planted under this process's own pid, so a run that uses that name for its
  // work must cope with the `stale` file and still leave no such folder behind.
  EXPECT_FALSE(fs::exists(library / "WebKit" / (".com.velmorit.vorn.copying-" + std::to_string(::getpid()))));
  EXPECT_FALSE(fs::exists(library / "HTTPStorages" / "com.velmorit.vorn"));
  EXPECT_EQ(slurp(library / "Preferences" / "com.velmorit.vorn.plist"), "mine");
  EXPECT_TRUE(fs::exists(library / old_web / "db" / "one.sqlite"));  // the originals stay
  EXPECT_NE(slurp(marker).find("copied: [\"WebKit/org.vorn.desktop\", \"Application Support/org.vorn.desktop\"]"),
            std::string::npos);
}

// Runs just before a move, with the path about to be filled. It writes for the plist alone, so the
// web folder's move goes through undisturbed.
void plant(const fs::path& target) {
  if (target.filename() == "com.velmorit.vorn.plist") std::ofstream(target) << "arrived first";
}

TEST_F(Migration, AFileThatArrivesAtTheLastMomentIsKept) {
  put(library / old_web / "a", "web");
  put(library / old_prefs, "<plist/>");
  vorn_base::set_before_move(plant);
  const auto report = run();
  // The hook outlives the test unless it is taken out, so this comes before the first ASSERT,
  // which could leave the test early, and before the second run.
  vorn_base::set_before_move(nullptr);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->copied, std::vector<std::string>{old_web});
  // A place that fills up between the check and the move counts as failed, not as skipped. That
  // difference decides about the marker: one failure holds it back, even though the web folder was
  // copied.
  EXPECT_EQ(report->failed,
            (std::vector<std::pair<std::string, std::string>>{{old_prefs, "the new place filled up meanwhile"}}));
  EXPECT_EQ(slurp(library / "Preferences" / "com.velmorit.vorn.plist"), "arrived first");
  EXPECT_FALSE(fs::exists(marker));  // the next start tries again
  std::error_code ec;
  // With the error code a missing folder gives the end iterator instead of an exception. A name
  // starting with a dot would be a half copy left beside the target.
  for (auto it = fs::directory_iterator(library / "Preferences", ec); it != fs::directory_iterator(); ++it)
    EXPECT_FALSE(it->path().filename().string().starts_with(".")) << it->path();
  // Both new places hold data by now, so the second run copies nothing. It has no failure either,
  // and so the marker is written at last.
  const auto again = run();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->copied.empty());
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace vorn_desktop::legacy_id

namespace vorn_desktop::legacy_id {
namespace {

// `applies` gets three flags, the executable's path and the home. The executable is never created:
// its path serves to find `Contents/Info.plist`, one folder above `MacOS`.
TEST(MigrationStart, OnlyTheInstalledAppCopies) {
  vorn_test::TempFolder bundle;
  const fs::path executable = bundle / "Contents" / "MacOS" / "vorn-desktop";
  const auto plist = [&](std::string_view text) { put(bundle / "Contents" / "Info.plist", text); };
  plist("<key>CFBundleIdentifier</key><string>com.velmorit.vorn</string>");
  // The first row is the one that applies; the others differ from it in a single value, so a
  // failing row points at the condition that broke.
  const struct {
    const char* name;
    bool data_dir, qa_dir, qa_bundle;
    const char* home;
    bool applies;
  } cases[] = {{"the installed app", false, false, false, "/home/a", true},
               {"a chosen data folder", true, false, false, "/home/a", false},
               {"a QA folder", false, true, false, "/home/a", false},
               {"the QA bundle", false, false, true, "/home/a", false},
               {"no home", false, false, false, "", false}};
  for (const auto& c : cases)
    EXPECT_EQ(applies(c.data_dir, c.qa_dir, c.qa_bundle, executable, c.home), c.applies) << c.name;
  // Flags and home are those of the passing row, so the plist alone decides now. This text has no
  // key and a space before the identifier, and is refused, as is a plist that isn't there.
  plist("<string> com.velmorit.vorn</string>");
  EXPECT_FALSE(applies(false, false, false, executable, "/home/a"));
  fs::remove(bundle / "Contents" / "Info.plist");
  EXPECT_FALSE(applies(false, false, false, executable, "/home/a"));
}

}  // namespace
}  // namespace vorn_desktop::legacy_id
