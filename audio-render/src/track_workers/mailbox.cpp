/*
 * Runs a posted share on the thread that wins the step from Posted to Running; a thread that loses
 * returns false and leaves the job alone.
 */
#include "audio-render/src/track_workers/mailbox.h"

#include "base/src/realtime.h"

namespace vorn_audio_render::track_workers {

bool Mailbox::claim(State done_state) noexcept VORN_NONBLOCKING {
  State expected = State::Posted;
  if (!state.compare_exchange_strong(expected, State::Running, std::memory_order_acq_rel)) return false;
  try {
    job.invoke();
  } catch (...) {
    vorn_base::realtime::Pause pause;  // failing is not the real-time path
    failure = std::current_exception();
  }
  // Publishes the end, and with it `failure`, to the poster's acquire load. An old state of
  // Watched means the poster went to sleep and needs the signal.
  if (state.exchange(done_state, std::memory_order_acq_rel) == State::Watched) done.signal();
  return true;
}

}  // namespace vorn_audio_render::track_workers
