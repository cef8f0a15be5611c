/*
 * Exports a song as one audio file in the chosen format. The bounce is prepared first, then a
 * publish helper supplies the place to write, and its callback creates the format's writer and
 * renders into it. M4A takes its own route because its writer works on a path; the other formats
 * receive an open file and hand it back finished. The stop flag is handed to the preparation and
 * read again between rendering and finishing, and errors are returned as text at each step.
 */
#include "native-audio/src/bounce/encode/audio.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "base/src/os_error.h"
#include "native-audio/src/bounce/encode/aiff.h"
#include "native-audio/src/bounce/encode/flac.h"
#include "native-audio/src/bounce/encode/m4a.h"
#include "native-audio/src/bounce/encode/pipelined.h"
#include "native-audio/src/bounce/publish.h"
#include "native-audio/src/bounce/wav.h"

namespace vorn_native_audio::bounce::encode {

using vorn_base::Result;
namespace fs = std::filesystem;

namespace {

// Renders the bounce into `writer`, then finishes it: the job every format
// shares once its writer exists.
template <typename Writer>
Result<std::pair<Rendered, File>> render_into(Bounce bounce, Writer writer, const StopFlag& stop,
                                              const StageReceiver& progress) {
  // The writer's result goes back to the renderer for every block, so a failed write can end the
  // render with its error.
  auto rendered = Bounce::render(
      std::move(bounce), [&](vorn_base::ConstFrames frames) { return writer.write(frames); },
      [&](double fraction) {
        if (progress) progress(Rendering{fraction});
      });
  if (!rendered) return std::unexpected(std::move(rendered).error());
  // A stop that arrives with the last frames still counts: it returns an error before the file is
  // finished or the finishing stage is reported.
  if (stop && stop->load(std::memory_order_relaxed)) return std::unexpected(std::string(stopped_text));
  if (progress) progress(Finishing{});
  // `finish` consumes the writer and gives back the file, which travels with the render's result
  // to the publisher.
  auto file = std::move(writer).finish();
  if (!file) return std::unexpected(std::move(file).error());
  return std::pair{*rendered, std::move(*file)};
}

// The finished file's data to the storage device, through a reading handle.
Result<void> flush_path(const fs::path& path) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. Reading access
  // is enough to sync the data.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(vorn_base::os_error_text(errno));
  File file(fd);
  if (auto synced = file.sync(); !synced) return synced;
  return file.close();
}

}  // namespace

Result<Rendered> write_audio_stoppable(song::Song song, const song::Setup& setup, AudioFormat format,
                                       const fs::path& destination, StopFlag stop, const StageReceiver& progress,
                                       const AddonSource& addon) {
  // Stays null for other formats, for which `addon` is not called at all. Looking it up first
  // means that a failed lookup ends the export before the song is prepared, and that the MP3 case
  // below can dereference the pointer.
  const mp3::Mp3Addon* mp3_addon = nullptr;
  if (format == AudioFormat::Mp3) {
    auto found = addon();
    if (!found) return std::unexpected(std::move(found).error());
    mp3_addon = *found;
  }
  // `song` is moved away here, while `stop` is copied because the render steps below read it
  // again.
  auto prepared = Bounce::prepare_with(std::move(song), setup, stop, full_mix, std::nullopt);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  Bounce bounce = std::move(*prepared);
  const std::uint32_t rate = setup.sample_rate;

  // Repeats the steps of `render_into` by hand, since this writer is closed rather than finished
  // and has no file to give back.
  if (format == AudioFormat::M4a) {
    return publish::publish_at(destination, [&](const fs::path& temporary) -> Result<Rendered> {
      auto writer = m4a::M4aFile::create(temporary, rate);
      if (!writer) return std::unexpected(std::move(writer).error());
      auto rendered = Bounce::render(
          std::move(bounce), [&](vorn_base::ConstFrames frames) { return writer->write(frames); },
          [&](double fraction) {
            if (progress) progress(Rendering{fraction});
          });
      if (!rendered) return std::unexpected(std::move(rendered).error());
      if (stop && stop->load(std::memory_order_relaxed)) return std::unexpected(std::string(stopped_text));
      if (progress) progress(Finishing{});
      // Close first, then flush: the flush opens the path anew and can only sync what the writer
      // has already put in the file.
      if (auto closed = std::move(*writer).close(); !closed) return std::unexpected(std::move(closed).error());
      if (auto flushed = flush_path(temporary); !flushed) return std::unexpected(std::move(flushed).error());
      return *rendered;
    });
  }
  // The callback moves `bounce` out of this function's scope, so it can serve a single call only.
  // The same holds for the M4A callback above.
  return publish::publish(destination, [&](File file) -> Result<std::pair<Rendered, File>> {
    switch (format) {
      case AudioFormat::Wav24:
      case AudioFormat::WavFloat: {
        // Both WAV kinds share one writer; the flag selects float samples over 24-bit ones.
        auto writer = wav::WavFile::create(std::move(file), format == AudioFormat::WavFloat, rate);
        if (!writer) return std::unexpected(std::move(writer).error());
        return render_into(std::move(bounce), std::move(*writer), stop, progress);
      }
      case AudioFormat::Aiff: {
        auto writer = AiffFile::create(std::move(file), rate);
        if (!writer) return std::unexpected(std::move(writer).error());
        return render_into(std::move(bounce), std::move(*writer), stop, progress);
      }
      // FLAC and MP3 encoding cost about as much as the render: each runs on
      // a thread beside it.
      case AudioFormat::Flac: {
        auto writer = FlacFile::create(std::move(file), rate);
        if (!writer) return std::unexpected(std::move(writer).error());
        // The wrapper takes ownership of the encoder and offers the same `write` and `finish`, so
        // `render_into` needs no special case.
        return render_into(std::move(bounce), Pipelined(std::move(*writer)), stop, progress);
      }
      case AudioFormat::Mp3: {
        auto writer = mp3::Mp3File::create(*mp3_addon, std::move(file), rate);
        if (!writer) return std::unexpected(std::move(writer).error());
        return render_into(std::move(bounce), Pipelined(std::move(*writer)), stop, progress);
      }
      // Handled before the switch; a value that matches no case ends at the same error below.
      case AudioFormat::M4a: break;
    }
    return std::unexpected(std::string("Unknown audio format."));
  });
}

}  // namespace vorn_native_audio::bounce::encode
