// "mcp/song_copy/10000_notes": sequence_song_copy of a 10,000-note copy,
// end to end against an app served from a thread of the bench (the socket
// exchange, compose, pack, sync, verify, publish), beside `compose` and
// `pack_song` of the same copy into memory, paired in one run: "ratio"
// against its bound of 3.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/src/json.h"
#include "bench/paired.h"
#include "bench/song_reply.h"
#include "core/src/agent_socket.h"
#include "mcp/src/tools/sequence/compose.h"
#include "mcp/src/tools/sequence/copy.h"
#include "test-support/src/temp_folder.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/pack.h"
#include "vorn-file/src/store/data_dir.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace as = vorn_core::agent_socket;
using json::Value;

void song_copy(benchmark::State& state) {
  vorn_test::TempFolder support;
  vorn_test::TempFolder out;
  ::setenv("VORN_DESKTOP_DATA_DIR", support.path.c_str(), 1);
  // The same id names the socket folder and is written to the agent-session file, so the two must
  // agree for the session to lead to this socket.
  const std::string id = *as::new_session_id();
  const fs::path folder = fs::path("/tmp") / ("vorn-agent-" + id);
  std::ofstream(support / "agent-session") << id;
  if (!as::prepare_socket_dir(folder)) {
    state.SkipWithError("no session folder");
    return;
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A Unix socket path has to fit in sun_path, 108 bytes on Linux, which the short folder under
  // /tmp does. snprintf keeps the write inside the array and ends it with a null.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (folder / "song.sock").c_str());
  (void)::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  (void)::listen(listener, 4);
  const Value reply = vorn_bench::song_reply(10000, 0.005);
  Value line = Value::object();
  line["result"] = reply;
  // Serialised once, ahead of the timing, so the serving thread has only to send it. The newline
  // ends the message.
  const std::string answer = json::dump(line) + "\n";
  std::atomic<bool> done{false};
  // Serves one connection at a time and gives the same answer whatever the request says. A failed
  // accept ends the thread.
  std::thread app([&] {
    while (!done) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) break;
      (void)as::read_message(c, 1 << 20);
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });

  Value arguments = *json::parse(
      R"({"session":"x","song_id":"s","revision":1,"name":"Copy","bars": 16,
          "parts": [{"track": 1, "start_bar": 1, "bars": 16, "source_layer": 0}]})");
  arguments["output_directory"] = out.path.string();
  vorn_mcp::config::Config config;
  auto library = vorn_mcp::library::Library::make("/tmp/none");
  vorn_mcp::scratch::Scratch scratch{"/tmp/none"};
  vorn_mcp::tools::Ctx ctx{config, library, scratch, "2025-11-25", nullptr, [](std::string_view) {}};
  vorn_bench::paired(
      state, "compose_pack_us",
      [&] {
        // Each finished copy is deleted again, so the output folder does not fill up from round to
        // round.
        auto got = vorn_mcp::tools::sequence::export_copy(ctx, arguments);
        if (!got) state.SkipWithError(got.error().message.c_str());
        else fs::remove(std::string(*json::find_str(got->structured, "path")));
      },
      [&] {
        // Works from the reply already in memory, with no socket and no output file. The byte
        // string is new in each round, so the sink starts empty.
        auto composed = vorn_mcp::tools::sequence::compose(reply, arguments);
        std::string bytes;
        vorn_file::container::io::MemorySink sink(bytes);
        vorn_file::store::data_dir::DataDir store(support.path);
        benchmark::DoNotOptimize(vorn_file::pack::pack_song(*composed, store, {"Copy", "vorn-mcp 0.1.0"}, sink));
      });
  // The flag is set before the shutdown: a thread waiting in accept is woken with an error and
  // breaks out, and one busy with a connection sees the flag at its next loop test.
  done = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  // The thread uses the listener, the answer and the flag by reference, so it has to end before
  // they go out of scope.
  app.join();
  // This folder is not one of the TempFolder objects, and closing a Unix socket leaves its file
  // behind, so both are removed here.
  fs::remove_all(folder);
  ::unsetenv("VORN_DESKTOP_DATA_DIR");
}

}  // namespace

BENCHMARK(song_copy)->Name("mcp/song_copy/10000_notes")->Unit(benchmark::kMillisecond)->Iterations(10);
