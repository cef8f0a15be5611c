// A publish killed at any moment leaves the destination old or whole-new,
// never a part, and at most one hidden temporary, which does not stop the
// next publish of a process that gets the same pid. One row per writer: a
// writer added to the exports adds its row to `rows()`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "native-audio/src/bounce/aac.h"
#include "native-audio/src/bounce/encode/flac.h"
#include "native-audio/src/bounce/mp3.h"
#include "native-audio/src/bounce/mp4.h"
#include "native-audio/src/bounce/publish.h"
#include "native-audio/src/bounce/wav.h"
#include "native-audio/tests/bounce/writers.h"
#include "test-support/src/h264_frames.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace aac = vorn_native_audio::bounce::aac;
namespace mp4 = vorn_native_audio::bounce::mp4;
namespace publish = vorn_native_audio::bounce::publish;
using vorn_native_audio::bounce::File;
using vorn_test::quoted;
using vorn_test::read_file;
using vorn_test::TempFolder;
namespace writers = vorn_test::writers;

struct WriterRow {
  const char* extension;
  // Publishes the same song's file at the destination.
  std::function<vorn_base::Result<void>(const fs::path&)> publish;
  // A tool that must accept the new file, its path appended.
  std::string check;
};

const std::vector<vorn_base::Frame>& song() {
  static const auto frames = writers::music(48000, 48000);
  return frames;
}

