#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sys/stat.h>
#include <vector>

#include "base/src/json.h"
#include "mcp/tests/run_program.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using vorn_mcp_test::run_program;

struct Folder {
  fs::path root;
  explicit Folder(std::string name) {
    root = fs::path(VORN_TEST_BINARY_DIR) / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~Folder() { fs::remove_all(root); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", root.string()}, {"VORN_MCP_SCRATCH_DIR", (root / "scratch").string()}};
  }
};

TEST(McpProgram, ServesOverPipesAndExitsWhenInputCloses) {
  Folder home("program");
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
      "\"clientInfo\":{\"name\":\"  pipe\\u0007 test \",\"version\":\"9\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}\n";
  auto ran = run_program({}, input, home.env());
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  std::vector<json::Value> replies;
  std::size_t start = 0;
  while (start < ran.out.size()) {
    std::size_t end = ran.out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto value = json::parse(ran.out.substr(start, end - start));
    ASSERT_TRUE(value) << ran.out;
    EXPECT_EQ(value->begin().key(), "jsonrpc");
    replies.push_back(*value);
    start = end + 1;
  }
  ASSERT_EQ(replies.size(), 3u) << ran.out;
  std::map<std::string, json::Value> by_id;
  for (const auto& r : replies) by_id[json::dump(r["id"])] = r;
  EXPECT_EQ(by_id["1"]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(by_id["2"]["result"]["tools"].size(), 4u);
  EXPECT_EQ(json::dump(by_id["\"p\""]["result"]), "{}");

  auto mark = json::parse(
      [&] {
        std::ifstream in(home.root / "Library/Application Support/VORN/assistant-used.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }());
  ASSERT_TRUE(mark);
  EXPECT_EQ((*mark)["client"], "pipe test");
  EXPECT_EQ((*mark)["version"], "9");

  struct stat st {};
  ASSERT_EQ(::lstat((home.root / "scratch/renders").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A server killed mid-write left temporaries; another server has just
// answered with a render larger than the cap. A fresh server's start-up
// prune removes the dead writers' files and the old render, not the new one.
TEST(McpProgram, StartUpPruneClearsDeadWritersAndSparesFreshRenders) {
  Folder home("start-prune");
  const fs::path renders = home.root / "scratch" / "renders";
  fs::create_directories(renders);
  fs::permissions(home.root / "scratch", fs::perms(0700));
  fs::permissions(renders, fs::perms(0700));
  const std::string dead = std::to_string(vorn_mcp_test::dead_pid());
  const auto write = [&](const std::string& name, std::size_t bytes, long age) {
    std::ofstream(renders / name, std::ios::binary) << std::string(bytes, 'x');
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age);
    fs::last_write_time(renders / name, when);
  };
  write("glass-1.wav." + dead + ".tmp", 100, 2);
  write("glass-2." + dead + ".tmp", 100, 2);
  write("theirs.wav", 2 * 1'048'576, 5);
  write("old.wav", 100, 600);
  auto ran = run_program({"--scratch-cap-mib", "1"}, "", home.env());
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(renders)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"theirs.wav"});
}

TEST(McpProgram, RefusesAScratchFolderOthersCanReach) {
  Folder home("shared-scratch");
  fs::path shared = home.root / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0755));
  auto ran = run_program({"--scratch", shared.string()}, "", home.env());
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "vorn-mcp: the scratch folder " + shared.string() +
                         " is not a private folder of this user; give --scratch\n");

  fs::path link = home.root / "link";
  fs::create_directories(home.root / "private");
  fs::permissions(home.root / "private", fs::perms(0700));
  fs::create_directory_symlink(home.root / "private", link);
  ran = run_program({"--scratch", link.string()}, "", home.env());
  EXPECT_EQ(ran.status, 2);
}

}  // namespace
