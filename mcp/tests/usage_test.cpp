/*
 * Checks the record of the assistant last seen and the skill it last asked for, kept as JSON in
 * assistant-used.json inside a folder private to the test process. The fixture clears that folder
 * around each test and reads the file back through mark(), so the expectations are about what
 * reached the disk. Notes made by client and by skill update one shared file, and must carry over
 * each other's part. Further tests cover a held lock, odd things sitting at the file's path, and
 * temporaries left by writers that have died.
 */
#include "mcp/src/usage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/src/file_lock.h"
#include "core/src/skills/runs.h"
#include "test-support/src/program/run_program.h"
#include "test-support/src/hostile_files.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using json::Value;
using namespace vorn_mcp::usage;

struct Support : ::testing::Test {
  fs::path folder;
  void SetUp() override {
    // The process id keeps parallel runs apart. The folder is removed but not created here, so a
    // first note must be able to create it; tests that place files beforehand create it
    // themselves.
    folder = fs::path(VORN_TEST_BINARY_DIR) / ("support-" + std::to_string(::getpid()));
    fs::remove_all(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  Value mark() {
    std::ifstream in(folder / "assistant-used.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.back(), '\n');
    auto v = json::parse(text);
    return v ? *v : Value();
  }
};

TEST(McpUsage, Cleaning) {
  // Input of 100 bytes is cut to 80. Control characters go, including the two-byte U+0085, and
  // text with nothing left becomes nullopt instead of an empty name.
  EXPECT_EQ(clean(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(clean(" \x01\t\x7F \xC2\x85 "), std::nullopt);
  EXPECT_EQ(clean("  Claude\x07 Code  "), "Claude Code");
  // The limit counts kept characters: the newline is dropped without using up one of the three, so
  // "c" still fits.
  EXPECT_EQ(keep_printable("ab\ncd", 3), "abc");
}

TEST_F(Support, InitializeKeepsTheSkillAndASkillKeepsTheClient) {
  // The skill is noted before a client has introduced itself, so the mark gets a placeholder
  // client and a null version.
  note_skill_in(folder, "drums-from-a-song", "Build a drum groove");
  Value first = mark();
  EXPECT_EQ(first["client"], "an unnamed assistant");
  EXPECT_TRUE(first["version"].is_null());
  EXPECT_EQ(first["skill"]["name"], "drums-from-a-song");
  EXPECT_TRUE(vorn_core::skills::runs(folder).contains("drums-from-a-song"));

  note_in(folder, json::parse(R"({"clientInfo":{"name":"Agent","version":"2.1"}})").value());
  Value second = mark();
  // Key order is part of the expectation: the skill stays last even though it was written first.
  std::vector<std::string> keys;
  for (auto it = second.begin(); it != second.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"client", "version", "at", "skill"}));
  EXPECT_EQ(second["client"], "Agent");
  EXPECT_EQ(second["version"], "2.1");
  EXPECT_EQ(second["skill"], first["skill"]);

  note_in(folder, Value::object());
  EXPECT_EQ(mark()["client"], "an unnamed assistant");
  // The writer's temporary carries its process id and must be gone once the mark is in place.
  EXPECT_FALSE(fs::exists(folder / (".assistant-used.json." + std::to_string(::getpid()))));
}

TEST_F(Support, AHeldLockTimesOutWithOneLineAndNoChange) {
  fs::create_directories(folder);
  // The mark is guarded by the same lock file as the skill runs, so holding that one blocks the
  // note. `held` has to live to the end of the test.
  auto held = vorn_base::file_lock::acquire(vorn_core::skills::runs_lock_file(folder));
  ASSERT_TRUE(held);
  // flock locks belong to the open file, so a second open in this process waits too.
  ::testing::internal::CaptureStderr();
  note_in(folder, Value::object());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("vorn-mcp: could not record this assistant in " + folder.string() + ": ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(folder / "assistant-used.json"));
}

// Nothing a careless user leaves as the mark is read through or waited on; the
// next note replaces it with a clean mark, or says on one line why it cannot.
TEST_F(Support, AHostileMarkReadsAsNoneAndIsReplaced) {
  for (const auto kind : vorn_test::hostile_kinds) {
    SCOPED_TRACE(vorn_test::hostile_name(kind));
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_TRUE(vorn_test::place_hostile(folder / "assistant-used.json", kind));
    EXPECT_FALSE(read(folder));
    ::testing::internal::CaptureStderr();
    note_in(folder, Value::object());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A folder at the mark's path is the one kind that cannot be replaced, so it must produce the
    // error line.
    if (kind == vorn_test::Hostile::folder) {
      EXPECT_EQ(err.rfind("vorn-mcp: could not record this assistant in " + folder.string() + ": ", 0), 0u) << err;
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(mark()["client"], "an unnamed assistant");
    }
  }
}

}  // namespace

namespace {

std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".assistant-used.json.") || name.starts_with(".skill-runs.json.")) out.push_back(name);
  }
  // Directory iteration has no fixed order; sorting lets the result be compared with lists written
  // in name order.
  std::sort(out.begin(), out.end());
  return out;
}

// What dead writers left goes at the next write and at start; a live
// writer's temporary stays. (The real server killed mid-write is in the
// program tests.)
TEST_F(Support, TemporariesOfDeadWritersGoAtTheNextWriteAndAtStart) {
  const std::string dead = std::to_string(vorn_test::dead_pid());
  // The parent process is waiting on this test, so its id belongs to a live process other than the
  // writer.
  const std::string live = std::to_string(::getppid());
  const std::vector<std::string> left_by_dead{".assistant-used.json." + dead, ".skill-runs.json." + dead + ".next"};
  const std::vector<std::string> alive{".assistant-used.json." + live, ".skill-runs.json." + live + ".next"};
  const auto place = [&](const std::vector<std::string>& names) {
    for (const std::string& name : names) std::ofstream(folder / name) << "{";
  };
  fs::create_directories(folder);
  place(left_by_dead);
  place(alive);
  // One skill note writes both the mark and the runs file, so it must clear dead writers'
  // temporaries of both families, with or without the ".next" ending.
  note_skill_in(folder, "mix-a-song", "Mix a song");
  EXPECT_EQ(temporaries(folder), alive);
  EXPECT_EQ(mark()["skill"]["name"], "mix-a-song");

  place(left_by_dead);
  clear_stale(folder);
  EXPECT_EQ(temporaries(folder), alive);
}

}  // namespace
