/*
 * Checks the 24-bit dither and the WAV writer built on it, from single samples up to whole files
 * read by outside tools. `Dither` carries a random state that moves on with each sample, so its
 * output depends on the order of the calls: left before right, frame after frame, from the same
 * seed. The file tests use this by running a new `Dither` beside the writer and comparing values
 * one by one. The float form skips the dither and keeps the samples' bits, which is why the tests
 * often run once per form, with a 44-byte header for 24-bit and a 56-byte one for float.
 */
#include "native-audio/src/bounce/wav.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "native-audio/tests/bounce/writers.h"
#include "test-support/src/temp_folder.h"

namespace {

using vorn_base::Frame;
using vorn_native_audio::bounce::File;
using vorn_native_audio::bounce::wav::Dither;
using vorn_native_audio::bounce::wav::WavFile;
using vorn_test::output_of;
using vorn_test::quoted;
using vorn_test::read_file;
using vorn_test::TempFolder;
namespace writers = vorn_test::writers;

// Builds the value from the highest byte down: 44 AC 00 00 gives 0xAC44, which is 44100. The cast
// matters because `char` may be signed, and 0xAC would then spread ones over the upper bits. The
// caller makes sure that four bytes exist at `at`.
std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

TEST(Dither, TheFirstDrawsAndTheLimitsOfOneSample) {
  // Silence from a new dither, worked out by hand from the two Mulberry32
  // words seed + 0x6D2B79F5 and seed + 0xDA56F3EA: u1 − u2 = 0.66 rounds to 1.
  Dither silence;
  std::vector<std::int32_t> values;
  for (int i = 0; i < 12; ++i) values.push_back(silence.quantize(0.0f));
  EXPECT_EQ(values, (std::vector<std::int32_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0}));
  // A sample takes two draws of 0x6D2B79F5 each, so the state moves by 0xDA56F3EA per sample,
  // wrapping at 32 bits.
  EXPECT_EQ(silence.state, Dither::seed + 12u * 0xDA56F3EAu);

