/*
 * Tests the agent endpoint from outside, mostly as a client on its Unix socket: how it reads a
 * request line, times out, serves several clients, keeps other users out, starts over what an
 * earlier run left and removes its traces. One session id holds this together: it names the
 * private folder with the socket, and the session file in the data folder publishes it. Live
 * starts an endpoint at once, while Live(false) lets a test put files in place before start runs.
 * Checks that involve another user need root.
 */
#include "desktop/src/agent_song/endpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/src/agent_socket.h"
#include "desktop/src/songs/songs.h"
#include "desktop/tests/agent_song/live.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace socket_ = vorn_core::agent_socket;
using vorn_desktop_test::Live;

constexpr uid_t nobody = 65534;

bool root() { return ::geteuid() == 0; }

// The reply line a `socat` client printed, and when it came, in seconds from
// the client's start.
struct Timed {
  std::string line;
  double seconds = 0;
};
// The shell prints the elapsed time in milliseconds on a second line, so 3012 becomes 3.012 s.
// `read` returns at the first line feed, which makes the end time that of the reply, although the
// call itself lasts until the feed is done. The pipeline's status is that of its last part: a
// socat that could not connect shows as an empty line, not as a failed command.
Timed timed(const fs::path& socket, const std::string& feed, const fs::path& scratch) {
  const auto out = scratch / "timed.out";
  const std::string command = "start=$(date +%s%N); (" + feed + ") | socat -t5 - UNIX-CONNECT:" + socket.string() +
                              " 2>/dev/null | { IFS= read -r line; end=$(date +%s%N); printf '%s\\n%s\\n' \"$line\" "
                              "$(( (end - start) / 1000000 )); } > " +
                              out.string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::string text = vorn_desktop_test::read_file(out);
  const auto cut = text.find('\n');
  if (cut == std::string::npos) return {text, 0};
  return {text.substr(0, cut), std::stod(text.substr(cut + 1)) / 1000.0};
}

// A request line of exactly `bytes` bytes, its line feed included.
std::string line_of(std::size_t bytes) {
  std::string head = R"({"tool":"nothing","pad":")";
  std::string tail = "\"}\n";
  // Head and tail take 25 and 3 bytes, so a line of 1,048,576 has 1,048,548 of padding. `bytes`
  // must be at least 28, or the unsigned subtraction wraps around.
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

std::string error_line(std::string_view text) { return R"({"error":")" + std::string(text) + "\"}\n"; }

