/*
 * Gives each worker one thread and one semaphore: `start` launches the thread, `signal` wakes it,
 * and the thread itself is meant to call the waits.
 */
#include "audio-render/src/workers/workers.h"

#include <exception>
#include <new>
#include <thread>

#include "platform/src/semaphore.h"

namespace vorn_audio_render {
namespace {

class Worker final : public vorn_dsp::Worker {
 public:
  // Joining sends no signal, so the run function must already be on its way to returning, or this
  // blocks.
  ~Worker() override { join(); }

  // Failure is reported as false with no thread left behind, and a later join then does nothing.
  bool start(void (*run)(void* context) noexcept, void* context) noexcept override {
    if (!wake_.ok()) return false;
    try {
      thread_ = std::thread(run, context);
    } catch (const std::exception&) {  // std::system_error, or std::bad_alloc for its state
      return false;
    }
    return true;
  }
  void join() noexcept override {
    if (thread_.joinable()) thread_.join();
  }
  void signal() noexcept override { wake_.signal(); }
  void wait() noexcept override { wake_.wait(); }
  void wait_watching() noexcept override { wake_.wait_watching(vorn_platform::wake_up_ns); }
  std::int64_t wake_up_ns() const noexcept override { return vorn_platform::wake_up_ns; }

 private:
  vorn_platform::Semaphore wake_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<vorn_dsp::Worker> Workers::make() noexcept {
  // Yields null when memory runs out; a semaphore that could not be made shows up later, in
  // `start`.
  return std::unique_ptr<vorn_dsp::Worker>(new (std::nothrow) Worker);
}

}  // namespace vorn_audio_render
