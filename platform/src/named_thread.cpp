/*
 * Runs a body on a thread and records its end in a block both sides share, so the owner can wait
 * with a deadline or let go while the block lives on.
 */
#include "platform/src/named_thread.h"

#include <utility>

#include "base/src/thread_name.h"

namespace vorn_platform {

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would call std::terminate.
    if (thread_.joinable()) thread_.detach();
    done_ = std::move(other.done_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (thread_.joinable()) thread_.detach();
}

NamedThread NamedThread::start(std::string name, std::function<void()> body) {
  NamedThread out;
  out.done_ = std::make_shared<Done>();
  // The body's end is told even when it throws, so a deadline join never
  // waits the whole deadline on a thread that already died.
  struct Mark {
    std::shared_ptr<Done> done;
    ~Mark() {
      {
        // Set under the mutex, so a waiter cannot miss the notify between its test and its sleep.
        std::lock_guard lock(done->mutex);
        done->finished = true;
      }
      done->ended.notify_all();
    }
  };
  out.thread_ = std::thread([done = out.done_, name = std::move(name), body = std::move(body)]() mutable {
    Mark mark{done};
    vorn_base::set_current_thread_name(name);
    body();
  });
  return out;
}

bool NamedThread::finished() const {
  if (!done_) return true;
  std::lock_guard lock(done_->mutex);
  return done_->finished;
}

bool NamedThread::join_until(std::chrono::steady_clock::time_point deadline) {
  // Also true after an earlier timeout detached the thread, though its body may still run.
  if (!thread_.joinable()) return true;
  bool ended = false;
  {
    std::unique_lock lock(done_->mutex);
    ended = done_->ended.wait_until(lock, deadline, [this] { return done_->finished; });
  }
  if (ended) {
    // Still waits for what follows the flag, such as destroying the captured body.
    thread_.join();
    return true;
  }
  thread_.detach();
  return false;
}

}  // namespace vorn_platform
