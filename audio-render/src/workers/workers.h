// The helper threads the renderer lends its processors (a convolver's
// long-partition worker): a thread each, woken through the platform's
// semaphore. Stateless, so one may be made wherever a processor is prepared;
// each worker it makes lives on its own.
#pragma once

#include <memory>

#include "dsp/blocks/src/worker.h"

namespace vorn_audio_render {

class Workers final : public vorn_dsp::Workers {
 public:
  std::unique_ptr<vorn_dsp::Worker> make() noexcept override;
};

}  // namespace vorn_audio_render
