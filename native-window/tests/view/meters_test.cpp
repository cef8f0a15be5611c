/*
 * Checks how the host's metering becomes the view's reading: nothing without a host, levels alone
 * without a metered block, and a spectrum only when one was measured. A single host snapshot is
 * altered step by step, wrapped in a status by `published` and read by `meters`. Later steps rely
 * on values set by earlier ones, so their order matters.
 */
#include "native-window/src/view/meters.h"

#include <gtest/gtest.h>

#include "audio-render/src/rings/pcm.h"
#include "native-audio/src/control/snapshot.h"
#include "native-window/src/session/status.h"
#include "native-window/src/view/host.h"

namespace {

using vorn_audio_render::Pcm;
using vorn_native_window::session::Status;
using vorn_native_window::view::meters;

// The status as the session publishes it from the host's snapshot.
Status published(const vorn_native_audio::control::Snapshot& host) {
  Status status;
  // The view's snapshot is built from a temporary copy, which leaves the caller's host intact to
  // be altered and published again.
  status.host = vorn_native_window::view::own(vorn_native_audio::control::Snapshot(host));
  return status;
}

TEST(MetersView, ReadsTheNewestMeteredBlockAndItsSpectrumOnlyWhenMeasured) {
  EXPECT_FALSE(meters(Status{}));

  vorn_native_audio::control::Snapshot host;
  host.audio_seconds = 2.5;
  host.peak = 0.5f;
  // Before the first metered block there are levels but no block.
  ASSERT_TRUE(meters(published(host)));
  EXPECT_EQ(meters(published(host))->audio_seconds, 2.5);
  EXPECT_EQ(meters(published(host))->peak, 0.5f);
  EXPECT_FALSE(meters(published(host))->block);

  vorn_native_audio::control::collect::MeterReading reading;
  // A reading is present but its status says nothing was metered: the status decides whether there
  // is a block, not the presence of the reading.
  reading.status = Pcm::no_meters;
  host.meter = reading;
  EXPECT_FALSE(meters(published(host))->block);

  reading.status = Pcm::meters_and_spectrum;
  reading.meters.spectrum.fill(-50.0f);
  // The first band differs from the rest, so bands shifted by one place would fail the two checks
  // below.
  reading.meters.spectrum[0] = -120.0f;
  reading.meters.strips[2].peak = -6.0;
  reading.meters.fader.rms = -9.0;
  reading.meters.reduction = -1.5f;
  reading.meters.racks[1][3] = -4.0f;
  reading.meters.spectrum_source = 4;
  // The host holds its own copy of the reading, so each change to `reading` has to be assigned
  // again before it is published.
  host.meter = reading;
  const auto measured = meters(published(host));
  ASSERT_TRUE(measured && measured->block && measured->block->spectrum);
  EXPECT_EQ(measured->block->strips.size(), reading.meters.strips.size());
  EXPECT_EQ(measured->block->strips[2].peak, -6.0);
  // The reading's fader is what the view calls drums.
  EXPECT_EQ(measured->block->drums.rms, -9.0);
  EXPECT_EQ(measured->block->reduction, -1.5f);
  EXPECT_EQ(measured->block->racks[1][3], -4.0f);
  EXPECT_EQ(measured->block->spectrum->strip, 4);
  ASSERT_EQ(measured->block->spectrum->bands.size(), reading.meters.spectrum.size());
  EXPECT_EQ(measured->block->spectrum->bands[0], -120.0f);
  EXPECT_EQ(measured->block->spectrum->bands[1], -50.0f);

  // A block measured without a spectrum carries levels alone.
  reading.status = Pcm::meters_only;
  // The spectrum's figures are still in the reading from the step before; only the status changed,
  // so it alone must keep them out of the view.
  host.meter = reading;
  const auto levels = meters(published(host));
  ASSERT_TRUE(levels && levels->block);
  EXPECT_EQ(levels->block->strips[2].peak, -6.0);
  EXPECT_FALSE(levels->block->spectrum);
}

}  // namespace
