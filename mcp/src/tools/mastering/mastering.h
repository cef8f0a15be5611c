// The song master: the tool side (`export`, on the executor thread) asks the
// running app for a capture of the open song, hands it to the worker child as
// a `master` job and publishes the verified WAV under a free name; the child
// side (`render`) bounces the capture offline at 48 kHz through the app's own
// mixer, fades and masters it to a loudness target under a true-peak ceiling,
// writes a 24-bit WAV and reads it back.
//
// `Staged` is the hidden folder beside the destination that a master or a
// song copy is written into before it is published. It holds an advisory
// lock on itself for its life, so a later start can tell a folder left by a
// killed server (unlocked) from one a running server still writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "audio-assets/src/wav.h"
#include "base/src/json.h"
#include "mcp/src/tools/tool.h"
#include "core/src/music_settings/music_settings.h"
#include "native-audio/src/bounce/song.h"

namespace vorn_mcp::tools::mastering {

inline constexpr std::uint32_t rate = 48000;
inline constexpr const char* cancelled_text = "The export was cancelled.";
inline constexpr const char* silent_text = "The mix is silent or too short for an integrated loudness measurement.";
inline constexpr const char* too_long_text = "The complete song exceeds the configured audio size limit.";
inline constexpr const char* staged_prefix = ".vorn-master-";

using Audio = vorn_audio_assets::wav::Audio;
using Progress = std::function<void(std::string_view)>;

// master_song_export.
Tool row();
Value schema();
Result export_song(const Ctx& ctx, const Value& arguments);

// The worker's `master` job: the answer object, or the failure text.
std::expected<Value, std::string> render(const Value& job, const Progress& progress);

// The settings an interactive host starts from: the app's own defaults.
std::expected<vorn_core::music_settings::MusicSettings, std::string> default_settings();

// The job's song as the bounce takes it, its mix changes applied, and the
// frames of its musical length; the job checked up to the render.
struct SongJob {
  vorn_native_audio::bounce::song::Song song;
  vorn_native_audio::bounce::song::Setup setup;
  std::filesystem::path wav;
  std::uint64_t max_frames = 0;
  std::uint64_t music_frames = 0;
  double target = 0.0;
  double ceiling = 0.0;
};
std::expected<SongJob, std::string> song_job(const Value& job,
                                             const vorn_core::music_settings::MusicSettings& defaults);
// The song bounced offline as the app's audio export prepares it (the song
// is consumed), within the job's frame bound.
std::expected<Audio, std::string> bounce_mix(SongJob& song);
// The render after the bounce: the bounced mix faded, measured, mastered,
// written to the job's WAV and read back; the answer.
std::expected<Value, std::string> finish(Audio mix, const SongJob& song, const Value& job, const Progress& progress);
// The export-only mix changes on the bounce song; entries before a failing
// one stay applied.
std::expected<void, std::string> apply_mix(vorn_native_audio::bounce::song::Song& song, const Value& mix);
// The fades the job asks for, in place; the seconds used (in, out).
std::expected<std::pair<double, double>, std::string> apply_fades(Audio& audio, const Value& job);
// Integrated loudness, LUFS.
std::expected<double, std::string> loudness(const Audio& audio);
// True peak in dBTP over 4 s windows with 32 frames of context each side;
// -200 for silence or no audio.
double true_peak(const Audio& audio);

class Staged {
 public:
  // A new folder ".vorn-master-{pid}-{n}" (0700) in `folder`, locked.
  static std::expected<Staged, std::error_code> create(const std::filesystem::path& folder);
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&&) = delete;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  // Removes "master.wav", "song.vornsong" and the folder, ignoring failures:
  // a folder holding anything else stays.
  ~Staged();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  Staged(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Moves the staged `file` into `folder` under the first free name of
// "{stem}{extension}", "{stem} 2{extension}", "{stem} 3{extension}" …, never
// replacing a file. A cancel before a try, or after the sync of a copy where
// the volume cannot rename exclusively, refuses with `cancelled_text`.
std::expected<std::filesystem::path, error::ToolError> publish_numbered(const std::filesystem::path& file,
                                                                        const std::filesystem::path& folder,
                                                                        std::string_view stem,
                                                                        std::string_view extension,
                                                                        const std::atomic<bool>& cancelled,
                                                                        std::string_view cancelled_text);

// At start-up: removes from `folder` the ".vorn-master-" folders no running
// server holds locked and that hold nothing but "master.wav" or
// "song.vornsong". Gives how many went.
std::size_t clean_staged(const std::filesystem::path& folder);

}  // namespace vorn_mcp::tools::mastering
