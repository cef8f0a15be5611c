// Runs the built vorn-mcp with pipes: the given input on stdin, then stdin closed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace vorn_test {

struct Ran {
  std::string out;
  std::string err;
  // Stays -1 when a signal ended the program, which no exit code from 0 to 255 can be mistaken
  // for.
  int status = -1;
};

// The id of a process that has ended and been reaped.
inline pid_t dead_pid() {
  const pid_t pid = ::fork();
  // `_exit` skips the exit handlers and stdio buffers copied from the parent, so no buffered
  // output is written twice.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Starts the built vorn-mcp with its input on a pipe the caller writes to and
// closes (`input`), its output and errors discarded; the caller reaps it.
inline pid_t start_program(const std::map<std::string, std::string>& env, int& input) {
  int in[2];
  // Close-on-exec keeps the program from inheriting the write end of its own stdin, which would
  // hold off end of file after the caller closes `input`. The copy made by `dup2` does not carry
  // the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Added to the inherited environment, replacing variables of the same name.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::string exe = VORN_MCP_EXE;
    char* argv[] = {exe.data(), nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(127);
  }
  ::close(in[0]);
  input = in[1];
  return pid;
}

inline Ran run_program(const std::vector<std::string>& args, const std::string& input,
                       const std::map<std::string, std::string>& env = {}) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The write end of stdin must go too, or the program would never see its input end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    std::string exe = VORN_MCP_EXE;
    argv.push_back(exe.data());
    // `argv` needs writable strings that live until `execv`, so it points into this copy.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Ran ran;
  std::size_t written = 0;
  // Made non-blocking because a large write could otherwise stall here on a full pipe while the
  // program waits for its own output to be read.
  int writer = in[1];
  ::fcntl(writer, F_SETFL, O_NONBLOCK);
  bool out_open = true, err_open = true;
  // Ends when both outputs reach end of file, not when the program exits, so a descendant that
  // keeps one open prolongs the loop.
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    if (writer >= 0) fds.push_back({writer, POLLOUT, 0});
    ::poll(fds.data(), fds.size(), 10000);
    for (const pollfd& p : fds) {
      // After a poll timeout every entry is zero and the loop polls again; the ten seconds do not
      // limit the run. A hang-up also passes this test, and the read that follows returns 0 and
      // ends that stream.
      if (p.revents == 0) continue;
      if (p.fd == writer) {
        ssize_t n = ::write(writer, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == input.size()) {
          ::close(writer);
          writer = -1;
        }
        continue;
      }
      char buffer[4096];
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      std::string& into = p.fd == out[0] ? ran.out : ran.err;
      if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
      else (p.fd == out[0] ? out_open : err_open) = false;
    }
    if (writer >= 0 && input.empty()) {
      ::close(writer);
      writer = -1;
    }
  }
  // Still open if the program closed both outputs before taking all its input.
  if (writer >= 0) ::close(writer);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

}  // namespace vorn_test
