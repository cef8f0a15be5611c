/*
 * Encodes generated stereo tones and checks the packets that reach a sink, by number and size
 * rather than by decoding them. An encoder is created for a rate, fed through `write` any number
 * of times, then consumed by `finish`, which delivers what it still holds; packets can arrive
 * during either call, so a test passes both the same collector. The bounds on packet counts come
 * from 1024 frames a packet plus 1024 frames of priming.
 */
#include "native-audio/src/bounce/aac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace vorn_native_audio::bounce::aac {
namespace {

using vorn_base::Frame;

// The right channel is the left one negated, so the two channels differ in all but the zero
// samples.
std::vector<Frame> sine(std::size_t frames, double rate, double hz = 440.0, float level = 0.5f) {
  std::vector<Frame> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(level * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    out[i] = {v, -v};
  }
  return out;
}

struct Collected {
  std::vector<std::vector<std::uint8_t>> packets;
  PacketSink sink() {
    // The bytes are copied, so the packets can be examined after the call that delivered them. The
    // returned sink holds a pointer to this object, which must stay in place for as long as the
    // sink is used.
    return [this](std::span<const std::uint8_t> bytes) -> vorn_base::Result<void> {
      packets.emplace_back(bytes.begin(), bytes.end());
      return {};
    };
  }
};

TEST(AudioSpecificConfig, EveryAacRateHasItsIndexAndOthersNone) {
  const struct {
    std::uint32_t rate;
    std::optional<std::array<std::uint8_t, 2>> bytes;
  } cases[] = {
      {96000, {{0x10, 0x10}}}, {88200, {{0x10, 0x90}}}, {64000, {{0x11, 0x10}}}, {48000, {{0x11, 0x90}}},
      {44100, {{0x12, 0x10}}}, {32000, {{0x12, 0x90}}}, {24000, {{0x13, 0x10}}}, {22050, {{0x13, 0x90}}},
      {16000, {{0x14, 0x10}}}, {12000, {{0x14, 0x90}}}, {11025, {{0x15, 0x10}}}, {8000, {{0x15, 0x90}}},
      {7350, std::nullopt},    {0, std::nullopt},       {44000, std::nullopt},   {192000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_specific_config(c.rate), c.bytes) << c.rate;
}

// The encoder accepts fewer rates than the configuration table: 96000 and 88200 have configuration
// bytes, yet `create` refuses them with a text naming the rate it was given.
TEST(AacEncoder, TakesTheAacRatesUpTo48kHzOnly) {
  for (const std::uint32_t rate : {8000u, 11025u, 22050u, 32000u, 44100u, 48000u}) {
    auto encoder = AacEncoder::create(rate);
    ASSERT_TRUE(encoder) << rate << ": " << encoder.error();
    EXPECT_EQ(encoder->sample_rate(), rate);
    EXPECT_EQ(encoder->priming(), 1024u);
    EXPECT_GE(encoder->largest_packet(), 1536u);
    EXPECT_EQ(encoder->frames_written(), 0u);
  }
  const struct {
    std::uint32_t rate;
    const char* text;
  } refused[] = {
      {96000, "A film's sound is 44.1 or 48 kHz, not 96000 Hz."},
      {88200, "A film's sound is 44.1 or 48 kHz, not 88200 Hz."},
      {7350, "A film's sound is 44.1 or 48 kHz, not 7350 Hz."},
      {44000, "A film's sound is 44.1 or 48 kHz, not 44000 Hz."},
      {0, "A film's sound is 44.1 or 48 kHz, not 0 Hz."},
  };
  for (const auto& c : refused) {
    auto encoder = AacEncoder::create(c.rate);
    ASSERT_FALSE(encoder) << c.rate;
    EXPECT_EQ(encoder.error(), c.text);
  }
}

TEST(AacEncoder, HoldsAShortSongUntilFinishThenDeliversAllOfIt) {
  auto encoder = AacEncoder::create(44100);
  ASSERT_TRUE(encoder);
  Collected got;
  const auto song = sine(1000, 44100);
  ASSERT_TRUE(encoder->write(song, got.sink()));
  // 1000 frames are fewer than one packet's 1024, so nothing may leave before `finish`, though the
  // frames already count as written.
  EXPECT_TRUE(got.packets.empty());
  EXPECT_EQ(encoder->frames_written(), 1000u);
  ASSERT_TRUE(std::move(*encoder).finish(got.sink()));
  // The priming and the 1000 frames, in whole packets of 1024.
  EXPECT_GE(got.packets.size() * 1024, 1000u + 1024u);
  // Together the two bounds allow 2 or 3 packets: 2024 frames do not fit in one packet, and 4
  // packets would be 4096 frames, over the limit of 4048.
  EXPECT_LE(got.packets.size() * 1024, 1000u + 1024u + 2048u);
  for (const auto& p : got.packets) {
    EXPECT_FALSE(p.empty());
    EXPECT_LE(p.size(), 1536u);
  }
}

// The same second of sound goes in as one slice and as 6300 slices of 7 frames. Equal counts show
// that frames left over from one `write` are carried into the next rather than padded out to a
// packet.
TEST(AacEncoder, PacketCountFollowsTheFramesWhateverTheSlicing) {
  const auto song = sine(44100, 44100);
  std::size_t counts[2] = {};
  const std::size_t slices[2] = {44100, 7};
  for (int k = 0; k < 2; ++k) {
    auto encoder = AacEncoder::create(44100);
    ASSERT_TRUE(encoder);
    Collected got;
    for (std::size_t at = 0; at < song.size(); at += slices[k]) {
      const auto piece = std::span(song).subspan(at, std::min(slices[k], song.size() - at));
      ASSERT_TRUE(encoder->write(piece, got.sink()));
    }
    EXPECT_EQ(encoder->frames_written(), 44100u);
    // Encoding starts before the end: most packets leave during `write`.
    EXPECT_GT(got.packets.size(), 35u);
    ASSERT_TRUE(std::move(*encoder).finish(got.sink()));
    counts[k] = got.packets.size();
  }
  EXPECT_EQ(counts[0], counts[1]);
  // 45124 frames with the priming, so at least 45 packets.
  EXPECT_GE(counts[0] * 1024, 44100u + 1024u);
}

TEST(AacEncoder, AFailingSinkEndsTheWriteWithItsText) {
  auto encoder = AacEncoder::create(48000);
  ASSERT_TRUE(encoder);
  int calls = 0;
  const PacketSink failing = [&](std::span<const std::uint8_t>) -> vorn_base::Result<void> {
    ++calls;
    return std::unexpected(std::string("The film could not be written: No space left on device (os error 28)"));
  };
  // Long enough for about 19 packets, so a `write` that went on after the sink's first error would
  // call it again and `calls` would pass 1.
  const auto song = sine(20000, 48000);
  auto written = encoder->write(song, failing);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "The film could not be written: No space left on device (os error 28)");
  EXPECT_EQ(calls, 1);
}

TEST(AacEncoder, NonFiniteSamplesAreEncodedAsSilence) {
  auto encoder = AacEncoder::create(44100);
  ASSERT_TRUE(encoder);
  auto song = sine(10000, 44100);
  // One frame is bad in both channels and a later one in the left alone, covering NaN and both
  // infinities. None may make `write` or `finish` fail or cost packets: 11024 frames with the
  // priming need at least 11.
  song[10] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  song[5000].left = -std::numeric_limits<float>::infinity();
  Collected got;
  ASSERT_TRUE(encoder->write(song, got.sink()));
  auto finished = std::move(*encoder).finish(got.sink());
  EXPECT_TRUE(finished) << finished.error();
  EXPECT_GE(got.packets.size() * 1024, 10000u + 1024u);
}

}  // namespace
}  // namespace vorn_native_audio::bounce::aac