  Dither d;
  // The first draw adds 0.66 as it did for silence, which would round to 8388608, one more than 24
  // bits can hold; the clamp brings it back.
  EXPECT_EQ(d.quantize(1.0f), 8388607);
  EXPECT_EQ(d.quantize(-1.0f), -8388607);
  EXPECT_EQ(d.quantize(0.5f), 4194304);
  // With a fixed number of draws per sample, the noise a sample gets depends on its position and
  // not on the values before it.
  const std::uint32_t before_nan = d.state;
  EXPECT_EQ(d.quantize(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_NE(d.state, before_nan);  // a NaN still takes its draws

  // Over many draws: ±1.0 and beyond stay inside the 24-bit range, silence
  // within one step.
  Dither many;
  // Odd rounds use exactly ±1.0, even ones 5.0 and minus infinity, so the clamp is tried at the
  // edge and far beyond it.
  for (int i = 0; i < 20000; ++i) {
    const std::int32_t top = many.quantize(i % 2 ? 1.0f : 5.0f);
    const std::int32_t bottom = many.quantize(i % 2 ? -1.0f : -std::numeric_limits<float>::infinity());
    const std::int32_t zero = many.quantize(0.0f);
    // Noise of less than one step around 8388607 could round to 8388606, 8388607 or 8388608, and
    // the clamp removes the last. Below, all three neighbours of -8388607 fit, as 24 bits reach
    // down to -8388608.
    ASSERT_TRUE(top == 8388606 || top == 8388607) << top;
    ASSERT_TRUE(bottom >= -8388608 && bottom <= -8388606) << bottom;
    ASSERT_TRUE(zero >= -1 && zero <= 1) << zero;
  }
}

TEST(Dither, ManyAtATimeGivesTheValuesOfOneAtATime) {
  // Samples of every magnitude and the awkward ones: NaN, infinities, ±0,
  // subnormals, just inside and beyond ±1, and random bit patterns.
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Frame> frames = {{std::numeric_limits<float>::quiet_NaN(), inf},
                               {-inf, -0.0f},
                               {0.0f, std::numeric_limits<float>::denorm_min()},
                               {1.0f, -1.0f},
                               {std::nextafter(1.0f, 2.0f), std::nextafter(-1.0f, 0.0f)},
                               {1e-30f, -1e-7f},
                               {0.5f / 8388607.0f, 1.5f / 8388607.0f}};
  // A fixed start makes the sequence the same on each run, so a failure can be repeated.
  std::uint32_t bits = 12345;
  auto next = [&bits] {
    bits = bits * 1664525u + 1013904223u;
    return bits;
  };
  // The longest case uses 1023 + 1024 + 1025 = 3072 frames, so 3100 covers each of them.
  while (frames.size() < 3100) {
    // Braces evaluate from left to right, which keeps the order of the two draws defined.
    Frame f{std::bit_cast<float>(next()), std::bit_cast<float>(next())};
    // Random bit patterns seldom land in the audible range, so every third frame gets a left value
    // spread evenly over -1 to 1 and keeps a random pattern on the right.
    if (frames.size() % 3 == 0) f = {static_cast<float>(static_cast<std::int32_t>(next())) / 2147483648.0f, f.left};
    frames.push_back(f);
  }
  struct Case {
    std::uint32_t state;
    std::vector<std::size_t> slices;  // the calls' frame counts, in order
  };
  const std::vector<Case> cases = {
      {Dither::seed, {0, 1, 2, 3, 4, 5, 7}},
      {Dither::seed, {1023, 1024, 1025}},
      {Dither::seed, {2100}},
      {0xFFFFFFF0u, {9, 3, 1}},  // the state wraps within a call
  };
  for (const Case& c : cases) {
    Dither one{c.state};
    Dither many{c.state};
    std::size_t at = 0;
    for (const std::size_t n : c.slices) {
      SCOPED_TRACE(testing::Message() << "state " << c.state << ", " << n << " frames from " << at);
      // One slot more than the frames need, filled with 77, shows a write past the end. With n = 0
      // it is the whole buffer.
      std::vector<std::int32_t> got(2 * n + 1, 77);
      many.quantize(vorn_base::ConstFrames(frames.data() + at, n), got.data());
      EXPECT_EQ(got.back(), 77);  // nothing past the frames
      got.pop_back();
      std::vector<std::int32_t> expected;
      for (std::size_t i = at; i < at + n; ++i) {
        expected.push_back(one.quantize(frames[i].left));
        expected.push_back(one.quantize(frames[i].right));
      }
      ASSERT_EQ(got, expected);
      // Equal values alone would not prove equal states, and the next slice goes on from this one.
      ASSERT_EQ(many.state, one.state);
      at += n;
    }
  }
}

TEST(WavFile, EmptyFilesHoldOnlyTheirHeader) {
  TempFolder dir;
  for (const bool is_float : {false, true}) {
    SCOPED_TRACE(is_float ? "float" : "24-bit");
    const auto path = dir / (is_float ? "f.wav" : "i.wav");
    ASSERT_TRUE(writers::write_wav(path, {}, is_float, 48000, {}));
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), is_float ? 56u : 44u);
    // The RIFF size leaves out its own eight leading bytes: 56 - 8 = 48 and 44 - 8 = 36.
    EXPECT_EQ(le32(bytes, 4), is_float ? 48u : 36u);
    EXPECT_EQ(le32(bytes, bytes.size() - 4), 0u);
    if (is_float) {
      EXPECT_EQ(le32(bytes, 44), 0u);  // the fact chunk's frame count
    }
  }
  // The 24-bit header byte for byte.
  const auto head = WavFile::header(false, 44100, 10);
  ASSERT_TRUE(head);
  // Ten frames of 6 bytes give a data size of 60 and a RIFF size of 60 + 36 = 96. The rate 44100
  // is 0xAC44, and the byte rate 44100 × 6 = 264600 is 0x040998, both stored low byte first.
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 96, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0,
      0x44, 0xAC, 0, 0, 0x98, 0x09, 0x04, 0, 6, 0, 24, 0, 'd', 'a', 't', 'a', 60, 0, 0, 0};
  EXPECT_EQ(*head, expected);
}

