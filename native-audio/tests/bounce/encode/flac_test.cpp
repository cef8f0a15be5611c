/*
 * Checks the FLAC encoder from its parts up to whole files: the MD5 sum, the choice of subframe
 * and channel coding, the frame header bits, and complete exports. Small inputs go straight to
 * plan() and frame(), where exact costs and bits can be predicted. Whole files are written next to
 * a 24-bit WAV of the same frames, and the flac tools and the project's own decoder must return
 * that file's samples. The helpers turn bytes into hex, big-endian numbers or a short summary of
 * each frame.
 */
#include "native-audio/src/bounce/encode/flac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "audio-assets/src/flac.h"
#include "native-audio/src/bounce/encode/md5.h"
#include "native-audio/tests/bounce/writers.h"
#include "test-support/src/signals.h"
#include "test-support/src/temp_folder.h"

namespace {

using vorn_base::Frame;
using vorn_native_audio::bounce::encode::FlacFile;
using vorn_native_audio::bounce::encode::frame;
using vorn_native_audio::bounce::encode::Md5;
using vorn_native_audio::bounce::encode::plan;
using vorn_native_audio::bounce::encode::SubframePlan;
using vorn_test::output_of;
using vorn_test::quoted;
using vorn_test::read_file;
using vorn_test::shell;
using vorn_test::TempFolder;
namespace writers = vorn_test::writers;
using Kind = SubframePlan::Kind;

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The span only views the string, so the string must outlive it. With a temporary, as in the MD5
// test, the bytes are valid until the end of that full expression.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads n bytes, highest first, for n up to 8; with more, the first ones would be shifted out. The
// bytes 0x10 0x00 give 4096.
std::uint64_t be(const std::string& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

// Each frame of `flac -a`'s analysis: blocksize, channel assignment, and the
// subframe types in order.
std::vector<std::string> analysis(const std::filesystem::path& flac, const std::filesystem::path& out) {
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns a vector.
  EXPECT_TRUE(shell("flac -s -f -a -o " + quoted(out) + " " + quoted(flac)));
  std::vector<std::string> frames;
  std::istringstream in(read_file(out));
  for (std::string line; std::getline(in, line);) {
    // Returns the text between "name=" and the next tab, or an empty string when the field is
    // absent. For the last field on a line find gives npos, and the oversized length makes substr
    // run to the end.
    const auto field = [&](const std::string& name) {
      const std::size_t at = line.find(name + "=");
      if (at == std::string::npos) return std::string();
      const std::size_t from = at + name.size() + 1;
      return line.substr(from, line.find('\t', from) - from);
    };
    if (line.starts_with("frame=")) {
      frames.push_back(field("blocksize") + " " + field("channel_assignment"));
    } else if (line.find("subframe=") != std::string::npos && !frames.empty()) {
      // Subframe lines follow their frame's line, so their types are added to the latest entry. A
      // stereo frame then reads like "1 INDEPENDENT CONSTANT CONSTANT".
      frames.back() += " " + field("type");
    }
  }
  return frames;
}

TEST(Md5, TheStandardVectorsWholeOrInAnyPieces) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : vectors) {
    // MD5 works in 64-byte blocks. Pieces of 1 and 7 fill a block across several calls, 64 matches
    // it exactly, and 1000 passes each text whole. The empty text makes no update call at all.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}}) {
      Md5 md5;
      for (std::size_t at = 0; at < text.size(); at += piece) md5.update(span_of(text.substr(at, piece)));
      EXPECT_EQ(hex(md5.digest()), digest) << "\"" << text << "\" in pieces of " << piece;
      // The digest leaves the running state usable.
      EXPECT_EQ(hex(md5.digest()), digest);
    }
  }
  // Lengths around the padding's boundary, against md5sum.
  TempFolder dir;
  // Padding adds one marker byte and 8 length bytes. With 55 bytes that is exactly 64, so one
  // block is enough, while 56 needs a second. 119 and 120 repeat the same step one block later.
  for (const std::size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 100000u}) {
    const std::string text(n, 'x');
    vorn_test::write_file(dir / "t", text);
    Md5 md5;
    md5.update(span_of(text));
    // Given standard input, md5sum prints a dash after the sum, so cut keeps the first field; its
    // newline remains and is added on the left side.
    EXPECT_EQ(hex(md5.digest()) + "\n", output_of("md5sum < " + quoted(dir / "t") + " | cut -d' ' -f1")) << n;
  }
}

