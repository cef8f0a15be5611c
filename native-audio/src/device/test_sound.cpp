/*
 * Plays a short tone on request, split between a requester and the audio callback. `request`
 * checks the conditions for sound, records the ones it saw and then raises `identity`; the next
 * `mix` notices the new number, copies the recorded conditions and adds `beep_value` to the
 * samples frame by frame. Before a buffer gets the tone, `may_sound` compares the copies with the
 * present state, and a mismatch stops the beep without a later resume.
 */
#include "native-audio/src/device/test_sound.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "native-audio/src/device/output_guard.h"
#include "native-audio/src/device/sample_format.h"

namespace vorn_native_audio::device::test_sound {

namespace {

std::unexpected<std::string> refuse(const char* text) { return std::unexpected(std::string(text)); }

template <class Sample>
Sample with_beep(Sample s, float v) noexcept {
  using F = SampleFormat<Sample>;
  // The sum is made in float and clamped before it goes back to the device's format, so a loud
  // sample plus the beep stops at full scale: 0.98 + 0.05 becomes 1.0.
  return F::write(std::clamp(F::read(s) + v, -1.0f, 1.0f));
}

}  // namespace

float beep_value(std::uint64_t position, std::uint32_t rate) noexcept {
  const double t = static_cast<double>(position) / static_cast<double>(std::max<std::uint32_t>(rate, 1));
  // A linear rise to the peak over 0.03 s, then a linear fall that reaches zero at 0.4 s. At 48
  // kHz, frame 720 (0.015 s) has envelope 0.025, and frame 10320 (0.215 s) has it again on the way
  // down. `max` holds the last 0.02 s at zero, where the envelope would otherwise turn negative.
  const double envelope = t < rise_seconds ? peak * t / rise_seconds
                                           : peak * std::max(0.0, (fall_end_seconds - t) / (fall_end_seconds - rise_seconds));
  return static_cast<float>(std::sin(2.0 * std::numbers::pi * tone_hz * t) * envelope);
}

vorn_base::Result<> Signal::request(const vorn_audio_render::Shared& shared, const lifecycle::Lifecycle& lifecycle) {
  if (locked) return refuse("Sound is locked off in this test session.");
  auto admitted = lifecycle.admit();
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const std::uint64_t generation = *admitted;
  // Taken before the checks below: a cut counted after this read leaves `requested_cuts` behind
  // the current count, and `may_sound` then refuses the beep.
  const std::uint64_t cuts = lifecycle.cuts();
  if (shared.fault() != 0) return refuse("Audio output is unavailable. Check the output device.");
  const std::uint64_t fault = lifecycle.output_fault().load(std::memory_order_acquire);
  if (fault == output_guard::late_fault)
    return refuse("Sound muted after a long audio delay. Test sound is unavailable while muted.");
  if (fault == output_guard::clipped_fault)
    return refuse("Sound muted after invalid or clipped output. Test sound is unavailable while muted.");
  if (!shared.audible.load(std::memory_order_acquire))
    return refuse("Sound is muted. Turn on sound before testing the output.");
  if (lifecycle.cut_at() != 0)
    return refuse("Stop silenced the output. Play a note or resume playback before testing sound.");
  const std::uint64_t rendered = shared.position.load(std::memory_order_acquire);
  std::uint64_t scheduled = until.load(std::memory_order_acquire);
  const std::uint64_t sound_on = sound_on_count.load(std::memory_order_acquire);
  // A beep still playing under the same conditions is this request's beep.
  if (rendered < scheduled && sound_on == requested_sound_on.load(std::memory_order_acquire) &&
      generation == requested_generation.load(std::memory_order_acquire) &&
      cuts == requested_cuts.load(std::memory_order_acquire))
    return {};
  const std::uint64_t frames = beep_frames(rate);
  if (rendered > std::numeric_limits<std::uint64_t>::max() - frames) return refuse("Output test clock exhausted.");
  // `scheduled` is the value the checks above were made with. If `until` has moved since, another
  // request has scheduled a beep, and this one succeeds without raising `identity`.
  if (!until.compare_exchange_strong(scheduled, rendered + frames, std::memory_order_acq_rel)) return {};
  requested_sound_on.store(sound_on, std::memory_order_release);
  requested_generation.store(generation, std::memory_order_release);
  requested_cuts.store(cuts, std::memory_order_release);
  // Raised after the three stores above, so a callback that loads the new identity with acquire
  // also sees the conditions that belong to it. A failed exchange reloads `id`, and the limit is
  // tested again.
  std::uint64_t id = identity.load(std::memory_order_acquire);
  do {
    if (id == std::numeric_limits<std::uint64_t>::max()) return refuse("Output test identity exhausted.");
  } while (!identity.compare_exchange_weak(id, id + 1, std::memory_order_acq_rel));
  return {};
}

Diagnostic::Diagnostic(std::shared_ptr<Signal> signal, std::shared_ptr<vorn_audio_render::Shared> shared,
                       lifecycle::Lifecycle lifecycle) noexcept
    : signal_(std::move(signal)),
      shared_(std::move(shared)),
      lifecycle_(std::move(lifecycle)),
      last_identity_(signal_->identity.load(std::memory_order_acquire)) {}

bool Diagnostic::may_sound() const noexcept {
  const Signal& s = *signal_;
  const std::uint64_t fault = lifecycle_.output_fault().load(std::memory_order_acquire);
  const std::uint64_t word = lifecycle_.published();
  return !s.locked && shared_->fault() == 0 && shared_->audible.load(std::memory_order_acquire) &&
         fault != output_guard::late_fault && fault != output_guard::clipped_fault &&
         lifecycle_.cut_at() == 0 &&
         lifecycle_.cuts() == cuts_ &&
         lifecycle::Lifecycle::phase_of(word) == lifecycle::Phase::Ready && lifecycle::Lifecycle::generation_of(word) == generation_ &&
         s.sound_on_count.load(std::memory_order_acquire) == sound_on_;
}

template <class Sample>
void Diagnostic::play(std::span<Sample> samples, std::size_t channels) noexcept {
  using F = SampleFormat<Sample>;
  const std::uint64_t id = signal_->identity.load(std::memory_order_acquire);
  if (id != last_identity_) {
    last_identity_ = id;
    position_ = 0;
    active_ = true;
    sound_on_ = signal_->requested_sound_on.load(std::memory_order_acquire);
    generation_ = signal_->requested_generation.load(std::memory_order_acquire);
    cuts_ = signal_->requested_cuts.load(std::memory_order_acquire);
  }
  if (channels == 0 || !active_) return;
  // `last_identity_` already holds this beep's number, so once `active_` falls it takes a new
  // request to sound again.
  if (!may_sound()) {
    active_ = false;
    return;
  }
  const std::size_t frames = samples.size() / channels;
  const std::uint32_t rate = signal_->rate;
  const std::uint64_t end = beep_frames(rate);
  std::int64_t change = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    // With 512-frame buffers at 48 kHz the 20160 frames of a beep fill 39 buffers and 192 frames
    // of the fortieth; the rest of that buffer keeps the renderer's samples.
    if (position_ >= end) {
      active_ = false;
      break;
    }
    const float v = beep_value(position_, rate);
    ++position_;
    Sample* frame = samples.data() + i * channels;
    for (std::size_t c = 0; c < std::min<std::size_t>(channels, 2); ++c) {
      const bool was = frame[c] != F::silence;
      frame[c] = with_beep(frame[c], v);
      const bool is = frame[c] != F::silence;
      // The beep can make a silent sample sound or cancel one to exact silence, so the net change
      // may be negative.
      change += static_cast<std::int64_t>(is) - static_cast<std::int64_t>(was);
    }
  }
  if (change == 0) return;
  std::atomic<std::uint64_t>& count = shared_->audible_samples;
  std::uint64_t seen = count.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  // Adds or subtracts the net change, holding at the maximum and at zero rather than wrapping. A
  // failed exchange reloads `seen`, and `next` is worked out again from it.
  do {
    const auto magnitude = static_cast<std::uint64_t>(change > 0 ? change : -change);
    next = change > 0 ? (seen > std::numeric_limits<std::uint64_t>::max() - magnitude
                             ? std::numeric_limits<std::uint64_t>::max()
                             : seen + magnitude)
                      : (seen > magnitude ? seen - magnitude : 0);
  } while (!count.compare_exchange_weak(seen, next, std::memory_order_acq_rel));
}

void Diagnostic::mix(std::span<float> samples, std::size_t channels) noexcept VORN_NONBLOCKING {
  play(samples, channels);
}
void Diagnostic::mix(std::span<std::int16_t> samples, std::size_t channels) noexcept VORN_NONBLOCKING {
  play(samples, channels);
}
void Diagnostic::mix(std::span<std::uint16_t> samples, std::size_t channels) noexcept VORN_NONBLOCKING {
  play(samples, channels);
}

}  // namespace vorn_native_audio::device::test_sound
