/*
 * Gives Link its view of the host's loop and a way to run commands on it. A missing or disposed
 * loop reads as no state, so callers get a tempo of 120 or the mode "empty" and not an error.
 */
#include "native-window/src/session/link_hooks.h"

namespace vorn_native_window::session {

namespace lp = vorn_core::looper;

double loop_tempo(const vorn_native_audio::control::Host& host) {
  const auto& loop = host.loop();
  if (!loop || loop->disposed) return 120.0;
  return loop->tempo;
}

const lp::Publication* LoopHooks::publication() const {
  const auto& loop = host_.loop();
  if (!loop || loop->disposed || !loop->publication) return nullptr;
  return &*loop->publication;
}

double LoopHooks::local_tempo() { return loop_tempo(host_); }

std::string LoopHooks::mode() {
  const auto* p = publication();
  return p ? lp::mode_text(p->state) : "empty";
}

bool LoopHooks::has_state() { return publication() != nullptr; }

vorn_base::Result<> LoopHooks::loop_command(const lp::Command& command, std::optional<std::uint64_t> gesture) {
  // The gesture time may be absent, and is passed on to the host as it came.
  return host_.struck(gesture, [&]() -> vorn_base::Result<> {
    auto ran = host_.loop_command(command);
    if (!ran) return std::unexpected(std::move(ran).error());
    return {};
  });
}

}  // namespace vorn_native_window::session