// Publishes with `Writer` made by `create` over the open temporary.
template <typename Create>
vorn_base::Result<void> publish_with(const fs::path& destination, Create&& create) {
  auto done = publish::publish(destination, [&](File file) -> vorn_base::Result<std::pair<bool, File>> {
    VORN_TRY(writer, create(std::move(file)));
    for (std::size_t at = 0; at < song().size(); at += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, song().size() - at);
      if (auto w = writer.write(vorn_base::ConstFrames(song().data() + at, n)); !w) return std::unexpected(w.error());
    }
    VORN_TRY(finished, std::move(writer).finish());
    return std::pair{true, std::move(finished)};
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// The real MP3 add-on, loaded before any child is forked.
const vorn_native_audio::bounce::mp3::Mp3Addon& mp3_addon() {
  static const auto addon = vorn_native_audio::bounce::mp3::Mp3Addon::load(VORN_MP3_LIBRARY).value();
  return addon;
}

// A film of the song: fixture H.264 pictures of a second and the song's AAC
// packets, made before any child is forked.
struct Film {
  vorn_test::H264Frames pictures;
  std::vector<std::vector<std::uint8_t>> packets;
  mp4::SoundTrack sound;
};

const Film& film() {
  static const Film made = [] {
    Film f;
    TempFolder folder;
    f.pictures = vorn_test::h264_frames(folder / "fixture", "1280x720", 30, 1);
    auto encoder = aac::AacEncoder::create(48000).value();
    const aac::PacketSink keep = [&f](std::span<const std::uint8_t> p) -> vorn_base::Result<void> {
      f.packets.emplace_back(p.begin(), p.end());
      return {};
    };
    if (!encoder.write(song(), keep)) std::abort();
    f.sound = {encoder.frames_written(), 48000, encoder.priming(), aac::AacEncoder::bit_rate,
               *aac::audio_specific_config(48000)};
    if (!std::move(encoder).finish(keep)) std::abort();
    return f;
  }();
  return made;
}

vorn_base::Result<void> publish_film(const fs::path& destination) {
  const Film& f = film();
  if (f.pictures.pictures.empty()) return std::unexpected(std::string("ffmpeg with libx264 is needed"));
  auto done = publish::publish(destination, [&f](File file) -> vorn_base::Result<std::pair<bool, File>> {
    VORN_TRY(writer, mp4::Mp4Writer::create(std::move(file)));
    for (const auto& packet : f.packets) {
      if (auto w = writer.sound(packet); !w) return std::unexpected(w.error());
    }
    for (const auto& picture : f.pictures.pictures) {
      if (auto w = writer.video(picture.bytes, picture.key); !w) return std::unexpected(w.error());
    }
    VORN_TRY(finished, std::move(writer).finish(mp4::VideoTrack{f.pictures.avcc, 1280, 720, 30}, f.sound));
    return std::pair{true, std::move(finished)};
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::vector<WriterRow> rows() {
  return {
      {"wav",
       [](const fs::path& d) {
         return publish_with(d, [](File f) { return vorn_native_audio::bounce::wav::WavFile::create(std::move(f), false, 48000); });
       },
       "ffprobe -v error"},
      {"flac",
       [](const fs::path& d) {
         return publish_with(d, [](File f) { return vorn_native_audio::bounce::encode::FlacFile::create(std::move(f), 48000); });
       },
       "flac -s -t"},
      {"mp3",
       [](const fs::path& d) {
         return publish_with(d, [](File f) {
           return vorn_native_audio::bounce::mp3::Mp3File::create(mp3_addon(), std::move(f), 48000);
         });
       },
       "mpg123 -q -t"},
      {"mp4", publish_film, "ffprobe -v error"},
  };
}

std::vector<std::string> temporaries_of(const fs::path& folder, pid_t pid) {
  std::vector<std::string> found;
  const std::string prefix = ".vorn-export-" + std::to_string(pid) + "-";
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().filename().string());
  }
  return found;
}

// The sequence number the next temporary of this process takes.
std::uint64_t next_sequence(const fs::path& folder) {
  fs::path seen;
  EXPECT_TRUE(publish::publish_at(folder / "probe", [&](const fs::path& t) -> vorn_base::Result<int> {
    seen = t;
    vorn_test::write_file(t, "");
    return 0;
  }));
  fs::remove(folder / "probe");
  const std::string name = seen.filename().string();
  const std::size_t dash = name.rfind('-');
  return std::stoull(name.substr(dash + 1)) + 1;
}

TEST(PublishKilled, TheDestinationIsOldOrWholeNewAndALeftoverDoesNotBlockTheNextPublish) {
  for (const WriterRow& row : rows()) {
    SCOPED_TRACE(row.extension);
    TempFolder dir;
    const fs::path destination = dir / (std::string("song.") + row.extension);
    const fs::path reference = dir / (std::string("reference.") + row.extension);
    // The first publish also prepares what the row needs (the add-on, the
    // film's pictures and packets). The timed one runs in a child, as the
    // killed ones do, so the fork's own cost (larger under a sanitizer)
    // counts too.
    ASSERT_TRUE(row.publish(reference));
    const auto started = std::chrono::steady_clock::now();
    const pid_t timed = ::fork();
    ASSERT_GE(timed, 0);
    if (timed == 0) ::_exit(row.publish(reference) ? 0 : 1);
    int timed_status = 0;
    ::waitpid(timed, &timed_status, 0);
    ASSERT_TRUE(WIFEXITED(timed_status) && WEXITSTATUS(timed_status) == 0);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string fresh = read_file(reference);
    ASSERT_TRUE(vorn_test::shell(row.check + " " + quoted(reference)));
    const std::string old = "an older export of the song";

    std::mt19937 moments(0x564F524E);
    std::uniform_int_distribution<long> delay(0, std::chrono::duration_cast<std::chrono::microseconds>(took).count() * 6 / 5);
    int kept_old = 0;
    int became_new = 0;
    for (int round = 0; round < 100; ++round) {
      vorn_test::write_file(destination, old);
      const long wait_us = delay(moments);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) ::_exit(row.publish(destination) ? 0 : 1);
      std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);

      const std::string now = read_file(destination);
      if (now == old) {
        ++kept_old;
      } else {
        ASSERT_EQ(now, fresh) << "round " << round << " after " << wait_us << " us: " << now.size() << " bytes";
        ++became_new;
      }
      const auto left = temporaries_of(dir.path, child);
      ASSERT_LE(left.size(), 1u) << "round " << round;
      if (left.empty()) continue;
      // A later process with the child's pid would meet this name: here,
      // ours meets it as the name its next publish would take.
      const std::string ours = ".vorn-export-" + std::to_string(::getpid()) + "-" +
                               std::to_string(next_sequence(dir.path)) + ".tmp";
      fs::rename(dir / left[0], dir / ours);
      ASSERT_TRUE(row.publish(destination)) << "round " << round;
      EXPECT_EQ(read_file(destination), fresh);
      fs::remove(dir / ours);
    }
    EXPECT_TRUE(vorn_test::shell(row.check + " " + quoted(destination)) || read_file(destination) == old);
    // The moments spread over the whole publish: both outcomes occur.
    EXPECT_GT(kept_old, 0);
    EXPECT_GT(became_new, 0);
    EXPECT_TRUE(temporaries_of(dir.path, ::getpid()).empty());
  }
}

}  // namespace
