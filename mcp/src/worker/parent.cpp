// The parent side: one call, one child, three threads (the caller supervises;
// two readers drain the child's stdout and stderr). Every path that started a
// child reaps it and closes every pipe end before returning.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/src/decimal_text.h"
#include "base/src/fd.h"
#include "base/src/unicode.h"
#include "mcp/src/worker/worker.h"

// Runs one job in a separate process: the server's own binary is started again with "--worker",
// gets the job as one JSON line on stdin and answers with JSON on stdout. Its stderr carries both
// progress objects and plain text; the error reader passes the first through a bounded channel and
// keeps the last lines of the second for a failure message. The supervising loop forwards
// progress, watches for exit, time-out, cancel and oversized output, and kills the child on the
// last three. The readers fill plain strings that are read only after both threads are joined, so
// the joins stand in for a lock.
extern char** environ;

namespace vorn_mcp::worker {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Empty until set_executable fills it. No lock guards it, so set it before calls to run can
// overlap.
std::optional<std::filesystem::path>& executable_override() {
  static std::optional<std::filesystem::path> path;
  return path;
}

using vorn_base::Fd;
using vorn_base::make_pipe;
using vorn_base::Pipe;

std::string system_text(int err) { return std::strerror(err); }

std::expected<std::string, std::string> executable() {
  if (executable_override()) return executable_override()->string();
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return std::unexpected("cannot find this server's binary: " + system_text(errno));
  // readlink adds no terminator and cuts a long path silently. A result that fills all 4096 bytes
  // may therefore be a cut one, and is refused rather than started.
  if (static_cast<std::size_t>(n) == buffer.size())
    return std::unexpected("cannot find this server's binary: " + system_text(ENAMETOOLONG));
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// A write that cannot raise SIGPIPE in this process, whatever its signal
// disposition (the server ignores it; a test program may not).
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  // SIGPIPE from a write is sent to the writing thread, so blocking it in this thread is enough to
  // leave it pending instead of delivered.
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  const ssize_t written = ::write(fd, data, size);
  // The calls below may change errno, while the caller decides by it whether to retry; it is put
  // back before returning.
  const int err = errno;
  // The pending signal has to be taken before the old mask returns, or it would be delivered at
  // that moment. The zero time-out makes this a poll, not a wait.
  if (written < 0 && err == EPIPE) {
    const timespec zero{};
    ::sigtimedwait(&pipe_signal, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return written;
}

// Progress texts from the error reader to the supervising thread. Bounded: the
// sender waits while it is full, until the receiver takes one or goes away.
class Channel {
 public:
  enum class Got { message, timeout, closed };

  // Blocks the error reader while the queue is full. The reader then stops draining stderr, so a
  // child that floods progress is slowed by its own pipe instead of filling memory here. Once the
  // receiver is gone the text is dropped.
  void send(std::string text) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < max_queued_progress || receiver_gone_; });
    if (receiver_gone_) return;
    queue_.push_back(std::move(text));
    ready_.notify_one();
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    ready_.notify_all();
  }
  // Releases a sender stuck in send. Call it before joining the error reader, which could
  // otherwise wait forever for room.
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
    room_.notify_all();
  }
  // Messages already queued are handed out even after the sender has closed; closed is reported
  // only when the queue is empty. From then on it returns at once without waiting, so a caller
  // that loops needs a pause of its own.
  Got receive(std::string& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [&] { return !queue_.empty() || sender_gone_; })) return Got::timeout;
    if (queue_.empty()) return Got::closed;
    out = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return Got::message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::string> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// Which output limit the child broke: its whole answer on stdout, or a single line on stderr.
enum class Overflow { none, answer, line };

// Written by both reader threads and polled by the supervisor. The exchange succeeds only from
// none, so the first limit broken is the one reported.
struct Shared {
  std::atomic<int> overflow{static_cast<int>(Overflow::none)};
  void set(Overflow what) {
    int expected = static_cast<int>(Overflow::none);
    overflow.compare_exchange_strong(expected, static_cast<int>(what));
  }
  Overflow get() const { return static_cast<Overflow>(overflow.load()); }
};

