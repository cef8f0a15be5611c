// An offline render of a song through a private copy of the engine that plays
// it live: its own renderer (created under a fixed seed, with offline
// workers), its own host in the looper's offline use, a detached copy of the
// custom instruments and a private folder of take links. Preparation
// installs what the song needs and waits until it has settled; rendering
// pulls the renderer block after block, faster than real time, and hands the
// captured frames to a sink.
//
// Everything runs on the calling thread (the renderer's offline workers share
// each block and return before it does). The stop flag is the only state
// shared with other threads: they set it, the bounce reads it with a plain
// load before each step. The render seed is per thread and is back in place
// when preparation returns.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/frame.h"
#include "base/src/result.h"
#include "dsp/mixer/src/mixer.h"
#include "native-audio/src/bounce/film.h"
#include "native-audio/src/bounce/prepare.h"
#include "native-audio/src/bounce/song.h"
#include "native-audio/src/bounce/takes.h"
#include "native-audio/src/control/visuals.h"

namespace vorn_native_audio::render {
class Renderer;
}
namespace vorn_native_audio::control {
class Host;
}

namespace vorn_native_audio::bounce {

inline constexpr const char* stopped_text = "The export was stopped.";
inline constexpr const char* rate_text = "The session's sample rate is out of range.";
inline constexpr const char* no_take_folder_text = "The song's takes have no folder.";
inline constexpr const char* no_tracks_text = "The bounce renderer has no audio tracks.";
inline constexpr const char* no_arrangement_text = "No bounce arrangement.";
inline constexpr const char* not_playing_text = "The song did not start playing.";

inline constexpr std::uint32_t lowest_rate = 8000;
inline constexpr std::uint32_t highest_rate = 192000;
// "VORNboun", the first character most significant.
inline constexpr std::uint64_t fixed_seed = 0x564F524E626F756EULL;
inline constexpr double capture_seconds = 2.0;
inline constexpr std::uint64_t instrument_bytes = 402653184;
inline constexpr std::uint64_t library_bytes = 1073741824;
inline constexpr std::size_t stable_passes = 2;

// What the render hears: one mixer channel alone (none: the whole mix), the
// master processing, the room. The full mix is none, on, on.
using MixSelection = vorn_dsp::mixer::MixOptions;
inline constexpr MixSelection full_mix{};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Frames per pull: 256 at 44.1 kHz, 512 at 48 kHz, 1024 at 96 kHz.
std::uint64_t chunk_frames(std::uint32_t rate) noexcept;
// Frames rendered and dropped before the song starts: half a second, up to
// a whole number of 256-frame blocks.
std::uint64_t pre_roll_frames(std::uint32_t rate) noexcept;

// The mixer's strip bands, for a chain that stands in for a track strip
// after the bounce (the tool server's post chain).
std::array<vorn_dsp::strip::Band, 3> strip_bands();

// The summary of one rendering.
struct Rendered {
  std::uint64_t frames = 0;       // delivered to the sink
  std::uint64_t song_frames = 0;  // the song's (or range's) first frame to its end, tail excluded
  std::uint32_t sample_rate = 0;
  float peak = 0.0f;           // largest absolute sample delivered
  float renderer_peak = 0.0f;  // largest of the renderer's own peak readings
  std::uint32_t missing_takes = 0;
};

// Each non-empty slice of consecutive frames, in order; an error ends the render.
using Sink = std::function<vorn_base::Result<void>(vorn_base::ConstFrames)>;
// A fraction from 0 to 1.
using Progress = std::function<void(double)>;

class Bounce {
 public:
  static vorn_base::Result<Bounce> prepare(song::Song song, const song::Setup& setup);
  static vorn_base::Result<Bounce> prepare_with(song::Song song, const song::Setup& setup, StopFlag stop,
                                                const MixSelection& mix, std::optional<control::visuals::Sender> events,
                                                const prepare::Limits& limits = {});

  Bounce(Bounce&&) noexcept;
  Bounce& operator=(Bounce&&) = delete;
  Bounce(const Bounce&) = delete;
  Bounce& operator=(const Bounce&) = delete;
  ~Bounce();

  // The whole song or its range, with the release tail after a whole song.
  static vorn_base::Result<Rendered> render(Bounce bounce, const Sink& sink, const Progress& progress);
  // `render`'s worker; `peaks` (cleared first) gets one renderer peak reading
  // per chunk that reaches the song. The bounce is not rendered again.
  vorn_base::Result<Rendered> render_in_place(const Sink& sink, const Progress& progress, std::vector<float>& peaks);
  // `count` frames from the song's first frame, no tail and no fades.
  static vorn_base::Result<Rendered> render_exact(Bounce bounce, std::uint64_t count, const Sink& sink,
                                                  const Progress& progress);

  // One settling pass: takes in finished loads, services the renderer and
  // pumps the host at time 0; stops on the flag or a renderer fault.
  vorn_base::Result<void> settle_once();

  const std::vector<std::string>& missing() const noexcept { return missing_; }
  const std::optional<takes::Links>& links() const noexcept { return links_; }
  control::Host& host() noexcept { return *host_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  double end_beat() const noexcept { return end_beat_; }
  double tail_seconds() const noexcept { return tail_seconds_; }
  std::uint64_t pulled() const noexcept { return pulled_; }
  // The film export installs its collector before rendering and takes it back after.
  std::optional<film::Capture>& capture() noexcept { return capture_; }

 private:
  Bounce() = default;

  using Ready = std::function<vorn_base::Result<bool>()>;
  vorn_base::Result<void> wait(const char* what, const Ready& ready);
  vorn_base::Result<void> install_library(const std::vector<std::string>& ids,
                                          const std::optional<library::Paths>& library);
  bool stop_asked() const noexcept { return stop_ && stop_->load(std::memory_order_relaxed); }
  vorn_base::Result<void> check_fault() const;
  // The song's first and end output frames.
  vorn_base::Result<std::pair<std::uint64_t, std::uint64_t>> play();
  // Renders `frames` (up to a whole block) and gives what the capture took in.
  vorn_base::Result<std::vector<vorn_base::Frame>> pull(std::uint64_t frames);
  vorn_base::Result<void> pre_roll();
  float take_renderer_peak() noexcept;

  std::optional<double> range_start_;
  std::vector<float> scratch_;
  std::vector<std::string> missing_;
  // Declared first: removed after the host that reads through it is gone.
  std::optional<takes::Links> links_;
  std::unique_ptr<control::Host> host_;
  std::unique_ptr<render::Renderer> renderer_;
  std::uint64_t pulled_ = 0;
  double end_beat_ = 0.0;
  double tail_seconds_ = 0.0;
  double bpm_ = 120.0;
  StopFlag stop_;
  std::optional<film::Capture> capture_;
  std::uint32_t sample_rate_ = 0;
  prepare::Limits limits_;
};

}  // namespace vorn_native_audio::bounce
