/*
 * Exercises app_connect, app_disconnect and app_state on a settings file in a temporary home,
 * checking the exact bytes, the backup, the link state and the error text. A typical test builds
 * an AppFixture, writes the config, calls the functions with the fixture's places and server, and
 * reads the file back directly or through python3 or jq, which must both be installed. Backups are
 * expected beside the file that is really edited. One test installs a hook that outlives its
 * fixture, so it has to remove the hook itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/assistant/links.h"
#include "test-support/src/temp_folder.h"

namespace claude_app_test {

namespace fs = std::filesystem;
namespace as = vorn_desktop::assistant;
using vorn_test::read_file;
using vorn_test::write_file;

// Members initialise in declaration order, so home has to stay first: places and server are built
// from its path.
struct AppFixture {
  vorn_test::TempFolder home;
  // With the three optional folders absent the app folder is home/.config/Claude, so nothing here
  // depends on the real user's settings.
  as::Places places = as::Places::make(home.path, home / "data", std::nullopt, std::nullopt, std::nullopt);
  // No file is created at this path. Connecting still succeeds, so the path is written and
  // compared as text, not checked on disk.
  fs::path server = home / "VORN.app/Contents/MacOS/vorn-mcp";
  fs::path config() const { return as::app_config(places); }
  // The folder must exist for connecting to work: without it app_state answers missing and
  // app_connect refuses, as StatesAndJudging checks.
  AppFixture() { fs::create_directories(places.claude_app); }
};

// The file as Python reads it, members in file order (a repeated key fails).
std::string python_compact(const fs::path& file) {
  // The script is wrapped in single quotes for the shell, so it may contain only double quotes.
  // The hook receives the members as pairs, before Python would drop a repeated key, and the
  // assert then stops the script before it prints. The empty end leaves no line feed after the
  // JSON.
  return vorn_test::output_of(
      "python3 -c 'import json,sys\n"
      "def pairs(p):\n"
      "    keys=[k for k,_ in p]\n"
      "    assert len(keys)==len(set(keys))\n"
      "    return dict(p)\n"
      "print(json.dumps(json.load(open(sys.argv[1]),object_pairs_hook=pairs),separators=(\",\",\":\")),end=\"\")' " +
      vorn_test::quoted(file));
}

// Gives the exact bytes of a file that holds only the vorn entry, without a final line feed, so
// callers add one where they expect it. The path goes in unescaped and must not need JSON escapes.
std::string pretty_entry(const std::string& server) {
  return "{\n  \"mcpServers\": {\n    \"vorn\": {\n      \"command\": \"" + server + "\"\n    }\n  }\n}";
}

// The last three arguments override different things: "/cc" becomes the folder of .claude.json,
// "/cx" replaces the codex folder whole, and "/xdg" gets "Claude" appended.
TEST(ClaudeApp, PlacesFollowTheVariables) {
  auto p = as::Places::make("/h", "/d", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(p.codex, "/h/.codex");
  EXPECT_EQ(p.claude_json, "/h/.claude.json");
  EXPECT_EQ(p.claude_app, "/h/.config/Claude");
  p = as::Places::make("/h", "/d", "/cc", "/cx", "/xdg");
  EXPECT_EQ(p.codex, "/cx");
  EXPECT_EQ(p.claude_json, "/cc/.claude.json");
  EXPECT_EQ(p.claude_app, "/xdg/Claude");
  // A relative value counts as unset, so the result falls back to .config under the home folder.
  p = as::Places::make("/h", "/d", std::nullopt, std::nullopt, "relative");
  EXPECT_EQ(p.claude_app, "/h/.config/Claude");
}

// Runs one table of before and after bytes, with a new fixture per row so that no backup from one
// row can satisfy another.
TEST(ClaudeApp, ConnectAndDisconnectCases) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // none: no file
    bool connect;
    std::optional<std::string> after;   // none: no file afterwards
    std::string error;                  // empty: success; "@" stands for the config path
    std::optional<std::string> backup;  // the backup expected afterwards
  };
  // The table is built before a fixture exists, so its rows carry this marker and fill later swaps
  // in the path of the row's own fixture.
  const std::string s = "@S";  // the server path
  // Rows that change an existing file expect its former bytes as the backup; refusals and edits
  // with nothing to do expect the same bytes and no backup. The final line feed follows the input:
  // "{\"theme\": 1}" has none and gets none, while a new file ends with one. Rewriting keeps the
  // order and value of other members but not their spelling, so 1.50 comes out as 1.5.
  const std::vector<Case> cases = {
      {"whitespace only", "  \n\t\n", true, pretty_entry(s) + "\n", "", "  \n\t\n"},
      {"no file", std::nullopt, true, pretty_entry(s) + "\n", "", std::nullopt},
      {"no final line feed kept", "{\"theme\": 1}", true,
       "{\n  \"theme\": 1,\n  \"mcpServers\": {\n    \"vorn\": {\n      \"command\": \"@S\"\n    }\n  }\n}", "",
       "{\"theme\": 1}"},
      {"older entry replaced in place",
       "{\"mcpServers\":{\"a\":{\"command\":\"x\"},\"vorn\":{\"command\":\"old\",\"args\":[\"-v\"],\"env\":{}},"
       "\"b\":{}},\"n\":1.50}\n",
       true,
       "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"x\"\n    },\n    \"vorn\": {\n      \"command\": "
       "\"@S\"\n    },\n    \"b\": {}\n  },\n  \"n\": 1.5\n}\n",
       "",
       "{\"mcpServers\":{\"a\":{\"command\":\"x\"},\"vorn\":{\"command\":\"old\",\"args\":[\"-v\"],\"env\":{}},"
       "\"b\":{}},\"n\":1.50}\n"},
      {"array", "[1]\n", true, "[1]\n", "The Claude app was not connected. @ is not a settings file VORN can read, so VORN left it alone.",
       std::nullopt},
      {"text after the brace", "{} x", true, "{} x",
       "The Claude app was not connected. @ is not a settings file VORN can read, so VORN left it alone.", std::nullopt},
      {"repeated key", "{\"a\":1,\"a\":2}", true, "{\"a\":1,\"a\":2}",
       "The Claude app was not connected. @ is not a settings file VORN can read, so VORN left it alone.", std::nullopt},
      {"servers not an object", "{\"mcpServers\":[]}", true, "{\"mcpServers\":[]}",
       "The Claude app was not connected. Its \"mcpServers\" is not a list of servers, so VORN left the file alone.",
       std::nullopt},
      {"disconnect keeps the others in order",
       "{\"mcpServers\":{\"a\":1,\"vorn\":{\"command\":\"@S\"},\"b\":2}}\n", false,
       "{\n  \"mcpServers\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}\n", "",
       "{\"mcpServers\":{\"a\":1,\"vorn\":{\"command\":\"@S\"},\"b\":2}}\n"},
      {"disconnect empties the servers", "{\"mcpServers\":{\"vorn\":{}}}\n", false,
       "{\n  \"mcpServers\": {}\n}\n", "", "{\"mcpServers\":{\"vorn\":{}}}\n"},
      {"disconnect without a file", std::nullopt, false, std::nullopt, "", std::nullopt},
      {"disconnect without an entry", "{\"mcpServers\":{}}", false, "{\"mcpServers\":{}}", "", std::nullopt},
      {"disconnect of servers not an object", "{\"mcpServers\":3}", false, "{\"mcpServers\":3}",
       "The Claude app was not disconnected. Its \"mcpServers\" is not a list of servers, so VORN left the file alone.",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppFixture f;
    // Takes its text by value, so the row itself keeps its markers.
    auto fill = [&](std::string text) {
      for (std::size_t at = 0; (at = text.find("@S", at)) != std::string::npos;) text.replace(at, 2, f.server.string());
      return text;
    };
    if (c.before) write_file(f.config(), fill(*c.before));
    // Disconnecting needs no server path: the entry goes by its key, whatever its command is, so
    // even an empty vorn object is removed.
    auto done = c.connect ? as::app_connect(f.places, f.server) : as::app_disconnect(f.places);
    if (c.error.empty()) {
      // The streamed error is evaluated only when the expectation fails, so it is not asked of a
      // successful result.
      EXPECT_TRUE(done) << done.error();
    } else {
      ASSERT_FALSE(done);
      std::string expected = c.error;
      // A message holds at most one marker, so a single replacement is enough. The rows about
      // "mcpServers" have none and are compared as they stand.
      if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, f.config().string());
      EXPECT_EQ(done.error(), expected);
    }
    if (c.after) {
      EXPECT_EQ(read_file(f.config()), fill(*c.after));
    } else {
      EXPECT_FALSE(fs::exists(f.config()));
    }
    const fs::path backup = f.places.claude_app / "claude_desktop_config.json.bak";
    if (c.backup) {
      EXPECT_EQ(read_file(backup), fill(*c.backup));
    } else {
      EXPECT_FALSE(fs::exists(backup));
    }
    // Only files that were really rewritten go to jq. Refused rows keep their bytes on purpose,
    // and some of those, such as "{} x", are not one valid JSON value.
    if (c.error.empty() && c.after && c.before != c.after) {
      EXPECT_TRUE(vorn_test::shell("jq -e . " + vorn_test::quoted(f.config()) + " >/dev/null"));
    }
    // Nothing but the file and its backup.
    for (const auto& e : fs::directory_iterator(f.places.claude_app)) {
      EXPECT_TRUE(e.path() == f.config() || e.path() == backup) << e.path();
    }
  }
}

// The new entry goes after "q" inside the servers, and "z" and "a" stay on either side. Connecting
// again must then be a complete no-op, not a rewrite with equal bytes.
TEST(ClaudeApp, KeyOrderAsPythonReadsItAndTheSecondConnectTouchesNothing) {
  AppFixture f;
  write_file(f.config(), "{\"z\":1,\"mcpServers\":{\"q\":{\"command\":\"q\"}},\"a\":[{}]}\n");
  ::chmod(f.config().c_str(), 0640);
  ASSERT_TRUE(as::app_connect(f.places, f.server));
  EXPECT_EQ(python_compact(f.config()),
            "{\"z\":1,\"mcpServers\":{\"q\":{\"command\":\"q\"},\"vorn\":{\"command\":\"" + f.server.string() +
                "\"}},\"a\":[{}]}");
  // 0640 is neither 0644 nor 0600, the usual modes of a new or a temporary file, so a match shows
  // that the old file's mode was carried over.
  EXPECT_EQ(fs::status(f.config()).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(as::app_state(f.places, f.server), as::Link::connected);
  const std::string bytes = read_file(f.config());
  const auto mtime = fs::last_write_time(f.config());
  // Equal bytes alone would not reveal a rewrite. The pause makes sure that a second write would
  // get a visibly later modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(as::app_connect(f.places, f.server));
  EXPECT_EQ(read_file(f.config()), bytes);
  EXPECT_EQ(fs::last_write_time(f.config()), mtime);

  // Later edits never replace the first original's backup.
  ASSERT_TRUE(as::app_disconnect(f.places));
  ASSERT_TRUE(as::app_connect(f.places, f.server));
  EXPECT_EQ(read_file(f.places.claude_app / "claude_desktop_config.json.bak"),
            "{\"z\":1,\"mcpServers\":{\"q\":{\"command\":\"q\"}},\"a\":[{}]}\n");
}

// Renaming a new file over the link would replace the link and leave the real file stale. The edit
// therefore has to land at the target, and the backup belongs next to the target too.
TEST(ClaudeApp, ALinkedFileIsEditedAtItsTarget) {
  AppFixture f;
  const fs::path target = f.home / "elsewhere/real.json";
  write_file(target, "{}\n");
  fs::create_symlink(target, f.config());
  ASSERT_TRUE(as::app_connect(f.places, f.server));
  EXPECT_TRUE(fs::is_symlink(f.config()));
  EXPECT_EQ(read_file(target), pretty_entry(f.server.string()) + "\n");
  EXPECT_EQ(read_file(f.home / "elsewhere/real.json.bak"), "{}\n");
  EXPECT_FALSE(fs::exists(f.places.claude_app / "claude_desktop_config.json.bak"));
}

TEST(ClaudeApp, ALinkMadeBeforeItsTargetLeadsToTheNewFile) {
  AppFixture f;
  fs::create_directories(f.home / "dotfiles");
  // A relative link is resolved from its own folder, home/.config/Claude, so two steps up lead to
  // home/dotfiles/claude.json. The folder exists but the file does not, so the link dangles until
  // the connect creates it.
  fs::create_symlink("../../dotfiles/claude.json", f.config());
  ASSERT_TRUE(as::app_connect(f.places, f.server));
  EXPECT_TRUE(fs::is_symlink(f.config()));
  EXPECT_EQ(read_file(f.home / "dotfiles/claude.json"), pretty_entry(f.server.string()) + "\n");
  EXPECT_EQ(as::app_state(f.places, f.server), as::Link::connected);
}

// Every valid JSON file is read, and what VORN does not edit keeps its value:
// integers past 64 bits, decimals no double holds, every escape.
TEST(ClaudeApp, NumbersOfAnySizeAndEveryEscapeKeepTheirValues) {
  AppFixture f;
  // The port is 2^64, one more than an unsigned 64-bit integer holds. 1e400 is beyond the largest
  // double and 1.5e-400 is below the smallest, so a reader that converts to double would lose
  // both.
  const std::string text =
      "{\"id\":12345678901234567890123,\"low\":-98765432109876543210987,\"pi\":3.14159265358979323846264,"
      "\"huge\":1e400,\"tiny\":1.5e-400,\"plain\":1.50,\"url\":\"https:\\/\\/example.com\\/a\","
      "\"mcpServers\":{\"other\":{\"command\":\"o\",\"port\":18446744073709551616}}}";
  write_file(f.config(), text);
  EXPECT_EQ(as::app_state(f.places, f.server), as::Link::none);
  ASSERT_TRUE(as::app_connect(f.places, f.server));
  ASSERT_TRUE(as::app_disconnect(f.places));
  // Python's reader agrees value for value (it reads integers exactly and
  // decimals as doubles, as it read the original).
  const fs::path original = f.home / "original.json";
  write_file(original, text);
  // Python reads 1e400 as infinity and 1.5e-400 as 0.0, so this comparison could not tell a
  // damaged number from a kept one there. The search for the digits below covers that.
  EXPECT_EQ(python_compact(f.config()), python_compact(original));
  const std::string now = read_file(f.config());
  // The escaped slashes come back as plain ones, which is the same string value. 1.50 is not in
  // the list because its spelling may change.
  for (const char* kept : {"12345678901234567890123", "-98765432109876543210987", "3.14159265358979323846264",
                           "1e400", "1.5e-400", "18446744073709551616", "\"https://example.com/a\""}) {
    EXPECT_NE(now.find(kept), std::string::npos) << kept << " in " << now;
  }
}

// Walks one fixture through the states, from no file in an existing folder, which is none, to no
// folder at all, which is missing.
TEST(ClaudeApp, StatesAndJudging) {
  AppFixture f;
  EXPECT_EQ(as::app_state(f.places, f.server), as::Link::none);
  write_file(f.config(), "nope");
  EXPECT_EQ(as::app_state(f.places, f.server), as::Link::unreadable);
  write_file(f.config(), "{\"mcpServers\":{\"vorn\":{\"command\":\"" + f.server.string() + "\",\"args\":[]}}}");
  EXPECT_EQ(as::app_state(f.places, f.server), as::Link::connected);
  // Without a server path there is no command to match, so an existing entry can only count as
  // older.
  EXPECT_EQ(as::app_state(f.places, std::nullopt), as::Link::older);
  write_file(f.config(), "{\"mcpServers\":{\"vorn\":{\"command\":\"" + f.server.string() + "\",\"args\":[\"x\"]}}}");
  EXPECT_EQ(as::app_state(f.places, f.server), as::Link::older);
  // A malformed vorn entry is merely older, so connecting may replace it. A malformed "mcpServers"
  // is unreadable, because replacing it could lose other servers.
  write_file(f.config(), "{\"mcpServers\":{\"vorn\":\"x\"}}");
  EXPECT_EQ(as::app_state(f.places, f.server), as::Link::older);
  write_file(f.config(), "{\"mcpServers\":true}");
  EXPECT_EQ(as::app_state(f.places, f.server), as::Link::unreadable);

  fs::remove_all(f.places.claude_app);
  EXPECT_EQ(as::app_state(f.places, f.server), as::Link::missing);
  EXPECT_EQ(as::app_connect(f.places, f.server).error(),
            "The Claude app is not on this computer yet. Install it, open it once, then press Connect again.");
  // The folder is still gone here, yet the message is about the server: the absent server is
  // judged before the absent app.
  EXPECT_EQ(as::app_connect(f.places, std::nullopt).error(), "This copy of VORN has no bundled MCP server.");
  EXPECT_TRUE(as::app_disconnect(f.places));
}

fs::path rewrite_target;
// Plays another program that saves the file at the worst moment. It acts only on the path the test
// chose, which must be set before the hook is installed.
void rewrite_between(const fs::path& real) {
  if (real == rewrite_target) write_file(real, "{\"theirs\":true}\n");
}

TEST(ClaudeApp, AnOutsideRewriteBetweenReadAndRenameIsRefusedAndStays) {
  AppFixture f;
  write_file(f.config(), "{}\n");
  rewrite_target = f.config();
  as::set_before_replace(rewrite_between);
  auto done = as::app_connect(f.places, f.server);
  // Removed before the first ASSERT, which would leave the test at once and let the hook reach
  // later tests.
  as::set_before_replace(nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "The Claude app was not connected. VORN could not write " + f.config().string() +
                              ": it changed while VORN was editing it. Try again.");
  EXPECT_EQ(read_file(f.config()), "{\"theirs\":true}\n");
}

// Sixteen threads make five calls each, 80 in all, on the same file.
TEST(ClaudeApp, SixteenThreadsLeaveOneReadableFileOneBackupAndNoTemporary) {
  AppFixture f;
  write_file(f.config(), "{\"keep\":1}\n");
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        // Each thread alternates, and even and odd threads start on opposite sides, so connects
        // and disconnects overlap in the same round. Results are dropped because only the files
        // left at the end are judged.
        if ((i + round) % 2 == 0) {
          (void)as::app_connect(f.places, f.server);
        } else {
          (void)as::app_disconnect(f.places);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(vorn_test::shell("jq -e .keep " + vorn_test::quoted(f.config()) + " >/dev/null"));
  int files = 0;
  for (const auto& e : fs::directory_iterator(f.places.claude_app)) {
    ++files;
    EXPECT_TRUE(e.path() == f.config() || e.path().filename() == "claude_desktop_config.json.bak") << e.path();
  }
  EXPECT_EQ(files, 2);
  // A disconnect that comes first finds no entry and writes nothing, so the first real edit is a
  // connect on the original bytes, and later edits must leave that backup alone.
  EXPECT_EQ(read_file(f.places.claude_app / "claude_desktop_config.json.bak"), "{\"keep\":1}\n");
}

}  // namespace claude_app_test
