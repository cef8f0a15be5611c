/*
 * Checks decode_flac against fixtures whose integer samples are known, since they are generated
 * and encoded during the run. One group of tests feeds it bad rates, edited headers and cut or
 * damaged streams and expects a particular error kind; another compares decoded floats exactly
 * with a formula, or the frame count after resampling. The last test mutates valid streams at
 * random and checks only that the outcome stays within bounds. Tests that need the command-line
 * encoder skip themselves when it is absent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "audio-assets/src/flac.h"
#include "audio-assets/tests/flac_fixture.h"

namespace {

using namespace vorn_audio_assets;
using Kind = Error::Kind;
using Bytes = std::vector<std::uint8_t>;

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the test running.
#define REQUIRE_FLAC_TOOL() \
  if (!fixture::have_flac_tool()) GTEST_SKIP() << "the flac tool is not installed"

// The value a decoded integer must take.
float expected_value(std::int32_t s, unsigned bits) {
  // Negative values, and all values deeper than 16 bits, are divided by 2^(bits - 1): -32768 at 16
  // bits gives -1.0.
  if (s < 0 || bits > 16) return static_cast<float>(std::ldexp(static_cast<double>(s), 1 - static_cast<int>(bits)));
  // Other values are first scaled up to 16 bits and then multiplied by 1/32767, so that 32767
  // reaches 1.0 exactly. The float multiplication matters: results are compared for equality, and
  // a division could round differently.
  return static_cast<float>(std::ldexp(static_cast<double>(s), 16 - static_cast<int>(bits))) * (1.0f / 32767.0f);
}

// Compares decoded channels with the integers they came from.
void expect_values(const vorn_dsp::sample::Pcm& got, const std::vector<std::int32_t>& samples, unsigned channels,
                   unsigned bits) {
  const std::size_t frames = samples.size() / channels;
  ASSERT_EQ(got.frames(), frames);
  ASSERT_EQ(got.channels(), channels);
  for (std::size_t i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      // The right channel is optional and is dereferenced only for channel 1, after the channel
      // count has been checked.
      const float v = c == 0 ? got.left()[i] : (*got.right())[i];
      const std::int32_t s = samples[i * channels + c];
      ASSERT_EQ(v, expected_value(s, bits)) << "frame " << i << " channel " << c << " integer " << s;
    }
  }
}

const Bytes& mono16() {
  // Encoded once and shared, so tests must edit copies. Without the tool the result would be
  // empty, and a test has to pass REQUIRE_FLAC_TOOL before calling this.
  static const Bytes bytes =
      fixture::encode_with_tool(fixture::signal(3000, 1, 16, 11), 1, 16, 48000, {.from_pipe = false, .padding = true});
  return bytes;
}

TEST(FlacDecode, TargetRateCheckedBeforeData) {
  // 7999 lies just under the lowest accepted rate, 8000, and 400000 is above 384000, which another
  // test accepts. NaN fails every ordered comparison, so a check that only looks for too low or
  // too high would let it through.
  const double rates[] = {0.0, std::numeric_limits<double>::quiet_NaN(), 400000.0, 7999.0, -48000.0,
                          std::numeric_limits<double>::infinity()};
  for (double rate : rates) {
    // The input is empty as well, so getting SampleRate rather than a size error shows which check
    // comes first.
    auto r = decode_flac({}, rate);
    ASSERT_FALSE(r) << rate;
    EXPECT_EQ(r.error().kind, Kind::SampleRate) << rate;
    EXPECT_EQ(message(r.error()), "invalid target sample rate");
  }
}

TEST(FlacDecode, ErrorTexts) {
  struct Case { Error error; const char* text; const char* debug; };
  const Case cases[] = {
      {Error::of(Kind::EncodedSize), "encoded audio exceeds preparation bounds", "EncodedSize"},
      {Error::of(Kind::Metadata), "invalid or incomplete FLAC metadata", "Metadata"},
      {Error::of(Kind::UnsupportedFormat), "unsupported FLAC geometry", "UnsupportedFormat"},
      {Error::of(Kind::Capacity), "decoded audio exceeds preparation bounds", "Capacity"},
      {Error::of(Kind::SampleRate), "invalid target sample rate", "SampleRate"},
      {Error::decode("lost sync"), "FLAC decode: lost sync", "Decode(\"lost sync\")"},
      {Error::from_pcm(vorn_dsp::Error::InvalidParameter), "prepared PCM: voice parameters must be finite",
       "Pcm(InvalidParameter)"},
  };
  // The message is the readable text, while the debug form names the kind and, for Decode and Pcm,
  // also shows the detail it carries.
  for (const auto& c : cases) {
    EXPECT_EQ(message(c.error), c.text);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

TEST(FlacDecode, Refusals) {
  REQUIRE_FLAC_TOOL();
  const Bytes& base = mono16();
  // The edits below use fixed offsets, one of them 700 bytes before the end, and need a stream
  // long enough to hold them in the audio.
  ASSERT_GT(base.size(), 1000u);
  // The tool writes more blocks after STREAMINFO: the second header is at 42.
  ASSERT_EQ(base[4] & 0x80, 0);

  // Each edit works on its own copy of the shared stream, so one case cannot affect the next.
  auto edited = [&](auto edit) {
    Bytes b = base;
    edit(b);
    return b;
  };
  const auto samples3 = fixture::signal(500, 3, 16, 3);
  // Writing to a pipe, the encoder cannot go back to fill in the frame count, so the header keeps
  // 0, which means unknown.
  const auto pipe = fixture::encode_with_tool(fixture::signal(500, 1, 16, 4), 1, 16, 48000,
                                              {.from_pipe = true, .padding = false});
  Bytes huge = base;
  huge.resize(16'777'217);
  // Exactly 16 MiB passes the size check, so its zero padding is met by the decoder and reported
  // as Decode; one byte more is refused by size alone.
  Bytes largest = base;
  largest.resize(16'777'216);

  struct Case { const char* name; Bytes bytes; double rate; Kind kind; };
  // The marker, block header and STREAMINFO take 4 + 4 + 34 = 42 bytes, so 41 is one too few and
  // 44 ends inside the next header. Bytes 43 to 45 hold that block's length. The audio has 3000
  // frames, which makes 2999 and 3001 both wrong. 7,000,000 frames are allowed as such but double
  // to 14,000,000 at 96 kHz, and 5 frames at a sixth of the rate leave less than one.
  const Case cases[] = {
      {"41 bytes", Bytes(base.begin(), base.begin() + 41), 48000, Kind::EncodedSize},
      {"16 MiB + 1", huge, 48000, Kind::EncodedSize},
      {"marker", edited([](Bytes& b) { b[3] = 'X'; }), 48000, Kind::Metadata},
      {"first block not STREAMINFO", edited([](Bytes& b) { b[4] = 1; }), 48000, Kind::Metadata},
      {"STREAMINFO of 33 bytes", edited([](Bytes& b) { b[7] = 33; }), 48000, Kind::Metadata},
      {"next header cut", Bytes(base.begin(), base.begin() + 44), 48000, Kind::Metadata},
      {"block past the end", edited([](Bytes& b) { b[43] = b[44] = b[45] = 0xff; }), 48000, Kind::Metadata},
      {"block type 127", edited([](Bytes& b) { b[42] = 127; }), 48000, Kind::Metadata},
      {"3 channels", fixture::encode_with_tool(samples3, 3, 16, 48000), 48000, Kind::UnsupportedFormat},
      {"32 bits", fixture::encode_with_tool(fixture::signal(500, 1, 32, 5), 1, 32, 48000), 48000,
       Kind::UnsupportedFormat},
      {"source rate 4 kHz", fixture::encode_with_library(fixture::signal(500, 1, 16, 6), 1, 16, 4000), 48000,
       Kind::UnsupportedFormat},
      {"unknown frame count", pipe, 48000, Kind::Metadata},
      {"fewer frames declared", edited([](Bytes& b) { fixture::set_total_frames(b, 2999); }), 48000, Kind::Metadata},
      {"more frames declared", edited([](Bytes& b) { fixture::set_total_frames(b, 3001); }), 48000, Kind::Metadata},
      {"8,000,001 frames", edited([](Bytes& b) { fixture::set_total_frames(b, 8'000'001); }), 48000, Kind::Capacity},
      {"resampled above 8,000,000", edited([](Bytes& b) { fixture::set_total_frames(b, 7'000'000); }), 96000,
       Kind::Capacity},
      {"resampled to nothing", fixture::encode_with_tool(fixture::signal(5, 1, 16, 7), 1, 16, 48000), 8000,
       Kind::Capacity},
      {"cut in the audio", Bytes(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(base.size() / 2)), 48000,
       Kind::Metadata},
      {"last byte cut", Bytes(base.begin(), base.end() - 1), 48000, Kind::Decode},  // the last frame's CRC
      {"trailing garbage", largest, 48000, Kind::Decode},
      {"damaged audio", edited([](Bytes& b) { b[b.size() - 700] ^= 0x5a; }), 48000, Kind::Decode},
  };
  for (const auto& c : cases) {
    // The encoders return empty data on failure, which decode_flac would also refuse, so a missing
    // fixture has to be told apart from a real refusal.
    ASSERT_FALSE(c.bytes.empty()) << c.name << ": fixture not made";
    auto r = decode_flac(c.bytes, c.rate);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << debug_string(r.error());
    if (c.kind == Kind::Decode) {
      // rfind with position 0 can match only at the start, so this tests for the prefix.
      EXPECT_EQ(message(r.error()).rfind("FLAC decode: ", 0), 0u) << message(r.error());
      EXPECT_GT(r.error().decoder_message.size(), 0u);
    }
  }
}

TEST(FlacDecode, IntegersScaleExactly) {
  REQUIRE_FLAC_TOOL();
  struct Case { unsigned channels, bits; bool tool; };
  // The depths marked false go through the library because the raw file for the tool stores whole
  // bytes per sample, and 4, 12, 17 or 20 bits do not fit that layout.
  const Case cases[] = {{1, 16, true}, {2, 16, true}, {1, 24, true}, {2, 24, true},  {1, 8, true},
                        {1, 4, false}, {2, 12, false}, {1, 17, false}, {2, 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits");
    const auto samples = fixture::signal(2500, c.channels, c.bits, 40 + c.bits);
    const Bytes flac = c.tool ? fixture::encode_with_tool(samples, c.channels, c.bits, 48000)
                              : fixture::encode_with_library(samples, c.channels, c.bits, 48000);
    ASSERT_FALSE(flac.empty());
    if (c.tool && c.bits % 8 == 0) {
      // The tool must first give back the same integers, so a mismatch further down points to
      // decode_flac and not to the fixture.
      ASSERT_EQ(fixture::decode_with_tool(flac, c.bits), samples);
    }
    // Target and source rate are equal, so no resampling blurs the values and they can be compared
    // exactly.
    auto r = decode_flac(flac, 48000.0);
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(r->rate(), 48000.0);
    expect_values(*r, samples, c.channels, c.bits);
  }
  // The ends of the range.
  EXPECT_EQ(expected_value(-32768, 16), -1.0f);
  EXPECT_EQ(expected_value(32767, 16), 1.0f);
  EXPECT_EQ(expected_value(-8388608, 24), -1.0f);
  // 7 is the largest 4-bit value: shifted up by 12 bits it becomes 28672, which gives about 0.875
  // and not 1.0.
  EXPECT_EQ(expected_value(7, 4), 7.0f * 4096.0f * (1.0f / 32767.0f));
}

TEST(FlacDecode, ResampledLengths) {
  REQUIRE_FLAC_TOOL();
  struct Case { unsigned channels, source; double target; std::size_t frames, expected; };
  // The length follows frames * target / source: 4410 * 8000 / 44100 = 800 and 100 * 48 = 4800.
  // The second case works out at 44100 but expects 44099, so a change in how the length is rounded
  // shows up there.
  const Case cases[] = {
      {1, 44100, 48000.0, 44100, 48000},
      {2, 48000, 44100.0, 48000, 44099},
      {2, 44100, 8000.0, 4410, 800},
      {1, 8000, 384000.0, 100, 4800},
  };
  for (const auto& c : cases) {
    const auto flac = fixture::encode_with_tool(fixture::signal(c.frames, c.channels, 16, 9), c.channels, 16, c.source);
    ASSERT_FALSE(flac.empty());
    auto r = decode_flac(flac, c.target);
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(r->rate(), c.target);
    EXPECT_EQ(r->frames(), c.expected) << c.source << " -> " << c.target;
    EXPECT_EQ(r->channels(), c.channels);
    if (c.channels == 2) {
      EXPECT_EQ(r->right()->size(), c.expected);
    }
  }
}

// Random and damaged inputs are refused with an error or decoded within the
// bounds; nothing is read outside the data (the sanitizers watch).
TEST(FlacDecode, RandomAndDamagedInputs) {
  REQUIRE_FLAC_TOOL();
  // Leaving out the padding makes more of the random edits land in metadata or audio, where they
  // matter.
  const std::vector<Bytes> seeds = {
      fixture::encode_with_tool(fixture::signal(1200, 1, 16, 21), 1, 16, 48000, {.from_pipe = false, .padding = false}),
      fixture::encode_with_tool(fixture::signal(900, 2, 24, 22), 2, 24, 44100, {.from_pipe = false, .padding = false}),
      fixture::encode_with_library(fixture::signal(700, 2, 12, 23), 2, 12, 32000),
  };
  for (const auto& s : seeds) ASSERT_FALSE(s.empty());

  // The fixed seed repeats the same 3000 inputs in each run. Adding or moving a call to next()
  // changes all the inputs after it.
  vorn_base::XorShift32 rng{0x5eed1234u};
  std::size_t decoded = 0;
  // Indexed by the numeric value of the error kind, so the size must grow if a kind is added.
  std::size_t refused[7] = {};
  for (int n = 0; n < 3000; ++n) {
    Bytes b = seeds[rng.next() % seeds.size()];
    switch (rng.next() % 5) {
      case 0:  // truncated
        b.resize(rng.next() % b.size());
        break;
      case 1: {  // a few flipped bytes anywhere
        const unsigned flips = 1 + rng.next() % 8;
        // The XOR value runs from 1 to 255 and is never 0, so each flip really changes its byte.
        for (unsigned f = 0; f < flips; ++f) b[rng.next() % b.size()] ^= static_cast<std::uint8_t>(1 + rng.next() % 255);
        break;
      }
      case 2: {  // flipped bits in the metadata
        const unsigned flips = 1 + rng.next() % 3;
        // Offsets run from 4 to 41, the STREAMINFO header and body, so the marker stays intact and
        // the damage gets past the first check.
        for (unsigned f = 0; f < flips; ++f) b[4 + rng.next() % 38] ^= static_cast<std::uint8_t>(1u << (rng.next() % 8));
        break;
      }
      case 3: {  // valid head, random tail
        // At least the first 42 bytes survive, so STREAMINFO stays valid and the random tail
        // starts at byte 42 to 105. The new length never exceeds the old one.
        const std::size_t keep = 42 + rng.next() % 64;
        b.resize(std::min(b.size(), keep + rng.next() % 2000));
        for (std::size_t i = keep; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(rng.next());
        break;
      }
      default: {  // noise, sometimes behind the marker
        b.assign(rng.next() % 600, 0);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng.next());
        // The length test comes first because noise may be shorter than the four marker bytes, or
        // empty.
        if (b.size() >= 4 && rng.next() % 2 == 0) std::copy_n("fLaC", 4, b.begin());
        break;
      }
    }
    const double targets[] = {48000.0, 44100.0, 8000.0};
    auto r = decode_flac(b, targets[rng.next() % 3]);
    if (r) {
      ++decoded;
      ASSERT_GE(r->frames(), 1u);
      ASSERT_LE(r->frames(), max_frames);
      ASSERT_EQ(r->right().has_value(), r->channels() == 2);
    } else {
      ++refused[static_cast<int>(r.error().kind)];
      // The three target rates are all valid, so a SampleRate error here would mean that the input
      // had been blamed on the caller's rate.
      ASSERT_NE(r.error().kind, Kind::SampleRate);
      ASSERT_NE(r.error().kind, Kind::Pcm);
    }
  }
  // The mutations reach past the pre-checks into the decoder.
  EXPECT_GT(refused[static_cast<int>(Kind::Decode)], 0u);
  EXPECT_GT(refused[static_cast<int>(Kind::Metadata)], 0u);
  // Some mutated streams must still decode, or the bounds checks on successful results would never
  // have run.
  EXPECT_GT(decoded, 0u);
}

}  // namespace
