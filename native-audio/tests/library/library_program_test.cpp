// Two programs on one library: the built tool server writes and removes an
// instrument folder and reads the status file, while the host runs the
// library with its watcher thread.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/src/json.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/library/library.h"
#include "native-audio/tests/library/library_support.h"
#include "test-support/src/host/rig.h"

#ifdef VORN_MCP_EXE
#include "test-support/src/program/run_program.h"

namespace vorn_native_audio::library {
namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using control::instrument_host::Choice;
using control::instrument_host::Custom;
using namespace std::chrono_literals;

// One tool call after the handshake; the call's reply.
json::Value call(const fs::path& library, const fs::path& scratch, std::string_view tool, json::Value arguments) {
  // The handshake uses id 1, so id 2 marks the one reply that is wanted.
  json::Value request{{"jsonrpc", "2.0"},
                      {"id", 2},
                      {"method", "tools/call"},
                      {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
  // The whole exchange is prepared up front, one JSON message per line: initialize, the
  // initialized notification, then the tool call.
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
      "\"clientInfo\":{\"name\":\"library test\",\"version\":\"1\"}}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n" +
      json::dump(request) + "\n";
  // Each call starts a new server process, so nothing carries over between calls except what lies
  // on disk. HOME points into the scratch folder, which keeps the run away from the user's own.
  const auto ran = vorn_test::run_program({"--library", library.string(), "--scratch", scratch.string()}, input,
                                              {{"HOME", scratch.string()}, {"XDG_DATA_HOME", ""}});
  // A bad exit status is recorded without stopping, so the output is still searched for the reply.
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::size_t start = 0;
  while (start < ran.out.size()) {
    const std::size_t end = ran.out.find('\n', start);
    if (end == std::string::npos) break;
    // Lines that do not parse, and replies with another id such as the handshake's, are skipped. A
    // last line without a newline is not looked at.
    if (auto reply = json::parse(ran.out.substr(start, end - start)); reply && (*reply)["id"] == 2) return *reply;
    start = end + 1;
  }
  ADD_FAILURE() << ran.out << ran.err;
  return json::Value(nullptr);
}

TEST(LibraryPrograms, TheToolServerSeesTheInstrumentParkedPlayingThenGone) {
  // The path is known when the test is compiled, but the program itself may not have been built.
  // The test is then skipped, not failed.
  if (!fs::exists(VORN_MCP_EXE)) GTEST_SKIP() << "the tool server was not built";
  test::TempFolder root;
  test::TempFolder scratch;
  const Paths paths = Paths::under(root.path);
  fs::create_directories(paths.instruments);
  fs::create_directories(paths.characters);
  auto made = vorn_test::host::make();
  ASSERT_TRUE(made.has_value()) << made.error();
  vorn_test::host::Rig rig = std::move(*made);
  auto started = Library::start(paths, desktop_instrument_budget, desktop_library_budget);
  ASSERT_TRUE(started.has_value()) << started.error();
  Library library = std::move(*started);
  library.attach(vorn_test::host::rate);
  // Repeats one control tick until the condition holds or 60 seconds have passed. The host and the
  // library advance only through these ticks, so without them a change found by the watcher thread
  // would never reach the catalog.
  const auto until = [&](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      rig.render();
      (void)rig.host->pump(rig.host->now());
      library.pump(*rig.host);
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };
  // The server learns the live state from the status file, so that file must have caught up with
  // the catalog's revision before the server is asked.
  const auto written = [&] { return library.last_written() == library.catalog().revision(); };
  const auto live = [&] {
    const json::Value reply = call(paths.root, scratch.path, "get_instrument", json::Value{{"id", "keys"}});
    return json::dump(reply["result"]);
  };
  const auto ready = [&] {
    // The snapshot is kept in a local because the entry pointer refers into it and would dangle if
    // the snapshot were a temporary.
    const State s = library.catalog().snapshot();
    const Entry* e = s.entry("keys");
    return e != nullptr && e->status == Status::Ready;
  };

  auto definition = json::parse(test::definition("keys", test::sine_voice));
  ASSERT_TRUE(definition.has_value());
  (*definition)["name"] = "Keys";
  const json::Value put = call(paths.root, scratch.path, "put_instrument", json::Value{{"definition", *definition}});
  ASSERT_FALSE(put["result"]["isError"] == true) << json::dump(put);
  // The file is checked before any further tick, so it was the server process, not the host, that
  // wrote it.
  ASSERT_TRUE(fs::exists(paths.instruments / "keys" / "definition.json"));

  // Ready alone is not enough: the status file could still hold the earlier loading state. Nothing
  // has selected the instrument yet, hence "parked".
  ASSERT_TRUE(until([&] { return ready() && written(); }));
  EXPECT_NE(live().find(R"("state":"parked")"), std::string::npos) << live();

  ASSERT_TRUE(rig.host->select_instrument(Choice(Custom{"keys"})));
  ASSERT_TRUE(until([&] {
    const State s = library.catalog().snapshot();
    const Entry* e = s.entry("keys");
    // Selecting only asks for the instrument. The loaded flag shows that the request took effect,
    // and written() that the server can see it.
    return e != nullptr && e->loaded && written();
  }));
  EXPECT_NE(live().find(R"("state":"playing")"), std::string::npos) << live();

  const json::Value removed = call(paths.root, scratch.path, "remove_instrument", json::Value{{"id", "keys"}});
  ASSERT_FALSE(removed["result"]["isError"] == true) << json::dump(removed);
  // The server is not asked again after this, so the catalog alone is enough and the status file
  // need not catch up.
  ASSERT_TRUE(until([&] { return library.catalog().snapshot().entry("keys") == nullptr; }));
  // The removed instrument was the selected one, so the player must have moved to the piano
  // instead of keeping an id that no longer exists.
  EXPECT_EQ(rig.host->instruments().player.id(), "vorn-piano");
}

}  // namespace
}  // namespace vorn_native_audio::library
#endif
