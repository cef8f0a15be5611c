// The audio tracks' view of a status snapshot as the page's "audioTracks"
// record: one row per track of the song's six, one per known take, the
// input device, the latency figures and the takes found after a crash.
// Pure; any thread.
#pragma once

#include <span>
#include <vector>

#include "desktop-protocol/src/state/audio.h"
#include "native-window/src/view/audio_tracks.h"

namespace vorn_desktop::delivery::audio_tracks {

namespace native = vorn_native_window::view;

// One row for each `inputs` entry the view's six track kinds reach, in track
// order: never more than six.
std::vector<vorn_desktop_protocol::AudioTrackState> track_rows(const native::AudioTracksSnapshot& view,
                                                               std::span<const native::TrackAudio> inputs);
// One row per take, in the view's order, each length to the millisecond.
std::vector<vorn_desktop_protocol::AudioTake> take_rows(std::span<const native::TakeView> takes);

vorn_desktop_protocol::AudioState state(const native::AudioTracksSnapshot& view);

}  // namespace vorn_desktop::delivery::audio_tracks
