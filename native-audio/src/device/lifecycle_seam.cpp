/*
 * Packs phase and generation into one atomic word, so a single load reads a matching pair, while
 * phase changes are serialised by a mutex. The output cut stands apart from the phase: a time mark
 * and a counter, changed by atomics alone, with a mark of zero meaning no cut. Copies of a handle
 * share this state.
 */
#include "native-audio/src/device/lifecycle_seam.h"

#include <string>

#include "native-audio/src/audio_input/clock.h"

namespace vorn_native_audio::device::lifecycle_seam {

namespace {
// Sixty bits, because the phase takes the low four of the published word.
constexpr std::uint64_t generation_modulus = std::uint64_t{1} << 60;
}

Lifecycle::Lifecycle(Phase phase) : shared_(std::make_shared<Shared>()) {
  shared_->published.store(static_cast<std::uint64_t>(phase), std::memory_order_release);
}

Lifecycle Lifecycle::starting() { return Lifecycle(Phase::Starting); }
Lifecycle Lifecycle::make_default() { return Lifecycle(Phase::Ready); }

Phase Lifecycle::phase_of(std::uint64_t published) noexcept {
  const std::uint64_t p = published & 0xF;
  return p > static_cast<std::uint64_t>(Phase::Failed) ? Phase::Failed : static_cast<Phase>(p);
}

Phase Lifecycle::phase() const noexcept { return phase_of(published()); }

void Lifecycle::move_to(Phase phase) {
  shared_->generation = (shared_->generation + 1) % generation_modulus;
  // Generation 3 in `Ready` is published as 3 × 16 + 1 = 49.
  shared_->published.store(shared_->generation * 16 + static_cast<std::uint64_t>(phase), std::memory_order_release);
}

vorn_base::Result<std::uint64_t> Lifecycle::admit() const {
  const std::lock_guard lock(shared_->mutex);
  switch (phase()) {
    case Phase::Ready:
      return shared_->generation;
    case Phase::Starting:
      return std::unexpected(std::string("The native session is still starting."));
    default:
      return std::unexpected(std::string("The native session is closing."));
  }
}

bool Lifecycle::opened() {
  const std::lock_guard lock(shared_->mutex);
  const Phase p = phase();
  if (p != Phase::Starting && p != Phase::Decision) return false;
  move_to(Phase::Ready);
  return true;
}

void Lifecycle::close() {
  const std::lock_guard lock(shared_->mutex);
  // Relies on the enum's order; from `Draining` on, a repeated close changes neither phase nor
  // generation.
  if (phase() <= Phase::Decision) move_to(Phase::Draining);
}

std::uint64_t Lifecycle::cut_output() noexcept {
  std::uint64_t t = audio_input::clock::mono_ns();
  // Zero is reserved for "no cut".
  if (t == 0) t = 1;
  std::uint64_t seen = shared_->cut_at.load(std::memory_order_acquire);
  const std::uint64_t before = seen;
  // A failed exchange reloads `seen`, so the loop also ends once another thread has stored an
  // equal or later time.
  while (seen < t && !shared_->cut_at.compare_exchange_weak(seen, t, std::memory_order_acq_rel)) {
  }
  shared_->cuts.fetch_add(1, std::memory_order_acq_rel);
  return before;
}

std::uint64_t Lifecycle::resume_output_after(std::uint64_t t) noexcept {
  std::uint64_t seen = shared_->cut_at.load(std::memory_order_acquire);
  const std::uint64_t read = seen;
  // If a newer cut replaces `seen` after the load, the exchange fails and that cut stands; the
  // caller gets the earlier reading either way.
  if (seen != 0 && seen < t) shared_->cut_at.compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
  return read;
}

}  // namespace vorn_native_audio::device::lifecycle_seam
