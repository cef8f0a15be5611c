// The engine every engine fixture starts from; the family profiles they build
// their voices from are the shared voice fixtures.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>

#include "dsp/engine/src/engine.h"
#include "test-support/src/voices/voice_fixtures.h"

namespace vorn_dsp::engine_fixture {

inline std::unique_ptr<InstrumentEngine> make_engine(double rate = 48000.0,
                                                     std::size_t max_frames = vorn_base::ProcessSpec::engine_block) {
  auto e = InstrumentEngine::boxed({rate, max_frames});
  if (!e) throw std::runtime_error("engine refused");
  return std::move(*e);
}

}  // namespace vorn_dsp::engine_fixture
