// The tool server's render path: one note rendered through vorn-mcp (request,
// worker child, WAV, answer) beside the same render in process; the CPU one
// render_phrase call of the glass costs, through the server and with the
// worker's job run in process; 96 glass notes held 10 s through the server,
// with the analysis's share of the call; a ping's round trip while a render
// runs; and
// pruning a scratch folder of 10,000 renders (the listing and sort every
// render call pays before its job); and a server over a hostile data folder
// (a FIFO, a link to /dev/zero or a gigabyte where the usage mark and the
// skill runs belong, and a 256 KB skill whose quote never closes), from its
// start to the initialize answer and on to the tools/list answer (bound
// 100 ms each), with its peak resident size (bound 64 MB). Servers sharing
// one scratch folder: a 0.1 s render answered while another server renders
// 20 s of audio (bound 0.5 s), and 18 renders over three servers beside the
// same 18 on one (bound about a third).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/src/json.h"
#include "test-support/src/hostile_files.h"
#include "instrument-lab/src/render_phrase.h"
#include "mcp/src/scratch.h"
#include "mcp/src/tools/render/render.h"
#include "mcp/src/worker/worker.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace lab = vorn_instrument_lab;
using Clock = std::chrono::steady_clock;

constexpr std::string_view sine = R"({
  "format": "vorn.instrument/1", "id": "bench-sine", "name": "Bench sine", "gm_program": 4, "license": "CC0-1.0",
  "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}],
            "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}},
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
  "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}}
})";

fs::path temp_root(std::string_view label) {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr ? tmp : "/tmp") / ("vorn-bench-" + std::string(label) + "-" + std::to_string(::getpid()));
}

// A tool call's answer that reports an error or does not say it succeeded.
bool failed(const json::Value& answer) {
  const json::Value* result = json::find(answer, "result");
  return result == nullptr || json::find_bool(*result, "isError").value_or(true);
}

// vorn-mcp beside this benchmark in the build tree, over two pipes; its
// environment is HOME, PATH and `more_env`.
class Server {
 public:
  static std::optional<Server> start(const fs::path& root, const std::vector<std::string>& more_env = {}) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "mcp" / "vorn-mcp";
    if (ec || !fs::exists(exe)) return std::nullopt;
    fs::create_directories(root / "home");
    fs::create_directories(root / "library");
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string home = "HOME=" + (root / "home").string();
    std::vector<std::string> args = {exe.string(), "--library", (root / "library").string(), "--scratch",
                                     (root / "scratch").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {home, "PATH=/usr/bin:/bin"};
    env_text.insert(env_text.end(), more_env.begin(), more_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) return std::nullopt;
    Server s(pid, in[1], out[0]);
    s.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
           R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    s.reply(0);
    return s;
  }
  Server(Server&& o) noexcept : pid_(std::exchange(o.pid_, 0)), in_(std::exchange(o.in_, -1)),
                                out_(std::exchange(o.out_, -1)), buffer_(std::move(o.buffer_)) {}
  ~Server() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  void send(std::string_view line) {
    std::string text(line);
    text += '\n';
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(in_, text.data() + at, text.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  // The next whole line, or nothing once the server has gone.
  std::optional<std::string> line() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return out;
      }
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reads until the reply to `id`; notifications and other replies are passed over.
  std::optional<json::Value> reply(std::int64_t id, std::int64_t* other = nullptr) {
    while (auto text = line()) {
      auto value = json::parse(*text);
      const json::Value* replied = value ? json::find(*value, "id") : nullptr;
      if (replied == nullptr) continue;
      if (*replied == id) return std::move(*value);
      if (other != nullptr) *other = json::as_i64(*replied).value_or(-1);
    }
    return std::nullopt;
  }
  // The server's peak resident size so far, in KiB.
  double peak_rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6));
    }
    return 0.0;
  }
  // Seconds of CPU the server and the workers it has reaped have used.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    if (f.size() < 15) return 0.0;
    // utime, stime, cutime and cstime, fields 14-17 of the line.
    double ticks = 0;
    for (std::size_t i = 11; i <= 14; ++i) ticks += std::stod(f[i]);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  Server(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  int in_;
  int out_;
  std::string buffer_;
};

std::string render_call(std::int64_t id, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"render_phrase","arguments":)" + std::string(arguments) + "}}";
}

