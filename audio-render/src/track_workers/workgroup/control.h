// Binds a pool's helpers to the output device's audio workgroup. The host
// calls `bind` whenever the device is attached or detached and
// `joined_count` for its session report, on host threads; `allowed` is read
// by the pool's `run` on the audio thread. Helpers act on a binding on their
// own threads, the next time they wake; `bind` wakes them and waits briefly.
// Shared by the pool and the host; outlives the helper threads harmlessly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio-render/src/track_workers/mailbox.h"
#include "audio-render/src/track_workers/workgroup/audio_workgroup.h"

namespace vorn_audio_render::track_workers::workgroup {

// How long `bind` waits for the helpers to act on a binding.
inline constexpr std::chrono::milliseconds bind_wait{30};

class TrackWorkgroupControl {
 public:
  explicit TrackWorkgroupControl(std::vector<std::shared_ptr<Mailbox>> mailboxes);
  TrackWorkgroupControl(const TrackWorkgroupControl&) = delete;
  TrackWorkgroupControl& operator=(const TrackWorkgroupControl&) = delete;

  // Asks the first helpers the workgroup allows (its parallel threads less
  // the device's own callback) to join it and the rest to leave; with no
  // workgroup, every helper leaves and all may run. The number of helpers that
  // joined within the wait (tests on a loaded machine give a longer one).
  std::size_t bind(Handle group, std::chrono::nanoseconds wait = bind_wait);

  // Live helpers that are members now.
  std::size_t joined_count() const noexcept;

  // How many helpers `run` may use.
  std::size_t allowed() const noexcept { return allowed_.load(std::memory_order_acquire); }

  std::span<const std::shared_ptr<Mailbox>> mailboxes() const noexcept { return mailboxes_; }

 private:
  std::vector<std::shared_ptr<Mailbox>> mailboxes_;
  std::mutex bind_mutex_;
  std::uint64_t last_request_ = 0;
  std::atomic<std::size_t> allowed_;
};

}  // namespace vorn_audio_render::track_workers::workgroup
