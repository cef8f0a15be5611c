/*
 * Runs the skill-editing calls against real temporary folders and checks both the returned result
 * and what is left on disk. Each test builds its own root, in which user skills live under Skills,
 * one folder per skill with a SKILL.md in it. Adding a skill goes through a staging folder whose
 * name starts with a dot and ends in the process id, so the tests compare whole folder listings to
 * show that no staging or temporary entry survives. Failures are matched mostly by their exact
 * text, since these messages are sentences meant for the user.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <set>

#include "core/src/skills/catalogue.h"
#include "core/src/skills/editing.h"
#include "core/tests/support.h"

namespace sk = vorn_core::skills;
using namespace vorn_core_test;

namespace {

// Builds the smallest heading used here as valid, with a name and a description. Import takes the
// skill's name from this heading, so the name passed in decides the folder that results.
std::string skill_text(std::string_view name) {
  return "---\nname: " + std::string(name) + "\ndescription: Does a thing.\n---\nBody.\n";
}

// Lists direct children, hidden ones included, so leftovers with dotted names show up in a
// comparison. A folder that cannot be opened gives an empty set instead of throwing.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// Lists files and folders at any depth as paths relative to the folder. The iterator reports a
// link to a folder but does not enter it, so a link that was copied by mistake would appear as an
// entry of its own.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out.insert(fs::relative(e.path(), folder).string());
  return out;
}

// Shared by the copy_tree and import tests, because import passes on the copy's budget error
// unchanged.
const std::string too_much = "That folder holds more than a skill should (1000 files or 64 MB).";

}  // namespace

// The target folder does not exist at first, so the first write also has to make both missing
// levels of it.
TEST(SkillEditing, WriteAtomicReplacesInOneStep) {
  TempFolder dir;
  const fs::path folder = dir.path / "made" / "here";
  ASSERT_TRUE(sk::write_atomic(folder, "SKILL.md", "one"));
  ASSERT_TRUE(sk::write_atomic(folder, "SKILL.md", "two"));
  EXPECT_EQ(read_file(folder / "SKILL.md"), "two");
  EXPECT_EQ(entries(folder), std::set<std::string>{"SKILL.md"});

  // A temporary that cannot be made keeps the old file and leaves nothing.
  const std::string temp = "." + std::string("SKILL.md.") + std::to_string(::getpid()) + ".next";
  // A folder with something in it sits exactly where the temporary file would go, so it can
  // neither be opened for writing nor unlinked like a file. The name has to match the one
  // write_atomic builds, process id included, or the third write would succeed.
  fs::create_directories(folder / temp / "x");
  auto failed = sk::write_atomic(folder, "SKILL.md", "three");
  ASSERT_FALSE(failed);
  // The error names the temporary path that failed, not the destination.
  EXPECT_EQ(failed.error().path, folder / temp);
  EXPECT_EQ(read_file(folder / "SKILL.md"), "two");
  // Clearing the obstacle first lets the listing show whether the failed write left anything else
  // behind.
  fs::remove_all(folder / temp);
  EXPECT_EQ(entries(folder), std::set<std::string>{"SKILL.md"});
}

TEST(SkillEditing, CreateMovesTheStagingFolderIntoPlaceWithoutReplacing) {
  TempFolder root;
  const fs::path skills = root.path / "Skills";
  auto made = sk::create(root.path, "beat", skill_text("beat"), std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, skills / "beat");
  EXPECT_EQ(read_file(skills / "beat" / "SKILL.md"), skill_text("beat"));
  EXPECT_EQ(entries(skills), std::set<std::string>{"beat"}) << "no staging folder is left";

  // An existing folder, even an empty one that a plain rename would replace,
  // or a file, is never replaced.
  fs::create_directory(skills / "empty");
  write_file(skills / "file", "x");
  for (const char* name : {"beat", "empty", "file"}) {
    auto again = sk::create(root.path, name, skill_text(name), std::nullopt);
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error(), "A skill folder named " + std::string(name) + " is already there.");
  }
  EXPECT_EQ(read_file(skills / "beat" / "SKILL.md"), skill_text("beat"));
  EXPECT_TRUE(fs::is_empty(skills / "empty"));
  EXPECT_EQ(entries(skills), (std::set<std::string>{"beat", "empty", "file"}));

  // A leftover staging folder of this process is cleared first.
  const fs::path leftover = skills / (".adding-fresh-" + std::to_string(::getpid()));
  // The leftover has the exact name this create will use for its staging. Without clearing it
  // first, junk would move into the finished skill along with SKILL.md.
  write_file(leftover / "junk", "x");
  ASSERT_TRUE(sk::create(root.path, "fresh", skill_text("fresh"), std::nullopt));
  EXPECT_EQ(entries(skills / "fresh"), std::set<std::string>{"SKILL.md"});
  EXPECT_FALSE(fs::exists(leftover));
}

// An add killed between its staging and its move leaves the staging folder
// under its process id; the next add removes it once that process is gone.
TEST(SkillEditing, AKilledAddsStagingGoesAtTheNextAdd) {
  TempFolder root;
  const fs::path skills = root.path / "Skills";
  fs::create_directories(skills);
  std::string dead;
  const pid_t pid = ::fork();
  // The child names the folder after its own id, then dies by SIGKILL, so no destructor runs in it
  // and the TempFolder it shares with the parent stays on disk.
  if (pid == 0) {
    ::mkdir((skills / (".adding-half-done-" + std::to_string(::getpid()))).c_str(), 0777);
    write_file(skills / (".adding-half-done-" + std::to_string(::getpid())) / "SKILL.md", "half");
    ::raise(SIGKILL);
    ::_exit(1);
  }
  // Reaping must come before the next create. A killed child that nobody has waited for is still a
  // zombie, and its process id still counts as existing.
  int status = 0;
  ::waitpid(pid, &status, 0);
  dead = ".adding-half-done-" + std::to_string(pid);
  // Makes sure the child got as far as staging; otherwise the later listing would pass without
  // anything having been removed.
  ASSERT_TRUE(fs::exists(skills / dead));
  // Another running process's add, and a link to elsewhere, stay.
  const std::string live = ".adding-busy-" + std::to_string(::getppid());
  // The parent of the test process is still running, so its id stands for another add in progress.
  fs::create_directory(skills / live);
  fs::create_directories(root.path / "elsewhere");
  write_file(root.path / "elsewhere" / "keep", "x");
  // The number is far above any process id Linux hands out, so no running process can be the
  // reason this entry stays. What protects it is being a link.
  fs::create_directory_symlink(root.path / "elsewhere", skills / ".adding-linked-999999999");

  ASSERT_TRUE(sk::create(root.path, "fresh", skill_text("fresh"), std::nullopt));
  EXPECT_EQ(entries(skills), (std::set<std::string>{"fresh", live, ".adding-linked-999999999"}));
  // Checks the far side of the link too, since a removal that followed it would have emptied the
  // folder it points to.
  EXPECT_TRUE(fs::exists(root.path / "elsewhere" / "keep"));
}

TEST(SkillEditing, CreateRefusesNamesThatAreNotSkillNames) {
  TempFolder root;
  fs::create_directories(root.path / "Skills");
  // With these names, "../escape" and "a/b" would land outside a direct child of Skills, while ""
  // and ".." mean Skills itself or its parent. "Ab" and "a--b" are harmless as paths but break the
  // naming rule.
  for (std::string_view name : {"../escape", "Ab", "", "a/b", "..", "a--b"}) {
    auto made = sk::create(root.path, name, skill_text("x"), std::nullopt);
    ASSERT_FALSE(made) << name;
    // The refusal is the text of bad_name itself, so both must agree on which names are bad;
    // dereferencing relies on bad_name returning a message for each name in the list.
    EXPECT_EQ(made.error(), *sk::bad_name(name));
  }
  EXPECT_TRUE(fs::is_empty(root.path / "Skills"));
  // Looks one level up as well, where "../escape" would have appeared.
  EXPECT_EQ(entries(root.path), std::set<std::string>{"Skills"});
}

TEST(SkillEditing, CopyTreeExcludesAndBudgets) {
  TempFolder dir;
  const fs::path source = dir.path / "source";
  write_file(source / "notes.txt", "n");
  write_file(source / ".DS_Store", "x");
  write_file(source / "._notes.txt", "x");
  write_file(source / ".git" / "HEAD", "x");
  write_file(source / "samples" / "a.wav", "aaaa");
  write_file(source / "samples" / "deeper" / "b.wav", "bb");
  // The byte 0xFF never occurs in UTF-8, so this file name is not valid text and the copy has to
  // leave the file out.
  write_file(source / std::string("bad\xFF"), "x");
  fs::create_symlink(source / "notes.txt", source / "link.txt");
  // The link points at the parent of source, so following it would lead back into source and also
  // into the target being filled.
  fs::create_directory_symlink(dir.path, source / "linked-folder");
  fs::permissions(source / "notes.txt", fs::perms(0750));

  const fs::path target = dir.path / "target";
  fs::create_directories(target);
  // The budget is passed by reference and counts down as files are copied, which lets one
  // allowance cover a whole tree.
  sk::Budget budget;
  ASSERT_TRUE(sk::copy_tree(source, target, budget));
  // Three regular files and their two folders come across. The clutter, the .git folder, both
  // links and the badly named file do not.
  EXPECT_EQ(tree(target), (std::set<std::string>{"notes.txt", "samples", "samples/a.wav", "samples/deeper",
                                                 "samples/deeper/b.wav"}));
  // Three files are taken from 1000, leaving 997; the two folders cost nothing.
  EXPECT_EQ(budget.files, 997u);
  // The copied files hold 1, 4 and 2 bytes, so 7 are taken from 67,108,864. Skipped files are not
  // charged.
  EXPECT_EQ(budget.bytes, 67'108'864u - 7);
  EXPECT_EQ(fs::status(target / "notes.txt").permissions() & fs::perms::all, fs::perms(0750));

  // One file too many, counted over subfolders.
  sk::Budget two{2, 1000};
  fs::remove_all(target);
  fs::create_directories(target);
  auto over = sk::copy_tree(source, target, two);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), too_much);

  // A file larger than the bytes left (a sparse file, quick to make).
  const fs::path big = dir.path / "big";
  fs::create_directories(big);
  { std::ofstream(big / "huge.wav"); }
  // One byte more than the 64 MB allowance of 67,108,864, so an off-by-one in the size check would
  // show.
  fs::resize_file(big / "huge.wav", 67'108'865);
  sk::Budget full;
  fs::path big_target = dir.path / "big-target";
  fs::create_directories(big_target);
  auto large = sk::copy_tree(big, big_target, full);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), too_much);

  auto missing = sk::copy_tree(dir.path / "none", target, budget);
  ASSERT_FALSE(missing);
  // Just the opening is compared, as the rest of the message is not fixed by this test.
  EXPECT_TRUE(missing.error().starts_with("VORN couldn't copy the skill's files: ")) << missing.error();
}

TEST(SkillEditing, ImportAFolder) {
  TempFolder root;
  const fs::path outside = root.path / "outside" / "groove";
  // The lower-case name is accepted on the way in and becomes SKILL.md in the imported folder.
  write_file(outside / "skill.md", skill_text("groove"));
  write_file(outside / ".DS_Store", "x");
  write_file(outside / "._skill.md", "x");
  write_file(outside / "samples" / "kick.wav", "kick");

  auto first = sk::import(root.path, outside);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, "groove");
  const fs::path folder = root.path / "Skills" / "groove";
  EXPECT_EQ(first->folder, folder);
  EXPECT_EQ(tree(folder), (std::set<std::string>{"SKILL.md", "samples", "samples/kick.wav"}));
  EXPECT_EQ(read_file(folder / "SKILL.md"), skill_text("groove"));

  // The same heading name again gets the next free name, written into the heading.
  auto second = sk::import(root.path, outside);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->name, "groove-2");
  EXPECT_EQ(read_file(root.path / "Skills" / "groove-2" / "SKILL.md"),
            "---\nname: groove-2\ndescription: Does a thing.\n---\nBody.\n");

  // The source here is the skill imported above. It has to be refused rather than given the next
  // free name, which would be groove-3.
  auto inside = sk::import(root.path, folder);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), "That skill is already in your skills folder.");
  EXPECT_EQ(entries(root.path / "Skills"), (std::set<std::string>{"groove", "groove-2"}));
}

TEST(SkillEditing, ImportRefusals) {
  TempFolder root;
  write_file(root.path / "in" / "groove.MD", skill_text("upper-md"));
  write_file(root.path / "in" / "groove.markdown", skill_text("markdown"));
  write_file(root.path / "in" / "broken.md", "---\nname: Bad Name\ndescription: d\n---\n");
  write_file(root.path / "in" / "empty" / "README.md", "x");
  fs::path crowded = root.path / "in" / "crowded";
  write_file(crowded / "SKILL.md", skill_text("crowded"));
  // These 1001 files and SKILL.md make 1002, over the limit of 1000. They are empty, so the byte
  // limit plays no part.
  for (int i = 0; i < 1001; ++i) write_file(crowded / ("f" + std::to_string(i)), "");

  auto md = sk::import(root.path, root.path / "in" / "groove.MD");
  ASSERT_TRUE(md) << md.error();
  // The name comes from the heading, not from the file name groove, and the extension is matched
  // without regard to case.
  EXPECT_EQ(md->name, "upper-md");
  EXPECT_EQ(entries(root.path / "Skills" / "upper-md"), std::set<std::string>{"SKILL.md"});

  struct Case {
    fs::path path;
    std::string error;
  };
  // The messages tell apart a wrong extension, a missing path, a folder without SKILL.md, a bad
  // heading and a folder over budget. README.md in the empty case shows that not just any .md file
  // makes a folder a skill.
  const Case cases[] = {
      {root.path / "in" / "groove.markdown", "A skill is a .md file, or a folder with a SKILL.md in it."},
      {root.path / "in" / "nothing.md", "VORN can't find that file."},
      {root.path / "in" / "empty", "That folder has no SKILL.md, so it isn't a skill."},
      {root.path / "in" / "broken.md", "VORN can't add it as a skill. " + *sk::bad_name("Bad Name")},
      {crowded, too_much},
  };
  for (const auto& c : cases) {
    auto imported = sk::import(root.path, c.path);
    ASSERT_FALSE(imported) << c.path;
    EXPECT_EQ(imported.error(), c.error) << c.path;
  }
  EXPECT_EQ(entries(root.path / "Skills"), std::set<std::string>{"upper-md"}) << "a failed import leaves nothing";
}

TEST(SkillEditing, CopyingSkills) {
  TempFolder root;
  // Nothing has been written to the root yet, so this copies a skill that comes with the program,
  // and the result is a user skill with a folder of its own.
  auto first = sk::copy(root.path, "drums-from-a-song");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, "drums-from-a-song-mine");
  EXPECT_EQ(first->title, "Build a drum groove, my version");
  EXPECT_FALSE(first->built_in);
  EXPECT_EQ(entries(*first->folder), std::set<std::string>{"SKILL.md"});
  auto second = sk::copy(root.path, "drums-from-a-song");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->name, "drums-from-a-song-mine-2");

  // A user skill's files come along; a long name still gives a valid one.
  const std::string long_name(62, 'l');
  write_file(root.path / "Skills" / long_name / "SKILL.md", skill_text(long_name));
  write_file(root.path / "Skills" / long_name / "extra.txt", "e");
  auto long_copy = sk::copy(root.path, long_name);
  ASSERT_TRUE(long_copy) << long_copy.error();
  // The 62 letters plus the five characters of "-mine" would make 67. The copy cuts the old name
  // to 59 so that the whole is 64 long.
  EXPECT_EQ(long_copy->name, std::string(59, 'l') + "-mine");
  EXPECT_EQ(entries(*long_copy->folder), (std::set<std::string>{"SKILL.md", "extra.txt"}));

  auto missing = sk::copy(root.path, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "VORN has no skill named \u201cnope\u201d. list_skills gives every skill's name.");
}

TEST(SkillEditing, RenameRewritesNameAndTitle) {
  // An absent title means the rename must leave the metadata as it is.
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> title;
    std::string result;
  };
  // Leading spaces, a carriage return and blank lines would expose a rename that parses and writes
  // out the whole text instead of editing just the heading.
  const std::string body = "\n  Body stays\r\n byte for byte.\n\n";
  // A name entry is replaced together with its continuation lines, or added right after the
  // opening dashes when there is none. A title takes the indent of the existing children, two
  // spaces if there are none, and is quoted when plain YAML would misread it, as with "a: b".
  const Case cases[] = {
      {"no metadata: appended", "---\nname: old\ndescription: d\n---\n" + body, "New title",
       "---\nname: new\ndescription: d\nmetadata:\n  title: New title\n---\n" + body},
      {"children indented by four", "---\nname: old\nmetadata:\n    icon: drums\n---\n" + body, "T",
       "---\nname: new\nmetadata:\n    title: T\n    icon: drums\n---\n" + body},
      {"an existing title and its continuation replaced",
       "---\nname: old\nmetadata:\n  # note\n  title: Old\n    more\n  say: s\n---\n" + body, "a: b",
       "---\nname: new\nmetadata:\n  # note\n  title: \"a: b\"\n  say: s\n---\n" + body},
      {"inline metadata replaced whole", "---\nname: old\nmetadata: {title: X, icon: keys}\n  x: y\ndescription: d\n---\n",
       "T", "---\nname: new\nmetadata:\n  title: T\ndescription: d\n---\n"},
      {"metadata with only a comment after the colon is a parent", "---\nmetadata: # c\n  title: Old\n---\n", "T",
       "---\nname: new\nmetadata: # c\n  title: T\n---\n"},
      {"name and its folded value replaced, no title", "---\nname: >\n  old\n  name\ndescription: d\n---\nB",
       std::nullopt, "---\nname: new\ndescription: d\n---\nB"},
      {"an indented name is no top-level entry", "---\nmeta:\n  name: x\n---\n", std::nullopt,
       "---\nname: new\nmeta:\n  name: x\n---\n"},
  };
  for (const auto& c : cases) {
    auto renamed = sk::rename(c.text, "new", c.title);
    ASSERT_TRUE(renamed) << c.what;
    EXPECT_EQ(*renamed, c.result) << c.what;
  }
  EXPECT_EQ(sk::rename("no heading", "new", std::nullopt).error(), "It has no skill heading.");
  // A valid name that other YAML readers would take for a bool stays text.
  EXPECT_EQ(*sk::rename("---\nname: x\n---\n", "true", std::nullopt), "---\nname: \"true\"\n---\n");
}

TEST(SkillEditing, Removable) {
  TempFolder root;
  // This text has no heading, so removal cannot depend on the skill being readable.
  write_file(root.path / "Skills" / "mine" / "SKILL.md", "broken");
  auto built_in = sk::removable(root.path, "master-my-song");
  ASSERT_FALSE(built_in);
  EXPECT_EQ(built_in.error(), "VORN's own skills can't be removed. Copy one to Yours to change it.");
  EXPECT_EQ(sk::removable(root.path, "mine"), root.path / "Skills" / "mine") << "broken skills can be removed";
  // Apart from "none", these names lead to the Skills folder itself when joined to it, so
  // accepting one would offer the user's whole collection for removal.
  for (std::string_view name : {"none", "../Skills", "mine/..", ""}) {
    auto missing = sk::removable(root.path, name);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error(), "You have no skill named \u201c" + std::string(name) + "\u201d.");
  }
}
