/*
 * Checks the decoder that turns a WAV image into a left and a right float channel, and the writer
 * that goes the other way. Small helpers assemble the images byte by byte in memory, so a test can
 * declare a wrong size, leave out a chunk or plant a NaN. The tests go through refusals, sample
 * conversion, the chunk walk, the fold of many channels to two, the written layout, a round trip
 * and the length budget. Most comparisons are exact, so a change in rounding or in the wording of
 * an error shows up as a failure.
 */
#include "audio-assets/src/wav.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace wav = vorn_audio_assets::wav;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low n bytes of v, lowest first, as RIFF stores numbers: put(b, 0x0102, 2) appends 02
// then 01.
void put(Bytes& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The declared size is separate from the body so that a test can lie about it. The pad byte after
// an odd chunk is added just when the declaration is honest; a chunk that claims more than it
// holds ends where its body ends.
void chunk(Bytes& b, const char* id, const Bytes& body, std::uint32_t declared) {
  b.insert(b.end(), id, id + 4);
  put(b, declared, 4);
  b.insert(b.end(), body.begin(), body.end());
  if (declared % 2 == 1 && declared == body.size()) b.push_back(0);
}
void chunk(Bytes& b, const char* id, const Bytes& body) {
  chunk(b, id, body, static_cast<std::uint32_t>(body.size()));
}
// Builds the 16-byte plain format. Bits are rounded up to whole bytes for the byte rate and block
// size, so 12 bits count as 2 bytes, and 24-bit stereo gives a block of 6.
Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  Bytes f;
  put(f, tag, 2);
  put(f, channels, 2);
  put(f, rate, 4);
  put(f, rate * channels * ((bits + 7u) / 8u), 4);
  put(f, channels * ((bits + 7u) / 8u), 2);
  put(f, bits, 2);
  return f;
}
// Extends the plain format to 40 bytes: 16, then the extension size, valid bits, speaker mask, and
// an identifier whose first two bytes are the real format tag. The 22 counts the bytes after the
// size field: 2 + 4 + 2 + 14.
Bytes extensible(std::uint16_t sub_tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                 std::uint32_t mask) {
  Bytes f = fmt_body(0xFFFE, channels, rate, bits);
  put(f, 22, 2);
  put(f, bits, 2);
  put(f, mask, 4);
  put(f, sub_tag, 2);
  const std::uint8_t guid[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  f.insert(f.end(), guid, guid + 14);
  return f;
}
Bytes riff(const Bytes& chunks) {
  Bytes b{'R', 'I', 'F', 'F'};
  // The RIFF size covers the four letters of WAVE as well as the chunks, but not the eight bytes
  // before them.
  put(b, static_cast<std::uint32_t>(chunks.size() + 4), 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E'});
  b.insert(b.end(), chunks.begin(), chunks.end());
  return b;
}
Bytes wav_of(const Bytes& fmt, const Bytes& data) {
  Bytes c;
  chunk(c, "fmt ", fmt);
  chunk(c, "data", data);
  return riff(c);
}
Bytes i16(std::initializer_list<int> samples) {
  Bytes d;
  // The step through a 16-bit type keeps the two's complement pattern of negative samples: -100
  // becomes 0xFF9C and is stored as 9C FF.
  for (int s : samples) put(d, static_cast<std::uint32_t>(static_cast<std::uint16_t>(s)), 2);
  return d;
}
Bytes f32(std::initializer_list<float> samples) {
  Bytes d;
  for (float s : samples) put(d, std::bit_cast<std::uint32_t>(s), 4);
  return d;
}
// Gives a word instead of an error text on success, so a file that should have been refused fails
// the comparison with a readable value.
std::string message(const Bytes& b) {
  auto r = wav::decode(b);
  return r ? std::string("decoded") : r.error().message;
}

}  // namespace

TEST(WavStereo, RefusalsCarryTheirExactSentences) {
  Bytes not_wave = wav_of(fmt_body(1, 1, 48000, 16), {});
  // Bytes 8 to 11 hold the form type, after RIFF and its size. The rest of the image stays valid,
  // so the refusal can come from those four letters alone.
  std::memcpy(not_wave.data() + 8, "AVI ", 4);
  Bytes fmt_only;
  chunk(fmt_only, "fmt ", fmt_body(1, 1, 48000, 16));
  Bytes short_fmt;
  chunk(short_fmt, "fmt ", Bytes(14, 0));
  Bytes short_ext;
  // Carries the extensible tag on a body of 16 bytes, long enough for a plain format but without
  // the extension that the tag calls for.
  chunk(short_ext, "fmt ", fmt_body(0xFFFE, 2, 48000, 16));
  const struct {
    Bytes bytes;
    const char* expected;
  } cases[] = {
      {Bytes{'R', 'I', 'F', 'F'}, "not a WAV file (no RIFF/WAVE header)"},
      {not_wave, "not a WAV file (no RIFF/WAVE header)"},
      {riff(Bytes(4, 0)), "WAV file has no fmt chunk"},
      {riff({}), "WAV file has no fmt chunk"},
      {riff(fmt_only), "WAV file has no data chunk"},
      {riff(short_fmt), "WAV fmt chunk is too short"},
      {riff(short_ext), "WAV extensible fmt chunk is too short"},
      {wav_of(fmt_body(1, 0, 48000, 16), {}), "WAV file has 0 channels"},
      {wav_of(fmt_body(1, 33, 48000, 16), {}), "WAV file has 33 channels"},
      {wav_of(fmt_body(1, 1, 7999, 16), {}), "WAV sample rate 7999 Hz is outside 8-384 kHz"},
      {wav_of(fmt_body(1, 1, 384001, 16), {}), "WAV sample rate 384001 Hz is outside 8-384 kHz"},
      {wav_of(fmt_body(1, 1, 48000, 12), {}),
       "12-bit integer PCM WAV is not read; use 8/16/24/32-bit PCM or 32/64-bit float"},
      {wav_of(fmt_body(3, 1, 48000, 16), {}),
       "16-bit float WAV is not read; use 32/64-bit float or 8/16/24/32-bit PCM"},
      {wav_of(fmt_body(2, 1, 48000, 16), {}),
       "WAV format tag 0x0002 (compressed or unknown) is not read; use PCM or float"},
      {wav_of(extensible(0x55, 2, 48000, 16, 3), {}),
       "WAV format tag 0x0055 (compressed or unknown) is not read; use PCM or float"},
      {wav_of(fmt_body(3, 1, 48000, 32), f32({0.5f, std::nanf("")})), "audio file contains non-finite samples"},
  };
  // Most format cases have an empty data chunk, which is itself acceptable, so the sentence must
  // come from the format check. For the extensible case the message names the inner tag 0x0055,
  // not the outer 0xFFFE.
  for (const auto& c : cases) EXPECT_EQ(message(c.bytes), c.expected);
}

TEST(WavStereo, IntegerAndFloatSamplesConvertToFullScale) {
  auto mono16 = wav::decode(wav_of(fmt_body(1, 1, 44100, 16), i16({-32768, 32767, 0})));
  ASSERT_TRUE(mono16);
  EXPECT_EQ(mono16->rate, 44100u);
  // Division is by 32768, so the lowest value reaches -1 exactly and the highest stops at
  // 32767/32768. A mono file fills both sides with the same samples.
  EXPECT_EQ(mono16->left, (std::vector<float>{-1.0f, 0.999969482421875f, 0.0f}));
  EXPECT_EQ(mono16->right, mono16->left);

  auto u8 = wav::decode(wav_of(fmt_body(1, 1, 8000, 8), Bytes{0x80, 0x00, 0xFF}));
  ASSERT_TRUE(u8);
  // 8-bit samples are unsigned around 128: 0x80 is silence, 0x00 is -1 and 0xFF is 127/128 =
  // 0.9921875.
  EXPECT_EQ(u8->left, (std::vector<float>{0.0f, -1.0f, 0.9921875f}));

  auto p24 = wav::decode(wav_of(fmt_body(1, 1, 48000, 24), Bytes{0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}));
  ASSERT_TRUE(p24);
  EXPECT_EQ(p24->left, (std::vector<float>{static_cast<float>(8388607.0 / 8388608.0), -1.0f}));

  Bytes d32;
  // 2^30 over 2^31 gives exactly 0.5, so no rounding clouds the check.
  put(d32, 0x40000000u, 4);
  auto p32 = wav::decode(wav_of(fmt_body(1, 1, 48000, 32), d32));
  ASSERT_TRUE(p32);
  EXPECT_EQ(p32->left, (std::vector<float>{0.5f}));

  Bytes d64;
  for (double v : {0.25, -2.0}) {
    const auto raw = std::bit_cast<std::uint64_t>(v);
    put(d64, static_cast<std::uint32_t>(raw), 4);
    put(d64, static_cast<std::uint32_t>(raw >> 32), 4);
  }
  auto f64 = wav::decode(wav_of(fmt_body(3, 1, 48000, 64), d64));
  ASSERT_TRUE(f64);
  EXPECT_EQ(f64->left, (std::vector<float>{0.25f, -2.0f}));  // beyond full scale passes unchanged

  Bytes huge;
  // 1e300 is finite as a double but becomes infinite as a float, so the finiteness check has to
  // hold for the converted value and not just the stored one.
  const auto raw = std::bit_cast<std::uint64_t>(1e300);
  put(huge, static_cast<std::uint32_t>(raw), 4);
  put(huge, static_cast<std::uint32_t>(raw >> 32), 4);
  EXPECT_EQ(message(wav_of(fmt_body(3, 1, 48000, 64), huge)), "audio file contains non-finite samples");
}

TEST(WavStereo, NonFiniteSamplesAreRefusedUnlessHeardAsSilence) {
  const float inf = std::numeric_limits<float>::infinity();
  // Stereo, so a bad sample in either channel counts; 1e300 overflows the fold to float.
  const Bytes mixed = wav_of(fmt_body(3, 2, 48000, 32), f32({0.5f, std::nanf(""), -inf, -0.25f, inf, 0.125f}));
  Bytes huge;
  const auto raw = std::bit_cast<std::uint64_t>(1e300);
  for (const auto word : {raw, std::bit_cast<std::uint64_t>(0.75)}) {
    put(huge, static_cast<std::uint32_t>(word), 4);
    put(huge, static_cast<std::uint32_t>(word >> 32), 4);
  }
  const Bytes overflow = wav_of(fmt_body(3, 1, 48000, 64), huge);

  // The default and the explicit refuse policy must agree, both for stored NaN and infinity and
  // for a double that overflows.
  for (const auto& bytes : {mixed, overflow}) {
    EXPECT_EQ(message(bytes), "audio file contains non-finite samples");
    EXPECT_FALSE(wav::decode(bytes, wav::no_seconds_budget, wav::NonFinite::refuse));
  }
  const auto heard = wav::decode(mixed, wav::no_seconds_budget, wav::NonFinite::silence);
  ASSERT_TRUE(heard) << heard.error().message;
  // Only the bad sample turns to zero, not its whole frame: frame 0 keeps 0.5 on the left while
  // its NaN on the right is silenced.
  EXPECT_EQ(heard->left, (std::vector<float>{0.5f, 0.0f, 0.0f}));
  EXPECT_EQ(heard->right, (std::vector<float>{0.0f, -0.25f, 0.125f}));
  const auto folded = wav::decode(overflow, wav::no_seconds_budget, wav::NonFinite::silence);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->left, (std::vector<float>{0.0f, 0.75f}));
  // The budget still answers first.
  const auto long_one = wav::decode(mixed, 1.0 / 48000.0, wav::NonFinite::silence);
  ASSERT_FALSE(long_one);
  EXPECT_TRUE(long_one.error().too_long);
}

