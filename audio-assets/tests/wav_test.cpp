/*
 * Exercises the strict WAV reader: the walk over chunk headers, the conversion to interleaved
 * floats, the limits on recordings and on sample counts, and reading from memory, paths and open
 * descriptors. Built byte strings pin down the exact error for each broken header, including the
 * flag that marks a file as incomplete. A counting source shows which bytes the walk touches. The
 * last part makes files with sox and ffmpeg, compares the samples with sox's own decoding, then
 * cuts a file short. Those fixture tests share one temporary folder and need both tools installed.
 */
#include "audio-assets/src/wav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test-support/src/audio_file_bytes.h"
#include "test-support/src/signals.h"
#include "test-support/src/temp_folder.h"

namespace vorn_audio_assets::wav {
namespace {

namespace fs = std::filesystem;
namespace test = vorn_test;

using test::Bytes;
using test::chunk;
using test::Fmt;
using test::fmt_chunk;
using test::riff;

// Fixes the third flag at false. The budget refusal is the one error here with that flag set, and
// its test builds the value by hand.
WavError error(std::string message, bool incomplete) { return WavError{std::move(message), incomplete, false}; }

// The wanted error is compared whole, so a case fails on a wrong incomplete flag even when the
// sentence matches.
struct WalkCase {
  const char* name;
  std::string bytes;
  WavError want;
};

TEST(WavWalk, RefusesEveryBrokenHeaderWithItsSentence) {
  // Four zero bytes make two valid frames of 16-bit mono, which leaves the format as the thing at
  // fault in the cases that use them.
  const std::string data4 = std::string(4, '\0');
  // The flag is true where more bytes could still complete the file, such as a missing data chunk
  // or a chunk past the end, and false where the content itself is wrong. A file under 12 bytes
  // counts as not WAVE, not as incomplete.
  const std::vector<WalkCase> cases = {
      {"eleven bytes", std::string("RIFF\0\0\0\0WAV", 11), error("Not a RIFF/WAVE file.", false)},
      {"not RIFF", "RIFX" + std::string(4, '\0') + "WAVE" + fmt_chunk({}), error("Not a RIFF/WAVE file.", false)},
      {"not WAVE", "RIFF" + std::string(4, '\0') + "AVI " + fmt_chunk({}), error("Not a RIFF/WAVE file.", false)},
      {"header only", riff(""), error("WAV has no fmt chunk.", true)},
      {"sixteen bytes", riff("fmt "), error("WAV has no fmt chunk.", true)},
      {"no chunk but a short unknown one", riff(chunk("junk", "")), error("WAV has no fmt chunk.", true)},
      {"fmt cut short", riff(fmt_chunk({}).substr(0, 20)),
       error("WAV chunk runs past the end of the file (truncated).", true)},
      {"LIST runs past the end though it is not needed",
       riff(fmt_chunk({}) + Bytes{}.text("LIST").le(100, 4).text("abc").data + chunk("data", data4)),
       error("WAV chunk runs past the end of the file (truncated).", true)},
      {"data runs past the end", riff(fmt_chunk({}) + Bytes{}.text("data").le(1000, 4).zeros(10).data),
       error("WAV chunk runs past the end of the file (truncated).", true)},
      {"a size near 2^32 does not wrap", riff(fmt_chunk({}) + Bytes{}.text("LIST").le(0xFFFFFFF8u, 4).data),
       error("WAV chunk runs past the end of the file (truncated).", true)},
      {"data before fmt", riff(chunk("data", data4) + fmt_chunk({})), error("WAV data chunk precedes its fmt chunk.", false)},
      {"no data", riff(fmt_chunk({})), error("WAV has no data chunk.", true)},
      {"a final odd chunk without its pad ends the walk",
       riff(fmt_chunk({}) + Bytes{}.text("LIST").le(3, 4).text("abc").data), error("WAV has no data chunk.", true)},
      {"fmt of 14 bytes", riff(chunk("fmt ", std::string(14, '\0')) + chunk("data", data4)),
       error("WAV fmt chunk is too short.", false)},
      {"extensible of 18 bytes",
       riff(chunk("fmt ", fmt_chunk({0xFFFE, 1, 48000, 16}).substr(8) + Bytes{}.le(22, 2).data) + chunk("data", data4)),
       error("WAV extensible fmt chunk is too short.", false)},
      {"extension size 21", riff(test::extensible_chunk(1, 16, 1, 21) + chunk("data", data4)),
       error("WAV extensible fmt chunk is too short.", false)},
      {"non-standard sub-format tail", riff(test::extensible_chunk(1, 16, 1, 22, false) + chunk("data", data4)),
       error("Unsupported WAV extensible subformat.", false)},
      {"ADPCM", riff(fmt_chunk({2, 1, 48000, 4, 1}) + chunk("data", data4)),
       error("Unsupported WAV encoding (tag 2, 4 bits).", false)},
      {"12-bit PCM", riff(fmt_chunk({1, 1, 48000, 12, 2}) + chunk("data", data4)),
       error("Unsupported WAV encoding (tag 1, 12 bits).", false)},
      {"16-bit float", riff(fmt_chunk({3, 1, 48000, 16}) + chunk("data", data4)),
       error("Unsupported WAV encoding (tag 3, 16 bits).", false)},
      {"extensible names the final tag", riff(test::extensible_chunk(1, 16, 6) + chunk("data", data4)),
       error("Unsupported WAV encoding (tag 6, 16 bits).", false)},
      {"9 channels", riff(fmt_chunk({1, 9, 48000, 16}) + chunk("data", data4)),
       error("WAV has 9 channels; 1 to 8 are supported.", false)},
      {"0 channels", riff(fmt_chunk({1, 0, 48000, 16}) + chunk("data", data4)),
       error("WAV has 0 channels; 1 to 8 are supported.", false)},
      {"rate 0", riff(fmt_chunk({1, 1, 0, 16}) + chunk("data", data4)), error("WAV sample rate 0 is out of range.", false)},
      {"rate 1536001", riff(fmt_chunk({1, 1, 1536001, 16}) + chunk("data", data4)),
       error("WAV sample rate 1536001 is out of range.", false)},
      {"block alignment", riff(fmt_chunk({1, 2, 48000, 16, 2}) + chunk("data", data4)),
       error("WAV block alignment does not match its format.", false)},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = info_of(bytes_of(c.bytes));
    ASSERT_FALSE(got.has_value()) << "frames " << got->frames;
    EXPECT_EQ(got.error(), c.want);
    // The text form adds nothing to the message for these errors.
    EXPECT_EQ(got.error().text(), c.want.message);
    // parse meets the same walk.
    auto parsed = parse(bytes_of(c.bytes));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.want);
  }
}

TEST(WavWalk, FindsTheFirstDataChunkAfterTheLastFormat) {
  // A LIST chunk between fmt and data, a second fmt replacing the first, a
  // data size that is not whole frames, and chunks after data never read.
  const std::string file = riff(fmt_chunk({1, 1, 8000, 8}) + chunk("LIST", "odd") + fmt_chunk({1, 2, 1536000, 16}) +
                                chunk("data", std::string(11, '\x01')) + "garbage that is never walked");
  auto got = info_of(bytes_of(file));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // RIFF header 12, first format 24, LIST 12 (8 of header, 3 of text, 1 of pad), second format 24
  // and data header 8, so samples start at byte 80.
  const std::uint64_t data_offset = 12 + 24 + 12 + 24 + 8;
  EXPECT_EQ(*got, (WavInfo{2, data_offset, 8, 1536000, 2, 16, false}));

  auto extensible_float = info_of(bytes_of(riff(test::extensible_chunk(2, 32, 3) + chunk("data", std::string(8, '\0')))));
  ASSERT_TRUE(extensible_float.has_value()) << extensible_float.error().message;
  EXPECT_TRUE(extensible_float->is_float);
  EXPECT_EQ(extensible_float->bits, 32);
  // Eight bytes hold one frame of two 32-bit floats.
  EXPECT_EQ(extensible_float->frames, 1u);

  // A file with no frames parses without error. Refusing silence is left to recording, which turns
  // the same emptiness into an error.
  auto empty = parse(bytes_of(test::wav_file({}, "")));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->frames, 0u);
  EXPECT_TRUE(empty->samples.empty());
}

