/*
 * Checks the WAV code at the level of bytes on disk: the 56-byte header, the buffered writer, and
 * the ways back from an unfinished file. The writer holds samples in a buffer and patches the
 * header's frame count once per second of frames, so the count on disk can trail the data. Salvage
 * goes by the bytes that reached the file, while recover goes by the last patched count and then
 * moves the partial to its final name. Finished files are also read by ffprobe, sox and xxd, which
 * must be installed for these tests to pass.
 */
#include "native-audio/src/audio_input/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/src/atomic_write.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace wav = vorn_native_audio::audio_input::wav;
namespace fs = std::filesystem;
using vorn_test::quoted;
using vorn_test::read_file;
using vorn_test::shell;

// Copies instead of casting, since a field's address need not be aligned for a 32-bit read. It
// gives the file's value on a little-endian host, and at + 4 must not pass the end of bytes.
std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// What ffprobe makes of a file: codec, channels, rate and frames, one per line.
std::string probe(const fs::path& file, const fs::path& out) {
  // ASSERT macros return without a value and so can't be used in a function that returns one;
  // after a failure here the caller still compares whatever the output file holds.
  EXPECT_TRUE(shell("ffprobe -v error -count_packets -select_streams a:0 -show_entries "
                    "stream=codec_name,channels,sample_rate,duration_ts -of default=nw=1 " +
                    quoted(file) + " > " + quoted(out)));
  return read_file(out);
}

// Counts samples, not frames: a stereo caller needs twice the frame count. Different scales give
// different data, so chunks can be told apart.
std::vector<float> ramp(std::size_t n, float scale = 1e-4f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * scale - 0.5f;
  return v;
}