TEST(FlacFile, AnEmptyExportIsTheHeaderAloneWithTheMd5OfNothing) {
  TempFolder dir;
  ASSERT_TRUE(writers::write_flac(dir / "e.flac", {}, 48000, {}));
  const std::string bytes = read_file(dir / "e.flac");
  // 4 bytes of marker, 4 of block header and 34 of STREAMINFO make 42. In the check below, 0x80
  // marks the last metadata block and 0x22 is the length 34.
  ASSERT_EQ(bytes.size(), 42u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("fLaC\x80\0\0\x22", 8));
  EXPECT_EQ(be(bytes, 8, 2), 4096u);
  EXPECT_EQ(be(bytes, 10, 2), 4096u);
  EXPECT_EQ(be(bytes, 12, 3), 0u);  // smallest frame
  EXPECT_EQ(be(bytes, 15, 3), 0u);  // largest frame
  // One 64-bit field packs the rate in the top 20 bits, then channels less one in 3, bits per
  // sample less one in 5 and the total in the low 36. Stereo at 24 bits gives 1 and 23, and the
  // total is 0 here.
  EXPECT_EQ(be(bytes, 18, 8), std::uint64_t{48000} << 44 | std::uint64_t{1} << 41 | std::uint64_t{23} << 36);
  EXPECT_EQ(hex(span_of(bytes.substr(26))), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_TRUE(shell("flac -s -t " + quoted(dir / "e.flac")));
}

TEST(FlacFile, TheRateMustFitTwentyBits) {
  TempFolder dir;
  // 1048576 is 2 to the power 20, the first value that needs 21 bits. The highest accepted rate,
  // 1048575, is written below.
  for (const std::uint32_t rate : {0u, 1048576u}) {
    EXPECT_EQ(writers::write_flac(dir / ("r" + std::to_string(rate)), {}, rate, {}).error(),
              "The sample rate is out of range for FLAC.");
  }
  ASSERT_TRUE(writers::write_flac(dir / "top.flac", writers::music(100, 1048575), 1048575, {}));
  EXPECT_EQ(output_of("metaflac --show-sample-rate " + quoted(dir / "top.flac")), "1048575\n");
}

TEST(FlacFile, TenThousandFramesAreTwoWholeBlocksAndAShortOne) {
  TempFolder dir;
  const auto path = dir / "t.flac";
  ASSERT_TRUE(writers::write_flac(path, writers::music(10000, 48000), 48000, {1000, 3333}));
  const auto frames = analysis(path, dir / "t.ana");
  // 10000 less two blocks of 4096 leaves 1808.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].starts_with("4096 "));
  EXPECT_TRUE(frames[1].starts_with("4096 "));
  EXPECT_TRUE(frames[2].starts_with("1808 "));
  // The frame headers: code 12 for the whole blocks; 7 and 1807 stored for the last.
  const std::string bytes = read_file(path);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[42 + 2]), 0xCA);  // 12, then 48 kHz's code 10
  // 0xFF 0xF8 begins a frame, and 0x7A means a block size stored in 16 bits at 48 kHz. The size is
  // stored less one, after the one-byte frame number, so 1808 reads as 1807.
  const std::size_t last = bytes.rfind(std::string("\xFF\xF8\x7A", 3));
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[last + 4]), 2u);  // frame number 2
  EXPECT_EQ(be(bytes, last + 5, 2), 1807u);
  // The short last block does not count here: both the minimum and the maximum block size stay at
  // 4096.
  EXPECT_EQ(be(bytes, 8, 2), 4096u);
  EXPECT_EQ(be(bytes, 10, 2), 4096u);
  EXPECT_EQ(output_of("metaflac --show-total-samples " + quoted(path)), "10000\n");
}

