// What a renderer installs when it has helper threads: the pool, the track
// block cache its jobs render into, and the runner through which the
// engine's block preparation hands jobs to the pool. Made once, on the host
// side, when the workers are installed (the cache is the only allocation);
// afterwards the renderer's audio thread alone uses it.
#pragma once

#include <memory>

#include "audio-render/src/track_workers/track_workers.h"
#include "dsp/engine/src/track_render/cache.h"
#include "dsp/engine/src/track_render/job.h"

namespace vorn_audio_render {

class ParallelTracks {
 public:
  // Null when the pool allows no helper: the renderer then stays on one
  // thread and the pool is dropped.
  static std::unique_ptr<ParallelTracks> make(track_workers::TrackWorkers workers);

  ParallelTracks(const ParallelTracks&) = delete;
  ParallelTracks& operator=(const ParallelTracks&) = delete;

  track_workers::TrackWorkers& workers() noexcept { return workers_; }
  vorn_dsp::track_render::TrackBlockCache& cache() noexcept { return *cache_; }
  vorn_dsp::track_render::JobRunner& runner() noexcept { return runner_; }

 private:
  explicit ParallelTracks(track_workers::TrackWorkers workers);

  track_workers::TrackWorkers workers_;
  std::unique_ptr<vorn_dsp::track_render::TrackBlockCache> cache_;
  vorn_dsp::track_render::PoolRunner<track_workers::TrackWorkers> runner_;
};

}  // namespace vorn_audio_render