TEST(WavStereo, ChunkWalkToleratesOrderPaddingAndShortBodies) {
  auto empty = wav::decode(wav_of(fmt_body(1, 2, 48000, 16), {}));
  ASSERT_TRUE(empty);
  // Even with no frames the writer produces a complete file of 58 header bytes.
  EXPECT_EQ(wav::encode_f32(48000, *empty).size(), 58u);
  EXPECT_TRUE(empty->left.empty() && empty->right.empty());

  Bytes odd;
  // Five bytes need a pad byte. A walk that skipped exactly five would read the next chunk header
  // one byte early and miss the format.
  chunk(odd, "LIST", Bytes{1, 2, 3, 4, 5});
  chunk(odd, "fmt ", fmt_body(1, 2, 48000, 16));
  chunk(odd, "data", i16({100, -100}));
  auto padded = wav::decode(riff(odd));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->left.size(), 1u);
  EXPECT_EQ(padded->right[0], -100.0f / 32768.0f);

  // Data ahead of the format is accepted, so samples cannot be converted at the moment the data
  // chunk is met; the format has to be known first.
  Bytes reversed;
  chunk(reversed, "data", i16({100, -100}));
  chunk(reversed, "fmt ", fmt_body(1, 2, 48000, 16));
  auto r = wav::decode(riff(reversed));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->left, padded->left);
  EXPECT_EQ(r->right, padded->right);

  // A data chunk claiming more than is there, the largest size included:
  // whole frames of what is present, and the walk ends without wrapping.
  for (std::uint32_t declared : {100u, 0xFFFFFFFFu, 0xFFFFFFF7u}) {
    Bytes cut;
    chunk(cut, "fmt ", fmt_body(1, 2, 48000, 16));
    // Ten bytes are present and a frame takes four, so two frames are read and the last two bytes
    // are dropped. The odd size 0xFFFFFFFF would become 0 if its pad were added in 32 bits.
    chunk(cut, "data", i16({1, 2, 3, 4, 5}), declared);
    auto c = wav::decode(riff(cut));
    ASSERT_TRUE(c) << declared;
    EXPECT_EQ(c->left.size(), 2u) << declared;
  }
  // A huge chunk before the fmt chunk hides it rather than wrapping to it.
  Bytes hidden;
  // The size is 2^32 - 12. Added in 32 bits to the body offset 20 it would give 8, sending the
  // walk back into the RIFF header.
  chunk(hidden, "JUNK", Bytes{}, 0xFFFFFFF4u);
  chunk(hidden, "fmt ", fmt_body(1, 1, 48000, 16));
  chunk(hidden, "data", i16({1}));
  EXPECT_EQ(message(riff(hidden)), "WAV file has no fmt chunk");

  // A later fmt chunk replaces the earlier one.
  Bytes twice;
  // Tag 2 is refused when it is the format in force, so a successful decode shows that the first
  // chunk was replaced before its tag was judged.
  chunk(twice, "fmt ", fmt_body(2, 1, 48000, 16));
  chunk(twice, "fmt ", fmt_body(1, 1, 48000, 16));
  chunk(twice, "data", i16({1}));
  EXPECT_TRUE(wav::decode(riff(twice)));
}

