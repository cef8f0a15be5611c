/*
 * Writes generated songs through M4aFile and has ffprobe and ffmpeg judge the files, so the
 * encoder is not checked by its own reading. `write_song` creates, writes in slices and closes,
 * since the file is finished only by `close`. `probe` and `field` read the stream's properties,
 * while `decoded` turns it back into samples for length and level. The remaining tests cover
 * replacing a file, samples that are not finite, and the error texts.
 */
#include "native-audio/src/bounce/encode/m4a.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <sstream>
#include <vector>

#include "test-support/src/temp_folder.h"

namespace vorn_native_audio::bounce::encode::m4a {
namespace {

using vorn_base::Frame;
using vorn_test::output_of;
using vorn_test::quoted;
using vorn_test::TempFolder;

// A 1 kHz sine under a little noise, so the encoder has detail to spend its
// bits on.
std::vector<Frame> sine(std::size_t frames, double rate, float level) {
  std::vector<Frame> out(frames);
  std::uint32_t seed = 1;
  const auto noise = [&] {
    // The multiplication wraps at 32 bits by design, and the fixed seed makes every run the same.
    // The top 24 bits divided by 8388608, less 1, lie from -1 to just under 1, so the noise stays
    // within a tenth of `level`.
    seed = seed * 1664525u + 1013904223u;
    return 0.1f * level * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  };
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(level * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate));
    // Two separate calls, so left and right differ slightly. With the noise the peak is at most
    // 1.1 times `level`: 0.55 for 0.5, well below full scale.
    out[i] = {v + noise(), v + noise()};
  }
  return out;
}

double rms(std::span<const float> interleaved) {
  double sum = 0;
  // Summed in double, because a float total would lose small squares over hundreds of thousands of
  // samples.
  for (const float v : interleaved) sum += double{v} * v;
  return std::sqrt(sum / static_cast<double>(interleaved.size()));
}

// Writes the frames in slices of `slice`, as a render would.
vorn_base::Result<void> write_song(const std::filesystem::path& path, std::uint32_t rate, std::span<const Frame> song,
                                   std::size_t slice) {
  VORN_TRY(file, M4aFile::create(path, rate));
  for (std::size_t at = 0; at < song.size(); at += slice) {
    // The last slice is cut to what is left: 66150 frames in slices of 333 end with one of 216.
    if (auto written = file.write(song.subspan(at, std::min(slice, song.size() - at))); !written) return written;
  }
  return std::move(file).close();
}

std::string probe(const std::filesystem::path& file) {
  return output_of("ffprobe -v error -select_streams a -show_entries stream=codec_name,profile,channels,sample_rate,bit_rate"
                   " -of default=noprint_wrappers=1 " +
                   quoted(file));
}

std::string field(const std::string& probed, const std::string& name) {
  std::istringstream lines(probed);
  for (std::string line; std::getline(lines, line);) {
    // Comparing with the "=" keeps a name from matching a longer one that starts the same. A
    // missing field gives an empty string, which fails the caller's comparison.
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  }
  return {};
}