// The last accepted counts hold 4294967238 and 4294967232 data bytes. In both forms 56 more bytes
// still fit in 32 bits there, and one further frame breaks that. The huge count is 2^61 + 1, whose
// product with 8 would wrap to 8 in 64 bits and look tiny.
TEST(WavFile, TheLimitsFallWhereTheRiffSizeStillFits) {
  EXPECT_TRUE(WavFile::header(false, 48000, 715827873));
  EXPECT_EQ(WavFile::header(false, 48000, 715827874).error(), "The song is too long for a WAV file.");
  EXPECT_TRUE(WavFile::header(true, 48000, 536870904));
  EXPECT_EQ(WavFile::header(true, 48000, 536870905).error(), "The song is too long for a WAV file.");
  // No overflow of frames × 8 lets a huge count through.
  EXPECT_FALSE(WavFile::header(true, 48000, (std::uint64_t{1} << 61) + 1));
  const auto last = WavFile::header(false, 48000, 715827873);
  EXPECT_EQ(le32(std::string(last->begin(), last->end()), 4), 715827873u * 6u + 36u);
}

TEST(WavFile, SamplesAreDitheredOrCopiedAndSlicingChangesNoByte) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Frame> frames = writers::music(5000, 48000);
  // Frame 10 becomes values 20 and 21, and frame 11 starts at value 22; the checks on single
  // values below rely on these places.
  frames[10] = {nan, 2.5f};
  frames[11] = {-7.0f, 0.0f};
  TempFolder dir;
  ASSERT_TRUE(writers::write_wav(dir / "whole.wav", frames, false, 48000, {}));
  // The lengths are taken in turn: 1, 7, 4096, 3, 1, 7 and then the 885 frames that are left.
  ASSERT_TRUE(writers::write_wav(dir / "sliced.wav", frames, false, 48000, {1, 7, 4096, 3}));
  ASSERT_TRUE(writers::write_wav(dir / "float.wav", frames, true, 48000, {1, 999}));
  const std::string whole = read_file(dir / "whole.wav");
  EXPECT_EQ(read_file(dir / "sliced.wav"), whole);
  ASSERT_EQ(whole.size(), 44u + 5000 * 6);

  // The 24-bit values are the dither's, in order, left before right.
  Dither d;
  const auto values = writers::wav24_values(whole);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(values[2 * i], d.quantize(frames[i].left)) << "frame " << i;
    ASSERT_EQ(values[2 * i + 1], d.quantize(frames[i].right)) << "frame " << i;
  }
  EXPECT_EQ(values[20], 0);          // NaN
  EXPECT_GE(values[21], 8388606);    // clamped from 2.5
  EXPECT_LE(values[22], -8388606);   // clamped from −7

  // Float keeps every sample's bits, NaN and beyond ±1 included.
  const std::string f = read_file(dir / "float.wav");
  ASSERT_EQ(f.size(), 56u + 5000 * 8);
  // Compared as bytes because a NaN is not equal to itself. This needs a frame to be two packed
  // floats in the file's byte order.
  EXPECT_EQ(std::memcmp(f.data() + 56, frames.data(), frames.size() * 8), 0);
}

TEST(WavFile, SilenceIsDitheredWithinOneStepOrExactInFloat) {
  const std::vector<Frame> silence(10000);
  TempFolder dir;
  ASSERT_TRUE(writers::write_wav(dir / "i.wav", silence, false, 48000, {}));
  ASSERT_TRUE(writers::write_wav(dir / "f.wav", silence, true, 48000, {}));
  // Without this a writer that never dithered would pass too, since plain zeros are within one
  // step.
  bool any_nonzero = false;
  for (const std::int32_t v : writers::wav24_values(read_file(dir / "i.wav"))) {
    ASSERT_TRUE(v >= -1 && v <= 1) << v;
    any_nonzero = any_nonzero || v != 0;
  }
  EXPECT_TRUE(any_nonzero);
  const std::string f = read_file(dir / "f.wav");
  EXPECT_EQ(f.substr(56), std::string(10000 * 8, '\0'));
}