TEST(AgentEndpoint, ARequestLineIsReadWholeUpToOneMebibyte) {
  Live live;
  vorn_test::TempFolder scratch;
  struct Case {
    const char* what;
    std::string bytes;
    std::string reply;
  };
  // The limit counts the line feed. The answer about an unknown tool proves that the line was read
  // and parsed whole. The request without a line feed is complete JSON and still refused: the end
  // of input does not end a line. An empty reply marks the case whose message comes from the JSON
  // reader.
  const std::vector<Case> cases{
      {"exactly the limit", line_of(1'048'576), error_line("Unknown live song tool.")},
      {"one byte more", line_of(1'048'577), error_line("Incomplete or oversized VORN message")},
      {"no line feed before the end", R"({"tool":"get_song_drums"})",
       error_line("Incomplete or oversized VORN message")},
      {"not JSON", "{tool}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto input = scratch.path / "request";
    vorn_desktop_test::write_file(input, c.bytes);
    const auto got = vorn_desktop_test::socat(live.socket(), "cat " + input.string(), scratch.path);
    if (c.reply.empty()) {
      // The JSON reader's own message, as the one member of one line.
      const auto reply = json::parse(got.out);
      ASSERT_TRUE(reply) << got.out;
      EXPECT_EQ(reply->size(), 1u);
      EXPECT_TRUE(json::find_str(*reply, "error"));
      EXPECT_EQ(got.out.back(), '\n');
    } else {
      EXPECT_EQ(got.out, c.reply);
    }
  }
}

TEST(AgentEndpoint, ASilentOrTricklingClientGetsTheTimeOutAfterThreeSeconds) {
  Live live;
  vorn_test::TempFolder scratch;
  const std::string timed_out = error_line(std::strerror(EAGAIN));
  // Both feeds stay open for 6 s, as an end of input would bring a different error. The second
  // sends a byte at 0, 2 and 4 s, so no gap reaches three seconds: answering at about 3 s takes a
  // deadline for the whole line, not one renewed by each byte.
  for (const std::string feed : {"sleep 6", "printf '{'; sleep 2; printf '\"'; sleep 2; printf t; sleep 2"}) {
    SCOPED_TRACE(feed);
    const auto got = timed(live.socket(), feed, scratch.path);
    EXPECT_EQ(got.line + "\n", timed_out);
    // The margin below 3 s takes up the cut to whole milliseconds; the upper bound lies before the
    // feeds end.
    EXPECT_GE(got.seconds, 2.99);
    EXPECT_LT(got.seconds, 5.0);
  }
  // The thread is free again.
  EXPECT_TRUE(json::find(live.call(vorn_desktop_test::tool("get_song_drums")), "result"));
}

TEST(AgentEndpoint, TheToolNameIsCheckedBeforeTheSongListIsTouched) {
  Live live;
  // The page holds the song list meanwhile: a named tool fails at once, a
  // bad name is refused without looking at it.
  std::optional<vorn_desktop_test::HeldList> held(std::in_place, *live.s.songs->list());
  struct Case {
    json::Value request;
    std::string error;
  };
  // The name must be a string member of an object and match exactly, case included; a number or an
  // array counts as missing. The last two names are known, and their busy message shows that these
  // requests, unlike the others, went on to the list.
  const std::vector<Case> cases{
      {json::Value{{"tool", 7}}, "Missing song tool."},
      {json::Value::array({"get_song_drums"}), "Missing song tool."},
      {json::Value{{"arguments", json::Value::object()}}, "Missing song tool."},
      {json::Value{{"tool", "get_song_Drums"}}, "Unknown live song tool."},
      {json::Value{{"tool", "get_song_drum"}}, "Unknown live song tool."},
      {json::Value{{"tool", "get_song_drums"}}, "VORN is switching or saving songs. Try again."},
      {json::Value{{"tool", "master_song_export"}}, "VORN is switching or saving songs. Try again."},
  };
  for (const auto& c : cases) {
    const auto reply = live.call(c.request);
    EXPECT_EQ(reply, (json::Value{{"error", c.error}})) << json::dump(c.request);
  }
  // Once the holder lets go the list must be free: the calls that failed on it have not left it
  // taken.
  held.reset();
  EXPECT_TRUE(live.s.songs->list()->free_now());
}

TEST(AgentEndpoint, ClientsAtOnceAreAnsweredOneAfterAnotherEachOnItsOwnConnection) {
  Live live;
  vorn_test::TempFolder scratch;
  // Twenty subshells run in the background, each with its own connection and reply file. A bare
  // `wait` returns 0 whatever became of them, so failures have to show in the files.
  const std::string command =
      "for i in $(seq 20); do (printf '%s\\n' '{\"tool\":\"get_song_drums\"}' | socat -t5 - "
      "UNIX-CONNECT:" +
      live.socket().string() + " > " + scratch.path.string() + "/reply.$i) & done; wait";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (int i = 1; i <= 20; ++i) {
    const std::string out = vorn_desktop_test::read_file(scratch.path / ("reply." + std::to_string(i)));
    ASSERT_FALSE(out.empty()) << i;
    // The first line feed is the last byte, so the client got exactly one line and nothing of
    // another's reply.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << i;
    const auto reply = json::parse(out);
    ASSERT_TRUE(reply) << out;
    EXPECT_EQ(reply->size(), 1u);
    ASSERT_TRUE(json::find(*reply, "result")) << out;
    EXPECT_EQ((*reply)["result"]["kit"], "vorn-kit-basement") << out;
  }
}

// Connections that send nothing, held open by their client all along, cost
// a real request nothing: it is answered at once, where serving one
// connection after another would keep it waiting 3 s behind each.
TEST(AgentEndpoint, SilentConnectionsHoldNoOtherRequest) {
  Live live;
  constexpr int silent_count = 10;
  std::vector<int> silent;
  for (int k = 0; k < silent_count; ++k) {
    const int fd = vorn_desktop_test::connect_to(live.socket());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  const auto started = std::chrono::steady_clock::now();
  // A name refused before the song list is looked at, so the list cannot add to the time measured.
  const auto reply = live.call(json::Value{{"tool", "get_song_Drums"}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply, (json::Value{{"error", "Unknown live song tool."}}));
  EXPECT_LT(took, silent_count * vorn_desktop::agent_song::read_time_out) << "it waited behind the silent ones";
  // Each silent one still gets the time-out of its own read.
  for (const int fd : silent) {
    auto answer = socket_::read_message(fd, UINT64_MAX);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, (json::Value{{"error", "Resource temporarily unavailable"}}));
    ::close(fd);
  }
}

TEST(AgentEndpoint, TheSessionIsPublishedPrivately) {
  Live live;
  const auto& endpoint = *live.endpoint;
  const std::string id = vorn_desktop_test::read_file(live.session_file());
  EXPECT_EQ(id, endpoint.id());
  EXPECT_EQ(id.size(), 32u);
  for (char c : id) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c)) << id;
  EXPECT_EQ(endpoint.socket(), fs::path("/tmp") / ("vorn-agent-" + id) / "song.sock");
  struct stat folder {};
  // lstat does not follow a link, so a link to a private folder would fail here. The mask 07777
  // below takes in the set-id and sticky bits, so the mode has to be 0700 and nothing more.
  ASSERT_EQ(::lstat(endpoint.socket().parent_path().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_TRUE(socket_::check_socket_dir(endpoint.socket()));
  // No temporary is left beside the session file.
  for (const auto& entry : fs::directory_iterator(live.s.data.path)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".agent-session-")) << entry.path();
  }
}

