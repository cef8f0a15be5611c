/*
 * Tests publishing bytes to a path and preparing a MIDI export through a running session. The
 * publish tests work in a temporary folder and check the written file, the refusal's text and the
 * hidden names left behind. The session test passes each request the arrangement revision it last
 * captured, so a load in between turns a good request into a refused one.
 */
#include "native-window/src/export/export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "native-window/src/session/worker.h"
#include "native-window/tests/session/session_fixture.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace vorn_native_window::exports {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace songs = vorn_test::songs;
namespace lp = vorn_core::looper;
namespace command = vorn_native_window::session::command;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(MidiPublish, ReplacesAFileAndRefusesFoldersLinksAndBareNames) {
  vorn_test::TempFolder out;
  vorn_test::write_file(out / "song.mid", "old");
  ASSERT_TRUE(publish(out / "song.mid", bytes("MThd new")));
  EXPECT_EQ(vorn_test::read_file(out / "song.mid"), "MThd new");
  ASSERT_TRUE(publish(out / "fresh.mid", bytes("MThd")));
  EXPECT_EQ(vorn_test::read_file(out / "fresh.mid"), "MThd");

  // Both are made once `song.mid` holds its new text, so a publish that wrote through the link
  // would show in the read of `song.mid` below.
  fs::create_directory(out / "folder.mid");
  fs::create_symlink(out / "song.mid", out / "link.mid");
  for (const char* name : {"folder.mid", "link.mid"}) {
    auto refused = publish(out / name, bytes("x"));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), not_a_file_text);
  }
  EXPECT_TRUE(fs::is_directory(out / "folder.mid"));
  EXPECT_EQ(vorn_test::read_file(out / "song.mid"), "MThd new") << "the link's target is untouched";
  // The path has no parent part, so it names no folder to write in.
  auto bare = publish("bare.mid", bytes("x"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), no_folder_text);
  // Covers the refused calls as well as the two that succeeded.
  EXPECT_TRUE(vorn_test::hidden_names(out.path).empty());
}

TEST(MidiPublish, ALeftoverTemporaryOfAKilledRunIsPassedOver) {
  vorn_test::TempFolder out;
  // Built from this pid and the counter's present value, so with pid 812 and counter 4 it is
  // `.vorn-midi-812-4.tmp`. Reading the counter keeps the name right whichever tests published
  // before.
  const std::string leftover =
      ".vorn-midi-" + std::to_string(::getpid()) + "-" + std::to_string(next_temporary.load()) + ".tmp";
  vorn_test::write_file(out / leftover, "partial");
  ASSERT_TRUE(publish(out / "song.mid", bytes("MThd")));
  // The leftover is still there and is the only hidden name, so the publish left none of its own.
  EXPECT_EQ(vorn_test::hidden_names(out.path), std::vector<std::string>{leftover});
  EXPECT_EQ(vorn_test::read_file(out / leftover), "partial");
}

// The session on the virtual device, a song loaded into it, and the
// arrangement revision the page would hold.
struct Live {
  // Declared before `worker`, which is spawned from it, and so destroyed after it.
  vorn_test::session::Fixture fixture;
  session::Worker worker = fixture.spawn();
  Live() { vorn_test::session::open(worker.handle()); }
  // Joined, so the session thread is gone before the process's statics are.
  ~Live() { (void)worker.join(); }
  std::uint64_t revision() {
    auto captured = worker.handle().request_loop_capture();
    EXPECT_TRUE(captured);
    auto loop = captured->wait_for(60s).value();
    EXPECT_TRUE(loop) << loop.error();
    return loop ? loop->snapshot.revision : 0;
  }
};

TEST(MidiExportStaging, ThroughTheSessionAPausedDrumSongIsExportedAndAnEditInBetweenRefused) {
  Live live;
  const auto& handle = live.worker.handle();
  // The revision is current, so only the lack of a song can be the cause of the refusal.
  auto asked = handle.request_export_midi(live.revision());
  ASSERT_TRUE(asked);
  auto empty = asked->wait_for(60s).value();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), nothing_text);

  ASSERT_TRUE(handle.try_send(command::Loop{lp::Command::Load{lp::Document(songs::drums_only()), {}}}));
  // Sending the load does not wait for it; a revision read before the document shows could be the
  // one from before the load.
  ASSERT_TRUE(vorn_test::session::eventually([&] {
    auto captured = handle.request_loop_capture();
    auto loop = captured ? captured->wait_for(60s).value() : std::unexpected(std::string("no"));
    return loop && loop->snapshot.document && *loop->snapshot.document;
  }));
  // Kept for two requests: the export that succeeds now and the one refused after the second load.
  const std::uint64_t revision = live.revision();
  auto prepared = handle.request_export_midi(revision)->wait_for(60s).value();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->revision, revision);
  ASSERT_TRUE(prepared->document && *prepared->document && (*prepared->document)->drums);

  ASSERT_TRUE(handle.try_send(command::Loop{lp::Command::Load{lp::Document(songs::synth_track()), {}}}));
  // Until the revision moves, the old one is still current and the next request would not be
  // refused.
  ASSERT_TRUE(vorn_test::session::eventually([&] { return live.revision() != revision; }));
  auto changed = handle.request_export_midi(revision)->wait_for(60s).value();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), changed_text);
  auto fresh = handle.request_export_midi(live.revision())->wait_for(60s).value();
  EXPECT_TRUE(fresh) << fresh.error();
}

}  // namespace
}  // namespace vorn_native_window::exports
