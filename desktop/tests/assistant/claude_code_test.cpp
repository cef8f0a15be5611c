/*
 * Exercises finding the claude tool, running it to add or remove the vorn entry, and reading the
 * outcome back from .claude.json. CodeFixture points HOME, PATH and SHELL into a temporary folder,
 * where a Python script acts as the tool and a small shell script as the login shell. A test picks
 * the tool's behaviour through the "claude-mode" file and reads its runs from "claude-calls". The
 * environment, the remembered shell path and the time limit belong to the whole process, so the
 * fixture has to reset them between tests. The last tests check that paths are quoted so that a
 * shell reads them as one word.
 */
#include "desktop/src/assistant/claude_code.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/settings/shell_word.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/temp_folder.h"

namespace claude_code_test {

namespace fs = std::filesystem;
namespace as = vorn_desktop::assistant;
using namespace std::chrono_literals;
using vorn_test::read_file;
using vorn_test::write_file;

// Claude Code's tool as far as VORN relies on it: `mcp add|remove --scope
// user vorn` editing the home folder's ".claude.json", with the failures a
// test asks for in "claude-mode".
constexpr const char* fake_claude = R"(#!/usr/bin/python3
import json, os, subprocess, sys, time
home = os.environ["HOME"]
path = os.path.join(home, ".claude.json")
try:
    mode = open(os.path.join(home, "claude-mode")).read().strip()
except FileNotFoundError:
    mode = "ok"
args = sys.argv[1:]
with open(os.path.join(home, "claude-calls"), "a") as log:
    log.write(" ".join(args) + "\n")
def load():
    try:
        return json.load(open(path))
    except FileNotFoundError:
        return {}
def save(d):
    json.dump(d, open(path, "w"), indent=2)
if mode == "hang":
    time.sleep(120)
if mode == "grandchild":
    child = subprocess.Popen(["sleep", "30"])
    open(os.path.join(home, "grandchild"), "w").write(str(child.pid))
fail = {"blank-stderr": ("   \n\n", "first\nexplained here\n\n"), "silent": ("", ""),
        "long": ("x" * 300 + "\n", ""), "crlf": ("one\r\n  two  \r\n\r\n", "")}
if mode in fail:
    sys.stderr.write(fail[mode][0]); sys.stdout.write(fail[mode][1]); sys.exit(1)
if args[:5] == ["mcp", "remove", "--scope", "user", "vorn"]:
    d = load()
    servers = d.get("mcpServers", {})
    if mode == "keep" or "vorn" not in servers:
        sys.exit(0 if mode == "keep" else 1)
    del servers["vorn"]
    save(d)
    sys.exit(0)
if args[:6] == ["mcp", "add", "--scope", "user", "vorn", "--"]:
    if mode == "fail-new" and "VORN.app" in args[6]:
        print("Invalid server", file=sys.stderr); sys.exit(1)
    if mode == "fail-every-add":
        print("Invalid server", file=sys.stderr); sys.exit(1)
    d = load()
    d.setdefault("mcpServers", {})["vorn"] = {"type": "stdio", "command": args[6], "args": args[7:], "env": {}}
    if mode != "lose":
        save(d)
    sys.exit(0)
sys.exit(2)
)";

using Env = vorn_test::ScopedEnv;

// Sets the execute bits as well, since the lookup passes over a file that cannot be executed.
void executable(const fs::path& file, std::string_view text) {
  write_file(file, text);
  ::chmod(file.c_str(), 0755);
}

// A login shell that greets, then prints the markers around `search`, and
// counts its runs.
std::string shell_script(const fs::path& counter, const std::string& search) {
  // The greeting holds part of the marker and the last line holds a whole one, so a reader that
  // searches loosely would pick up the wrong text. Both values stand in single quotes and must not
  // contain one.
  return "#!/bin/sh\necho run >> '" + counter.string() + "'\necho 'Welcome __VORN'\nprintf '\\n__VORN_PATH__%s__VORN_PATH__\\n' '" +
         search + "'\necho '__VORN_PATH__ bye'\n";
}

