// The audio tracks host: everything the control thread keeps to record takes
// into audio tracks. It opens the input (a device of the audio input layer, or
// the file-fed virtual input), follows which tracks are audio tracks, routes
// and meters their input, starts and stops takes at exact points of the
// output timeline through the take writer, and shows one notice at a time.
//
// Threads: every member belongs to the control thread that owns the host. The
// input callback, the take writer and the renderer reach it only through the
// shared `InputShared`, the monitor routes, the anchor and the writer's
// channels. Refusals of the user's commands do not fail them: they become the
// notice the audio tracks view shows.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "native-audio/src/audio_input/capture.h"
#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/audio_input/virtual_input.h"
#include "native-audio/src/audio_input/writer.h"
#include "native-audio/src/render/renderer.h"
#include "platform/src/audio_input/device.h"

namespace vorn_native_audio::control::audio_tracks {

namespace capture = audio_input::capture;
namespace writer = audio_input::writer;
namespace layer = vorn_platform::audio_input;

inline constexpr std::size_t tracks = 6;
inline constexpr std::size_t max_devices = 128;
inline constexpr double minus_infinity = -std::numeric_limits<double>::infinity();

using writer::Source;
__extension__ using Instant = __int128;  // nanoseconds on the capture clock

struct TrackAudio {
  double gain_db = 0.0;
  std::uint32_t first_channel = 0;
  Source source = writer::Mono{0};
  bool monitor = false;
  friend bool operator==(const TrackAudio&, const TrackAudio&) = default;
};

// "stereo", "mono2" or "mono1".
std::string_view source_name(const Source& source) noexcept;

struct InputDevice {
  std::string id;
  std::string name;
  std::optional<std::uint16_t> channels;
  bool system_default = false;
  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

struct Notice {
  enum class Kind : std::uint8_t { None, Refused, Message, Silent } kind = Kind::None;
  std::string text;
  std::optional<std::string> take;  // Refused: the take recording at the time
  friend bool operator==(const Notice&, const Notice&) = default;
};

inline constexpr std::string_view silent_text =
    "VORN hears only silence from this input. If microphone access was denied, allow it in System Settings, "
    "Privacy & Security, Microphone.";

// A take being recorded, or told to stop and waiting for the writer's end.
struct Recording {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> clock_base;  // output frame, mono ns
  double samples = 0.0;
  double mean_seconds = 0.0;
  double mean_frames = 0.0;
  double spread = 0.0;
  double co_spread = 0.0;
  double span = 0.0;
  std::string take;
  bool stop_sent = false;
};

// What the host knows of one take.
struct Take {
  enum class State : std::uint8_t { Recording, Loading, Ready, Missing } state = State::Recording;
  bool requested = false;  // asked of the loader
  std::optional<std::string> error;
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  bool resident = false;
  bool truncated = false;
};

// A finished take for the loader: its id, its folder and the rate to load it at.
struct LoadRequest {
  std::string id;
  std::filesystem::path folder;
  std::uint32_t rate = 0;
  friend bool operator==(const LoadRequest&, const LoadRequest&) = default;
};

// The output frames per second a take's regression measured: once two or
// more samples a second or more apart vary; none otherwise.
std::optional<double> measured_output_rate(const Recording& r) noexcept;

// The side file written beside a finished take, its keys in their order.
vorn_base::json::Value side_file(const writer::TakeReport& report, std::optional<double> output_rate,
                                 std::uint32_t sample_rate, double trim_ms);

// Whether recording can start now, or why not.
struct Readiness {
  bool ready = false;
  std::optional<std::string> error;
};

// What an audio tracks host is made from: the renderer's track port, the
// input layer it opens devices from, and the clocks it reads.
struct Parts {
  render::TrackPort port;
  std::uint32_t sample_rate = 48'000;
  std::shared_ptr<layer::Backend> inputs;
  // The renderer's output latency in frames; 0 (or none) falls back to the
  // monitor's.
  std::function<std::uint64_t()> output_latency;
  // The take writer's clock; none is mono_ns.
  std::shared_ptr<const vorn_platform::Clock> writer_clock;
};

// The messages of this host, as the view shows them.
namespace text {
inline constexpr std::string_view not_available_here = "Audio tracks are not available here.";
inline constexpr std::string_view invalid_track = "Invalid audio track.";
inline constexpr std::string_view still_closing = "The audio input is still closing.";
inline constexpr std::string_view no_test_file = "No test input file.";
inline constexpr std::string_view no_input = "No audio input is connected.";
inline constexpr std::string_view format_unsupported = "This audio input's format is not supported.";
inline constexpr std::string_view microphone =
    "VORN needs microphone access. Allow it in System Settings, Privacy & Security, Microphone.";
inline constexpr std::string_view input_unavailable = "The audio input is not available.";
inline constexpr std::string_view output_not_started = "The audio output has not started yet.";
inline constexpr std::string_view gain_range = "The input gain is between -24 and +24 dB.";
inline constexpr std::string_view trim_range = "The latency trim is between -250 and 250 ms.";
inline constexpr std::string_view buffer_choice = "Choose a buffer of 128, 256, 512 or 1024.";
inline constexpr std::string_view finish_buffer = "Finish recording before changing the buffer.";
inline constexpr std::string_view finish_off = "Finish recording before turning the input off.";
inline constexpr std::string_view choose_track = "Choose an audio track to open the input.";
inline constexpr std::string_view device_unavailable = "That audio input is not available.";
inline constexpr std::string_view finish_device = "Finish recording before changing the audio input.";
inline constexpr std::string_view finish_channels = "Finish recording before changing the input channels.";
inline constexpr std::string_view invalid_channels = "Invalid audio input channels.";
inline constexpr std::string_view test_input_name = "Test input";
inline constexpr std::string_view test_input_id = "test-input";
inline constexpr std::string_view one_interactive_host = "Audio tracks need one interactive host.";
}  // namespace text

class AudioTracks {
 public:
  static vorn_base::Result<std::unique_ptr<AudioTracks>> create(Parts parts);
  AudioTracks(const AudioTracks&) = delete;
  AudioTracks& operator=(const AudioTracks&) = delete;
  // Closes the input first; the writer then finishes its takes and ends.
  ~AudioTracks();

