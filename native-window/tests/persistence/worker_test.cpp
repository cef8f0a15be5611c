/*
 * Drives the file writer thread through its two channels and checks both its answers and what
 * reaches the disk. A Writer starts the thread, which first reports what it found on opening and
 * then answers the work it is sent. Answers are read strictly in order, so a test must take the
 * opening ones before those to its own requests. Closing the work channel ends the thread.
 */
#include "native-window/src/persistence/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "native-window/src/songs/history.h"
#include "native-window/src/songs/songs.h"
#include "native-window/tests/persistence/scripted_host.h"
#include "native-window/tests/songs/fixture.h"

namespace {

using namespace persistence_test;
using vorn_test::TempFolder;
namespace fs = std::filesystem;
namespace json = vorn_base::json;
using namespace std::chrono_literals;

// Owns the thread and shares both channels with it. The destructor closes the work channel before
// joining; in the other order the join would wait for a thread that is still expecting work.
struct Writer {
  std::shared_ptr<lp::WorkChannel> work = std::make_shared<lp::WorkChannel>(lp::work_capacity);
  std::shared_ptr<lp::ReplyChannel> replies = std::make_shared<lp::ReplyChannel>();
  std::thread thread;

  Writer(const fs::path& data, bool preferences) {
    // Only a preferences record is given default settings; a loop record gets a null pointer.
    auto defaults = preferences ? std::make_shared<const lp::MusicSettings>() : nullptr;
    thread = std::thread(lp::file_worker, data, work, replies, preferences, defaults, lp::DocumentCheck{});
  }
  ~Writer() {
    work->close();
    // A test may already have joined the thread itself, and joining twice would throw.
    if (thread.joinable()) thread.join();
  }
  // Turns 30 seconds of silence into an exception, which fails the test with a message.
  lp::Reply next() {
    auto reply = replies->receive_for(30s);
    if (!reply) throw std::runtime_error("the writer did not answer");
    return std::move(*reply);
  }
  // The work channel has a fixed capacity, so this retries until the writer has made room.
  void send(lp::Work item) {
    while (!work->try_send(item)) std::this_thread::yield();
  }
};

lp::Capture capture_of(std::uint32_t id, double pitch) {
  lp::Capture capture;
  capture.document = std::make_shared<const Document>(small_document(pitch));
  capture.tempo = 100;
  capture.id = id;
  return capture;
}

TEST(FileWorker, AnInterruptedSaveIsReportedBeforeTheLoad) {
  TempFolder dir;
  { ASSERT_TRUE(vorn_native_window::songs::Songs::open(dir.path)); }
  songs_test::put(dir / "current-loop.json", songs_test::song(60));
  const std::string next = json::dump(songs_test::song(61));
  // Leaves the state of a save cut short: the history holds pitch 61 while the file still holds
  // 60.
  ASSERT_TRUE(vorn_native_window::songs::history::checkpoint(dir.path, std::string_view(next)));
  Writer writer(dir.path, false);
  EXPECT_TRUE(std::holds_alternative<lp::reply::Interrupted>(writer.next()));
  auto loaded = writer.next();
  ASSERT_TRUE(std::holds_alternative<lp::reply::Loaded>(loaded));
  EXPECT_TRUE(std::get<lp::reply::Loaded>(loaded).result.value().has_value());
}

TEST(FileWorker, CommitsOnlyWhatWasPreparedKeepingTheLaterBytesOfAnId) {
  TempFolder dir;
  Writer writer(dir.path, false);
  auto loaded = writer.next();
  ASSERT_TRUE(std::get<lp::reply::Loaded>(loaded).result);
  // No bytes were ever prepared under id 4, so the commit is answered with an error, and the
  // writer goes on serving.
  writer.send(lp::work::Commit{4, 1});
  auto lost = std::get<lp::reply::Committed>(writer.next());
  EXPECT_EQ(lost.result.error(), "The loop storage lost a prepared save.");
  writer.send(lp::work::Prepare{capture_of(5, 60)});
  // Same id, new bytes: the commit below must write 62, not 60.
  writer.send(lp::work::Prepare{capture_of(5, 62)});
  EXPECT_TRUE(std::get<lp::reply::Prepared>(writer.next()).result);
  EXPECT_TRUE(std::get<lp::reply::Prepared>(writer.next()).result);
  writer.send(lp::work::Commit{5, 1});
  auto committed = std::get<lp::reply::Committed>(writer.next());
  ASSERT_TRUE(committed.result) << committed.result.error();
  EXPECT_EQ(committed.id, 5u);
  EXPECT_EQ(songs_test::pitch_of(songs_test::load(dir / "current-loop.json")), 62);
  // A commit uses up its prepared bytes, so repeating id 5 fails even under a new ticket.
  writer.send(lp::work::Commit{5, 2});
  EXPECT_EQ(std::get<lp::reply::Committed>(writer.next()).result.error(), "The loop storage lost a prepared save.");
  writer.send(lp::work::Close{});
  EXPECT_TRUE(std::holds_alternative<lp::reply::Closed>(writer.next()));
}

TEST(FileWorker, ClosingTheWorkChannelEndsTheWriterWithoutAnAnswer) {
  TempFolder dir;
  Writer writer(dir.path, true);
  (void)writer.next();
  writer.work->close();
  // Joined before looking at the replies, so that no late answer can be missed. The opening reply
  // was taken above and cannot be mistaken for one.
  writer.thread.join();
  EXPECT_FALSE(writer.replies->try_receive().has_value());
}

TEST(FileWorker, ARecordLockedElsewhereAnswersEveryCommitWithTheLockError) {
  TempFolder dir;
  // Held to the end of the test, so the writer's own attempt to open the record fails throughout.
  auto holder = lp::Files::open_record(dir.path, false);
  ASSERT_TRUE(holder);
  Writer writer(dir.path, false);
  const std::string refusal =
      "Loop storage is already open or unavailable: lock acquisition failed because the operation would block";
  EXPECT_EQ(std::get<lp::reply::Loaded>(writer.next()).result.error(), refusal);
  // Preparing only turns the capture into bytes and needs no open record, so it succeeds; commit
  // and set-aside repeat the error from opening.
  writer.send(lp::work::Prepare{capture_of(1, 60)});
  EXPECT_TRUE(std::get<lp::reply::Prepared>(writer.next()).result);
  writer.send(lp::work::Commit{1, 1});
  EXPECT_EQ(std::get<lp::reply::Committed>(writer.next()).result.error(), refusal);
  writer.send(lp::work::SetAside{});
  EXPECT_EQ(std::get<lp::reply::SetAside>(writer.next()).result.error(), refusal);
}

}  // namespace
