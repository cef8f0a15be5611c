/*
 * Exercises the MP3 library through its C functions, from its exported symbols to finished files.
 * Most tests go through one helper that acts as the caller: it encodes block by block, flushes,
 * then writes the tag frame over the start of the file. Many then compare whole files from
 * separate encoders byte for byte, which works because equal input gives equal output. The rest
 * hand the files to command-line tools (nm, readelf, lame, ffmpeg, ffprobe, mpg123, mp3val and
 * Python with mutagen), so those must be installed.
 */
#include "mp3/src/vorn_mp3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test-support/src/temp_folder.h"

namespace {

using vorn_test::output_of;
using vorn_test::quoted;
using vorn_test::shell;
using vorn_test::TempFolder;

// Lets a unique_ptr close the handle. The pointer skips its deleter when null, so a refused open
// can be held in it too.
struct Close {
  void operator()(vorn_mp3_encoder* handle) const { vorn_mp3_close(handle); }
};
using Encoder = std::unique_ptr<vorn_mp3_encoder, Close>;

// When used as a temporary in a call, the encoder lives until the full expression ends, so the raw
// handle from get() stays open for the whole of encode_file.
Encoder open_stereo(uint32_t rate) { return Encoder(vorn_mp3_open(rate, 2, 320)); }

// Equal arguments give equal samples, which the file comparisons need. The default amplitude is
// half of full scale.
std::vector<float> sine(uint32_t rate, std::size_t frames, double amplitude = 0.5, double hz = 440.0) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

// A whole stream as a caller writes it: the blocks, the flush, then the tag
// frame over the first bytes.
std::string encode_file(vorn_mp3_encoder* handle, const std::vector<float>& left, const float* right,
                        std::size_t block = 4096) {
  std::string file;
  // The header's bound of 1.25 * N + 7200 counts output frames, and 8 kHz input grows sixfold at
  // 48 kHz. A block of 4096 becomes 24576 frames, so 30720 + 7200 = 37920 bytes are enough.
  std::vector<uint8_t> out(static_cast<std::size_t>(1.25 * static_cast<double>(block) * 6) + 7200);
  for (std::size_t start = 0; start < left.size(); start += block) {
    // The last block may be short: 20000 frames make four blocks of 4096 and one of 3616.
    int32_t n = static_cast<int32_t>(std::min(block, left.size() - start));
    int32_t got = vorn_mp3_encode_float(handle, left.data() + start, right ? right + start : nullptr, n,
                                        out.data(), static_cast<int32_t>(out.size()));
    EXPECT_GE(got, 0) << "block at " << start;
    // A failed handle answers only its first failure from here on, so there is nothing more to
    // gather.
    if (got < 0) return file;
    file.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(got));
  }
  int32_t got = vorn_mp3_flush(handle, out.data(), static_cast<int32_t>(out.size()));
  EXPECT_GE(got, 0);
  if (got > 0) file.append(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(got));
  // The tag is fetched after the flush because it describes the finished stream. The encoder left
  // a frame of this length at the start of the file, so replacing it moves no audio.
  std::size_t length = vorn_mp3_lametag(handle, nullptr, 0);
  EXPECT_GT(length, 0u);
  std::vector<uint8_t> tag(length);
  EXPECT_EQ(vorn_mp3_lametag(handle, tag.data(), tag.size()), length);
  EXPECT_GE(file.size(), length);
  if (file.size() >= length) file.replace(0, length, reinterpret_cast<const char*>(tag.data()), length);
  return file;
}

TEST(Mp3Library, ExportsExactlyItsSevenEntryPointsAndLinksOnlyLame) {
  std::string defined = output_of("nm -D --defined-only " + quoted(VORN_MP3_LIBRARY) + " | awk '{print $3}'");
  std::istringstream names(defined);
  std::set<std::string> found;
  for (std::string name; names >> name;) found.insert(name);
  // Comparing whole sets also catches a symbol exported by accident, not just a missing one.
  EXPECT_EQ(found, (std::set<std::string>{"vorn_mp3_abi", "vorn_mp3_version", "vorn_mp3_open", "vorn_mp3_encode_float",
                                          "vorn_mp3_flush", "vorn_mp3_lametag", "vorn_mp3_close"}))
      << defined;
  std::string dynamic = output_of("readelf -d " + quoted(VORN_MP3_LIBRARY));
  EXPECT_NE(dynamic.find("Library soname: [libvorn_mp3.so]"), std::string::npos) << dynamic;
  EXPECT_NE(dynamic.find("Shared library: [libmp3lame.so.0]"), std::string::npos) << dynamic;
  std::istringstream lines(dynamic);
  for (std::string line; std::getline(lines, line);) {
    // Only the dependency lines are searched, because the library's own soname line contains
    // "vorn" as well.
    if (line.find("(NEEDED)") != std::string::npos) {
      EXPECT_EQ(line.find("vorn"), std::string::npos) << line;
    }
  }
}

