/*
 * Checks how a native audio-track snapshot becomes the rows and the state record that the page
 * protocol carries. track_rows joins the snapshot with the inputs by track position, take_rows
 * converts takes in order, and state builds the whole record from the snapshot. The tests fill
 * plain structs and need no session or device. Two rules run through them: times are rounded for
 * display, and a value that is not known stays absent instead of turning into zero.
 */
#include "desktop/src/delivery/audio_tracks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

namespace protocol = vorn_desktop_protocol;
namespace native = vorn_native_window::view;
using vorn_desktop::delivery::audio_tracks::state;
using vorn_desktop::delivery::audio_tracks::take_rows;
using vorn_desktop::delivery::audio_tracks::track_rows;

TEST(AudioTrackRows, SixAtMostInTrackOrderWithTheirSources) {
  native::AudioTracksSnapshot view;
  // These flags choose the row's kind: true at track 0 gives Audio, false at track 1 gives Midi.
  view.audio = {true, false, true, false, false, false};
  view.attitudes[0] = "Tape";
  // The two clip flags are set on different tracks, so a conversion that swapped or merged them
  // would fail below.
  view.clipped[2] = true;
  view.input_clipped[1] = true;
  // Eight inputs for six tracks: the last two must be dropped. With four inputs, at the end of the
  // test, there are four rows, so the count is the smaller of the inputs and six.
  std::vector<native::TrackAudio> inputs(8);
  inputs[0] = {.gain_db = -3.25, .first_channel = 2, .source = native::InputSource::Stereo, .monitor = true};
  inputs[1].source = native::InputSource::Mono2;
  inputs[2].source = native::InputSource::Mono1;

  const auto rows = track_rows(view, inputs);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].kind, vorn_core::loop_format::TrackKind::Audio);
  EXPECT_EQ(rows[1].kind, vorn_core::loop_format::TrackKind::Midi);
  EXPECT_EQ(rows[0].source, protocol::AudioSource::Stereo);
  EXPECT_EQ(rows[1].source, protocol::AudioSource::Mono2);
  EXPECT_EQ(rows[2].source, protocol::AudioSource::Mono1);
  EXPECT_EQ(rows[0].gain_db, -3.25);
  EXPECT_EQ(rows[0].first_channel, 2u);
  EXPECT_TRUE(rows[0].monitor);
  EXPECT_EQ(rows[0].attitude, "Tape");
  EXPECT_FALSE(rows[1].attitude);
  EXPECT_TRUE(rows[2].clipped && !rows[2].input_clipped);
  EXPECT_TRUE(rows[1].input_clipped && !rows[1].clipped);

  EXPECT_EQ(track_rows(view, std::span(inputs).first(4)).size(), 4u);
}

TEST(AudioTrackRows, TakesToTheMillisecond) {
  std::vector<native::TakeView> takes(3);
  takes[0] = {.id = "a", .error = std::nullopt, .seconds = 1.23456, .peaks_revision = 4, .sample_rate = 48000,
              .channels = 2, .loaded = true, .truncated = false,
              .state = native::TakeState::Ready};
  takes[1].id = "b";
  takes[1].seconds = 2.5;
  takes[1].error = "The take's file is gone.";
  takes[1].state = native::TakeState::Missing;
  // An infinite length has to come through the rounding still not finite, not as some large
  // number.
  takes[2].seconds = std::numeric_limits<double>::infinity();
  const auto rows = take_rows(takes);
  ASSERT_EQ(rows.size(), 3u);
  // 1.23456 s is 1234.56 ms, which rounds to 1235 ms.
  EXPECT_EQ(rows[0].seconds, 1.235);
  EXPECT_EQ(rows[0].state, protocol::AudioTakeState::Ready);
  EXPECT_EQ(rows[0].sample_rate, 48000u);
  EXPECT_EQ(rows[0].channels, 2u);
  EXPECT_EQ(rows[0].peaks_revision, 4u);
  EXPECT_FALSE(rows[0].error);
  EXPECT_EQ(rows[1].seconds, 2.5);
  EXPECT_EQ(rows[1].error, "The take's file is gone.");
  EXPECT_EQ(rows[1].state, protocol::AudioTakeState::Missing);
  EXPECT_FALSE(std::isfinite(rows[2].seconds));
  EXPECT_TRUE(take_rows({}).empty());
}

TEST(AudioTrackState, LatencyToATenthAndCompensationOnlyWithBothSides) {
  native::AudioTracksSnapshot view;
  // A half goes up: 4.25 becomes 4.3. 2.66 becomes 2.7.
  view.input_ms = 4.25;
  view.mixer_ms = 2.66;
  view.trim_ms = 1.5;
  auto s = state(view);
  EXPECT_EQ(s.latency.input_ms, 4.3);
  // No output latency is known yet, so both it and the compensation that needs it stay absent.
  EXPECT_FALSE(s.latency.output_ms);
  EXPECT_EQ(s.latency.mixer_ms, 2.7);
  EXPECT_EQ(s.latency.offset_ms, 1.5);
  EXPECT_FALSE(s.latency.compensation_ms);

  view.output_ms = 10.12;
  s = state(view);
  EXPECT_EQ(s.latency.output_ms, 10.1);
  // The sum is 18.53 and is rounded last. Adding the rounded parts, 4.3 + 10.1 + 2.7 + 1.5, would
  // give 18.6.
  EXPECT_EQ(s.latency.compensation_ms, 18.5);  // 4.25 + 10.12 + 2.66 + 1.5
  EXPECT_EQ(s.tracks.size(), 6u);
  EXPECT_FALSE(s.input.name);
  EXPECT_FALSE(s.input.sample_rate);
  EXPECT_TRUE(s.input.devices.empty());
}

TEST(AudioTrackState, RecoveredTakesKeepAnAbsentTrack) {
  native::AudioTracksSnapshot view;
  // 0.4 ms rounds down to zero seconds, yet the take is still listed. Its missing track must not
  // turn into track 0.
  view.recovered.push_back({.recorded_ms = 1.7e12, .track = std::nullopt, .id = "r1", .seconds = 0.0004});
  view.recovered.push_back({.recorded_ms = std::nullopt, .track = 3, .id = "r2", .seconds = 3.0});
  const auto s = state(view);
  ASSERT_EQ(s.recovered.size(), 2u);
  EXPECT_FALSE(s.recovered[0].track);
  EXPECT_EQ(s.recovered[0].seconds, 0.0);
  EXPECT_EQ(s.recovered[1].track, 3u);
  EXPECT_FALSE(s.recovered[1].recorded_ms);
}

}  // namespace