// Counts what the walk reads.
struct CountingSource {
  ByteSource inner;
  mutable std::vector<std::size_t> reads;
  std::uint64_t len() const { return inner.len(); }
  std::expected<void, WavError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    reads.push_back(buffer.size());
    return inner.read_at(offset, buffer);
  }
};

TEST(WavWalk, ReadsOnlyHeaders) {
  // Fails at compile time if one of the three stops meeting the concept, which is clearer than an
  // error from inside walk.
  static_assert(Source<CountingSource> && Source<ByteSource> && Source<FileSource>);
  // The 1000-byte LIST and the 6000-byte data are large so that reading either body would show
  // plainly in the recorded sizes.
  const std::string file = riff(chunk("LIST", std::string(1000, 'x')) + test::extensible_chunk(2, 24, 1) +
                                chunk("data", std::string(6000, '\0')));
  const CountingSource source{ByteSource(bytes_of(file)), {}};
  ASSERT_TRUE(walk(source).has_value());
  // The RIFF header, three chunk headers and 40 bytes of the format.
  EXPECT_EQ(source.reads, (std::vector<std::size_t>{12, 8, 8, 40, 8}));
}

TEST(WavParse, ConvertsEveryStoredForm) {
  // On failure this returns an empty vector after reporting, so the comparison in the caller fails
  // too and the missing value is never dereferenced.
  const auto decode = [](const Fmt& f, const std::string& data) {
    auto wav = parse(bytes_of(test::wav_file(f, data)));
    EXPECT_TRUE(wav.has_value()) << wav.error().message;
    return wav ? wav->samples : std::vector<float>{};
  };
  // Unsigned bytes are centred on 128: (0 - 128) / 128 is -1 and (255 - 128) / 128 is 127/128.
  EXPECT_EQ(decode({1, 1, 48000, 8}, Bytes{}.raw({0, 128, 255}).data), (std::vector<float>{-1.0f, 0.0f, 127.0f / 128}));
  EXPECT_EQ(decode({1, 1, 48000, 16}, Bytes{}.le(0x8000, 2).le(0x7FFF, 2).le(1, 2).data),
            (std::vector<float>{-1.0f, 32767.0f / 32768, 1.0f / 32768}));
  // Three bytes must be sign-extended from bit 23: 0xFFFFFF stands for -1, not 16777215, and gives
  // -1/8388608.
  EXPECT_EQ(decode({1, 1, 48000, 24}, Bytes{}.le(0x800000, 3).le(0x7FFFFF, 3).le(0xFFFFFF, 3).data),
            (std::vector<float>{-1.0f, 8388607.0f / 8388608, -1.0f / 8388608}));
  // 2^31 - 1 rounds to 1 in single precision; -2^31 is exactly -1.
  EXPECT_EQ(decode({1, 1, 48000, 32}, Bytes{}.le(0x80000000u, 4).le(0x7FFFFFFFu, 4).le(0x40000001u, 4).data),
            (std::vector<float>{-1.0f, 1.0f, 0.5f}));
  // Floats are written as bit patterns, which keeps NaN and infinity intact on their way into the
  // file.
  const auto f32 = [](float v) { return Bytes{}.le(std::bit_cast<std::uint32_t>(v), 4).data; };
  const auto f64 = [](double v) { return Bytes{}.le(std::bit_cast<std::uint64_t>(v), 8).data; };
  // Non-finite samples turn into silence here without an error, while -1.5 passes through
  // unclipped.
  EXPECT_EQ(decode({3, 1, 48000, 32}, f32(0.25f) + f32(std::numeric_limits<float>::infinity()) +
                                          f32(std::numeric_limits<float>::quiet_NaN()) + f32(-1.5f)),
            (std::vector<float>{0.25f, 0.0f, 0.0f, -1.5f}));
  // 1e300 does not fit a float and is silenced like the NaN. The double 0.1 rounds to the nearest
  // float, 0.1f.
  EXPECT_EQ(decode({3, 1, 48000, 64}, f64(0.1) + f64(1e300) + f64(std::numeric_limits<double>::quiet_NaN()) + f64(-2.0)),
            (std::vector<float>{0.1f, 0.0f, 0.0f, -2.0f}));
}