TEST(Mp3Library, SpeaksAbiOneAndLamesOwnVersion) {
  EXPECT_EQ(vorn_mp3_abi(), 1);
  EXPECT_EQ(vorn_mp3_abi(), 1);
  std::string version = vorn_mp3_version();
  ASSERT_FALSE(version.empty());
  // The space after the version stops a shorter number from matching the beginning of a longer
  // one, such as 3.10 within 3.100.
  EXPECT_NE(output_of("lame --version").find("version " + version + " "), std::string::npos) << version;
}

TEST(Mp3Library, RefusesRatesChannelsAndBitRatesOutsideMpeg1Layer3) {
  struct Case {
    uint32_t rate, channels;
    int32_t kbps;
  };
  // Each case breaks one rule and keeps the other two: rates one step outside 8000..192000,
  // channel counts beside 1 and 2, and bit rates missing from the MPEG-1 Layer III list.
  for (Case c : {Case{7999, 2, 320}, Case{192001, 2, 320}, Case{0, 2, 320}, Case{44100, 0, 320}, Case{44100, 3, 320},
                 Case{44100, 2, 0}, Case{44100, 2, 33}, Case{44100, 2, 144}, Case{44100, 2, 384}, Case{44100, 2, -320}}) {
    EXPECT_EQ(vorn_mp3_open(c.rate, c.channels, c.kbps), nullptr) << c.rate << " Hz, " << c.channels << " channels, "
                                                                   << c.kbps << " kbit/s";
  }
  for (Case c : {Case{8000, 2, 320}, Case{192000, 2, 320}, Case{44100, 1, 32}, Case{48000, 2, 40}, Case{32000, 2, 256}}) {
    // Accepted handles are wrapped so that each is closed at the end of its statement; the refused
    // ones above are null and need no closing.
    EXPECT_NE(Encoder(vorn_mp3_open(c.rate, c.channels, c.kbps)), nullptr)
        << c.rate << " Hz, " << c.channels << " channels, " << c.kbps << " kbit/s";
  }
}

TEST(Mp3Library, BadArgumentsAnswerMinusThreeAndLeaveTheStreamWhole) {
  Encoder encoder = open_stereo(44100);
  std::vector<float> samples = sine(44100, 4096);
  // The header's bound for 4096 frames at an unchanged rate: 1.25 * 4096 + 7200 = 12320.
  std::vector<uint8_t> out(12320);
  const float* l = samples.data();
  int32_t size = static_cast<int32_t>(out.size());
  // Arguments are checked before the stored failure is read, and -3 is never stored. That is why
  // these calls leave the encoder usable, unlike a failed encode.
  EXPECT_EQ(vorn_mp3_encode_float(nullptr, l, l, 4096, out.data(), size), -3);
  EXPECT_EQ(vorn_mp3_encode_float(encoder.get(), nullptr, l, 4096, out.data(), size), -3);
  EXPECT_EQ(vorn_mp3_encode_float(encoder.get(), l, l, 4096, nullptr, size), -3);
  EXPECT_EQ(vorn_mp3_encode_float(encoder.get(), l, l, -1, out.data(), size), -3);
  EXPECT_EQ(vorn_mp3_encode_float(encoder.get(), l, l, 4096, out.data(), -1), -3);
  EXPECT_EQ(vorn_mp3_flush(nullptr, out.data(), size), -3);
  EXPECT_EQ(vorn_mp3_flush(encoder.get(), nullptr, size), -3);
  EXPECT_EQ(vorn_mp3_flush(encoder.get(), out.data(), -1), -3);
  // Zero frames with valid pointers is a legal call that yields no bytes, not a bad argument.
  EXPECT_EQ(vorn_mp3_encode_float(encoder.get(), l, l, 0, out.data(), size), 0);
  vorn_mp3_close(nullptr);

  // The refusals changed nothing: the same samples give the same file as on
  // a fresh encoder.
  std::string after = encode_file(encoder.get(), samples, samples.data());
  EXPECT_EQ(after, encode_file(open_stereo(44100).get(), samples, samples.data()));
}

