// Sends the bytes as one request line through the socket framing and the
// live song dispatch, against a session whose control side is scripted: the
// clock's waits answer every request at once (a fixed captured song, drum
// and rack edits, note actions and saves). Whatever the bytes, the call
// ends and its reply is one line holding one member.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "core/src/agent_socket.h"
#include "desktop/src/agent_song/endpoint.h"
#include "desktop/src/agent_song/frame.h"
#include "desktop/src/songs/songs.h"
#include "native-window/src/view/lifecycle.h"
#include "native-window/src/view/visual_channel.h"
#include "native-window/src/view/visuals.h"

namespace {

namespace json = vorn_base::json;
namespace session = vorn_native_window::session;
using vorn_core::fuzz::require;

// A clock whose every wait first plays the control thread: each command in
// the inbox is answered, then the wait looks once.
class Scripted final : public vorn_platform::tasks::Clock {
 public:
  explicit Scripted(session::Inbox& inbox) : inbox_(inbox) {}
  std::int64_t now_ns() const override { return 0; }
  bool wait_until(std::condition_variable&, std::unique_lock<std::mutex>& lock, std::int64_t,
                  const std::function<bool()>& ready) const override {
    lock.unlock();
    while (auto received = inbox_.try_receive()) answer(received->command);
    lock.lock();
    return ready();
  }

 private:
  static void answer(session::Command& command) {
    if (auto* c = std::get_if<session::command::CaptureMusic>(&command)) {
      session::CapturedMusic music;
      music.captured.snapshot.revision = 7;
      music.captured.snapshot.tempo = 120;
      music.captured.snapshot.publication.beats = 16;
      (void)c->reply.offer(std::move(music));
    } else if (auto* d = std::get_if<session::command::Drum>(&command)) {
      (void)d->reply.offer(session::DrumAnswer{1.0, 8});
    } else if (auto* s = std::get_if<session::command::Save>(&command)) {
      (void)s->reply.offer({});
    } else if (auto* n = std::get_if<session::command::NoteAction>(&command)) {
      session::NoteActionResult result;
      result.accepted = true;
      result.revision = 8;
      (void)n->reply.offer(std::move(result));
    } else if (auto* r = std::get_if<session::command::Rack>(&command)) {
      (void)r->reply.offer(std::make_shared<const vorn_core::rack::RackState>());
    }
  }
  session::Inbox& inbox_;
};

struct World {
  World() {
    char folder[] = "/tmp/vorn-fuzz-agent-XXXXXX";
    data = ::mkdtemp(folder);
    auto [visual_tx, visual_rx] = vorn_native_window::view::visuals::channel(16);
    visuals = std::move(visual_tx);
    auto [made, in] = session::Handle::make(vorn_native_window::view::lifecycle::Lifecycle::make(), std::move(visual_rx));
    inbox = std::make_unique<session::Inbox>(std::move(in));
    made.shared()->status.update([](session::Status& s) {
      s.running = true;
      s.host.emplace();
    });
    context = std::make_unique<vorn_desktop::agent_song::Context>(vorn_desktop::agent_song::Context{
        .handle = std::move(made),
        .songs = vorn_desktop::songs::State::start(data),
        .session = "0123456789abcdef0123456789abcdef",
        .data = data,
        .clock = std::make_shared<Scripted>(*inbox),
    });
  }
  std::filesystem::path data;
  vorn_native_window::view::visuals::Sender visuals;
  std::unique_ptr<session::Inbox> inbox;
  std::unique_ptr<vorn_desktop::agent_song::Context> context;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  // The line goes in whole before it is read: the pair's buffer holds it.
  const int buffer = static_cast<int>(size) + 4096;
  (void)::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  (void)::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  (void)!::send(ends[0], data, size, MSG_NOSIGNAL);
  ::shutdown(ends[0], SHUT_WR);
  auto request = vorn_core::agent_socket::read_message(ends[1], vorn_desktop::agent_song::request_limit);
  const json::Value reply =
      request ? vorn_desktop::agent_song::reply(vorn_desktop::agent_song::dispatch(*request, *world.context))
              : vorn_desktop::agent_song::reply(std::unexpected(request.error().message));
  require(reply.is_object() && reply.size() == 1, "a reply holds one member");
  require(reply.contains("result") != reply.contains("error"), "the member is the result or the error");
  const std::string line = json::dump(reply);
  require(line.find('\n') == std::string::npos, "a reply is one line");
  ::close(ends[0]);
  ::close(ends[1]);
  return 0;
}