TEST(WavStereo, MultichannelFilesFoldThroughTheSpeakerTable) {
  constexpr double c = 0.7071067811865476;
  // FL FR FC LFE BL BR, one frame of distinct powers of two.
  const Bytes frame = i16({16384, 8192, 4096, 2048, 1024, 512});
  // The 2048 of the LFE channel, 1/16, is missing from both sums on purpose: that channel adds
  // nothing to the fold. Sums are formed in double and rounded to float once, which the exact
  // comparison depends on.
  const double fl = 0.5, fr = 0.25, fc = 0.125, bl = 1.0 / 32, br = 1.0 / 64;
  const float want_l = static_cast<float>(fl + fc * c + bl * c);
  const float want_r = static_cast<float>(fr + fc * c + br * c);
  // Mask 0x3F names all six speakers, 0 names none and 0x7 too few for six channels. The last two
  // fall back to positions 0 to 5, so the three results agree.
  for (std::uint32_t mask : {0x3Fu, 0u, 0x7u}) {
    auto a = wav::decode(wav_of(extensible(1, 6, 48000, 16, mask), frame));
    ASSERT_TRUE(a) << mask;
    EXPECT_EQ(a->left[0], want_l) << mask;
    EXPECT_EQ(a->right[0], want_r) << mask;
  }
  // Three plain channels: the third sits at front centre.
  auto three = wav::decode(wav_of(fmt_body(1, 3, 48000, 16), i16({0, 0, 16384})));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->left[0], static_cast<float>(0.5 * c));
  EXPECT_EQ(three->right[0], three->left[0]);

  const auto gains = wav::downmix_gains(3, 0x80000100u);  // back centre, then position 31
  ASSERT_EQ(gains.size(), 3u);                            // too few bits: positions 0..2
  EXPECT_EQ(gains[2].first, c);
  // Channels take the set bits from the lowest up: channel 0 is position 0, channel 1 position 18
  // and channel 2 position 31. The two positions outside the table's named speakers still give a
  // gain of 0.5.
  const auto high = wav::downmix_gains(3, 0x80040001u);   // FL, position 18, position 31
  EXPECT_EQ(high[1].first, 0.5);
  EXPECT_EQ(high[2].second, 0.5);
  EXPECT_EQ(wav::downmix_gains(3, 0x900u)[0].first, 1.0);
  // Four bits for four channels, so the mask is honoured and channel 0 sits at back centre. The
  // odd last digit is what c * c gives in double; a literal 0.5 in its place would fail.
  EXPECT_EQ(wav::downmix_gains(4, 0x00000F00u)[0].first, 0.5000000000000001);
  // A single channel goes to both sides at full level, even when its mask says front centre, which
  // would otherwise scale it by c.
  EXPECT_EQ(wav::downmix_gains(1, 0x4u), (std::vector<wav::GainPair>{{1.0, 1.0}}));
}

