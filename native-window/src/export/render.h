// The song exports' door to the offline render: a song made from the
// session's captured music, set up once at the export's rate, and each kind
// of file rendered from it. The song and its setup stay behind `Song`; what
// comes back is plain (seconds, takes that were missing, folders).
//
// A `Song` owns everything it holds, so the live session goes on while it
// renders. The writers run on the caller's thread (the export's own); the
// stop flag is the only state they share with other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_native_window::view {
class InstrumentSet;
}
namespace vorn_native_window::exports::film {
class FilmPicture;
}
namespace vorn_native_window::session {
struct CapturedMusic;
struct Status;
}  // namespace vorn_native_window::session

namespace vorn_native_window::exports::render {

enum class AudioFormat : std::uint8_t { Wav24 = 0, WavFloat = 1, Aiff = 2, Flac = 3, M4a = 4, Mp3 = 5 };

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Where a single-file render is: rendering (with its fraction, 0 to 1), then
// finishing the file once.
struct Stages {
  std::function<void(double)> rendering;
  std::function<void()> finishing;
};
// Files rendered of all the files a many-file export writes.
using Renders = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct Rendered {
  double seconds = 0;  // of sound delivered
  std::uint32_t missing_takes = 0;
};

struct StemsWritten {
  std::filesystem::path folder;
  double seconds = 0;
  std::uint32_t missing_takes = 0;
};

class Song {
 public:
  struct Held;
  explicit Song(std::unique_ptr<Held> held);
  Song(Song&&) noexcept;
  Song& operator=(Song&&) noexcept;
  ~Song();

  // The saved song `document` (none: "This song is empty: record something
  // first."), played by the session's current instrument and settings.
  static vorn_base::Result<Song> of_saved(const std::optional<vorn_base::json::Value>& document,
                                          const session::CapturedMusic& music, const session::Status& status);
  // The session's own arrangement with its song mix applied.
  static vorn_base::Result<Song> of_session(const session::CapturedMusic& music, const session::Status& status);

  // At least one beat, from beat 0 or later, ending inside the song;
  // otherwise the song stays whole.
  vorn_base::Result<void> select_range(std::pair<double, double> range);
  // The render at `rate` with the application's custom instruments, the
  // library and takes of the data folder `data`, and what is left of the
  // clip budget when the session has audio tracks.
  void set_up(const session::Status& status, const std::filesystem::path& data,
              const view::InstrumentSet& instruments, std::uint32_t rate);

  Held& held() noexcept { return *held_; }
  const Held& held() const noexcept { return *held_; }

 private:
  std::unique_ptr<Held> held_;
};

// The render's own answer to a stop, "The export was stopped.".
std::string_view stopped_text() noexcept;

// The MP3 add-on of this process, loaded on first use; the sentence when it
// is missing.
vorn_base::Result<void> mp3_ready();
// Whether the MP3 add-on at `path` loads, a bundle's own for one; the
// sentence when it does not.
vorn_base::Result<void> mp3_loads(const std::filesystem::path& path);

vorn_base::Result<Rendered> write_audio(Song song, AudioFormat format, const std::filesystem::path& destination,
                                        StopFlag stop, const Stages& stages);
// The song's notes as a standard MIDI file named `name` inside, published whole.
vorn_base::Result<Rendered> write_midi(const Song& song, const std::string& name,
                                       const std::filesystem::path& destination);
vorn_base::Result<Rendered> write_dawproject(Song song, std::string_view name, const std::filesystem::path& destination,
                                             StopFlag stop, const Renders& renders);

// Whether the song has a part to make a stem of.
bool has_parts(const Song& song);
// The stems folder's name for a song called `name`.
std::string stems_folder(std::string_view name);
vorn_base::Result<StemsWritten> write_stems(Song song, bool float_samples, std::string_view name,
                                            const std::filesystem::path& folder, StopFlag stop, const Renders& renders);

vorn_base::Result<Rendered> write_film(Song song, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                       const std::filesystem::path& destination, StopFlag stop,
                                       film::FilmPicture& picture, const Stages& stages);

}  // namespace vorn_native_window::exports::render