void BM_OneNoteThroughServer(benchmark::State& state) {
  const fs::path root = temp_root("server-render");
  fs::remove_all(root);
  auto server = Server::start(root);
  if (!server) {
    state.SkipWithError("vorn-mcp is not built beside the benchmarks");
    return;
  }
  json::Value arguments = json::Value::object();
  arguments["definition"] = json::parse(sine).value();
  arguments["notes"] = json::parse(R"([{"key": 60}])").value();
  arguments["detail"] = "minimal";
  const std::string call_args = json::dump(arguments);

  const auto definition = lab::render::Definition{std::string(sine)};
  const auto phrase = lab::phrase::Phrase::from_value(
                          json::parse(R"({"notes": [{"key": 60, "velocity": 0.8, "start": 0, "duration": 1}]})").value())
                          .value();
  double served = 0, in_process = 0;
  std::int64_t id = 1;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto local = lab::render_phrase(definition, phrase, {});
    benchmark::DoNotOptimize(local);
    const auto t1 = Clock::now();
    server->send(render_call(id, call_args));
    auto answer = server->reply(id++);
    const auto t2 = Clock::now();
    if (!answer || failed(*answer)) {
      state.SkipWithError("the server's render failed");
      break;
    }
    in_process += std::chrono::duration<double>(t1 - t0).count();
    served += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["server_ms"] = served / n * 1e3;
  state.counters["in_process_ms"] = in_process / n * 1e3;
  state.counters["ratio"] = in_process > 0 ? served / in_process : 0;
  fs::remove_all(root);
}
BENCHMARK(BM_OneNoteThroughServer)->Name("mcp/render_one_note/server_vs_in_process")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One render_phrase call of the built-in glass (one note, minimal detail):
// the CPU of the server and its worker together, from the kernel's account
// of both processes.
void BM_GlassCallThroughServer(benchmark::State& state) {
  const fs::path root = temp_root("server-glass");
  fs::remove_all(root);
  auto server = Server::start(root);
  if (!server) {
    state.SkipWithError("vorn-mcp is not built beside the benchmarks");
    return;
  }
  const std::string call_args = R"({"instrument": "glass", "notes": [{"key": 60}], "detail": "minimal"})";
  double cpu = 0;
  std::int64_t id = 1;
  for (auto _ : state) {
    const double before = server->cpu_seconds();
    const auto t0 = Clock::now();
    server->send(render_call(id, call_args));
    auto answer = server->reply(id++);
    const auto t1 = Clock::now();
    if (!answer || failed(*answer)) {
      state.SkipWithError("the server's render failed");
      break;
    }
    cpu += server->cpu_seconds() - before;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)) * 1e3;
  server.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_GlassCallThroughServer)->Name("mcp/render_phrase/glass/server_cpu")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same call with the worker's job run in this process, so the CPU time is
