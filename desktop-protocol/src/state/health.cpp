/*
 * Works out the session's phase from the close lifecycle and the published status, and copies the
 * status's flags and load counters beside it. An error is looked at first, so phase_of only
 * decides for a status without one. `ready` is then taken from the finished phase, so the two
 * cannot disagree.
 */
#include "desktop-protocol/src/state/health.h"

#include <array>

namespace vorn_desktop_protocol {
using namespace std::string_view_literals;

namespace {

// Indexed by SessionPhase, so the words keep the order of its enumerators.
constexpr std::array phases{"starting"sv, "ready"sv, "degraded"sv, "closing"sv, "closed"sv, "failed"sv};

constexpr LifecyclePhase open = 1;
constexpr LifecyclePhase first_close = 2;
constexpr LifecyclePhase last_close = 6;
constexpr LifecyclePhase closed = 7;
constexpr LifecyclePhase failed = 8;

SessionPhase phase_of(LifecyclePhase lifecycle, const HealthStatus& s) {
  if (lifecycle == open) {
    // An absent settings flag counts as not loaded and keeps the phase at Starting.
    const bool settled = s.running && !s.done && !s.storage_loading && s.host_settings_initialized.value_or(false);
    if (!settled) return SessionPhase::Starting;
    // Here an absent value counts as available, so an output not yet reported does not degrade the
    // session; a mute does.
    return s.output_available.value_or(true) && !s.output_muted ? SessionPhase::Ready : SessionPhase::Degraded;
  }
  // Both ends count: phase 4, a failed save before close, is still Closing and not Failed.
  if (lifecycle >= first_close && lifecycle <= last_close) return SessionPhase::Closing;
  if (lifecycle == closed) return SessionPhase::Closed;
  if (lifecycle == failed) return SessionPhase::Failed;
  // Reached by 0 and by numbers above 8.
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
  if (const auto& p = status.audio_pressure) {
    h.audio_pressure = AudioPressure{p->overruns, p->late_notes, p->input_overruns, p->callback_share};
  }
  return h;
}

}  // namespace vorn_desktop_protocol