TEST(WavStereo, WriterLaysOutTheFloatImage) {
  const std::vector<std::vector<float>> one{{}};
  const auto empty = wav::encode_f32_channels(48000, one);
  // The 58 bytes are 12 for RIFF, 26 for a format chunk with an 18-byte body, 12 for the fact
  // chunk and 8 for the data header. That puts the fact chunk at 38, its frame count at 46 and the
  // data size at 54.
  ASSERT_EQ(empty.size(), 58u);
  const auto u32 = [](const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24));
  };
  EXPECT_EQ(u32(empty, 4), 50u);
  EXPECT_EQ(u32(empty, 46), 0u);
  EXPECT_EQ(u32(empty, 54), 0u);
  EXPECT_EQ(std::string(empty.begin() + 38, empty.begin() + 42), "fact");

  const std::vector<std::vector<float>> two{{0.5f}, {-0.5f}};
  const auto pair = wav::encode_f32_channels(48000, two);
  ASSERT_EQ(pair.size(), 66u);
  EXPECT_EQ(u32(pair, 28), 48000u * 8u);
  EXPECT_EQ(pair[32], 8);
  EXPECT_EQ(u32(pair, 58), std::bit_cast<std::uint32_t>(0.5f));
  EXPECT_EQ(u32(pair, 62), std::bit_cast<std::uint32_t>(-0.5f));

  const wav::Audio stereo{{0.1f, 0.2f, 0.3f}, {-0.1f, -0.2f, -0.3f}, 48000};
  // Three frames of two 4-byte floats add 24 bytes to the 58 of the header.
  EXPECT_EQ(wav::encode_f32(48000, stereo).size(), 82u);
}

