#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "native-audio/src/bounce/film.h"

namespace vorn_native_audio::bounce::film {
namespace {

namespace visual = control::visual;

control::VisualEvent at_frame(control::VisualEventKind kind, std::uint64_t frame) {
  return control::VisualEvent{std::move(kind), 0, frame, 0.0, 48000};
}

TEST(FilmCapture, LeadIsHalfAnOfflineBlockAtEachRate) {
  EXPECT_EQ(Capture::make(48000).first.lead, 256.0);
  EXPECT_EQ(Capture::make(44100).first.lead, 128.0);
  EXPECT_EQ(Capture::make(96000).first.lead, 512.0);
}

TEST(FilmCapture, ADropReportSetsTheLostTextAndEventsAreTimedFromTheStart) {
  auto [capture, sender] = Capture::make(48000);
  // Before the start: a drop report still counts, other events are dropped.
  capture.take(at_frame(visual::Reset{3}, 10));
  capture.take(at_frame(visual::VoiceOn{60.0, {}, 1, 0.8}, 20));
  ASSERT_EQ(capture.lost, std::optional<std::string>(lost_text));
  EXPECT_TRUE(capture.events.empty());

  capture.started = true;
  capture.start = 48000;
  const std::vector<std::uint64_t> frames = {48000, 48000 + 256, 48000 + 256 + 24000, 48000 + 256 + 24000};
  for (std::size_t i = 0; i < frames.size(); ++i)
    capture.take(at_frame(visual::VoiceOn{60.0 + static_cast<double>(i), {}, 1, 0.8}, frames[i]));
  capture.take(at_frame(visual::Reset{1}, 48000 + 256 + 48000));
  ASSERT_EQ(capture.events.size(), 5u);
  // Within the lead of the start: time 0, never negative.
  EXPECT_EQ(capture.events[0].at, 0.0);
  EXPECT_EQ(capture.events[1].at, 0.0);
  EXPECT_EQ(capture.events[2].at, 0.5);
  // Equal times keep the order they came in.
  EXPECT_EQ(capture.events[3].at, 0.5);
  EXPECT_EQ(std::get<visual::VoiceOn>(capture.events[2].event).midi, 62.0);
  EXPECT_EQ(std::get<visual::VoiceOn>(capture.events[3].event).midi, 63.0);
  // The report itself is one of the film's events once it has started.
  EXPECT_TRUE(std::holds_alternative<visual::Reset>(capture.events[4].event));
  EXPECT_EQ(capture.events[4].at, 1.0);
}

}  // namespace
}  // namespace vorn_native_audio::bounce::film