TEST(Mp3Library, TagFrameIsCopiedOnlyIntoABufferThatHoldsIt) {
  EXPECT_EQ(vorn_mp3_lametag(nullptr, nullptr, 0), 0u);
  uint8_t some[4] = {};
  EXPECT_EQ(vorn_mp3_lametag(nullptr, some, sizeof some), 0u);

  Encoder encoder = open_stereo(48000);
  std::vector<float> samples = sine(48000, 48000);
  std::string file = encode_file(encoder.get(), samples, nullptr);
  std::size_t length = vorn_mp3_lametag(encoder.get(), nullptr, 0);
  ASSERT_GT(length, 0u);
  // One byte too short: the length is still answered, and the untouched fill pattern shows that
  // not even part of the tag was copied.
  std::vector<uint8_t> short_buffer(length - 1, 0xA5);
  EXPECT_EQ(vorn_mp3_lametag(encoder.get(), short_buffer.data(), short_buffer.size()), length);
  EXPECT_EQ(short_buffer, std::vector<uint8_t>(length - 1, 0xA5));
  // Ten spare bytes show that a larger buffer is filled only up to the tag's length.
  std::vector<uint8_t> tag(length + 10, 0xA5);
  EXPECT_EQ(vorn_mp3_lametag(encoder.get(), tag.data(), tag.size()), length);
  // The tag was already read once inside encode_file, so this also shows that reading it again
  // gives the same bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag.data()), length), file.substr(0, length));
  EXPECT_EQ(tag[length], 0xA5);
}

TEST(Mp3Library, OneListFeedsBothChannelsAndMonoIgnoresTheRight) {
  std::vector<float> left = sine(44100, 20000, 0.5, 440.0);
  std::vector<float> other = sine(44100, 20000, 0.3, 1234.0);
  // Stereo with no right list is stereo with the left list given twice.
  EXPECT_EQ(encode_file(open_stereo(44100).get(), left, nullptr),
            encode_file(open_stereo(44100).get(), left, left.data()));
  // The counter-check: a different right list must change the file, or the equality above would
  // also hold for a library that ignored that list.
  EXPECT_NE(encode_file(open_stereo(44100).get(), left, other.data()),
            encode_file(open_stereo(44100).get(), left, left.data()));
  Encoder a(vorn_mp3_open(44100, 1, 128));
  Encoder b(vorn_mp3_open(44100, 1, 128));
  // For a mono encoder the library puts the left list in place of the right one, so the 1234 Hz
  // tone must leave no trace.
  EXPECT_EQ(encode_file(a.get(), left, other.data()), encode_file(b.get(), left, nullptr));
}

// Python's mutagen reads the tag frame at byte 0: the stream's length in
// seconds and the encoder's start delay.
std::string lame_tag_of(const std::filesystem::path& file) {
  // The script stands in single quotes for the shell, so its own strings use double quotes. The
  // encoder name and version print as two words, and callers read the fields separated by spaces.
  return output_of(
      "/usr/bin/python3 -c 'import sys\n"
      "from mutagen.mp3 import MP3\n"
      "from mutagen.mp3._util import XingHeader\n"
      "info = MP3(sys.argv[1]).info\n"
      "f = open(sys.argv[1], \"rb\"); f.seek(XingHeader.get_offset(info))\n"
      "x = XingHeader(f)\n"
      "print(info.encoder_info, \"%.4f\" % info.length, x.lame_header.encoder_delay_start, x.frames)' " +
      quoted(file));
}

