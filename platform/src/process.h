// Child programs run by the desktop app: an agent client's command-line tool,
// the login shell asked for its search path, the file manager, the updater's
// helpers. One layer over posix_spawn, never a shell: the program is an
// absolute path and every argument is a word of its own, so no outside text
// is ever read as a command line.
//
// The child gets /dev/null as its input and a process group of its own, so a
// kill takes everything it started. Its output and errors go to /dev/null or
// to pipes that the calling thread polls against the run's one deadline; a
// grandchild that keeps a pipe open cannot hold the caller past it. At the
// deadline the whole group is killed, the child reaped and our pipe ends
// closed, on every path.
//
// `run` blocks the calling thread (a blocking worker, never the main thread)
// and may be called from many threads at once; it keeps no state between
// calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/result.h"

namespace vorn_platform::process {

enum class Stream { discard, capture };

struct Command {
  std::filesystem::path program;  // absolute; relative paths are refused
  std::vector<std::string> args;  // argv[1...], each one word
  // Changes to the caller's environment, in order: a value sets the
  // variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> folder;  // the working folder; none keeps the caller's
  Stream out = Stream::capture;
  Stream err = Stream::capture;
  // Each captured stream keeps at most this many bytes; the rest is read and
  // dropped, so a chatty child neither blocks on a full pipe nor fills memory.
  std::size_t max_output = std::size_t{1} << 20;
  // The most bytes the child may put in any one file it writes: a write past
  // it fails (EFBIG), so a child saving what a server sends cannot fill the
  // disk. Kept by `run`; `start` refuses a command that sets it.
  std::optional<std::uint64_t> file_size_limit;
};

struct Finished {
  std::string out;
  std::string err;
  bool ok = false;   // exited normally with status 0
  int status = -1;   // the exit status, or -1 when a signal ended it
};

// The text of a run that reached its deadline.
inline constexpr const char* timed_out_text = "it did not finish in time";

// Runs `command` until it ends or `limit` passes. The child ends with the
// calling thread: a caller killed while it waits leaves nothing running. The error is the system's
// text when the child could not be started or waited for, or
// `timed_out_text` when the child itself outlived the deadline. A child
// that exits in time while a grandchild still holds a pipe is finished: the
// output read until the deadline is its output.
vorn_base::Result<Finished> run(const Command& command, std::chrono::milliseconds limit);

// Starts `command` with all three standard streams on /dev/null and does
// not wait for it (its output settings are not read). The error is the
// system's text when it could not be started, a failed exec included.
vorn_base::Result<pid_t> start(const Command& command);

// The fake: while set, `run` hands every command to `runner` instead of
// starting it. For tests of callers that need no real program; null ends it.
using Runner = std::function<vorn_base::Result<Finished>(const Command&, std::chrono::milliseconds)>;
void set_runner(Runner runner);

}  // namespace vorn_platform::process
