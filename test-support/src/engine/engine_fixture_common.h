// The engine every engine fixture starts from; the family profiles they build
// their voices from are the shared voice fixtures.
#pragma once

#include <memory>
#include <stdexcept>

#include "dsp/engine/src/engine.h"
#include "test-support/src/voices/voice_fixtures.h"

namespace vorn_dsp::engine_fixture {

inline std::unique_ptr<InstrumentEngine> make_engine(double rate = 48000.0) {
  auto e = InstrumentEngine::boxed(rate);
  if (!e) throw std::runtime_error("engine refused");
  return std::move(*e);
}

}  // namespace vorn_dsp::engine_fixture
