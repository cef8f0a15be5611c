/*
 * Checks how command line options and environment variables become a Config, and what the program
 * prints and returns for help, version and refusals. Most tests call the parser directly through
 * parse(), with an Env whose map stands in for the process environment, so the real HOME or TMPDIR
 * has no influence. The last test runs the program itself and compares exit status, standard
 * output and standard error.
 */
#include "mcp/src/config.h"

#include <gtest/gtest.h>

#include <map>

#include "test-support/src/program/run_program.h"

namespace {

using vorn_mcp::config::Config;
using vorn_mcp::config::Duration;
using vorn_mcp::config::Environment;
using vorn_mcp::config::help_text;

// Environment takes a plain function and a context pointer, so the map arrives as void* and must
// be of this exact type. A variable set to "" is returned as an empty string, which differs from
// an absent one.
std::optional<std::string> table_get(const char* name, void* context) {
  auto& table = *static_cast<std::map<std::string, std::string>*>(context);
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

struct Env {
  std::map<std::string, std::string> vars{{"HOME", "/home/ann"}};
  std::optional<std::string> passwd_home;
  // The result points at this object's vars, so the Env must stay alive for as long as the
  // Environment is used.
  Environment make() {
    Environment env;
    env.get = table_get;
    env.context = &vars;
    env.uid = 501;
    env.passwd_home = passwd_home;
    return env;
  }
};

// env is taken by value and lives until the call returns, so the pointer from make() stays valid
// throughout, and the caller's table is only copied.
std::expected<Config, std::string> parse(std::vector<std::string> args, Env env = {}) {
  return vorn_mcp::config::parse(args, env.make());
}

TEST(McpOptions, HelpTextIsSeventeenLinesOf975Bytes) {
  EXPECT_EQ(help_text.size(), 975u);
  EXPECT_EQ(std::count(help_text.begin(), help_text.end(), '\n'), 17);
  EXPECT_EQ(help_text.back(), '\n');
}

TEST(McpOptions, DefaultsWithNoArguments) {
  auto config = parse({});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->library, "/home/ann/.local/share/VORN");
  // With no scratch or TMPDIR variable the directory falls back to /tmp, and the user id 501 from
  // Env keeps users apart.
  EXPECT_EQ(config->scratch, "/tmp/vorn-mcp-501");
  EXPECT_EQ(config->samples, "");
  EXPECT_EQ(config->render_timeout, (Duration{90, 0}));
  EXPECT_EQ(config->analysis_timeout, (Duration{90, 0}));
  EXPECT_EQ(config->fit_timeout, (Duration{300, 0}));
  EXPECT_EQ(config->scratch_cap_bytes, 1'073'741'824u);
  EXPECT_EQ(config->max_message_bytes, 16'777'216u);
  EXPECT_EQ(config->max_document_bytes, 4'194'304u);
  EXPECT_EQ(config->max_inline_wav_bytes, 2'097'152u);
}

// Walks the order of precedence: an option beats its variable, a variable beats the default, and
// the last of a repeated option wins. An empty variable counts as unset.
TEST(McpOptions, EnvironmentAndLastValueWins) {
  Env env;
  env.vars["VORN_LIBRARY_DIR"] = "";
  env.vars["VORN_MCP_SCRATCH_DIR"] = "/s";
  env.vars["TMPDIR"] = "/var/t";
  env.vars["VORN_PIANO_ASSETS"] = "";
  auto config = parse({}, env);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->library, "/home/ann/.local/share/VORN");
  EXPECT_EQ(config->scratch, "/s");
  // XDG_DATA_HOME is reached only because VORN_LIBRARY_DIR is still empty here. A relative value
  // is ignored and the home directory is used again.
  env.vars["XDG_DATA_HOME"] = "/xdg";
  EXPECT_EQ(parse({}, env)->library, "/xdg/VORN");
  env.vars["XDG_DATA_HOME"] = "relative";
  EXPECT_EQ(parse({}, env)->library, "/home/ann/.local/share/VORN");
  env.vars.erase("XDG_DATA_HOME");

  env.vars["VORN_LIBRARY_DIR"] = "/lib-env";
  // With the scratch variable gone, TMPDIR decides, and the user id is added to it.
  env.vars.erase("VORN_MCP_SCRATCH_DIR");
  // An option takes the next argument whatever it looks like, so "--x" becomes the samples path.
  config = parse({"--library", "/a", "--library", "/b", "--samples", "--x"}, env);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->library, "/b");
  EXPECT_EQ(config->samples, "--x");
  EXPECT_EQ(config->scratch, "/var/t/vorn-mcp-501");

  // Right after --library, --help is that option's value.
  config = parse({"--library", "--help"}, env);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->library, "--help");
}

