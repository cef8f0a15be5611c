/*
 * Checks the file name helpers behind the save and open dialogs: adding an extension, recognising
 * one, and building a filter pattern that ignores case. Letters fold only within ASCII, and other
 * bytes are compared as they are.
 */
#include "platform/src/shell/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace shell = vorn_platform::shell;

TEST(FileNames, TheFixUpAddsTheExtensionUnlessItIsThereInAnyCase) {
  struct Case {
    std::string chosen, fixed;
  };
  // A different extension is kept and the new one added after it. A name that is only ".vornkit"
  // counts as having no extension, so it gets one too.
  const std::vector<Case> cases{
      {"/d/Drums", "/d/Drums.vornkit"},          {"/d/Drums.VORNKIT", "/d/Drums.VORNKIT"},
      {"/d/Drums.zip", "/d/Drums.zip.vornkit"},  {"/d/Kit.txt", "/d/Kit.txt.vornkit"},
      {"/d/Kit.VornKit", "/d/Kit.VornKit"},      {"/d/.vornkit", "/d/.vornkit.vornkit"},
      {"/d/K.vorn\xFFkit", "/d/K.vorn\xFFkit.vornkit"}, {"Kit", "Kit.vornkit"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::with_extension(c.chosen, "vornkit").native(), c.fixed) << c.chosen;
  // Only ASCII letters fold.
  EXPECT_FALSE(shell::has_extension("a.\xC3\x89t", "\xC3\xA9t"));
  // The accented letter has the same bytes on both sides and only the T differs in case, so this
  // matches.
  EXPECT_TRUE(shell::has_extension("a.\xC3\xA9T", "\xC3\xA9t"));
}

TEST(FileNames, FilterPatternsMatchEveryCase) {
  EXPECT_EQ(shell::any_case_pattern("vornsong"), "*.[vV][oO][rR][nN][sS][oO][nN][gG]");
  EXPECT_EQ(shell::any_case_pattern("mp3"), "*.[mM][pP]3");
  // The star is put in brackets so that it matches a literal star instead of any text.
  EXPECT_EQ(shell::any_case_pattern("a*"), "*.[aA][*]");
}

}  // namespace