// Owns the read end, which closes on return. Past the limit it stops before appending, so the text
// never exceeds max_answer_bytes; the supervisor sees the flag and kills the child.
std::string read_answer(Fd fd, Shared& shared) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_answer_bytes) {
      shared.set(Overflow::answer);
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

constexpr std::size_t tail_lines = 20;

// Gives the stderr tail; progress texts go to the channel.
std::string read_errors(Fd fd, Channel& channel, Shared& shared) {
  std::deque<std::string> tail;
  // False once a line is not text: reading stops there.
  const auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!vorn_base::unicode::is_valid_utf8(line)) return false;
    // Only a JSON line with a string under "progress" counts as progress. Everything else, other
    // JSON included, is kept as error text.
    if (auto value = vorn_base::json::parse(line)) {
      if (const auto text = vorn_base::json::find_str(*value, "progress")) {
        channel.send(std::string(*text));
        return true;
      }
    }
    tail.emplace_back(line);
    if (tail.size() > tail_lines) tail.pop_front();
    return true;
  };
  // Bytes after the last newline wait here for the next read. With "a\nb\nc" read, a and b are
  // taken and c stays until its newline or the end of the stream.
  std::string pending;
  char buffer[8192];
  bool reading = true;
  while (reading) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The last line may lack a newline when the child dies while writing; it is often the one
      // that explains why.
      if (!pending.empty()) take(pending);
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t end; reading && (end = pending.find('\n', from)) != std::string::npos; from = end + 1)
      reading = take(std::string_view(pending).substr(from, end - from));
    pending.erase(0, from);
    // Tested on the unfinished remainder, so a child that never writes a newline cannot grow the
    // buffer without end.
    if (reading && pending.size() > max_line_bytes) {
      shared.set(Overflow::line);
      reading = false;
    }
  }
  fd.reset();
  // Lets the supervisor tell a finished stderr from a quiet one.
  channel.close_sender();
  std::string joined;
  for (const std::string& line : tail) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

// Exit code 3 gives "exit status: 3"; a kill gives "signal: 9 (SIGKILL)". A signal without a known
// abbreviation keeps its number alone.
std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status: " + std::to_string(status);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

Clock::duration as_duration(config::Duration d) {
  // Beyond a century the limit is never reached anyway; this keeps the
  // nanosecond count in range.
  constexpr std::uint64_t century = 100ull * 365 * 86400;
  // A century is about 3.15e18 ns, under the 9.22e18 a signed 64-bit count holds. The maximum
  // returned for longer limits is never exceeded by an elapsed time, so such a call does not time
  // out.
  if (d.seconds > century) return Clock::duration::max();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(d.seconds) +
                                                     std::chrono::nanoseconds(d.nanos));
}

// Why the supervisor ended the child; none means it exited by itself. For overflow, Shared tells
// which limit it was.
enum class Stop { none, timed_out, cancelled, overflow };

// The child leads its own process group, so a kill also ends whatever it
// started (a converter) that would otherwise hold the pipes open. Only used
// while the child is not reaped, so the group id cannot have been reused.
void kill_child(pid_t pid) {
  // The negative pid addresses the group. If that fails, the child alone is signalled.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// Gives the wait status and an errno. When the second is not zero the status means nothing, as
// with ECHILD when there is no child left to wait for.
std::pair<int, int> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return {status, 0};
    if (errno != EINTR) return {0, errno};
  }
}

error::ToolError fail(std::string message) { return error::ToolError::make(std::move(message)); }

}  // namespace

std::string timed_out(config::Duration timeout) {
  return "timed out after " + vorn_base::format_decimal(config::as_seconds(timeout)) +
         " s; the server stopped the work (nothing was written to the library)";
}

void set_executable(std::optional<std::filesystem::path> path) { executable_override() = std::move(path); }

