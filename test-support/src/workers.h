// Workers for tests of processors that borrow a helper thread: a standard
// thread and semaphore, as a host would give them with its own.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <semaphore>
#include <exception>
#include <thread>

#include "dsp/blocks/src/worker.h"

namespace vorn_test {

class TestWorker : public vorn_dsp::Worker {
 public:
  ~TestWorker() override { join(); }

  bool start(void (*run)(void* context) noexcept, void* context) noexcept override {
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
  void signal() noexcept override { wake_.release(); }
  void wait() noexcept override { wake_.acquire(); }
  void wait_watching() noexcept override {
    for (int i = 0; i < 64; ++i) {
      if (wake_.try_acquire()) return;
    }
    wake_.acquire();
  }
  std::int64_t wake_up_ns() const noexcept override { return 100'000; }

 private:
  std::counting_semaphore<> wake_{0};
  std::thread thread_;
};

class TestWorkers final : public vorn_dsp::Workers {
 public:
  std::unique_ptr<vorn_dsp::Worker> make() noexcept override { return std::unique_ptr<vorn_dsp::Worker>(new (std::nothrow) TestWorker); }
};

}  // namespace vorn_test