// A socket of an earlier run: a folder and a bound socket, still listening
// or not.
struct Earlier {
  // Builds what a run leaves on disk. The folder must exist before bind, which creates the socket
  // file in it. The path has 58 characters, which fits sun_path with its terminating zero.
  Earlier() {
    id = *socket_::new_session_id();
    socket = *socket_::socket_path(id);
    EXPECT_TRUE(socket_::prepare_socket_dir(socket.parent_path()));
    listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    EXPECT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listening, 4), 0);
  }
  // Closing the listener leaves the socket file behind, so a connect is refused, which is what
  // makes it stale. The -1 keeps the destructor from closing a number that another file may have
  // by then.
  void die() {
    ::close(listening);
    listening = -1;
  }
  // The folder may be gone already, since start removes a stale one; the error code keeps
  // remove_all from throwing in a destructor.
  ~Earlier() {
    if (listening >= 0) ::close(listening);
    std::error_code ignored;
    fs::remove_all(socket.parent_path(), ignored);
  }
  std::string id;
  fs::path socket;
  int listening = -1;
};

// Each block plants a session file before start and then checks what became of the things it leads
// to. The folder goes in the first block alone; the later ones each change one condition that must
// save it, or test the reading of the session file itself.
TEST(AgentEndpoint, StartRemovesOnlyAStaleSocketOfOursThatRefusesConnections) {
  {
    SCOPED_TRACE("a dead socket");
    Live live(false);
    Earlier earlier;
    earlier.die();
    vorn_desktop_test::write_file(live.session_file(), earlier.id);
    live.start();
    EXPECT_FALSE(fs::exists(earlier.socket.parent_path()));
    EXPECT_EQ(vorn_desktop_test::read_file(live.session_file()), live.endpoint->id());
  }
  {
    SCOPED_TRACE("a running instance");
    Live live(false);
    Earlier earlier;
    // This socket still listens, so its folder has to stay, though the session file passes to the
    // new run.
    vorn_desktop_test::write_file(live.session_file(), earlier.id);
    live.start();
    EXPECT_TRUE(fs::exists(fs::symlink_status(earlier.socket)));
    EXPECT_EQ(vorn_desktop_test::read_file(live.session_file()), live.endpoint->id());
  }
  {
    SCOPED_TRACE("a link in place of the folder");
    Live live(false);
    Earlier earlier;
    earlier.die();
    const auto id = *socket_::new_session_id();
    const auto link = socket_::socket_path(id)->parent_path();
    // The link leads to a folder that would itself count as stale. Following it would delete the
    // dead socket, so both socket and link have to survive start.
    fs::create_directory_symlink(earlier.socket.parent_path(), link);
    vorn_desktop_test::write_file(live.session_file(), id);
    live.start();
    EXPECT_TRUE(fs::exists(fs::symlink_status(earlier.socket)));
    EXPECT_TRUE(fs::is_symlink(link));
    fs::remove(link);
  }
  {
    SCOPED_TRACE("a session file without end");
    Live live(false);
    // /dev/zero yields bytes without end, so start returns only if it bounds its reading. The
    // check below also needs the link replaced by a real file: an id written through it would
    // vanish into the device.
    fs::create_symlink("/dev/zero", live.session_file());
    live.start();
    EXPECT_EQ(vorn_desktop_test::read_file(live.session_file()), live.endpoint->id());
  }
  if (root()) {
    SCOPED_TRACE("another user's folder");
    Live live(false);
    Earlier earlier;
    earlier.die();
    // Changing the owner needs root. The socket is as dead as in the first block, so the foreign
    // owner is the one thing that saves it.
    ASSERT_EQ(::chown(earlier.socket.parent_path().c_str(), nobody, nobody), 0);
    vorn_desktop_test::write_file(live.session_file(), earlier.id);
    live.start();
    EXPECT_TRUE(fs::exists(fs::symlink_status(earlier.socket)));
  }
}