TEST(WavFile, PadToTheSameCountOnlyRewritesTheHeaderAndALongerOneAddsSilence) {
  TempFolder dir;
  for (const bool is_float : {false, true}) {
    SCOPED_TRACE(is_float ? "float" : "24-bit");
    const auto path = dir / "stem.wav";
    const auto frames = writers::music(1000, 44100);
    ASSERT_TRUE(writers::write_wav(path, frames, is_float, 44100, {}));
    const std::string before = read_file(path);
    ASSERT_TRUE(WavFile::pad_to(path, is_float, 44100, 1000));
    EXPECT_EQ(read_file(path), before);

    ASSERT_TRUE(WavFile::pad_to(path, is_float, 44100, 1500));
    const std::string after = read_file(path);
    const std::size_t head = is_float ? 56 : 44;
    const std::size_t align = is_float ? 8 : 6;
    ASSERT_EQ(after.size(), head + 1500 * align);
    EXPECT_EQ(after.substr(head, 1000 * align), before.substr(head));
    // The added part is plain zero bytes in both forms, without dither.
    EXPECT_EQ(after.substr(head + 1000 * align), std::string(500 * align, '\0'));
    const auto expected_head = WavFile::header(is_float, 44100, 1500);
    EXPECT_EQ(after.substr(0, head), std::string(expected_head->begin(), expected_head->end()));
    // `grep -x` wants the whole line to match, so 15000 would not pass for 1500.
    EXPECT_TRUE(vorn_test::shell("soxi -s " + quoted(path) + " | grep -qx 1500"));
    std::filesystem::remove(path);
  }
  EXPECT_EQ(WavFile::pad_to(dir / "missing.wav", false, 44100, 10).error(),
            "No such file or directory (os error 2)");
  // The same missing file now gives the length error, so the length is checked before the file is
  // opened.
  EXPECT_EQ(WavFile::pad_to(dir / "missing.wav", false, 48000, 715827874).error(),
            "The song is too long for a WAV file.");
}

TEST(WavFile, AWriteRefusedByTheDeviceGivesTheSystemsText) {
  // On Linux this device opens normally but answers writes with ENOSPC.
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto writer = WavFile::create(File(fd), false, 48000);
  ASSERT_TRUE(writer);
  // 200000 frames of 6 bytes are 1.2 million bytes, so the error has to show in `write` and cannot
  // wait for the finish.
  const std::vector<Frame> block(200000);  // more than the write buffer holds
  EXPECT_EQ(writer->write(block).error(), "No space left on device (os error 28)");
}

TEST(WavFile, ToolsReadBothFormsAtTheirRateAndLength) {
  TempFolder dir;
  for (const std::uint32_t rate : {8000u, 44100u, 192000u}) {
    for (const bool is_float : {false, true}) {
      SCOPED_TRACE(std::to_string(rate) + (is_float ? " float" : " 24-bit"));
      const auto path = dir / "t.wav";
      std::filesystem::remove(path);
      // Half a second plus 7 frames, 22057 at 44100, so the count is not a round part of the rate.
      ASSERT_TRUE(writers::write_wav(path, writers::music(rate / 2 + 7, rate), is_float, rate, {}));
      const std::string probe =
          output_of("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
                    quoted(path));
      EXPECT_EQ(probe, std::string(is_float ? "pcm_f32le," : "pcm_s24le,") + std::to_string(rate) + ",2\n");
      EXPECT_EQ(output_of("soxi -r " + quoted(path)), std::to_string(rate) + "\n");
      EXPECT_EQ(output_of("soxi -s " + quoted(path)), std::to_string(rate / 2 + 7) + "\n");
    }
  }
}

}  // namespace
