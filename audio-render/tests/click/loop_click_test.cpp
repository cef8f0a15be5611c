// The loop's clicks end to end: click controller commands, the native click
// host's answers, and each `MetroAt` becoming a start on the renderer's click
// port, rendered at 48 kHz.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "audio-render/src/click/click.h"
#include "core/src/click_controller/click_controller.h"
#include "core/tests/click/click_host.h"

namespace ck = vorn_audio_render::click;
namespace cc = vorn_core::click_controller;
namespace route = vorn_dsp::click_route;
using vorn_core_test::click::NativeClickHost;

namespace {

constexpr double rate = 48000;

// The click callback captures `this`, so a Rig must stay where it was built. make() returns a
// temporary that C++17 constructs directly in the caller's variable; a Rig moved later would leave
// its callback pointing at the old one.
struct Rig {
  explicit Rig(std::pair<ck::ClickRenderer, ck::ClickPort> made)
      : click(std::move(made.first)), port(std::move(made.second)) {
    host.enabled = true;
    host.loop_bpm = 120;
    host.on_click = [this](const NativeClickHost::Click& c) -> std::expected<void, std::string> {
      route::Command command;
      command.kind = static_cast<std::uint64_t>(route::CommandKind::StartPrepared);
      command.time = c.when;
      command.accent = c.accent ? 1 : 0;
      command.sequence = ++sequence;
      // The sequence is raised first and then wrapped, so ids stay between 1 and id_capacity and
      // are never zero.
      command.id = static_cast<std::uint32_t>(sequence % route::id_capacity) + 1;
      command.token = static_cast<std::uint32_t>(sequence);
      command.call_frame = static_cast<std::uint64_t>(frames.size());
      if (!port.commands.push(command)) return std::unexpected(std::string("Control queue full"));
      return {};
    };
  }
  static Rig make() { return Rig(ck::ClickRenderer::make({48000.0}, 0).value()); }

  // `seconds` counts from the first frame ever rendered, not from this call. Blocks are whole, so
  // 4.5 s, or 216000 frames, comes out as 844 blocks of 256, which is 216064 frames.
  void render(double seconds) {
    std::array<float, 256> left{}, right{};
    vorn_audio_render::Shared shared;
    const auto end = static_cast<std::size_t>(seconds * rate);
    while (frames.size() < end) {
      click.process(shared, frames.size(), left, right);
      frames.insert(frames.end(), left.begin(), left.end());
    }
    ASSERT_EQ(shared.fault(), 0u);
  }

  // The first sounding frame of each click and its peak.
  std::vector<std::pair<std::size_t, float>> onsets() const {
    std::vector<std::pair<std::size_t, float>> out;
    // Starting far above 1000 lets a click in the very first frame count as an onset, and gives
    // `out` an entry before back() is used. A later onset needs more than 1000 exact zeros before
    // it, about 21 ms, so a lone zero inside a click does not split it.
    std::size_t quiet = 1 << 20;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i] == 0.0f) {
        ++quiet;
        continue;
      }
      if (quiet > 1000) out.emplace_back(i, 0.0f);
      quiet = 0;
      out.back().second = std::max(out.back().second, std::fabs(frames[i]));
    }
    return out;
  }

  ck::ClickRenderer click;
  ck::ClickPort port;
  NativeClickHost host;
  cc::Controller controller;
  std::uint64_t sequence = 0;
  std::vector<float> frames;
};

double when_of(int i) { return 0.1 + 0.5 * i; }  // eight beats at 120 BPM

TEST(LoopClicks, SoundFromTheirFrameAccentedOnTheBar) {
  Rig rig = Rig::make();
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(rig.controller.run(cc::command::LoopClick{when_of(i), i % 4 == 0, static_cast<double>(i), false},
                                   rig.host));
  rig.render(4.5);
  const auto onsets = rig.onsets();
  ASSERT_EQ(onsets.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    // A click due between two frames starts on the later one. Beat 1 is due at 0.6 s, frame 28800,
    // so frame 28799 must still be silent.
    const auto start = static_cast<std::size_t>(std::ceil(when_of(i) * rate));
    EXPECT_EQ(onsets[i].first, start) << i;
    EXPECT_EQ(rig.frames[start - 1], 0.0f) << i;
  }
  for (int i : {1, 2, 3, 5, 6, 7}) {
    EXPECT_GT(onsets[0].second, onsets[i].second) << i;
    EXPECT_GT(onsets[4].second, onsets[i].second) << i;
  }
}

TEST(LoopClicks, WithTheClickOffOnlyTheCountInSounds) {
  Rig rig = Rig::make();
  rig.host.enabled = false;
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(rig.controller.run(cc::command::LoopClick{when_of(i), i % 4 == 0, static_cast<double>(i), i < 4},
                                   rig.host));
  rig.render(4.5);
  const auto onsets = rig.onsets();
  ASSERT_EQ(onsets.size(), 4u);
  // Beat 3 is due at 1.6 s, frame 76800. The last onset may be at most one frame later, so none of
  // beats 4 to 7 can be among the four.
  EXPECT_LE(onsets.back().first, static_cast<std::size_t>(std::ceil(when_of(3) * rate)) + 1);
}

}  // namespace
