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
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "core/src/looper/document.h"
#include "core/src/looper/records.h"
#include "native-audio/src/audio_input/capture.h"
#include "native-audio/src/audio_input/clips.h"
#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/audio_input/virtual_input.h"
#include "native-audio/src/audio_input/writer.h"
#include "native-audio/src/render/track_port.h"
#include "platform/src/audio_input/device.h"
#include "platform/src/channel.h"
#include "platform/src/clock.h"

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
  std::optional<std::pair<std::uint64_t, std::uint64_t>> clock_last;  // the latest sample folded in
  double lost_frames = 0.0;  // frames the device's clock ran on without the output counting them
  double samples = 0.0;
  double mean_seconds = 0.0;
  double mean_frames = 0.0;
  double spread = 0.0;
  double co_spread = 0.0;
  double span = 0.0;
  std::string take;
  bool stop_sent = false;
};

// A take's waveform summary: per bin the lowest and highest frame value
// (each clamped by 0), 200 bins a second. Copies share both arrays.
struct Peaks {
  std::shared_ptr<const std::vector<float>> min = std::make_shared<const std::vector<float>>();
  std::shared_ptr<const std::vector<float>> max = std::make_shared<const std::vector<float>>();
  double bins_per_second = 0.0;
  double seconds = 0.0;
};

// The summary of `samples` (interleaved, `channels` of them) at `rate`; a
// frame is the mean of its channels.
Peaks peaks(std::span<const float> samples, std::uint16_t channels, std::uint32_t rate);

namespace residency {
struct NotResident {};
struct Requested {};  // a load request is with the loader
struct Resident {
  audio_input::clips::ClipHandle handle;
};
struct OverBudget {};  // the last load did not fit the clip budget
}  // namespace residency
using Residency = std::variant<residency::NotResident, residency::Requested, residency::Resident, residency::OverBudget>;

// What the host knows of one take.
struct Take {
  enum class State : std::uint8_t { Recording, Loading, Ready, Missing };
  Residency residency = residency::NotResident{};
  std::optional<std::string> error;
  std::uint64_t frames = 0;
  Peaks peaks;
  std::uint64_t peaks_revision = 0;
  std::uint64_t last_used = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  bool truncated = false;
  State state = State::Loading;

  bool resident() const noexcept { return std::holds_alternative<residency::Resident>(residency); }
};

// "recording", "loading", "ready" or "missing".
std::string_view state_name(Take::State state) noexcept;

// A take for the loader: its id, its folder and the rate to load it at.
struct LoadRequest {
  std::string id;
  std::filesystem::path folder;
  std::uint32_t rate = 0;
  friend bool operator==(const LoadRequest&, const LoadRequest&) = default;
};

// A take read back for playback: its samples at the target rate, and what
// the file and its side file say.
struct LoadedTake {
  std::vector<float> samples;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 0;  // the file's own
  std::uint64_t frames = 0;       // at the file's rate
  Peaks peaks;
  bool truncated = false;
  std::optional<std::string> error;
};

struct Loaded {
  std::string id;
  vorn_base::Result<LoadedTake> result;
};

// A take's file in `folder`.
std::filesystem::path take_path(const std::filesystem::path& folder, std::string_view id);
// Reads a take and its side file for playback at `target_rate` (the loader
// thread's work). A take outside 8 to 384 kHz is refused before anything is
// sized by its rate.
vorn_base::Result<LoadedTake> load_take(const std::filesystem::path& wav, const std::filesystem::path& side,
                                        std::uint32_t target_rate);
// The side file's drift as loading uses it: only a finite drift within
// 2e-6 < |drift - 1| < 0.001 counts, anything else is exactly 1.
double usable_drift(const vorn_base::json::Value& side) noexcept;

// A take's start file as read back: where it belongs.
struct TakeStart {
  std::optional<std::string> song;  // none for a version 1 file
  std::uint64_t track = 0;
  double at = 0.0;  // beats
  double bpm = 0.0;
  friend bool operator==(const TakeStart&, const TakeStart&) = default;
};

