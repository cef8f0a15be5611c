// The skills catalogue and the agent socket reader.
//
// skills/list/200_user_skills: `list` over the five built-in skills and a
// folder of 200 user skills (each call lists, reads and parses them all).
// agent_socket/read_message/16MiB: one 16 MiB message line over a socketpair,
// written by a second thread; "raw" is a plain recv loop over the same bytes
// that only looks for the line feed, "ours" frames and parses the line.
// Counter vs_raw: our time per message over the raw loop's (the cost of
// framing and JSON parsing on top of the transport).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/src/agent_socket.h"
#include "core/src/skills/catalogue.h"

namespace {

namespace fs = std::filesystem;

// A folder of 200 user skills, made once and removed at exit.
struct SkillFolder {
  fs::path root;
  SkillFolder() {
    std::string pattern = (fs::temp_directory_path() / "vorn-bench-skills-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    for (int i = 0; i < 200; ++i) {
      const std::string name = "skill-" + std::to_string(i);
      fs::create_directories(root / "Skills" / name);
      std::ofstream(root / "Skills" / name / "SKILL.md")
          << "---\nname: " << name << "\ndescription: Does thing " << i
          << ". Use it when asked.\nmetadata:\n  title: Thing " << (i * 7919) % 200
          << "\n  summary: A thing\n  icon: spark\n---\nDo the thing.\n\n1. One\n2. Two\n\n## Notes\n\nMore.\n";
    }
  }
  ~SkillFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void skills_list(benchmark::State& state) {
  static const SkillFolder folder;
  std::size_t listed = 0;
  for (auto _ : state) {
    auto skills = vorn_core::skills::list(folder.root);
    listed = skills.size();
    benchmark::DoNotOptimize(skills.data());
  }
  if (listed != 205) state.SkipWithError("not every skill was listed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * listed));
}
BENCHMARK(skills_list)->Name("skills/list/200_user_skills")->Unit(benchmark::kMillisecond);

constexpr std::size_t line_bytes = 16 * 1024 * 1024;

const std::string& message_line() {
  static const std::string line = [] {
    std::string s = "{\"text\":\"";
    s.resize(line_bytes - 3, 'x');
    return s + "\"}\n";
  }();
  return line;
}

// Sends the line from a second thread while `read` takes it.
template <class Read>
double seconds_per_message(benchmark::State& state, Read read) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return 0.0;
  }
  const std::string& line = message_line();
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
      std::size_t sent = 0;
      while (sent < line.size()) {
        const ssize_t n = ::send(fds[0], line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    });
    if (!read(fds[1])) state.SkipWithError("the message did not arrive whole");
    writer.join();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  return state.iterations() ? total / static_cast<double>(state.iterations()) : 0.0;
}

double& raw_seconds() {
  static double s = 0.0;
  return s;
}

void read_message_raw(benchmark::State& state) {
  raw_seconds() = seconds_per_message(state, [](int fd) {
    static char buffer[8192];
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
      if (std::memchr(buffer, '\n', static_cast<std::size_t>(n))) return got == line_bytes;
    }
  });
}
BENCHMARK(read_message_raw)->Name("agent_socket/read_message/16MiB/raw")->Unit(benchmark::kMillisecond);

void read_message_ours(benchmark::State& state) {
  const double ours = seconds_per_message(state, [](int fd) {
    auto value = vorn_core::agent_socket::read_message(fd, 17 * 1024 * 1024);
    benchmark::DoNotOptimize(value);
    return value.has_value();
  });
  if (raw_seconds() > 0.0) state.counters["vs_raw"] = ours / raw_seconds();
}
BENCHMARK(read_message_ours)->Name("agent_socket/read_message/16MiB/ours")->Unit(benchmark::kMillisecond);

}  // namespace