TEST(WavParse, PlanesSplitTheInterleavedFrames) {
  auto wav = parse(bytes_of(test::wav_file({1, 2, 48000, 16}, Bytes{}.le(1, 2).le(2, 2).le(3, 2).le(4, 2).data)));
  ASSERT_TRUE(wav.has_value());
  const float s = 1.0f / 32768;
  // The stored order 1, 2, 3, 4 alternates left and right, so the first plane gets samples 1 and 3
  // and the second 2 and 4.
  EXPECT_EQ(wav->planes(), (std::vector<std::vector<float>>{{1 * s, 3 * s}, {2 * s, 4 * s}}));
}

TEST(WavRecording, IsMonoOrStereoWithAudio) {
  // Six bytes are one whole frame of three 16-bit channels, so the refusal is about the channel
  // count and not about missing audio.
  auto three = recording(bytes_of(test::wav_file({1, 3, 48000, 16}, std::string(6, '\0'))));
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error(), error("has 3 channels; recordings are mono or stereo", false));
  auto silent = recording(bytes_of(test::wav_file({1, 2, 48000, 16}, "")));
  ASSERT_FALSE(silent.has_value());
  // Unlike the channel count, having no audio is flagged incomplete.
  EXPECT_EQ(silent.error(), error("has no audio", true));
  auto stereo = recording(bytes_of(test::wav_file({1, 2, 48000, 16}, std::string(8, '\0'))));
  ASSERT_TRUE(stereo.has_value());
  EXPECT_EQ(stereo->frames, 2u);
}

