// Track jobs: one render group of a prepared block, every voice of the group
// for every frame of the block, into the voices' cached frames.
#pragma once

#include <cstddef>
#include <span>

namespace vorn_dsp::track_render {

class TrackJob;

// "Run n jobs" on the renderer's workers and the calling thread; the number
// of jobs the workers completed.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual std::size_t run(std::span<TrackJob> jobs) = 0;
};

}  // namespace vorn_dsp::track_render
