/*
 * Renders a song's sound into an MP4 writer, then fills in the pictures that match it. The sound
 * must come first, because its length fixes how many pictures are asked for and its events form
 * the plan handed to the picture source. Pictures are then pulled in batches until the source
 * reports that it is done, and only a complete, gapless sequence is accepted. All of this runs
 * inside the publishing callback on a temporary path, and every failure leaves it as an error.
 */
#include "native-audio/src/bounce/film_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <compare>

#include "base/src/os_error.h"
#include "native-audio/src/bounce/aac.h"
#include "native-audio/src/bounce/file.h"
#include "native-audio/src/bounce/mp4.h"
#include "native-audio/src/bounce/publish.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::bounce::film {

namespace fs = std::filesystem;
using vorn_base::Result;

// Rounds to the nearest picture: 66150 sound frames at 44100 Hz and 30 pictures a second give 45.
// A rate of 0 yields infinity or NaN; the NaN is replaced first, since clamp would let it through
// and converting it to an integer is undefined.
std::uint32_t film_frames(std::uint32_t frame_rate, std::uint64_t frames, std::uint32_t rate) noexcept {
  const double exact = std::round(static_cast<double>(frame_rate) * static_cast<double>(frames) / rate);
  const double limited = std::clamp(std::isnan(exact) ? 0.0 : exact, 0.0, 4294967295.0);
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(limited));
}

// The host sends events through the channel while the bounce renders; they are drained once
// rendering has ended, then cut to the range and sorted. A fault in the visuals or any lost event
// fails the whole film rather than leaving a gap in it.
Result<FilmSound> render_film_sound(song::Song song, const song::Setup& setup, StopFlag stop, const Sink& sink,
                                    const Progress& progress) {
  auto [capture, sender] = Capture::make(setup.sample_rate);
  std::optional<std::pair<double, double>> range;
  // Worked out before the song is moved into the bounce. Beats become seconds: at 120 bpm, beats 4
  // to 8 are seconds 2 to 4.
  if (song.range)
    range = std::pair{song.range->first * 60.0 / song.bpm, song.range->second * 60.0 / song.bpm};
  VORN_TRY(bounce, Bounce::prepare_with(std::move(song), setup, std::move(stop), full_mix, std::move(sender)));
  bounce.capture() = std::move(capture);
  std::vector<float> peaks;
  VORN_TRY(rendered, bounce.render_in_place(sink, progress, peaks));
  if (const auto* visuals = bounce.host().visuals(); visuals != nullptr && visuals->fault())
    return std::unexpected("The film could not follow the song: " + std::string(*visuals->fault()));
  if (!bounce.capture()) return std::unexpected(std::string("The film's events are missing."));
  Capture taken = std::move(*bounce.capture());
  bounce.capture().reset();
  while (auto event = taken.receiver.try_recv()) taken.take(*event);
  if (taken.lost) return std::unexpected(*taken.lost);
  std::vector<FilmEvent> events = std::move(taken.events);
  if (range) {
    // The range is half-open: for seconds 2 to 4, an event at 2 is kept and becomes 0, while one
    // at 4 is dropped.
    std::erase_if(events, [&](const FilmEvent& e) { return !(range->first <= e.at && e.at < range->second); });
    for (FilmEvent& e : events) e.at -= range->first;
  }
  std::stable_sort(events.begin(), events.end(), [](const FilmEvent& a, const FilmEvent& b) {
    // A total order over doubles, so the comparison stays valid for the sort whatever the values.
    return std::strong_order(a.at, b.at) < 0;
  });
  return FilmSound{std::move(events), rendered};
}

