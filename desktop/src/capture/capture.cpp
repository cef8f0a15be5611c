/*
 * Assembles the reply from one captured state, passing on the first error from the preferences or
 * the arrangement, so that a partly filled reply is not returned.
 */
#include "desktop/src/capture/capture.h"

#include <utility>

#include "desktop/src/waiters/waiters.h"

namespace vorn_desktop::capture {

vorn_base::Result<vorn_desktop_protocol::MusicCaptureReply> music(vorn_native_window::session::CapturedMusic captured) {
  auto preferences = captured.music_settings.merge(vorn_base::json::Value::object());
  if (!preferences) return std::unexpected(std::move(preferences).error());
  // The click as the capture found it, not as the settings remember it.
  (*preferences)["metronomeOn"] = captured.click;
  // Only this member is moved from, so the mute flags can still be read below.
  auto arrangement = waiters::loop_capture_reply(std::move(captured.captured));
  if (!arrangement) return std::unexpected(std::move(arrangement).error());
  vorn_desktop_protocol::MusicCaptureReply out;
  out.arrangement = std::move(*arrangement);
  out.preferences = std::move(*preferences);
  out.muted = captured.silent;
  out.hard_muted = captured.hard_muted;
  return out;
}

}  // namespace vorn_desktop::capture