// Home is declared first because the other members are built from it, and it is therefore
// destroyed last, after the environment members.
struct CodeFixture {
  vorn_test::TempFolder home;
  fs::path bin = home / "tools/bin";
  fs::path server = home / "VORN.app/Contents/MacOS/vorn-mcp";
  as::Places places = as::Places::make(home.path, home / "data", std::nullopt, std::nullopt, std::nullopt);
  Env home_env{"HOME", home.path.string()};
  // The system folders stay so that python3, jq and sh can run. The tool's own folder is left out
  // until on_path adds it.
  Env path_env{"PATH", "/usr/bin:/bin"};
  Env shell_env{"SHELL", std::nullopt};
  fs::path shell = home / "login-shell";
  fs::path runs = home / "shell-runs";

  CodeFixture() {
    // The login shell adds nothing unless a test says so.
    set_shell_path("/nowhere");
    as::forget_shell_path();
  }
  // A short limit set by one test, such as 300ms, or a remembered search path would otherwise
  // carry over into the next test.
  ~CodeFixture() {
    as::forget_shell_path();
    as::set_claude_limit(as::claude_limit);
  }
  // The result of asking the login shell is remembered, so it has to be forgotten after each
  // change, or shell_path would go on giving the earlier answer.
  void set_shell_path(const std::string& search) {
    executable(shell, shell_script(runs, search));
    ::setenv("SHELL", shell.c_str(), 1);
    as::forget_shell_path();
  }
  void install(const fs::path& folder) { executable(folder / "claude", fake_claude); }
  void on_path() {
    install(bin);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // The tool reads this file at each start, so the mode can change between two calls in one test.
  // Without the file it behaves normally.
  void mode(std::string_view m) { write_file(home / "claude-mode", m); }
  // Holds one line per run, the arguments joined by spaces. The log only grows, so a test removes
  // it before a step whose runs it wants to see alone.
  std::string calls() { return read_file(home / "claude-calls"); }
  // Counts the lines the login shell script appended. If it never ran there is no file, and the
  // count is 0.
  int shell_runs() {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

TEST(ClaudeCode, LocatingTheTool) {
  {
    CodeFixture f;
    EXPECT_EQ(as::locate_claude(f.home.path), std::nullopt);
    f.on_path();
    EXPECT_EQ(as::locate_claude(f.home.path), f.bin / "claude");
  }
  {
    // Only the login shell's PATH has it: found through the markers, the
    // greeting around them ignored.
    CodeFixture f;
    f.install(f.home / "shell-only");
    f.set_shell_path("/first:" + (f.home / "shell-only").string() + ":relative");
    // The text between the markers comes back as it was printed, the relative folder included.
    // Dropping such parts is left to split_path.
    EXPECT_EQ(as::shell_path(), "/first:" + (f.home / "shell-only").string() + ":relative");
    EXPECT_EQ(as::locate_claude(f.home.path), f.home / "shell-only/claude");
  }
  {
    // Node versions: the folder name last in byte order wins.
    CodeFixture f;
    // Byte order compares character by character, so "v9.11.2" comes before "v22.1.0" in the
    // search because '9' is greater than '2'. At first v9 has a bin folder but no tool and is
    // passed over.
    for (const char* v : {"v18.19.0", "v20.11.1", "v22.1.0", "v9.11.2"}) {
      fs::create_directories(f.home / ".nvm/versions/node" / v / "bin");
    }
    f.install(f.home / ".nvm/versions/node/v22.1.0/bin");
    f.install(f.home / ".nvm/versions/node/v20.11.1/bin");
    EXPECT_EQ(as::locate_claude(f.home.path), f.home / ".nvm/versions/node/v22.1.0/bin/claude");
    f.install(f.home / ".nvm/versions/node/v9.11.2/bin");
    EXPECT_EQ(as::locate_claude(f.home.path), f.home / ".nvm/versions/node/v9.11.2/bin/claude");
    const auto dirs = as::known_dirs(f.home.path);
    // Twelve fixed folders come first, then the four Node versions at 12 to 15, from v9 down to
    // v18. They are listed whether or not they hold the tool.
    ASSERT_EQ(dirs.size(), 16u);
    EXPECT_EQ(dirs[6], f.home / ".local/share/pnpm");
    EXPECT_EQ(dirs[10], "/home/linuxbrew/.linuxbrew/bin");
    EXPECT_EQ(dirs[12], f.home / ".nvm/versions/node/v9.11.2/bin");
    EXPECT_EQ(dirs[15], f.home / ".nvm/versions/node/v18.19.0/bin");
    // A file that is not executable is no tool.
    ::chmod((f.home / ".nvm/versions/node/v9.11.2/bin/claude").c_str(), 0644);
    EXPECT_EQ(as::locate_claude(f.home.path), f.home / ".nvm/versions/node/v22.1.0/bin/claude");
  }
}

TEST(ClaudeCode, TheLoginShellAndTheSearchPaths) {
  CodeFixture f;
  // The lambda ends the unset SHELL before the rest of the test runs. The fallback may differ
  // between computers, so it is only required to be absolute and then used for comparison.
  const fs::path fallback = [] {
    Env none("SHELL", std::nullopt);
    return as::login_shell();
  }();
  EXPECT_TRUE(fallback.is_absolute());
  // Three values that cannot serve as a shell: a relative name, a folder, and a file without
  // execute permission.
  for (const std::string& bad : {std::string("sh"), f.home.path.string(), (f.home / "plain").string()}) {
    write_file(f.home / "plain", "#!/bin/sh\n");
    Env shell("SHELL", bad);
    EXPECT_EQ(as::login_shell(), fallback) << bad;
  }
  EXPECT_EQ(as::login_shell(), f.shell);

  // Empty parts, relative parts and the one after the trailing colon are dropped.
  EXPECT_EQ(as::split_path("/a::b:/c/d:"), (as::Folders{"/a", "/c/d"}));
  f.set_shell_path("/s1:/usr/bin:/a//b");
  Env path("PATH", "/a/b:/p");
  // The order is the tool's folder, the login shell's folders, the process PATH, then fixed
  // folders. Repeats are dropped after normalising, with the first spelling kept: "/a/b" is gone
  // because "/a//b" came earlier, and /usr/bin is not repeated among the fixed ones.
  EXPECT_EQ(as::run_path("/tool/bin/claude"),
            "/tool/bin:/s1:/usr/bin:/a//b:/p:/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin");
  Env colon("PATH", "/x:y");
  f.set_shell_path("/with:colon");
  EXPECT_NE(as::run_path("/tool/bin/claude"), "");
  // A folder with a colon in its name cannot be written in a PATH, so the tool's own folder makes
  // the whole result empty. In the line above, the colon merely separates two entries.
  EXPECT_EQ(as::run_path("/odd:dir/claude"), "");
}

// The tool is on no path here, so each of the eight lookups needs the login shell's answer. They
// must share a single run of it.
TEST(ClaudeCode, ConcurrentAsksStartTheLoginShellOnce) {
  CodeFixture f;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { (void)as::locate_claude(f.home.path); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.shell_runs(), 1);
}

TEST(ClaudeCode, FailureReasons) {
  struct Case {
    const char* mode;
    std::string message;
  };
  // The reason is the last line with text, trimmed, from the error output, or from standard output
  // if the former is blank: "one\r\n  two  \r\n\r\n" gives "two". It is cut at 200 characters, so
  // 300 become 200. In "lose" the tool exits with 0 but saves nothing, so success has to be judged
  // by the settings file and not by the exit code.
  const std::vector<Case> cases = {
      {"blank-stderr", "Claude Code was not connected. It said: explained here"},
      {"silent", "Claude Code was not connected. It said: no reason given"},
      {"long", "Claude Code was not connected. It said: " + std::string(200, 'x')},
      {"crlf", "Claude Code was not connected. It said: two"},
      {"lose", "Claude Code was not connected. It finished, but VORN is not in its settings. Try Connect again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    CodeFixture f;
    f.on_path();
    f.mode(c.mode);
    auto done = as::code_connect(f.places, f.server);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.message);
  }
  CodeFixture f;
  EXPECT_EQ(as::code_connect(f.places, f.server).error(),
            "Claude Code was not found on this computer. Copy the line instead and paste it in a terminal.");
  // There is no entry to remove either, yet this fails: the tool is looked for before the settings
  // are judged.
  EXPECT_EQ(as::code_disconnect(f.places).error(),
            "Claude Code was not found on this computer. Copy the line instead and paste it in a terminal.");
  // With the tool now in place, the absent server is the only reason left to fail.
  f.on_path();
  EXPECT_EQ(as::code_connect(f.places, std::nullopt).error(), "This copy of VORN has no bundled MCP server.");
}

TEST(ClaudeCode, ConnectAndDisconnect) {
  CodeFixture f;
  f.on_path();
  ASSERT_TRUE(as::code_connect(f.places, f.server));
  EXPECT_EQ(as::code_link(f.places.claude_json, f.server), as::Link::connected);
  EXPECT_EQ(f.calls(), "mcp add --scope user vorn -- " + f.server.string() + "\n");
  // Connected already: nothing runs.
  ASSERT_TRUE(as::code_connect(f.places, f.server));
  EXPECT_EQ(f.calls(), "mcp add --scope user vorn -- " + f.server.string() + "\n");

  // An entry with arguments is older: removed, then added again.
  write_file(f.places.claude_json,
             "{\"mcpServers\":{\"vorn\":{\"command\":\"" + f.server.string() + "\",\"args\":[\"-v\"]}}}");
  EXPECT_EQ(as::code_link(f.places.claude_json, f.server), as::Link::older);
  fs::remove(f.home / "claude-calls");
  ASSERT_TRUE(as::code_connect(f.places, f.server));
  EXPECT_EQ(f.calls(), "mcp remove --scope user vorn\nmcp add --scope user vorn -- " + f.server.string() + "\n");

  fs::remove(f.home / "claude-calls");
  ASSERT_TRUE(as::code_disconnect(f.places));
  EXPECT_EQ(f.calls(), "mcp remove --scope user vorn\n");
  EXPECT_EQ(as::code_link(f.places.claude_json, std::nullopt), as::Link::none);
  // No entry: nothing runs.
  fs::remove(f.home / "claude-calls");
  ASSERT_TRUE(as::code_disconnect(f.places));
  EXPECT_FALSE(fs::exists(f.home / "claude-calls"));

  write_file(f.places.claude_json, "{\"mcpServers\":{\"vorn\":{\"command\":\"x\"}}}");
  // The tool now reports success without removing anything, which only a second look at the
  // settings can notice.
  f.mode("keep");
  EXPECT_EQ(as::code_disconnect(f.places).error(),
            "Claude Code was not disconnected. It finished, but VORN is still in its settings. Try Disconnect again.");
  write_file(f.places.claude_json, "[]");
  EXPECT_EQ(as::code_link(f.places.claude_json, f.server), as::Link::unreadable);
}

// Replacing an entry means removing it before adding the new one, so a refused add would leave the
// user with nothing. These cases check when the old entry can be restored.
TEST(ClaudeCode, AFailedAddPutsAPlainOldEntryBack) {
  {
    CodeFixture f;
    f.on_path();
    // This mode refuses only paths containing "VORN.app", so the new server fails while
    // /old/vorn-mcp can be added again.
    f.mode("fail-new");
    write_file(f.places.claude_json,
               "{\"mcpServers\":{\"vorn\":{\"type\":\"stdio\",\"command\":\"/old/vorn-mcp\",\"args\":[\"--a b\"]}}}");
    auto done = as::code_connect(f.places, f.server);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Claude Code was not connected. It said: Invalid server");
    // "--a b" is still one argument, so it reached the tool without being split at the space. The
    // empty env is what the tool itself writes on an add.
    EXPECT_EQ(vorn_test::output_of("jq -c .mcpServers.vorn " + vorn_test::quoted(f.places.claude_json)),
              "{\"type\":\"stdio\",\"command\":\"/old/vorn-mcp\",\"args\":[\"--a b\"],\"env\":{}}\n");
  }
  // Neither entry can be rebuilt from a command and text arguments alone: one has an environment
  // variable, the other a number as argument. The message must admit the loss, and no partial
  // entry may appear.
  for (const char* old : {"{\"command\":\"/old/vorn-mcp\",\"env\":{\"TOKEN\":\"x\"}}", "{\"command\":\"/old/vorn-mcp\",\"args\":[1]}"}) {
    SCOPED_TRACE(old);
    CodeFixture f;
    f.on_path();
    f.mode("fail-new");
    write_file(f.places.claude_json, std::string("{\"mcpServers\":{\"vorn\":") + old + "}}");
    auto done = as::code_connect(f.places, f.server);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(),
              "Claude Code was not connected. It said: Invalid server The earlier vorn entry could not be put back.");
    EXPECT_EQ(as::code_link(f.places.claude_json, std::nullopt), as::Link::none);
  }
  {
    // The re-add fails too.
    CodeFixture f;
    f.on_path();
    f.mode("fail-every-add");
    write_file(f.places.claude_json, "{\"mcpServers\":{\"vorn\":{\"command\":\"/old/vorn-mcp\"}}}");
    EXPECT_EQ(as::code_connect(f.places, f.server).error(),
              "Claude Code was not connected. It said: Invalid server The earlier vorn entry could not be put back.");
  }
}

// The tool would sleep for 120 seconds. The bound of 10 leaves room for a slow machine and still
// proves that the 300ms limit ended the wait.
TEST(ClaudeCode, AHangIsKilledAtTheLimit) {
  EXPECT_EQ(as::claude_limit, 60s);
  CodeFixture f;
  f.on_path();
  f.mode("hang");
  as::set_claude_limit(300ms);
  const auto began = std::chrono::steady_clock::now();
  auto done = as::code_connect(f.places, f.server);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Claude Code was not connected. VORN could not start it: it did not finish in time.");
}

// The tool adds the entry and exits normally, but the sleep it started inherits its output and
// would hold it open for 30 seconds. Connecting must still succeed, and the leftover process must
// be ended.
TEST(ClaudeCode, AGrandchildHoldingTheOutputEndsAtTheSameDeadline) {
  CodeFixture f;
  f.on_path();
  f.mode("grandchild");
  // Has to be long enough for Python to start and save the entry, or the connect itself would
  // fail.
  as::set_claude_limit(1500ms);
  ASSERT_TRUE(as::code_connect(f.places, f.server));
  const pid_t grandchild = std::stoi(read_file(f.home / "grandchild"));
  bool gone = false;
  // Polls for about two seconds, well short of the 30 the process would sleep, so its end cannot
  // be a natural one.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    // A killed process may linger as a zombie until its parent collects it. Its state letter
    // follows the name in brackets, so ") Z" counts as gone too.
    gone = !std::getline(stat, line) || line.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// The line is meant for pasting into a terminal, so a path with a space needs quotes, while a
// plain one stays readable without them.
TEST(ClaudeCode, TheAddLineQuotesThePathAsOneShellWord) {
  EXPECT_EQ(as::add_line("/opt/VORN.app/Contents/MacOS/vorn-mcp"),
            "claude mcp add --scope user vorn -- /opt/VORN.app/Contents/MacOS/vorn-mcp");
  EXPECT_EQ(as::add_line("/home/a b/vorn-mcp"), "claude mcp add --scope user vorn -- '/home/a b/vorn-mcp'");
  EXPECT_EQ(as::remove_line, "claude mcp remove --scope user vorn");
}

TEST(ShellWord, DashGivesBackEveryWord) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  const std::string safe = "abcXYZ019_@%+=:,./-";
  // An empty word needs quotes or it would vanish from the command. A single quote cannot be
  // escaped inside single quotes, so the quotes are closed, an escaped one is added, and they are
  // opened again: it's becomes 'it'\''s'.
  const std::vector<Case> cases = {
      {"abc", "abc"},   {safe, safe},          {"", "''"}, {"a b", "'a b'"}, {"it's", "'it'\\''s'"},
      {"é", "'é'"},     {"$(x)`y`", "'$(x)`y`'"}, {"a\nb", "'a\nb'"}, {"'", "''\\'''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const std::string word = vorn_desktop::settings::shell_word(c.word);
    EXPECT_EQ(word, c.quoted);
    // dash reads the word from a script file, as a person's paste.
    const vorn_test::TempFolder dir;
    // printf with %s adds no line feed and expands nothing in the word, so the output can be
    // compared with the original directly.
    write_file(dir / "script", "printf %s " + word);
    EXPECT_EQ(vorn_test::output_of("/bin/dash " + vorn_test::quoted(dir / "script")), c.word);
  }
}

}  // namespace claude_code_test
