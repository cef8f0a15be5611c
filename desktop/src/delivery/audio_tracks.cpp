/*
 * Converts one snapshot of the audio tracks into the record sent to the page. The top-level
 * conversion at the end builds the track rows, input, latency and takes through separate helpers,
 * then adds the recovered takes and the memory figures itself. Text passes through one lossy
 * conversion, and absent values stay absent instead of turning into zero or an empty string.
 * Everything is read from the arguments, so calls share nothing and need no order.
 */
#include "desktop/src/delivery/audio_tracks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/src/unicode.h"

namespace vorn_desktop::delivery::audio_tracks {

namespace protocol = vorn_desktop_protocol;
using vorn_core::loop_format::TrackKind;

namespace {

// Halves away from zero, as `std::round` does; a number that is not finite
// stays as it is and is written as null.
double to_places(double value, double scale) { return std::round(value * scale) / scale; }
// For latency figures: 10.25 becomes 102.5, rounds to 103 and gives 10.3, and -10.25 gives -10.3.
double tenths(double value) { return to_places(value, 10.0); }
// For lengths in seconds: 2.0625 becomes 2062.5, rounds to 2063 and gives 2.063.
double thousandths(double value) { return to_places(value, 1000.0); }

// Keeps "no text" distinct from text that is present but empty.
std::optional<std::string> lossy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return vorn_base::unicode::lossy_text(*text);
}

// Mono1 leaves the switch and shares the final return, which also covers a value outside the
// enumeration. With no default label, the compiler can warn when a new source is not handled.
protocol::AudioSource source_of(native::InputSource source) {
  switch (source) {
    case native::InputSource::Stereo:
      return protocol::AudioSource::Stereo;
    case native::InputSource::Mono2:
      return protocol::AudioSource::Mono2;
    case native::InputSource::Mono1:
      break;
  }
  return protocol::AudioSource::Mono1;
}

// Built like the source mapping: an unexpected value is reported as Missing, never as a take that
// is ready.
protocol::AudioTakeState state_of(native::TakeState state) {
  switch (state) {
    case native::TakeState::Recording:
      return protocol::AudioTakeState::Recording;
    case native::TakeState::Loading:
      return protocol::AudioTakeState::Loading;
    case native::TakeState::Ready:
      return protocol::AudioTakeState::Ready;
    case native::TakeState::Missing:
      break;
  }
  return protocol::AudioTakeState::Missing;
}

protocol::AudioInputState input_of(const native::AudioTracksSnapshot& view) {
  protocol::AudioInputState in;
  in.devices.reserve(view.devices.size());
  for (const auto& d : view.devices) {
    in.devices.push_back({.id = vorn_base::unicode::lossy_text(d.id),
                          .name = vorn_base::unicode::lossy_text(d.name),
                          .system_default = d.system_default,
                          .channels = d.channels});
  }
  in.selected = lossy(view.device);
  in.armed = view.input_on;
  in.open = view.open;
  in.name = lossy(view.input_name);
  in.sample_rate = view.input_rate;
  in.channels = view.input_channels;
  in.simulated = view.virtual_input;
  in.error = lossy(view.error);
  in.xruns = view.xruns;
  in.dropped_frames = view.dropped_frames;
  // The pair stays unset when the view has none, so the page never receives made-up channel
  // numbers.
  if (view.pair) in.pair = std::array<std::uint32_t, 2>{view.pair->first, view.pair->second};
  in.overs = view.overs;
  return in;
}

protocol::AudioLatency latency_of(const native::AudioTracksSnapshot& view) {
  protocol::AudioLatency l;
  if (view.input_ms) l.input_ms = tenths(*view.input_ms);
  if (view.output_ms) l.output_ms = tenths(*view.output_ms);
  l.mixer_ms = tenths(view.mixer_ms);
  // The trim is passed on as it is, unlike the measured figures around it.
  l.offset_ms = view.trim_ms;
  // The total needs both device figures. With one unknown it stays unset, since a partial sum
  // would look like a real compensation.
  if (view.input_ms && view.output_ms) {
    // The sum is taken from unrounded values and rounded once, so it can differ from the sum of
    // the displayed figures: 5.04 + 3.04 + 1.04 with no trim gives 9.1, while the rounded parts
    // add up to 9.0.
    l.compensation_ms = tenths(*view.input_ms + *view.output_ms + view.mixer_ms + view.trim_ms);
  }
  return l;
}

}  // namespace

std::vector<protocol::AudioTrackState> track_rows(const native::AudioTracksSnapshot& view,
                                                  std::span<const native::TrackAudio> inputs) {
  // The shorter list decides: with six track kinds, eight inputs give six rows and four inputs
  // give four. The attitudes, environments and clip flags are read with the same index, so they
  // must be at least as long as the list of kinds.
  const std::size_t count = std::min(inputs.size(), view.audio.size());
  std::vector<protocol::AudioTrackState> rows;
  rows.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const native::TrackAudio& in = inputs[k];
    rows.push_back({.kind = view.audio[k] ? TrackKind::Audio : TrackKind::Midi,
                    .source = source_of(in.source),
                    .monitor = in.monitor,
                    .attitude = lossy(view.attitudes[k]),
                    .environment = lossy(view.environments[k]),
                    .first_channel = in.first_channel,
                    .clipped = view.clipped[k],
                    .input_clipped = view.input_clipped[k],
                    .gain_db = in.gain_db});
  }
  return rows;
}

std::vector<protocol::AudioTake> take_rows(std::span<const native::TakeView> takes) {
  std::vector<protocol::AudioTake> rows;
  rows.reserve(takes.size());
  // No take is filtered out; one that is missing or carries an error still gets its row.
  for (const auto& t : takes) {
    rows.push_back({.id = vorn_base::unicode::lossy_text(t.id),
                    .state = state_of(t.state),
                    .seconds = thousandths(t.seconds),
                    .sample_rate = t.sample_rate,
                    .channels = t.channels,
                    .peaks_revision = t.peaks_revision,
                    .loaded = t.loaded,
                    .truncated = t.truncated,
                    .error = lossy(t.error)});
  }
  return rows;
}

protocol::AudioState state(const native::AudioTracksSnapshot& view) {
  protocol::AudioState s;
  s.tracks = track_rows(view, view.inputs);
  s.input = input_of(view);
  s.latency = latency_of(view);
  s.takes = take_rows(view.takes);
  s.recording = lossy(view.recording);
  s.notice = lossy(view.notice);
  s.recovered.reserve(view.recovered.size());
  for (const auto& r : view.recovered) {
    std::optional<std::uint32_t> track;
    // A track number above the 32-bit range is left out, because the cast would wrap it:
    // 4294967296 would turn into track 0. The recovered take itself is still listed.
    if (r.track && *r.track <= UINT32_MAX) track = static_cast<std::uint32_t>(*r.track);
    s.recovered.push_back({.id = vorn_base::unicode::lossy_text(r.id),
                           .seconds = thousandths(r.seconds),
                           .recorded_ms = r.recorded_ms,
                           .track = track});
  }
  s.loaded_bytes = view.loaded_bytes;
  s.budget_bytes = view.budget_bytes;
  return s;
}

}  // namespace vorn_desktop::delivery::audio_tracks
