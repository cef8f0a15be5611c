// A recording frame sink and small engine helpers for the routed rendering tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/engine/src/engine.h"
#include "test-support/src/engine/engine_fixture_common.h"

namespace vorn_dsp::render_test {

struct SinkFrame {
  SourceKind kind = SourceKind::Voice;
  std::uint32_t voice = 0;
  std::uint64_t track = 0;
  std::uint64_t bus = 0;
  vorn_base::Frame frame;
  std::uint64_t clock = 0;  // the engine frame the frame was delivered at
  friend bool operator==(const SinkFrame&, const SinkFrame&) = default;
};

// Keeps every frame in a buffer reserved up front, so that delivering never
// allocates on the audio thread.
class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(std::size_t capacity = 1u << 16) { frames.reserve(capacity); }
  void frame(SourceKind kind, std::uint32_t voice, std::uint64_t track, std::uint64_t bus,
             vorn_base::Frame f) noexcept override {
    if (frames.size() == frames.capacity()) {
      overflowed = true;
      return;
    }
    frames.push_back(SinkFrame{kind, voice, track, bus, f, clock});
  }
  // A block's frames carry their own engine frames.
  void block(SourceKind kind, std::uint32_t voice, std::uint64_t track, std::uint64_t bus, std::uint64_t first,
             vorn_base::ConstFrames x) noexcept override {
    ++blocks;
    if (kind == SourceKind::Other) longest_other = std::max(longest_other, x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      clock = first + i;
      frame(kind, voice, track, bus, x[i]);
    }
  }
  std::vector<SinkFrame> frames;
  std::uint64_t clock = 0;
  std::size_t blocks = 0;
  std::size_t longest_other = 0;  // the most frames one other source handed on in one call
  bool overflowed = false;
};

// What a bus can tell apart: each voice frame by its engine frame, track and
// bus in the order it arrived there, then the other sources' frames of each
// track in order (a track's other sources step its route together).
inline std::vector<SinkFrame> as_buses_hear(std::vector<SinkFrame> frames) {
  auto others = std::stable_partition(frames.begin(), frames.end(),
                                      [](const SinkFrame& f) { return f.kind == SourceKind::Voice; });
  std::stable_sort(frames.begin(), others, [](const SinkFrame& a, const SinkFrame& b) {
    return std::tie(a.clock, a.track, a.bus) < std::tie(b.clock, b.track, b.bus);
  });
  std::stable_sort(others, frames.end(), [](const SinkFrame& a, const SinkFrame& b) { return a.track < b.track; });
  return frames;
}

using engine_fixture::make_engine;

// Where two recordings first differ, for failure messages.
inline std::string describe_difference(const std::vector<SinkFrame>& a, const std::vector<SinkFrame>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!(a[i] == b[i])) {
      return "first difference at sink call " + std::to_string(i) + " (clock " + std::to_string(a[i].clock) +
             "): voice " + std::to_string(a[i].voice) + " vs " + std::to_string(b[i].voice) + ", left " +
             std::to_string(a[i].frame.left) + " vs " + std::to_string(b[i].frame.left) + ", right " +
             std::to_string(a[i].frame.right) + " vs " + std::to_string(b[i].frame.right);
    }
  }
  return "lengths " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
}

}  // namespace vorn_dsp::render_test