TEST(WavStereo, EncodeThenDecodeIsTheIdentity) {
  // Covers values that a careless path would alter: negative zero, levels beyond full scale, and
  // 1e-40, which is subnormal in float and would vanish if flushed to zero.
  const std::vector<float> samples{0.0f, -0.0f, 1.0f, -1.0f, 3.5f, 1e-40f, -0.123456789f, 65504.0f};
  std::vector<float> expected = samples;
  expected[1] = 0.0f;
  // The right side is the left reversed, so swapped or duplicated channels cannot pass.
  const wav::Audio stereo{samples, std::vector<float>(samples.rbegin(), samples.rend()), 96000};
  auto back = wav::decode(wav::encode_f32(96000, stereo));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rate, 96000u);
  EXPECT_EQ(back->left, expected);
  EXPECT_EQ(back->right, std::vector<float>(expected.rbegin(), expected.rend()));
  // The vector comparison treats -0.0 and 0.0 as equal, so the lost sign of the zero needs its own
  // check.
  EXPECT_FALSE(std::signbit(back->left[1]));

  const std::vector<std::vector<float>> mono{samples};
  auto m = wav::decode(wav::encode_f32_channels(8000, mono));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->left, expected);
  EXPECT_EQ(m->right, expected);
}

TEST(WavStereo, BudgetRefusesLongFilesBeforeDecoding) {
  // An hour of 8 kHz 8-bit mono, over a budget of one minute.
  const Bytes hour = wav_of(fmt_body(1, 1, 8000, 8), Bytes(8000u * 3600u, 0x80));
  auto r = wav::decode(hour, 60.0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().too_long);
  // 8000 frames a second over 3600 seconds are 28800000 frames, and 60 seconds allow 480000. The
  // limit is worked out at the file's own rate.
  EXPECT_EQ(r.error().message, "audio file holds 28800000 frames; at most 480000 are read");
  // The file holds two frames. A budget worth 2.5 frames admits them and one worth 1.5 does not,
  // so the limit counts frames and not the four samples.
  auto within = wav::decode(wav_of(fmt_body(1, 2, 48000, 16), i16({1, 2, 3, 4})), 2.5 / 48000);
  ASSERT_TRUE(within);
  EXPECT_FALSE(wav::decode(wav_of(fmt_body(1, 2, 48000, 16), i16({1, 2, 3, 4})), 1.5 / 48000));
}