TEST(WavBudget, RefusesMoreSamplesThanTheBudgetBeforeAllocating) {
  test::TempFolder folder;
  const std::string file = test::wav_file({1, 2, 48000, 16}, std::string(40, '\0'));  // 10 frames, 20 samples
  test::write_file(folder / "x.wav", file);
  // 19 is one sample short of the file's 20, and 0 must mean that nothing may be read, not that
  // there is no limit. The budget counts samples across channels, twice the number of frames here.
  for (std::uint64_t budget : {std::uint64_t{19}, std::uint64_t{0}}) {
    const WavError want{"WAV holds 20 samples; at most " + std::to_string(budget) + " are read.", false, true};
    auto parsed = parse(bytes_of(file), budget);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), want);
    auto recorded = recording(bytes_of(file), budget);
    ASSERT_FALSE(recorded.has_value());
    EXPECT_EQ(recorded.error(), want);
    // The path reader must give the same error as the in-memory parse and recording, so a caller
    // can treat a budget refusal alike whichever way the bytes came in.
    auto read_back = read(folder / "x.wav", budget);
    ASSERT_FALSE(read_back.has_value());
    EXPECT_EQ(read_back.error(), want);
  }
  // A file exactly at the budget is accepted.
  auto exact = read(folder / "x.wav", 20);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->samples.size(), 20u);
}