  // User settings.
  vorn_base::Result<> arm(bool on);
  vorn_base::Result<> set_gain(std::size_t track, double db);
  vorn_base::Result<> set_buffer(std::uint32_t frames);
  vorn_base::Result<> set_offset(double ms);
  vorn_base::Result<> set_audio_input(std::size_t track, std::optional<Source> source, std::optional<bool> monitor);
  vorn_base::Result<> clear_clip(std::optional<std::size_t> track);
  // The take folder for a new take: the song's, or a private one of this process.
  vorn_base::Result<std::filesystem::path> store();
  void set_directory(std::filesystem::path folder);
  void refuse(std::string message);

  // The input and the take cycle.
  void open();
  void close();
  void settle();
  bool open_for_record();
  // The take number started at output time `t`, or 0 (the notice says why).
  double record(std::size_t track, double t);
  vorn_base::Result<> wait_started(const std::string& id);
  vorn_base::Result<> stop(double t);
  void forget_track(std::size_t track);
  Readiness ready_for(std::size_t track);
  // The capture-clock instant at which output time `t` is heard; none
  // before the output has run.
  std::optional<Instant> instant_of(double t) const;

  // Completion: the writer's end report of a take, and the host's stop
  // draining the writer for at most `limit`.
  void finished(const writer::TakeReport& report);
  void finish_takes(std::chrono::milliseconds limit);
  // The host's stop: takes finish (the writer gets 1.5 s, since a stopped
  // take that gets no more input ends only after 1 s), every clip stops and
  // the input closes.
  void stop_all();
  // Takes finished and not yet taken by the loader.
  std::vector<LoadRequest> take_load_requests() { return std::exchange(load_requests_, {}); }

  // The tick: catches up with the input, the writer and the output clock;
  // `now` is the output time in seconds.
  void pump(double now);
  // One writer event, as the tick handles it.
  void handle(writer::RecorderEvent event);
  // The loop's track count (1 to 6): meters and clip flags of tracks past it are reset.
  void set_track_count(std::size_t count);

  // Devices and routing.
  vorn_base::Result<std::vector<InputDevice>> input_devices();
  void refresh_devices();
  vorn_base::Result<> select_device(std::optional<std::string> id);
  vorn_base::Result<> set_input_pair(std::size_t track, std::uint32_t channel);
  bool follow(const std::array<bool, tracks>& audio, const std::array<bool, tracks>& heard, std::size_t selected,
              bool capturing);
  void update_routes();
  std::vector<std::size_t> unrouted();

