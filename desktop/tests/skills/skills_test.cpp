/*
 * Runs the skills commands as jobs against a temporary data folder and checks the JSON they answer
 * and what they leave on disk. A fixture supplies the folder, a fake shell for the file panel, a
 * runtime and an environment that keeps the Trash inside the temporary folder. Imported skills
 * live under Skills in the data folder, while their run times are kept apart from them and are
 * changed under a lock that other processes also take.
 */
#include "desktop/src/skills/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/src/skills/runs.h"
#include "desktop/src/settings/show.h"
#include "test-support/src/jq_keys.h"
#include "test-support/src/shell/fake_shell.h"
#include "test-support/src/shell/jobs.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/temp_folder.h"

namespace skills_test {

namespace fs = std::filesystem;
namespace sk = vorn_desktop::skills;
namespace store = vorn_core::skills;
using vorn_base::json::Value;
using vorn_test::read_file;
using vorn_test::write_file;

// The body has one part for each field a full read gives: a paragraph for the intro, numbered
// lines for the steps and a bullet for the notes. The description has two sentences because the
// summary takes only the first.
std::string skill_text(const std::string& name, const std::string& title) {
  return "---\nname: " + name + "\ndescription: A groove of mine. It swings.\nmetadata:\n  title: " + title +
         "\n---\nIntro text.\n\n1. First step\n2. Second step\n\n- a bullet\n";
}

using Env = vorn_test::ScopedEnv;

// The order of the members matters: root comes first because data and the XDG folder are built
// from it, and being first it is also destroyed last. The two QA variables are cleared so that
// removal takes the ordinary way to the Trash, which XDG_DATA_HOME places under root.
struct SkillsFixture {
  vorn_test::TempFolder root;
  fs::path data = root / "data";
  vorn_test::FakeShell fake;
  vorn_test::Clocked clocked;
  Env qa_dir{"VORN_DESKTOP_QA_DIR", std::nullopt};
  Env qa_trash{"VORN_DESKTOP_QA_TRASH", std::nullopt};
  Env xdg{"XDG_DATA_HOME", (root / "xdg").string()};

  sk::Answer wait(vorn_platform::tasks::Job<sk::Answer> job) {
    auto done = vorn_test::start(clocked.runtime, std::move(job));
    EXPECT_TRUE(vorn_test::settles(done));
    return done.get();
  }
  // Goes through the real import instead of writing into the data folder. Import may give a skill
  // another name when the wanted one is taken, so the path is built from the name it answers.
  fs::path own(const std::string& name, const std::string& title = "My Groove") {
    const fs::path source = root / "sources" / name;
    write_file(source / "SKILL.md", skill_text(name, title));
    auto added = sk::import(data, source);
    EXPECT_TRUE(added) << added.error();
    return data / "Skills" / (added ? added->name : name);
  }
};

TEST(SkillsPage, ListAndReadWithRunTimes) {
  SkillsFixture f;
  const fs::path folder = f.own("my-groove");
  // Run times are written while holding the store's lock, the same one the removal test has
  // another process hold.
  ASSERT_TRUE(store::locked(f.data, [&] { return store::set_run(f.data, "my-groove", 1234); }));
  auto listed = f.wait(sk::skills_list(f.clocked.runtime, f.data));
  ASSERT_TRUE(listed) << listed.error();
  // Five built-in skills come first and the user's own follows, which puts it at index 5.
  ASSERT_EQ(listed->size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*listed)[i]["builtIn"], true);
  const Value& mine = (*listed)[5];
  EXPECT_EQ(vorn_test::jq_keys(mine), R"(["name","title","summary","description","say","icon","builtIn","lastRun"])");
  EXPECT_EQ(mine["name"], "my-groove");
  EXPECT_EQ(mine["title"], "My Groove");
  EXPECT_EQ(mine["summary"], "A groove of mine");
  EXPECT_TRUE(mine["say"].is_null());
  EXPECT_EQ(mine["icon"], "spark");
  EXPECT_EQ(mine["lastRun"], 1234);
  EXPECT_TRUE((*listed)[0]["lastRun"].is_null());

