// The mailbox between the thread that calls `run` (the poster) and one
// helper thread. The poster writes the share and sets Posted; whoever then
// wins the compare-and-swap from Posted to Running runs the share, so it runs
// exactly once: the helper when it wakes in time, else the poster itself.
// The workgroup request is written by the control on a host thread.
// Shared by the pool, the control and the helper thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "audio-render/src/track_workers/invocation.h"
#include "audio-render/src/track_workers/workgroup/request.h"
#include "base/src/realtime.h"
#include "platform/src/scheduling.h"
#include "platform/src/semaphore.h"
#include "platform/src/wake.h"

namespace vorn_audio_render::track_workers {

enum class State : std::uint8_t {
  Idle = 0,
  Posted = 1,
  Running = 2,
  DoneByHelper = 3,
  DoneByCaller = 4,
  Exit = 5,
  Starting = 6,  // the helper has not set its scheduling yet
  Watched = 7,   // running, and the poster sleeps on `done`
};

class Mailbox {
 public:
  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Both semaphores were made.
  bool ok() const noexcept { return wake.ok() && done.ok(); }

  // Runs the posted share if nobody has started it; true when this caller
  // ran it. A share that throws leaves its exception in `failure`. The done
  // state is DoneByHelper or DoneByCaller. The share runs in a real-time
  // context under the real-time sanitizer, on helpers as on the caller.
  bool claim(State done_state) noexcept VORN_NONBLOCKING;

  alignas(64) std::atomic<State> state{State::Starting};
  Invocation job;
  std::exception_ptr failure;
  vorn_platform::Wake wake;
  vorn_platform::Semaphore done;  // the poster sleeps here in state Watched

  workgroup::Request request;
  std::atomic<vorn_platform::Scheduling> scheduling{vorn_platform::Scheduling::Normal};
  std::atomic<bool> exited{false};  // the helper thread has ended
};

}  // namespace vorn_audio_render::track_workers