TEST(AgentEndpoint, StartFailsWhileTheSongListIsUnusable) {
  {
    SCOPED_TRACE("held by another thread");
    Live live(false);
    // The list is let go after start returns, so a start that waited for it would hang the test.
    std::optional<vorn_desktop_test::HeldList> held(std::in_place, *live.s.songs->list());
    auto started = vorn_desktop::agent_song::start(live.s.data.path, live.s.handle(), live.s.songs);
    held.reset();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "VORN is switching or saving songs. Try again.");
    EXPECT_FALSE(fs::exists(live.session_file()));
  }
  {
    SCOPED_TRACE("a song list that failed to load");
    vorn_test::TempFolder data;
    fs::create_directories(data.path / "songs");
    // A flock belongs to the open file description, so this one shuts out a second open of the
    // same file even within one process.
    const int fd = ::open((data.path / "songs" / "index.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    testing::internal::CaptureStderr();
    auto songs = vorn_desktop::songs::State::start(data.path);
    const std::string err = testing::internal::GetCapturedStderr();
    ::close(fd);
    // The lock is free again by now, so the failure start reports is the one remembered from
    // loading. Its text is what was printed to stderr then, without the prefix.
    vorn_desktop_test::Session session(false);
    auto started = vorn_desktop::agent_song::start(data.path, session.handle(), songs);
    ASSERT_FALSE(started);
    EXPECT_EQ("VORN songs: " + started.error() + "\n", err);
    EXPECT_FALSE(fs::exists(data.path / "agent-session"));
  }
}

TEST(AgentEndpoint, ReleasingRemovesTheSocketAndTheSessionFileOnlyWhileItNamesThisRun) {
  Live live;
  auto second = vorn_desktop::agent_song::start(live.s.data.path, live.s.handle(), live.s.songs);
  ASSERT_TRUE(second);
  EXPECT_EQ(vorn_desktop_test::read_file(live.session_file()), second->id());
  const auto first_folder = live.socket().parent_path();
  live.endpoint.reset();
  EXPECT_FALSE(fs::exists(first_folder));
  // The file no longer names the first endpoint, so releasing that one has to leave it alone.
  EXPECT_EQ(vorn_desktop_test::read_file(live.session_file()), second->id());
  EXPECT_TRUE(
      json::find(vorn_desktop_test::call(second->socket(), vorn_desktop_test::tool("get_song_drums")), "result"));
  // Taken before the move: the endpoint ends with the inner block below, and the checks still need
  // its path.
  const auto second_folder = second->socket().parent_path();
  { auto released = std::move(*second); }
  EXPECT_FALSE(fs::exists(second_folder));
  EXPECT_FALSE(fs::exists(live.session_file()));
  // Nothing answers any more.
  EXPECT_LT(vorn_desktop_test::connect_to(second_folder / "song.sock"), 0);
}

// A client of another user, forked so that it alone changes its user.
// Gives the connect's errno, or 0 and the reply bytes it read.
std::pair<int, std::string> foreign_client(uid_t uid, const fs::path& socket) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group goes first, since it can no longer be changed once root is given up. The raw calls
    // act on the calling thread, where the glibc wrappers also deal with a process's other
    // threads. Exit 2 writes nothing to the pipe, which leaves the parent's error at -1.
    if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) error = errno;
    (void)!::write(pipe_fds[1], &error, sizeof error);
    if (error == 0) {
      // The size less one drops the terminating zero. MSG_NOSIGNAL turns a connection already
      // closed into a failed send, where SIGPIPE would kill the child.
      const char request[] = "{\"tool\":\"get_song_drums\"}\n";
      (void)!::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) (void)!::write(pipe_fds[1], buffer, n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The first int in the pipe is the connect's errno, the rest is the reply. Reading ends once
  // every writing end is closed, which is why the parent has closed its own.
  int error = -1;
  std::string bytes;
  if (::read(pipe_fds[0], &error, sizeof error) == sizeof error) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {error, bytes};
}