  auto full = f.wait(sk::skill_read(f.clocked.runtime, f.data, "my-groove"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(vorn_test::jq_keys(*full), R"(["name","title","summary","description","say","icon","builtIn","lastRun",)"
                                       R"("intro","steps","notes","path"])");
  EXPECT_EQ((*full)["intro"], "Intro text.");
  EXPECT_EQ((*full)["steps"], vorn_base::json::parse(R"(["First step","Second step"])").value());
  EXPECT_EQ((*full)["notes"], vorn_base::json::parse(R"([{"kind":"bullet","text":"a bullet"}])").value());
  EXPECT_EQ((*full)["path"], (folder / "SKILL.md").string());
  auto built_in = f.wait(sk::skill_read(f.clocked.runtime, f.data, "drums-from-a-song"));
  ASSERT_TRUE(built_in);
  // A built-in skill has no path to show, while the user's own gives its SKILL.md.
  EXPECT_TRUE((*built_in)["path"].is_null());
  EXPECT_EQ(f.wait(sk::skill_read(f.clocked.runtime, f.data, "nope")).error(),
            "VORN has no skill named “nope”. list_skills gives every skill's name.");

  // Asking for the folder also makes it, even when the data folder itself doesn't exist yet.
  auto where = f.wait(sk::skills_folder(f.clocked.runtime, f.root / "fresh"));
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, (f.root / "fresh/Skills").string());
  EXPECT_TRUE(fs::is_directory(f.root / "fresh/Skills"));
}

TEST(SkillsPage, ChoosingImportingAndCopying) {
  SkillsFixture f;
  // Cancelling changes nothing.
  auto cancelled = f.wait(sk::skill_choose(f.clocked.runtime, f.fake, "main", f.data));
  // No answer was prepared for the panel, which counts as cancelling: a success with null and not
  // an error. The data folder isn't even created.
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_FALSE(fs::exists(f.data));

  // A chosen SKILL.md in any case brings its whole folder.
  const fs::path source = f.root / "src/groove";
  write_file(source / "Skill.MD", skill_text("groove", "Groove"));
  write_file(source / "notes.txt", "extra");
  // The answer must be prepared before the command opens the panel.
  f.fake.answer_open({source / "Skill.MD"});
  auto chosen = f.wait(sk::skill_choose(f.clocked.runtime, f.fake, "main", f.data));
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ((*chosen)["name"], "groove");
  EXPECT_TRUE(fs::exists(f.data / "Skills/groove/notes.txt"));

  // The same name again gets a free one; a path's SKILL.md comes alone.
  write_file(f.root / "src/again/SKILL.md", skill_text("groove", "Groove"));
  write_file(f.root / "src/again/notes.txt", "extra");
  auto imported = f.wait(sk::skill_import(f.clocked.runtime, f.data, f.root / "src/again/SKILL.md"));
  ASSERT_TRUE(imported) << imported.error();
  // The exact free name is left open; only that it differs from the one taken. The name in the
  // answer is then used to look for the copied files.
  EXPECT_NE((*imported)["name"], "groove");
  EXPECT_FALSE(fs::exists(f.data / "Skills" / (*imported)["name"].get<std::string>() / "notes.txt"));

  // A SKILL.md directly under the root stays a single file, since taking its folder would mean the
  // whole file system. Elsewhere the name must match in full, in any case, so other.md and
  // SKILL.md.bak are left as chosen.
  EXPECT_EQ(sk::chosen_source("/SKILL.md"), "/SKILL.md");
  EXPECT_EQ(sk::chosen_source("/a/b/skill.md"), "/a/b");
  EXPECT_EQ(sk::chosen_source("/a/b/other.md"), "/a/b/other.md");
  EXPECT_EQ(sk::chosen_source("/a/b/SKILL.md.bak"), "/a/b/SKILL.md.bak");

  auto copied = f.wait(sk::skill_copy(f.clocked.runtime, f.data, "drums-from-a-song"));
  ASSERT_TRUE(copied) << copied.error();
  // The copy belongs to the user, so it can be removed, which a built-in skill can't.
  EXPECT_EQ((*copied)["builtIn"], false);
  EXPECT_TRUE((*copied)["title"].get<std::string>().ends_with(", my version"));

  const auto panel = sk::choose_panel(f.fake, "main");
  EXPECT_EQ(panel.title, "Add a skill");
  EXPECT_EQ(panel.filter, (vorn_platform::shell::FileFilter{"Skill", {"md"}}));
  EXPECT_FALSE(panel.parent);  // no such window in this shell
}

TEST(SkillsPage, RevealAsksTheFileManagerOnceWithOneUri) {
  SkillsFixture f;
  const fs::path log = f.root / "gdbus.log";
  const fs::path gdbus = f.root / "gdbus";
  write_file(gdbus, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n");
  ::chmod(gdbus.c_str(), 0755);
  vorn_desktop::settings::set_file_manager_programs(gdbus, "/bin/false");
  auto built_in = f.wait(sk::skill_reveal(f.clocked.runtime, f.data, "drums-from-a-song"));
  ASSERT_TRUE(built_in);
  EXPECT_TRUE(built_in->is_null());
  // The log is made by the first run of the script, so its absence proves that a built-in skill
  // never reaches the file manager.
  EXPECT_FALSE(fs::exists(log));

  const fs::path folder = f.own("my-groove");
  ASSERT_TRUE(f.wait(sk::skill_reveal(f.clocked.runtime, f.data, "my-groove")));
  // The whole log is compared and the script appends to it, so a second call would show as extra
  // lines.
  EXPECT_EQ(read_file(log), "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
                            "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n['" +
                                vorn_desktop::settings::file_uri(folder / "SKILL.md") + "']\n\n");
  vorn_desktop::settings::set_file_manager_programs("/bin/false", "/bin/false");
  EXPECT_EQ(f.wait(sk::skill_reveal(f.clocked.runtime, f.data, "my-groove")).error(),
            "The file manager couldn't show that skill.");
  vorn_desktop::settings::set_file_manager_programs("/usr/bin/gdbus", "/usr/bin/gio");
}

TEST(SkillsPage, RemovalGoesToTheTrashAndClearsTheRunMark) {
  SkillsFixture f;
  EXPECT_EQ(f.wait(sk::skill_remove(f.clocked.runtime, f.data, "drums-from-a-song")).error(),
            "VORN's own skills can't be removed. Copy one to Yours to change it.");
  EXPECT_EQ(f.wait(sk::skill_remove(f.clocked.runtime, f.data, "nope")).error(), "You have no skill named “nope”.");

  const fs::path folder = f.own("my-groove");
  f.own("other", "Other");
  ASSERT_TRUE(store::locked(f.data, [&] { return store::set_run(f.data, "my-groove", 5); }));
  // A second skill with its own mark shows later that removal clears one entry and not the whole
  // record.
  ASSERT_TRUE(store::locked(f.data, [&] { return store::set_run(f.data, "other", 6); }));

  // A failed move keeps the folder and its run mark.
  write_file(f.root / "xdg/Trash", "not a folder");
  // A plain file stands where the Trash folder belongs, so the move can't be made.
  EXPECT_EQ(f.wait(sk::skill_remove(f.clocked.runtime, f.data, "my-groove")).error(),
            "Linux couldn't move the skill to the Trash. Nothing was removed.");
  EXPECT_TRUE(fs::exists(folder / "SKILL.md"));
  EXPECT_EQ(store::runs(f.data).count("my-groove"), 1u);
  fs::remove(f.root / "xdg/Trash");

  // The mark is cleared under the lock vorn-mcp holds while it records.
  // The holder makes a file once it has the lock, so the removal starts
  // against a lock held for two seconds more.
  const fs::path held = f.root / "held";
  const std::string holder = "flock " + vorn_test::quoted(store::runs_lock_file(f.data)) +
                             " sh -c 'touch \"$1\"; sleep 2' sh " + vorn_test::quoted(held) + " &";
  ASSERT_TRUE(vorn_test::shell(holder));
  // The holder runs in the background, so the test waits for its file, for at most 2000 tries of 5
  // ms, about ten seconds.
  for (int i = 0; i < 2000 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(held));
  const auto began = std::chrono::steady_clock::now();
  auto removed = f.wait(sk::skill_remove(f.clocked.runtime, f.data, "my-groove"));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(removed) << removed.error();
  // The bound is one second although the lock is held for two, because part of that time passes
  // before the file is noticed and the clock is read.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(store::runs(f.data), (store::Runs{{"other", 6}}));
  // Asks the system's own trash tool, under the same XDG_DATA_HOME, so the folder must be listed
  // with its old path and not just be gone.
  const std::string listed = vorn_test::output_of("XDG_DATA_HOME=" + vorn_test::quoted(f.root / "xdg") + " trash-list");
  EXPECT_NE(listed.find(folder.string()), std::string::npos) << listed;
}

TEST(SkillsPage, AQaRunMovesIntoItsTrashFolder) {
  SkillsFixture f;
  const fs::path folder = f.own("my-groove");
  const fs::path qa = f.root / "qa-trash";
  // Takes the name in the trash folder beforehand, so the removed skill has to move in as
  // my-groove 2 and may not merge with what is there.
  write_file(qa / "my-groove/taken", "");
  // These guards override the cleared values of the fixture. Being declared later they are undone
  // first, so the fixture's own guards then restore what was set before the test.
  Env dir("VORN_DESKTOP_QA_DIR", (f.root / "qa").string());
  Env trash("VORN_DESKTOP_QA_TRASH", qa.string());
  ASSERT_TRUE(f.wait(sk::skill_remove(f.clocked.runtime, f.data, "my-groove")));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(qa / "my-groove 2/SKILL.md"));
}

}  // namespace skills_test
