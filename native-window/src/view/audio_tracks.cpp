/*
 * Copies the host's audio track snapshot field by field into the view's record, and hands out the
 * copy a session status already carries. A track's input source and a take's state pass through
 * small mappers, so no host type reaches the result. The snapshot comes by const reference, so its
 * strings are copied and the host's record stays as it was.
 */
#include "native-window/src/view/audio_tracks.h"

#include "native-window/src/view/convert/audio_tracks.h"

#include <variant>

#include "native-audio/src/control/audio_tracks/audio_tracks.h"

#include "native-window/src/session/status.h"

namespace vorn_native_window::view {

namespace host = vorn_native_audio::control::audio_tracks;
namespace writer = vorn_native_audio::audio_input::writer;

// The input loop below runs to the view's count over the host's array, and other per-track arrays
// are assigned whole, so both counts must agree.
static_assert(audio_tracks == host::tracks);

namespace {

InputSource source_of(const writer::Source& source) {
  if (std::holds_alternative<writer::Stereo>(source)) return InputSource::Stereo;
  // Channel 0 reads as Mono1 and any other channel as Mono2, so channel 1 gives Mono2. std::get
  // throws if the source holds neither Stereo nor Mono.
  return std::get<writer::Mono>(source).channel != 0 ? InputSource::Mono2 : InputSource::Mono1;
}

TakeState state_of(host::Take::State state) {
  switch (state) {
    case host::Take::State::Recording:
      return TakeState::Recording;
    case host::Take::State::Loading:
      return TakeState::Loading;
    case host::Take::State::Ready:
      return TakeState::Ready;
    // Missing shares the return after the switch, so a value outside the enumerators reads as
    // Missing too. With no default label, the compiler can still warn about a state added later.
    case host::Take::State::Missing:
      break;
  }
  return TakeState::Missing;
}

}  // namespace

std::optional<AudioTracksSnapshot> audio_tracks_of(const session::Status& status) {
  if (!status.host) return std::nullopt;
  return status.host->audio_tracks;
}

AudioTracksSnapshot own(const host::AudioTracksSnapshot& v) {
  AudioTracksSnapshot out;
  out.input_ms = v.input_ms;
  out.output_ms = v.output_ms;
  out.devices.reserve(v.devices.size());
  // Filled by position, so the order must follow InputDevice's members.
  for (const auto& d : v.devices) out.devices.push_back({d.id, d.name, d.channels, d.system_default});
  out.takes.reserve(v.takes.size());
  for (const auto& t : v.takes) {
    out.takes.push_back({.id = t.id,
                         .error = t.error,
                         .seconds = t.seconds,
                         .peaks_revision = t.peaks_revision,
                         .sample_rate = t.sample_rate,
                         .channels = t.channels,
                         .loaded = t.loaded,
                         .truncated = t.truncated,
                         .state = state_of(t.state)});
  }
  out.recovered.reserve(v.recovered.size());
  for (const auto& r : v.recovered) {
    out.recovered.push_back({.recorded_ms = r.recorded_ms, .track = r.track, .id = r.id, .seconds = r.seconds});
  }
  out.device = v.device;
  out.input_name = v.input_name;
  out.error = v.error;
  out.notice = v.notice;
  out.recording = v.recording;
  out.attitudes = v.attitudes;
  out.environments = v.environments;
  out.input_rate = v.input_rate;
  out.input_start_frame = v.input_start_frame;
  for (std::size_t k = 0; k < audio_tracks; ++k) {
    const auto& in = v.inputs[k];
    // Also by position: gain, first channel, source and monitor, as TrackAudio declares them.
    out.inputs[k] = {in.gain_db, in.first_channel, source_of(in.source), in.monitor};
  }
  out.xruns = v.xruns;
  out.dropped_frames = v.dropped_frames;
  out.overs = v.overs;
  out.mixer_ms = v.mixer_ms;
  out.trim_ms = v.trim_ms;
  out.loaded_bytes = v.loaded_bytes;
  out.budget_bytes = v.budget_bytes;
  out.pair = v.pair;
  out.input_channels = v.input_channels;
  out.audio = v.audio;
  out.clipped = v.clipped;
  out.input_clipped = v.input_clipped;
  out.input_on = v.input_on;
  out.open = v.open;
  out.virtual_input = v.virtual_input;
  return out;
}

// min and max have the same type, so swapping them would still compile.
Peaks own(const host::Peaks& peaks) { return {peaks.min, peaks.max, peaks.bins_per_second, peaks.seconds}; }

}  // namespace vorn_native_window::view
