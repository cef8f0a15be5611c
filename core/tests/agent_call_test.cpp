// The tool server's exchange with the app, against a scripted app: socat
// listening where the session file points, answering from a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/src/json.h"
#include "core/src/agent_socket.h"
#include "core/tests/support.h"


// Named: the test files of a component are built together.
namespace agent_call_test {

namespace as = vorn_core::agent_socket;
namespace json = vorn_base::json;
using namespace vorn_core_test;
using namespace std::chrono_literals;

constexpr uid_t nobody = 65534;
const std::string not_reached = "Open the matching version of VORN to use live song controls (";
const std::string uncertain = "VORN did not return a complete receipt (";
const std::string reread = "). Read the song again before retrying.";

// A process group of our own running one shell command; killed with it.
struct App {
  pid_t pid = -1;
  explicit App(const std::string& command) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
  }
  ~App() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
};

bool wait_for(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::is_socket(fs::symlink_status(path, ec))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A support folder whose `agent-session` names a fresh session, and that
// session's 0700 socket folder in /tmp.
// Paths inside socat's SYSTEM command go unquoted: socat has its own quoting
// rules, and these paths hold nothing special.
struct Session {
  TempFolder support;
  std::string id;
  fs::path folder = fs::path("/tmp") / ("vorn-agent-" + id);
  fs::path socket = folder / "song.sock";
  fs::path log = support.path / "received";
  fs::path answer = support.path / "answer";
  std::optional<App> app;

  explicit Session(std::string session_id = *as::new_session_id()) : id(std::move(session_id)) {
    write_file(support.path / "agent-session", id);
    std::error_code ec;
    fs::remove_all(folder, ec);
    ::mkdir(folder.c_str(), 0700);
  }
  ~Session() {
    app.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  // socat accepts one connection and runs `script` on it (stdin the
  // request, stdout the answer); `prefix` runs socat as someone else.
  void listen(const std::string& script, const std::string& prefix = "", const fs::path& at = {}) {
    const fs::path where = at.empty() ? socket : at;
    app.emplace("exec " + prefix + "socat UNIX-LISTEN:" + shell_quote(where.string()) + " SYSTEM:" +
                shell_quote(script) + " 2>/dev/null");
    ASSERT_TRUE(wait_for(where)) << "socat did not listen at " << where;
  }
  // Logs the request line, then answers with the file's bytes.
  void answer_with(std::string_view bytes, const fs::path& at = {}) {
    write_file(answer, bytes);
    listen("head -n1 > " + log.string() + "; cat " + answer.string(), "", at);
  }
  std::string received() const { return fs::exists(log) ? read_file(log) : ""; }

  std::expected<json::Value, std::string> call(std::string_view tool = "get_song_drums",
                                               as::Timeouts timeouts = {}) const {
    return as::call(support.path, tool, json::Value{{"slot", 3}}, timeouts);
  }
};

// An answer line of exactly `size` bytes, its line end included.
std::string answer_of_size(std::size_t size) {
  const std::string head = "{\"result\":\"";
  const std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

std::string sentence_a(std::string_view error) { return not_reached + std::string(error) + ")."; }
std::string sentence_b(std::string_view error) { return uncertain + std::string(error) + reread; }

std::string error_of(const std::expected<json::Value, std::string>& got) {
  return got ? "succeeded with " + json::dump(*got) : got.error();
}


TEST(AgentCall, SendsOneRequestLineAndInterpretsTheAnswer) {
  struct Case {
    const char* answer;
    std::optional<std::string> result;  // compact JSON of the result, or
    std::string error;                  // the whole sentence
  };
  const Case cases[] = {
      {"{\"result\":{\"revision\":4}}\n", "{\"revision\":4}", ""},
      {"{\"error\":\"x\",\"result\":1}\n", std::nullopt, "x"},
      {"{\"error\":5,\"result\":1}\n", "1", ""},
      {"{\"result\":null}\n", "null", ""},
      {"{}\n", std::nullopt, "Invalid VORN response."},
      {"[]\n", std::nullopt, "Invalid VORN response."},
      {"{\"result\":1}", std::nullopt, sentence_b("Incomplete or oversized VORN message")},
      {"nope\n", std::nullopt, sentence_b(json::parse("nope\n").error())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Session session;
    session.answer_with(c.answer);
    auto got = session.call();
    if (c.result) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(json::dump(*got), *c.result);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(session.received(), "{\"tool\":\"get_song_drums\",\"arguments\":{\"slot\":3}}\n");
  }
}

TEST(AgentCall, SessionFileAndConnectionFailuresSendNothing) {
  struct Case {
    std::string file;  // agent-session's bytes; "-" for no file
    std::string error;
  };
  // Fresh each run, as its socket folder in /tmp is named by it: two runs of
  // the suite side by side (two build trees) must not share it.
  const std::string id48 = *as::new_session_id() + "-ABCDEF-01234567";
  ASSERT_EQ(id48.size(), 48u);
  const Case cases[] = {
      {"\n", "Invalid VORN session address"},
      {"", "Invalid VORN session address"},
      {id48 + "2", "Invalid VORN session address"},
      {std::string(65, 'a'), "Invalid VORN session address"},
      {std::string(100000, 'a'), "Invalid VORN session address"},
      {"-", "No such file or directory"},
      {"abc", "No such file or directory"},  // a session whose folder is gone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 60));
    Session session;
    session.answer_with("{\"result\":1}\n");
    if (c.file == "-") fs::remove(session.support.path / "agent-session");
    else write_file(session.support.path / "agent-session", c.file);
    EXPECT_EQ(error_of(session.call()), sentence_a(c.error));
    EXPECT_EQ(session.received(), "");
  }

  // The id followed by a line end; 48 characters of the allowed set.
  Session line_end;
  line_end.answer_with("{\"result\":1}\n");
  write_file(line_end.support.path / "agent-session", line_end.id + "\n");
  EXPECT_EQ(error_of(line_end.call()), sentence_a("Invalid VORN session address"));
  EXPECT_EQ(line_end.received(), "");

  Session longest(id48);
  longest.answer_with("{\"result\":48}\n");
  auto got = longest.call();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 48);
}

TEST(AgentCall, AnAppThatQuitOrDiesGivesTheRightError) {
  // A socket left behind with nothing listening: the app was killed.
  {
    Session session;
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", session.socket.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(s);
    EXPECT_EQ(error_of(session.call()), sentence_a("Connection refused"));
  }
  // Killed after reading the request: the receipt is uncertain.
  {
    Session session;
    session.listen("head -n1 > " + session.log.string() + "; kill -9 $PPID");
    EXPECT_EQ(error_of(session.call()), sentence_b("Incomplete or oversized VORN message"));
    EXPECT_FALSE(session.received().empty());
  }
  // Closed without answering, and silent past the receive time-out.
  {
    Session session;
    session.listen("head -n1 > /dev/null");
    EXPECT_EQ(error_of(session.call()), sentence_b("Incomplete or oversized VORN message"));
  }
  {
    Session session;
    session.listen("head -n1 > /dev/null; sleep 10");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(session.call("get_song_drums", {200ms, 200ms})), sentence_b(std::strerror(EAGAIN)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(AgentCall, AnswerLimitsCountTheLineEnd) {
  struct Case {
    const char* tool;
    std::size_t size;
    bool read;
  };
  const Case cases[] = {
      {"get_song_arrangement", 16'777'216, true},
      {"get_song_arrangement", 16'777'217, false},
      {"master_song_export", 17'825'792, true},
      {"master_song_export", 17'825'793, false},
      {"master_song_export2", 16'777'217, false},  // only the exact name gets the larger limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.size));
    Session session;
    session.answer_with(answer_of_size(c.size));
    auto got = session.call(c.tool);
    if (c.read) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(json::as_str(*got).value_or("").size(), c.size - 14);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), sentence_b("Incomplete or oversized VORN message"));
    }
  }
}

TEST(AgentCall, TimeOutsAreSetOnTheSocket) {
  const auto read_back = [](int fd, int option) {
    timeval t{};
    socklen_t size = sizeof t;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, option, &t, &size), 0);
    return std::chrono::microseconds(t.tv_sec * 1'000'000 + t.tv_usec);
  };
  // Whole ticks of any kernel clock: the kernel rounds a time-out up to one.
  for (const auto& [timeouts, receive, send] :
       {std::tuple{as::Timeouts{}, std::chrono::microseconds(25s), std::chrono::microseconds(5s)},
        std::tuple{as::Timeouts{500ms, 100ms}, std::chrono::microseconds(500ms), std::chrono::microseconds(100ms)}}) {
    Session session;
    session.listen("sleep 5");
    auto fd = as::open_session(session.support.path, timeouts);
    ASSERT_TRUE(fd) << fd.error();
    EXPECT_EQ(read_back(*fd, SO_RCVTIMEO), receive);
    EXPECT_EQ(read_back(*fd, SO_SNDTIMEO), send);
    ::close(*fd);
  }
}

// Another account's listener in /tmp must get no request at all.
TEST(AgentCall, HostileFoldersAndPeersAreRefusedBeforeSending) {
  {
    Session session;
    session.answer_with("{\"result\":1}\n");
    ::chmod(session.folder.c_str(), 0755);
    EXPECT_EQ(error_of(session.call()),
              sentence_a("The VORN session folder " + session.folder.string() + " is open to other users"));
    EXPECT_EQ(session.received(), "");
  }
  {
    Session session;
    const fs::path elsewhere = session.support.path / "elsewhere";
    ::mkdir(elsewhere.c_str(), 0700);
    ::rmdir(session.folder.c_str());
    fs::create_directory_symlink(elsewhere, session.folder);
    session.answer_with("{\"result\":1}\n", elsewhere / "song.sock");
    EXPECT_EQ(error_of(session.call()),
              sentence_a("The VORN session folder " + session.folder.string() + " is not a folder"));
    EXPECT_EQ(session.received(), "");
    fs::remove(session.folder);
  }
  if (::geteuid() != 0 || !have_tool("setpriv")) GTEST_SKIP() << "needs root and setpriv to listen as uid 65534";
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  {
    Session session;
    ::chown(session.folder.c_str(), nobody, nobody);
    ::chmod(session.support.path.c_str(), 0755);  // the log file is written by the other account
    const fs::path log_folder = session.support.path / "logs";
    ::mkdir(log_folder.c_str(), 0777);
    ::chmod(log_folder.c_str(), 0777);
    session.log = log_folder / "received";
    session.listen("head -n1 > " + session.log.string(), as_nobody);
    EXPECT_EQ(error_of(session.call()),
              sentence_a("The VORN session folder " + session.folder.string() + " belongs to another user"));
    EXPECT_EQ(session.received(), "");
  }
  // The folder and socket handed back to us while the other account still
  // serves them: only the peer check sees it.
  {
    Session session;
    ::chown(session.folder.c_str(), nobody, nobody);
    ::chmod(session.support.path.c_str(), 0755);
    const fs::path log_folder = session.support.path / "logs";
    ::mkdir(log_folder.c_str(), 0777);
    ::chmod(log_folder.c_str(), 0777);
    session.log = log_folder / "received";
    session.listen("head -n1 > " + session.log.string(), as_nobody);
    ASSERT_EQ(::lchown(session.socket.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(session.folder.c_str(), 0, 0), 0);
    EXPECT_EQ(error_of(session.call()), sentence_a("the VORN session socket is served by another user"));
    EXPECT_EQ(session.received(), "");
  }
}

}  // namespace agent_call_test
