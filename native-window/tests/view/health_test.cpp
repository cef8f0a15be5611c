/*
 * Builds up one session status step by step and reads it through health_status() after each
 * change. The steps share that status, so later checks depend on values set earlier.
 */
#include "native-window/src/view/health.h"

#include <gtest/gtest.h>

#include <string>

#include "native-window/src/session/status.h"

namespace {

using vorn_native_window::session::Status;
using vorn_native_window::view::AudioPressure;
using vorn_native_window::view::health_status;

TEST(HealthView, ReadsTheSessionsPublishedStatus) {
  Status status;
  // Before the first publication there is no host or output view.
  EXPECT_EQ(health_status(status).host_settings_initialized, std::nullopt);
  EXPECT_EQ(health_status(status).output_available, std::nullopt);
  EXPECT_EQ(health_status(status).audio_pressure, std::nullopt);

  status.running = true;
  status.host.emplace();
  // A host that is present but has restored nothing reads as false, which differs from the nullopt
  // of no host at all.
  EXPECT_EQ(health_status(status).host_settings_initialized, false);
  status.host->restored_revision = 1;
  status.storage.loading = true;
  EXPECT_EQ(health_status(status).host_settings_initialized, true);
  EXPECT_TRUE(health_status(status).storage_loading);
  status.output.emplace();
  status.output->available = false;
  EXPECT_EQ(health_status(status).output_available, false);

  // The guard's mute counts while its latch holds; once sound is turned on
  // again its count is history.
  status.mutes = vorn_native_window::view::OutputMutes{1, 306.0, 14'688'000, "Sound muted after a long audio delay"};
  EXPECT_TRUE(health_status(status).output_muted);
  // Only the latch is cleared; the mutes record stays in the status, so its presence alone must
  // not read as muted.
  status.mutes->latched.reset();
  EXPECT_FALSE(health_status(status).output_muted);

  status.monitor = true;
  status.link_audio_enabled = true;
  status.audio_pressure = AudioPressure{3, 2, 1, 0.25, 7};
  status.error = "The audio device stopped.";
  const auto v = health_status(status);
  // Still true from the earlier step, while hard_muted below was never set.
  EXPECT_TRUE(v.running);
  EXPECT_TRUE(v.monitor);
  EXPECT_TRUE(v.link_audio_enabled);
  EXPECT_FALSE(v.hard_muted);
  EXPECT_EQ(v.audio_pressure, (AudioPressure{3, 2, 1, 0.25, 7}));
  EXPECT_EQ(v.error, "The audio device stopped.");
}

}  // namespace
