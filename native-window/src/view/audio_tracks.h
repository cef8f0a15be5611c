// The audio tracks as the page reads them, in records of their own: each
// track's input, the input device, the takes, the latency figures and the
// takes found after a crash, read here once from the host's snapshot; and a
// take's waveform summary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn_native_audio::control::audio_tracks {
struct AudioTracksSnapshot;
}

namespace vorn_native_window::session {
struct Status;
}

namespace vorn_native_window::view {

inline constexpr std::size_t audio_tracks = 6;

// What of the input a track records.
enum class InputSource : std::uint8_t { Mono1, Mono2, Stereo };

struct TrackAudio {
  double gain_db = 0.0;
  std::uint32_t first_channel = 0;
  InputSource source = InputSource::Mono1;
  bool monitor = false;
  friend bool operator==(const TrackAudio&, const TrackAudio&) = default;
};

struct InputDevice {
  std::string id;
  std::string name;
  std::optional<std::uint16_t> channels;
  bool system_default = false;
  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

enum class TakeState : std::uint8_t { Recording, Loading, Ready, Missing };

struct TakeView {
  std::string id;
  std::optional<std::string> error;
  double seconds = 0.0;
  std::uint64_t peaks_revision = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  bool loaded = false;
  bool truncated = false;
  TakeState state = TakeState::Loading;
};

// A take a crash left behind, finished by recovery.
struct RecoveredTake {
  std::optional<double> recorded_ms;  // the file's time, whole ms since 1970
  std::optional<std::size_t> track;   // where it was placed
  std::string id;
  double seconds = 0.0;
};

struct AudioTracksSnapshot {
  std::optional<double> input_ms;
  std::optional<double> output_ms;
  std::vector<InputDevice> devices;
  std::vector<TakeView> takes;
  std::vector<RecoveredTake> recovered;  // the settled ones
  std::optional<std::string> device;
  std::optional<std::string> input_name;
  std::optional<std::string> error;
  std::optional<std::string> notice;
  std::optional<std::string> recording;
  std::array<std::optional<std::string>, audio_tracks> attitudes;
  std::array<std::optional<std::string>, audio_tracks> environments;
  std::optional<std::uint32_t> input_rate;
  // With the test input open: the output frame heard when its file's first
  // frame was captured; none before the input delivered or the output ran.
  std::optional<std::uint64_t> input_start_frame;
  std::array<TrackAudio, audio_tracks> inputs{};
  std::uint64_t xruns = 0;
  std::uint64_t dropped_frames = 0;
  std::uint64_t overs = 0;
  double mixer_ms = 0.0;
  double trim_ms = 0.0;
  std::uint64_t loaded_bytes = 0;
  std::uint64_t budget_bytes = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> pair;
  std::optional<std::uint16_t> input_channels;
  std::array<bool, audio_tracks> audio{};
  std::array<bool, audio_tracks> clipped{};
  std::array<bool, audio_tracks> input_clipped{};
  bool input_on = false;
  bool open = false;
  bool virtual_input = false;
};

// None while the status carries no host view or the host has no audio tracks.
std::optional<AudioTracksSnapshot> audio_tracks_of(const session::Status& status);
// The host's audio tracks as the page's, read once as the session publishes.
AudioTracksSnapshot own(const vorn_native_audio::control::audio_tracks::AudioTracksSnapshot& tracks);

// A take's waveform summary: per bin the lowest and highest frame value,
// 200 bins a second. Copies share both arrays.
struct Peaks {
  std::shared_ptr<const std::vector<float>> min;
  std::shared_ptr<const std::vector<float>> max;
  double bins_per_second = 0.0;
  double seconds = 0.0;
};

}  // namespace vorn_native_window::view
