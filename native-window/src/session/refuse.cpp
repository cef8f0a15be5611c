/*
 * Answers commands that will not be carried out, and copies the arrangement out of a running host.
 * `refuse` chooses how to answer from the command's type at compile time. The captures build on
 * one another: the music capture adds settings and mix to a receipt, which wraps the copied loop
 * snapshot, and a refusal from an inner step is returned as it is.
 */
#include "native-window/src/session/refuse.h"

#include <string>
#include <type_traits>

#include "native-audio/src/control/host.h"
#include "native-audio/src/control/snapshot.h"
#include "native-window/src/session/held_loop.h"
#include "native-window/src/session/worker.h"
#include "native-window/src/view/convert/loop.h"
#include "native-window/src/view/output_channel.h"

namespace vorn_native_window::session {

namespace {

template <class T>
void offer_error(Reply<T>& reply, std::string_view text) {
  reply.offer(std::unexpected(std::string(text)));
}

}  // namespace

void refuse(Command command, std::string_view text) {
  std::visit(
      [text](auto& c) {
        using C = std::decay_t<decltype(c)>;
        // These two answer through a worker's channel and may carry no reply; the result of the
        // send is ignored.
        if constexpr (std::is_same_v<C, command::SelectOutput> || std::is_same_v<C, command::SelectBuffer>) {
          if (c.reply) {
            vorn_native_audio::device::output_worker::Answer answer = std::unexpected(std::string(text));
            (void)c.reply->worker->try_send(answer);
          }
        } else if constexpr (std::is_same_v<C, command::AudioPeaks>) {
          c.reply.offer(std::nullopt);
        } else if constexpr (std::is_same_v<C, command::LoadLoop>) {
          // This reply sits inside the request, where the test of `c.reply` below does not look.
          offer_error(c.request.reply, text);
        } else if constexpr (requires { c.reply.offer(std::unexpected(std::string())); }) {
          // Chosen only for replies that can hold a text error; other types match no branch.
          offer_error(c.reply, text);
        }
      },
      command);
}

vorn_base::Result<vorn_native_audio::control::loop_host::LoopSnapshot> capture_loop(
    vorn_native_audio::control::Host& host) {
  const auto& loop = host.loop();
  if (!loop || !loop->snapshot) return std::unexpected(std::string(text::no_owner));
  const auto mode = loop->snapshot->publication.state;
  using Mode = vorn_core::looper::Mode;
  if (mode == Mode::Overdubbing || mode == Mode::Recording) return std::unexpected(std::string(text::finish_recording));
  return *loop->snapshot;
}

vorn_base::Result<CapturedLoop> capture_receipt(vorn_native_audio::control::Host& host) {
  VORN_TRY(snapshot, capture_loop(host));
  // The held copy must be made first, because the next line moves the snapshot away.
  auto held = std::make_shared<const HeldLoop>(HeldLoop{snapshot});
  return CapturedLoop{view::own(std::move(snapshot)), host.settings_revision(), std::move(held)};
}

vorn_base::Result<CapturedMusic> capture_music(vorn_native_audio::control::Host& host, bool monitoring,
                                               bool hard_muted) {
  if (host.stopped()) return std::unexpected(std::string(text::session_closed));
  VORN_TRY(receipt, capture_receipt(host));
  CapturedMusic music;
  music.captured = std::move(receipt);
  music.music_settings = host.music_settings();
  music.song_mix = host.song_mix();
  music.click = host.click_host().enabled;
  // A hard mute makes the music silent even while monitoring is on.
  music.silent = !monitoring || hard_muted;
  music.hard_muted = hard_muted;
  return music;
}

}  // namespace vorn_native_window::session
