// Callbacks that record what a stream did, for the device layer's tests:
// each buffer is filled with its callback's number (scaled into the sample
// type), its timing and size are kept, and errors are kept in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/src/audio/device.h"

namespace vorn_platform::audio::testing {

struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Timing> timings;
  std::vector<std::size_t> samples;
  std::vector<std::uint16_t> channels;
  std::vector<StreamError> errors;

  // Waits (generously) until `ready` holds; false on time-out.
  template <class F>
  bool wait_for(F ready, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return ready(*this); });
  }
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return timings.size();
  }
};

// The value callback number `n` writes: small and exact in every format.
inline float value_of(std::size_t n) noexcept { return static_cast<float>(n % 64 + 1) / 128.0f; }

class RecordingData final : public DataCallback {
 public:
  explicit RecordingData(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  void output(std::span<float> s, std::uint16_t c, const Timing& t) noexcept override { fill(s, c, t, 1.0f, 0.0f); }
  void output(std::span<std::int16_t> s, std::uint16_t c, const Timing& t) noexcept override {
    fill(s, c, t, 32'768.0f, 0.0f);
  }
  void output(std::span<std::uint16_t> s, std::uint16_t c, const Timing& t) noexcept override {
    fill(s, c, t, 32'768.0f, 32'768.0f);
  }

 private:
  template <class S>
  void fill(std::span<S> s, std::uint16_t c, const Timing& t, float scale, float offset) noexcept {
    std::lock_guard lock(record_->mutex);
    const float v = value_of(record_->timings.size()) * scale + offset;
    for (auto& x : s) x = static_cast<S>(v);
    record_->timings.push_back(t);
    record_->samples.push_back(s.size());
    record_->channels.push_back(c);
    record_->changed.notify_all();
  }
  std::shared_ptr<Record> record_;
};

class RecordingErrors final : public ErrorCallback {
 public:
  explicit RecordingErrors(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  void error(const StreamError& e) noexcept override {
    std::lock_guard lock(record_->mutex);
    record_->errors.push_back(e);
    record_->changed.notify_all();
  }

 private:
  std::shared_ptr<Record> record_;
};

inline std::size_t count_kind(Record& r, ErrorKind kind) {
  std::lock_guard lock(r.mutex);
  std::size_t n = 0;
  for (const auto& e : r.errors) n += e.kind == kind ? 1 : 0;
  return n;
}

// Builds and starts a stream on `device` that records into `record`.
inline vorn_base::Result<std::unique_ptr<Stream>> open_recorded(Device& device, const StreamConfig& config, SampleFormat format,
                                                     const std::shared_ptr<Record>& record,
                                                     std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
  auto stream = device.build_output_stream(config, format, std::make_unique<RecordingData>(record),
                                           std::make_unique<RecordingErrors>(record), timeout);
  if (stream) {
    if (auto played = (*stream)->play(); !played) return std::unexpected(played.error());
  }
  return stream;
}

// Scheduling calls that refuse every class, as a desktop without real-time rights does.
inline const SchedulingCalls& refusing_scheduling() {
  static const SchedulingCalls calls{[](const TimeConstraint&) noexcept { return 1; },
                                     [](int) noexcept { return 1; }, [](int) noexcept { return 0; }};
  return calls;
}

// Scheduling calls that grant the deadline class and change nothing: test
// streams do not take real-time priority from the machine's other work.
inline const SchedulingCalls& granting_scheduling() {
  static const SchedulingCalls calls{[](const TimeConstraint&) noexcept { return 0; },
                                     [](int) noexcept { return 0; }, [](int) noexcept { return 0; }};
  return calls;
}

}  // namespace vorn_platform::audio::testing
