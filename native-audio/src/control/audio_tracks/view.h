// The host's audio tracks as the session's audio commands reach them, for a
// unit that needs nothing else of the host: the tracks themselves, and a
// track's kind, which goes through the looper. A view holds the host only
// while the call it is passed to runs.
#pragma once

#include <cstddef>

#include "base/src/result.h"
#include "core/src/loop_format/record.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"

namespace vorn_native_audio::control {
class Host;
}

namespace vorn_native_audio::control::audio_tracks {

class TracksView {
 public:
  TracksView(Host& host) noexcept : host_(&host) {}  // NOLINT: a host is its tracks' view

  // "Audio tracks are not available here." on a host without them.
  vorn_base::Result<AudioTracks*> audio_tracks();
  vorn_base::Result<bool> set_track_kind(std::size_t track, vorn_core::loop_format::TrackKind kind);

 private:
  Host* host_;
};

}  // namespace vorn_native_audio::control::audio_tracks