// A take a crash left behind, finished by recovery.
struct RecoveredTake {
  std::optional<double> recorded_ms;  // the file's time, whole ms since 1970
  std::optional<std::size_t> track;   // where it was placed
  std::string id;
  std::optional<TakeStart> start;
  double seconds = 0.0;
  bool settled = false;
  friend bool operator==(const RecoveredTake&, const RecoveredTake&) = default;
};

namespace recovery {
// The start file of take `id` in `folder`, when it is whole and says where
// the take belongs; none otherwise.
std::optional<TakeStart> read_start(const std::filesystem::path& folder, std::string_view id);
// The same rules over a parsed file.
std::optional<TakeStart> accept_start(const vorn_base::json::Value& value, std::string_view id);
// The document (a new one of six MIDI tracks when none) with the take added
// as an audio layer where its start file puts it; none when it cannot go
// there (the track holds notes, or the take is shorter than 1/64 beat).
std::optional<vorn_core::looper::Document> with_part(const std::optional<vorn_core::looper::Document>& document,
                                                     const std::string& id, const TakeStart& start, double seconds,
                                                     double beats_per_bar);
}  // namespace recovery

// One known take as the view shows it.
struct TakeView {
  std::string id;
  std::optional<std::string> error;
  double seconds = 0.0;
  std::uint64_t peaks_revision = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  bool loaded = false;
  bool truncated = false;
  bool over_budget = false;
  Take::State state = Take::State::Loading;
};

// The audio tracks copied for the page and the exporter.
struct AudioTracksSnapshot {
  std::optional<double> input_ms;
  std::optional<double> output_ms;
  std::optional<std::array<double, tracks>> levels;
  std::optional<std::array<double, tracks>> holds;
  std::vector<InputDevice> devices;
  std::vector<TakeView> takes;
  std::vector<RecoveredTake> recovered;  // the settled ones
  std::optional<std::string> device;
  std::optional<std::string> input_name;
  std::optional<std::string> error;
  std::optional<std::string> notice;
  std::optional<std::string> recording;
  std::array<std::optional<std::string>, tracks> attitudes;
  std::array<std::optional<std::string>, tracks> environments;
  std::optional<std::uint32_t> input_rate;
  // With the test input open: the output frame heard at the instant its
  // file's first frame was captured, which places every frame of the file on
  // the output's timeline (frame k at this frame + k). None before the
  // input delivered anything, or before the output ran.
  std::optional<std::uint64_t> input_start_frame;
  std::array<TrackAudio, tracks> inputs{};
  std::uint64_t xruns = 0;
  std::uint64_t dropped_frames = 0;
  std::uint64_t overs = 0;
  double mixer_ms = 0.0;
  double trim_ms = 0.0;
  std::uint64_t loaded_bytes = 0;
  std::uint64_t budget_bytes = 0;
  std::uint64_t revision = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pair;
  std::optional<std::uint16_t> input_channels;
  std::uint32_t buffer = 256;
  std::array<bool, tracks> audio{};
  std::array<bool, tracks> clipped{};
  std::array<bool, tracks> input_clipped{};
  bool input_on = false;
  bool open = false;
  bool virtual_input = false;
};

// A clip asked of a take: which track, where its frame 0 sounds (offset) and
// the output frames it sounds in.
struct ClipRequest {
  std::string id;
  std::size_t track = 0;
  std::int64_t offset = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ClipRequest&, const ClipRequest&) = default;
};

// A clip started on the player; `stop_at` is a cut a cancel asked for.
struct Voice {
  std::optional<std::uint64_t> stop_at;
  std::string id;
  std::uint64_t voice = 0;
  std::size_t track = 0;
  std::int64_t offset = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Output time `t` as a frame at `rate`: rounded half away from zero, at
// least 0, saturated.
std::uint64_t frame_at(double t, std::uint32_t rate) noexcept;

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
  // The clock the late recovery pass waits on; none is the monotonic clock.
  std::shared_ptr<const vorn_platform::Clock> recovery_clock;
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

// The looper names a take by its bare number while its files carry the
// take id; a recovered take is already placed under its id.
std::string take_id(const std::string& looper_id);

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
  // The song's take folder: made when missing, its partial takes
  // recovered, the next take number raised past those it holds.
  vorn_base::Result<> set_directory(std::filesystem::path folder);
  void refuse(std::string message);

