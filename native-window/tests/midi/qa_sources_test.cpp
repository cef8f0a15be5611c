// The QA run's private MIDI sources on the in-process bus, heard through a
// connected input as the session's MIDI input hears a keyboard.
#include "native-window/src/midi/qa_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/src/midi/bus.h"

namespace vorn_native_window::midi {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The connection's callback adds packets while the test reads them, so both sides take the mutex.
// Tests that touch packets directly must lock it themselves.
struct Heard {
  std::mutex mutex;
  std::vector<Bytes> packets;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return packets.size();
  }
};

// connection is declared last and so destroyed first, which ends the callback's use of heard
// before heard itself goes. The reader client and the bus, declared earlier, outlive both.
struct QaMidi : ::testing::Test {
  vorn_platform::midi::Bus bus;
  std::unique_ptr<vorn_platform::midi::Client> reader = *bus.create_client("reader");
  Heard heard;
  std::unique_ptr<vorn_platform::midi::Connection> connection;

  std::string name(int port) const { return "VORN private QA " + std::to_string(::getpid()) + " " + std::to_string(port); }
  // The port must have been created before this call, since the search goes through the sources
  // listed now. The process id in the name keeps test runs side by side from hearing each other.
  void listen(int port) {
    for (const auto& source : reader->sources()) {
      if (source.name == name(port)) {
        connection = *reader->connect_input("test input", source, [this](std::uint64_t, std::span<const std::uint8_t> b) {
          std::lock_guard lock(heard.mutex);
          heard.packets.emplace_back(b.begin(), b.end());
        });
      }
    }
    ASSERT_TRUE(connection) << "the source is not listed";
  }
};

TEST_F(QaMidi, CommandsAndTheirRefusals) {
  QaSources qa(bus);
  const Bytes none;
  auto made = qa.command("create", 1, none);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(vorn_base::json::dump(*made), "{\"name\":\"" + name(1) + "\"}");
  EXPECT_EQ(qa.command("create", 1, none).error(), "The QA port already exists.");
  // Ports 0 and 1 are used throughout these tests; 2 is already out of range. It is refused as an
  // invalid command, not as a missing port.
  EXPECT_EQ(qa.command("create", 2, none).error(), "Invalid MIDI fixture command.");
  EXPECT_EQ(qa.command("send", 0, Bytes{0x90, 60, 100}).error(), "QA port missing");
  EXPECT_EQ(qa.command("chords", 0, none).error(), "QA port missing");
  // Command names are matched with their case, so the capital letter makes this an unknown
  // command.
  EXPECT_EQ(qa.command("Create", 1, none).error(), "Unknown MIDI fixture command.");
  EXPECT_TRUE(qa.command("drop", 0, none));  // nothing there to drop

  listen(1);
  Bytes programs;
  // 128 program changes of 2 bytes make 256, the longest send accepted; the 257 bytes tried below
  // are one too many.
  for (std::uint8_t i = 0; i < 128; ++i) programs.insert(programs.end(), {0xC0, i});
  EXPECT_EQ(qa.command("send", 1, Bytes(257, 0xF8)).error(), "Invalid MIDI fixture command.");
  ASSERT_TRUE(qa.command("send", 1, programs));
  bus.flush();
  EXPECT_EQ(heard.count(), 128u);  // one packet a message
  // The bytes start with 60, which is no status byte, so they form no complete message. The length
  // is fine, hence the different error.
  EXPECT_EQ(qa.command("send", 1, Bytes{60, 100}).error(), "Invalid argument");
  EXPECT_TRUE(qa.command("drop", 1, none));
  EXPECT_EQ(qa.command("send", 1, programs).error(), "QA port missing");
}

TEST_F(QaMidi, PhrasesPlayOnTheirOwnThreads) {
  QaSources qa(bus);
  ASSERT_TRUE(qa.command("create", 0, {}));
  listen(0);
  const auto started = Clock::now();
  ASSERT_TRUE(qa.command("sequence", 0, {}));
  EXPECT_LT(Clock::now() - started, 100ms);  // replies at once
  // sequence answers before its phrase has played, and complete waits for it to end. That wait is
  // why at least 500 ms have passed by the next line.
  ASSERT_TRUE(qa.command("complete", 0, {}));
  EXPECT_GE(Clock::now() - started, 500ms);
  bus.flush();
  {
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.packets,
              (std::vector<Bytes>{{0x90, 60, 100}, {0x80, 60, 0}, {0x90, 67, 90}, {0x80, 67, 0}}));
    // Cleared under the same lock as the check, so that the count of 520 below covers only the
    // chords and the glissando.
    heard.packets.clear();
  }

  // Each chord is one send of 32 note-ons, heard as 32 messages.
  ASSERT_TRUE(qa.command("chords", 0, {}));
  ASSERT_TRUE(qa.command("glissando", 0, {}));
  ASSERT_TRUE(qa.command("drop", 0, {}));  // waits for both
  bus.flush();
  std::lock_guard lock(heard.mutex);
  // 320 chord messages (160 on) and 200 glissando messages (100 on), the
  // glissando's reaching from 48 to 83.
  EXPECT_EQ(heard.packets.size(), 520u);
  std::size_t on = 0;
  // Each bound starts at the opposite end of the key range, so the first note-on replaces both.
  std::uint8_t low = 127, high = 0;
  for (const Bytes& p : heard.packets) {
    ASSERT_EQ(p.size(), 3u);
    if (p[0] != 0x90) continue;
    ++on;
    low = std::min(low, p[1]);
    high = std::max(high, p[1]);
  }
  EXPECT_EQ(on, 260u);
  EXPECT_EQ(low, 48);
  EXPECT_EQ(high, 83);
}

TEST_F(QaMidi, ADestroyedValueStopsItsPhrases) {
  {
    QaSources qa(bus);
    ASSERT_TRUE(qa.command("create", 0, {}));
    listen(0);
    ASSERT_TRUE(qa.command("glissando", 0, {}));
    // Long enough for some of the glissando's 200 messages but not for all, so the bounds below
    // tell a phrase that was cut off from one that never started or ran to its end.
    std::this_thread::sleep_for(300ms);
  }
  bus.flush();
  const std::size_t sent = heard.count();
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, 200u);
  // A phrase thread that outlived its owner would send more during this pause and raise the count.
  std::this_thread::sleep_for(200ms);
  bus.flush();
  EXPECT_EQ(heard.count(), sent);  // none after
}

}  // namespace
}  // namespace vorn_native_window::midi
