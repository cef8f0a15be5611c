/*
 * Runs skill drafts through rendering and saving, then compares the resulting text, the folders on
 * disk and the reported errors. The tests that save work in their own temporary root, so nothing
 * carries over from one to another. A shared draft that passes every check is altered one field at
 * a time, so a refusal can be pinned to the altered field. Within the replace test the saves build
 * on each other: later steps rely on names taken earlier, and the final folder listing covers them
 * all.
 */
#include <gtest/gtest.h>

#include "core/src/skills/catalogue.h"
#include "core/src/skills/save.h"
#include "core/tests/support.h"

namespace sk = vorn_core::skills;
using namespace vorn_core_test;

namespace {

// Leaves name, summary, say and icon unset. The name then comes from the title ("Lo-fi tape" gives
// "lo-fi-tape") and the summary from the first sentence of the description, so changing these
// defaults changes expected values in several tests.
sk::Draft draft(std::string title = "Lo-fi tape") {
  sk::Draft d;
  d.title = std::move(title);
  d.description = "Gives the song a tape sound. Use when asked.";
  d.body = "1. Do it.";
  return d;
}

// The error code form yields an empty set when Skills does not exist, where the plain constructor
// would throw. A set also removes the unspecified order of directory entries.
std::set<std::string> skill_folders(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "Skills", ec)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(SkillSave, RenderLaysOutTheDocument) {
  // The colon followed by a space would make an unquoted YAML value read as a mapping, so the
  // expected title is in quotes while the description and say lines are not.
  sk::Draft d = draft("  Warm: keys ");
  d.description = " Plays warm. ";
  // Blank lines at both ends go and carriage returns are dropped, but the indent and the trailing
  // tab of the last text line survive. The result ends in exactly one newline.
  d.body = "\n\r\nBody line\n  indented\t\r\n\r\n";
  // A summary of spaces counts as none, so the expected text has no summary line.
  d.summary = "   ";
  d.say = " Make it warm ";
  d.icon = "keys";
  EXPECT_EQ(sk::render("warm-keys", d),
            "---\nname: warm-keys\ndescription: Plays warm.\nmetadata:\n  title: \"Warm: keys\"\n"
            "  say: Make it warm\n  icon: keys\n---\nBody line\n  indented\t\n");
}

TEST(SkillSave, ChecksComeFirstAndWriteNothing) {
  TempFolder root;
  struct Case {
    sk::Draft draft;
    std::string error;
  };
  auto with = [](auto change) {
    sk::Draft d = draft();
    change(d);
    return d;
  };
  std::string accents;
  // Each é is two bytes in UTF-8, so this is 1025 characters in 2050 bytes.
  for (int i = 0; i < 1025; ++i) accents += "é";
  // The first case breaks both title and description and expects the title message, which fixes
  // the order of those checks. Icons are matched exactly: neither the capital in "Mic" nor the
  // space in " mic" is forgiven. The name cases take their text from bad_name, so they follow its
  // wording.
  const Case cases[] = {
      {with([](sk::Draft& d) { d.title = "   "; d.description = ""; }), "A skill needs a title."},
      {with([](sk::Draft& d) { d.description = " \n"; }),
       "A skill needs a description: what it does and when to use it."},
      {with([&](sk::Draft& d) { d.description = accents; }), "A description is at most 1024 characters."},
      {with([](sk::Draft& d) { d.body = " \r\n "; }), "A skill needs its recipe (the body: its steps and notes)."},
      {with([](sk::Draft& d) { d.icon = "Mic"; }),
       "\u201cMic\u201d isn't one of the pictograms: drums, keys, record, master, arrange, tape, mic, spark."},
      {with([](sk::Draft& d) { d.icon = " mic"; }),
       "\u201c mic\u201d isn't one of the pictograms: drums, keys, record, master, arrange, tape, mic, spark."},
      {with([](sk::Draft& d) { d.name = "../../escape"; }), *sk::bad_name("../../escape")},
      {with([](sk::Draft& d) { d.name = "Tape"; }), *sk::bad_name("Tape")},
  };
  for (const auto& c : cases) {
    auto saved = sk::save(root.path, c.draft, true);
    ASSERT_FALSE(saved) << c.error;
    EXPECT_EQ(saved.error(), c.error);
  }
  // This has to stay ahead of the passing saves below, which create the folder.
  EXPECT_FALSE(fs::exists(root.path / "Skills")) << "nothing is written when a check fails";
  // A directory iterator on an empty folder equals the end iterator, so the root itself must be
  // empty too.
  EXPECT_EQ(fs::directory_iterator(root.path), fs::directory_iterator());

  // The edges that pass.
  auto mic = sk::save(root.path, with([](sk::Draft& d) { d.icon = "mic"; }), false);
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->icon, "mic");
  // Dropping two bytes removes one é and leaves 1024 characters in 2048 bytes. It passes, so the
  // limit counts characters rather than bytes, and the added spaces are trimmed before counting.
  auto longest = sk::save(root.path, with([&](sk::Draft& d) { d.description = " " + accents.substr(2) + " "; }), false);
  ASSERT_TRUE(longest) << longest.error();
}

