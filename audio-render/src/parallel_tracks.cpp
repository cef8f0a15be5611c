/*
 * Builds the bundle of worker pool, block cache and runner, or none without helpers.
 */
#include "audio-render/src/parallel_tracks.h"

#include <utility>

namespace vorn_audio_render {

// The runner takes the member `workers_`, since the parameter is already moved from.
ParallelTracks::ParallelTracks(track_workers::TrackWorkers workers)
    : workers_(std::move(workers)),
      cache_(std::make_unique<vorn_dsp::track_render::TrackBlockCache>()),
      runner_(workers_) {}

std::unique_ptr<ParallelTracks> ParallelTracks::make(track_workers::TrackWorkers workers) {
  if (workers.helper_count() == 0) return nullptr;
  return std::unique_ptr<ParallelTracks>(new ParallelTracks(std::move(workers)));
}

}  // namespace vorn_audio_render