  // The input and the take cycle.
  void open();
  void close();
  void settle();
  bool open_for_record();
  // A recording command may start on the loop as `publication` stands: it
  // records no audio, or the input is ready.
  bool allows_record(const vorn_core::looper::Publication& publication);
  // Follows the looper's published tracks (audio or not, heard or not), the
  // selected one, the phase and the takes `document` holds. The tracks routed
  // for the first time come back: the mixer activates them.
  std::vector<std::size_t> follow_loop(const vorn_core::looper::Publication& publication,
                                       const std::optional<vorn_core::looper::Document>* document);
  // The take number started at output time `t`, or 0 (the notice says why).
  double record(std::size_t track, double t);
  vorn_base::Result<> wait_started(const std::string& id);
  vorn_base::Result<> stop(double t);
  // The looper's cancel at output time `t`: clips waiting to start past it
  // are dropped, and every voice still sounding then is cut at `t` (or at
  // its own start when that is later) by the next `flush`.
  void cancel(double t);
  void forget_track(std::size_t track);
  // The input settings of a track that moved to `track`: they replace the
  // track's own when they differ, with its clip flags cleared.
  void follow_moved_input(std::size_t track, const TrackAudio& input);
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

  // Loading and playback.
  void request_load(const std::string& id);
  void start_clip(ClipRequest request);
  // A take heard on `track` from output time `start` to `end`, its frame 0
  // at `origin` (seconds).
  vorn_base::Result<> clip(std::size_t track, const std::string& id, double start, double origin, double end);
  // The take ids the loop document's layers name: all of them, and those of
  // active layers.
  void follow_document(const std::set<std::string>& active, const std::set<std::string>& all);
  // After a looper command: the take the looper records now (none when none).
  vorn_base::Result<> follow_take(const std::optional<std::string>& current, double position);
  void set_sound_names(std::size_t track, std::optional<std::string> attitude, std::optional<std::string> environment);
  void set_clip_budget(std::uint64_t bytes) noexcept { clips_.set_budget(bytes); }
  void load_only_playing() noexcept { load_only_playing_ = true; }
  // Frees the player slot of a take, now or on a later tick.
  void release(audio_input::clips::ClipHandle handle);
  // Sends the cuts `cancel` set; a full queue keeps them for the next flush.
  void flush();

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

