/*
 * Checks what the assistant's status reports: how the usage file is read, what the JSON record
 * holds with and without a bundled server, and the texts of the two enums. The record test works
 * on settings files in a temporary home, and its steps build on each other: older entries first,
 * then a connect through as::change, then the same files judged without a server. used_of and the
 * text functions are tested directly, without files.
 */
#include "desktop/src/assistant/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test-support/src/jq_keys.h"
#include "test-support/src/temp_folder.h"

namespace status_test {

namespace fs = std::filesystem;
namespace as = vorn_desktop::assistant;
using vorn_test::write_file;

TEST(AssistantStatus, TheUsageFile) {
  // An empty client means that used_of must return nothing at all; an empty skill means that the
  // use counts but its skill is dropped.
  struct Case {
    std::string text;
    std::optional<std::string> client;  // none: no last use
    std::optional<std::string> skill;
    std::optional<std::uint64_t> skill_at;
  };
  // The client name is trimmed, and known ones get a display name: "  Claude-Code " reads as
  // Claude Code, while cursor-vscode2 stays as it is. at must be a non-negative integer literal,
  // so "5", -1, 1.5 and 1e3 each discard the whole record. Faults inside skill cost only the
  // skill. A title wins over the name, and a blank title drops the skill instead of falling back
  // to the name.
  const std::vector<Case> cases = {
      {R"({"client":"  Claude-Code ","at":5})", "Claude Code", {}, {}},
      {R"({"client":"codex_cli_rs","at":5})", "Codex", {}, {}},
      {R"({"client":"Visual Studio Code - Insiders","at":5})", "VS Code", {}, {}},
      {R"({"client":" My Agent ","at":5})", "My Agent", {}, {}},
      {R"({"client":"cursor-vscode2","at":5})", "cursor-vscode2", {}, {}},
      {R"({"client":"zed","at":"5"})", {}, {}, {}},
      {R"({"client":"zed","at":-1})", {}, {}, {}},
      {R"({"client":"zed","at":1.5})", {}, {}, {}},
      {R"({"client":"zed","at":1e3})", {}, {}, {}},
      {R"({"client":"  ","at":5})", {}, {}, {}},
      {R"({"client":3,"at":5})", {}, {}, {}},
      {R"({"client":"zed"})", {}, {}, {}},
      {"not json", {}, {}, {}},
      {R"({"client":"zed","at":5,"skill":{"name":" drums ","at":7}})", "Zed", "drums", 7},
      {R"({"client":"zed","at":5,"skill":{"title":"Drum Kit","name":"drums","at":7}})", "Zed", "Drum Kit", 7},
      {R"({"client":"zed","at":5,"skill":{"title":"Drum Kit"}})", "Zed", {}, {}},
      {R"({"client":"zed","at":5,"skill":{"title":" ","name":"drums","at":7}})", "Zed", {}, {}},
      {R"({"client":"zed","at":5,"skill":{"name":"drums","at":-7}})", "Zed", {}, {}},
      {R"({"client":"zed","at":5,"skill":"drums"})", "Zed", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto used = as::used_of(c.text);
    // Has to be an ASSERT, as the lines below dereference both optionals.
    ASSERT_EQ(used.has_value(), c.client.has_value());
    if (!used) continue;
    EXPECT_EQ(used->client, *c.client);
    EXPECT_EQ(used->at, 5u);
    EXPECT_EQ(used->skill, c.skill);
    EXPECT_EQ(used->skill_at, c.skill_at);
    // The keys and their order are the same for each record, so a missing skill still has its two
    // keys.
    EXPECT_EQ(vorn_test::jq_keys(as::json(*used)), R"(["client","at","skill","skillAt"])");
  }
}

TEST(AssistantStatus, TheRecordWithAndWithoutAServer) {
  vorn_test::TempFolder home;
  const auto places = as::Places::make(home.path, home / "data", std::nullopt, std::nullopt, std::nullopt);
  const fs::path server = home / "VORN.app/Contents/MacOS/vorn-mcp";
  fs::create_directories(places.claude_app);
  fs::create_directories(places.codex);
  write_file(places.data / "assistant-used.json", R"({"client":"goose","at":12})");
  // The command has VORN's file name but lies in another folder, which makes both Claude entries
  // older, not occupied.
  const std::string entry = R"({"mcpServers":{"vorn":{"command":"/else/vorn-mcp"}}})";
  write_file(places.claude_json, entry);
  write_file(as::app_config(places), entry);

  auto with = as::json(as::status(places, server, true));
  EXPECT_EQ(vorn_test::jq_keys(with), R"(["server","lastUsed","codex","claudeCode","claudeApp","snippet"])");
  EXPECT_EQ(vorn_test::jq_keys(with["claudeCode"]), R"(["state","found","add","remove"])");
  // codex has only its state, while claudeCode also carries the commands for adding and removing
  // the entry.
  EXPECT_EQ(vorn_test::jq_keys(with["codex"]), R"(["state"])");
  EXPECT_EQ(with["server"], server.string());
  EXPECT_EQ(with["lastUsed"]["client"], "Goose");
  EXPECT_EQ(with["codex"]["state"], "none");
  EXPECT_EQ(with["claudeCode"]["state"], "older");
  EXPECT_EQ(with["claudeCode"]["found"], true);
  EXPECT_EQ(with["claudeCode"]["add"], "claude mcp add --scope user vorn -- " + server.string());
  EXPECT_EQ(with["claudeCode"]["remove"], "claude mcp remove --scope user vorn");
  EXPECT_EQ(with["claudeApp"]["state"], "older");
  EXPECT_EQ(with["snippet"], R"({"mcpServers":{"vorn":{"command":")" + server.string() + R"("}}})");

  // Connecting answers "connected" for that client.
  ASSERT_TRUE(as::change(as::Which::claudeApp, true, places, server));
  ASSERT_TRUE(as::change(as::Which::codex, true, places, server));
  auto after = as::json(as::status(places, server, false));
  EXPECT_EQ(after["claudeApp"]["state"], "connected");
  EXPECT_EQ(after["codex"]["state"], "connected");

  fs::remove(places.data / "assistant-used.json");
  // The same files again, now without a server. Codex and the Claude app were connected just
  // above, but with no path to match they fall back to older. Whatever would need the path, such
  // as the add command and the snippet, is null.
  auto without = as::json(as::status(places, std::nullopt, false));
  EXPECT_TRUE(without["server"].is_null());
  EXPECT_TRUE(without["snippet"].is_null());
  EXPECT_TRUE(without["lastUsed"].is_null());
  EXPECT_TRUE(without["claudeCode"]["add"].is_null());
  EXPECT_EQ(without["claudeCode"]["state"], "older");
  EXPECT_EQ(without["claudeApp"]["state"], "older");
  EXPECT_EQ(without["codex"]["state"], "older");
  // Only the two clients that were connected through as::change above are tried; without a server
  // both give the same refusal.
  for (const auto which : {as::Which::codex, as::Which::claudeApp}) {
    EXPECT_EQ(as::change(which, true, places, std::nullopt).error(), "This copy of VORN has no bundled MCP server.");
  }
  // Taking away the folder, not just config.toml, is what turns the state to missing.
  fs::remove_all(places.codex);
  EXPECT_EQ(as::json(as::status(places, server, false))["codex"]["state"], "missing");
}

TEST(AssistantStatus, WhichAndLinkTexts) {
  for (const auto w : {as::Which::codex, as::Which::claudeCode, as::Which::claudeApp}) {
    // A round trip, so the texts themselves aren't pinned here; a change to both functions
    // together would pass.
    EXPECT_EQ(as::which_of(as::text_of(w)), w);
  }
  EXPECT_EQ(as::which_of("claude"), std::nullopt);
  std::vector<std::string> texts;
  for (const auto l : {as::Link::none, as::Link::connected, as::Link::older, as::Link::missing, as::Link::occupied,
                       as::Link::unreadable}) {
    texts.emplace_back(as::text_of(l));
  }
  // Here the exact words are pinned, in the order of the loop above, since the JSON record carries
  // them as its states.
  EXPECT_EQ(texts, (std::vector<std::string>{"none", "connected", "older", "missing", "occupied", "unreadable"}));
}

}  // namespace status_test