// the call's own work without starting a process: the parent's reading of
// the arguments, the job and its answer.
void BM_GlassCallInProcess(benchmark::State& state) {
  const fs::path root = temp_root("in-process-glass");
  fs::remove_all(root);
  fs::create_directories(root / "library");
  vorn_mcp::config::Config config;
  const auto library = vorn_mcp::library::Library::make(root / "library");
  const vorn_mcp::scratch::Scratch scratch{root / "scratch"};
  const vorn_mcp::tools::Ctx ctx{config, library, scratch, "2025-11-25", nullptr, nullptr};
  namespace render = vorn_mcp::tools::render;
  render::set_runner([](const json::Value& job, vorn_mcp::config::Duration, const std::atomic<bool>&,
                        const std::function<void(std::string_view)>&)
                         -> std::expected<json::Value, vorn_mcp::error::ToolError> {
    auto answer = vorn_mcp::worker::dispatch(json::dump(job));
    if (!answer) return std::unexpected(vorn_mcp::error::ToolError::make(answer.error()));
    return std::move(*answer);
  });
  const json::Value arguments =
      json::parse(R"({"instrument": "glass", "notes": [{"key": 60}], "detail": "minimal"})").value();
  // The job's progress lines go to stderr; kept off the benchmark's report.
  const int kept_stderr = ::dup(2);
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(quiet, 2);
  std::string failure;
  for (auto _ : state) {
    auto out = render::render_phrase(ctx, arguments);
    if (!out) {
      failure = out.error().message;
      break;
    }
    benchmark::DoNotOptimize(out->structured);
  }
  ::dup2(kept_stderr, 2);
  ::close(kept_stderr);
  ::close(quiet);
  render::set_runner(nullptr);
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  fs::remove_all(root);
}
BENCHMARK(BM_GlassCallInProcess)->Name("mcp/render_phrase/glass/in_process")->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// 96 glass notes held 10 s in one render_phrase call through the server: its
// pace against real time, and the share of its wall time the analysis takes
// (the same analysis run in this process on the same render, over the
// call's wall time; bounds 10 x real time and 25 %).
void BM_GlassHeldThroughServer(benchmark::State& state) {
  const fs::path root = temp_root("server-held");
  fs::remove_all(root);
  auto server = Server::start(root);
  if (!server) {
    state.SkipWithError("vorn-mcp is not built beside the benchmarks");
    return;
  }
  json::Value notes = json::Value::array();
  for (int i = 0; i < 96; ++i) {
    json::Value note = json::Value::object();
    note["key"] = 36 + (i * 7) % 60;
    note["velocity"] = 0.6;
    note["start"] = 0;
    note["duration"] = 10;
    notes.push_back(std::move(note));
  }
  json::Value arguments = json::Value::object();
  arguments["instrument"] = "glass";
  arguments["notes"] = notes;
  arguments["tail"] = 1;
  arguments["detail"] = "minimal";
  const std::string call_args = json::dump(arguments);

  json::Value phrase_value = json::Value::object();
  phrase_value["notes"] = notes;
  phrase_value["tail"] = 1;
  const auto phrase = lab::phrase::Phrase::from_value(phrase_value).value();
  auto local = lab::render_phrase(lab::render::Definition{vorn_dsp::instrument::Instrument::Glass}, phrase, {});
  if (!local) {
    state.SkipWithError(local.error().c_str());
    return;
  }
  const double audio_seconds = static_cast<double>(local->audio.left.size()) / local->audio.rate;
  double served = 0, analysis = 0;
  std::int64_t id = 1;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    server->send(render_call(id, call_args));
    auto answer = server->reply(id++);
    const auto t1 = Clock::now();
    if (!answer || failed(*answer)) {
      state.SkipWithError("the server's render failed");
      break;
    }
    benchmark::DoNotOptimize(lab::analyze(local->audio, phrase.notes));
    const auto t2 = Clock::now();
    served += std::chrono::duration<double>(t1 - t0).count();
    analysis += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["x_real_time"] = served > 0 ? audio_seconds * n / served : 0;
  state.counters["analysis_share"] = served > 0 ? analysis / served : 0;
  server.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_GlassHeldThroughServer)->Name("mcp/render_phrase/glass/96_held_10s")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PingDuringRender(benchmark::State& state) {
  const fs::path root = temp_root("server-ping");
  fs::remove_all(root);
  auto server = Server::start(root);
  if (!server) {
    state.SkipWithError("vorn-mcp is not built beside the benchmarks");
    return;
  }
  // A long render keeps the worker busy; a new one starts when it answers.
  const std::string long_render = R"({"instrument": "glass", "notes": [{"key": 60, "duration": 20}], "detail": "minimal"})";
  std::int64_t render_id = 1'000'000;
  server->send(render_call(render_id, long_render));
  std::int64_t id = 1;
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    server->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})");
    std::int64_t other = -1;
    auto pong = server->reply(id++, &other);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!pong) {
      state.SkipWithError("the server stopped");
      break;
    }
    if (other == render_id) server->send(render_call(++render_id, long_render));
    times.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    state.counters["p50_ms"] = times[times.size() / 2] * 1e3;
    state.counters["max_ms"] = times.back() * 1e3;
  }
  server.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_PingDuringRender)->Name("mcp/ping_during_render")->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ScratchPrune(benchmark::State& state) {
  const auto files = static_cast<int>(state.range(0));
  const fs::path root = temp_root("prune");
  fs::remove_all(root);
  vorn_mcp::scratch::Scratch scratch{root};
  fs::create_directories(scratch.renders());
  for (int i = 0; i < files; ++i) {
    std::ofstream(scratch.renders() / ("render-" + std::to_string(i) + ".wav"), std::ios::binary) << "RIFF";
  }
  // Under the cap and young: every call lists and sorts all, removes none.
  const std::int64_t since = vorn_mcp::scratch::now_nanos();
  for (auto _ : state) benchmark::DoNotOptimize(scratch.prune(1024, since));
  state.counters["files"] = static_cast<double>(files);
  fs::remove_all(root);
}
BENCHMARK(BM_ScratchPrune)->Name("mcp/scratch_prune")->Arg(10'000)->Unit(benchmark::kMillisecond);


void BM_HostileDataFolder(benchmark::State& state) {
  const auto kind = static_cast<vorn_test::Hostile>(state.range(0));
  const fs::path root = temp_root("hostile-" + std::to_string(state.range(0)));
  fs::remove_all(root);
  const fs::path data = root / "data";
  fs::create_directories(data / "Skills" / "long");
  {
    std::ofstream skill(data / "Skills" / "long" / "SKILL.md", std::ios::binary);
    skill << "---\nname: long\ndescription: \"never closed\n";
    for (std::size_t size = 40; size < 256 * 1024 - 64; size += 20) skill << "  words of the value\n";
    skill << "---\nbody\n";
  }
  double initialize_ms = 0, list_ms = 0, rss_kib = 0;
  // Once untimed, so the program is in the page cache.
  if (!Server::start(root / "warm")) {
    state.SkipWithError("vorn-mcp is not built beside the benchmarks");
    return;
  }
  for (auto _ : state) {
    // The server replaces what it cannot read, so each start gets fresh ones.
    if (!vorn_test::place_hostile(data / "assistant-used.json", kind) ||
        !vorn_test::place_hostile(data / "skill-runs.json", kind)) {
      state.SkipWithError("the hostile files could not be placed");
      break;
    }
    const auto t0 = Clock::now();
    auto server = Server::start(root, {"VORN_DESKTOP_DATA_DIR=" + data.string()});
    if (!server) {
      state.SkipWithError("vorn-mcp is not built beside the benchmarks");
      break;
    }
    const auto t1 = Clock::now();
    server->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    server->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    if (!server->reply(1)) state.SkipWithError("tools/list was not answered");
    const auto t2 = Clock::now();
    rss_kib = std::max(rss_kib, server->peak_rss_kib());
    initialize_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    list_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  const double runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["initialize_ms"] = initialize_ms / runs;
  state.counters["tools_list_ms"] = list_ms / runs;
  state.counters["peak_rss_mb"] = rss_kib / 1024.0;
  state.counters["bound_ms"] = 100;
  state.counters["bound_rss_mb"] = 64;
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_HostileDataFolder)->Name("mcp/hostile_data_folder")
    ->Arg(static_cast<int>(vorn_test::Hostile::fifo))->Arg(static_cast<int>(vorn_test::Hostile::link_to_zero))
    ->Arg(static_cast<int>(vorn_test::Hostile::gigabyte))->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);


std::string sine_call(double seconds) {
  json::Value arguments = json::Value::object();
  arguments["definition"] = json::parse(sine).value();
  json::Value note = json::Value::object();
  note["key"] = 60;
  note["duration"] = seconds;
  arguments["notes"] = json::Value::array();
  arguments["notes"].push_back(note);
  arguments["detail"] = "minimal";
  return json::dump(arguments);
}

void BM_SharedScratch(benchmark::State& state) {
  const fs::path root = temp_root("shared-scratch");
  fs::remove_all(root);
  std::vector<Server> servers;
  for (int i = 0; i < 3; ++i) {
    auto server = Server::start(root);
    if (!server) {
      state.SkipWithError("vorn-mcp is not built beside the benchmarks");
      return;
    }
    servers.push_back(std::move(*server));
  }
  const std::string long_call = sine_call(20.0);
  const std::string short_call = sine_call(0.1);
  const std::string one_second = sine_call(1.0);
  std::int64_t id = 1;
  bool ok = true;
  auto render = [&ok](Server& server, std::int64_t at, const std::string& args) {
    server.send(render_call(at, args));
    auto answer = server.reply(at);
    if (!answer || failed(*answer)) ok = false;
  };
  double short_s = 0, spread_s = 0, serial_s = 0;
  for (auto _ : state) {
    // The long render is under way on the first server when the second asks.
    servers[0].send(render_call(id, long_call));
    const std::int64_t long_id = id++;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = Clock::now();
    render(servers[1], id++, short_call);
    short_s += std::chrono::duration<double>(Clock::now() - t0).count();
    if (auto answer = servers[0].reply(long_id); !answer || failed(*answer)) ok = false;

    const auto t1 = Clock::now();
    for (int k = 0; k < 18; ++k) render(servers[0], id++, one_second);
    const auto t2 = Clock::now();
    std::vector<std::thread> threads;
    const std::int64_t base = id;
    id += 18;
    for (std::size_t s = 0; s < 3; ++s) {
      threads.emplace_back([&, s] {
        for (std::int64_t k = 0; k < 6; ++k) render(servers[s], base + static_cast<std::int64_t>(s) * 6 + k, one_second);
      });
    }
    for (auto& t : threads) t.join();
    const auto t3 = Clock::now();
    serial_s += std::chrono::duration<double>(t2 - t1).count();
    spread_s += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
  }
  if (!ok) state.SkipWithError("a render failed");
  const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["short_render_beside_long_s"] = short_s / n;
  state.counters["bound_short_s"] = 0.5;
  state.counters["three_servers_over_one"] = serial_s > 0 ? spread_s / serial_s : 0;
  state.counters["bound_about"] = 1.0 / 3.0;
  servers.clear();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_SharedScratch)->Name("mcp/shared_scratch")->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
