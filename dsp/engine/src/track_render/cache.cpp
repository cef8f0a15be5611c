#include "dsp/engine/src/track_render/cache.h"

namespace vorn_dsp::track_render {

TrackBlockCache::TrackBlockCache()
    : clocks(clocks::Clocks::create(vorn_base::ProcessSpec::engine_block)), buffers(std::make_unique<std::array<VoiceBuffer, topology::slots>>()),
      others(std::make_unique<std::array<OtherFrame, vorn_base::ProcessSpec::engine_block * other_sources>>()),
      packed(std::make_unique<std::array<PackedFrames, topology::slots>>()) {}

}  // namespace vorn_dsp::track_render
