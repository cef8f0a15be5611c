// A temporary support folder the song readers find through
// VORN_DESKTOP_DATA_DIR, with the app's two files written into it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "mcp/src/tools/song/song.h"
#include "mcp/tests/tools/fixture.h"
#include "test-support/src/scoped_env.h"

namespace vorn_mcp::tools::song::test {

using tools::test::parse;
namespace fs = std::filesystem;
namespace json = vorn_base::json;

struct SongTest : tools::test::ToolTest {
  fs::path support;
  // Optional, so the variable can be set in SetUp once the folder's path is known and put back
  // before the base fixture is torn down.
  std::optional<vorn_test::ScopedEnv> env;

  void SetUp() override {
    ToolTest::SetUp();
    support = outside / "support";
    fs::create_directories(support);
    env.emplace("VORN_DESKTOP_DATA_DIR", support.string());
  }
  void TearDown() override {
    env.reset();
    ToolTest::TearDown();
  }
  // nullopt means the file is absent. Both files go first, so a second call in one test never sees
  // what the call before it wrote; the error code keeps a failed removal from throwing.
  void files(const std::optional<std::string>& loop, const std::optional<std::string>& settings) const {
    std::error_code ec;
    fs::remove(support / "current-loop.json", ec);
    fs::remove(support / "settings.json", ec);
    if (loop) library::test::put(support / "current-loop.json", *loop);
    if (settings) library::test::put(support / "settings.json", *settings);
  }
  // A failed read is recorded as a test failure and gives empty Files, so the caller still has a
  // value to go on with.
  Files read() const {
    auto got = read_files(support);
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    return got ? std::move(*got) : Files{};
  }
};

}  // namespace vorn_mcp::tools::song::test
