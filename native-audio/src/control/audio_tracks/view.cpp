/*
 * Passes requests for the audio tracks and for a track's kind on to the host, wrapping the plain
 * track number in its index type.
 */
#include "native-audio/src/control/audio_tracks/view.h"

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control::audio_tracks {

vorn_base::Result<AudioTracks*> TracksView::audio_tracks() { return host_->audio_tracks(); }

vorn_base::Result<bool> TracksView::set_track_kind(std::size_t track, vorn_core::loop_format::TrackKind kind) {
  return host_->set_track_kind(vorn_base::TrackIndex{track}, kind);
}

}  // namespace vorn_native_audio::control::audio_tracks