std::vector<float> decoded(const std::filesystem::path& file) {
  // Raw 32-bit floats without a header, with the channels interleaved.
  std::string bytes = output_of("ffmpeg -v error -i " + quoted(file) + " -f f32le -acodec pcm_f32le -");
  std::vector<float> values(bytes.size() / 4);
  // Copying the bytes avoids reading floats through a char pointer. Their order is little-endian,
  // as asked of ffmpeg, so the host must match.
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// Every frame header after the first: mode bits joint stereo (01), 320 kbit/s
// (index 14 of MPEG-1 Layer III) and the output rate's index.
void expect_joint_stereo_frames(const std::string& file, uint32_t output_rate) {
  // The sample rate index of an MPEG-1 header: 0 for 44.1 kHz, 1 for 48 kHz and 2 for 32 kHz.
  int rate_index = output_rate == 44100 ? 0 : output_rate == 48000 ? 1 : 2;
  std::size_t at = 0;
  int frames = 0;
  while (at + 4 <= file.size()) {
    // A plain char may be signed, and 0xFF would then compare as -1.
    auto byte = [&](std::size_t i) { return static_cast<uint8_t>(file[at + i]); };
    ASSERT_EQ(byte(0), 0xFF) << "frame " << frames << " at byte " << at;
    // The mask drops the lowest bit, which only tells whether a checksum follows; the rest is
    // sync, version and layer.
    ASSERT_EQ(byte(1) & 0xFE, 0xFA) << "MPEG-1 Layer III, frame " << frames;
    int bitrate_index = byte(2) >> 4;
    ASSERT_EQ((byte(2) >> 2) & 3, rate_index) << "frame " << frames;
    // Frame 0 is the tag frame, whose bit rate and mode need not be those of the audio.
    if (frames > 0) {
      ASSERT_EQ(bitrate_index, 14) << "frame " << frames;
      ASSERT_EQ(byte(3) >> 6, 1) << "joint stereo, frame " << frames;
    }
    // Indexes 0 and 15 name no fixed bit rate and stand as 0, so the check below stops before a
    // frame length is worked out from them.
    static constexpr int kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    ASSERT_GT(kbps[bitrate_index], 0);
    // The frame's length in bytes, rounded down, plus its padding bit. At 320 kbit/s and 44.1 kHz,
    // 46080000 / 44100 gives 1044, or 1045 with padding; at 48 kHz it is exactly 960.
    at += static_cast<std::size_t>(144 * 1000 * kbps[bitrate_index] / static_cast<int>(output_rate) +
                                   ((byte(2) >> 1) & 1));
    ++frames;
  }
  // Stepping from header to header must land exactly on the end, so neither stray bytes nor a
  // cut-off frame goes unnoticed.
  EXPECT_EQ(at, file.size());
  EXPECT_GT(frames, 10);
}

TEST(Mp3Library, FilesOpenInTheUsualToolsAtTheMappedRate) {
  struct Case {
    uint32_t rate, output_rate;
  };
  // The three MPEG-1 rates keep their own rate; the other four, below and above, must come out at
  // 48 kHz.
  for (Case c : {Case{44100, 44100}, Case{48000, 48000}, Case{22050, 48000}, Case{96000, 48000}, Case{8000, 48000},
                 Case{16000, 48000}, Case{32000, 32000}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz");
    TempFolder folder;
    std::filesystem::path path = folder / "song.mp3";
    const std::size_t frames = 2 * c.rate;
    std::vector<float> left = sine(c.rate, frames);
    std::string file = encode_file(open_stereo(c.rate).get(), left, left.data());
    vorn_test::write_file(path, file);

    // The file carries no ID3 tag by design, which mp3val mentions.
    std::string problems = output_of("mp3val " + quoted(path) + " | grep -E 'WARNING|ERROR' | grep -v 'No supported tags'");
    EXPECT_EQ(problems, "");
    EXPECT_TRUE(shell("mpg123 -q -t " + quoted(path)));
    std::string probe = output_of("ffprobe -v error -show_entries stream=sample_rate,bit_rate,channels -of csv=p=0 " +
                                  quoted(path));
    // ffprobe prints the fields in its own order, channels before bit rate, whatever order the
    // request used.
    EXPECT_EQ(probe, std::to_string(c.output_rate) + ",2,320000\n");
    expect_joint_stereo_frames(file, c.output_rate);

    std::istringstream tag(lame_tag_of(path));
    std::string encoder, lame_version;
    double seconds = 0;
    int delay = 0;
    tag >> encoder >> lame_version >> seconds >> delay;
    EXPECT_EQ(encoder, "LAME");
    // A prefix match, because the tag's version may have more text after the library's number.
    EXPECT_EQ(lame_version.rfind(vorn_mp3_version(), 0), 0u) << lame_version;
    EXPECT_NEAR(seconds, 2.0, 0.002);
    EXPECT_EQ(delay, 576);

    // Full scale is +-1.0: a 0.5 sine comes back at 0.5.
    std::vector<float> samples = decoded(path);
    // Two seconds of stereo are about four values per unit of rate. Asking for three leaves room
    // for what a decoder trims at the ends.
    ASSERT_GT(samples.size(), c.output_rate * 3u);
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    // The coding is lossy, so the peak may lie between 0.47 and 0.53.
    EXPECT_NEAR(peak, 0.5, 0.03);
  }
}

// The faulty input must give the same bytes as input cleaned by hand. A block with a bad sample is
// encoded in pieces of 1152 frames (4096 is three pieces and 640 frames) and a clean block in one
// call, so equality also shows that the splitting changes nothing.
TEST(Mp3Library, NonFiniteSamplesEncodeAsSilenceAndHugeOnesAtTheirLimit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> left = sine(44100, 3 * 44100);
  std::vector<float> right = left;
  std::vector<float> clean_left = left, clean_right = right;
  for (std::size_t i : {0u, 1000u, 5000u, 44100u, 100000u}) {
    left[i] = nan;
    // The right channel's faults sit seven frames later, so each channel has to be cleaned on its
    // own account.
    right[i + 7] = i % 2 ? inf : -inf;
    clean_left[i] = 0;
    clean_right[i + 7] = 0;
  }
  right[3000] = -nan;
  clean_right[3000] = 0;
  // Far beyond full scale, where LAME's quantiser gives up.
  for (std::size_t i = 20000; i < 30000; ++i) {
    // Both values are finite floats, so they are held at the limit and not silenced. A sample of
    // exactly 64 counts as in range, so the clean copy passes through unchanged.
    left[i] = i % 2 ? 1e10f : -3e38f;
    clean_left[i] = i % 2 ? 64.0f : -64.0f;
  }
  std::string with_faults = encode_file(open_stereo(44100).get(), left, right.data());
  EXPECT_EQ(with_faults, encode_file(open_stereo(44100).get(), clean_left, clean_right.data()));

  TempFolder folder;
  vorn_test::write_file(folder / "song.mp3", with_faults);
  EXPECT_TRUE(shell("mpg123 -q -t " + quoted(folder / "song.mp3")));
}

TEST(Mp3Library, TheFirstFailureIsAnsweredAgainWithoutCallingTheEncoder) {
  std::vector<float> samples = sine(44100, 44100);
  // Too small a buffer, and no room at all: LAME reads a size of 0 as
  // "unbounded", which must not let it write into a buffer of none.
  for (int32_t room : {100, 0}) {
    SCOPED_TRACE(room);
    Encoder encoder = open_stereo(44100);
    // The allocation is exactly as large as the stated room, so a memory checker would notice a
    // write past it. With no room it still has one byte, because a null pointer would answer -3
    // instead.
    auto out = std::make_unique<uint8_t[]>(static_cast<std::size_t>(std::max(room, 1)));
    int32_t failure = vorn_mp3_encode_float(encoder.get(), samples.data(), samples.data(), 44100, out.get(), room);
    ASSERT_LT(failure, 0);
    std::vector<uint8_t> big(64 * 1024);
    int32_t big_size = static_cast<int32_t>(big.size());
    // The new buffer is ample, so a negative answer can only come from the remembered failure.
    EXPECT_EQ(vorn_mp3_encode_float(encoder.get(), samples.data(), samples.data(), 4096, big.data(), big_size), failure);
    EXPECT_EQ(vorn_mp3_flush(encoder.get(), big.data(), big_size), failure);
    EXPECT_EQ(vorn_mp3_lametag(encoder.get(), nullptr, 0), 0u);
    EXPECT_EQ(vorn_mp3_lametag(encoder.get(), big.data(), big.size()), 0u);
  }
  // A flush into no room fails the same way.
  Encoder encoder = open_stereo(44100);
  std::vector<uint8_t> big(64 * 1024);
  // One second needs at most 1.25 * 44100 + 7200 = 62325 bytes, which fits, so the stream is
  // healthy when the flush is tried.
  ASSERT_GE(vorn_mp3_encode_float(encoder.get(), samples.data(), nullptr, 44100, big.data(), 64 * 1024), 0);
  // The marker byte shows whether the flush wrote into a buffer it was told has no room.
  uint8_t none[1] = {0x5A};
  int32_t failure = vorn_mp3_flush(encoder.get(), none, 0);
  EXPECT_LT(failure, 0);
  EXPECT_EQ(none[0], 0x5A);
  // A failed flush is remembered like a failed encode, so a retry with enough room does not
  // recover the stream.
  EXPECT_EQ(vorn_mp3_flush(encoder.get(), big.data(), 64 * 1024), failure);
}

}  // namespace