std::vector<float> decoded(const std::filesystem::path& file, const std::filesystem::path& raw) {
  EXPECT_TRUE(vorn_test::shell("ffmpeg -v error -y -i " + quoted(file) + " -f f32le -acodec pcm_f32le " + quoted(raw)));
  const std::string bytes = vorn_test::read_file(raw);
  // Four bytes a sample, left and right in turn, so `values` holds two entries for each frame. The
  // copy below takes the bytes as they are and so needs a little-endian machine.
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

TEST(M4aFile, MakesAStereoAacLcFileAt256kThatDecodesToTheSong) {
  // At 96000 the file comes out at 48000, so that row also covers the rate conversion; the other
  // rows keep their rate.
  const struct {
    std::uint32_t song_rate;
    std::uint32_t file_rate;
    std::size_t slice;
  } cases[] = {{44100, 44100, 512}, {48000, 48000, 4096}, {96000, 48000, 10000}, {22050, 22050, 333}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.song_rate);
    TempFolder folder;
    const auto path = folder / "song.m4a";
    const std::size_t frames = 3 * c.song_rate;
    const auto song = sine(frames, c.song_rate, 0.5f);
    ASSERT_TRUE(write_song(path, c.song_rate, song, c.slice));

    const std::string probed = probe(path);
    EXPECT_EQ(field(probed, "codec_name"), "aac") << probed;
    EXPECT_EQ(field(probed, "profile"), "LC");
    EXPECT_EQ(field(probed, "channels"), "2");
    EXPECT_EQ(field(probed, "sample_rate"), std::to_string(c.file_rate));
    const double bit_rate = std::atof(field(probed, "bit_rate").c_str());
    // The bounds are 179200 and 281600 bits a second, as the encoder's average over a short song
    // need not meet 256000 exactly.
    EXPECT_GT(bit_rate, 0.7 * 256000) << probed;
    EXPECT_LT(bit_rate, 1.1 * 256000) << probed;
    // Decodes the whole file and throws the sound away; with errors sent to the output, an empty
    // string means ffmpeg had no complaint.
    EXPECT_EQ(output_of("ffmpeg -v error -i " + quoted(path) + " -f null - 2>&1"), "");

    const auto values = decoded(path, folder / "song.f32");
    // 288000 frames at 96000 become 144000 at 48000. The margin of 1024 is one AAC frame.
    const double expected_frames = static_cast<double>(frames) * c.file_rate / c.song_rate;
    EXPECT_NEAR(static_cast<double>(values.size() / 2), expected_frames, 1024.0);
    // The level of the middle second, away from the edges.
    const auto middle = std::span(values).subspan(c.file_rate * 2, c.file_rate * 2);
    const auto* samples = reinterpret_cast<const float*>(song.data());
    // The sine is equally loud throughout, so one second may be compared with the whole song. 1 dB
    // allows a ratio from about 0.89 to 1.12.
    const double db = 20.0 * std::log10(rms(middle) / rms(std::span(samples, song.size() * 2)));
    EXPECT_LT(std::abs(db), 1.0) << db << " dB";
  }
}

TEST(M4aFile, ReplacesAnExistingFile) {
  TempFolder folder;
  const auto path = folder / "song.m4a";
  vorn_test::write_file(path, std::string(5'000'000, 'x'));
  ASSERT_TRUE(write_song(path, 44100, sine(44100, 44100, 0.25f), 4096));
  // One second at 256 kbit/s is about 32000 bytes, so a size under 200000 shows that nothing of
  // the old 5 MB is left at the end.
  EXPECT_LT(std::filesystem::file_size(path), 200'000u);
  EXPECT_EQ(field(probe(path), "codec_name"), "aac");
  EXPECT_EQ(output_of("ffmpeg -v error -i " + quoted(path) + " -f null - 2>&1"), "");
}

TEST(M4aFile, NonFiniteSamplesBecomeSilenceNotAFailure) {
  TempFolder folder;
  const auto path = folder / "song.m4a";
  auto song = sine(20000, 96000, 0.5f);
  // With slices of 4096, frame 3 falls in the first and frame 15000 in the fourth, so bad samples
  // arrive both at the start and in mid-song.
  song[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  song[15000].right = -std::numeric_limits<float>::infinity();
  auto written = write_song(path, 96000, song, 4096);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(output_of("ffmpeg -v error -i " + quoted(path) + " -f null - 2>&1"), "");
}

TEST(M4aFile, RefusesPathsItCannotCreate) {
  TempFolder folder;
  // The explicit length 9 keeps the zero byte inside the string; without it the name would end at
  // "song".
  auto nul = M4aFile::create(std::string("song\0.m4a", 9), 44100);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "The M4A file's path is invalid.");
  auto missing = M4aFile::create(folder / "no-such-folder" / "song.m4a", 44100);
  ASSERT_FALSE(missing);
  // The numbers are negated system errors: 2 is a missing path, 21 below a folder, and 28 in the
  // next test a full disk.
  EXPECT_EQ(missing.error(), "The M4A encoder could not create the file (error -2).");
  auto folder_itself = M4aFile::create(folder.path, 44100);
  ASSERT_FALSE(folder_itself);
  EXPECT_EQ(folder_itself.error(), "The M4A encoder could not create the file (error -21).");
}

TEST(M4aFile, AFullDiskEndsTheSongWithTheEncodersText) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto file = M4aFile::create("/dev/full", 44100);
  // The header may already meet the full disk; if not, the song's bytes do.
  if (!file) {
    EXPECT_EQ(file.error(), "The M4A encoder could not apply its bit rate (error -28).");
    return;
  }
  const auto song = sine(44100 * 4, 44100, 0.5f);
  auto written = file->write(song);
  // `close` runs only after a good write; otherwise the write's own error is the result.
  auto result = written ? std::move(*file).close() : written;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error() == "The M4A encoder could not encode the song (error -28)." ||
              result.error() == "The M4A encoder could not finish the file (error -28).")
      << result.error();
}

}  // namespace
}  // namespace vorn_native_audio::bounce::encode::m4a