Result<Rendered> write_film(song::Song song, const song::Setup& setup, std::uint32_t width, std::uint32_t height,
                            std::uint32_t frame_rate, const fs::path& destination, StopFlag stop, FilmPicture& picture,
                            const encode::StageReceiver& progress) {
  const auto stopped = [&]() -> Result<void> {
    // The flag is only polled and guards no other data, so relaxed order is enough. A null flag
    // means this check always passes.
    if (stop && stop->load(std::memory_order_relaxed)) return std::unexpected(std::string(stopped_text));
    return {};
  };
  const auto report = [&](const encode::Stage& stage) {
    if (progress) progress(stage);
  };
  return publish::publish_at(destination, [&](const fs::path& temporary) -> Result<Rendered> {
    auto created = File::create_new(temporary, O_RDWR);
    if (!created) return std::unexpected("The film could not be written: " + vorn_base::os_error_text(created.error()));
    VORN_TRY(writer, mp4::Mp4Writer::create(std::move(*created)));
    VORN_TRY(encoder, aac::AacEncoder::create(setup.sample_rate));
    const aac::PacketSink to_sound = [&](std::span<const std::uint8_t> packet) { return writer.sound(packet); };
    // Packets reach the writer as the song renders. The stop flag is copied, not moved, because
    // the checks below still read it. Sound takes the first tenth of the progress, so half
    // rendered reports 0.05.
    VORN_TRY(sound, render_film_sound(
                        std::move(song), setup, stop,
                        [&](vorn_base::ConstFrames frames) { return encoder.write(frames, to_sound); },
                        [&](double fraction) { report(encode::Rendering{fraction * 0.1}); }));
    // Both values are read while the encoder is still whole; finish consumes it and may pass its
    // last packets to the same sink.
    const std::uint64_t encoded = encoder.frames_written();
    const std::uint32_t priming = encoder.priming();
    if (auto finished = std::move(encoder).finish(to_sound); !finished) return std::unexpected(finished.error());
    if (auto s = stopped(); !s) return std::unexpected(s.error());
    // At least 1, which also keeps the percentage below from dividing by zero.
    const std::uint32_t frames = film_frames(frame_rate, sound.rendered.frames, setup.sample_rate);
    if (auto started = picture.start(FilmPlan{std::move(sound.events), width, height, frame_rate, frames}); !started)
      return std::unexpected(started.error());
    std::uint64_t stored = 0;
    std::uint64_t percent = 0;
    std::vector<std::uint8_t> configuration;
    for (;;) {
      if (auto s = stopped(); !s) return std::unexpected(s.error());
      FilmBatch batch = picture.next();
      if (auto* failed = std::get_if<Failed>(&batch)) return std::unexpected(std::move(failed->message));
      if (auto* done = std::get_if<Done>(&batch)) {
        // A source that ends early is an error, so the pictures cannot run shorter than planned.
        if (stored != frames)
          return std::unexpected("The film has " + std::to_string(stored) + " of its " + std::to_string(frames) +
                                 " frames.");
        configuration = std::move(done->configuration);
        break;
      }
      for (const FilmFrame& frame : std::get<Frames>(batch).frames) {
        // Each index must equal the number already stored: after frames 0 to 4 only 5 is accepted,
        // so gaps, repeats and extra frames all fail.
        if (frame.index >= frames || frame.index != stored)
          return std::unexpected("The film's frames arrived out of order (frame " + std::to_string(frame.index) +
                                 " after " + std::to_string(stored) + ").");
        if (auto put = writer.video(frame.bytes, frame.key); !put) return std::unexpected(put.error());
        ++stored;
      }
      const std::uint64_t now = stored * 100 / frames;
      // Reports only when the whole percentage grows or the film is complete: with 3000 frames
      // stored one by one, that is every 30th.
      if (stored == frames || now > percent) {
        percent = now;
        report(encode::Rendering{0.1 + 0.9 * static_cast<double>(stored) / frames});
      }
    }
    if (auto s = stopped(); !s) return std::unexpected(s.error());
    report(encode::Finishing{});
    const auto config = aac::audio_specific_config(setup.sample_rate);
    if (!config) return std::unexpected(std::string("No AAC at this rate."));
    VORN_TRY(file, std::move(writer).finish(mp4::VideoTrack{std::move(configuration), width, height, frame_rate},
                                            mp4::SoundTrack{encoded, setup.sample_rate, priming,
                                                            aac::AacEncoder::bit_rate, *config}));
    // Closed by hand because the destructor would swallow an error; here it fails the callback
    // before the result is returned.
    if (auto closed = file.close(); !closed) return std::unexpected(closed.error());
    return sound.rendered;
  });
}

}  // namespace vorn_native_audio::bounce::film