TEST(McpOptions, NumberForms) {
  struct Case {
    std::vector<std::string> args;
    std::uint64_t cap;
    Duration timeout;
    std::uint64_t message;
  };
  // A cap of 0 MiB is raised to 1 MiB, and +3 gives 3 * 1048576 = 3145728 bytes. 17592186044416 is
  // 2^44, so as MiB it would be 2^64 bytes, one more than fits, and it is held at UINT64_MAX.
  // Timeouts split into seconds and nanoseconds: 2.5 becomes 2 and 500000000.
  const Case cases[] = {
      {{"--scratch-cap-mib", "0"}, 1'048'576, {90, 0}, 16'777'216},
      {{"--scratch-cap-mib", "+3"}, 3'145'728, {90, 0}, 16'777'216},
      {{"--scratch-cap-mib", "99999999999999999999"}, 0, {}, 0},  // does not fit: refused
      {{"--scratch-cap-mib", "17592186044416"}, UINT64_MAX, {90, 0}, 16'777'216},
      {{"--timeout", "2.5"}, 1'073'741'824, {2, 500'000'000}, 16'777'216},
      {{"--timeout", "1e2"}, 1'073'741'824, {100, 0}, 16'777'216},
      {{"--timeout", "+1.000000001"}, 1'073'741'824, {1, 1}, 16'777'216},
      {{"--max-message-bytes", "1024"}, 1'073'741'824, {90, 0}, 1024},
      {{"--max-message-bytes", "0"}, 1'073'741'824, {90, 0}, 0},
      {{"--timeout", ".5"}, 1'073'741'824, {0, 500'000'000}, 16'777'216},
  };
  for (const Case& c : cases) {
    auto config = parse(c.args);
    if (c.cap == 0) {  // refused: no cap is ever 0
      EXPECT_FALSE(config) << c.args[1];
      continue;
    }
    ASSERT_TRUE(config) << c.args[1] << ": " << config.error();
    EXPECT_EQ(config->scratch_cap_bytes, c.cap) << c.args[1];
    EXPECT_EQ(config->render_timeout, c.timeout) << c.args[1];
    // One --timeout replaces the fit limit as well as the render limit, although their defaults
    // differ, 300 and 90 seconds.
    if (c.args[0] == "--timeout") {
      EXPECT_EQ(config->fit_timeout, c.timeout) << c.args[1];
    }
    EXPECT_EQ(config->max_message_bytes, c.message) << c.args[1];
  }
}

TEST(McpOptions, Refusals) {
  const std::string help = "\n\n" + std::string(help_text);
  // Mistakes in the shape of the command line carry the help text, bad numbers do not. The first
  // mistake wins: --bogus is reported although --library also lacks its value. 1e-400 and 1e-12
  // are refused because they come to less than one nanosecond, and 1e30 because it is too long to
  // hold.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--library=/x"}, "unknown argument '--library=/x'" + help},
      {{"--library", "/x", "--help"}, "unknown argument '--help'" + help},
      {{"--library"}, "--library needs a value" + help},
      {{"--bogus", "1", "--library"}, "unknown argument '--bogus'" + help},
      {{"--scratch-cap-mib", "-3"}, "--scratch-cap-mib takes a whole number"},
      {{"--scratch-cap-mib", "+"}, "--scratch-cap-mib takes a whole number"},
      {{"--scratch-cap-mib", " 3"}, "--scratch-cap-mib takes a whole number"},
      {{"--max-message-bytes", "-1"}, "--max-message-bytes takes a whole number"},
      {{"--max-message-bytes", "x"}, "--max-message-bytes takes a whole number"},
      {{"--timeout", "5s"}, "--timeout takes seconds"},
      {{"--timeout", ""}, "--timeout takes seconds"},
      {{"--timeout", "abc"}, "--timeout takes seconds"},
      {{"--timeout", "0"}, "--timeout takes a positive number of seconds"},
      {{"--timeout", "-5"}, "--timeout takes a positive number of seconds"},
      {{"--timeout", "-0"}, "--timeout takes a positive number of seconds"},
      {{"--timeout", "inf"}, "--timeout takes a positive number of seconds"},
      {{"--timeout", "nan"}, "--timeout takes a positive number of seconds"},
      {{"--timeout", "1e-400"}, "--timeout takes a positive number of seconds"},
      {{"--timeout", "1e-12"}, "--timeout takes a positive number of seconds"},
      {{"--timeout", "1e30"}, "--timeout takes a positive number of seconds"},
  };
  for (const auto& [args, message] : cases) {
    auto config = parse(args);
    ASSERT_FALSE(config) << args[0];
    EXPECT_EQ(config.error(), message);
  }
}

// A relative HOME counts as no home. The parser then tries the home from the user database, and
// fails only if that is absent too and no --library was given.
TEST(McpOptions, HomeMustBeAbsoluteOrFromTheUserDatabase) {
  Env env;
  env.vars.erase("HOME");
  EXPECT_FALSE(parse({}, env));
  env.vars["HOME"] = "relative/home";
  auto refused = parse({}, env);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("give --library"), std::string::npos);
  EXPECT_TRUE(parse({"--library", "/lib"}, env));
  env.passwd_home = "/home/pw";
  auto config = parse({}, env);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->library, "/home/pw/.local/share/VORN");
}

TEST(McpProgram, HelpVersionAndRefusalOutput) {
  using vorn_test::run_program;
  // Help and version count only as the first argument, and what follows them is not checked, so
  // --bogus does no harm here.
  auto help = run_program({"-h", "--bogus"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, help_text);
  EXPECT_EQ(help.err, "");
  auto version = run_program({"--version", "x"}, "");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vorn-mcp 0.1.0\n");
  auto bad = run_program({"--timeout", "0"}, "");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "vorn-mcp: --timeout takes a positive number of seconds\n");
  auto unknown = run_program({"--library", "/x", "--help"}, "");
  EXPECT_EQ(unknown.status, 2);
  // The help text already ends in a newline and the program adds its own, so the output ends in
  // two.
  EXPECT_EQ(unknown.err, "vorn-mcp: unknown argument '--help'\n\n" + std::string(help_text) + "\n");
}

}  // namespace
