/*
 * Runs the agent socket functions against real Unix sockets, folders and processes, and checks
 * both their results and their error values. Messages go through connected pairs, or through socat
 * where an outside program has to be the peer. The folder tests start from a folder that passes
 * and then spoil one property at a time, so each refusal has one cause. Cases with a foreign owner
 * or peer need root and are skipped otherwise. Descriptors are held by a small owning type, so a
 * failed assertion that leaves a test early still closes them.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core/src/agent_socket.h"
#include "core/tests/support.h"

namespace as = vorn_core::agent_socket;
using namespace vorn_core_test;
using namespace std::chrono_literals;
using Kind = as::IoError::Kind;

namespace {

// Serves as both user and group id of the foreign owner. Only root may give files to it or switch
// to it.
constexpr uid_t nobody = 65534;

// Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so no two objects
// close the same number.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // The swap hands the old descriptor to the moved-from object, whose destructor closes it.
  // Assigning from a temporary thus closes it at the end of that statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A failed bind or listen is recorded as a test failure, but the descriptor is still returned and
// the caller goes on. The path must not exist yet, since bind refuses a name that is taken.
Fd listen_at(const fs::path& path) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to fit sun_path together with its terminating zero; snprintf does not write past
  // the array.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(s.fd, 8), 0);
  return s;
}

// Returns an empty Fd when the connection fails and records no test failure, because one caller
// polls until a listener appears and another runs in a forked child that reports by exit code.
Fd connect_to(const fs::path& path) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Fd();
  return s;
}

std::pair<Fd, Fd> socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

// A single send must take all bytes. MSG_NOSIGNAL turns a closed peer into a failed assertion
// instead of a signal that ends the process. ASSERT_EQ returns only from this helper, so the
// calling test continues.
void send_all(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

}  // namespace

// Accepted ids consist of hexadecimal digits of either case and hyphens, from one to 48
// characters. The id becomes part of a path, so a slash or dot in it must be refused.
TEST(AgentSocket, SessionAddresses) {
  EXPECT_EQ(as::socket_path("1a2b-3c"), fs::path("/tmp/vorn-agent-1a2b-3c/song.sock"));
  EXPECT_TRUE(as::socket_path("ABC-def-09"));
  EXPECT_TRUE(as::socket_path(std::string(48, 'f')));
  for (std::string id : {std::string(49, 'f'), std::string(), std::string("abcg"), std::string("a/b"),
                         std::string("a.b"), std::string("a b"), std::string("ab\n"), std::string("..")}) {
    auto path = as::socket_path(id);
    ASSERT_FALSE(path) << id;
    EXPECT_EQ(path.error().kind, Kind::invalid_data);
    EXPECT_EQ(path.error().message, "Invalid VORN session address");
  }
  std::set<std::string> ids;
  // Each new id must itself be a valid address. The set drops duplicates, so a repeated id would
  // leave fewer than four entries.
  for (int i = 0; i < 4; ++i) {
    auto id = as::new_session_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    EXPECT_TRUE(as::socket_path(*id));
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 4u);
}

// Outside peers (socat) send each payload and close; the reader gets exactly
// these results with a limit of 10 bytes.
TEST(AgentSocket, ReadsWhatOutsidePeersSend) {
  if (!have_tool("socat")) GTEST_SKIP() << "socat is not installed";
  TempFolder dir;
  const fs::path path = dir.path / "song.sock";
  Fd listener = listen_at(path);
  struct Case {
    std::string_view what, payload;
    std::optional<std::string> value;  // compact JSON of the value read, or none for an error
    // Framing faults, such as a missing line feed or too many bytes, give invalid_data. A complete
    // line that does not parse gives other. Rows with a value do not use this field.
    Kind kind;
  };
  // The limit counts the line feed: {"a":123} has 9 bytes and makes 10 with it, which passes,
  // while one more digit makes 11 and fails.
  const Case cases[] = {
      {"exactly the limit", "{\"a\":123}\n", "{\"a\":123}", Kind::other},
      {"one byte over the limit", "{\"a\":1234}\n", std::nullopt, Kind::invalid_data},
      {"no line feed", "{\"a\":1}", std::nullopt, Kind::invalid_data},
      {"nothing", "", std::nullopt, Kind::invalid_data},
      {"two objects on one line", "{}{}\n", std::nullopt, Kind::other},
      {"only a line feed", "\n", std::nullopt, Kind::other},
      {"not UTF-8", "\"\xFF\"\n", std::nullopt, Kind::other},
      {"two lines: the first is read", "[1]\n[2]\n", "[1]", Kind::other},
  };
  for (const auto& c : cases) {
    const fs::path payload = dir.path / "payload";
    write_file(payload, c.payload);
    // socat finishes before accept is called. The kernel completes the connection in the listen
    // backlog and keeps the payload and the close for the reader, so no second thread is needed.
    ASSERT_EQ(run("socat -u " + shell_quote("OPEN:" + payload.string()) + " " +
                  shell_quote("UNIX-CONNECT:" + path.string())),
              0)
        << c.what;
    Fd connection(::accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(connection.fd, 0);
    auto read = as::read_message(connection.fd, 10);
    if (c.value) {
      ASSERT_TRUE(read) << c.what << ": " << read.error().message;
      EXPECT_EQ(vorn_base::json::dump(*read), *c.value) << c.what;
      // The rest of what was taken with the line is gone: nothing more comes.
      auto next = as::read_message(connection.fd, 10);
      ASSERT_FALSE(next) << c.what;
      EXPECT_EQ(next.error().message, "Incomplete or oversized VORN message");
    } else {
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().kind, c.kind) << c.what;
      if (c.kind == Kind::invalid_data) {
        EXPECT_EQ(read.error().message, "Incomplete or oversized VORN message");
      } else {
        EXPECT_FALSE(read.error().message.empty());
      }
    }
  }
}

TEST(AgentSocket, TakesAtMostTheLimitAndOneByte) {
  auto [a, b] = socket_pair();
  const std::string long_line = std::string(100, ' ') + "\n";
  send_all(a.fd, long_line);
  auto read = as::read_message(b.fd, 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Incomplete or oversized VORN message");
  char rest[200];
  // Of the 101 bytes sent, 11 were taken, which leaves 90. This call also drains them, so the next
  // line starts on an empty socket, and MSG_DONTWAIT keeps it from hanging if nothing were left.
  EXPECT_EQ(::recv(b.fd, rest, sizeof rest, MSG_DONTWAIT), 90) << "11 bytes were taken, the rest stays";

  // A line longer than the 8 KiB buffer, within the limit.
  const std::string big = "\"" + std::string(20000, 'x') + "\"\n";
  // The same thread sends and then reads, so the socket's buffers have to hold the whole line or
  // this send would block.
  send_all(a.fd, big);
  // The limit equals the line: 20000 characters, two quotes and the line feed make 20003 bytes.
  auto value = as::read_message(b.fd, big.size());
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(value->get<std::string>().size(), 20000u);
}

TEST(AgentSocket, SocketErrorsPassThrough) {
  auto [a, b] = socket_pair();
  // 50 ms. When SO_RCVTIMEO runs out, recv fails with EAGAIN, and that code has to reach the
  // caller as a system error, not as an incomplete message.
  timeval timeout{0, 50'000};
  ASSERT_EQ(::setsockopt(b.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  auto timed_out = as::read_message(b.fd, 100);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Kind::system);
  EXPECT_EQ(timed_out.error().os_error, EAGAIN);

  ::close(std::exchange(a.fd, -1));
  // The exchange left -1 in a.fd, so its destructor does not close the same number again.
  auto gone = as::write_message(b.fd, vorn_base::json::Value::object());
  ASSERT_FALSE(gone) << "writing to a closed peer is an error, not a SIGPIPE";
  EXPECT_EQ(gone.error().kind, Kind::system);
  EXPECT_EQ(gone.error().os_error, EPIPE);
}

TEST(AgentSocket, ADeadlineBoundsTheWholeLineNotEachWait) {
  // A byte every 20 ms never lets one wait reach the socket's own 200 ms
  // time-out; the deadline still ends the line.
  auto [a, b] = socket_pair();
  timeval timeout{0, 200'000};
  ASSERT_EQ(::setsockopt(b.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  std::atomic<bool> done{false};
  // The thread gets a copy of the descriptor number but refers to done, so it must be joined
  // before done goes out of scope.
  std::thread trickle([&, fd = a.fd] {
    while (!done.load()) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto began = std::chrono::steady_clock::now();
  // About five bytes arrive in 100 ms, far below the limit of 1 MiB, and none is a line feed, so
  // only the deadline can end this read.
  auto read = as::read_message(b.fd, 1 << 20, began + 100ms);
  const auto took = std::chrono::steady_clock::now() - began;
  // The thread is stopped and joined before the first ASSERT, because a failing one returns, and
  // destroying a joinable std::thread ends the process.
  done.store(true);
  trickle.join();
  ASSERT_FALSE(read);
  // A passed deadline looks the same to the caller as the socket's own time-out.
  EXPECT_EQ(read.error().os_error, EAGAIN);
  EXPECT_GE(took, 100ms);

  // A line that is whole in time is read as without a deadline.
  auto [c, d] = socket_pair();
  ASSERT_EQ(::send(c.fd, "[1]\n", 4, MSG_NOSIGNAL), 4);
  auto whole = as::read_message(d.fd, 100, std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, vorn_base::json::Value::array({1}));
}

TEST(AgentSocket, WritesCompactLinesInInsertionOrder) {
  if (!have_tool("socat")) GTEST_SKIP() << "socat is not installed";
  TempFolder dir;
  const fs::path path = dir.path / "song.sock";
  const fs::path out = dir.path / "out";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A successful exec replaces the child. If it fails, _exit ends the child without running the
  // test code and destructors it copied from the parent.
  if (child == 0) {
    ::execlp("socat", "socat", "-u", ("UNIX-LISTEN:" + path.string()).c_str(), ("CREATE:" + out.string()).c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Fd connection;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // socat needs a moment to bind and listen, and connecting fails until then. The loop retries
  // every 5 ms and gives up after 10 seconds.
  while (connection.fd < 0 && std::chrono::steady_clock::now() < deadline) {
    connection = connect_to(path);
    if (connection.fd < 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(connection.fd, 0) << "socat did not listen";
  vorn_base::json::Value value = vorn_base::json::Value::object();
  value["b"] = 1;
  value["a"] = vorn_base::json::Value::array({"x\ny", 2.5, nullptr});
  ASSERT_TRUE(as::write_message(connection.fd, value));
  ::close(std::exchange(connection.fd, -1));
  // Closing the connection gave socat its end of file. Waiting for it to exit makes sure the
  // output is complete before it is read.
  int status = 0;
  ::waitpid(child, &status, 0);
  // The line feed inside the string is written as a backslash and n, so the only raw line feed is
  // the one that ends the message.
  EXPECT_EQ(read_file(out), "{\"b\":1,\"a\":[\"x\\ny\",2.5,null]}\n");
}

// The folder checks of both sides.
class SocketFolder : public testing::Test {
 protected:
  TempFolder dir;
  // Only names the path; a test creates the folder through prepare_socket_dir.
  fs::path folder() const { return dir.path / "vorn-agent-test"; }
};

TEST_F(SocketFolder, PrepareMakesAPrivateFolderOrRefusesAnOpenOne) {
  // The umask belongs to the whole process, so the old one is put back right after the call.
  const mode_t mask = ::umask(077);
  ASSERT_TRUE(as::prepare_socket_dir(folder()));
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::lstat(folder().c_str(), &info), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(as::prepare_socket_dir(folder())) << "an existing private folder is fine";

  ::chmod(folder().c_str(), 0755);
  auto open = as::prepare_socket_dir(folder());
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message.find("is open to other users"), std::string::npos);
  ::chmod(folder().c_str(), 0700);

  const fs::path link = dir.path / "vorn-agent-link";
  fs::create_directory_symlink(folder(), link);
  // The link leads to a folder that would pass, so the refusal shows that the link itself is
  // examined and not followed.
  auto linked = as::prepare_socket_dir(link);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message.find("is not a folder"), std::string::npos);

  write_file(dir.path / "vorn-agent-file", "");
  EXPECT_FALSE(as::prepare_socket_dir(dir.path / "vorn-agent-file"));
}

TEST_F(SocketFolder, CheckAcceptsOnlyThisUsersPrivateSocket) {
  ASSERT_TRUE(as::prepare_socket_dir(folder()));
  const fs::path socket = folder() / "song.sock";
  Fd listener = listen_at(socket);
  // This pass is the baseline: each refusal below comes from the one thing changed after it.
  ASSERT_TRUE(as::check_socket_dir(socket));

  ::chmod(folder().c_str(), 0755);
  EXPECT_FALSE(as::check_socket_dir(socket));
  ::chmod(folder().c_str(), 0700);

  // The folder is private again here, otherwise the cases below would be refused for its mode.
  const fs::path link_folder = dir.path / "vorn-agent-link";
  fs::create_directory_symlink(folder(), link_folder);
  EXPECT_FALSE(as::check_socket_dir(link_folder / "song.sock"));

  fs::create_symlink(socket, folder() / "link.sock");
  EXPECT_FALSE(as::check_socket_dir(folder() / "link.sock"));
  write_file(folder() / "plain", "");
  EXPECT_FALSE(as::check_socket_dir(folder() / "plain"));
  EXPECT_FALSE(as::check_socket_dir(folder() / "missing.sock"));
}

TEST_F(SocketFolder, AnotherOwnersFolderOrSocketIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  ASSERT_TRUE(as::prepare_socket_dir(folder()));
  const fs::path socket = folder() / "song.sock";
  Fd listener = listen_at(socket);

  // Only the socket changes hands while the folder stays with root, so the socket's owner is
  // checked separately.
  ASSERT_EQ(::lchown(socket.c_str(), nobody, nobody), 0);
  auto foreign_socket = as::check_socket_dir(socket);
  ASSERT_FALSE(foreign_socket);
  EXPECT_NE(foreign_socket.error().message.find("belongs to another user"), std::string::npos);
  // Given back first, so that the next refusal can only come from the folder.
  ASSERT_EQ(::lchown(socket.c_str(), 0, 0), 0);

  ASSERT_EQ(::lchown(folder().c_str(), nobody, nobody), 0);
  auto foreign = as::check_socket_dir(socket);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message.find("belongs to another user"), std::string::npos);
  auto prepared = as::prepare_socket_dir(folder());
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().message.find("belongs to another user"), std::string::npos);
}

TEST(AgentSocketPeer, SelfAndAnotherUser) {
  auto [a, b] = socket_pair();
  EXPECT_TRUE(as::peer_is_self(a.fd));
  EXPECT_FALSE(as::peer_is_self(-1));

  // The skip comes after the two checks above, so those run for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // The other user must be able to pass through this folder, and connecting needs write permission
  // on the socket, hence the two wide modes.
  TempFolder dir;
  ::chmod(dir.path.c_str(), 0755);
  const fs::path path = dir.path / "peer.sock";
  Fd listener = listen_at(path);
  ::chmod(path.c_str(), 0777);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first: once the user id is no longer root, setgid would be refused.
    // The exit codes 2 and 3 tell the parent which step failed.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    Fd s = connect_to(path);
    if (s.fd < 0) ::_exit(3);
    char byte = 0;
    (void)::recv(s.fd, &byte, 1, 0);  // wait until the parent has looked
    ::_exit(0);
  }
  Fd connection(::accept(listener.fd, nullptr, nullptr));
  ASSERT_GE(connection.fd, 0);
  EXPECT_FALSE(as::peer_is_self(connection.fd));
  // This byte lets the child leave its recv and exit.
  send_all(connection.fd, "x");
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}