// An open descriptor closed at the end of the test.
struct Opened {
  int fd;
  explicit Opened(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(WavFiles, ReadThroughAnOpenDescriptor) {
  test::TempFolder folder;
  // 0x4000 is 16384, or 0.5 of full scale, and 0xC000 is the same magnitude negative. Four samples
  // in two channels make two frames.
  const std::string file = test::wav_file({1, 2, 48000, 16}, Bytes{}.le(0x4000, 2).le(0xC000, 2).le(0, 2).le(1, 2).data);
  test::write_file(folder / "zones/c4.wav", file);
  const Opened opened(folder / "zones/c4.wav");
  ASSERT_GE(opened.fd, 0);
  // The length is passed in by the caller, which is what lets a later test claim more bytes than
  // the file has.
  const FileSource source(opened.fd, file.size());
  auto header = info(source);
  ASSERT_TRUE(header.has_value());
  // A plain format puts the samples at 12 + 24 + 8 = 44, and two frames of four bytes make 8 bytes
  // of data.
  EXPECT_EQ(*header, (WavInfo{2, 44, 8, 48000, 2, 16, false}));
  auto decoded = read(source);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->samples, (std::vector<float>{0.5f, -0.5f, 0.0f, 1.0f / 32768}));
  EXPECT_EQ(decoded->frames, 2u);
  EXPECT_EQ(decoded->sample_rate, 48000u);
  EXPECT_EQ(decoded->channels, 2);
}

TEST(WavFiles, FailuresOfTheSystemAndOfTheLength) {
  test::TempFolder folder;
  auto missing = info(folder / "none.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), error("cannot read: No such file or directory", false));
  // A directory exists, so this failure differs from the missing path, yet it must still come back
  // as an error value with the system's own wording.
  auto folder_read = read(folder.path);
  ASSERT_FALSE(folder_read.has_value());
  EXPECT_EQ(folder_read.error(), error("cannot read: Is a directory", false));

  // Sparse files: 2 GiB exactly is walked, one byte more is refused unread.
  const std::string head = riff(fmt_chunk({}) + Bytes{}.text("data").le(8, 4).data);
  for (const auto& [bytes, ok] : {std::pair{std::uint64_t{2147483648}, true}, std::pair{std::uint64_t{2147483649}, false}}) {
    const auto path = folder / "big.wav";
    test::write_file(path, head);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
    auto walked = info(path);
    EXPECT_EQ(walked.has_value(), ok);
    auto decoded = read(path);
    EXPECT_EQ(decoded.has_value(), ok);
    // Both entry points must refuse on length, with the same sentence, rather than one of them
    // starting to read.
    if (!ok) {
      EXPECT_EQ(walked.error(), error("WAV file is larger than 2 GB.", false));
      EXPECT_EQ(decoded.error(), error("WAV file is larger than 2 GB.", false));
    }
  }
}

TEST(WavSource, ReadsPastTheLengthAreTruncatedHeaders) {
  const std::string bytes("RIFF\x04\0\0\0WAVE", 12);
  std::array<std::uint8_t, 8> buffer{};
  // Eight bytes from offset 8 would end at 16, past the 12 available.
  EXPECT_EQ(ByteSource(bytes_of(bytes)).read_at(8, buffer).error(), error("WAV header is truncated.", true));
  // Offset 2^64 - 1 plus 8 wraps to 7, which looks like it is inside the 12 bytes. A bounds check
  // on the plain sum would let this through.
  EXPECT_EQ(ByteSource(bytes_of(bytes)).read_at(std::numeric_limits<std::uint64_t>::max(), buffer).error(),
            error("WAV header is truncated.", true));
  // A read that ends exactly at the length, 4 + 8 = 12, is still allowed.
  EXPECT_TRUE(ByteSource(bytes_of(bytes)).read_at(4, buffer).has_value());

  // A file cut short after its length was taken.
  test::TempFolder folder;
  test::write_file(folder / "cut.wav", bytes);
  const Opened cut(folder / "cut.wav");
  // The source claims 100 bytes but 12 exist. The RIFF header reads well, then the first chunk
  // header meets the end of the file and must give the same error as a read past the known length.
  auto walked = walk(FileSource(cut.fd, 100));
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error(), error("WAV header is truncated.", true));
}

// Fixtures made by sox (and ffmpeg where sox writes no such file), decoded
// by us and by sox.
struct ToolCase {
  const char* name;
  const char* make;  // shell command with {src} and {out}
  std::uint16_t channels;
  std::uint16_t bits;
  bool is_float;
};

// The two source files are made once for the suite and stay in a folder held by a static pointer,
// so test methods may read them but should write under other names.
class WavFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new test::TempFolder;
    // 24-bit sources: sox keeps 25 bits when it writes floats, so wider
    // values would not compare exactly (the full 32-bit rounding is pinned
    // with built files above).
    ASSERT_TRUE(test::shell("sox -D -r 44100 -c 2 -n -b 24 " + test::quoted(*folder / "src2.wav") +
                            " synth 0.5 sine 440 sine 661 gain -3"));
    ASSERT_TRUE(test::shell("sox -D -r 44100 -c 3 -n -b 24 " + test::quoted(*folder / "src3.wav") +
                            " synth 0.2 sine 440 sine 661 square 97 gain -3"));
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  // Returns the finished command without running it. Paths are quoted because case names, and so
  // the output names, contain spaces.
  static std::string make(const ToolCase& c, const std::string& out_name) {
    std::string command = c.make;
    const auto replace = [&](const std::string& key, const std::string& value) {
      // Searches from the start after each replacement until the key is gone, so a value must not
      // contain the key it replaces or the loop would not end.
      for (std::size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), value);
    };
    replace("{src}", test::quoted(*folder / (c.channels == 3 ? "src3.wav" : "src2.wav")));
    replace("{out}", test::quoted(*folder / out_name));
    return command;
  }
  static test::TempFolder* folder;
};

