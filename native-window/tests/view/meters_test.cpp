#include "native-window/src/view/meters.h"

#include <gtest/gtest.h>

#include "audio-render/src/rings/pcm.h"
#include "native-audio/src/control/collect.h"
#include "native-window/src/session/status.h"

namespace {

using vorn_audio_render::Pcm;
using vorn_native_window::session::Status;
using vorn_native_window::view::meters;

TEST(MetersView, ReadsTheNewestMeteredBlockAndItsSpectrumOnlyWhenMeasured) {
  EXPECT_FALSE(meters(Status{}));

  Status status;
  status.host.emplace();
  status.host->audio_seconds = 2.5;
  status.host->peak = 0.5f;
  // Before the first metered block there are levels but no block.
  ASSERT_TRUE(meters(status));
  EXPECT_EQ(meters(status)->audio_seconds, 2.5);
  EXPECT_EQ(meters(status)->peak, 0.5f);
  EXPECT_FALSE(meters(status)->block);

  vorn_native_audio::control::collect::MeterReading reading;
  reading.status = Pcm::no_meters;
  status.host->meter = reading;
  EXPECT_FALSE(meters(status)->block);

  reading.status = Pcm::meters_and_spectrum;
  reading.meters.spectrum.fill(-50.0f);
  reading.meters.spectrum[0] = -120.0f;
  reading.meters.strips[2].peak = -6.0;
  reading.meters.spectrum_source = 4;
  status.host->meter = reading;
  const auto measured = meters(status);
  ASSERT_TRUE(measured && measured->block && measured->block->spectrum);
  EXPECT_EQ(measured->block->strips.size(), reading.meters.strips.size());
  EXPECT_EQ(measured->block->strips[2].peak, -6.0);
  EXPECT_EQ(measured->block->spectrum->strip, 4);
  ASSERT_EQ(measured->block->spectrum->bands.size(), reading.meters.spectrum.size());
  EXPECT_EQ(measured->block->spectrum->bands[0], -120.0f);
  EXPECT_EQ(measured->block->spectrum->bands[1], -50.0f);

  // A block measured without a spectrum carries levels alone.
  reading.status = Pcm::meters_only;
  status.host->meter = reading;
  const auto levels = meters(status);
  ASSERT_TRUE(levels && levels->block);
  EXPECT_EQ(levels->block->strips[2].peak, -6.0);
  EXPECT_FALSE(levels->block->spectrum);
}

}  // namespace
