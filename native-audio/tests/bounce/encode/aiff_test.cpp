/*
 * Checks the AIFF writer byte by byte against a hand-built header, then against a WAV file of the
 * same frames and against ffprobe and soxi. The header is 54 bytes and each stereo 24-bit frame
 * adds 6, which is the sum behind the sizes tested here.
 */
#include "native-audio/src/bounce/encode/aiff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-audio/tests/bounce/writers.h"
#include "test-support/src/temp_folder.h"

namespace {

using vorn_native_audio::bounce::encode::AiffFile;
using vorn_test::output_of;
using vorn_test::quoted;
using vorn_test::read_file;
using vorn_test::TempFolder;
namespace writers = vorn_test::writers;

// The cast to an unsigned byte matters where char is signed: a byte of 0x80 or more would
// otherwise be sign-extended and overwrite the higher bits.
std::uint32_t be32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

TEST(AiffFile, AnEmptyFileIsItsHeaderWithTheRateAsAnExtendedNumber) {
  TempFolder dir;
  ASSERT_TRUE(writers::write_aiff(dir / "e.aiff", {}, 48000, {}));
  const std::string bytes = read_file(dir / "e.aiff");
  // Lengths are given because the literals contain zero bytes: 28 + 10 + 16 = 54. The FORM size
  // 0x2E is 46, the file less its first 8 bytes. The literal is split after \x2E because the A of
  // AIFF would be read as another hex digit. In the rate, exponent 0x400E less 16383 is 15, which
  // makes the leading 0xBB80 stand for 48000.
  const std::string expected = std::string("FORM\0\0\0\x2E" "AIFFCOMM\0\0\0\x12\0\x02\0\0\0\0\0\x18", 28) +
                               std::string("\x40\x0E\xBB\x80\0\0\0\0\0\0", 10) +
                               std::string("SSND\0\0\0\x08\0\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(bytes, expected);
  const auto head = AiffFile::header(44100, 2);
  EXPECT_EQ(std::string(head.begin() + 28, head.begin() + 38), std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10));
  EXPECT_EQ(be32(std::string(head.begin(), head.end()), 4), 46u + 12u);
}

TEST(AiffFile, HoldsTheWavFilesValuesInTheOtherByteOrderAndToolsReadIt) {
  TempFolder dir;
  for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    const auto frames = writers::music(rate / 3 + 11, rate);
    const auto aiff = dir / ("t" + std::to_string(rate) + ".aiff");
    const auto wav = dir / ("t" + std::to_string(rate) + ".wav");
    ASSERT_TRUE(writers::write_aiff(aiff, frames, rate, {100, 4096}));
    ASSERT_TRUE(writers::write_wav(wav, frames, false, rate, {}));
    const std::string a = read_file(aiff);
    ASSERT_EQ(a.size(), 54u + frames.size() * 6);
    // Offset 4 is the FORM size, 22 the frame count in COMM and 42 the SSND size, which counts 8
    // bytes of its own fields before the samples at 54.
    EXPECT_EQ(be32(a, 4), frames.size() * 6 + 46);
    EXPECT_EQ(be32(a, 22), frames.size());
    EXPECT_EQ(be32(a, 42), frames.size() * 6 + 8);
    EXPECT_EQ(writers::int24_values(a, 54, true), writers::wav24_values(read_file(wav)));
    EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                        quoted(aiff)),
              "pcm_s24be," + std::to_string(rate) + ",2\n");
    EXPECT_EQ(output_of("soxi -r " + quoted(aiff)), std::to_string(rate) + "\n");
    EXPECT_EQ(output_of("soxi -s " + quoted(aiff)), std::to_string(frames.size()) + "\n");
  }
}

TEST(AiffFile, TheLimitIsTheWavFilesFrameCount) {
  EXPECT_EQ(vorn_native_audio::bounce::encode::aiff_max_frames, 715827873u);
  // The FORM size of the largest file still fits 32 bits.
  const auto head = AiffFile::header(48000, 715827873);
  // 715827873 * 6 + 46 is 4294967284, 11 below the largest 32-bit value, so the unsigned
  // arithmetic here does not wrap either.
  EXPECT_EQ(be32(std::string(head.begin(), head.end()), 4), 715827873u * 6u + 46u);
  EXPECT_TRUE(vorn_native_audio::bounce::wav::WavFile::header(false, 48000, 715827873));
}

}  // namespace
