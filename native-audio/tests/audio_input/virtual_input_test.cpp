/*
 * Plays a WAV held in memory as if it were a live input and checks when each chunk arrives, how it
 * is stamped and what it holds. Most tests call pull_until with made-up times, so timing is exact
 * to the nanosecond: the first call fixes the origin, and later calls push the chunks that are due
 * through the processor into the record ring, which Rig drains. The last test runs the real
 * thread, which waits for an output anchor before it starts and gives back both the input and the
 * lent processor when stopped.
 */
#include "native-audio/src/audio_input/virtual_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "test-support/src/alloc_guard.h"

namespace {

namespace capture = vorn_native_audio::audio_input::capture;
namespace clk = vorn_native_audio::audio_input::clock;
using namespace vorn_native_audio::audio_input::virtual_input;
using vorn_audio_assets::wav::Wav;

Wav ramp(std::uint64_t frames, std::uint16_t channels, std::uint32_t rate = 48'000) {
  Wav w;
  w.frames = frames;
  w.channels = channels;
  w.sample_rate = rate;
  for (std::uint64_t f = 0; f < frames; ++f) {
    // Frame f holds f + 1, so even frame 0 differs from the silence that follows the file.
    // Dividing by a power of two and offsetting channels by 0.25 keeps these values exact in a
    // float, which lets the tests compare with ==.
    for (std::uint16_t c = 0; c < channels; ++c) w.samples.push_back(static_cast<float>(f + 1) / 65'536.0f + static_cast<float>(c) * 0.25f);
  }
  return w;
}

struct Rig {
  capture::InputRings rings = capture::input_rings();
  Rig() { rings.shared->starts_requested.store(1); }  // keep every block, as while a take starts
  // Empties the ring, so each call returns only the blocks that arrived since the last one.
  std::vector<capture::Block> blocks() {
    std::vector<capture::Block> out;
    while (auto b = rings.record.pop()) out.push_back(*b);
    return out;
  }
};

TEST(VirtualInput, ChunksAreDeliveredAfterTheirLastFramePlusLatencyAndStampedAtTheirFirst) {
  constexpr std::uint64_t O = 1'000'000'000;
  for (const std::uint64_t latency : {std::uint64_t{0}, std::uint64_t{5'000'000}}) {
    SCOPED_TRACE(latency);
    Rig rig;
    auto v = VirtualInput::create(ramp(2'000, 1), {latency, 0.0, 256});
    ASSERT_TRUE(v) << v.error();
    v->pull_until(O, rig.rings.processor);  // fixes the origin
    EXPECT_TRUE(rig.blocks().empty());
    for (std::uint64_t k = 0; k < 4; ++k) {
      // Frame (256k + 255)'s instant, in whole nanoseconds above it.
      const std::uint64_t due = O + ((256 * k + 255) * 1'000'000'000 + 47'999) / 48'000 + latency;
      VORN_EXPECT_NO_ALLOC(v->pull_until(due - 1, rig.rings.processor));
      EXPECT_EQ(v->next_frame(), 256 * k) << "chunk " << k << " came early";
      VORN_EXPECT_NO_ALLOC(v->pull_until(due, rig.rings.processor));
      ASSERT_EQ(v->next_frame(), 256 * (k + 1)) << "chunk " << k << " is late";
      const auto blocks = rig.blocks();
      ASSERT_EQ(blocks.size(), 1u);
      // The stamp belongs to the chunk's first frame and leaves latency out: chunk 1 is stamped
      // 5,333,333 ns after the origin in both runs, though it is delivered 5 ms later in the
      // second.
      const double stamp = std::round(static_cast<double>(O) + 256.0 * static_cast<double>(k) * 1e9 / 48'000.0);
      EXPECT_EQ(blocks[0].time, static_cast<std::uint64_t>(stamp));
      EXPECT_EQ(blocks[0].frames[0].left, static_cast<float>(256 * k + 1) / 65'536.0f);
    }
  }
}

TEST(VirtualInput, AShortFileIsOneChunkOfItsFramesThenSilence) {
  Rig rig;
  auto v = VirtualInput::create(ramp(100, 2), {0, 0.0, 256});
  ASSERT_TRUE(v);
  v->pull_until(0, rig.rings.processor);
  // 10,666,666 ns is past the last frame of the second chunk, frame 511, and before that of the
  // third, so two blocks are due. Frames 100 to 255 of the first are filled with silence.
  v->pull_until(2 * 256 * 1'000'000'000ULL / 48'000, rig.rings.processor);
  const auto blocks = rig.blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].frames[99].left, 100.0f / 65'536.0f);
  EXPECT_EQ(blocks[0].frames[99].right, 100.0f / 65'536.0f + 0.25f);
  EXPECT_EQ(blocks[0].frames[100].left, 0.0f);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(blocks[1].frames[i].left, 0.0f);
}

TEST(VirtualInput, AClockErrorStretchesTheFrames) {
  Rig rig;
  auto v = VirtualInput::create(ramp(48'000, 1), {0, 1'000.0, 256});
  ASSERT_TRUE(v);
  v->pull_until(0, rig.rings.processor);
  v->pull_until(1'000'000'000, rig.rings.processor);
  const auto blocks = rig.blocks();
  ASSERT_FALSE(blocks.empty());
  // Frames 1.001 times longer: 47,952 frames fit in the second, 187 chunks whole.
  EXPECT_EQ(blocks.size(), 187u);
  // The last chunk starts at frame 186 × 256 = 47,616, which the stretch puts at 992,992,000 ns
  // instead of 992,000,000.
  EXPECT_EQ(blocks.back().time, static_cast<std::uint64_t>(std::round(186.0 * 256 * 1.001e9 / 48'000)));
}

TEST(VirtualInput, BadShapesAndClockErrorsAreRefused) {
  struct Case {
    Wav wav;
    double ppm;
    std::string_view text;
  };
  // Claims 11 frames but holds samples for 10, so reading by the frame count would run past the
  // end.
  Wav short_samples = ramp(10, 1);
  short_samples.frames = 11;
  const Case cases[] = {
      {ramp(10, 9), 0.0, "A virtual input needs 1 to 8 channels and a sample rate."},
      {ramp(10, 1, 0), 0.0, "A virtual input needs 1 to 8 channels and a sample rate."},
      {Wav{{}, 0, 48'000, 0}, 0.0, "A virtual input needs 1 to 8 channels and a sample rate."},
      {short_samples, 0.0, "Virtual input samples are shorter than their frame count."},
      {ramp(10, 1), 100'000.0, "Virtual input clock error is out of range."},
      {ramp(10, 1), std::nan(""), "Virtual input clock error is out of range."},
  };
  for (const Case& c : cases) {
    auto v = VirtualInput::create(c.wav, {0, c.ppm, 256});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), c.text);
  }
  // The ppm limit is exclusive: 100,000 is refused above and -99,999 passes. A chunk size out of
  // range is clamped to 1 or 8,192 instead of being refused.
  ASSERT_TRUE(VirtualInput::create(ramp(10, 8), {0, -99'999.0, 0}));
  EXPECT_EQ(VirtualInput::create(ramp(10, 8), {0, 0.0, 0})->chunk(), 1u);
  EXPECT_EQ(VirtualInput::create(ramp(10, 8), {0, 0.0, 100'000})->chunk(), 8'192u);
}

TEST(VirtualInput, TheVariablesAreClampedOrTakeTheirDefaults) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t latency;
    double ppm;
  };
  // The same text is read once as milliseconds of latency and once as ppm. Numbers are clamped,
  // latency to 0 to 500 ms and ppm to ±1,000, so "900" gives 500 ms but 900 ppm. Text that isn't
  // wholly a finite number gives the defaults, 5 ms and 0 ppm.
  const Case cases[] = {
      {std::nullopt, 5'000'000, 0.0}, {"abc", 5'000'000, 0.0},  {"-3", 0, -3.0},
      {"900", 500'000'000, 900.0},    {"2000", 500'000'000, 1'000.0}, {"-5000", 0, -1'000.0},
      {"inf", 5'000'000, 0.0},        {"nan", 5'000'000, 0.0},  {"40", 40'000'000, 40.0},
      {"1.5", 1'500'000, 1.5},        {"12ms", 5'000'000, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("(unset)")));
    EXPECT_EQ(latency_from(c.text), c.latency);
    EXPECT_EQ(ppm_from(c.text), c.ppm);
  }
}

TEST(VirtualInput, TheThreadFollowsTheAnchorAndStoppingReturnsTheProcessorAndTheInput) {
  Rig rig;
  auto anchor = std::make_shared<clk::AnchorCell>();
  // The processor moves to the thread by lease; the rig keeps the record ring and the shared
  // counters, which is all the test reads from here on.
  auto lent = capture::lend(std::move(rig.rings.processor));
  auto v = VirtualInput::create(ramp(4'800, 1), {0, 0.0, 256});
  ASSERT_TRUE(v);
  auto handle = spawn_virtual_input(std::move(*v), std::move(lent.lease), anchor);
  ASSERT_TRUE(handle) << handle.error();
  // Nothing is delivered before the output has run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rig.rings.shared->captured.load(), 0u);
  EXPECT_FALSE(handle->began()) << "an origin before the first pull";
  const clk::Anchor first{0, 0, 0, clk::mono_ns(), 48'000};
  anchor->store(first);
  // The deadline only keeps a stuck thread from hanging the test. 1,024 frames are four chunks,
  // about 21 ms of input.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rig.rings.shared->captured.load() < 1'024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(rig.rings.shared->captured.load(), 1'024u);
  // The file's frame 0 was captured at the origin the handle reports,
  // through the anchor that was there.
  const auto began = handle->began();
  ASSERT_TRUE(began);
  EXPECT_EQ(began->anchor, first);
  const auto blocks = rig.blocks();
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0].position, 0u);
  EXPECT_EQ(blocks[0].time, began->origin_ns);
  auto back = handle->stop();
  ASSERT_TRUE(back.has_value());
  EXPECT_GE(back->next_frame(), 1'024u);
  EXPECT_FALSE(handle->stop().has_value()) << "a second stop waits for nothing";
  // A wait of 0 ms is enough, as the processor has to be back by the time stop returns. Its
  // position matches the input's next frame, so no chunk was taken from the input without passing
  // through it.
  auto processor = lent.returned.reclaim_within(std::chrono::milliseconds(0));
  ASSERT_TRUE(processor) << processor.error();
  EXPECT_EQ(processor->position(), back->next_frame());
}

}  // namespace