// Blocks until the child is gone. The progress hook runs on the calling thread, both for the
// child's texts and for the heartbeat. A job's own failure, a broken worker and a stop all come
// back as a ToolError; an exception from the hook is passed on after the clean-up.
std::expected<Value, error::ToolError> run(const Value& job, config::Duration timeout,
                                           const std::atomic<bool>& cancelled,
                                           const std::function<void(std::string_view)>& progress) {
  auto exe = executable();
  if (!exe) return std::unexpected(fail(exe.error()));

  std::optional<Pipe> in, out, err;
  for (std::optional<Pipe>* pipe : {&in, &out, &err}) {
    auto made = make_pipe();
    if (!made) return std::unexpected(fail("cannot start a worker: " + system_text(made.error())));
    *pipe = std::move(*made);
  }

  pid_t pid = 0;
  {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
    ::posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    // posix_spawn takes argv as non-const char pointers, so the flag needs a writable string.
    std::string flag = "--worker";
    char* argv[] = {exe->data(), flag.data(), nullptr};
    const int spawned = ::posix_spawn(&pid, exe->c_str(), &actions, &attributes, argv, environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    // The parent's copies of the child's ends must go. With a write end still open here, the
    // readers would never see the end of the stream.
    in->read.reset();
    out->write.reset();
    err->write.reset();
    // posix_spawn returns its error number directly and need not set errno.
    if (spawned != 0) return std::unexpected(fail("cannot start a worker: " + system_text(spawned)));
  }
  Fd stdin_fd = std::move(in->write);
  // Readable once the child has exited, so the wait after its stderr closes
  // ends at its exit rather than a fixed pause; without one, the pause.
  const Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const auto limit = as_duration(timeout);
  const auto stopped = [&](Clock::time_point since) {
    // Cancel is tested before the limit, so a call that is both cancelled and late reports the
    // cancel.
    if (cancelled.load()) return Stop::cancelled;
    if (Clock::now() - since > limit) return Stop::timed_out;
    return Stop::none;
  };
  const auto stop_message = [&](Stop stop) {
    if (stop == Stop::timed_out) return timed_out(timeout);
    return std::string("cancelled by the client; the server stopped the work");
  };

  // The job line. A child that does not read it cannot hold the call past
  // its time-out or a cancel.
  {
    const std::string line = vorn_base::json::dump(job) + "\n";
    ::fcntl(stdin_fd.get(), F_SETFL, ::fcntl(stdin_fd.get(), F_GETFL) | O_NONBLOCK);
    const auto began = Clock::now();
    std::size_t done = 0;
    // A pipe holds only so much, so a long job line goes out in parts, with done marking how far
    // it got. When the pipe is full the poll waits at most 100 ms, which bounds how late a stop is
    // noticed.
    while (done < line.size()) {
      const ssize_t n = write_quietly(stdin_fd.get(), line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // Saved first, because the kill and the wait below can overwrite errno.
        const int code = errno;
        kill_child(pid);
        reap(pid);
        return std::unexpected(fail("cannot send the job to the worker: " + system_text(code)));
      }
      pollfd ready{stdin_fd.get(), POLLOUT, 0};
      ::poll(&ready, 1, 100);
      if (const Stop stop = stopped(began); stop != Stop::none) {
        kill_child(pid);
        reap(pid);
        return std::unexpected(fail(stop_message(stop)));
      }
    }
  }

  Shared shared;
  Channel channel;
  std::string answer, tail;
  // The reader takes the pipe end with it. An exception leaving a thread would end the whole
  // server, so a failure here becomes an empty answer, reported below as a worker without one.
  std::thread output_reader([&, fd = std::move(out->read)]() mutable {
    try {
      answer = read_answer(std::move(fd), shared);
    } catch (...) {
      answer.clear();
    }
  });
  std::thread error_reader([&, fd = std::move(err->read)]() mutable {
    try {
      tail = read_errors(std::move(fd), channel, shared);
    } catch (...) {
      tail.clear();
      channel.close_sender();
    }
  });

  // The limit for the work counts from here; sending the job line was timed from its own start.
  const auto start = Clock::now();
  std::string last = "working";
  auto last_at = start;
  auto beat_at = start;
  Stop stop = Stop::none;
  int status = 0;
  int wait_error = 0;
  bool reaped = false;
  try {
    for (;;) {
      std::string message;
      // The 100 ms wait sets the pace of the loop: exit, cancel, time-out and overflow are looked
      // at after each message or pause.
      switch (channel.receive(message, 100ms)) {
        case Channel::Got::message:
          progress(message);
          last = std::move(message);
          last_at = beat_at = Clock::now();
          break;
        case Channel::Got::timeout:
          break;
        case Channel::Got::closed:
          // A closed channel no longer waits, so without this pause the loop would spin until the
          // child exits.
          if (exited.get() >= 0) {
            pollfd ended{exited.get(), POLLIN, 0};
            ::poll(&ended, 1, 20);
          } else {
            std::this_thread::sleep_for(20ms);
          }
          break;
      }
      // Tested before the stop conditions, so a child that has already finished is not reported as
      // timed out in the same pass.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        break;
      }
      stop = stopped(start);
      if (stop == Stop::none && shared.get() != Overflow::none) stop = Stop::overflow;
      if (stop != Stop::none) {
        kill_child(pid);
        break;
      }
      const auto now = Clock::now();
      // Heartbeat for a silent child. Only a real message moves last_at, so the count goes on
      // growing: "working (2 s)", then "working (4 s)".
      if (now - beat_at >= 2s) {
        beat_at = now;
        const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - last_at).count();
        progress(last + " (" + std::to_string(quiet) + " s)");
      }
    }
  } catch (...) {
    // A progress hook that throws still leaves nothing running.
    kill_child(pid);
    // Same order as the normal way out: the child ends, the channel closes, then the threads are
    // joined. Destroying a thread still joinable would terminate the process.
    reap(pid);
    stdin_fd.reset();
    channel.close_receiver();
    output_reader.join();
    error_reader.join();
    throw;
  }

  // A child stopped or dead in the middle of writing its WAV leaves the
  // temporary behind. The pid names it; the name carries no other meaning to
  // the parent.
  const auto drop_temporary = [&] {
    if (const auto wav = vorn_base::json::find_str(job, "wav")) ::unlink(temporary_for(std::string(*wav), pid).c_str());
  };
  if (stop != Stop::none) drop_temporary();  // before reaping: the pid is still this child's
  // Reached unreaped only after a kill, so this wait is for a child already told to die.
  if (!reaped) std::tie(status, wait_error) = reap(pid);
  stdin_fd.reset();
  channel.close_receiver();
  output_reader.join();
  error_reader.join();

  // Overflow is left to the switch below, which also catches a limit broken by a child that exited
  // before the loop saw the flag.
  if (stop == Stop::timed_out || stop == Stop::cancelled) return std::unexpected(fail(stop_message(stop)));
  switch (shared.get()) {
    case Overflow::answer:
      return std::unexpected(fail("the worker's answer passed " + std::to_string(max_answer_bytes >> 20) +
                                  " MiB; the server stopped the work"));
    case Overflow::line:
      return std::unexpected(fail("the worker wrote a progress line longer than " +
                                  std::to_string(max_line_bytes >> 10) + " KiB; the server stopped the work"));
    case Overflow::none:
      break;
  }

  // The answer decides, not the exit status: valid JSON is accepted whatever code the child ended
  // with. The status is used only to explain a missing or unreadable answer.
  auto parsed = vorn_base::json::parse(trim(answer));
  if (!parsed) {
    drop_temporary();
    std::string message = "the worker stopped without an answer (" +
                          (wait_error ? system_text(wait_error) : describe(status)) + ")";
    if (!tail.empty()) message += ": " + tail;
    return std::unexpected(fail(std::move(message)));
  }
  // An "error" text wins over "ok". An answer with neither gives null, which counts as success.
  if (const auto text = vorn_base::json::find_str(*parsed, "error")) return std::unexpected(fail(std::string(*text)));
  if (const Value* ok = vorn_base::json::find(*parsed, "ok")) return *ok;
  return Value(nullptr);
}

}  // namespace vorn_mcp::worker
