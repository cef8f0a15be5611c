#include "mcp/src/usage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/src/file_lock.h"
#include "core/src/skills/runs.h"
#include "test-support/src/hostile_files.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using json::Value;
using namespace vorn_mcp::usage;

struct Support : ::testing::Test {
  fs::path folder;
  void SetUp() override {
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
  EXPECT_EQ(clean(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(clean(" \x01\t\x7F \xC2\x85 "), std::nullopt);
  EXPECT_EQ(clean("  Claude\x07 Code  "), "Claude Code");
  EXPECT_EQ(keep_printable("ab\ncd", 3), "abc");
}

TEST_F(Support, InitializeKeepsTheSkillAndASkillKeepsTheClient) {
  note_skill_in(folder, "drums-from-a-song", "Build a drum groove");
  Value first = mark();
  EXPECT_EQ(first["client"], "an unnamed assistant");
  EXPECT_TRUE(first["version"].is_null());
  EXPECT_EQ(first["skill"]["name"], "drums-from-a-song");
  EXPECT_TRUE(vorn_core::skills::runs(folder).contains("drums-from-a-song"));

  note_in(folder, json::parse(R"({"clientInfo":{"name":"Agent","version":"2.1"}})").value());
  Value second = mark();
  std::vector<std::string> keys;
  for (auto it = second.begin(); it != second.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"client", "version", "at", "skill"}));
  EXPECT_EQ(second["client"], "Agent");
  EXPECT_EQ(second["version"], "2.1");
  EXPECT_EQ(second["skill"], first["skill"]);

  note_in(folder, Value::object());
  EXPECT_EQ(mark()["client"], "an unnamed assistant");
  EXPECT_FALSE(fs::exists(folder / (".assistant-used.json." + std::to_string(::getpid()))));
}

TEST_F(Support, AHeldLockTimesOutWithOneLineAndNoChange) {
  fs::create_directories(folder);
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

std::size_t temporaries(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    n += name.starts_with(".assistant-used.json.") || name.starts_with(".skill-runs.json.");
  }
  return n;
}

// Writers killed mid-write until one leaves a temporary behind.
std::size_t kill_writers(const fs::path& folder) {
  std::size_t left = 0;
  for (int i = 0; i < 400 && left == 0; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) note_skill_in(folder, "mix-a-song", "Mix a song");
    }
    ::usleep(static_cast<useconds_t>(300 + 200 * (i % 11)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    left = temporaries(folder);
  }
  return left;
}

TEST_F(Support, TemporariesOfKilledWritersGoAtTheNextWriteAndAtStart) {
  note_skill_in(folder, "mix-a-song", "Mix a song");
  ASSERT_GT(kill_writers(folder), 0u) << "no write was cut short";
  note_skill_in(folder, "mix-a-song", "Mix a song");
  EXPECT_EQ(temporaries(folder), 0u);
  EXPECT_EQ(mark()["skill"]["name"], "mix-a-song");

  ASSERT_GT(kill_writers(folder), 0u) << "no write was cut short";
  clear_stale(folder);
  EXPECT_EQ(temporaries(folder), 0u);
}

}  // namespace
