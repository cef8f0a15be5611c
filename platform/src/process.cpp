#include "platform/src/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/src/fd.h"
#include "base/src/os_error.h"

extern char** environ;

namespace vorn_platform::process {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_step = std::chrono::milliseconds(25);

std::mutex runner_mutex;
Runner runner_fake;  // guarded by runner_mutex

using vorn_base::Fd;
using vorn_base::Pipe;

vorn_base::Result<Pipe> make_pipe() {
  auto made = vorn_base::make_pipe();
  if (!made) return std::unexpected(vorn_base::os_error_text(made.error()));
  return std::move(*made);
}

// The caller's environment with the command's changes applied.
std::vector<std::string> environment_of(const Command& command) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : command.env) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (value) entries.push_back(prefix + *value);
  }
  return entries;
}

void kill_group(pid_t pid) {
  // The child leads its own group; the child alone when the group is gone.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// Waits for the killed child, so no zombie stays behind.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

struct Reader {
  Fd fd;
  std::string* into = nullptr;
  std::size_t limit = 0;
  bool open() const { return fd.get() >= 0; }
};

// Reads what is there without blocking; closes the end at end of file or
// a read error, keeping what was read.
void drain(Reader& reader) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(reader.fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = reader.limit - std::min(reader.limit, reader.into->size());
      reader.into->append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    reader.fd.reset();
    return;
  }
}

// Waits up to `wait` for output on the open readers and reads it.
void pump(Reader (&readers)[2], std::chrono::milliseconds wait) {
  pollfd fds[2];
  nfds_t count = 0;
  Reader* order[2];
  for (Reader& r : readers) {
    if (!r.open()) continue;
    order[count] = &r;
    fds[count++] = pollfd{r.fd.get(), POLLIN, 0};
  }
  if (count == 0) {
    if (wait.count() > 0) ::poll(nullptr, 0, static_cast<int>(wait.count()));
    return;
  }
  const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
  if (ready <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents != 0) drain(*order[i]);
  }
}

// Where the child's standard streams go: `out_fd` and `err_fd`, or /dev/null
// for -1. Only async-signal-safe calls: it runs between fork and exec.
bool child_streams(int out_fd, int err_fd) noexcept {
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_in < 0 || null_out < 0) return false;
  return ::dup2(null_in, 0) == 0 && ::dup2(out_fd >= 0 ? out_fd : null_out, 1) == 1 &&
         ::dup2(err_fd >= 0 ? err_fd : null_out, 2) == 2;
}

// Starts the command as `spawn` does, tied to the calling thread: the kernel
// kills it when that thread ends, so a caller killed while it waits (an
// update's unzip when the app is killed mid-install) leaves no child working
// on in its folders. Exec's failure comes back on a pipe, as posix_spawn
// gives it.
vorn_base::Result<pid_t> spawn_tied(const Command& command, char* const* argv, char* const* envp, int out_fd,
                                    int err_fd) {
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(vorn_base::os_error_text(errno));
  if (pid == 0) {
    int error = 0;
    // A parent already gone before the tie was made would never send it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    sigset_t none;
    ::sigemptyset(&none);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &standard, nullptr);
    // Past the size limit a write fails rather than the signal ending the
    // child unseen.
    const rlimit size{static_cast<rlim_t>(command.file_size_limit.value_or(0)),
                      static_cast<rlim_t>(command.file_size_limit.value_or(0))};
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    const bool limited = !command.file_size_limit ||
                         (::setrlimit(RLIMIT_FSIZE, &size) == 0 && ::sigaction(SIGXFSZ, &ignored, nullptr) == 0);
    if (!limited || ::setpgid(0, 0) != 0 || ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0 ||
        !child_streams(out_fd, err_fd) || (command.folder && ::chdir(command.folder->c_str()) != 0)) {
      error = errno;
    } else {
      ::execve(command.program.c_str(), argv, envp);
      error = errno;
    }
    (void)!::write(report->write.get(), &error, sizeof error);
    ::_exit(127);
  }
  report->write.reset();
  int error = 0;
  ssize_t got = 0;
  do got = ::read(report->read.get(), &error, sizeof error);
  while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(vorn_base::os_error_text(error));
  }
  return pid;
}

// Starts the command with its input on /dev/null, its output and errors on
// `out_fd` and `err_fd` (or /dev/null for -1), in a group of its own; `tied`
// ends it with the calling thread.
vorn_base::Result<pid_t> spawn(const Command& command, int out_fd, int err_fd, bool tied) {
  if (!command.program.is_absolute()) return std::unexpected(vorn_base::os_error_text(ENOENT));
  std::vector<std::string> words;
  words.reserve(command.args.size() + 1);
  words.push_back(command.program.string());
  for (const std::string& a : command.args) words.push_back(a);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment_of(command);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (tied) return spawn_tied(command, argv.data(), envp.data(), out_fd, err_fd);

  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  else ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (command.folder) ::posix_spawn_file_actions_addchdir_np(&actions, command.folder->c_str());
  ::posix_spawnattr_init(&attributes);
  // Default signal handling and an empty mask in the child, whatever the
  // calling thread blocks, and a group of its own to kill as one.
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int spawned = ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(vorn_base::os_error_text(spawned));
  return pid;
}

vorn_base::Result<Finished> spawn_and_wait(const Command& command, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;

  Finished finished;
  std::optional<Pipe> out, err;
  if (command.out == Stream::capture) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    out = std::move(*made);
  }
  if (command.err == Stream::capture) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    err = std::move(*made);
  }

  auto spawned = spawn(command, out ? out->write.get() : -1, err ? err->write.get() : -1, true);
  if (out) out->write.reset();
  if (err) err->write.reset();
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;

  Reader readers[2];
  if (out) {
    readers[0].fd = std::move(out->read);
    ::fcntl(readers[0].fd.get(), F_SETFL, O_NONBLOCK);
  }
  if (err) {
    readers[1].fd = std::move(err->read);
    ::fcntl(readers[1].fd.get(), F_SETFL, O_NONBLOCK);
  }
  readers[0].into = &finished.out;
  readers[1].into = &finished.err;
  readers[0].limit = readers[1].limit = command.max_output;

  int status = 0;
  bool exited = false;
  for (;;) {
    if (!exited) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        exited = true;
      } else if (got < 0 && errno != EINTR) {
        const int code = errno;
        kill_group(pid);
        return std::unexpected(vorn_base::os_error_text(code));
      }
    }
    if (exited && !readers[0].open() && !readers[1].open()) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      // The child or something it started outlived the run: the whole group
      // goes, and our ends close with the readers.
      kill_group(pid);
      if (!exited) {
        reap(pid);
        return std::unexpected(std::string(timed_out_text));
      }
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Before the exit, wake at least every 25 ms to ask for it again.
    pump(readers, exited ? std::max(left, std::chrono::milliseconds(1)) : std::min(left, poll_step));
  }
  finished.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return finished;
}

}  // namespace

void set_runner(Runner runner) {
  const std::lock_guard lock(runner_mutex);
  runner_fake = std::move(runner);
}

vorn_base::Result<Finished> run(const Command& command, std::chrono::milliseconds limit) {
  Runner fake;
  {
    const std::lock_guard lock(runner_mutex);
    fake = runner_fake;
  }
  if (fake) return fake(command, limit);
  return spawn_and_wait(command, limit);
}

vorn_base::Result<pid_t> start(const Command& command) {
  if (command.file_size_limit) return std::unexpected(vorn_base::os_error_text(EINVAL));
  return spawn(command, -1, -1, false);
}

}  // namespace vorn_platform::process
