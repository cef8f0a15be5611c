#include "desktop/src/command.h"

#include <string>
#include <utility>

#include "desktop-protocol/src/state/state_change.h"
#include "desktop/src/desktop.h"
#include "desktop/src/request.h"
#include "desktop/src/songs/songs.h"

namespace vorn_desktop {

namespace protocol = vorn_desktop_protocol;
namespace life = vorn_native_audio::lifecycle;
using vorn_base::Result;
using Reply = Result<vorn_base::json::Value>;

namespace {

enum class Check : std::uint8_t { none, live, song, live_then_song };

// The admission check a forwarded kind runs first.
Check check_of(const protocol::Message& message, std::string_view kind) {
  if (kind == "midiConnect" || kind == "midiSelect" || kind == "on" || kind == "auditionOn" || kind == "drumHit") {
    return Check::live;
  }
  if (const auto* loop = std::get_if<protocol::Message::Loop>(&message.kind)) {
    if (loop->action == "play") return Check::live;
    if (loop->action == "record") return Check::live_then_song;
    if (loop->action == "clear" || loop->action == "addTrack" || loop->action == "removeTrack") return Check::song;
  }
  return Check::none;
}

Result<void> live_input(const Desktop& desktop) {
  const auto phase = static_cast<std::uint8_t>(desktop.handle.lifecycle().phase());
  return require_live_input_ready(phase, desktop.handle.snapshot());
}

Result<void> song_admission(const Desktop& desktop, const songs::State& songs) {
  return songs.admit(songs::Admission::Edit, desktop.handle.snapshot());
}

Reply forward(Desktop& desktop, protocol::Message message) {
  const auto age = protocol::played_age(message);
  auto command = request(std::move(message), desktop.library());
  if (!command) return std::unexpected(std::move(command).error());
  if (auto sent = desktop.handle.try_send_played(std::move(*command), age); !sent) {
    return std::unexpected(std::move(sent).error());
  }
  return vorn_base::json::Value();
}

Reply frame(Desktop& desktop, const songs::State& songs, std::uint32_t version, protocol::Message message) {
  if (version != 47) return std::unexpected(std::string(protocol::unsupported_bridge));
  const std::string_view kind = protocol::tag(message);
  const life::Phase phase = desktop.handle.lifecycle().phase();
  const life::Phase gate = passes_while_saving(kind) ? life::Phase::Draining : life::Phase::Saving;
  if (phase >= gate) return std::unexpected(std::string(text::saving_before_closing));
  if (auto failure = desktop.handle.snapshot().error) return std::unexpected(std::move(*failure));
  // The routes of the output, edit, recall, capture, load, peaks, sound,
  // library, drum, rack and sample kinds go here; until they exist those
  // kinds reach `request`, which refuses them.
  switch (check_of(message, kind)) {
    case Check::none:
      break;
    case Check::live:
      if (auto ready = live_input(desktop); !ready) return std::unexpected(std::move(ready).error());
      break;
    case Check::song:
      if (auto admitted = song_admission(desktop, songs); !admitted) return std::unexpected(std::move(admitted).error());
      break;
    case Check::live_then_song:
      if (auto ready = live_input(desktop); !ready) return std::unexpected(std::move(ready).error());
      if (auto admitted = song_admission(desktop, songs); !admitted) return std::unexpected(std::move(admitted).error());
      break;
  }
  return forward(desktop, std::move(message));
}

}  // namespace

bool passes_while_saving(std::string_view kind) noexcept {
  return kind == "ensure" || kind == "off" || kind == "release";
}

vorn_platform::tasks::Job<Reply> desktop_command(vorn_platform::tasks::Runtime& runtime,
                                                 std::shared_ptr<Desktop> desktop, std::shared_ptr<songs::State> songs,
                                                 std::uint32_t version, protocol::Message message) {
  (void)runtime;
  co_return frame(*desktop, *songs, version, std::move(message));
}

}  // namespace vorn_desktop
