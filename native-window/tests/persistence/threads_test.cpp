// Both writers, the controller and a song-list thread on the loop file at
// once: the ThreadSanitizer build runs this to find a race on the lock or
// the files it guards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "native-window/src/persistence/persistence.h"
#include "native-window/src/songs/songs.h"
#include "native-window/tests/persistence/scripted_host.h"
#include "native-window/tests/songs/fixture.h"

namespace {

using namespace persistence_test;
using lp::Persistence;
using vorn_test::TempFolder;
namespace songs = vorn_native_window::songs;

TEST(PersistenceThreads, WritersControllerAndSongListShareTheLoopFile) {
  TempFolder dir;
  auto list = songs::Songs::open(dir.path);
  ASSERT_TRUE(list) << list.error();
  ScriptedHost host;
  std::vector<Persistence> records;
  records.push_back(Persistence::start_record(dir.path, host, true));
  records.push_back(Persistence::start_record(dir.path, host, false));
  std::atomic<bool> stop{false};
  // Lets the main thread wait until the reader has finished at least one pass; otherwise a slow
  // start could end the test with no concurrent reading.
  std::atomic<int> looks{0};
  const std::string open_id = list->index().current;
  // The reader uses the list, the folder and the two atomics but never the host, which has no
  // locking and belongs to the pumping thread.
  std::thread reader([&] {
    while (!stop.load()) {
      auto shown = list->version_history(open_id);
      EXPECT_TRUE(shown) << shown.error();
      (void)songs::history::interrupted(dir.path);
      looks.fetch_add(1);
    }
  });
  // Simulated seconds handed to the pump. Five pumps of 0.1 per edit make 40 edits span about 20
  // simulated seconds in very little real time.
  double now = 0;
  for (int i = 0; i < 40; ++i) {
    host.edit(40 + i);
    ++host.settings_rev;
    for (int k = 0; k < 5; ++k, now += 0.1) Persistence::pump_records(std::span(records), &host, now);
    std::this_thread::yield();
  }
  // The limit uses the real clock because the writer threads need real time, while now keeps
  // advancing so that delays measured by the pump can also run out.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Persistence::combined_status(records).pending && std::chrono::steady_clock::now() < give_up) {
    now += 0.1;
    Persistence::pump_records(std::span(records), &host, now);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (looks.load() == 0) std::this_thread::yield();
  stop = true;
  reader.join();
  const auto status = Persistence::combined_status(records);
  EXPECT_FALSE(status.pending);
  EXPECT_EQ(status.error, std::nullopt);
  // The last edit has pitch 40 + 39 = 79; any other value means that an older document was written
  // last.
  EXPECT_EQ(songs_test::pitch_of(songs_test::load(dir / "current-loop.json")), 79);
}

}  // namespace
