/*
 * Gathers health values from a session status into one flat record, and converts the device's
 * audio pressure figures to the view's. Optional parts of the status are read only when present;
 * without them the record keeps its defaults.
 */
#include "native-window/src/view/health.h"

#include "native-audio/src/device/session.h"
#include "native-window/src/session/status.h"

namespace vorn_native_window::view {

HealthStatus health_status(const session::Status& status) {
  HealthStatus out;
  out.error = status.error;
  out.running = status.running;
  out.done = status.done;
  out.storage_loading = status.storage.loading;
  // What counts is that a restored revision exists, not its number, so revision 0 also reads as
  // initialized.
  if (status.host) out.host_settings_initialized = status.host->restored_revision.has_value();
  if (status.output) out.output_available = status.output->available;
  // False when the status has no mute state; hard_muted is carried separately and does not enter
  // here.
  out.output_muted = status.mutes && status.mutes->latched;
  out.monitor = status.monitor;
  out.hard_muted = status.hard_muted;
  out.midi_out_enabled = status.midi_out_enabled;
  out.link_audio_enabled = status.link_audio_enabled;
  out.audio_pressure = status.audio_pressure;
  return out;
}

AudioPressure own(const vorn_native_audio::device::AudioPressure& p) {
  return {.overruns = p.overruns,
          .late_notes = p.late_notes,
          .input_overruns = p.input_overruns,
          .callback_share = p.callback_share,
          .late_callbacks = p.late_callbacks};
}

}  // namespace vorn_native_window::view
