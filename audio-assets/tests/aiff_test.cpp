/*
 * Checks the AIFF reader by building small FORM images in memory, passing them to `parse`, and
 * comparing the error or the decoded samples exactly. The tests go from refusals through sample
 * conversion, the ten-byte sample rate, chunk walking and the sample budget to files written by
 * sox and ffmpeg. `parse` takes a view of bytes and returns a `Wav` that owns its samples, so
 * images built as temporaries inside the call are fine. The last test runs external tools through
 * the shell and fails where they cannot run.
 */
#include "audio-assets/src/aiff.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "test-support/src/audio_file_bytes.h"
#include "test-support/src/signals.h"
#include "test-support/src/temp_folder.h"

namespace vorn_audio_assets::aiff {
namespace {

namespace fs = std::filesystem;
namespace test = vorn_test;

using test::Bytes;
using test::aiff_chunk;
using test::Comm;
using test::comm_chunk;
using test::form;
using test::ssnd_chunk;

struct Case {
  const char* name;
  // A string with its own length, because the images contain zero bytes.
  std::string bytes;
  std::string message;
};

TEST(AiffParse, RefusesEveryBrokenFileWithItsSentence) {
  // Four zero bytes serve as sound where the defect lies elsewhere. Used directly as an SSND
  // payload they are the defect, being shorter than the offset and block size fields (8 bytes)
  // that precede the samples.
  const std::string sound(4, '\0');
  // The explicit length 11 keeps the zero bytes of the first literal, where a plain C string would
  // end after "FORM". The COMM case that declares 18 bytes but holds 10 is refused, unlike a cut
  // SSND chunk, whose remaining sound is still read. In the last case each byte that is not valid
  // text appears in the message as U+FFFD, the three bytes EF BF BD.
  const std::vector<Case> cases = {
      {"eleven bytes", std::string("FORM\0\0\0\0AIF", 11), "not an AIFF file (no FORM header)"},
      {"RIFF", test::wav_file({}, sound), "not an AIFF file (no FORM header)"},
      {"FORM of WAVE", form("WAVE", comm_chunk({})), "FORM file is neither AIFF nor AIFF-C"},
      {"under 20 bytes", form("AIFF", "COMM"), "AIFF file has no COMM chunk"},
      {"COMM of 16 bytes", form("AIFF", aiff_chunk("COMM", std::string(16, '\0')) + ssnd_chunk(sound)),
       "AIFF COMM chunk is too short"},
      {"COMM cut by the end of the file", form("AIFF", Bytes{}.text("COMM").be(18, 4).zeros(10).data),
       "AIFF COMM chunk is too short"},
      {"AIFF-C COMM without its type", form("AIFC", comm_chunk({}) + ssnd_chunk(sound)), "AIFF-C COMM chunk is too short"},
      {"SSND of 4 bytes", form("AIFF", comm_chunk({}) + aiff_chunk("SSND", sound)), "AIFF SSND chunk is too short"},
      {"no COMM", form("AIFF", ssnd_chunk(sound)), "AIFF file has no COMM chunk"},
      {"no SSND", form("AIFF", comm_chunk({})), "AIFF file has no SSND chunk"},
      {"0 channels", form("AIFF", comm_chunk({0}) + ssnd_chunk(sound)), "AIFF file has 0 channels"},
      {"33 channels", form("AIFF", comm_chunk({33}) + ssnd_chunk(sound)), "AIFF file has 33 channels"},
      {"7999.5 Hz", form("AIFF", comm_chunk({1, 16, 7999.5}) + ssnd_chunk(sound)),
       "AIFF sample rate 7999.5 Hz is outside 8-384 kHz"},
      {"384001 Hz", form("AIFF", comm_chunk({1, 16, 384001}) + ssnd_chunk(sound)),
       "AIFF sample rate 384001 Hz is outside 8-384 kHz"},
      {"0 Hz", form("AIFF", comm_chunk({1, 16, 0}) + ssnd_chunk(sound)), "AIFF sample rate 0 Hz is outside 8-384 kHz"},
      {"sowt at 8 bits", form("AIFC", comm_chunk({1, 8, 44100, "sowt"}) + ssnd_chunk(sound)),
       "AIFF-C compression 'sowt' at 8 bits is not read; use uncompressed AIFF"},
      {"plain AIFF at 12 bits", form("AIFF", comm_chunk({1, 12}) + ssnd_chunk(sound)),
       "AIFF-C compression 'NONE' at 12 bits is not read; use uncompressed AIFF"},
      {"raw at 16 bits", form("AIFC", comm_chunk({1, 16, 44100, "raw "}) + ssnd_chunk(sound)),
       "AIFF-C compression 'raw ' at 16 bits is not read; use uncompressed AIFF"},
      {"ulaw", form("AIFC", comm_chunk({1, 16, 44100, "ulaw"}) + ssnd_chunk(sound)),
       "AIFF-C compression 'ulaw' at 16 bits is not read; use uncompressed AIFF"},
      {"a type that is not text", form("AIFC", comm_chunk({1, 16, 44100, "ab\xff\xfe"}) + ssnd_chunk(sound)),
       "AIFF-C compression 'ab\xEF\xBF\xBD\xEF\xBF\xBD' at 16 bits is not read; use uncompressed AIFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(wav::bytes_of(c.bytes));
    // Must stop the test here, since `error()` may only be read when there is no value. The
    // streamed frame count is evaluated only on failure, when a value does exist.
    ASSERT_FALSE(got.has_value()) << "frames " << got->frames;
    // Compares both flags as well as the sentence: none of these files counts as incomplete or
    // over budget, not even the one cut inside its COMM chunk.
    EXPECT_EQ(got.error(), (wav::WavError{c.message, false, false}));
  }
}

std::vector<float> decode(const std::string& file) {
  auto wav = parse(wav::bytes_of(file));
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. After a failure the empty list makes the caller's comparison fail too.
  EXPECT_TRUE(wav.has_value()) << wav.error().message;
  return wav ? wav->samples : std::vector<float>{};
}

TEST(AiffParse, ConvertsEveryLayout) {
  const auto f32 = [](float v) { return Bytes{}.be(std::bit_cast<std::uint32_t>(v), 4).data; };
  const auto f64 = [](double v) { return Bytes{}.be(std::bit_cast<std::uint64_t>(v), 8).data; };
  const float inf = std::numeric_limits<float>::infinity();
  // Integers are divided by 2^(bits-1), so 0x80 is -128/128 = -1 and 0x7F is 127/128. These
  // quotients are exact in a float, which allows plain equality.
  EXPECT_EQ(decode(form("AIFF", comm_chunk({1, 8}) + ssnd_chunk(Bytes{}.raw({0x80, 0x7F, 0}).data))),
            (std::vector<float>{-1.0f, 127.0f / 128, 0.0f}));
  // "raw " bytes are unsigned and centred on 128: 0 gives -1, 128 gives 0 and 255 gives 127/128.
  EXPECT_EQ(decode(form("AIFC", comm_chunk({1, 8, 44100, "raw "}) + ssnd_chunk(Bytes{}.raw({0, 128, 255}).data))),
            (std::vector<float>{-1.0f, 0.0f, 127.0f / 128}));
  EXPECT_EQ(decode(form("AIFC", comm_chunk({1, 16, 44100, "twos"}) + ssnd_chunk(Bytes{}.be(0x8000, 2).be(1, 2).data))),
            (std::vector<float>{-1.0f, 1.0f / 32768}));
  EXPECT_EQ(decode(form("AIFC", comm_chunk({1, 24, 44100, "sowt"}) + ssnd_chunk(Bytes{}.le(0x800000, 3).le(2, 3).data))),
            (std::vector<float>{-1.0f, 2.0f / 8388608}));
  // 0x7FFFFFFF / 2^31 lies just under 1, but a float has 24 significant bits, so it rounds to
  // exactly 1.
  EXPECT_EQ(decode(form("AIFF", comm_chunk({1, 32}) + ssnd_chunk(Bytes{}.be(0x80000000u, 4).be(0x7FFFFFFFu, 4).data))),
            (std::vector<float>{-1.0f, 1.0f}));
  // The bits field is ignored for floats.
  EXPECT_EQ(decode(form("AIFC", comm_chunk({1, 0, 44100, "FL32"}) + ssnd_chunk(f32(0.5f) + f32(inf) + f32(-0.25f)))),
            (std::vector<float>{0.5f, 0.0f, -0.25f}));
  // 1e300 is finite as a double but beyond the range of a float, and it also reads as 0.
  EXPECT_EQ(decode(form("AIFC", comm_chunk({1, 7, 44100, "fl64"}) + ssnd_chunk(f64(0.1) + f64(1e300)))),
            (std::vector<float>{0.1f, 0.0f}));

  // 0xC000 is -16384 as a signed 16-bit value, and -16384/32768 = -0.5. The extra parentheses are
  // needed because the macro would otherwise split its arguments at the commas inside the braces.
  EXPECT_EQ((Layout{16, false, Encoding::BigEndian}.read(wav::bytes_of(Bytes{}.be(0xC000, 2).data))), -0.5f);
  EXPECT_EQ((Layout{16, false, Encoding::LittleEndian}.read(wav::bytes_of(Bytes{}.le(0xC000, 2).data))), -0.5f);
  EXPECT_EQ((Layout{8, true, Encoding::BigEndian}.read(wav::bytes_of(Bytes{}.raw({192}).data))), 0.5f);
  EXPECT_EQ((Layout{32, false, Encoding::Float32}.bytes()), 4u);
  EXPECT_EQ((Layout{64, false, Encoding::Float64}.bytes()), 8u);
}

TEST(AiffExtended, WholeRatesWriteAsTheReaderReadsThem) {
  using B = std::array<std::uint8_t, 10>;
  // 48000 is 0xBB80, whose highest set bit is bit 15, so the exponent field is 16383 + 15 = 0x400E
  // and the significand starts with BB 80.
  EXPECT_EQ(extended_rate(48000), (B{0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(extended_rate(44100), (B{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}));
  // Zero has no leading one bit to normalise, so it is stored as ten zero bytes.
  EXPECT_EQ(extended_rate(0), B{});
  // Runs from a single set bit to all 32 bits set. Several rates lie outside the 8-384 kHz that
  // `parse` accepts, so `extended` is called directly.
  for (const std::uint32_t rate : {1u, 2u, 8000u, 22050u, 96000u, 192000u, 1048575u, 0xFFFFFFFFu}) {
    const B bytes = extended_rate(rate);
    EXPECT_EQ(extended(bytes.data()), static_cast<double>(rate)) << rate;
    EXPECT_NE(bytes[2] & 0x80, 0) << rate;  // the integer bit is explicit
  }
}

TEST(AiffParse, ChunksAndFramesAsStored) {
  // 44100 Hz as sox writes it; a rate of 8000.5 rounds half away from zero.
  const std::string rate_44100 = Bytes{}.raw({0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}).data;
  EXPECT_EQ(extended(wav::bytes_of(rate_44100).data()), 44100.0);
  // 8000.5 tells the rounding rules apart: rounding half to even would give 8000.
  auto half = parse(wav::bytes_of(form("AIFF", comm_chunk({1, 16, 8000.5}) + ssnd_chunk(std::string(2, '\0')))));
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->sample_rate, 8001u);

  // A later COMM replaces the earlier one; the SSND offset field skips bytes;
  // a partial frame is dropped.
  const std::string sound = Bytes{}.be(1, 2).be(2, 2).be(3, 2).be(4, 2).be(5, 2).data;
  // The one-byte ANNO payload has an odd size, so the walk must allow for its pad byte to reach
  // the second COMM. Ten bytes of sound at 4 bytes per stereo frame make 2 frames, and the fifth
  // sample is dropped.
  auto wav = parse(wav::bytes_of(form("AIFF", comm_chunk({1, 16, 96000}) + aiff_chunk("ANNO", "x") +
                                                comm_chunk({2, 16, 48000}) + ssnd_chunk(sound, 6))));
  ASSERT_TRUE(wav.has_value()) << wav.error().message;
  EXPECT_EQ(wav->channels, 2);
  EXPECT_EQ(wav->sample_rate, 48000u);
  EXPECT_EQ(wav->frames, 2u);
  const float s = 1.0f / 32768;
  EXPECT_EQ(wav->samples, (std::vector<float>{1 * s, 2 * s, 3 * s, 4 * s}));

  // An SSND chunk whose size runs past the end gives the bytes present.
  const std::string declared = Bytes{}.text("SSND").be(1000, 4).be(0, 4).be(0, 4).be(7, 2).be(8, 2).data;
  EXPECT_EQ(decode(form("AIFF", comm_chunk({}) + declared)), (std::vector<float>{7 * s, 8 * s}));
  // A chunk size near 2^32 ends the walk instead of wrapping.
  const std::string huge = Bytes{}.text("ANNO").be(0xFFFFFFFFu, 4).data;
  EXPECT_EQ(decode(form("AIFF", comm_chunk({}) + ssnd_chunk(Bytes{}.be(9, 2).data) + huge)),
            (std::vector<float>{9 * s}));
}

TEST(AiffParse, BudgetRefusesBeforeAllocating) {
  // 40 bytes at 4 bytes per frame are 10 frames, or 20 samples over both channels. The budget
  // counts samples, not frames, and is inclusive: 19 refuses, 20 passes.
  const std::string file = form("AIFF", comm_chunk({2, 16}) + ssnd_chunk(std::string(40, '\0')));
  auto got = parse(wav::bytes_of(file), 19);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (wav::WavError{"AIFF file holds 20 samples; at most 19 are read", false, true}));
  EXPECT_TRUE(parse(wav::bytes_of(file), 20).has_value());
}

struct ToolCase {
  const char* name;
  const char* make;  // {src}: a 24-bit stereo WAV made by sox; {out}
};

TEST(AiffFixtures, SamplesEqualSoxDecodingAndCutCopiesDecodeWhatTheyHold) {
  test::TempFolder folder;
  const auto src = folder / "src.wav";
  // A different tone in each channel makes swapped or duplicated channels show up. `-D` turns off
  // sox's dither, so no random noise is added.
  ASSERT_TRUE(test::shell("sox -D -r 44100 -c 2 -n -b 24 " + test::quoted(src) + " synth 0.3 sine 440 sine 661 gain -3"));
  const std::vector<ToolCase> cases = {
      {"sox AIFF 16", "sox -D {src} -b 16 {out}"},
      {"sox AIFF 24", "sox -D {src} -b 24 {out}"},
      {"ffmpeg AIFF 8", "ffmpeg -v error -y -i {src} -c:a pcm_s8 -f aiff {out}"},
      {"ffmpeg AIFF 32", "ffmpeg -v error -y -i {src} -c:a pcm_s32be -f aiff {out}"},
      {"ffmpeg AIFF-C sowt", "ffmpeg -v error -y -i {src} -c:a pcm_s16le -f aiff {out}"},
      {"ffmpeg AIFF-C fl32", "ffmpeg -v error -y -i {src} -c:a pcm_f32be -f aiff {out}"},
      {"ffmpeg AIFF-C fl64", "ffmpeg -v error -y -i {src} -c:a pcm_f64be -f aiff {out}"},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = folder / "x.aiff";
    std::string command = c.make;
    // Each template must contain both placeholders, since `replace` throws when `find` returns
    // npos. Both are five characters long.
    command.replace(command.find("{src}"), 5, test::quoted(src));
    command.replace(command.find("{out}"), 5, test::quoted(out));
    ASSERT_TRUE(test::shell(command));
    // The reference is sox's reading of the converted file, not of the source, because going down
    // to 8 or 16 bits changes the samples.
    const std::vector<float> want = test::sox_floats(out, folder / "dump.f32");
    const std::string bytes = test::read_file(out);
    auto wav = parse(wav::bytes_of(bytes));
    ASSERT_TRUE(wav.has_value()) << wav.error().message;
    EXPECT_EQ(wav->sample_rate, 44100u);
    EXPECT_EQ(wav->channels, 2);
    EXPECT_EQ(wav->frames * 2, want.size());
    EXPECT_EQ(vorn_test::first_difference<float>(wav->samples, want), std::nullopt);

    // A copy cut in the middle of its sound: the frames it holds, no error.
    const auto part = folder / "part.aiff";
    // Cutting leaves the sizes in the headers as they were, so the SSND chunk now claims more than
    // the file holds.
    ASSERT_TRUE(test::shell("head -c " + std::to_string(bytes.size() / 2) + " " + test::quoted(out) + " > " +
                            test::quoted(part)));
    auto cut = parse(wav::bytes_of(test::read_file(part)));
    ASSERT_TRUE(cut.has_value()) << cut.error().message;
    EXPECT_GT(cut->frames, 0u);
    EXPECT_LT(cut->frames, wav->frames);
    // The cut copy must decode to an exact prefix of the whole file's samples.
    EXPECT_EQ(vorn_test::first_difference<float>(cut->samples, std::span<const float>(wav->samples).first(cut->samples.size())),
              std::nullopt);
  }
}

}  // namespace
}  // namespace vorn_audio_assets::aiff
