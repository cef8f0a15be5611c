#include "mcp/src/main.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "mcp/src/config.h"
#include "mcp/src/scratch.h"
#include "mcp/src/server.h"
#include "mcp/src/worker/worker.h"

namespace vorn_mcp {

namespace {

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int refuse(const std::string& message) {
  write_all(stderr, "vorn-mcp: " + message + "\n");
  return 2;
}

}  // namespace

int main(std::span<const std::string> args) {
  if (!args.empty()) {
    // The server's own child for long work: no configuration, no server.
    if (args[0] == "--worker") return worker::main();
    if (args[0] == "-h" || args[0] == "--help") {
      write_all(stdout, config::help_text);
      return 0;
    }
    if (args[0] == "--version") {
      write_all(stdout, config::version_line);
      return 0;
    }
  }
  config::Environment env = config::process_environment();
  auto parsed = config::parse(args, env);
  if (!parsed) return refuse(parsed.error());
  auto scratch = scratch::open(*parsed, env.uid);
  if (!scratch) return refuse(scratch.error());
  // A client that goes away must show as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return server::run(*parsed, *scratch);
}

}  // namespace vorn_mcp