  // Crash recovery.
  void note_start(std::size_t track, double take, double at, double bpm);
  void recover_from(const std::filesystem::path& folder);
  void recover_late();
  void settle_recovered(const std::string& id, std::optional<std::size_t> placed);
  // Who says which song is open now; the answer when it was set is kept.
  void set_song_source(std::function<std::optional<std::string>()> source);
  const std::function<std::optional<std::string>()>& song_source() const noexcept { return song_source_; }
  const std::optional<std::string>& recording_song() const noexcept { return recording_song_; }
  const std::vector<RecoveredTake>& recovered() const noexcept { return recovered_; }
  // The recovered takes not settled yet, late ones looked for first.
  std::vector<RecoveredTake> pending_recovered();
  // Places the `pending` takes into `document`, `beats_per_bar` to a bar: a
  // take the loop's layers already hold settles on its layer, one whose
  // start file names another song or no track settles unplaced. What comes
  // back holds the document with the takes added and those takes' tracks,
  // to settle once the loop has taken the document.
  struct Placement {
    std::optional<vorn_core::looper::Document> document;
    std::vector<std::pair<std::string, std::size_t>> placed;
  };
  Placement place_recovered(const std::vector<RecoveredTake>& pending, std::optional<vorn_core::looper::Document> document,
                            double beats_per_bar);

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
  SoundNames sound_names(std::size_t track) const {
    if (track >= tracks) return {};
    return {attitude_names_[track], environment_names_[track]};
  }
  const std::optional<std::string>& input_error() const noexcept { return input_error_; }
  const std::optional<std::string>& input_name() const noexcept { return input_name_; }
  std::optional<std::uint32_t> input_rate() const noexcept { return input_rate_; }
  std::optional<std::uint16_t> input_channels() const noexcept { return input_channels_; }
  bool input_open() const noexcept { return !std::holds_alternative<std::monostate>(stream_); }
  bool input_on() const noexcept { return input_on_; }
  // A take is being recorded or still finishing.
  bool busy() const noexcept { return recording_.has_value() || !finishing_.empty(); }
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
  const std::vector<Voice>& voices() const noexcept { return voices_; }
  const std::vector<ClipRequest>& waiting() const noexcept { return waiting_; }
  const std::vector<audio_input::clips::ClipHandle>& pending_unloads() const noexcept { return pending_unloads_; }
  const audio_input::clips::ClipControl& clips() const noexcept { return clips_; }
  const std::optional<std::filesystem::path>& directory() const noexcept { return directory_; }
  // A copy of a take's summary (sharing its arrays); none for an unknown id.
  std::optional<Peaks> peaks(const std::string& id) const;
  AudioTracksSnapshot snapshot() const;
  const render::Routes& monitor_routes() const noexcept { return *routes_; }
  bool virtual_input() const noexcept { return virtual_input_; }

 private:
  // The loader thread and its two channels; dropping it closes the requests
  // and waits for the thread.
  struct Loader {
    std::shared_ptr<vorn_platform::Channel<LoadRequest>> requests;
    std::shared_ptr<vorn_platform::Channel<Loaded>> results;
    std::thread thread;
    Loader() = default;
    Loader(Loader&&) noexcept = default;
    Loader& operator=(Loader&&) noexcept = default;
    ~Loader();
  };
  static vorn_base::Result<Loader> spawn_loader();
  AudioTracks(Parts parts, writer::Recorder recorder, Loader loader);

  void set_message(std::string text);
  void publish_input(std::uint32_t rate, std::uint16_t channels);
  vorn_base::Result<std::uint64_t> open_virtual();
  vorn_base::Result<std::uint64_t> open_device();
  std::optional<capture::InputProcessor> take_back(std::chrono::milliseconds wait);
  void meter(double now, float p1, float p2);
  void take_results(double t);
  // One result: false when it must wait for the player to make room.
  bool install(Loaded& result, std::uint64_t now_frame);
  bool room_coming(audio_input::clips::Refusal refusal, std::uint64_t samples) const;
  bool make_room(const std::string& id, std::uint64_t samples);


  using Device = std::unique_ptr<layer::Stream>;
  using Virtual = audio_input::virtual_input::VirtualHandle;

  writer::Recorder recorder_;
  std::optional<Recording> recording_;
  std::vector<Recording> finishing_;
  std::deque<writer::RecorderEvent> pending_events_;
  std::uint64_t next_take_number_ = 1;
  std::map<std::string, Take> takes_;
  Loader loader_;
  std::set<std::string> active_takes_;
  std::vector<ClipRequest> waiting_;
  std::deque<Loaded> loaded_;
  std::vector<Voice> voices_;
  std::vector<audio_input::clips::ClipHandle> pending_unloads_;
  bool load_only_playing_ = false;
  std::uint64_t next_voice_ = 1;
  std::optional<std::uint64_t> directory_set_at_;  // on `recovery_clock_`
  std::shared_ptr<const vorn_platform::Clock> recovery_clock_;
  std::vector<RecoveredTake> recovered_;
  std::function<std::optional<std::string>()> song_source_;
  std::optional<std::string> recording_song_;
  std::array<std::optional<std::string>, tracks> attitude_names_{};
  std::array<std::optional<std::string>, tracks> environment_names_{};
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
