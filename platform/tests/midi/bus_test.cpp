// The in-process MIDI layer: listing, delivery on its own thread, keyboards
// that leave and return under new ids, and scripted failures.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/src/midi/bus.h"

namespace vorn_platform::midi {
namespace {

// Collects what an input callback hears. The callback runs on the bus's thread while the test
// reads from its own, so the mutex guards every field. It captures this object by pointer, so a
// Heard has to be declared before the connection that uses it and so outlive it.
struct Heard {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::uint64_t> stamps;
  std::thread::id thread;
  InputCallback callback() {
    return [this](std::uint64_t stamp, std::span<const std::uint8_t> bytes) {
      std::lock_guard lock(mutex);
      // The span only views the sender's bytes, so they are copied into a vector that can still be
      // read after the callback has returned.
      packets.emplace_back(bytes.begin(), bytes.end());
      stamps.push_back(stamp);
      thread = std::this_thread::get_id();
    };
  }
};

TEST(MidiBus, ListsKeyboardsAndDeliversOnItsOwnThread) {
  Bus bus;
  const auto a = bus.plug("Keys A");
  const auto b = bus.plug(std::nullopt);
  auto client = bus.create_client("VORN devices");
  ASSERT_TRUE(client.has_value());
  // Keyboards are listed in the order they were plugged in, and one without a name is listed with
  // an empty optional rather than left out.
  EXPECT_EQ((*client)->sources(), (std::vector<SourceInfo>{{"Keys A", a}, {std::nullopt, b}}));
  ASSERT_TRUE((*client)->find(a).has_value());
  EXPECT_FALSE((*client)->find(999).has_value());

  Heard heard;
  auto connection = (*client)->connect_input("VORN input", *(*client)->find(a), heard.callback());
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(bus.send(a, {0x90, 60, 100}, 1234));
  // Nothing is connected to b, yet the send succeeds. Its packet must not turn up in heard, which
  // shows that a connection hears its own source alone.
  ASSERT_TRUE(bus.send(b, {0x90, 61, 100}));
  // Delivery happens on another thread, so the checks below need the flush first; without it they
  // could run before the packet arrives.
  bus.flush();
  std::lock_guard lock(heard.mutex);
  EXPECT_EQ(heard.packets, (std::vector<std::vector<std::uint8_t>>{{0x90, 60, 100}}));
  EXPECT_EQ(heard.stamps, std::vector<std::uint64_t>{1234});
  EXPECT_NE(heard.thread, std::this_thread::get_id());
}

TEST(MidiBus, AnUnpluggedKeyboardReturnsUnderANewIdAndClosedInputsHearNothing) {
  Bus bus;
  const auto a = bus.plug("Keys");
  auto client = bus.create_client("c");
  Heard heard;
  // The source is written out by hand here instead of taken from find, so the id that plug
  // returned is enough to connect.
  auto connection = (*client)->connect_input("VORN input", {"Keys", a}, heard.callback());
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(bus.open_connections(), 1u);
  const auto again = bus.replug(a);
  EXPECT_NE(again, a);
  EXPECT_EQ((*client)->sources(), (std::vector<SourceInfo>{{"Keys", again}}));
  EXPECT_FALSE(bus.send(a, {0x90, 1, 1})) << "the old id is gone";
  // This resets the connection held inside the result, which closes the input. The result itself
  // still counts as having a value.
  connection->reset();
  EXPECT_EQ(bus.open_connections(), 0u);
  // The name still matches a listed keyboard but the id is the old one, so connecting must go by
  // id and refuse.
  auto stale = (*client)->connect_input("VORN input", {"Keys", a}, heard.callback());
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "invalid port");
}

TEST(MidiBus, VirtualSourcesListAndReachTheirReaders) {
  Bus bus;
  auto out = bus.create_client("VORN");
  auto source = (*out)->create_source("VORN");
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(bus.source_names(), std::vector<std::string>{"VORN"});
  EXPECT_EQ(bus.client_names(), std::vector<std::string>{"VORN"});
  auto reader = bus.create_client("reader");
  Heard heard;
  auto connection = (*reader)->connect_input("in", (*reader)->sources().front(), heard.callback());
  ASSERT_TRUE((*source)->send(std::vector<std::uint8_t>{0x80, 60, 0}).has_value());
  bus.flush();
  {
    // The lock has its own scope, so it is released before the source is taken down below.
    std::lock_guard lock(heard.mutex);
    EXPECT_EQ(heard.packets, (std::vector<std::vector<std::uint8_t>>{{0x80, 60, 0}}));
  }
  // A virtual source is listed for as long as its owner holds it; resetting the handle takes it
  // off the list.
  source->reset();
  EXPECT_TRUE(bus.source_names().empty());
}

TEST(MidiBus, ScriptedFailuresGiveTheirTexts) {
  Bus bus;
  const auto a = bus.plug("Keys");
  bus.fail_clients("MIDI support could not be initialized: boom");
  EXPECT_EQ(bus.create_client("x").error(), "MIDI support could not be initialized: boom");
  // A scripted failure stays in force until it is cleared with nullopt, so this has to come before
  // the client that the rest of the test uses.
  bus.fail_clients(std::nullopt);
  auto client = bus.create_client("x");
  bus.fail_connects("error connecting MIDI input port: no");
  EXPECT_EQ((*client)->connect_input("in", {"Keys", a}, [](auto, auto) {}).error(),
            "error connecting MIDI input port: no");
  bus.fail_sources("full");
  EXPECT_EQ((*client)->create_source("VORN").error(), "full");
  bus.fail_sources(std::nullopt);
  auto source = (*client)->create_source("VORN");
  // The failure is set after the source exists, so it shows that sends on a source already open
  // are refused too.
  bus.fail_sends("Broken pipe");
  EXPECT_EQ((*source)->send(std::vector<std::uint8_t>{0x90, 1, 1}).error(), "Broken pipe");
}

}  // namespace
}  // namespace vorn_platform::midi
