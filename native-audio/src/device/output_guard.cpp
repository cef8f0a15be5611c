/*
 * Checks and fades each device buffer in place after it has been filled. The finish overloads
 * share one template, which counts late callbacks, scales frames by a rising gain and replaces the
 * whole buffer with silence when a check fails. A trip latches a fault and turns audible off, so
 * following buffers stay silent while either holds. The gain and the last seen cut count carry
 * over between calls.
 */
#include "native-audio/src/device/output_guard.h"

#include <algorithm>
#include <cmath>

#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/device/sample_format.h"

namespace vorn_native_audio::device::output_guard {

namespace {
// A 32-bit rate times 64-bit nanoseconds can need 96 bits.
__extension__ using Wide = unsigned __int128;
}

template <class Sample>
std::uint64_t OutputGuard::silence(std::span<Sample> samples) noexcept {
  // Dropping the gain makes the next audible buffer fade in from the start.
  gain_ = 0.0f;
  std::fill(samples.begin(), samples.end(), SampleFormat<Sample>::silence);
  return 0;
}

template <class Sample>
std::uint64_t OutputGuard::run(std::span<Sample> samples, std::size_t channels, std::uint32_t rate,
                               std::uint64_t elapsed_ns, vorn_audio_render::Shared& shared) noexcept {
  using F = SampleFormat<Sample>;
  if (samples.empty()) return 0;
  const std::uint64_t cuts = lifecycle_.cuts();
  if (cuts != seen_cuts_) {
    seen_cuts_ = cuts;
    gain_ = 0.0f;
  }
  const auto silenced = [&] {
    const std::uint64_t fault = lifecycle_.output_fault().load(std::memory_order_acquire);
    return lifecycle_.cut_at() != 0 || fault == late_fault || fault == clipped_fault ||
           !shared.audible.load(std::memory_order_acquire);
  };
  // The zero test must come before the modulo, which would otherwise divide by zero.
  if (channels == 0 || rate == 0 || samples.size() % channels != 0) return silence(samples);
  const std::size_t frames = samples.size() / channels;
  const Wide spent = static_cast<Wide>(rate) * elapsed_ns;
  // Counted whether or not sound is on: a muted session still shows its load.
  if (record_ != nullptr && spent > static_cast<Wide>(frames) * 1'000'000'000u) {
    record_->late_callbacks.fetch_add(1, std::memory_order_relaxed);
  }
  if (shared.fault() != 0 || silenced()) return silence(samples);
  // More than two buffers' worth of time already gone: r × e > 2 × frames.
  const bool late = spent > static_cast<Wide>(2 * frames) * 1'000'000'000u;
  // Gain added per frame: at 48000 Hz it is 1/480, reaching full level after 480 frames.
  const float rise = static_cast<float>(1.0 / (0.01 * static_cast<double>(rate)));
  std::uint64_t count = 0;
  bool tripped = false;
  for (std::size_t i = 0; i < frames && !tripped; ++i) {
    gain_ = std::min(gain_ + rise, 1.0f);
    Sample* frame = samples.data() + i * channels;
    for (std::size_t c = 0; c < channels; ++c) {
      const float x = F::read(frame[c]);
      // NaN fails every comparison, hence the separate finite test. The level is tested before the
      // gain, so a clipped sample trips even during a fade.
      if (!std::isfinite(x) || std::fabs(x) >= trip_level) {
        tripped = true;
        break;
      }
      frame[c] = F::write(x * gain_);
      count += frame[c] != F::silence;
    }
    // At least one frame exists here, so a late buffer always trips.
    if (late) tripped = true;
  }
  if (tripped) {
    lifecycle_.output_fault().store(late ? late_fault : clipped_fault, std::memory_order_release);
    shared.audible.store(false, std::memory_order_release);
    if (record_ != nullptr) {
      record_->last_mute_frame.store(shared.position.load(std::memory_order_acquire), std::memory_order_relaxed);
      record_->last_mute_ns.store(audio_input::clock::mono_ns(), std::memory_order_relaxed);
      // Incremented last with release, so a reader that acquires the new count also sees the frame
      // and time stored above.
      record_->mutes.fetch_add(1, std::memory_order_release);
    }
    return silence(samples);
  }
  // Catches a cut or mute that arrived during the loop. seen_cuts_ keeps its old value, so the
  // next call still notices the cut.
  if (lifecycle_.cuts() != seen_cuts_ || silenced()) return silence(samples);
  return count;
}

std::uint64_t OutputGuard::finish(std::span<float> samples, std::size_t channels, std::uint32_t rate,
                                  std::uint64_t elapsed_ns, vorn_audio_render::Shared& shared) noexcept
    VORN_NONBLOCKING {
  return run(samples, channels, rate, elapsed_ns, shared);
}
std::uint64_t OutputGuard::finish(std::span<std::int16_t> samples, std::size_t channels, std::uint32_t rate,
                                  std::uint64_t elapsed_ns, vorn_audio_render::Shared& shared) noexcept
    VORN_NONBLOCKING {
  return run(samples, channels, rate, elapsed_ns, shared);
}
std::uint64_t OutputGuard::finish(std::span<std::uint16_t> samples, std::size_t channels, std::uint32_t rate,
                                  std::uint64_t elapsed_ns, vorn_audio_render::Shared& shared) noexcept
    VORN_NONBLOCKING {
  return run(samples, channels, rate, elapsed_ns, shared);
}

}  // namespace vorn_native_audio::device::output_guard
