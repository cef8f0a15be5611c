#include "desktop-protocol/src/state/health.h"

#include <array>

#include "native-window/src/session/status.h"

namespace vorn_desktop_protocol {
using namespace std::string_view_literals;

namespace {

constexpr std::array phases{"starting"sv, "ready"sv, "degraded"sv, "closing"sv, "closed"sv, "failed"sv};

constexpr LifecyclePhase open = 1;
constexpr LifecyclePhase first_close = 2;
constexpr LifecyclePhase last_close = 6;
constexpr LifecyclePhase closed = 7;
constexpr LifecyclePhase failed = 8;

SessionPhase phase_of(LifecyclePhase lifecycle, const HealthStatus& s) {
  if (lifecycle == open) {
    const bool settled = s.running && !s.done && !s.storage_loading && s.host_settings_initialized.value_or(false);
    if (!settled) return SessionPhase::Starting;
    return s.output_available.value_or(true) && !s.output_muted ? SessionPhase::Ready : SessionPhase::Degraded;
  }
  if (lifecycle >= first_close && lifecycle <= last_close) return SessionPhase::Closing;
  if (lifecycle == closed) return SessionPhase::Closed;
  if (lifecycle == failed) return SessionPhase::Failed;
  return SessionPhase::Starting;
}

}  // namespace

std::string_view text(SessionPhase phase) noexcept { return phases[static_cast<std::size_t>(phase)]; }

Health health(LifecyclePhase lifecycle, const HealthStatus& status) {
  Health h;
  h.error = status.error;
  h.phase = status.error ? SessionPhase::Failed : phase_of(lifecycle, status);
  h.ready = h.phase == SessionPhase::Ready || h.phase == SessionPhase::Degraded;
  h.done = status.done;
  h.monitor = status.monitor;
  h.hard_muted = status.hard_muted;
  h.midi_out_enabled = status.midi_out_enabled;
  h.link_audio_enabled = status.link_audio_enabled;
  h.audio_pressure = status.audio_pressure;
  return h;
}

HealthStatus health_status(const vorn_native_window::session::Status& status) {
  HealthStatus out;
  out.error = status.error;
  out.running = status.running;
  out.done = status.done;
  out.storage_loading = status.storage.loading;
  if (status.host) out.host_settings_initialized = status.host->restored_revision.has_value();
  if (status.output) out.output_available = status.output->available;
  out.output_muted = status.mutes && status.mutes->latched;
  out.monitor = status.monitor;
  out.hard_muted = status.hard_muted;
  out.midi_out_enabled = status.midi_out_enabled;
  out.link_audio_enabled = status.link_audio_enabled;
  if (const auto& p = status.audio_pressure) {
    out.audio_pressure = AudioPressure{p->overruns, p->late_notes, p->input_overruns, p->callback_share};
  }
  return out;
}

Health health(LifecyclePhase phase, const vorn_native_window::session::Status& status) {
  return health(phase, health_status(status));
}

}  // namespace vorn_desktop_protocol
