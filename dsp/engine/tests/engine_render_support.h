// A recording frame sink and small engine helpers for the routed rendering tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dsp/engine/src/engine.h"
#include "test-support/src/dsp/engine_fixture_common.h"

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
  std::vector<SinkFrame> frames;
  std::uint64_t clock = 0;
  bool overflowed = false;
};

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
