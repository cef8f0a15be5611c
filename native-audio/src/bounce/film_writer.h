// A film of a song: the song rendered offline once, its sound encoded as AAC
// while it renders and its visual events collected with their times; then
// the events go to a picture source (the page, through the song export)
// whose H.264 frames are stored, in order, beside the sound in one MP4 file,
// published atomically at the destination.
//
// On the song export's render thread; the picture source's `next` may block
// it while the page draws. The stop flag is read at every check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "base/src/result.h"
#include "native-audio/src/bounce/bounce.h"
#include "native-audio/src/bounce/encode/audio.h"
#include "native-audio/src/bounce/film.h"
#include "native-audio/src/bounce/song.h"

namespace vorn_native_audio::bounce::film {

struct FilmFrame {
  std::vector<std::uint8_t> bytes;  // one H.264 sample, stored unchanged
  std::uint32_t index = 0;
  bool key = false;
};

struct FilmPlan {
  std::vector<FilmEvent> events;  // by time
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
  std::uint32_t frames = 0;
};

struct Frames {
  std::vector<FilmFrame> frames;
};
struct Done {
  std::vector<std::uint8_t> configuration;  // the H.264 decoder configuration record
};
struct Failed {
  std::string message;
};
using FilmBatch = std::variant<Frames, Done, Failed>;

// The picture source: started once with the plan, then asked for batches
// until it is done or gives up (it gives up itself when the page stops
// answering or the export is stopped).
class FilmPicture {
 public:
  virtual ~FilmPicture() = default;
  virtual vorn_base::Result<void> start(const FilmPlan& plan) = 0;
  virtual FilmBatch next() = 0;
};

struct FilmSound {
  std::vector<FilmEvent> events;
  Rendered rendered;
};

// The film's sound into `sink` and its events, timed from the song's (or
// range's) start and sorted, keeping the host's order for equal times.
vorn_base::Result<FilmSound> render_film_sound(song::Song song, const song::Setup& setup, StopFlag stop,
                                               const Sink& sink, const Progress& progress);

vorn_base::Result<Rendered> write_film(song::Song song, const song::Setup& setup, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t frame_rate,
                                       const std::filesystem::path& destination, StopFlag stop, FilmPicture& picture,
                                       const encode::StageReceiver& progress);

// Frames of a film whose sound has `frames` frames at `rate`: at least 1.
std::uint32_t film_frames(std::uint32_t frame_rate, std::uint64_t frames, std::uint32_t rate) noexcept;

}  // namespace vorn_native_audio::bounce::film