TEST(SkillSave, ReplaceRules) {
  TempFolder root;
  // A new skill named from the title.
  auto first = sk::save(root.path, draft(), false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, "lo-fi-tape");
  EXPECT_EQ(first->title, "Lo-fi tape");
  EXPECT_EQ(first->summary, "Gives the song a tape sound");
  // The file must hold byte for byte what render gives for the chosen name.
  EXPECT_EQ(read_file(root.path / "Skills" / "lo-fi-tape" / "SKILL.md"), sk::render("lo-fi-tape", draft()));

  // Not replacing: a free variant; the old skill is unchanged.
  sk::Draft changed = draft();
  changed.body = "Changed.";
  auto second = sk::save(root.path, changed, false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->name, "lo-fi-tape-2");
  EXPECT_EQ(read_file(root.path / "Skills" / "lo-fi-tape" / "SKILL.md"), sk::render("lo-fi-tape", draft()));

  // Replacing one of the person's own: the text is overwritten, other files stay.
  write_file(root.path / "Skills" / "lo-fi-tape" / "extra.wav", "x");
  // The draft has no name, so the target is again worked out from the title. With replace on, the
  // taken name is reused instead of moving on to "lo-fi-tape-3".
  auto replaced = sk::save(root.path, changed, true);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(replaced->name, "lo-fi-tape");
  EXPECT_EQ(replaced->body, "Changed.");
  EXPECT_TRUE(fs::exists(root.path / "Skills" / "lo-fi-tape" / "extra.wav"));

  // Replacing a skill whose file has problems works too.
  write_file(root.path / "Skills" / "broken" / "SKILL.md", "not a skill");
  sk::Draft fix = draft();
  // An explicit name wins over the title, which would have given "lo-fi-tape".
  fix.name = "broken";
  auto fixed = sk::save(root.path, fix, true);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->name, "broken");

  // Replacing a name nobody has yet: exactly that name.
  sk::Draft fresh = draft();
  fresh.name = "brand-new";
  auto made = sk::save(root.path, fresh, true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->name, "brand-new");

  // A built-in skill is never overwritten.
  sk::Draft master = draft("Master my song");
  // Replace is on, yet the title leads to the name of a built-in skill, so the save falls back to
  // the free variant ending in "-2".
  auto not_built_in = sk::save(root.path, master, true);
  ASSERT_TRUE(not_built_in) << not_built_in.error();
  EXPECT_EQ(not_built_in->name, "master-my-song-2");
  EXPECT_FALSE(not_built_in->built_in);
  auto built_in = sk::find(root.path, "master-my-song");
  ASSERT_TRUE(built_in);
  EXPECT_TRUE(built_in->built_in);

  // Comparing the whole set also shows that no step left a stray folder, and that master-my-song
  // got none.
  EXPECT_EQ(skill_folders(root.path),
            (std::set<std::string>{"lo-fi-tape", "lo-fi-tape-2", "broken", "brand-new", "master-my-song-2"}));
}

TEST(SkillSave, BodyAndOptionalLines) {
  TempFolder root;
  sk::Draft d = draft();
  // The two spaces before "First line" must survive although the blank lines above them go, so the
  // start may not simply be stripped of all whitespace.
  d.body = "\n\n  First line\nlast\r\n\r\n";
  d.summary = "   ";
  d.say = "Say it";
  auto saved = sk::save(root.path, d, false);
  ASSERT_TRUE(saved) << saved.error();
  // Reads the file back from disk, so the checks below hold for the stored text and not just for
  // the returned skill.
  const std::string text = read_file(*saved->path());
  EXPECT_TRUE(text.ends_with("---\n  First line\nlast\n")) << text;
  EXPECT_EQ(text.find("summary"), std::string::npos) << text;
  EXPECT_NE(text.find("  say: Say it\n"), std::string::npos) << text;
  EXPECT_EQ(saved->say, "Say it");
  // The file has no summary line, yet the skill still reports one, taken from the description.
  EXPECT_EQ(saved->summary, "Gives the song a tape sound");
}
