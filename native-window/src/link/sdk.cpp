/*
 * Makes, feeds and tears down a Link Audio sink. `create` moves the instance's lock into the sink,
 * so a second `create` waits until the first sink is gone, and `send` places each packet on the
 * beat timeline from a freshly captured state.
 */
#include "native-window/src/link/sdk.h"

#include <algorithm>

namespace vorn_native_window::link::sdk {

std::unique_ptr<Sink> Sink::create(std::shared_ptr<AblLink> instance, const std::atomic<bool>& stop) {
  std::unique_lock guard(instance->lock);
  if (stop.load(std::memory_order_acquire)) return nullptr;
  Backend& b = instance->backend();
  const AudioSink sink = b.audio_sink_create(instance->handle(), "Mix", max_samples);
  if (sink.p == nullptr) return nullptr;
  const SessionState state = b.create_session_state();
  return std::unique_ptr<Sink>(new Sink(std::move(instance), std::move(guard), sink, state, stop));
}

// This body runs before the members are released, so the library's sink is gone before the lock
// lets a new one be made.
Sink::~Sink() {
  Backend& b = instance_->backend();
  b.audio_sink_destroy(sink_);
  b.destroy_session_state(session_state_);
}

bool Sink::send(std::span<const std::int16_t> samples, std::uint32_t rate, std::int64_t link_micros,
                double quantum) noexcept {
  if (samples.empty() || samples.size() % 2 != 0 || rate == 0) return false;
  Backend& b = instance_->backend();
  SinkBuffer buffer = b.audio_sink_retain_buffer(sink_);
  if (!b.audio_sink_buffer_is_valid(buffer) || buffer.samples == nullptr || buffer.max_samples < samples.size()) {
    b.audio_sink_buffer_release(sink_, buffer);
    return false;
  }
  b.capture_app_session_state(instance_->handle(), session_state_);
  const double beat = b.beat_at_time(session_state_, link_micros, quantum);
  std::ranges::copy(samples, buffer.samples);
  if (stop_.load(std::memory_order_acquire)) {
    b.audio_sink_buffer_release(sink_, buffer);
    return false;
  }
  // The count is in frames, not samples: a full packet of 512 samples is 256 stereo frames.
  return b.audio_sink_buffer_commit(sink_, buffer, session_state_, samples.size() / 2, 2, rate, beat, quantum);
}

}  // namespace vorn_native_window::link::sdk