TEST(AgentEndpoint, AnotherUserIsRefusedAtTheFolderAndClosedUnreadPastIt) {
  if (!root()) GTEST_SKIP() << "needs root to run clients of other users";
  Live live;
  EXPECT_EQ(foreign_client(1000, live.socket()).first, EACCES);
  // Root passes any folder; here a folder opened up stands for that: the
  // endpoint itself closes the other user's connection before reading it.
  ASSERT_EQ(::chmod(live.socket().parent_path().c_str(), 0755), 0);
  // Connecting takes write permission on the socket file too, so both are opened up.
  ASSERT_EQ(::chmod(live.socket().c_str(), 0777), 0);
  const auto [error, bytes] = foreign_client(nobody, live.socket());
  EXPECT_EQ(error, 0);
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(json::find(live.call(vorn_desktop_test::tool("get_song_drums")), "result"));
}

#ifdef VORN_AGENT_ENDPOINT_HOST
// The endpoint hosted by a program of its own run as another user, and
// clients that are programs too (`socat` under `setpriv`), as the tool server
// of another account would be.
struct ForeignHost {
  pid_t pid = -1;
  int input = -1;
  fs::path socket;
  fs::path session_file;

  // Runs the host through setpriv and reads two lines from it, the socket path and the session
  // file path. It blocks until both have come or the output ends; without any line `socket` stays
  // empty, which the test checks.
  explicit ForeignHost(uid_t uid) {
    // Close-on-exec pipes, so the host holds only its own ends and sees its
    // input close; the words are made before the fork, which may not
    // allocate in a process with threads.
    int to[2], from[2];
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    const std::string id = std::to_string(uid);
    const std::string reuid = "--reuid=" + id, regid = "--regid=" + id;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to[0], STDIN_FILENO);
      ::dup2(from[1], STDOUT_FILENO);
      ::execl("/usr/bin/setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--clear-groups", "/usr/bin/env",
              "HOME=/tmp", "XDG_RUNTIME_DIR=", VORN_AGENT_ENDPOINT_HOST, nullptr);
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    input = to[1];
    std::string out;
    char c;
    while (std::count(out.begin(), out.end(), '\n') < 2 && ::read(from[0], &c, 1) == 1) out += c;
    ::close(from[0]);
    const auto line = out.find('\n');
    if (line == std::string::npos) return;
    socket = out.substr(0, line);
    // For "/a\n/b\n", `line` is 2 and the size 6, so this takes 2 characters from index 3: "/b",
    // without its line feed.
    session_file = out.substr(line + 1, out.size() - line - 2);
  }
  // The order matters: the host waits for its input to close, so waiting for the host first would
  // block.
  ~ForeignHost() {
    if (input >= 0) ::close(input);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }
};

