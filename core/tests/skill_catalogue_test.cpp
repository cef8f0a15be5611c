/*
 * Tests how skills are listed, found and named from the built-in set and a Skills folder on disk.
 * Each disk test builds its own temporary root, writes skill files into it and asks the catalogue
 * again, comparing names, ids or problem texts. Listing puts the built-in skills first and the
 * folder's readable skills after them. An id is derived from the folder name, made unique against
 * ids already in use, and is what find matches; unreadable entries keep an id and carry an error
 * instead of a skill.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/src/skills/catalogue.h"
#include "core/tests/support.h"
#include "test-support/src/hostile_files.h"

namespace sk = vorn_core::skills;
using namespace vorn_core_test;

namespace {

// The description has two sentences. The title is nested under metadata and left out when empty,
// in which case the catalogue derives one from the name.
std::string skill_text(std::string_view name, std::string_view title = "") {
  std::string text = "---\nname: " + std::string(name) + "\ndescription: A skill. It does things.\n";
  if (!title.empty()) text += "metadata:\n  title: " + std::string(title) + "\n";
  return text + "---\nBody.\n";
}

std::vector<std::string> names(const std::vector<sk::Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

// Catalogue order, not alphabetical; listings are compared with it as a prefix.
const std::vector<std::string> built_in_names = {"drums-from-a-song", "make-an-instrument",
                                                 "instrument-from-a-record", "master-my-song",
                                                 "edit-my-arrangement"};

}  // namespace

TEST(SkillCatalogue, BuiltInSkillsAndTheirFixedHeadings) {
  struct Row {
    std::string_view name, title, summary, say, icon;
  };
  const Row rows[] = {
      {"drums-from-a-song", "Build a drum groove", "Hear the rhythm and sketch it on your kit",
       "Build a groove with my kit", "drums"},
      {"make-an-instrument", "Describe a sound", "Turn your description into an instrument",
       "Make me a warm, worn upright piano", "keys"},
      {"instrument-from-a-record", "Build an instrument", "Use a recording as your guide",
       "Build a piano with this warmth", "record"},
      {"master-my-song", "Master my song", "A finished, loud, clean WAV of the open song",
       "Master my song for streaming", "master"},
      {"edit-my-arrangement", "Edit my arrangement", "Arrange notes, draw volume curves and fade tracks",
       "Move the chorus up an octave", "arrange"},
  };
  const auto& skills = sk::built_in();
  // Must stop the test on failure, since the loop below indexes five skills.
  ASSERT_EQ(skills.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(skills[i].name, rows[i].name);
    EXPECT_EQ(skills[i].title, rows[i].title);
    EXPECT_EQ(skills[i].summary, rows[i].summary);
    EXPECT_EQ(skills[i].say, std::string(rows[i].say));
    EXPECT_EQ(skills[i].icon, rows[i].icon);
    EXPECT_TRUE(skills[i].built_in);
    EXPECT_FALSE(skills[i].folder);
    EXPECT_LT(skills[i].text.size(), 4096u) << skills[i].name << " should stay short";
  }
  EXPECT_EQ(skills[4].description,
            "Read and change the open VORN song's timeline: place, move, transpose, retime or fix MIDI notes, choose "
            "takes, and move, duplicate, split, loop or trim regions. Use for notes, regions, keyframe volume "
            "automation, fades and ducking.");
  EXPECT_EQ(skills[0].description,
            "Analyze a reference groove and build editable drum steps for the musician's own kit. Use for a beat, "
            "groove or drum pattern based on a recording, or to change individual hits.");
}

// A root without a Skills folder is no error and gives the same list as an empty one. The built-in
// names count as taken even then.
TEST(SkillCatalogue, MissingOrEmptyFolderListsTheBuiltInSkills) {
  TempFolder root;
  EXPECT_EQ(names(sk::list(root.path)), built_in_names);
  fs::create_directories(root.path / "Skills");
  EXPECT_EQ(names(sk::list(root.path)), built_in_names);
  EXPECT_EQ(sk::taken(root.path), std::set<std::string>(built_in_names.begin(), built_in_names.end()));
}

TEST(SkillCatalogue, FolderIdsAndWhatCounts) {
  TempFolder root;
  const fs::path skills = root.path / "Skills";
  // Entries are handled in byte order, capitals first, so "Drums Loop" gets drums-loop and "drums
  // loop!", which reduces to the same id, gets the suffix -2. The folder master-my-song gets -2 as
  // well because the built-in skill holds the plain name.
  write_file(skills / "Drums Loop" / "SKILL.md", skill_text("whatever"));
  write_file(skills / "drums loop!" / "SKILL.md", skill_text("x"));
  write_file(skills / "master-my-song" / "SKILL.md", skill_text("master-my-song"));
  write_file(skills / "heading-differs" / "SKILL.md", skill_text("other-name"));
  // From here on come the entries that test what counts as a skill. The file name matches in any
  // letter case. Hidden folders, folders without a skill file, loose files, linked folders and
  // names that aren't valid UTF-8 are passed over without a problem being reported.
  write_file(skills / ".hidden" / "SKILL.md", skill_text("hidden"));
  write_file(skills / "any-case" / "Skill.MD", skill_text("any-case"));
  write_file(skills / "no-file" / "README.md", "x");
  write_file(skills / "a-file.md", skill_text("a-file"));
  fs::create_directories(root.path / "elsewhere");
  write_file(root.path / "elsewhere" / "SKILL.md", skill_text("linked"));
  fs::create_directory_symlink(root.path / "elsewhere", skills / "linked");
  write_file(skills / std::string("bad\xFFname") / "SKILL.md", skill_text("bad"));

  const auto entries = sk::yours_with_problems(root.path);
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& e : entries) ids.emplace_back(e.folder.filename().string(), e.id);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Drums Loop", "drums-loop"}, {"any-case", "any-case"}, {"drums loop!", "drums-loop-2"},
      {"heading-differs", "heading-differs"}, {"master-my-song", "master-my-song-2"}};
  EXPECT_EQ(ids, expected);

  auto found = sk::find(root.path, "master-my-song");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->built_in) << "a folder never shadows a built-in skill";
  auto derived = sk::find(root.path, "master-my-song-2");
  ASSERT_TRUE(derived);
  // The derived id differs from the folder's name, so the path has to come from the stored folder
  // and can't be rebuilt from the id.
  EXPECT_EQ(derived->folder, skills / "master-my-song");
  EXPECT_EQ(derived->path(), skills / "master-my-song" / "SKILL.md");
  auto differs = sk::find(root.path, "heading-differs");
  ASSERT_TRUE(differs);
  EXPECT_EQ(differs->name, "heading-differs");
  EXPECT_EQ(differs->title, "Other name") << "the title comes from the heading's own name";
  EXPECT_FALSE(differs->built_in);

  auto missing = sk::find(root.path, "hidden");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "VORN has no skill named \u201chidden\u201d. list_skills gives every skill's name.");
  // Names are matched against listed ids, never joined to a path.
  EXPECT_FALSE(sk::find(root.path, "../elsewhere"));
  EXPECT_FALSE(sk::find(root.path, "linked"));

  // This set is wider than the list of skills: it holds the built-in names, the derived ids and
  // the lower-cased name of entries that aren't skills, such as a loose file or a link. A new name
  // picked against it therefore can't collide with those entries.
  const auto taken = sk::taken(root.path);
  for (const char* name : {"drums-loop", "drums-loop-2", "master-my-song-2", "drums loop", "drums loop!", ".hidden",
                           "a-file.md", "no-file", "linked", "master-my-song"})
    EXPECT_TRUE(taken.contains(name)) << name;
  EXPECT_FALSE(taken.contains("Drums Loop")) << "entry names are taken in lower case";
}

TEST(SkillCatalogue, SortedByLoweredTitleThenName) {
  TempFolder root;
  const fs::path skills = root.path / "Skills";
  // The folders zz and aa have titles that are equal once lowered, so the name decides and aa
  // comes first, although zz was written first. Comparing without lowering would put Beat and
  // Zebra ahead of apple.
  write_file(skills / "zz" / "SKILL.md", skill_text("zz", "beat"));
  write_file(skills / "aa" / "SKILL.md", skill_text("aa", "Beat"));
  write_file(skills / "mm" / "SKILL.md", skill_text("mm", "Zebra"));
  write_file(skills / "nn" / "SKILL.md", skill_text("nn", "apple"));
  write_file(skills / "oo" / "SKILL.md", skill_text("oo", "\xC3\x89tude"));  // É lowers to é, after z
  std::vector<std::string> expected = built_in_names;
  for (const char* n : {"nn", "aa", "zz", "mm", "oo"}) expected.push_back(n);
  EXPECT_EQ(names(sk::list(root.path)), expected);
}

TEST(SkillCatalogue, ProblemsAreReportedAndHideNothingElse) {
  TempFolder root;
  const fs::path skills = root.path / "Skills";
  write_file(skills / "good" / "SKILL.md", skill_text("good"));
  std::string big = skill_text("big");
  // One byte over the limit is refused, while the next file, at exactly the limit, is accepted.
  // The padding is spaces after the body, so size is the only thing that differs from a good
  // skill.
  big.resize(sk::skill_file_limit + 1, ' ');
  write_file(skills / "big" / "SKILL.md", big);
  std::string exact = skill_text("exact");
  exact.resize(sk::skill_file_limit, ' ');
  write_file(skills / "exact" / "SKILL.md", exact);
  write_file(skills / "binary" / "SKILL.md", "---\nname: b\ndescription: \xFF\n---\n");
  write_file(skills / "no-heading" / "SKILL.md", "just text");

  std::map<std::string, std::string> problems;
  for (const auto& e : sk::yours_with_problems(root.path))
    if (!e.skill) problems[e.id] = e.skill.error();
  const std::map<std::string, std::string> expected = {
      {"big", "It's larger than 256 KB, too long for a skill."},
      {"binary", "It isn't text VORN can read (UTF-8)."},
      {"no-heading",
       "It doesn't start with a skill heading (a block between two --- lines with its name and description)."}};
  EXPECT_EQ(problems, expected);
  EXPECT_EQ(names(sk::yours(root.path)), (std::vector<std::string>{"exact", "good"}));

  // An entry that exists but can't be read gets its own message with folder and reason, not the
  // one for an unknown name.
  auto broken = sk::find(root.path, "big");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "VORN can't read the skill in " + (skills / "big").string() +
                                ": It's larger than 256 KB, too long for a skill.");
  auto unreadable = sk::read_text(root.path / "none.md");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "VORN couldn't read " + (root.path / "none.md").string() +
                                    ": No such file or directory");
}

// A FIFO or a link to a device named SKILL.md is passed over at once; a huge
// file is reported without being read.
TEST(SkillCatalogue, HostileSkillFilesNeverStallTheListing) {
  TempFolder root;
  const fs::path skills = root.path / "Skills";
  write_file(skills / "good" / "SKILL.md", skill_text("good"));
  // One folder per kind, each with a valid name, so that the skill file itself is what gets
  // judged. Of all kinds only the huge file ends up among the problems.
  for (const auto kind : vorn_test::hostile_kinds) {
    fs::create_directories(skills / vorn_test::hostile_name(kind));
    ASSERT_TRUE(vorn_test::place_hostile(skills / vorn_test::hostile_name(kind) / "SKILL.md", kind));
  }
  std::map<std::string, std::string> problems;
  for (const auto& e : sk::yours_with_problems(root.path))
    if (!e.skill) problems[e.id] = e.skill.error();
  EXPECT_EQ(problems, (std::map<std::string, std::string>{
                          {"gigabyte", "It's larger than 256 KB, too long for a skill."}}));
  EXPECT_EQ(names(sk::yours(root.path)), std::vector<std::string>{"good"});
  // Reading the path directly does report the FIFO. Opening a FIFO for reading normally blocks
  // until a writer appears, so the file type has to be checked first.
  const auto fifo = sk::read_text(skills / "fifo" / "SKILL.md");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "VORN couldn't read " + (skills / "fifo" / "SKILL.md").string() + ": not a regular file");
}

// The kept parse follows every change of the file, however quick.
TEST(SkillCatalogue, AChangedSkillIsReadAgain) {
  TempFolder root;
  const fs::path file = root.path / "Skills" / "warm" / "SKILL.md";
  // One and Two have the same length and are written in quick succession, so neither the file size
  // nor a coarse modification time is enough to notice the change. Three! changes the size too.
  for (const std::string_view title : {"One", "Two", "Three!"}) {
    write_file(file, skill_text("warm", title));
    const auto skills = sk::yours(root.path);
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0].title, title);
  }
  fs::remove(file);
  EXPECT_TRUE(sk::yours(root.path).empty());
  write_file(file, "no heading");
  EXPECT_FALSE(sk::find(root.path, "warm"));
}

TEST(SkillCatalogue, NameRules) {
  struct SlugCase {
    std::string in, out;
  };
  // Runs of characters other than a to z and 0 to 9 become one hyphen, and hyphens at the ends are
  // dropped; if nothing is left the result is skill. The cut to 64 characters can expose a hyphen:
  // 63 a's and "-b" are cut to 63 a's and "-", which then loses the hyphen.
  const SlugCase slugs[] = {
      {"Café Olé!", "caf-ol"},
      {"!!!", "skill"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {"Drums Loop", "drums-loop"},
      {"  -Lead- ", "lead"},
      {"İstanbul", "i-stanbul"},  // full lower-casing: i and a combining dot
      {std::string(63, 'a') + "-b", std::string(63, 'a')},
      {"ΟΔΟΣ 2", "2"},
  };
  for (const auto& c : slugs) EXPECT_EQ(sk::slug(c.in), c.out) << c.in;

  const std::string base(64, 'b');
  std::set<std::string> taken = {base};
  // The suffix counts towards the limit of 64, so the base is shortened to 62 before -2 is added.
  // Numbers start at 2 and go up to the first free one.
  EXPECT_EQ(sk::unique(base, taken), std::string(62, 'b') + "-2");
  taken.insert(std::string(62, 'b') + "-2");
  EXPECT_EQ(sk::unique(base, taken), std::string(62, 'b') + "-3");
  EXPECT_EQ(sk::unique("free", taken), "free");
  EXPECT_EQ(sk::unique("a", {"a", "a-2"}), "a-3");
  // A cut that ends on a hyphen drops it.
  const std::string hyphened = std::string(61, 'c') + "-d-e";
  EXPECT_EQ(sk::unique(hyphened, {hyphened}), std::string(61, 'c') + "-2");

  TempFolder root;
  auto made = sk::ensure_folder(root.path / "deep");
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(*made));
  // A second call on a folder that already exists succeeds.
  EXPECT_TRUE(sk::ensure_folder(root.path / "deep"));
  // With a plain file as the root no folder can be made inside it, so the call returns an error.
  write_file(root.path / "file", "x");
  auto refused = sk::ensure_folder(root.path / "file");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("VORN couldn't make your skills folder: ")) << refused.error();
}
