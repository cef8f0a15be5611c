// A fake audio workgroup and a job recorder for the helper thread tests.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio-render/src/track_workers/workgroup/audio_workgroup.h"
#include "base/src/thread_name.h"

#if defined(__clang__)
#include <sanitizer/rtsan_interface.h>
#endif

namespace vorn_audio_render::track_workers::test {

// Lifts the real-time sanitizer's checks inside a test job that sleeps,
// yields or throws on purpose: such a job stands in for audio work to drive
// the pool into a state, and is not audio work itself.
#if defined(__clang__)
using NotRealTime = __rtsan::ScopedDisabler;
#else
struct NotRealTime {
  NotRealTime() {}  // not `= default`: a guard must not read as unused
  NotRealTime(const NotRealTime&) = delete;
  NotRealTime& operator=(const NotRealTime&) = delete;
};
#endif

// Reports any maximum, can refuse joins, and can hold joining threads at a
// gate until the test opens it. Counts joins and leaves and keeps the names
// of the threads that joined.
class FakeWorkgroup final : public workgroup::AudioWorkgroup {
 public:
  explicit FakeWorkgroup(std::size_t max, bool refuse = false, bool gated = false)
      : max_(max), refuse_(refuse), open_(!gated) {
    names_.reserve(128);
  }

  std::size_t max_parallel_threads() const noexcept override { return max_; }

  std::optional<workgroup::JoinToken> join() noexcept override {
    entered.fetch_add(1);
    while (!open_.load()) open_.wait(false);
    if (refuse_) return std::nullopt;
    {
      std::lock_guard lock(names_mutex_);
      names_.push_back(vorn_base::os_thread_name());
    }
    return workgroup::JoinToken{static_cast<std::uint64_t>(joins.fetch_add(1) + 1)};
  }

  void leave(workgroup::JoinToken) noexcept override { leaves.fetch_add(1); }

  void open() {
    open_.store(true);
    open_.notify_all();
  }

  std::vector<std::string> names() {
    std::lock_guard lock(names_mutex_);
    return names_;
  }

  std::atomic<int> entered{0}, joins{0}, leaves{0};

 private:
  std::size_t max_;
  bool refuse_;
  std::atomic<bool> open_;
  std::mutex names_mutex_;
  std::vector<std::string> names_;
};

// Holds the caller's first job until a helper has run a job (or a second has
// passed), so that a test sees helpers take shares however slowly they wake:
// tiny jobs are otherwise all claimed back by the caller. Never allocates.
class HelperWait {
 public:
  void operator()(std::size_t i) noexcept {
    if (std::this_thread::get_id() != caller_) {
      helper_ran_.store(true);
      return;
    }
    if (i != 0) return;
    NotRealTime off;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!helper_ran_.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }

  // Waits again in the next batch.
  void rearm() noexcept { helper_ran_.store(false); }

 private:
  std::thread::id caller_ = std::this_thread::get_id();
  std::atomic<bool> helper_ran_{false};
};

// Which thread ran each job of a batch, and how often each ran; never
// allocates while recording. With `wait`, the caller's first job waits for a
// helper.
struct Recorder {
  explicit Recorder(std::size_t n, bool wait = false) : ran(n), runs(n), wait(wait) {}
  void operator()(std::size_t i) {
    ran[i] = std::this_thread::get_id();
    runs[i].fetch_add(1);
    if (wait) helper(i);
  }
  // Every job in [begin, end) ran on one thread.
  bool one_thread(std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end; ++i)
      if (ran[i] != ran[begin]) return false;
    return true;
  }
  std::vector<std::thread::id> ran;
  std::vector<std::atomic<int>> runs;
  bool wait;
  HelperWait helper;
};

}  // namespace vorn_audio_render::track_workers::test
