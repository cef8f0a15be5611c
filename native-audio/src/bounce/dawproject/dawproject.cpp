/*
 * Exports a song as a DAWproject archive: a rendered mix, one WAV per mixer strip, the original
 * recordings and the XML that refers to them. `write_dawproject` renders into a staging folder
 * next to nothing the user sees, turns each WAV into a `Media` and then into a zip item, and
 * writes the archive through `StoppableWriter`. The finished archive appears under the destination
 * name only in the last step. The stop flag is consulted along the whole path, during renders,
 * checksums and writes alike.
 */
#include "native-audio/src/bounce/dawproject/dawproject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "audio-assets/src/wav.h"
#include "base/src/os_error.h"
#include "core/src/loop_format/sanitize.h"
#include "native-audio/src/bounce/dawproject/xml.h"
#include "native-audio/src/bounce/file.h"
#include "native-audio/src/bounce/publish.h"
#include "native-audio/src/bounce/stems.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"

namespace vorn_native_audio::bounce::dawproject {

namespace fs = std::filesystem;
namespace zip = vorn_file::container::write;
namespace io = vorn_file::container::io;
using vorn_base::Result;

Result<Media> Media::wav(std::string name, const fs::path& path) {
  auto info = vorn_audio_assets::wav::info(path);
  if (!info) return std::unexpected(info.error().message);
  // A header rate of 0 gives a length of 0 instead of a division by zero; 96,000 frames at 48,000
  // Hz give 2.0 seconds.
  const double seconds = info->sample_rate == 0 ? 0.0 : static_cast<double>(info->frames) / info->sample_rate;
  return Media{std::move(name), path, seconds, info->sample_rate, info->channels};
}

// Reads the whole file once for the size and CRC that the zip stream is declared with, holding
// just one chunk in memory. The contents are read again when the archive is written, through a
// reader opened by path, so the file must stay in place and unchanged until then.
Result<zip::Item> Media::item(const StopFlag& stop) const {
  const auto stopped = [&] { return stop && stop->load(std::memory_order_relaxed); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(vorn_base::os_error_text(errno));
  File file(fd);
  std::vector<char> chunk(zip::copy_buffer_bytes);
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  if (stopped()) return std::unexpected(std::string(stopped_text));
  for (;;) {
    const ssize_t n = ::read(file.fd(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(vorn_base::os_error_text(errno));
    }
    if (n == 0) break;
    size += static_cast<std::uint64_t>(n);
    // Each chunk continues from the previous CRC, so the result is that of the whole file.
    crc = zip::crc32(std::string_view(chunk.data(), static_cast<std::size_t>(n)), crc);
    if (stopped()) return std::unexpected(std::string(stopped_text));
  }
  zip::Stream stream{size, crc, [p = path]() -> std::expected<std::unique_ptr<io::Reader>, io::Failure> {
                       auto reader = io::FdReader::open(p);
                       if (!reader) return std::unexpected(reader.error());
                       return std::unique_ptr<io::Reader>(std::move(*reader));
                     }};
  return zip::Item{name, std::move(stream)};
}

// One `write` may take only part of the bytes: if 4 of 10 are accepted, the loop goes on with the
// other 6. The flag is read before each attempt, so a stop takes effect between writes, and EINTR
// simply tries again.
std::expected<void, io::Failure> StoppableWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stop_ && stop_->load(std::memory_order_relaxed)) return std::unexpected(std::string(stopped_text));
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(vorn_base::os_error_text(errno));
    }
    // Taking no bytes counts as an I/O error, since the loop would otherwise repeat without
    // progress.
    if (n == 0) return std::unexpected(vorn_base::os_error_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// Names both the staged WAV and its archive entry. Tracks count from zero inside, so track 0
// becomes "track-1"; a strip without a track is the drums.
std::string identifier(const stems::Strip& strip) {
  return strip.track ? "track-" + std::to_string(*strip.track + 1) : "drums";
}

}  // namespace

Result<Rendered> write_dawproject(song::Song song, const song::Setup& setup, std::string_view title,
                                  const fs::path& destination, StopFlag stop, const StepProgress& progress) {
  if (auto stopped = stems::check_stop(stop); !stopped) return std::unexpected(std::move(stopped).error());
  struct stat st{};
  // `lstat` does not follow links, so even a dangling symlink counts as taken. Checking now spares
  // a long render; publishing at the end still catches a name taken meanwhile.
  if (::lstat(destination.c_str(), &st) == 0) return std::unexpected(std::string(taken_text));
  if (errno != ENOENT) return std::unexpected(vorn_base::os_error_text(errno));
  VORN_TRY(staging, stems::Staging::make(destination));
  const std::vector<stems::Strip> list = stems::strips(song);
  // The strips plus the mix and the final publishing. Three strips make 5 steps: 1 after the mix,
  // 2 to 4 after the strips, 5 once published.
  const std::uint64_t total = list.size() + 2;
  const auto report = [&](std::uint64_t done) {
    if (progress) progress(done, total);
  };
  report(0);
  const std::uint32_t rate = setup.sample_rate;
  const Progress quiet;

  const fs::path mix_path = staging.path() / "mix.wav";
  VORN_TRY(mix, stems::render_into(mix_path, false, rate, [&](const Sink& sink) -> Result<Rendered> {
             // The song is passed as a copy, because the strips, the recordings and the XML below
             // still need it.
             VORN_TRY(bounce, Bounce::prepare_with(song, setup, stop, full_mix, std::nullopt));
             return Bounce::render(std::move(bounce), sink, quiet);
           }));
  VORN_TRY(mix_media, Media::wav("audio/mix.wav", mix_path));
  report(1);

  const song::Song stem = stems::stem_template(song);
  std::vector<StripMedia> strips;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const stems::Strip& strip = list[k];
    const std::string id = identifier(strip);
    const fs::path path = staging.path() / (id + ".wav");
    // This strip's channel alone, with the master processing off and the room on.
    const MixSelection selection{strip.channel(), false, true};
    const bool exact = stems::heard(song, strip);
    auto rendered = stems::render_into(path, false, rate, [&](const Sink& sink) -> Result<Rendered> {
      VORN_TRY(bounce, Bounce::prepare_with(stem, setup, stop, selection, std::nullopt));
      // A heard strip is rendered to exactly as many frames as the mix delivered, tail included,
      // so the two files have equal length. Other strips keep the length of their own render.
      if (exact) return Bounce::render_exact(std::move(bounce), mix.frames, sink, quiet);
      return Bounce::render(std::move(bounce), sink, quiet);
    });
    if (!rendered) return std::unexpected(std::move(rendered).error());
    VORN_TRY(media, Media::wav("audio/" + id + ".wav", path));
    strips.push_back(StripMedia{strip, std::move(media)});
    report(k + 2);
  }