TEST(TakeHeader, LaysOutFiftySixBytesAndKeepsTheByteRateToThirtyTwoBits) {
  const auto h = wav::header(48'000, 2, 10);
  ASSERT_TRUE(h.has_value());
  const std::string bytes(reinterpret_cast<const char*>(h->data()), h->size());
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // 10 stereo frames of 4-byte samples are 80 bytes. The RIFF size leaves out its own first 8
  // bytes, so the header adds 56 - 8 = 48.
  EXPECT_EQ(le32_at(bytes, 4), 80U + 48U);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32_at(bytes, 16), 16U);
  // Two 16-bit fields read as one number: format 3, IEEE float, in the low half and 2 channels in
  // the high half. Offset 32 is read the same way, with 8 bytes per frame and 32 bits per sample.
  EXPECT_EQ(le32_at(bytes, 20), 3U | 2U << 16);
  EXPECT_EQ(le32_at(bytes, 24), 48'000U);
  EXPECT_EQ(le32_at(bytes, 28), 384'000U);
  EXPECT_EQ(le32_at(bytes, 32), 8U | 32U << 16);
  EXPECT_EQ(bytes.substr(36, 4), "fact");
  EXPECT_EQ(le32_at(bytes, 40), 4U);
  EXPECT_EQ(le32_at(bytes, 44), 10U);
  EXPECT_EQ(bytes.substr(48, 4), "data");
  EXPECT_EQ(le32_at(bytes, 52), 80U);
  // The byte rate would be 2^31 × 8 = 2^34, whose low 32 bits are 0. The header is still made, as
  // only the sizes decide whether a take fits.
  const auto wide = wav::header(0x8000'0000U, 2, 0);
  EXPECT_EQ(le32_at(std::string(reinterpret_cast<const char*>(wide->data()), 56), 28), 0U);
}

TEST(TakeHeader, RefusesTakesPastTheThirtyTwoBitSizes) {
  struct Case {
    std::uint16_t channels;
    std::uint64_t frames;
    bool fits;
  };
  // The RIFF size, 48 plus the data, must fit in 32 bits, which leaves 4,294,967,247 bytes of
  // data: 1,073,741,811 whole mono frames or 536,870,905 stereo ones. 2^62 stereo frames are 2^65
  // bytes, which would wrap to 0 in 64-bit arithmetic and look like an empty take.
  for (const Case& c : {Case{1, 1'073'741'811, true}, Case{1, 1'073'741'812, false},
                        Case{2, 536'870'905, true}, Case{2, 536'870'906, false},
                        Case{2, std::uint64_t{1} << 62, false}}) {
    const auto h = wav::header(48'000, c.channels, c.frames);
    EXPECT_EQ(h.has_value(), c.fits) << c.channels << " × " << c.frames;
    if (!h) {
      EXPECT_EQ(h.error(), "Take is too long for a WAV file.");
    }
  }
}

TEST(WavWriter, AnEmptyTakeIsAFiftySixByteFileEveryToolReads) {
  vorn_test::TempFolder dir;
  const fs::path path = dir / "take-1.wav.partial";
  auto w = wav::WavWriter::create(path, 48'000, 2);
  ASSERT_TRUE(w.has_value()) << w.error();
  ASSERT_EQ(w->finish(), 0U);
  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 56U);
  EXPECT_EQ(le32_at(bytes, 44), 0U);
  EXPECT_EQ(le32_at(bytes, 52), 0U);
  EXPECT_TRUE(shell("xxd -l 56 " + quoted(path) + " > " + quoted(dir / "xxd.txt")));
  // xxd prints bytes as text beside the hex. The RIFF size of an empty take is 48, the code of the
  // character 0, hence the 0 after RIFF.
  EXPECT_NE(read_file(dir / "xxd.txt").find("RIFF0"), std::string::npos);
  // With no packet ffprobe has no duration to give.
  EXPECT_EQ(probe(path, dir / "probe.txt"), "codec_name=pcm_f32le\nsample_rate=48000\nchannels=2\nduration_ts=N/A\n");
  // grep -x matches the whole line, so a count such as 10 would not pass for 0.
  EXPECT_TRUE(shell("sox --i -s " + quoted(path) + " | grep -qx 0"));
}

TEST(WavWriter, RefusesBadShapesExistingFilesAndPartFrames) {
  vorn_test::TempFolder dir;
  for (const auto& [rate, channels] : {std::pair<std::uint32_t, std::uint16_t>{48'000, 3}, {48'000, 0}, {0, 1}}) {
    const auto w = wav::WavWriter::create(dir / "x.wav.partial", rate, channels);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), "WAV takes need 1 or 2 channels and a sample rate.");
  }
  // Even an empty file under that name blocks creation, so a new take can't overwrite an earlier
  // partial.
  vorn_test::write_file(dir / "taken.wav.partial", "");
  const auto taken = wav::WavWriter::create(dir / "taken.wav.partial", 48'000, 1);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "Create " + (dir / "taken.wav.partial").string() + ": File exists (os error 17)");
  const auto missing = wav::WavWriter::create(dir / "no" / "x.wav.partial", 48'000, 1);
  EXPECT_EQ(missing.error(),
            "Create " + (dir / "no" / "x.wav.partial").string() + ": No such file or directory (os error 2)");

  auto w = wav::WavWriter::create(dir / "odd.wav.partial", 48'000, 2);
  ASSERT_TRUE(w.has_value());
  // Three samples are one and a half stereo frames. The call is refused whole: no frame is
  // counted, and the writer can still finish a valid empty file.
  const std::vector<float> three{0.1f, 0.2f, 0.3f};
  const auto r = w->write_frames(three);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "WAV write is not a whole number of frames.");
  EXPECT_EQ(w->frames(), 0U);
  EXPECT_EQ(w->finish(), 0U);
  EXPECT_EQ(fs::file_size(dir / "odd.wav.partial"), 56U);
}

TEST(WavWriter, PatchesTheHeaderAtEachSecondOfFramesNotBefore) {
  vorn_test::TempFolder dir;
  const fs::path path = dir / "p.wav.partial";
  // At 1,000 frames per second in mono, one second is 4,000 bytes, small enough to stay buffered
  // until the patch itself forces it out.
  auto w = wav::WavWriter::create(path, 1'000, 1);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->write_frames(ramp(999)).has_value());
  EXPECT_EQ(w->since_patch(), 999U);
  EXPECT_LT(read_file(path).size(), 56U);  // still in the buffer
  ASSERT_TRUE(w->write_frames(ramp(1)).has_value());
  EXPECT_EQ(w->since_patch(), 0U);
  // The patch writes out the buffer as well as the count, so the file now has the header and all
  // 1,000 frames. If the count went out alone, it could promise frames that are not on disk.
  const std::string on_disk = read_file(path);
  EXPECT_EQ(on_disk.size(), 56U + 4'000U);
  EXPECT_EQ(le32_at(on_disk, 44), 1'000U);
  // One call of exactly a second patches at once too.
  ASSERT_TRUE(w->write_frames(ramp(1'000)).has_value());
  EXPECT_EQ(le32_at(read_file(path), 44), 2'000U);
}

TEST(WavWriter, WritesFramesBitForBitAndTruncatesOnlyDownwards) {
  vorn_test::TempFolder dir;
  const fs::path path = dir / "t.wav";
  auto w = wav::WavWriter::create(path, 44'100, 2);
  ASSERT_TRUE(w.has_value());
  const std::vector<float> samples = ramp(2 * 40'000);  // more than one buffer in one call
  ASSERT_TRUE(w->write_frames(std::span(samples).first(6)).has_value());
  ASSERT_TRUE(w->write_frames(std::span(samples).subspan(6)).has_value());
  // Above the 40,000 frames written, so nothing changes; truncate never lengthens a take.
  ASSERT_TRUE(w->truncate(50'000).has_value());
  EXPECT_EQ(w->frames(), 40'000U);
  ASSERT_TRUE(w->truncate(30'000).has_value());
  // Writing goes on from the cut, not from the old end: two more frames make 30,002, and the
  // frames cut away must not show up behind them.
  ASSERT_TRUE(w->write_frames(std::span(samples).first(4)).has_value());
  ASSERT_EQ(w->finish(), 30'002U);
  const auto back = wav::read_wav(path);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->frames, 30'002U);
  EXPECT_EQ(back->channels, 2U);
  EXPECT_EQ(back->sample_rate, 44'100U);
  std::vector<float> expect(samples.begin(), samples.begin() + 60'000);
  expect.insert(expect.end(), samples.begin(), samples.begin() + 4);
  EXPECT_EQ(back->samples, expect);
  EXPECT_EQ(probe(path, dir / "probe.txt"),
            "codec_name=pcm_f32le\nsample_rate=44100\nchannels=2\nduration_ts=30002\n");
  EXPECT_TRUE(shell("sox --i -s " + quoted(path) + " | grep -qx 30002"));
}

TEST(WavWriter, SalvageKeepsWholeFramesThatReachedTheFile) {
  struct Case {
    std::size_t bytes_on_disk;
    std::uint64_t kept;
    std::size_t length;
  };
  // One stray byte after the header is less than a frame and is cut. 50 bytes are less than a
  // header, so the file grows to 56. 31 bytes of data are 7 whole mono frames and 3 spare bytes,
  // which go.
  for (const Case& c : {Case{57, 0, 56}, Case{50, 0, 56}, Case{56 + 4 * 7 + 3, 7, 56 + 28}}) {
    vorn_test::TempFolder dir;
    const fs::path path = dir / "s.wav.partial";
    auto w = wav::WavWriter::create(path, 48'000, 1);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->write_frames(ramp(100)).has_value());  // held in the buffer, dropped by salvage
    // A second descriptor puts a chosen number of bytes on disk behind the writer's back. They are
    // all 'x', so the RIFF and the count found afterwards were written by salvage.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_EQ(::write(fd, std::string(c.bytes_on_disk, 'x').data(), c.bytes_on_disk),
              static_cast<ssize_t>(c.bytes_on_disk));
    ::close(fd);
    ASSERT_EQ(w->salvage(), c.kept);
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes.size(), c.length) << c.bytes_on_disk;
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(le32_at(bytes, 44), c.kept);
  }
}

TEST(Recover, KeepsTheFramesUpToTheLastPatchOfAnAbandonedTake) {
  vorn_test::TempFolder dir;
  const fs::path partial = dir / "take-3.wav.partial";
  const fs::path final_path = dir / "take-3.wav";
  std::vector<float> fed;
  {
    // No finish is called: the writer just goes out of scope, as an abandoned take would. Its
    // buffered frames still reach the file, but the header count stays at the last patch.
    auto w = wav::WavWriter::create(partial, 48'000, 1);
    ASSERT_TRUE(w.has_value());
    for (int call = 0; call < 250; ++call) {
      // A different slope in each call, so a chunk lost or out of order would change the samples
      // read back.
      const std::vector<float> chunk = ramp(480, 1e-6f * static_cast<float>(call + 1));
      fed.insert(fed.end(), chunk.begin(), chunk.end());
      ASSERT_TRUE(w->write_frames(chunk).has_value());
    }
  }
  EXPECT_EQ(fs::file_size(partial), 56U + 120'000U * 4);
  const auto r = wav::recover(partial, final_path);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->has_value());
  // 250 calls of 480 frames make 120,000, with patches at 48,000 and 96,000. The 24,000 frames
  // after the last patch are in the file but not in the count, so they are dropped.
  EXPECT_EQ(**r, (wav::RecoveredWav{96'000, 48'000, 1}));
  EXPECT_FALSE(fs::exists(partial));
  const auto back = wav::read_wav(final_path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->samples, std::vector<float>(fed.begin(), fed.begin() + 96'000));
  EXPECT_EQ(probe(final_path, dir / "probe.txt"),
            "codec_name=pcm_f32le\nsample_rate=48000\nchannels=1\nduration_ts=96000\n");
  EXPECT_TRUE(shell("sox --i -s " + quoted(final_path) + " | grep -qx 96000"));
}

TEST(Recover, RefusesShortForeignAndEmptyFilesAndNeverReplacesAFinal) {
  vorn_test::TempFolder dir;
  const fs::path partial = dir / "a.wav.partial";
  const fs::path final_path = dir / "a.wav";
  // 30 bytes can't fill a header, so the read itself fails. 100 bytes can, and are then refused
  // for what they hold.
  vorn_test::write_file(partial, std::string(30, 'R'));
  EXPECT_EQ(wav::recover(partial, final_path).error(),
            "Recover " + partial.string() + ": failed to fill whole buffer");
  vorn_test::write_file(partial, std::string(100, 'R'));
  EXPECT_EQ(wav::recover(partial, final_path).error(), partial.string() + " is not a VORN take.");
  EXPECT_EQ(wav::recover(dir / "none.wav.partial", dir / "none.wav").error(),
            "Recover " + (dir / "none.wav.partial").string() + ": No such file or directory (os error 2)");

  // A header counting no frames: nothing to keep, the file stays as it is.
  auto h = wav::header(48'000, 2, 0);
  std::string zero(reinterpret_cast<const char*>(h->data()), 56);
  zero += std::string(800, '\0');
  vorn_test::write_file(partial, zero);
  const auto none = wav::recover(partial, final_path);
  // No frames is not an error: the result has a value, and that value is an empty optional. The
  // 800 bytes behind the header don't count, as the header claims none of them.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(read_file(partial), zero);

  // A final that exists, even empty, or one made just before the move, stays.
  h = wav::header(48'000, 2, 100);
  vorn_test::write_file(partial, std::string(reinterpret_cast<const char*>(h->data()), 56) + std::string(800, '\0'));
  vorn_test::write_file(final_path, "");
  EXPECT_EQ(wav::recover(partial, final_path).error(), final_path.string() + " already exists.");
  fs::remove(final_path);
  // The hook's lambda captures nothing, so it reaches the path through a static.
  static fs::path racing;
  racing = final_path;
  // Puts the final file in place just before the move, past any earlier check for it. The move
  // itself must therefore refuse to replace, and the partial must survive the refusal.
  vorn_base::set_before_move([](const fs::path&) { vorn_test::write_file(racing, "other take"); });
  const auto raced = wav::recover(partial, final_path);
  // The hook is global, so it is cleared before any later move could run it.
  vorn_base::set_before_move(nullptr);
  EXPECT_EQ(raced.error(), final_path.string() + " already exists.");
  EXPECT_EQ(read_file(final_path), "other take");
  EXPECT_TRUE(fs::exists(partial));
}

TEST(ReadWav, RefusesMissingAndOversizedFiles) {
  vorn_test::TempFolder dir;
  EXPECT_EQ(wav::read_wav(dir / "none.wav").error(),
            "Open " + (dir / "none.wav").string() + ": No such file or directory (os error 2)");
  const fs::path big = dir / "big.wav";
  vorn_test::write_file(big, "");
  // One byte over the limit. The content is all zeros and no WAV either, so getting the size
  // message shows that the size is checked first.
  fs::resize_file(big, (std::uint64_t{1} << 31) + 1);  // sparse
  EXPECT_EQ(wav::read_wav(big).error(), "WAV file is larger than 2 GB.");
}

}  // namespace