TEST(FlacFile, ChannelAssignmentFollowsTheSmallestEstimate) {
  TempFolder dir;
  std::vector<Frame> same = writers::music(4096, 48000);
  for (auto& f : same) f.right = f.left;
  std::vector<Frame> opposite = writers::music(4096, 48000);
  for (auto& f : opposite) f.right = -f.left;
  // Digital DC dithers to noise; a block of one frame is constant.
  ASSERT_TRUE(writers::write_flac(dir / "same.flac", same, 48000, {}));
  ASSERT_TRUE(writers::write_flac(dir / "one.flac", {{0.3f, -0.2f}}, 48000, {}));
  const auto same_frames = analysis(dir / "same.flac", dir / "same.ana");
  ASSERT_EQ(same_frames.size(), 1u);
  // The dither differs per channel, so the side is small but not zero: a
  // side channel still beats coding both.
  EXPECT_TRUE(same_frames[0].starts_with("4096 ") && same_frames[0].find("_SIDE") != std::string::npos)
      << same_frames[0];
  EXPECT_EQ(analysis(dir / "one.flac", dir / "one.ana"), (std::vector<std::string>{"1 INDEPENDENT CONSTANT CONSTANT"}));

  // Exactly equal samples: the side is all zeros, a constant of 25 + 8 bits.
  std::vector<std::int64_t> left(4096), right(4096), flat(4096, 5);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = right[i] = static_cast<std::int64_t>((i * 7919) % 100000);
  // A constant subframe costs its 8-bit header plus one sample. The side is a difference of two
  // 24-bit values and needs 25 bits, hence 33.
  EXPECT_EQ(plan(std::vector<std::int64_t>(4096, 0), 25), (SubframePlan{Kind::constant, 0, 0, 33}));
  EXPECT_EQ(static_cast<std::uint8_t>(frame(0, 48000, left, right)[3]) >> 4, 8);  // left/side
  // Two constant channels cost 32 + 32 = 64 bits, while left/side would cost 32 + 33 = 65, so the
  // saving must be real before the channels are combined. The upper half of the fourth header byte
  // holds the assignment.
  EXPECT_EQ(static_cast<std::uint8_t>(frame(0, 48000, flat, flat)[3]) >> 4, 1);   // 32 + 32 stays independent
  // left = −right: the mid is all zeros, a constant, so mid/side.
  std::vector<std::int64_t> negated(left.size());
  for (std::size_t i = 0; i < left.size(); ++i) negated[i] = -left[i];
  const int code = static_cast<std::uint8_t>(frame(0, 48000, left, negated)[3]) >> 4;
  EXPECT_EQ(code, 10);
}

