/*
 * Admits one page message, then either hands it to the session or awaits the route that belongs to
 * its kind. The gates run first for every message. A routed message then goes straight to its
 * route, without the admission checks made here, while the others are classified, checked and
 * forwarded. A refusal at any stage returns its error at once, so nothing later runs. No state is
 * kept: each check reads the phase or the snapshot anew.
 */
#include "desktop/src/command.h"

#include <string>
#include <utility>

#include "desktop-protocol/src/events/events.h"
#include "desktop-protocol/src/state/state_change.h"
#include "desktop/src/desktop.h"
#include "desktop/src/edits/edits.h"
#include "desktop/src/outputs/chooser.h"
#include "desktop/src/request.h"
#include "desktop/src/routes/routes.h"
#include "desktop/src/songs/songs.h"
#include "desktop/src/sound/sound.h"

namespace vorn_desktop {

namespace protocol = vorn_desktop_protocol;
namespace life = vorn_native_window::view::lifecycle;
using vorn_base::Result;
using Reply = Result<vorn_base::json::Value>;

namespace {

// In the combined case the live check runs first, so its error is the one reported when both would
// refuse.
enum class Check : std::uint8_t { none, live, song, live_then_song };

// The admission check a forwarded kind runs first.
Check check_of(const protocol::Message& message, std::string_view kind) {
  if (kind == "midiConnect" || kind == "midiSelect" || kind == "on" || kind == "auditionOn" || kind == "drumHit") {
    return Check::live;
  }
  // A loop message is judged by its action: "play" needs live input, "record" needs live input and
  // then the song, and the three edits need the song alone. Any other action falls through to no
  // check.
  if (const auto* loop = std::get_if<protocol::Message::Loop>(&message.kind)) {
    if (loop->action == "play") return Check::live;
    if (loop->action == "record") return Check::live_then_song;
    if (loop->action == "clear" || loop->action == "addTrack" || loop->action == "removeTrack") return Check::song;
  }
  return Check::none;
}

Result<void> live_input(const Desktop& desktop) {
  // The phase crosses as a bare number, so the callee depends on the numeric values of the
  // lifecycle's phases.
  const auto phase = static_cast<std::uint8_t>(desktop.handle.lifecycle().phase());
  return require_live_input_ready(phase, desktop.handle.snapshot());
}

Result<void> song_admission(const Desktop& desktop, const songs::State& songs) {
  return songs.admit(songs::Admission::Edit, desktop.handle.snapshot());
}

Reply forward(Desktop& desktop, protocol::Message message) {
  // The age must be read before the message is moved into the request on the next line.
  const auto age = protocol::played_age(message);
  // A message that cannot be turned into a command ends here with its error, and nothing is sent.
  auto command = request(std::move(message), desktop.library());
  if (!command) return std::unexpected(std::move(command).error());
  if (auto sent = desktop.handle.try_send_played(std::move(*command), age); !sent) {
    return std::unexpected(std::move(sent).error());
  }
  return vorn_base::json::Value();
}

// The gates every kind passes first: the bridge version, the close and the
// session's failure.
vorn_base::Result<void> gates(const Desktop& desktop, std::uint32_t version, std::string_view kind) {
  // Only an exact match passes, so a page with a newer bridge is refused just like one with an
  // older bridge.
  if (version != 47) return std::unexpected(std::string(protocol::unsupported_bridge));
  const life::Phase phase = desktop.handle.lifecycle().phase();
  // This relies on the phases being numbered in closing order. While the phase is Saving, "off" is
  // measured against Draining and passes, but "on" is measured against Saving and is refused.
  const life::Phase gate = passes_while_saving(kind) ? life::Phase::Draining : life::Phase::Saving;
  if (phase >= gate) return std::unexpected(std::string(text::saving_before_closing));
  // The close is tested before the failure, so a failed session that is also saving reports the
  // close. A failure stops even the kinds that pass while saving.
  if (auto failure = desktop.handle.snapshot().error) return std::unexpected(std::move(*failure));
  return {};
}

Reply frame(Desktop& desktop, const songs::State& songs, protocol::Message message) {
  const std::string_view kind = protocol::tag(message);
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

// This is a coroutine: the shared pointers and the message live in its frame across the wait, but
// the runtime and the shell are only referred to and must outlive the job.
vorn_platform::tasks::Job<Reply> desktop_command(vorn_platform::tasks::Runtime& runtime,
                                                 std::shared_ptr<Desktop> desktop, std::shared_ptr<songs::State> songs,
                                                 std::uint32_t version, protocol::Message message,
                                                 std::shared_ptr<const outputs::Chooser> chooser,
                                                 vorn_platform::shell::Shell* shell) {
  if (auto passed = gates(*desktop, version, protocol::tag(message)); !passed) {
    co_return std::unexpected(std::move(passed).error());
  }
  // A message without a route is answered without any suspension.
  if (!routes::routed(message)) co_return frame(*desktop, *songs, std::move(message));
  routes::Context context{.desktop = desktop,
                          .songs = songs,
                          .runtime = &runtime,
                          .chooser = std::move(chooser),
                          .conversions = {
                              .edit_receipt = [](vorn_native_window::session::NoteActionResult answer) {
                                return edits::receipt(std::move(answer));
                              },
                              .sound_description =
                                  [](vorn_native_window::view::sound::SoundView view)
                                  -> vorn_base::Result<protocol::sound::SoundDescription> {
                                return sound::description(std::move(view));
                              },
                          },
                          .shell = shell};
  // A named local: g++ 12 destroys a temporary awaitable that owns values twice.
  auto routed = routes::route(std::move(context), std::move(message));
  auto reply = co_await routed;
  if (!reply) co_return std::unexpected(std::move(reply).error());
  std::string text;
  // The typed reply is written as text and parsed back, so that a route answers with the same JSON
  // value type as a forwarded message. Text that does not parse becomes the call's error.
  protocol::write_reply(text, *reply);
  auto value = vorn_base::json::parse(text);
  if (!value) co_return std::unexpected(std::move(value).error());
  co_return std::move(*value);
}

}  // namespace vorn_desktop
