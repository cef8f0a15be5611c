#include "native-window/src/session/link_hooks.h"

#include <cmath>

#include "platform/src/clock.h"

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

bool LoopHooks::waiting() {
  const auto* p = publication();
  return p && p->waiting;
}

double LoopHooks::audio_time(std::uint64_t mono_ns) const {
  const auto now = static_cast<double>(vorn_platform::monotonic_ns());
  return host_.now() + (static_cast<double>(mono_ns) - now) / 1e9;
}

std::optional<double> LoopHooks::playing_beat(std::uint64_t mono_ns) {
  const auto* p = publication();
  if (!p || p->state != lp::Mode::Playing) return std::nullopt;
  auto beat = host_.loop_beat();
  if (!beat || !*beat || !std::isfinite(**beat)) return std::nullopt;
  const double ahead = audio_time(mono_ns) - host_.now();
  return **beat + ahead * local_tempo() / 60.0;
}

vorn_base::Result<> LoopHooks::play_at(std::uint64_t mono_ns) {
  auto ran = host_.loop_command(lp::Command{lp::Command::PlayAt{audio_time(mono_ns)}});
  if (!ran) return std::unexpected(std::move(ran).error());
  return {};
}

vorn_base::Result<> LoopHooks::loop_command(const lp::Command& command, std::optional<std::uint64_t> gesture) {
  return host_.struck(gesture, [&]() -> vorn_base::Result<> {
    auto ran = host_.loop_command(command);
    if (!ran) return std::unexpected(std::move(ran).error());
    return {};
  });
}

}  // namespace vorn_native_window::session
