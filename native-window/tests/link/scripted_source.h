// Packets a test hands to the Link Audio send, stamped at chosen times: the
// send's `mono_ns` (the clock's unless set) and the frames the tap itself
// dropped are the test's too. Room for 256 packets is made up front, so
// feeding them allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "native-audio/src/audio_input/clock.h"
#include "native-window/src/link/audio.h"

namespace vorn_native_window::link {

struct Script {
  Script() { packets_.reserve(256); }

  void feed(const audio::Packet& p) {
    std::lock_guard lock(mutex_);
    packets_.push_back(p);
  }
  std::optional<audio::Packet> pop() {
    std::lock_guard lock(mutex_);
    if (next_ == packets_.size()) return std::nullopt;
    return packets_[next_++];
  }

  std::atomic<std::uint64_t> now{0};
  std::atomic<std::uint64_t> dropped{0};

 private:
  std::mutex mutex_;
  std::vector<audio::Packet> packets_;
  std::size_t next_ = 0;
};

class ScriptedSource final : public audio::Source {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> script) noexcept : script_(std::move(script)) {}
  std::optional<audio::Packet> pop() noexcept override { return script_->pop(); }
  std::uint64_t dropped() const noexcept override { return script_->dropped.load(); }
  std::uint64_t now_ns() const noexcept override {
    const std::uint64_t set = script_->now.load();
    return set != 0 ? set : vorn_native_audio::audio_input::clock::mono_ns();
  }

 private:
  std::shared_ptr<Script> script_;
};

// `frames` frames at `rate` whose first is heard at `presented_ns`; sample i
// is `first` + i, so each packet is told apart by its first sample.
inline audio::Packet packet(std::uint64_t presented_ns, std::int16_t first = 1, std::uint64_t frames = 256,
                            std::uint32_t rate = 48'000) {
  audio::Packet p;
  p.presented_ns = presented_ns;
  p.frames = frames;
  p.rate = rate;
  for (std::size_t i = 0; i < 2 * frames && i < p.samples.size(); ++i)
    p.samples[i] = static_cast<std::int16_t>(first + static_cast<std::int16_t>(i));
  return p;
}

}  // namespace vorn_native_window::link