TEST(FlacFile, PlansAndFrameHeaders) {
  // One sample counts as all samples equal.
  EXPECT_EQ(plan(std::vector<std::int64_t>{123}, 24), (SubframePlan{Kind::constant, 0, 0, 32}));
  // An empty block must also be planned without reading a first sample.
  EXPECT_EQ(plan(std::vector<std::int64_t>{}, 24).kind, Kind::constant);
  // Noise too wide for a predictor stays verbatim.
  std::vector<std::int64_t> wide(64);
  // Unsigned arithmetic wraps by definition, so this generator gives the same numbers on each run.
  // The shift by 8 leaves signed values that fill the 24-bit range.
  std::uint32_t s = 1;
  for (auto& v : wide) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<std::int32_t>(s) >> 8;
  }
  EXPECT_EQ(plan(wide, 24).kind, Kind::verbatim);
  // A ramp is exact for order 2 and above; the lowest such order wins.
  std::vector<std::int64_t> ramp(4096);
  // The steps are all 3, so order 1 leaves a constant 3 and order 2 leaves zeros. Orders 3 and 4
  // predict no better, which makes this a test of the tie.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 3 * static_cast<std::int64_t>(i) - 5000;
  const SubframePlan r = plan(ramp, 24);
  EXPECT_EQ(r.kind, Kind::fixed);
  EXPECT_EQ(r.order, 2);

  // 1000 samples allow partition orders up to 3: eight loud-then-quiet
  // stretches make the finest split the cheapest.
  std::vector<std::int64_t> stretches(1000);
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    // Stretches of 125 samples alternate between values of 4 bits (-8 to 7) and of 20 bits. One
    // coding parameter for both would waste bits on the small ones.
    const int shift = (i / 125) % 2 ? 4 : 20;
    stretches[i] = static_cast<std::int32_t>(s) >> (8 + shift);
  }
  // 1000 / 8 is 125, which is odd, so a split into 16 equal partitions is impossible and 3 is the
  // highest order available.
  EXPECT_EQ(plan(stretches, 24).partition_order, 3);
  // The added samples are zeros. 1024 could be halved ten times, so here the limit of 8 is what
  // bounds the order and not the length.
  stretches.resize(1024);
  EXPECT_LE(plan(stretches, 24).partition_order, 8);

  // Frame numbers: 127 in one byte, 128 as 0xC2 0x80; the rate codes.
  const std::vector<std::int64_t> one{1};
  const auto f127 = frame(127, 48000, one, one);
  EXPECT_EQ(static_cast<std::uint8_t>(f127[4]), 127);
  const auto f128 = frame(128, 48000, one, one);
  EXPECT_EQ(static_cast<std::uint8_t>(f128[4]), 0xC2);
  EXPECT_EQ(static_cast<std::uint8_t>(f128[5]), 0x80);
  // 67108864 is 2 to the power 26. The five-byte form holds 26 bits, up to 67108863, so this
  // number is the first to need six bytes with the lead byte 0xFC.
  const auto big = frame(67108864, 48000, one, one);  // beyond four continuation bytes
  EXPECT_EQ(static_cast<std::uint8_t>(big[4]), 0xFC | (67108864 >> 30));
  EXPECT_EQ(static_cast<std::uint8_t>(frame(0, 48000, one, one)[2]) & 15, 10);
  // 50 kHz has no code of its own in the table, so the header holds 0 and a decoder takes the rate
  // from STREAMINFO.
  EXPECT_EQ(static_cast<std::uint8_t>(frame(0, 50000, one, one)[2]) & 15, 0);
  EXPECT_EQ(static_cast<std::uint8_t>(frame(0, 44100, one, one)[2]) & 15, 9);
}

struct Signal {
  const char* name;
  std::uint32_t rate;
  std::vector<Frame> frames;
};

// The inputs cover each kind of coding, several rates and the block edges. Most have 9000 frames,
// which are two whole blocks and a rest of 808, so whole and short blocks are both tested.
std::vector<Signal> signals() {
  std::vector<Signal> out;
  out.push_back({"silence", 48000, std::vector<Frame>(9000)});
  out.push_back({"noise", 48000, vorn_test::white_noise(9000)});
  auto sine = writers::music(9000, 48000);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    // 997 shares no factor with 48000, so the sine does not repeat within the 9000 frames.
    const float v = static_cast<float>(0.8 * std::sin(2 * M_PI * 997 * static_cast<double>(i) / 48000));
    sine[i] = {v, v * 0.5f};
  }
  out.push_back({"sine", 48000, sine});
  std::vector<Frame> square(9000);
  // The channels flip every 50 and 77 frames, so their edges drift apart. The right one reaches
  // +1.0, which scales to 8388608, one above the largest 24-bit value.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = {(i / 50) % 2 ? 0.9f : -0.9f, (i / 77) % 2 ? 1.0f : -1.0f};
  out.push_back({"square at full scale", 48000, square});
  out.push_back({"dc", 48000, std::vector<Frame>(9000, Frame{0.25f, -0.75f})});
  auto same = writers::music(9000, 48000);
  for (auto& f : same) f.right = f.left;
  out.push_back({"left = right", 44100, same});
  auto opposite = vorn_test::white_noise(9000, 3);
  for (auto& f : opposite) f.right = -f.left;
  out.push_back({"left = -right", 44100, opposite});
  out.push_back({"one frame", 48000, {{0.5f, -0.5f}}});
  // 4095 gives one short block, 4096 one whole block, and 4097 a whole block followed by a block
  // of a single frame.
  for (const std::size_t n : {4095u, 4096u, 4097u}) out.push_back({"block edge", 96000, writers::music(n, 96000)});
  out.push_back({"8 kHz", 8000, writers::music(9000, 8000)});
  out.push_back({"192 kHz", 192000, vorn_test::white_noise(20000, 7)});
  out.push_back({"50 kHz", 50000, writers::music(9000, 50000)});
  return out;
}

