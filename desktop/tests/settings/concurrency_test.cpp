// Settings requests and skills commands in flight at once, as a page that
// presses quickly sends them: each answers, and the files they share stay
// whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/assistant/links.h"
#include "desktop/src/settings/settings.h"
#include "desktop/src/skills/skills.h"
#include "desktop/tests/support/session.h"
#include "test-support/src/scoped_env.h"
#include "test-support/src/temp_folder.h"

namespace settings_concurrency_test {

namespace fs = std::filesystem;
namespace st = vorn_desktop::settings;
using vorn_base::json::Value;

// Eight threads of four rounds make 32 passes, each with one settings request and one skills
// command on the same runtime, home and data folder. The settings answers are dropped, because
// connects and disconnects overlap in no fixed order. What counts is that skill reads succeed and
// that the files still parse at the end.
TEST(SettingsConcurrency, RequestsForEveryClientAndSkillsCommandsAtOnce) {
  vorn_desktop_test::Session s(false);
  vorn_test::TempFolder home;
  // The environment is process-wide, so it is set before the test's threads start and stays
  // unchanged until they have joined.
  vorn_test::ScopedEnv h("HOME", home.path.string());
  vorn_test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  vorn_test::ScopedEnv codex("CODEX_HOME", std::nullopt);
  vorn_test::ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);
  vorn_test::ScopedEnv path("PATH", "/usr/bin:/bin");
  vorn_test::ScopedEnv shell("SHELL", "/bin/true");
  fs::create_directories(home / ".config/Claude");
  fs::create_directories(home / ".codex");
  // Starting from a comment and another server's table makes the requests edit a file that already
  // has content.
  vorn_test::write_file(home / ".codex/config.toml", "# mine\n[mcp_servers.docs]\ncommand = \"d\"\n");
  const fs::path macos = home / "VORN.app/Contents/MacOS";
  vorn_test::write_file(macos / "vorn-mcp", "");

  const std::vector<std::string> requests = {
      R"({"action":"assistant"})",
      R"({"action":"connect","assistant":"codex"})",
      R"({"action":"disconnect","assistant":"codex"})",
      R"({"action":"connect","assistant":"claudeApp"})",
      R"({"action":"disconnect","assistant":"claudeApp"})",
      R"({"action":"connect","assistant":"claudeCode"})",
      R"({"action":"disconnect","assistant":"claudeCode"})",
      R"({"action":"paths"})",
  };
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        // Each thread starts at a different request, so the first round covers all eight. Later
        // rounds wrap: thread 7 in round 2 takes 9 % 8 = 1, the Codex connect.
        const std::string& text = requests[static_cast<std::size_t>((t + round) % requests.size())];
        st::Context context{.desktop = s.desktop, .executable_folder = macos, .last_export = {}, .mp3_available = {}};
        auto request = st::read_request(vorn_base::json::parse(text).value());
        // A request that doesn't decode skips the count, so the total below falls short of 32.
        if (!request) continue;
        (void)s.runtime->wait(st::desktop_settings(*s.runtime, std::move(context), 47, std::move(*request)));
        const fs::path data = s.data.path;
        if (t % 2 == 0) {
          (void)s.runtime->wait(vorn_desktop::skills::skills_list(*s.runtime, data));
        } else {
          auto read = s.runtime->wait(vorn_desktop::skills::skill_read(*s.runtime, data, "drums-from-a-song"));
          if (!read) ADD_FAILURE() << read.error();
        }
        answered.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 32);
  // Parsers from outside the program judge the files. With -e, jq also fails on null or on no
  // output, so an empty file doesn't pass.
  EXPECT_TRUE(vorn_test::shell("python3 -c 'import tomllib,sys; tomllib.load(open(sys.argv[1],\"rb\"))' " +
                               vorn_test::quoted(home / ".codex/config.toml")));
  EXPECT_TRUE(vorn_test::shell("jq -e . " + vorn_test::quoted(home / ".config/Claude/claude_desktop_config.json") +
                               " >/dev/null"));
  for (const auto& folder : {home / ".codex", home / ".config/Claude"}) {
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_EQ(e.path().filename().string().find(".vorn"), std::string::npos) << e.path();
    }
  }
  // Five is the number of built-in skills: listing and reading at once must add none.
  EXPECT_EQ(vorn_desktop::skills::list(s.data.path).size(), 5u);
}

}  // namespace settings_concurrency_test