// Collects standard output alone; a command whose error text matters adds 2>&1. A pipe that cannot
// be opened gives an empty string, just as a silent command does.
std::string shell_out(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(AgentEndpoint, ProgramsOfOtherUsersAreRefusedAtTheFolderOrClosedUnanswered) {
  if (!root()) GTEST_SKIP() << "needs root to run programs as other users";
  const std::string request = "printf '{\"tool\":\"get_song_drums\"}\\n'";
  {
    // Ours, hosted here: another user's client is stopped by the folder.
    Live live;
    const std::string got = shell_out(request + " | setpriv --reuid=1000 --regid=1000 --clear-groups socat -t5 - UNIX-CONNECT:" +
                                      live.socket().string() + " 2>&1");
    EXPECT_NE(got.find("Permission denied"), std::string::npos) << got;
  }
  const ForeignHost host(nobody);
  ASSERT_FALSE(host.socket.empty()) << "the host did not start";
  // The folder is the host user's alone and the session id is bare hex.
  EXPECT_EQ(shell_out("stat -c '%a %U' " + host.socket.parent_path().string()), "700 nobody\n");
  const std::string id = vorn_desktop_test::read_file(host.session_file);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      << id;
  // Root passes the folder; the endpoint closes its connection unread and
  // unanswered, and still answers the next client of its own user.
  EXPECT_EQ(shell_out(request + " | socat -t5 - UNIX-CONNECT:" + host.socket.string() + " 2>/dev/null"), "");
  // The same request from the host's own user: an answer here shows that the empty result above
  // was a refusal, not a dead host.
  const std::string own = shell_out(request + " | setpriv --reuid=65534 --regid=65534 --clear-groups socat -t5 - UNIX-CONNECT:" +
                                    host.socket.string() + " 2>/dev/null");
  EXPECT_NE(own.find("\"result\""), std::string::npos) << own;
}
#endif

}  // namespace

namespace {
namespace endpoint_race_test {

namespace json = vorn_base::json;
using vorn_desktop_test::Live;

// Releasing while clients connect and a tool runs: every client gets a
// whole reply or nothing, and the endpoint's traces go.
TEST(AgentEndpoint, AReleaseRacingCallsAndTwoEndpointsInALoopAreSafe) {
  Live live(false);
  for (int round = 0; round < 8; ++round) {
    auto first = vorn_desktop::agent_song::start(live.s.data.path, live.s.handle(), live.s.songs);
    auto second = vorn_desktop::agent_song::start(live.s.data.path, live.s.handle(), live.s.songs);
    ASSERT_TRUE(first && second);
    // Copied, as the clients keep calling this path after the first endpoint is gone.
    const auto socket = first->socket();
    std::atomic<bool> go{true};
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    for (int c = 0; c < 3; ++c) {
      clients.emplace_back([&] {
        while (go.load()) {
          const auto reply = vorn_desktop_test::call(socket, vorn_desktop_test::tool("get_song_drums"));
          if (json::find(reply, "result")) ++whole;
        }
      });
    }
    // The pause grows from 20 ms to 90 ms over the rounds, so the release meets the clients at
    // different points of their calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * round));
    const auto folder = socket.parent_path();
    { auto released = std::move(*first); }
    EXPECT_FALSE(std::filesystem::exists(folder));
    // Stopped after the release, so that clients keep calling all through it. The joins must come
    // before the round ends because the threads use its locals by reference.
    go.store(false);
    for (auto& t : clients) t.join();
    { auto released = std::move(*second); }
    // The second endpoint published last, so the file names it and goes with it.
    EXPECT_FALSE(std::filesystem::exists(live.session_file()));
  }
}

}  // namespace endpoint_race_test
}  // namespace
