// The output device's audio workgroup: the set of threads the system
// schedules together with the device's callback, and how many of them may run
// at once. The output-device layer implements it; helper threads join and
// leave it on their own threads, between jobs. Shared ownership: whoever holds
// a handle keeps the workgroup alive, and the last holder releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vorn_audio_render::track_workers::workgroup {

// What a join returns and the matching leave takes back.
struct JoinToken {
  std::uint64_t value = 0;
};

class AudioWorkgroup {
 public:
  virtual ~AudioWorkgroup() = default;
  // How many threads, the device's callback included, may run in parallel;
  // 0 when the system cannot tell.
  virtual std::size_t max_parallel_threads() const noexcept = 0;
  // Makes the calling thread a member; nothing when refused.
  virtual std::optional<JoinToken> join() noexcept = 0;
  // Ends the calling thread's membership.
  virtual void leave(JoinToken token) noexcept = 0;
};

using Handle = std::shared_ptr<AudioWorkgroup>;

}  // namespace vorn_audio_render::track_workers::workgroup
