/*
 * Runs codex::change and codex::status against a real config.toml in a temporary folder, then
 * judges the file byte for byte or by its TOML meaning. Given a server path, change connects;
 * given nullopt, it disconnects; status then classifies what the file holds. Most tests follow one
 * path: build a CodexFixture, write a starting text, call change, read the file back. The race
 * test also installs callbacks through global setters and has to clear them again. The checks by
 * meaning and the parser comparison start python3, the latter with its tomllib module.
 */
#include "desktop/src/assistant/codex/codex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/src/atomic_write.h"
#include "test-support/src/temp_folder.h"

namespace codex_test {

namespace fs = std::filesystem;
namespace as = vorn_desktop::assistant;
namespace codex = vorn_desktop::assistant::codex;
using vorn_test::read_file;
using vorn_test::write_file;

// Members initialise in declaration order, so home has to stay first: the other paths are built
// from it. Only the .codex folder is created. config.toml doesn't exist until a test writes it,
// and server is just a path with no file behind it.
struct CodexFixture {
  vorn_test::TempFolder home;
  fs::path folder = home / ".codex";
  fs::path config = folder / "config.toml";
  fs::path server = home / "VORN.app/Contents/MacOS/vorn-mcp";
  CodexFixture() { fs::create_directories(folder); }
};

// Lets a Python script compare the two files by meaning and returns what it printed, without the
// final line feeds, so callers can compare with "ok". Anything else the script prints ends up in
// the failed expectation. An empty server leaves the last argument out, as the disconnect checks
// do.
std::string check(const fs::path& original, const fs::path& result, const std::string& action,
                  const std::string& server = "") {
  const std::string script = std::string(VORN_TEST_DATA_DIR) + "/assistant/toml_check.py";
  // The command goes through a shell as one string, hence the quoting of each path; action is left
  // bare because callers pass a plain word.
  std::string out = vorn_test::output_of("python3 " + vorn_test::quoted(script) + " " + vorn_test::quoted(original) +
                                         " " + vorn_test::quoted(result) + " " + action + " " +
                                         (server.empty() ? "" : vorn_test::quoted(server)));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Puts a carriage return before each line feed: "a\nb" becomes "a\r\nb", still without a final
// line ending. The input must use bare line feeds, since "\r\n" would come out as "\r\r\n".
std::string crlf(std::string text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Ends in a comment that follows the last table, so an edit that treats the tail of the file as
// part of docs would lose or move it.
const std::string commented =
    "# Codex settings\n"
    "model = \"o3\"  # the model\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"docs-server\"\n"
    "args = [\"--port\", \"1\"]\n"
    "\n"
    "# trailing comment\n";

struct TomlFixture {
  const char* what;
  std::string text;
};

// Covers the ways TOML can spell the servers table: headers, an inline table, dotted keys, or
// nothing at all. In the multi-line strings case a [mcp_servers.vorn] line sits inside a string
// value, so a search by line rather than by parsing would edit the wrong place.
std::vector<TomlFixture> fixtures() {
  return {
      {"comments and another server", commented},
      {"CRLF", crlf(commented)},
      {"no final line feed", "[mcp_servers.docs]\ncommand = \"d\""},
      {"inline servers", "mcp_servers = { docs = { command = \"d\" } }\nmodel = \"x\"\n"},
      {"empty inline servers", "mcp_servers = {}\n"},
      {"inline vorn", "mcp_servers = { docs = { command = \"d\" }, vorn = { command = \"/old/vorn-mcp\", args = [\"-v\"] } }\n"},
      {"inline vorn first", "mcp_servers = { vorn = { command = \"/old/vorn-mcp\" }, docs = { command = \"d\" } }\n"},
      {"dotted vorn", "[mcp_servers]\nvorn.command = \"/old/vorn-mcp\"\nvorn.enabled = false\nother.command = \"o\"\n"},
      {"top-level dotted servers", "mcp_servers.docs.command = \"d\"\n[other]\nx = 1\n"},
      {"top-level dotted servers with a sub-table", "mcp_servers.docs.command = \"d\"\n[mcp_servers.more]\ncommand = \"m\"\n"},
      {"top-level dotted vorn", "mcp_servers.vorn.command = \"/old/vorn-mcp\"\n[other]\nx = 1\n"},
      {"vorn with env and arrays of tables after",
       "[mcp_servers.vorn]\ncommand = \"/old/bin/vorn-mcp\"\nargs = []\n\n[mcp_servers.vorn.env]\nTOKEN = \"x\"\n\n"
       "# profiles\n[[profiles]]\nname = \"a\"\n\n[[profiles]]\nname = \"b\"\n"},
      {"vorn between others", "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.vorn]\ncommand = \"/x/vorn-mcp\"\nenabled = false\n"
                              "\n# b's comment\n[mcp_servers.b]\ncommand = \"b\"\n"},
      {"multi-line strings",
       "notes = \"\"\"\n[mcp_servers.vorn]\ncommand = \"no\"\n\"\"\"\nraw = '''\nvorn = 1\n'''\n[mcp_servers.x]\ncommand = 'c'\n"},
      {"servers header only", "[mcp_servers]\n"},
      {"empty", ""},
  };
}

TEST(Codex, EveryFixtureReadsBackWithOnlyTheEntryChanged) {
  for (const TomlFixture& f : fixtures()) {
    SCOPED_TRACE(f.what);
    CodexFixture c;
    // The untouched copy lives in home, not in .codex, because the last check of the loop expects
    // config.toml to be alone in that folder.
    const fs::path original = c.home / "original.toml";
    write_file(original, f.text);
    write_file(c.config, f.text);
    auto connected = codex::change(c.folder, c.server);
    ASSERT_TRUE(connected) << connected.error();
    // Compared by meaning here, since the layout of a new entry depends on how the file writes its
    // servers; exact bytes are covered by the tests that follow.
    EXPECT_EQ(check(original, c.config, "connect", c.server.string()), "ok") << read_file(c.config);
    EXPECT_EQ(codex::status(c.folder, c.server), as::Link::connected);

    // And away again: as the connected file without the entry (a servers
    // table the connect made stays).
    const fs::path with = c.home / "with.toml";
    // The connected file is the baseline for the disconnect, not the original. For the fixtures
    // that already had a vorn entry, connect changed it and disconnect removes it, so the original
    // would be the wrong thing to compare with.
    write_file(with, read_file(c.config));
    auto disconnected = codex::change(c.folder, std::nullopt);
    ASSERT_TRUE(disconnected) << disconnected.error();
    EXPECT_EQ(check(with, c.config, "disconnect"), "ok") << read_file(c.config);
    EXPECT_EQ(codex::status(c.folder, c.server), as::Link::none);

    // Disconnecting the original itself.
    write_file(c.config, f.text);
    // Covers both kinds of fixture: those with an old vorn entry lose it, and those without one
    // must come through with success and the same meaning.
    ASSERT_TRUE(codex::change(c.folder, std::nullopt));
    EXPECT_EQ(check(original, c.config, "disconnect"), "ok") << read_file(c.config);
    // No temporary file may be left beside the config after the three changes.
    for (const auto& e : fs::directory_iterator(c.folder)) EXPECT_EQ(e.path(), c.config);
  }
}

TEST(Codex, EditsTouchOnlyTheEntrysBytes) {
  CodexFixture c;
  write_file(c.config, commented);
  ASSERT_TRUE(codex::change(c.folder, c.server));
  // The appended text starts with a line feed, which gives a blank line between the trailing
  // comment and the new header. The disconnect below has to take that blank line away too, or the
  // bytes would differ from the start.
  EXPECT_EQ(read_file(c.config), commented + "\n[mcp_servers.vorn]\ncommand = \"" + c.server.string() + "\"\n");
  ASSERT_TRUE(codex::change(c.folder, std::nullopt));
  EXPECT_EQ(read_file(c.config), commented);

  // A file without a final line ending keeps ending without one.
  write_file(c.config, crlf("[mcp_servers.docs]\ncommand = \"d\""));
  ASSERT_TRUE(codex::change(c.folder, c.server));
  // The old last line first needs an ending, then comes the blank line, then the entry with no
  // ending of its own. The added lines use "\r\n" because the file does.
  EXPECT_EQ(read_file(c.config),
            crlf("[mcp_servers.docs]\ncommand = \"d\"\n\n[mcp_servers.vorn]\ncommand = \"" + c.server.string() + "\""));

  // Removing a middle member takes exactly one comma with it: "a = 1, vorn = {...}, b = 2" becomes
  // "a = 1, b = 2".
  write_file(c.config, "mcp_servers = { a = 1, vorn = { command = \"/o/vorn-mcp\" }, b = 2 }\n");
  ASSERT_TRUE(codex::change(c.folder, std::nullopt));
  EXPECT_EQ(read_file(c.config), "mcp_servers = { a = 1, b = 2 }\n");
  // With vorn last, the comma before it has to go, since TOML 1.0 allows no trailing comma in an
  // inline table.
  write_file(c.config, "mcp_servers = { a = 1, vorn = { command = \"/o/vorn-mcp\" } }\n");
  ASSERT_TRUE(codex::change(c.folder, std::nullopt));
  EXPECT_EQ(read_file(c.config), "mcp_servers = { a = 1 }\n");
  // An inline table can't be extended by a later [mcp_servers.vorn] header, so the entry has to be
  // written inside the braces.
  write_file(c.config, "mcp_servers = { a = 1 }\n");
  ASSERT_TRUE(codex::change(c.folder, c.server));
  EXPECT_EQ(read_file(c.config), "mcp_servers = { a = 1, vorn = { command = \"" + c.server.string() + "\" } }\n");

  // Only the value's bytes change in an existing entry; its other keys stay.
  write_file(c.config, "[mcp_servers.vorn]  # ours\ncommand   =   '/old/vorn-mcp' # path\nenabled = false\nargs = [\"x\"]\n");
  ASSERT_TRUE(codex::change(c.folder, c.server));
  // The single-quoted path is replaced by a double-quoted one, while the odd spacing and both
  // comments survive. enabled turns from false to true, because status reports a switched-off
  // entry as none and the connect would otherwise seem to have done nothing.
  EXPECT_EQ(read_file(c.config), "[mcp_servers.vorn]  # ours\ncommand   =   \"" + c.server.string() +
                                     "\" # path\nenabled = true\nargs = [\"x\"]\n");
}

// A connect and then a disconnect give back the file byte for byte wherever
// the file has a servers table of its own.
TEST(Codex, ConnectThenDisconnectGivesBackEveryByte) {
  // These differ in what surrounds the spot where the entry goes: a missing last line ending, a
  // later table, several blank lines, a space inside empty braces. Whatever separators connect
  // adds there, disconnect must recognise as its own, without eating those that were in the file
  // before.
  const std::vector<TomlFixture> cases{
      {"other servers and comments", commented},
      {"no final line feed", "[mcp_servers.docs]\ncommand = \"d\""},
      {"CRLF without a final line ending", crlf("# c\n[mcp_servers.docs]\ncommand = \"d\"  # last")},
      {"servers header only, no final line feed", "model = 1\n[mcp_servers]"},
      {"dotted servers without a final line feed", "mcp_servers.docs.command = \"d\""},
      {"dotted servers before a table", "mcp_servers.docs.command = \"d\"\n\n[other]\nx = 1"},
      {"empty inline servers", "mcp_servers = {}\n"},
      {"empty inline servers with a space", "mcp_servers = { }"},
      {"inline servers", "mcp_servers = { docs = { command = \"d\" } }  # end\n"},
      {"blank lines at the end", "[mcp_servers.docs]\ncommand = \"d\"\n\n\n"},
  };
  for (const TomlFixture& f : cases) {
    SCOPED_TRACE(f.what);
    CodexFixture c;
    write_file(c.config, f.text);
    ASSERT_TRUE(codex::change(c.folder, c.server));
    // Without this check in the middle, a connect that wrote nothing would pass the byte
    // comparison below.
    ASSERT_EQ(codex::status(c.folder, c.server), as::Link::connected) << read_file(c.config);
    ASSERT_TRUE(codex::change(c.folder, std::nullopt));
    EXPECT_EQ(read_file(c.config), f.text);
  }
}

TEST(Codex, JudgingCases) {
  CodexFixture c;
  const std::string s = c.server.string();
  struct Case {
    std::string text;
    as::Link link;
  };
  // An entry counts as VORN's only if its command is a string whose file name is vorn-mcp and it
  // has no url; otherwise it is occupied, even when the command is the right path. An entry of
  // VORN's that is switched off is none, one with another path is older. Paths are compared in
  // normal form, so extra slashes, a "/./" or a trailing slash still give connected. The repeated
  // header at the end is invalid TOML, hence unreadable.
  const std::vector<Case> cases = {
      {"", as::Link::none},
      {"mcp_servers = 1\n", as::Link::unreadable},
      {"[[mcp_servers]]\n", as::Link::unreadable},
      {"[mcp_servers]\n", as::Link::none},
      {"[mcp_servers]\nvorn = \"x\"\n", as::Link::occupied},
      {"[mcp_servers.vorn]\nargs = []\n", as::Link::occupied},
      {"[mcp_servers.vorn]\ncommand = 3\n", as::Link::occupied},
      {"[mcp_servers.vorn]\ncommand = \"" + s + "\"\nurl = \"http://x\"\n", as::Link::occupied},
      {"[mcp_servers.vorn]\ncommand = \"/usr/bin/other\"\n", as::Link::occupied},
      {"[mcp_servers.vorn]\ncommand = \"/a/vorn-mcp\"\nenabled = false\n", as::Link::none},
      {"[mcp_servers.vorn]\ncommand = \"/a/vorn-mcp\"\n", as::Link::older},
      {"[mcp_servers.vorn]\ncommand = \"" + s + "\"\n", as::Link::connected},
      {"[mcp_servers.vorn]\ncommand = \"/" + s + "/\"\n", as::Link::connected},
      {"[mcp_servers.vorn]\ncommand = \"" + c.home.path.string() + "//VORN.app/./Contents/MacOS/vorn-mcp\"\n",
       as::Link::connected},
      {"[mcp_servers.vorn]\ncommand = \"" + s + "\"\n[mcp_servers.vorn]\n", as::Link::unreadable},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    write_file(c.config, k.text);
    EXPECT_EQ(codex::status(c.folder, c.server), k.link);
  }
  write_file(c.config, "[mcp_servers.vorn]\ncommand = \"" + s + "\"\n");
  // With no server to compare with, even the entry that was connected a moment ago is only older.
  EXPECT_EQ(codex::status(c.folder, std::nullopt), as::Link::older);
  // Missing means that the settings folder itself isn't there; an empty config.toml in an existing
  // folder gave none above.
  EXPECT_EQ(codex::status(c.home / "nowhere", c.server), as::Link::missing);
}

TEST(Codex, ChangesThatAreRefusedOrNeedNothingWriteNothing) {
  CodexFixture c;
  struct Case {
    std::string text;
    bool connect;
    std::string error;  // empty: success without a write
  };
  const std::string s = c.server.string();
  const std::string occupied =
      "Another MCP service is named vorn in Codex. Register VORN under a different name using its server path.";
  // The first case has a doubled slash in its path and already counts as connected, so connect
  // must not rewrite it just to tidy the spelling. The occupied entries are refused in both
  // directions: a disconnect may not delete somebody else's service. Disconnecting where there is
  // no vorn entry is a success.
  const std::vector<Case> cases = {
      {"[mcp_servers.vorn]\ncommand = \"/" + s + "\"\n", true, ""},
      {"[mcp_servers.vorn]\nurl = \"http://x\"\ncommand = \"/a/vorn-mcp\"\n", true, occupied},
      {"[mcp_servers.vorn]\nurl = \"http://x\"\ncommand = \"/a/vorn-mcp\"\n", false, occupied},
      {"[mcp_servers.vorn]\ncommand = \"/bin/other\"\n", false, occupied},
      {"mcp_servers = []\n", true, "The MCP servers in Codex config.toml must be a table."},
      {"[mcp_servers.docs]\ncommand = \"d\"\n", false, ""},
      {"model = \n", true, "Codex config.toml could not be parsed."},
      {"a = \"\xff\"\n", true, "Could not read Codex config.toml: stream did not contain valid UTF-8"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    write_file(c.config, k.text);
    // Taken after the fixture is written, so a rewrite with identical bytes can show up as well,
    // which the text comparison alone would miss.
    const auto mtime = fs::last_write_time(c.config);
    auto done = codex::change(c.folder, k.connect ? std::optional<fs::path>(c.server) : std::nullopt);
    if (k.error.empty()) {
      // GoogleTest evaluates the streamed part only when the expectation fails, so error() isn't
      // called on a success.
      EXPECT_TRUE(done) << done.error();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), k.error);
    }
    EXPECT_EQ(read_file(c.config), k.text);
    EXPECT_EQ(fs::last_write_time(c.config), mtime);
  }
  EXPECT_EQ(codex::change(c.home / "nowhere", c.server).error(), "Open Codex once to create its settings folder.");
}

TEST(Codex, ANewFileIsPrivateAndARewrittenOneKeepsItsMode) {
  CodexFixture c;
  ASSERT_TRUE(codex::change(c.folder, c.server));
  // There was no config.toml at all, so no blank line goes before the header.
  EXPECT_EQ(read_file(c.config), "[mcp_servers.vorn]\ncommand = \"" + c.server.string() + "\"\n");
  EXPECT_EQ(vorn_test::output_of("stat -c %a " + vorn_test::quoted(c.config)), "600\n");
  ::chmod(c.config.c_str(), 0644);
  // The file is given a mode other than the 600 of a new one, so this tells apart keeping the mode
  // and setting it afresh.
  ASSERT_TRUE(codex::change(c.folder, std::nullopt));
  EXPECT_EQ(vorn_test::output_of("stat -c %a " + vorn_test::quoted(c.config)), "644\n");

  // A linked file is edited at its target; the link stays.
  const fs::path target = c.home / "dotfiles/codex.toml";
  write_file(target, "[mcp_servers]\n");
  // create_symlink fails if something already has that name, so the regular file has to go first.
  fs::remove(c.config);
  fs::create_symlink(target, c.config);
  ASSERT_TRUE(codex::change(c.folder, c.server));
  EXPECT_TRUE(fs::is_symlink(c.config));
  EXPECT_EQ(codex::status(c.folder, c.server), as::Link::connected);

  // A link made before its target (a dotfile manager's, relative): the
  // target is created, the link stays and leads to it.
  fs::remove(c.config);
  // Only the folder is made; the file the link names stays absent until change creates it.
  fs::create_directories(c.home / "dotfiles/codex");
  // A relative link resolves from the folder that holds it, here .codex, so "../dotfiles" is
  // home/dotfiles whatever the working directory of the test is.
  fs::create_symlink("../dotfiles/codex/config.toml", c.config);
  ASSERT_TRUE(codex::change(c.folder, c.server));
  EXPECT_TRUE(fs::is_symlink(c.config));
  EXPECT_EQ(read_file(c.home / "dotfiles/codex/config.toml"),
            "[mcp_servers.vorn]\ncommand = \"" + c.server.string() + "\"\n");
  EXPECT_EQ(codex::status(c.folder, c.server), as::Link::connected);
  ASSERT_TRUE(codex::change(c.folder, std::nullopt));
  EXPECT_EQ(codex::status(c.folder, c.server), as::Link::none);
}

// The callbacks below are plain functions without captures, so the path they act on reaches them
// through this global. Set it before installing either one; for other paths they do nothing.
fs::path race_target;
void rewrite_between(const fs::path& real) {
  if (real == race_target) write_file(real, "# theirs\n");
}
void appear_before_move(const fs::path& target) {
  if (target == race_target) write_file(target, "# appeared\n");
}

TEST(Codex, AnotherWriterIsNeverOverwritten) {
  CodexFixture c;
  race_target = c.config;
  write_file(c.config, "[mcp_servers]\n");
  // The callback runs after change has read the file and before it replaces it, so it plays
  // another program saving in that gap. change must notice that the text is no longer what it
  // read, and leave the new text alone.
  as::set_before_replace(rewrite_between);
  auto done = codex::change(c.folder, c.server);
  // Cleared before the first ASSERT, which would return from the test and leave the callback
  // installed for the ones after it.
  as::set_before_replace(nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Could not save Codex config.toml: Codex settings changed during the update. Try again.");
  EXPECT_EQ(read_file(c.config), "# theirs\n");

  // With the file gone there is no earlier text to compare, so the protection has to come from the
  // move itself: it fails with error 17, EEXIST, if the target has appeared meanwhile.
  fs::remove(c.config);
  vorn_base::set_before_move(appear_before_move);
  done = codex::change(c.folder, c.server);
  vorn_base::set_before_move(nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Could not save Codex config.toml: File exists (os error 17)");
  EXPECT_EQ(read_file(c.config), "# appeared\n");
  // The failed move must also clean up the temporary file it was going to use.
  for (const auto& e : fs::directory_iterator(c.folder)) EXPECT_EQ(e.path(), c.config);
}

TEST(Codex, TheReaderAgreesWithPythonOnWhatIsToml) {
  // Each text either reads in both or in neither.
  const std::vector<std::string> texts = {
      "a = 1979-05-27T07:32:00Z\n", "a = 1979-05-27 07:32:00.999\n", "a = 07:32:00\n", "a = 1979-02-29\n",
      "a = 1980-02-29\n", "a = 0x_1\n", "a = 0xDEAD_beef\n", "a = +0o17\n", "a = 1__0\n", "a = 01\n", "a = -0\n",
"a = -9223372036854775808\n", "a = 1e5_0\n", "a = .5\n", "a = 5.\n",
      "a = -inf\n", "a = nan\n", "a = \"\\u00e9\\U0001F600\"\n", "a = \"\\ud800\"\n", "a = \"\\x\"\n",
      "a = '''\n''''\n", "a = \"\"\"\\\n   x\"\"\"\"\"\n", "a = [1, [2], {b = 3},]\n", "a = {b = 1,}\n",
      "a = {b.c = 1, b.d = 2}\n", "a = {b = {c = 1}, b.d = 2}\n", "a.b = 1\n[a]\n", "a.b = 1\n[a.c]\n",
      "[a.b]\n[a]\n[a]\n", "[[a]]\n[a.b]\n[[a]]\n", "a = []\n[[a]]\n", "a = 1\na = 2\n", "\"a\" = 1\na = 2\n",
      "a = 1 # c\u0001\n", "a = 1\r\nb = 2\r", "[ a . \"b\" ]\nc = 1\n", "a = { }\n", "x = true\ny = fals\n",
      "a = 2021-13-01\n", "a = 1979-05-27T24:00:00\n", "a = 1979-05-27T07:32:00+25:00\n", "key = \"\"\n",
      "= 1\n", "a = \"\"\"\"\"\"\n", "[a]\nb = 1\n[a.b.c]\n", "a = \"tab\there\"\n", "a = 'x\"y'\n",
  };
  // One folder and one file name serve all the texts, each overwriting the last; the text reaches
  // Python through the file, which spares it any shell quoting.
  const vorn_test::TempFolder dir;
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    write_file(dir / "t.toml", t);
    const std::string python = vorn_test::output_of(
        "python3 -c 'import tomllib,sys\ntry:\n  tomllib.load(open(sys.argv[1],\"rb\")); print(\"yes\")\n"
        "except Exception: print(\"no\")' " + vorn_test::quoted(dir / "t.toml"));
    // Python prints yes or no with a line feed, so the expected strings carry one too. Only
    // acceptance is compared, not the values read.
    EXPECT_EQ(codex::toml::parse(t).has_value() ? "yes\n" : "no\n", python);
  }
  // Python's integers have no bound; TOML's, and Codex's reader's, are 64 bits.
  EXPECT_FALSE(codex::toml::parse("a = 9223372036854775808\n"));
  // The two literals lie on either side of the limit: 2^63 - 1 reads, 2^63 is refused.
  EXPECT_TRUE(codex::toml::parse("a = 9223372036854775807\n"));
}

}  // namespace codex_test
