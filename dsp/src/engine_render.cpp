/*
 * Both render entry points end in one routine, which adds one to the engine clock, writes nothing
 * to the sink and reports success. The cached one passes its cache, the other a null pointer.
 * Preparing a block runs no jobs and leaves the cache with length 0.
 */
#include "dsp/src/engine.h"
#include "dsp/src/track_render/cache.h"
#include "dsp/src/track_render/job.h"

namespace vorn_dsp {

std::size_t InstrumentEngine::prepare_track_block_with_limit(track_render::TrackBlockCache& cache, std::size_t,
                                                             std::size_t, std::size_t& completed,
                                                             track_render::JobRunner&) noexcept {
  cache.block_length = 0;
  completed = 0;
  return 0;
}
Result<> InstrumentEngine::render_cached_routed_voices(track_render::TrackBlockCache& cache, FrameSink& sink) noexcept {
  return render_routed_with_cache(&cache, sink);
}
Result<> InstrumentEngine::render_routed_voices(FrameSink& sink) noexcept { return render_routed_with_cache(nullptr, sink); }
Result<> InstrumentEngine::render_routed_with_cache(track_render::TrackBlockCache*, FrameSink&) noexcept {
  ++clock_;
  return {};
}

}  // namespace vorn_dsp
