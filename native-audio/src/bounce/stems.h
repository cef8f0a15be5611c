// The stems export: one song as a folder another music program can rebuild
// it from. A reference mix ("Mix.wav"), every track and the drums alone in
// two versions ("As heard" with the room, "Dry" without), all of one length;
// the notes as MIDI files; and a plain-text guide ("info.txt").
//
// The folder is built whole in a hidden staging folder beside the
// destination and takes its name only at the end, by one move that never
// replaces anything; a failed or stopped export leaves nothing behind.
//
// Runs on the caller's thread. The stop flag is the only shared state; the
// staging counter is process-wide and atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/no_follow.h"
#include "base/src/result.h"
#include "core/src/session/midi.h"
#include "native-audio/src/bounce/bounce.h"
#include "native-audio/src/bounce/song.h"

namespace vorn_native_audio::bounce::stems {

inline constexpr const char* taken_text =
    "Something with this name is already there. Choose another name for the stems.";
inline constexpr const char* unwritable_prefix = "The stems folder could not be written: ";

// One thing rendered alone: a track (0 to 5) or the drums (mixer channel 6).
struct Strip {
  std::optional<std::size_t> track;  // none: the drums
  static Strip drums() { return {}; }
  static Strip of_track(std::size_t t) { return {t}; }
  std::size_t channel() const noexcept { return track.value_or(6); }
  friend bool operator==(const Strip&, const Strip&) = default;
};

struct Stems {
  std::filesystem::path folder;
  std::vector<Strip> strips;
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t missing = 0;
};

// How staging folders are named (".vorn-stems-<pid>-<n>.tmp" beside the
// destination), for a sweep of what a killed process left.
inline constexpr vorn_base::TemporaryPattern staging_temporaries{"-stems-", ".tmp", "vorn"};

// The hidden folder an export is built in; dropped, it goes with everything
// in it.
class Staging {
 public:
  static std::atomic<std::uint64_t> NEXT;
  static vorn_base::Result<Staging> make(const std::filesystem::path& destination);
  // Moves the folder to `destination`, which must be free.
  static vorn_base::Result<void> commit(Staging staging, const std::filesystem::path& destination);

  Staging(Staging&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Staging& operator=(Staging&&) = delete;
  ~Staging();
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit Staging(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

using Job = std::function<vorn_base::Result<Rendered>(const Sink& sink)>;
// (files done, files total)
using FileProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// The tracks that hold a layer, in order, then the drums when they have a beat.
std::vector<Strip> strips(const song::Song& song);
// Whether the reference mix hears the strip (its mute and solo flags).
bool heard(const song::Song& song, const Strip& strip);
// The song with every track's and the drums' mute and solo flags off, so
// that each isolated strip sounds however it was set in the mix.
song::Song stem_template(song::Song song);
// "{} stems" with the title's file stem.
std::string folder_name(std::string_view title);
// "Drums", or "04 Bass Line" / "01 Track 1".
std::string file_name(const std::vector<std::optional<std::string>>& names, const Strip& strip);
// One WAV file at `path` rendered by `job`.
vorn_base::Result<Rendered> render_into(const std::filesystem::path& path, bool float_samples, std::uint32_t rate,
                                        const Job& job);
// The all-parts MIDI file and one per part in "MIDI"; its name, or none
// when no part holds a note.
vorn_base::Result<std::optional<std::string>> write_midi(const std::filesystem::path& folder,
                                                         const std::vector<std::optional<std::string>>& names,
                                                         vorn_core::session::MidiOptions options,
                                                         const StopFlag& stop);
std::string info(std::string_view title, const song::Song& song, const Rendered& rendered, bool float_samples,
                 const std::vector<Strip>& strips, const std::optional<std::string>& midi_file);
vorn_base::Result<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
vorn_base::Result<void> check_stop(const StopFlag& stop);

vorn_base::Result<Stems> write_stems(song::Song song, const song::Setup& setup, bool float_samples,
                                     std::string_view title, const std::filesystem::path& destination, StopFlag stop,
                                     const FileProgress& progress);

}  // namespace vorn_native_audio::bounce::stems