  Recordings recordings;
  std::vector<std::string> first_met;
  for (const auto& layer : song.document.layers) {
    if (!layer.audio) continue;
    const std::string& id = layer.audio->id;
    // Checked before the id is used to build a path.
    if (!vorn_core::loop_format::valid_audio_id(id)) return std::unexpected(std::string("Invalid recording identifier."));
    if (!setup.audio) return std::unexpected(std::string("The song's recordings folder is missing."));
    // Several layers may play the same recording; it is stored once, under the number of its first
    // appearance.
    if (recordings.contains(id)) continue;
    const fs::path take = control::audio_tracks::take_path(*setup.audio, id);
    std::error_code ec;
    const bool exists = fs::exists(take, ec);
    if (ec) return std::unexpected(ec.message());
    if (!exists) return std::unexpected("Recording " + id + " is missing from this song.");
    VORN_TRY(media, Media::wav("audio/recording-" + std::to_string(recordings.size() + 1) + ".wav", take));
    recordings.emplace(id, std::move(media));
  }

  const std::string project = xml::project(song, setup, strips, recordings, mix_media);
  std::vector<zip::Item> items;
  items.push_back(zip::Item{"project.xml", project});
  items.push_back(zip::Item{"metadata.xml", xml::metadata(title)});
  // These pointers reach into `strips` and `recordings`, so neither container may change until the
  // loop below is done.
  std::vector<const Media*> media{&mix_media};
  for (const auto& s : strips) media.push_back(&s.media);
  for (const auto& [id, m] : recordings) media.push_back(&m);
  for (const Media* m : media) {
    VORN_TRY(item, m->item(stop));
    items.push_back(std::move(item));
  }

  const fs::path archive = staging.path() / "project.dawproject";
  auto created = File::create_new(archive, O_RDWR);
  if (!created) return std::unexpected(vorn_base::os_error_text(created.error()));
  File file = std::move(*created);
  StoppableWriter writer(file.fd(), stop);
  const auto written = zip::write_zip(writer, items);
  // Comes before the write error, so a stop that cut the writing short is reported as a stop and
  // not as a failed write.
  if (auto stopped = stems::check_stop(stop); !stopped) return std::unexpected(std::move(stopped).error());
  if (!written) return std::unexpected(written.error().text());
  // The data is flushed to the disk before the archive gets its final name.
  if (::fdatasync(file.fd()) != 0) return std::unexpected(vorn_base::os_error_text(errno));
  if (auto closed = file.close(); !closed) return std::unexpected(std::move(closed).error());
  if (auto stopped = stems::check_stop(stop); !stopped) return std::unexpected(std::move(stopped).error());
  auto published = publish::publish_new(archive, destination, [&] { return stems::check_stop(stop); });
  if (!published) {
    // Something took the destination name after the check at the start, so the caller gets the
    // same message as there.
    if (published.error().error == EEXIST) return std::unexpected(std::string(taken_text));
    return std::unexpected(published.error().message);
  }
  report(total);
  // The summary describes the mix alone; those of the strips are not passed on.
  return mix;
}

}  // namespace vorn_native_audio::bounce::dawproject
