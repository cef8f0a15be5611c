/*
 * Lists the input devices, switches between them and publishes to the audio side which tracks hear
 * the input. Device and channel changes are refused while a take is busy, and the refusal is shown
 * through refuse() while the call itself returns success. Changes that affect routing end in
 * update_routes(), which derives the atomics the audio side reads from audio_, heard_, selected_
 * and inputs_. revision_ is raised when visible state changes.
 */
#include <utility>

#include "native-audio/src/control/audio_tracks/audio_tracks.h"

namespace vorn_native_audio::control::audio_tracks {

vorn_base::Result<std::vector<InputDevice>> AudioTracks::input_devices() {
  std::optional<std::string> default_id;
  if (auto d = layer_->default_input()) default_id = d->id();
  auto listed = layer_->devices();
  if (!listed) return std::unexpected("List audio inputs: " + listed.error());
  std::vector<InputDevice> out;
  std::size_t inputs = 0;
  for (const auto& d : *listed) {
    if (!d->supports_input()) continue;
    // The limit counts inputs seen, not entries kept: a device skipped below for its id still uses
    // up a place.
    if (++inputs > max_devices) break;
    const std::string& id = d->id();
    if (id.empty() || id.size() > layer::max_id_bytes) continue;
    InputDevice entry{id, d->name(), std::nullopt, default_id && *default_id == id};
    // A device whose configuration cannot be read stays in the list, with its channel count
    // unknown.
    if (auto c = d->default_input_config()) entry.channels = c->channels;
    out.push_back(std::move(entry));
  }
  return out;
}

// On failure the old list is dropped as well, so the devices shown do not outlive the error that
// explains their absence.
void AudioTracks::refresh_devices() {
  if (virtual_input_) {
    devices_ = {InputDevice{std::string(text::test_input_id), std::string(text::test_input_name), std::nullopt, true}};
  } else if (auto listed = input_devices()) {
    devices_ = std::move(*listed);
  } else {
    devices_.clear();
    input_error_ = std::move(listed.error());
  }
  ++revision_;
}

// No id means the system's default input, which open_device() looks up at the time it opens.
vorn_base::Result<> AudioTracks::select_device(std::optional<std::string> id) {
  if (id && (id->empty() || id->size() > layer::max_id_bytes)) {
    refuse(std::string(text::device_unavailable));
    return {};
  }
  if (busy()) {
    refuse(std::string(text::finish_device));
    return {};
  }
  std::optional<std::string> previous = std::exchange(device_, std::move(id));
  // With the input closed the choice is only stored; the next open() tries it.
  if (!input_open()) {
    ++revision_;
    return {};
  }
  close();
  open();
  if (input_open()) {
    ++revision_;
    return {};
  }
  // The chosen device cannot be used: back to the one that worked, and show why.
  std::optional<std::string> problem = std::exchange(input_error_, std::nullopt);
  device_ = std::move(previous);
  open();
  if (problem) set_message(std::move(*problem));
  ++revision_;
  return {};
}

// Channels count from 0, so 63 is the last one accepted. Choosing the current channel succeeds
// even during a take, because that check comes before busy().
vorn_base::Result<> AudioTracks::set_input_pair(std::size_t track, std::uint32_t channel) {
  if (track >= tracks || channel >= 64) return std::unexpected(std::string(text::invalid_channels));
  if (channel == inputs_[track].first_channel) return {};
  if (busy()) {
    refuse(std::string(text::finish_channels));
    return {};
  }
  inputs_[track].first_channel = channel;
  update_routes();
  ++revision_;
  return {};
}

// Returns whether the inputs given differ from the last ones. settle() runs even when nothing
// changed, since a take may have ended meanwhile and the input may now close.
bool AudioTracks::follow(const std::array<bool, tracks>& audio, const std::array<bool, tracks>& heard,
                         std::size_t selected, bool capturing) {
  // selected_ is used as an index without further checks, so it is clamped here.
  selected = std::min<std::size_t>(selected, tracks - 1);
  if (audio == audio_ && heard == heard_ && selected == selected_) {
    const bool changed = capturing != loop_capturing_;
    loop_capturing_ = capturing;
    if (changed) {
      update_routes();
      ++revision_;
    }
    settle();
    return changed;
  }
  audio_ = audio;
  heard_ = heard;
  selected_ = selected;
  loop_capturing_ = capturing;
  update_routes();
  ++revision_;
  settle();
  return true;
}

// A route is 0 for silent, 1 for mono from channel 0, 2 for mono from another channel and 3 for
// stereo. A track with monitor on but not heard therefore gets 0.
void AudioTracks::update_routes() {
  bool monitoring = false;
  for (std::size_t t = 0; t < tracks; ++t) {
    std::uint8_t route = 0;
    if (input_open() && audio_[t] && inputs_[t].monitor && heard_[t]) {
      const Source& s = inputs_[t].source;
      route = std::holds_alternative<writer::Stereo>(s) ? 3 : std::get<writer::Mono>(s).channel != 0 ? 2 : 1;
    }
    monitoring = monitoring || route != 0;
    (*routes_)[t].store(route, std::memory_order_release);
  }
  input_->monitoring.store(monitoring, std::memory_order_release);
  // During a take the channel stays put, as does a switch planned by record(); otherwise -1 clears
  // any planned switch.
  if (!busy()) {
    input_->channel.store(inputs_[selected_].first_channel, std::memory_order_release);
    input_->next_channel.store(-1, std::memory_order_release);
  }
}

// Marks tracks while collecting them, so a second call does not return the same track again, even
// if its audio was turned off and on between.
std::vector<std::size_t> AudioTracks::unrouted() {
  std::vector<std::size_t> out;
  for (std::size_t t = 0; t < tracks; ++t) {
    if (audio_[t] && !routed_[t]) {
      routed_[t] = true;
      out.push_back(t);
    }
  }
  return out;
}

}  // namespace vorn_native_audio::control::audio_tracks