test::TempFolder* WavFixtures::folder = nullptr;

// CopiesCutShortAreIncomplete picks its entry by position, index 2, so new cases belong at the end
// unless that index is changed too.
const std::vector<ToolCase> wav_cases = {
    {"u8", "sox -D {src} -b 8 -e unsigned-integer {out}", 2, 8, false},
    {"s16", "sox -D {src} -b 16 {out}", 2, 16, false},
    {"s24 extensible", "sox -D {src} -b 24 {out}", 2, 24, false},
    {"s32 extensible", "sox -D {src} -b 32 {out}", 2, 32, false},
    {"f32", "sox -D {src} -e floating-point -b 32 {out}", 2, 32, true},
    {"f64", "sox -D {src} -e floating-point -b 64 {out}", 2, 64, true},
    {"3 channels extensible", "sox -D {src} -b 16 {out}", 3, 16, false},
    {"ffmpeg s16 with a LIST chunk", "ffmpeg -v error -y -i {src} -c:a pcm_s16le {out}", 2, 16, false},
};

TEST_F(WavFixtures, SamplesEqualSoxDecoding) {
  for (const ToolCase& c : wav_cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = *folder / (std::string(c.name) + ".wav");
    ASSERT_TRUE(test::shell(make(c, std::string(c.name) + ".wav")));
    // The dump file is reused from case to case; the expected samples are already in memory by the
    // time the next case runs.
    const std::vector<float> want = test::sox_floats(file, *folder / "dump.f32");

    auto header = info(file);
    ASSERT_TRUE(header.has_value()) << header.error().message;
    EXPECT_EQ(header->channels, c.channels);
    EXPECT_EQ(header->bits, c.bits);
    EXPECT_EQ(header->is_float, c.is_float);
    EXPECT_EQ(header->sample_rate, 44100u);
    // The dump is interleaved, so its length is frames times channels.
    EXPECT_EQ(header->frames * c.channels, want.size());

    auto decoded = read(file);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->frames, header->frames);
    // Reports the first position that differs instead of printing two vectors of thousands of
    // samples; no value means they are equal.
    EXPECT_EQ(vorn_test::first_difference<float>(decoded->samples, want), std::nullopt);
    const std::string bytes = test::read_file(file);
    // The same bytes are decoded again from memory, which ties the descriptor path and the
    // in-memory path to one result.
    auto parsed = parse(bytes_of(bytes));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->samples, decoded->samples);
  }
}

TEST_F(WavFixtures, CopiesCutShortAreIncomplete) {
  // The 24-bit case has an extensible format with a 40-byte body at bytes 20 to 60, so a cut at 40
  // falls inside it.
  const ToolCase c = wav_cases[2];
  ASSERT_TRUE(test::shell(make(c, "whole.wav")));
  const std::uint64_t size = fs::file_size(*folder / "whole.wav");
  struct Cut {
    std::uint64_t bytes;
    WavError want;
  };
  // At 19 bytes the 12-byte header is followed by 7 bytes, one too few for a chunk header, so no
  // format is found. At 8 bytes even the RIFF header is incomplete and the file is not recognised
  // at all.
  const std::vector<Cut> cuts = {
      {size - 1, error("WAV chunk runs past the end of the file (truncated).", true)},
      {size / 2, error("WAV chunk runs past the end of the file (truncated).", true)},
      {40, error("WAV chunk runs past the end of the file (truncated).", true)},  // inside the fmt chunk
      {19, error("WAV has no fmt chunk.", true)},
      {8, error("Not a RIFF/WAVE file.", false)},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.bytes);
    const fs::path part = *folder / "part.wav";
    ASSERT_TRUE(test::shell("head -c " + std::to_string(cut.bytes) + " " + test::quoted(*folder / "whole.wav") + " > " +
                            test::quoted(part)));
    auto header = info(part);
    ASSERT_FALSE(header.has_value());
    // The header check alone must notice a cut in the audio: info fails with the same error as
    // read, even when just the last byte is gone.
    EXPECT_EQ(header.error(), cut.want);
    auto decoded = read(part);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), cut.want);
  }
}

}  // namespace
}  // namespace vorn_audio_assets::wav
