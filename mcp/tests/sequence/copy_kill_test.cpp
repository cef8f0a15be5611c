// A song copy into the default Exports folder, its process killed at seeded
// moments: the folder then holds what it held, or that and the whole new song,
// besides at most the killed process's staged folder, which the cleaner the
// next server runs at start removes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <set>

#include "base/src/json.h"
#include "mcp/src/tools/mastering/mastering.h"
#include "mcp/src/tools/sequence/copy.h"
#include "mcp/tests/scripted_app.h"
#include "mcp/tests/sequence/copy_reply.h"
#include "test-support/src/temp_folder.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/open.h"

namespace sequence_copy_kill_test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using json::Value;
using namespace vorn_mcp;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

bool opens_whole(const fs::path& file) {
  auto source = vorn_file::container::io::FdSource::open(file);
  if (!source) return false;
  auto opened = vorn_file::open::open_kind(std::move(*source), vorn_file::manifest::Kind::Song);
  return opened && opened->verify();
}

TEST(SongCopyKills, TheFolderHoldsWhatItHeldOrTheWholeSongAndTheCleanerTakesTheRest) {
  vorn_test::TempFolder support;
  ::setenv("VORN_DESKTOP_DATA_DIR", support.path.c_str(), 1);
  const fs::path exports = support / "Exports";
  fs::create_directory(exports);
  std::ofstream(exports / "Mix.vornsong") << "kept";
  const std::set<std::string> before = names_in(exports);
  const std::string answer = vorn_mcp::test::song_copy_reply();
  Value arguments = *json::parse(R"({"session":"x","song_id":"s-1","revision":4,"bars":2,"name":"Mix",
      "parts":[{"track":0,"start_bar":1,"bars":1,"source_layer":0},
               {"track":1,"start_bar":2,"bars":1,"source_layer":1}]})");
  arguments["output_directory"] = exports.string();
  vorn_test::scripted_app::App app{support.path};

  // The child stands for the server: it serves the app's side of the socket
  // on a thread of its own and makes one copy.
  const auto copy_in_child = [&]() -> pid_t {
    const pid_t child = ::fork();
    if (child == 0) {
      config::Config config;
      library::Library library = library::Library::make("/tmp/none");
      scratch::Scratch scratch{"/tmp/none"};
      tools::Ctx ctx{config, library, scratch, "2025-11-25", nullptr, [](std::string_view) {}};
      tools::Result got;
      (void)app.serve(answer, [&] { got = tools::sequence::export_copy(ctx, arguments); });
      ::_exit(got ? 0 : 1);
    }
    return child;
  };

  // A whole copy bounds the kill moments, so they land before the staged
  // folder, inside the pack, sync and verify, around the publish and after.
  // The quickest of three, as the first pays for the cold start.
  std::chrono::microseconds once = std::chrono::microseconds::max();
  for (int timing = 0; timing < 3; ++timing) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t timed = copy_in_child();
    ASSERT_GT(timed, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(timed, &status, 0), timed);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto took = std::chrono::steady_clock::now() - start;
    once = std::min(once, std::chrono::duration_cast<std::chrono::microseconds>(took));
    ASSERT_TRUE(opens_whole(exports / "Mix 2.vornsong"));
    fs::remove(exports / "Mix 2.vornsong");
    ASSERT_EQ(names_in(exports), before);
  }
  // A loaded machine can make every round slower than the quickest timed
  // copy: until one kill meets the published song, each round that found
  // none widens the window by an eighth.
  auto span = static_cast<std::uint32_t>(once.count() + 2000);

  std::mt19937 seeded(124);
  int status = 0;
  int as_before = 0;
  int whole = 0;
  int staged_left = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = copy_in_child();
    ASSERT_GT(child, 0);
    ::usleep(static_cast<useconds_t>(seeded() % span));
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A killed app side leaves its socket behind; the next round binds anew.
    fs::remove_all(app.folder);

    std::set<std::string> now = names_in(exports);
    std::size_t staged = 0;
    for (auto it = now.begin(); it != now.end();) {
      if (it->starts_with(".vorn-master-")) {
        ++staged;
        it = now.erase(it);
      } else {
        ++it;
      }
    }
    ASSERT_LE(staged, 1u);
    staged_left += static_cast<int>(staged);
    if (now == before) {
      ++as_before;
    } else {
      std::set<std::string> with_copy = before;
      with_copy.insert("Mix 2.vornsong");
      ASSERT_EQ(now, with_copy);
      ASSERT_TRUE(opens_whole(exports / "Mix 2.vornsong"));
      ++whole;
      fs::remove(exports / "Mix 2.vornsong");
    }
    if (whole == 0) span += span / 8;
    EXPECT_EQ(tools::mastering::clean_staged(exports), staged);
    ASSERT_EQ(names_in(exports), before);
  }
  // Kills landed on both sides of the publish, and inside the staged stage.
  EXPECT_GT(as_before, 0);
  EXPECT_GT(whole, 0);
  EXPECT_GT(staged_left, 0);
  ::unsetenv("VORN_DESKTOP_DATA_DIR");
}

}  // namespace sequence_copy_kill_test
