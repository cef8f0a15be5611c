/*
 * Runs jobs on a fixed set of workers sharing one queue, and blocking calls on a second set of
 * threads that grows on demand. One mutex guards both queues and the counts, and is released while
 * a job or call runs.
 */
#include "platform/src/tasks/runtime.h"

#include "base/src/invariant.h"
#include "base/src/thread_name.h"

namespace vorn_platform::tasks {

// "disk full" gives "A background task of VORN failed: disk full."; an empty text leaves out the
// colon.
std::string failure_text(std::string_view what) {
  std::string text = "A background task of VORN failed";
  if (!what.empty()) {
    text += ": ";
    text += what;
  }
  text += ".";
  return text;
}

Runtime::Runtime(std::size_t workers, PostMain post_main, std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<MonotonicClock>()), post_main_(std::move(post_main)) {
  VORN_INVARIANT(workers > 0, "a task runtime needs a worker");
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work_loop(); });
}

Runtime::~Runtime() {
  std::unique_lock lock(mutex_);
  // A parked job sits in no queue but still counts as live, so the count decides, not an empty
  // queue.
  ended_.wait(lock, [this] { return live_jobs_ == 0; });
  stopping_ = true;
  lock.unlock();
  ready_.notify_all();
  blocking_ready_.notify_all();
  for (auto& t : workers_) t.join();
  for (auto& t : blocking_) t.join();
}

void Runtime::spawn(Job<void> job) {
  // Runs after the job's frame is destroyed, so a count of zero means no spawned frame remains. It
  // locks the mutex, which a worker must therefore not hold while resuming.
  auto handle = job.release([this] {
    std::lock_guard lock(mutex_);
    if (--live_jobs_ == 0) ended_.notify_all();
  });
  {
    std::lock_guard lock(mutex_);
    VORN_INVARIANT(!stopping_, "a job was spawned on a runtime that is stopping");
    ++live_jobs_;
    queue_.push_back(handle);
  }
  ready_.notify_one();
}

void Runtime::resume(std::coroutine_handle<> parked) {
  {
    // The count stays as it is: the job was counted when spawned.
    std::lock_guard lock(mutex_);
    queue_.push_back(parked);
  }
  ready_.notify_one();
}

void Runtime::run_blocking(std::function<void()> call) {
  std::unique_lock lock(mutex_);
  blocking_queue_.push_back(std::move(call));
  // The queue already includes this call: with one idle thread and two calls queued, 1 >= 2 fails
  // and a thread is added. A notified thread counts as idle until it wakes, but its call is still
  // queued too.
  if (blocking_idle_ >= blocking_queue_.size()) {
    lock.unlock();
    blocking_ready_.notify_one();
    return;
  }
  // Nobody is free to take it: a new thread does, so no wait ever queues
  // behind another.
  blocking_.emplace_back([this] { blocking_loop(); });
}

// Idle threads count as well, since none leaves the list before destruction.
std::size_t Runtime::blocking_threads() const {
  std::lock_guard lock(mutex_);
  return blocking_.size();
}

void Runtime::work_loop() {
  vorn_base::set_current_thread_name("vorn-tasks");
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping alone does not end a worker; queued work is run first.
    if (queue_.empty()) return;
    auto next = queue_.front();
    queue_.pop_front();
    lock.unlock();
    // The job may have ended and freed its frame by the time this returns, so the handle is not
    // used again.
    next.resume();
    lock.lock();
  }
}

void Runtime::blocking_loop() {
  vorn_base::set_current_thread_name("vorn-tasks-blocking");
  std::unique_lock lock(mutex_);
  while (true) {
    ++blocking_idle_;
    blocking_ready_.wait(lock, [this] { return stopping_ || !blocking_queue_.empty(); });
    --blocking_idle_;
    if (blocking_queue_.empty()) return;
    auto call = std::move(blocking_queue_.front());
    blocking_queue_.pop_front();
    lock.unlock();
    call();
    lock.lock();
  }
}

}  // namespace vorn_platform::tasks
