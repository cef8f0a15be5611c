// A whole film: fixture H.264 frames and the AAC packets of two seconds of
// sound, read back by ffprobe and decoded by ffmpeg.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <vector>

#include "native-audio/src/bounce/aac.h"
#include "native-audio/src/bounce/mp4.h"
#include "test-support/src/h264_frames.h"
#include "test-support/src/temp_folder.h"

namespace vorn_native_audio::bounce::mp4 {
namespace {

using vorn_test::output_of;
using vorn_test::quoted;

TEST(Mp4Film, FixtureFramesAndAacSoundMakeAFilmThatToolsRead) {
  vorn_test::TempFolder folder;
  const auto fixture = vorn_test::h264_frames(folder / "fixture");
  // Sixty pictures at 30 a second last two seconds, the same as the sound below.
  ASSERT_EQ(fixture.pictures.size(), 60u) << "ffmpeg with libx264 is needed";

  constexpr std::uint32_t rate = 44100;
  auto encoder = aac::AacEncoder::create(rate);
  ASSERT_TRUE(encoder);
  std::vector<std::vector<std::uint8_t>> packets;
  // The sink gets a view of a packet, so the bytes are copied to be written after encoding ends.
  const aac::PacketSink keep = [&](std::span<const std::uint8_t> p) -> vorn_base::Result<void> {
    packets.emplace_back(p.begin(), p.end());
    return {};
  };
  std::vector<vorn_base::Frame> song(2 * rate);
  for (std::size_t i = 0; i < song.size(); ++i) {
    const auto v = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
    song[i] = {v, v};
  }
  // 4410 divides the 88200 frames into 20 equal writes, so subspan does not run past the end.
  for (std::size_t at = 0; at < song.size(); at += 4410) {
    ASSERT_TRUE(encoder->write(std::span(song).subspan(at, 4410), keep));
  }
  // Read before finish, which consumes the encoder. The last packets reach keep during finish, so
  // the packets are written to the film after that.
  const SoundTrack sound{encoder->frames_written(), rate, encoder->priming(), aac::AacEncoder::bit_rate,
                         *aac::audio_specific_config(rate)};
  ASSERT_TRUE(std::move(*encoder).finish(keep));

  const auto path = folder / "film.mp4";
  auto file = File::create_new(path, O_RDWR);
  ASSERT_TRUE(file);
  auto writer = Mp4Writer::create(std::move(*file));
  ASSERT_TRUE(writer);
  // The sound goes in as one block ahead of the pictures; the sample tables tell a reader where
  // each track's data lies.
  for (const auto& p : packets) ASSERT_TRUE(writer->sound(p));
  for (const auto& picture : fixture.pictures) ASSERT_TRUE(writer->video(picture.bytes, picture.key));
  auto finished = std::move(*writer).finish(VideoTrack{fixture.avcc, 1280, 720, 30}, sound);
  ASSERT_TRUE(finished) << finished.error();

  std::istringstream streams(output_of("ffprobe -v error -count_frames -show_entries "
                                       "stream=codec_type,codec_name,width,height,nb_read_frames,duration -of csv=p=0 " +
                                       quoted(path)));
  std::vector<std::string> lines;
  for (std::string line; std::getline(streams, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // codec_name, codec_type, width, height (video only), duration, frames
  const auto fields = [](const std::string& line) {
    // Splits at commas, so a field's index depends on which fields ffprobe printed for that
    // stream.
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');) out.push_back(f);
    return out;
  };
  const auto video = fields(lines[0]);
  const auto audio = fields(lines[1]);
  ASSERT_EQ(video.size(), 6u) << lines[0];
  EXPECT_EQ(video[0], "h264");
  EXPECT_EQ(video[1], "video");
  EXPECT_EQ(video[2], "1280");
  EXPECT_EQ(video[3], "720");
  // The tolerance of 0.05 seconds is longer than one picture (0.033) or one AAC packet (1024 /
  // 44100 = 0.023).
  EXPECT_NEAR(std::stod(video[4]), 2.0, 0.05);
  EXPECT_EQ(video[5], "60");
  ASSERT_EQ(audio.size(), 4u) << lines[1];
  EXPECT_EQ(audio[0], "aac");
  EXPECT_EQ(audio[1], "audio");
  // Without a width and height, the duration moves from index 4 to index 2.
  EXPECT_NEAR(std::stod(audio[2]), 2.0, 0.05);

  // At this log level ffmpeg prints nothing but errors, and these are sent to the captured output,
  // so an empty text means that both tracks decoded.
  EXPECT_EQ(output_of("ffmpeg -v error -i " + quoted(path) + " -f null - 2>&1"), "");
  // The edit list skips the priming: the sound decodes to the song's length.
  ASSERT_TRUE(vorn_test::shell("ffmpeg -v error -y -i " + quoted(path) + " -map 0:a -f f32le " +
                               quoted(folder / "sound.f32")));
  // A decoded frame is two 32-bit floats, 8 bytes. The length may differ from 88200 frames by one
  // packet of 1024.
  EXPECT_NEAR(static_cast<double>(std::filesystem::file_size(folder / "sound.f32") / 8), 2.0 * rate, 1024.0);
}

}  // namespace
}  // namespace vorn_native_audio::bounce::mp4
