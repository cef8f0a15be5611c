// The audio tracks' records as the view's: the host's published snapshot and
// a take's waveform summary, whose arrays stay shared. Control thread only;
// the layers above never include this.
#pragma once

#include "native-audio/src/control/audio_tracks/audio_tracks.h"
#include "native-window/src/view/audio_tracks.h"

namespace vorn_native_window::view {

AudioTracksSnapshot own(const vorn_native_audio::control::audio_tracks::AudioTracksSnapshot& snapshot);
Peaks own(const vorn_native_audio::control::audio_tracks::Peaks& peaks);

}  // namespace vorn_native_window::view
