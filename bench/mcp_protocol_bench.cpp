// The tool server's protocol path. `read_line` of one 16 MiB request line
// (the default limit) through the 64 KiB buffer stdin is read with, beside
// its floor in the same run: the same bytes through the same buffer, each
// fill scanned with memchr for the line feed (what any line reader must do
// before it hands the line on), interleaved pass for pass. Beside it the
// floor of any reader that hands the line on in one piece: the same fills
// landing one after another in one line-sized store, each fill scanned with
// memchr. The first floor's buffer stays in cache; the second's store, like
// the line, does not, so the gap between the two is the cost of keeping the
// line rather than of reading it. The reader keeps
// its line's storage between lines, as the server's one reader does. And a tools/list
// request from its line to its answer's text: parse, dispatch, serialize.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "mcp/src/rpc.h"
#include "mcp/src/server.h"
#include "mcp/src/tools/tool.h"

namespace {

namespace json = vorn_base::json;
namespace rpc = vorn_mcp::rpc;
using Clock = std::chrono::steady_clock;

constexpr std::size_t line_bytes = 16u << 20;
constexpr std::size_t buffer_bytes = 65536;

// Hands out `bytes` the way read(2) on a pipe would: a copy per fill.
rpc::BufferedReader::Fill from(const std::string& bytes, std::size_t& pos) {
  return [&bytes, &pos](char* into, std::size_t space, int&) -> long {
    const std::size_t n = std::min(space, bytes.size() - pos);
    std::memcpy(into, bytes.data() + pos, n);
    pos += n;
    return static_cast<long>(n);
  };
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void BM_ReadLine16MiB(benchmark::State& state) {
  std::string input(line_bytes, 'x');
  input.push_back('\n');
  double ours = 0.0;
  double floor = 0.0;
  double kept = 0.0;
  std::vector<char> store(line_bytes + buffer_bytes);
  // One reader for the run, as the server has one for stdin; its first line
  // maps the line's storage, outside the timing.
  std::size_t pos = 0;
  rpc::BufferedReader reader(from(input, pos), buffer_bytes);
  (void)rpc::read_line(reader, line_bytes);
  for (auto _ : state) {
    pos = 0;
    auto t0 = Clock::now();
    rpc::LineRead read = rpc::read_line(reader, line_bytes);
    benchmark::DoNotOptimize(read);
    const double s = seconds_since(t0);
    if (!std::holds_alternative<rpc::Line>(read)) state.SkipWithError("the line was not read");
    ours += s;
    state.SetIterationTime(s);

    std::size_t floor_pos = 0;
    t0 = Clock::now();
    std::vector<char> buffer(buffer_bytes);
    int error = 0;
    const auto fill = from(input, floor_pos);
    const void* found = nullptr;
    for (long n; found == nullptr && (n = fill(buffer.data(), buffer.size(), error)) > 0;)
      found = std::memchr(buffer.data(), '\n', static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(found);
    floor += seconds_since(t0);

    std::size_t store_pos = 0;
    t0 = Clock::now();
    const auto store_fill = from(input, store_pos);
    found = nullptr;
    for (std::size_t at = 0; found == nullptr;) {
      const long n = store_fill(store.data() + at, buffer_bytes, error);
      if (n <= 0) break;
      found = std::memchr(store.data() + at, '\n', static_cast<std::size_t>(n));
      at += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(found);
    kept += seconds_since(t0);
  }
  state.counters["ratio_to_memchr"] = floor > 0.0 ? ours / floor : 0.0;
  state.counters["ratio_to_kept_memchr"] = kept > 0.0 ? ours / kept : 0.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line_bytes));
}
BENCHMARK(BM_ReadLine16MiB)->Name("mcp/read_line/16MiB")->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ToolsList(benchmark::State& state) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("vorn-bench-tools-list-" + std::to_string(::getpid()));
  vorn_mcp::config::Config config;
  config.library = root / "library";
  std::string written;
  auto out = rpc::Out::make([&written](std::string_view text) {
    written.assign(text);
    return true;
  });
  vorn_mcp::server::Executor executor(config, vorn_mcp::scratch::Scratch{root / "scratch"}, vorn_mcp::tools::all(),
                                      out, std::make_shared<vorn_mcp::server::Cancels>());
  const std::string line = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto message = json::parse(line);
    if (auto reply = message ? executor.handle(*message) : std::nullopt) out->send(*reply);
    const double s = seconds_since(t0);
    times.push_back(s);
    state.SetIterationTime(s);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) state.counters["p50_ms"] = times[times.size() / 2] * 1e3;
  state.counters["answer_bytes"] = static_cast<double>(written.size());
}
BENCHMARK(BM_ToolsList)->Name("mcp/tools_list")->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
