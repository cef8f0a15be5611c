// The audio tracks' inputs, the input device, latency, the takes and the
// takes found again after a crash, as the page reads them. Written only;
// every key is always written, an absent value as null.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/loop_format/record.h"
#include "core/src/loop_format/write.h"
#include "desktop-protocol/src/message/actions.h"
#include "desktop-protocol/src/state/write.h"

namespace vorn_core::loop_format {
// Stands in the namespace of TrackKind so that argument-dependent lookup finds it when an
// AudioTrackState writes its `kind`. Moved into vorn_desktop_protocol, it would no longer be found
// through the enum's type.
template <typename Writer>
void put(Writer& out, TrackKind kind) {
  out.string(kind_text(kind));
}
}  // namespace vorn_core::loop_format

namespace vorn_desktop_protocol {

// The values index `texts` in the function below, so both lists keep the same order: Ready is 2
// and gives "ready". Inserting a state in the middle of one list alone would shift the words after
// it.
enum class AudioTakeState : std::uint8_t { Recording, Loading, Ready, Missing };
inline std::string_view text(AudioTakeState v) noexcept {
  constexpr std::array<std::string_view, 4> texts{"recording", "loading", "ready", "missing"};
  return texts[static_cast<std::size_t>(v)];
}
template <typename Writer>
void put(Writer& out, AudioTakeState v) {
  out.string(text(v));
}

// A default record is a MIDI track that still carries a source, a channel and a gain. Those are
// written for every kind, so a reader must look at `kind` before giving them weight.
struct AudioTrackState {
  vorn_core::loop_format::TrackKind kind = vorn_core::loop_format::TrackKind::Midi;
  AudioSource source = AudioSource::Mono1;
  bool monitor = false;
  std::optional<std::string> attitude;
  std::optional<std::string> environment;
  std::uint32_t first_channel = 0;
  // Two separate flags: `put` writes both and derives neither from the other.
  bool clipped = false;
  bool input_clipped = false;
  // In decibels, so the default 0 leaves the level unchanged (a factor of 1) and does not mean
  // silence.
  double gain_db = 0;
};
template <typename Writer>
void put(Writer& out, const AudioTrackState& r) {
  out.begin_object();
  write::member(out, "kind", r.kind);
  write::member(out, "source", r.source);
  write::member(out, "monitor", r.monitor);
  write::member(out, "attitude", r.attitude);
  write::member(out, "environment", r.environment);
  write::member(out, "firstChannel", r.first_channel);
  write::member(out, "clipped", r.clipped);
  write::member(out, "inputClipped", r.input_clipped);
  write::member(out, "gainDb", r.gain_db);
  out.end_object();
}

struct AudioInputDevice {
  std::string id;
  std::string name;
  bool system_default = false;
  // Null says the count is not known, which a plain 0 could not tell apart from a device without
  // channels.
  std::optional<std::uint16_t> channels;
};
template <typename Writer>
void put(Writer& out, const AudioInputDevice& r) {
  out.begin_object();
  write::member(out, "id", r.id);
  write::member(out, "name", r.name);
  write::member(out, "systemDefault", r.system_default);
  write::member(out, "channels", r.channels);
  out.end_object();
}

// `armed`, `open` and `error` are stored independently, and nothing here rules out a combination
// such as armed but not open. The code that fills the record decides which ones can occur.
struct AudioInputState {
  std::vector<AudioInputDevice> devices;
  std::optional<std::string> selected;
  bool armed = false;
  bool open = false;
  std::optional<std::string> name;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint16_t> channels;
  bool simulated = false;
  std::optional<std::string> error;
  // The counters are plain numbers: with nothing counted they go out as 0, unlike the optional
  // members, which go out as null.
  std::uint64_t xruns = 0;
  std::uint64_t dropped_frames = 0;
  // Both numbers or null, so the page never receives half a pair.
  std::optional<std::array<std::uint32_t, 2>> pair;
  std::uint64_t overs = 0;
};
template <typename Writer>
void put(Writer& out, const AudioInputState& r) {
  out.begin_object();
  write::member(out, "devices", r.devices);
  write::member(out, "selected", r.selected);
  write::member(out, "armed", r.armed);
  write::member(out, "open", r.open);
  write::member(out, "name", r.name);
  write::member(out, "sampleRate", r.sample_rate);
  write::member(out, "channels", r.channels);
  write::member(out, "simulated", r.simulated);
  write::member(out, "error", r.error);
  write::member(out, "xruns", r.xruns);
  write::member(out, "droppedFrames", r.dropped_frames);
  write::member(out, "pair", r.pair);
  write::member(out, "overs", r.overs);
  out.end_object();
}

// The optional figures are null when they are not known, and 0 is a real measurement. The mixer
// and offset figures always have a value.
struct AudioLatency {
  std::optional<double> input_ms;
  std::optional<double> output_ms;
  double mixer_ms = 0;
  double offset_ms = 0;
  // Not summed up here: the builder must work it out and decide when to leave it empty.
  std::optional<double> compensation_ms;
};
template <typename Writer>
void put(Writer& out, const AudioLatency& r) {
  out.begin_object();
  write::member(out, "inputMs", r.input_ms);
  write::member(out, "outputMs", r.output_ms);
  write::member(out, "mixerMs", r.mixer_ms);
  write::member(out, "offsetMs", r.offset_ms);
  write::member(out, "compensationMs", r.compensation_ms);
  out.end_object();
}

// `state` and `loaded` are set separately, and neither `put` nor the defaults make them agree. A
// record left at its defaults claims to be recording, so the state has to be set for a finished
// take.
struct AudioTake {
  std::string id;
  AudioTakeState state = AudioTakeState::Recording;
  double seconds = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // Only the revision of the peaks is carried here, not the peaks themselves.
  std::uint64_t peaks_revision = 0;
  bool loaded = false;
  bool truncated = false;
  std::optional<std::string> error;
};
template <typename Writer>
void put(Writer& out, const AudioTake& r) {
  out.begin_object();
  write::member(out, "id", r.id);
  write::member(out, "state", r.state);
  write::member(out, "seconds", r.seconds);
  write::member(out, "sampleRate", r.sample_rate);
  write::member(out, "channels", r.channels);
  write::member(out, "peaksRevision", r.peaks_revision);
  write::member(out, "loaded", r.loaded);
  write::member(out, "truncated", r.truncated);
  write::member(out, "error", r.error);
  out.end_object();
}

struct AudioRecoveredTake {
  std::string id;
  double seconds = 0;
  std::optional<double> recorded_ms;
  // Track 0 is a valid value, so a take whose track is unknown is null and not 0.
  std::optional<std::uint32_t> track;
};
template <typename Writer>
void put(Writer& out, const AudioRecoveredTake& r) {
  out.begin_object();
  write::member(out, "id", r.id);
  write::member(out, "seconds", r.seconds);
  write::member(out, "recordedMs", r.recorded_ms);
  write::member(out, "track", r.track);
  out.end_object();
}

struct AudioState {
  // The type does not enforce the six: the vector starts empty, and a default AudioState would be
  // written without tracks. The builder has to add them in order, since an entry carries no track
  // number of its own.
  std::vector<AudioTrackState> tracks;  // six, in track order
  AudioInputState input;
  AudioLatency latency;
  std::vector<AudioTake> takes;
  std::optional<std::string> recording;
  std::optional<std::string> notice;
  std::vector<AudioRecoveredTake> recovered;
  // Written beside the budget without being compared with it; `put` reports both figures as they
  // stand.
  std::uint64_t loaded_bytes = 0;
  std::uint64_t budget_bytes = 0;
};
template <typename Writer>
void put(Writer& out, const AudioState& r) {
  out.begin_object();
  write::member(out, "tracks", r.tracks);
  write::member(out, "input", r.input);
  write::member(out, "latency", r.latency);
  write::member(out, "takes", r.takes);
  write::member(out, "recording", r.recording);
  write::member(out, "notice", r.notice);
  write::member(out, "recovered", r.recovered);
  write::member(out, "loadedBytes", r.loaded_bytes);
  write::member(out, "budgetBytes", r.budget_bytes);
  out.end_object();
}

}  // namespace vorn_desktop_protocol