  // For the view, the tick and tests.
  const Notice& notice() const noexcept { return notice_; }
  const std::array<double, tracks>& levels() const noexcept { return levels_; }
  const std::array<double, tracks>& holds() const noexcept { return holds_; }
  std::uint64_t ticks() const noexcept { return tick_; }
  std::uint64_t revision() const noexcept { return revision_; }
  // The character names of a track chain's attitude and environment, which
  // the track's view shows; a change raises the revision.
  struct SoundNames {
    std::optional<std::string> attitude;
    std::optional<std::string> environment;
    friend bool operator==(const SoundNames&, const SoundNames&) = default;
  };
  void set_sound_names(std::size_t track, std::optional<std::string> attitude, std::optional<std::string> environment) {
    SoundNames next{std::move(attitude), std::move(environment)};
    if (track >= tracks || sound_names_[track] == next) return;
    sound_names_[track] = std::move(next);
    ++revision_;
  }
  const std::array<SoundNames, tracks>& sound_names() const noexcept { return sound_names_; }
  const std::optional<std::string>& input_error() const noexcept { return input_error_; }
  const std::optional<std::string>& input_name() const noexcept { return input_name_; }
  std::optional<std::uint32_t> input_rate() const noexcept { return input_rate_; }
  std::optional<std::uint16_t> input_channels() const noexcept { return input_channels_; }
  bool input_open() const noexcept { return !std::holds_alternative<std::monostate>(stream_); }
  bool input_on() const noexcept { return input_on_; }
  bool processor_at_hand() const noexcept { return processor_.has_value(); }
  bool awaiting_processor() const noexcept { return returned_.has_value(); }
  std::uint32_t buffer() const noexcept { return buffer_; }
  double trim_ms() const noexcept { return trim_ms_; }
  const std::vector<InputDevice>& devices() const noexcept { return devices_; }
  const std::optional<std::string>& device() const noexcept { return device_; }
  const std::array<TrackAudio, tracks>& inputs() const noexcept { return inputs_; }
  const std::array<bool, tracks>& clipped() const noexcept { return clipped_; }
  const std::array<bool, tracks>& input_clipped() const noexcept { return input_clipped_; }
  const std::optional<Recording>& recording() const noexcept { return recording_; }
  const std::vector<Recording>& finishing() const noexcept { return finishing_; }
  const std::deque<writer::RecorderEvent>& pending_events() const noexcept { return pending_events_; }
  const std::map<std::string, Take>& takes() const noexcept { return takes_; }
  std::uint64_t next_take_number() const noexcept { return next_take_number_; }
  const capture::InputShared& input() const noexcept { return *input_; }
  const render::Routes& monitor_routes() const noexcept { return *routes_; }
  bool virtual_input() const noexcept { return virtual_input_; }

 private:
  AudioTracks(Parts parts, writer::Recorder recorder);

  bool busy() const noexcept { return recording_.has_value() || !finishing_.empty(); }
  void set_message(std::string text);
  void publish_input(std::uint32_t rate, std::uint16_t channels);
  vorn_base::Result<std::uint64_t> open_virtual();
  vorn_base::Result<std::uint64_t> open_device();
  std::optional<capture::InputProcessor> take_back(std::chrono::milliseconds wait);
  void meter(double now, float p1, float p2);

  using Device = std::unique_ptr<layer::Stream>;
  using Virtual = audio_input::virtual_input::VirtualHandle;

  writer::Recorder recorder_;
  std::optional<Recording> recording_;
  std::vector<Recording> finishing_;
  std::deque<writer::RecorderEvent> pending_events_;
  std::uint64_t next_take_number_ = 1;
  std::map<std::string, Take> takes_;
  std::vector<LoadRequest> load_requests_;
  audio_input::clips::ClipControl clips_;
  std::variant<std::monostate, Device, Virtual> stream_;
  std::optional<capture::InputProcessor> processor_;
  std::optional<capture::InputReturned> returned_;
  std::optional<std::uint64_t> silence_check_;
  std::shared_ptr<layer::Backend> layer_;
  std::vector<InputDevice> devices_;
  std::optional<std::string> device_;
  std::optional<std::string> input_name_;
  std::optional<std::string> input_error_;
  std::optional<std::uint32_t> input_rate_;
  std::optional<std::uint16_t> input_channels_;
  std::uint32_t buffer_ = 256;
  bool virtual_input_ = false;
  bool input_on_ = false;
  bool loop_capturing_ = false;
  std::size_t selected_ = 0;
  std::array<bool, tracks> audio_{};
  std::array<bool, tracks> heard_{true, true, true, true, true, true};
  std::array<bool, tracks> routed_{};
  std::array<TrackAudio, tracks> inputs_{};
  std::array<double, tracks> levels_{};
  std::array<double, tracks> holds_{};
  std::array<double, tracks> hold_times_{};
  std::uint64_t tick_ = 0;
  std::size_t track_count_ = tracks;
  std::array<bool, tracks> clipped_{};
  std::array<bool, tracks> input_clipped_{};
  double trim_ms_ = 0.0;
  std::uint32_t sample_rate_ = 48'000;
  std::optional<std::filesystem::path> directory_;
  std::optional<std::filesystem::path> scratch_;
  Notice notice_;
  std::uint64_t revision_ = 1;
  std::array<SoundNames, tracks> sound_names_{};
  std::shared_ptr<audio_input::clock::AnchorCell> anchor_;
  std::shared_ptr<render::Routes> routes_;
  std::shared_ptr<capture::InputShared> input_;
  std::function<std::uint64_t()> output_latency_;
};

// The private take folder of this process: "vorn-audio-" and the process id
// under $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, made with mode 0700. An
// entry already there is used only when it is a real folder of this user
// that no one else may enter; anything else (a link, another user's folder, a
// folder open to others) is refused rather than written into.
vorn_base::Result<std::filesystem::path> private_take_folder();

}  // namespace vorn_native_audio::control::audio_tracks
