// A loop writer killed at seeded moments while it commits changing loops:
// after each kill current-loop.json is one whole written document, the
// history reports an interrupted save exactly when its newest pending
// version never reached the file, and the next run commits over whatever
// temporaries the killed one left, leaving none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "native-window/src/persistence/files.h"
#include "native-window/src/songs/history.h"
#include "native-window/src/songs/songs.h"
#include "native-window/tests/persistence/scripted_host.h"
#include "native-window/tests/songs/fixture.h"

namespace {

using namespace persistence_test;
using vorn_test::TempFolder;
namespace fs = std::filesystem;
namespace history = vorn_native_window::songs::history;

// Runs in the forked child and never returns. Each failure leaves through _exit with its own code,
// which skips the exit handlers and buffers copied from the parent and lets the parent tell a
// failed writer from a killed one.
[[noreturn]] void commit_forever(const fs::path& data, int round) {
  auto files = lp::Files::open_record(data, false);
  if (!files) ::_exit(2);
  for (std::uint32_t ticket = 1;; ++ticket) {
    lp::Capture capture;
    // Pitches stay within 20 to 99 and differ between consecutive tickets, so each commit has new
    // content: round 3, ticket 1 gives 20 + 22 % 80 = 42.
    capture.document = std::make_shared<const Document>(small_document(20 + (round * 7 + ticket) % 80));
    capture.tempo = 100;
    capture.saved_at = ticket;
    auto bytes = lp::prepare(capture);
    if (!bytes || !*bytes) ::_exit(3);
    if (!files->commit(std::string_view(**bytes), ticket)) ::_exit(4);
  }
}

std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.') && name.ends_with(".tmp")) out.push_back(entry.path().string());
  }
  return out;
}

TEST(LoopWriterKills, EveryKillLeavesAWholeFileAndAnHonestHistory) {
  TempFolder dir;
  std::string song;
  {
    // The list is closed at the end of this scope, before the first fork, so that no child
    // inherits it open.
    auto list = vorn_native_window::songs::Songs::open(dir.path);
    ASSERT_TRUE(list) << list.error();
    song = list->index().current;
  }
  // The fixed seed repeats the same delays on each run, 200 to 4199 microseconds, though where in
  // a commit the kill lands still depends on scheduling.
  std::mt19937 seeded(89);
  int interrupted_seen = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) commit_forever(dir.path, round);
    ::usleep(static_cast<useconds_t>(200 + seeded() % 4000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An exit code here means that opening, preparing or committing failed in the child, so the
    // round would prove nothing about kills.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    const fs::path loop = dir / "current-loop.json";
    std::string current;
    // An early kill can come before the first commit has produced the file; current then stays
    // empty.
    if (fs::exists(loop)) {
      current = vorn_test::read_file(loop);
      auto value = vorn_base::json::parse(current);
      ASSERT_TRUE(value) << value.error();
      ASSERT_TRUE(vorn_base::json::find_u64(*value, "savedAt"));
    }
    // Works out the answer independently of interrupted(): only the front version counts, and it
    // must be pending and differ from the file. A pending version equal to the file means the save
    // arrived and only its mark is left over.
    bool expect = false;
    if (auto folder = history::directory(dir.path, song, false); folder && *folder) {
      auto versions = history::scan(**folder).value();
      expect = !versions.empty() && versions.front().pending && (current.empty() || !versions.front().matches(current));
    }
    EXPECT_EQ(history::interrupted(dir.path), expect);
    interrupted_seen += expect ? 1 : 0;
  }
  auto files = lp::Files::open_record(dir.path, false);
  ASSERT_TRUE(files) << files.error();
  ASSERT_TRUE(files->commit(std::string_view("{\"version\":2,\"length\":8,\"layers\":[],\"savedAt\":1}"), 1));
  EXPECT_EQ(temporaries(dir.path), std::vector<std::string>{});
  // Recorded and not asserted, because the number of kills that land inside a save varies with
  // timing.
  RecordProperty("interrupted_rounds", interrupted_seen);
}

}  // namespace
