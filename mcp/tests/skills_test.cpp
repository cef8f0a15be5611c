/*
 * Checks listing, reading and saving skills by calling the tools directly, and the prompts the
 * server builds from them through an Executor. Each test starts with an empty data folder named by
 * an environment variable, so names saved in one test are not taken in the next. The change notice
 * depends on order: the executor has to be told the client is initialized before a save can lead
 * to a message.
 */
#include "mcp/src/tools/skills.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mcp/src/server.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using json::Value;
using namespace vorn_mcp;

// ctx comes last because it is built from the members above it. It gets a null cancel flag, so
// these tests can't cancel a call.
struct Skills : ::testing::Test {
  fs::path support;
  config::Config config;
  library::Library library = library::Library::make("/tmp/none");
  scratch::Scratch scratch{"/tmp/none"};
  tools::Ctx ctx{config, library, scratch, "2025-11-25", nullptr, [](std::string_view) {}};
  void SetUp() override {
    // Named after the process, so programs running side by side don't share it. Tests in one
    // process do, which is why it is removed both before and after each.
    support = fs::path(VORN_TEST_BINARY_DIR) / ("skills-" + std::to_string(::getpid()));
    fs::remove_all(support);
    ::setenv("VORN_DESKTOP_DATA_DIR", support.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORN_DESKTOP_DATA_DIR");
    fs::remove_all(support);
  }
  // The arguments must be valid JSON; a refusal by the tool itself comes back in the result.
  tools::Result save(std::string_view arguments) {
    return tools::skills::save_skill(ctx, json::parse(arguments).value());
  }
};

TEST_F(Skills, ListAndGet) {
  auto listed = tools::skills::list_skills(ctx, Value::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->text.rfind("5 skills. Read one with get_skill before the job it fits.\n- ", 0), 0u);
  std::size_t own = 0;
  // Counts the marker by searching on from one character past each hit. With nothing saved yet,
  // all five skills must carry it.
  for (std::size_t at = 0; (at = listed->text.find(", VORN's own): ", at)) != std::string::npos; ++at) ++own;
  EXPECT_EQ(own, 5u);
  const Value& first = listed->structured["skills"][0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // Compared as a list, so the order of the keys is checked along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "summary", "description", "say", "icon", "built_in"}));

  auto missing = tools::skills::get_skill(ctx, Value{{"name", "no-such-skill"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().path, "$.name");
  EXPECT_EQ(missing.error().message, "VORN has no skill named \u201cno-such-skill\u201d. list_skills gives every skill's name.");
  // A failed lookup must not be recorded as a use. The file appears only after the successful read
  // further down.
  EXPECT_FALSE(fs::exists(support / "assistant-used.json"));

  std::string name = first["name"];
  auto got = tools::skills::get_skill(ctx, Value{{"name", name}});
  ASSERT_TRUE(got);
  // A built-in skill has no file the person could open, so its path is null, but the key is still
  // there.
  EXPECT_TRUE(got->structured["path"].is_null());
  EXPECT_EQ(got->text.rfind(std::string(first["title"]) + "\n\n", 0), 0u);
  EXPECT_TRUE(fs::exists(support / "assistant-used.json"));
}

// The title gives the name in lower case with hyphens: "Lo-fi tape" becomes lo-fi-tape. Without
// "replace", a second save under that title leaves the first alone and takes lo-fi-tape-2.
TEST_F(Skills, SaveNotesATakenName) {
  auto saved = save(R"({"title":"Lo-fi tape","description":"Tape it. Use when asked.","body":"Do it.\n\n1. Tape."})");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->structured["saved_as"], "lo-fi-tape");
  // The note about another name belongs only in the answer to a save that had to change it.
  EXPECT_EQ(saved->text.find(" (as "), std::string::npos);
  auto again = save(R"({"title":"Lo-fi tape","description":"Tape it. Use when asked.","body":"Do it."})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->structured["saved_as"], "lo-fi-tape-2");
  std::string path = again->structured["path"];
  EXPECT_EQ(again->text, "Saved the skill \u201cLo-fi tape\u201d (as lo-fi-tape-2: lo-fi-tape was taken) at " + path +
                             ". The person finds it in VORN under Settings \u2192 Skills \u2192 Yours.");
  // Names of built-in skills count as taken too, even when the name is asked for outright, so a
  // saved skill can't stand in for one of them.
  std::string built_in = tools::skills::current().front().name;
  auto shadow = save(R"({"name":")" + built_in + R"(","title":"Mine","description":"D.","body":"B."})");
  ASSERT_TRUE(shadow);
  EXPECT_NE(shadow->structured["saved_as"], built_in);
}

TEST_F(Skills, PromptsAndTheirChanges) {
  // The sink captures this list by reference, so it is declared before the sink and the executor
  // and outlives both.
  std::vector<std::string> sent;
  auto out = rpc::Out::make([&](std::string_view text) {
    sent.emplace_back(text);
    return true;
  });
  server::Executor executor(config, scratch, tools::all(), out,
                            std::make_shared<server::Cancels>());
  auto message = [](std::string_view text) { return json::parse(text).value(); };
  std::string name = tools::skills::current().front().name;
  auto got = executor.handle(message(R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":")" + name + "\"}}"));
  ASSERT_TRUE(got);
  std::string text = (*got)["result"]["messages"][0]["content"]["text"];
  EXPECT_EQ(text.rfind("Use VORN's skill \u201c", 0), 0u);
  EXPECT_EQ((*got)["result"]["messages"][0]["role"], "user");
  auto unknown = executor.handle(message(R"({"jsonrpc":"2.0","id":2,"method":"prompts/get","params":{"name":"zz"}})"));
  EXPECT_EQ((*unknown)["error"]["message"],
            "unknown prompt: zz. VORN has no skill named \u201czz\u201d. list_skills gives every skill's name.");
  auto nameless = executor.handle(message(R"({"jsonrpc":"2.0","id":3,"method":"prompts/get"})"));
  EXPECT_EQ((*nameless)["error"]["message"], "prompts/get needs a prompt name");

  // Not watching yet: nothing is sent.
  ASSERT_TRUE(save(R"({"title":"One","description":"First.","body":"B."})"));
  executor.notify_skills_changed();
  EXPECT_TRUE(sent.empty());
  // Watching starts here, and "One", saved earlier, is already part of the list to compare with.
  // Only what changes from now on is news.
  executor.handle(message(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  ASSERT_TRUE(save(R"({"name":"one","title":"One again","description":"First.","body":"B.","replace":true})"));
  executor.notify_skills_changed();
  // The first call sends the notice and remembers the new list; this one finds no difference and
  // stays silent, so a single message is expected.
  executor.notify_skills_changed();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/prompts/list_changed\",\"params\":{}}\n");
  // A body change alone is not a change of the list.
  ASSERT_TRUE(save(R"({"name":"one","title":"One again","description":"First.","body":"Other.","replace":true})"));
  executor.notify_skills_changed();
  // The list shows a skill's title and description but not its body, so the count stays at one.
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