TEST(FlacFile, ToolsDecodeEverySignalToTheWav24FilesSamples) {
  TempFolder dir;
  for (const Signal& s : signals()) {
    SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(s.frames.size()) + " frames at " +
                 std::to_string(s.rate));
    const auto flac = dir / "t.flac";
    const auto wav = dir / "t.wav";
    // The two paths are reused for each signal, so the old files go first and cannot be mistaken
    // for the new ones.
    std::filesystem::remove(flac);
    std::filesystem::remove(wav);
    ASSERT_TRUE(writers::write_flac(flac, s.frames, s.rate, {777, 4096, 5}));
    ASSERT_TRUE(writers::write_wav(wav, s.frames, false, s.rate, {}));
    EXPECT_TRUE(shell("flac -s -t " + quoted(flac)));
    const std::string list = output_of("metaflac --list --block-number=0 " + quoted(flac));
    EXPECT_NE(list.find("minimum blocksize: 4096 samples"), std::string::npos) << list;
    EXPECT_NE(list.find("maximum blocksize: 4096 samples"), std::string::npos) << list;
    EXPECT_NE(list.find("total samples: " + std::to_string(s.frames.size()) + "\n"), std::string::npos) << list;
    EXPECT_NE(list.find("sample_rate: " + std::to_string(s.rate) + " Hz"), std::string::npos) << list;

    // flac's own decode is byte for byte the WAV file's data chunk.
    const auto raw = dir / "t.raw";
    const auto data = dir / "t.data";
    // Raw signed little-endian output has the same layout as 24-bit samples in a WAV file, which
    // allows a plain byte comparison.
    ASSERT_TRUE(shell("flac -s -f -d --force-raw-format --endian=little --sign=signed -o " + quoted(raw) + " " +
                      quoted(flac)));
    // tail counts bytes from one, so +45 skips the 44 header bytes and begins with the first
    // sample.
    ASSERT_TRUE(shell("tail -c +45 " + quoted(wav) + " > " + quoted(data)));
    EXPECT_TRUE(shell("cmp " + quoted(raw) + " " + quoted(data)));

    // The MD5 in STREAMINFO is the data chunk's.
    Md5 md5;
    md5.update(span_of(read_file(data)));
    EXPECT_EQ(output_of("metaflac --show-md5sum " + quoted(flac)), hex(md5.digest()) + "\n");

    // The project's decoder at the file's own rate gives the same values.
    const std::string bytes = read_file(flac);
    auto pcm = vorn_audio_assets::decode_flac(span_of(bytes), s.rate);
    ASSERT_TRUE(pcm) << pcm.error();
    const auto values = writers::wav24_values(read_file(wav));
    // Equal lengths are required before the loop, which indexes the decoded channels by the
    // signal's frame count.
    ASSERT_EQ(pcm->frames(), s.frames.size());
    const auto left = pcm->left();
    const auto right = *pcm->right();
    for (std::size_t i = 0; i < s.frames.size(); ++i) {
      // Multiplying by 2 to the power 23 turns the decoded fraction back into its 24-bit integer.
      // The WAV values are interleaved, so frame i has its left sample at 2 * i and its right one
      // just after.
      ASSERT_EQ(std::lround(left[i] * 8388608.0), values[2 * i]) << "frame " << i;
      ASSERT_EQ(std::lround(right[i] * 8388608.0), values[2 * i + 1]) << "frame " << i;
    }
  }
}

}  // namespace
