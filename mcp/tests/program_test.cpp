/*
 * Runs the server as a child process, feeds it JSON-RPC lines on standard input and judges it by
 * its exit status, its two output streams and the files it leaves. Each test has a Folder whose
 * env() points the child's home and scratch paths into the test build, so servers share state on
 * disk only when they start in the same folder. Closing the input is what ends a server normally.
 * The kill test cannot wait for that: it starts servers through start_program and watches the data
 * folder to choose the moment of the signal.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/src/file_lock.h"
#include "base/src/json.h"
#include "core/src/skills/runs.h"
#include "test-support/src/program/run_program.h"
#include "test-support/src/folder_watch.h"
#include "test-support/src/hostile_files.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using vorn_test::run_program;

struct Folder {
  fs::path root;
  explicit Folder(std::string name) {
    // The process id keeps test programs that run at the same time apart. Ids come round again, so
    // a leftover folder of that name is removed before use.
    root = fs::path(VORN_TEST_BINARY_DIR) / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~Folder() { fs::remove_all(root); }
  std::map<std::string, std::string> env() const {
    // The empty XDG_DATA_HOME masks one set in the tester's session, so the data lands in
    // .local/share under this home, where the first test reads the usage mark.
    return {{"HOME", root.string()}, {"XDG_DATA_HOME", ""}, {"VORN_MCP_SCRATCH_DIR", (root / "scratch").string()}};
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
    // A reply must end in a newline; a cut-off last line fails here and is not quietly dropped.
    ASSERT_NE(end, std::string::npos);
    auto value = json::parse(ran.out.substr(start, end - start));
    ASSERT_TRUE(value) << ran.out;
    EXPECT_EQ(value->begin().key(), "jsonrpc");
    replies.push_back(*value);
    start = end + 1;
  }
  // Four messages go in and three replies come out, because a JSON-RPC notification gets none.
  ASSERT_EQ(replies.size(), 3u) << ran.out;
  std::map<std::string, json::Value> by_id;
  // Replies are looked up by id, so their order does not matter. Dumping the id keeps its JSON
  // type: the number 1 becomes 1, while the string p keeps its quotes.
  for (const auto& r : replies) by_id[json::dump(r["id"])] = r;
  EXPECT_EQ(by_id["1"]["result"]["protocolVersion"], "2025-06-18");
  // Adding or removing a tool changes this count as well as the list of names in render_test.cpp.
  EXPECT_EQ(by_id["2"]["result"]["tools"].size(), 33u);
  EXPECT_EQ(json::dump(by_id["\"p\""]["result"]), "{}");

  auto mark = json::parse(
      [&] {
        std::ifstream in(home.root / ".local/share/VORN/assistant-used.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }());
  ASSERT_TRUE(mark);
  // The name was sent with outer blanks and a control character; the mark holds it trimmed and
  // with that character gone.
  EXPECT_EQ((*mark)["client"], "pipe test");
  EXPECT_EQ((*mark)["version"], "9");

  struct stat st {};
  // lstat does not follow links, so a link in place of the folder would show its own mode.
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
  // The server refuses a scratch folder that others can reach, so the modes are set here and not
  // left to the umask.
  fs::permissions(home.root / "scratch", fs::perms(0700));
  fs::permissions(renders, fs::perms(0700));
  const std::string dead = std::to_string(vorn_test::dead_pid());
  const auto write = [&](const std::string& name, std::size_t bytes, long age) {
    // The stream is a temporary that closes at the end of this statement. The file time is set
    // after that, or the write would reset it to now.
    std::ofstream(renders / name, std::ios::binary) << std::string(bytes, 'x');
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age);
    fs::last_write_time(renders / name, when);
  };
  // The two temporaries are 2 s old, younger than the render that must stay, so it is the dead
  // process id in their names and not their age that condemns them. The 2 MiB render alone exceeds
  // the 1 MiB cap and is spared at 5 s old; old.wav, at 600 s, is not.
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

// A FIFO, a link to /dev/zero or a gigabyte where the usage mark and the skill
// runs belong, and a 256 KB skill whose quote never closes: every request is
// answered, the files are replaced by clean ones and the lock is free after.
TEST(McpProgram, AnswersOverAHostileDataFolder) {
  for (const auto kind : {vorn_test::Hostile::fifo, vorn_test::Hostile::link_to_zero, vorn_test::Hostile::gigabyte}) {
    SCOPED_TRACE(vorn_test::hostile_name(kind));
    Folder home("hostile");
    const fs::path data = home.root / "data";
    fs::create_directories(data / "Skills" / "long");
    ASSERT_TRUE(vorn_test::place_hostile(data / "assistant-used.json", kind));
    ASSERT_TRUE(vorn_test::place_hostile(data / "skill-runs.json", kind));
    {
      // The inner block closes the stream, so the skill is fully on disk before the server starts.
      std::ofstream skill(data / "Skills" / "long" / "SKILL.md", std::ios::binary);
      skill << "---\nname: long\ndescription: \"never closed\n";
      for (std::size_t size = 40; size < 256 * 1024 - 64; size += 20) skill << "  words of the value\n";
      skill << "---\nbody\n";
    }
    auto env = home.env();
    env["VORN_DESKTOP_DATA_DIR"] = data.string();
    const std::string input =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"get_skill\","
        "\"arguments\":{\"name\":\"drums-from-a-song\"}}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"prompts/list\"}\n";
    auto ran = run_program({}, input, env);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, "");
    std::map<std::string, json::Value> by_id;
    std::size_t start = 0;
    while (start < ran.out.size()) {
      const std::size_t end = ran.out.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      auto value = json::parse(ran.out.substr(start, end - start));
      ASSERT_TRUE(value) << ran.out;
      by_id[json::dump((*value)["id"])] = *value;
      start = end + 1;
    }
    // A JSON-RPC failure would carry "error" in place of "result", so this asks for real answers
    // and not just replies.
    for (const std::string id : {"1", "2", "3", "4"}) EXPECT_TRUE(by_id[id].contains("result")) << id << ": " << ran.out;
    EXPECT_TRUE(vorn_core::skills::runs(data).contains("drums-from-a-song"));
    // A wait of zero milliseconds means the lock must be free at once; one still held fails here.
    EXPECT_TRUE(vorn_base::file_lock::acquire_for(vorn_core::skills::runs_lock_file(data), std::chrono::milliseconds(0)));
  }
}

std::vector<std::string> data_temporaries(const fs::path& data) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".assistant-used.json.") || name.starts_with(".skill-runs.json.")) out.push_back(name);
  }
  return out;
}

// The server killed 100 times while it answers get_skill, each time at a
// moment its own writes reach (the skill runs' or the mark's temporary made,
// or closed before its rename), in its first, second or third call: a start
// and every write clear what the killed servers left, so only the last one's
// temporary is ever there; both files are always whole; the next start
// leaves none.
TEST(McpProgram, ServersKilledDuringGetSkillLeaveNoTemporaryAfterTheNextStart) {
  Folder home("skill-kills");
  const fs::path data = home.root / "data";
  fs::create_directories(data);
  auto env = home.env();
  env["VORN_DESKTOP_DATA_DIR"] = data.string();
  std::string requests =
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
  for (int id = 1; id <= 40; ++id) {
    requests += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                ",\"method\":\"tools/call\",\"params\":{\"name\":\"get_skill\",\"arguments\":{\"name\":"
                "\"drums-from-a-song\"}}}\n";
  }
  ASSERT_LT(requests.size(), 65536u);  // all of it fits the pipe: written at once
  // The watch is in place before the first server starts, so no creation or close can slip by
  // unseen.
  vorn_test::FolderWatch watch(data);
  ASSERT_TRUE(watch.ok());
  int cut_short = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    int input = -1;
    const pid_t server = vorn_test::start_program(env, input);
    ASSERT_EQ(::write(input, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    const std::string pid = std::to_string(server);
    // File, event and call number change at different speeds, so 12 rounds cover the 12
    // combinations. Round 7 is odd, which picks the mark; 7 / 2 is 3, so the close; 7 / 4 is 1, so
    // the second write.
    const std::string mine = round % 2 ? ".assistant-used.json." + pid : ".skill-runs.json." + pid + ".next";
    const std::uint32_t moment = (round / 2) % 2 ? IN_CLOSE_WRITE : IN_CREATE;
    const int writes_before = (round / 4) % 3;
    int writes = 0;
    const bool reached = watch.wait(
        [&](std::uint32_t mask, std::string_view name) {
          if (name != mine) return false;
          // Counting creations numbers the writes, so a close event belongs to the write whose
          // creation was counted last.
          if (mask & IN_CREATE) ++writes;
          return writes > writes_before && (mask & moment) != 0;
        },
        std::chrono::minutes(2));
    ::kill(server, SIGKILL);
    ::close(input);
    int status = 0;
    // Waiting for the child to be gone means nothing still writes while the folder is read. The
    // check on the moment comes after it, so a failed round leaves no server running.
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    ASSERT_TRUE(reached) << "the server never reached its moment; status " << status;

    const auto left = data_temporaries(data);
    for (const std::string& name : left) {
      // A name with another process id would mean that neither this server's start nor its writes
      // cleared what an earlier one left.
      ASSERT_TRUE(name == ".assistant-used.json." + pid || name == ".skill-runs.json." + pid + ".next")
          << name << " outlived a start or a write";
    }
    cut_short += left.empty() ? 0 : 1;
    for (const char* file : {"assistant-used.json", "skill-runs.json"}) {
      // A server killed in an early round may not have finished a first write, so a missing file
      // is fine; a partial one is not.
      if (!fs::exists(data / file)) continue;
      std::ifstream in(data / file);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(json::parse(text)) << file << ": " << text;
    }
  }
  // If each server had managed its rename before the signal landed, the loop would have tested no
  // clean-up at all.
  ASSERT_GT(cut_short, 0) << "no write was cut short";
  auto ran = run_program({}, "", env);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(data_temporaries(data), std::vector<std::string>{});
  EXPECT_TRUE(vorn_core::skills::runs(data).contains("drums-from-a-song"));
  RecordProperty("cut_short", cut_short);
}

TEST(McpProgram, RefusesAScratchFolderOthersCanReach) {
  Folder home("shared-scratch");
  fs::path shared = home.root / "shared";
  fs::create_directories(shared);
  // Mode 0755 lets other users list and read the folder, which is enough for the server to refuse
  // it with status 2 and nothing on standard output.
  fs::permissions(shared, fs::perms(0755));
  auto ran = run_program({"--scratch", shared.string()}, "", home.env());
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "vorn-mcp: the scratch folder " + shared.string() +
                         " is not a private folder of this user; give --scratch\n");

  fs::path link = home.root / "link";
  fs::create_directories(home.root / "private");
  fs::permissions(home.root / "private", fs::perms(0700));
  // The target is private and would do if named directly; the link in its place is what gets
  // refused.
  fs::create_directory_symlink(home.root / "private", link);
  ran = run_program({"--scratch", link.string()}, "", home.env());
  EXPECT_EQ(ran.status, 2);
}

}  // namespace
