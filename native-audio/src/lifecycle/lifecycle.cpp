/*
 * Runs the closing of the application as a state machine under one mutex. A close request starts a
 * numbered conversation that goes from Preparing through Saving, and through Decision when a save
 * fails, until it is allowed, discarded or called off; after that come Draining, Flushing and
 * Closed. Answers carry the request number, so late ones are refused. Once constructed, a
 * lifecycle changes phase only in `move_to`, which also raises the generation that `admit` hands
 * out and `commit` checks. The output cut is separate and works on atomics without the mutex.
 */
#include "native-audio/src/lifecycle/lifecycle.h"

#include <algorithm>
#include <limits>

#include "native-audio/src/audio_input/clock.h"

namespace vorn_native_audio::lifecycle {

namespace {

// The phase takes the low 4 bits of the published word, which leaves 60 for the generation; past
// that it wraps to 0.
constexpr std::uint64_t generation_mask = (std::uint64_t{1} << 60) - 1;
constexpr std::uint32_t last_request = std::numeric_limits<std::uint32_t>::max();

// Relies on the order of the enumerators: the later one wins.
Intent stronger(Intent a, Intent b) noexcept { return std::max(a, b); }

bool conversing(Phase phase) noexcept {
  return phase == Phase::Preparing || phase == Phase::Saving || phase == Phase::Decision;
}

}  // namespace

const char* name(Phase phase) noexcept {
  switch (phase) {
    case Phase::Starting: return "starting";
    case Phase::Ready: return "ready";
    case Phase::Preparing: return "preparing";
    case Phase::Saving: return "saving";
    case Phase::Decision: return "decision";
    case Phase::Draining: return "draining";
    case Phase::Flushing: return "flushing";
    case Phase::Closed: return "closed";
    case Phase::Failed: return "failed";
  }
  // Reached only by a value that matches no enumerator.
  return "failed";
}

Lifecycle::Lifecycle(Phase phase) : shared_(std::make_shared<Shared>()) {
  shared_->state.phase = phase;
  shared_->published.store(static_cast<std::uint64_t>(phase), std::memory_order_release);
}

Lifecycle Lifecycle::starting() { return Lifecycle(Phase::Starting); }
Lifecycle Lifecycle::make() { return Lifecycle(Phase::Ready); }

// The caller must hold the mutex. Phase and generation are published in one word, so a reader
// cannot see one without the other: generation 3 is stored as 48 plus the phase's number. Waiters
// are woken to check their condition again.
void Lifecycle::move_to(Phase phase) {
  auto& state = shared_->state;
  state.phase = phase;
  state.generation = (state.generation + 1) & generation_mask;
  shared_->published.store(state.generation * 16 + static_cast<std::uint64_t>(phase), std::memory_order_release);
  shared_->changed.notify_all();
}

Phase Lifecycle::phase_of(std::uint64_t published) noexcept {
  const auto number = published & 0xF;
  return number > static_cast<std::uint64_t>(Phase::Failed) ? Phase::Failed : static_cast<Phase>(number);
}

// Takes no lock, so the phase may have moved on by the time the caller uses it. The methods that
// act on a phase read `state` under the mutex instead.
Phase Lifecycle::phase() const noexcept {
  const auto number = shared_->published.load(std::memory_order_acquire) & 0xF;
  return number > 8 ? Phase::Failed : static_cast<Phase>(number);
}

bool Lifecycle::opened() {
  std::lock_guard lock(shared_->mutex);
  const Phase phase = shared_->state.phase;
  if (phase != Phase::Starting && phase != Phase::Decision) return false;
  move_to(Phase::Ready);
  return true;
}

Requested Lifecycle::request_close(Intent intent) {
  std::lock_guard lock(shared_->mutex);
  auto& state = shared_->state;
  // A second request joins the running conversation: it can raise the intent but starts no new
  // number and leaves the phase alone.
  if (conversing(state.phase)) {
    state.intent = stronger(state.intent, intent);
    return requested::Pending{state.intent};
  }
  // Here the stronger intent is only reported, not stored.
  if (closing(state.phase)) return requested::Closing{stronger(state.intent, intent)};
  // With no number left the last one is asked again rather than closing
  // without the page: a close must never skip saving.
  if (state.request != last_request) ++state.request;
  // When the last number is used again, an old acknowledgement would match it and
  // `frontend_timed_out` would take the page as having answered. A raised number needs no such
  // reset.
  state.acknowledged = state.request == last_request ? 0 : state.acknowledged;
  state.intent = intent;
  state.discarded = false;
  move_to(Phase::Preparing);
  return requested::Accepted{state.request, intent};
}

std::optional<std::uint32_t> Lifecycle::close_request() const {
  std::lock_guard lock(shared_->mutex);
  if (!conversing(shared_->state.phase)) return std::nullopt;
  return shared_->state.request;
}

bool Lifecycle::frontend_acknowledged(std::uint32_t request) {
  std::lock_guard lock(shared_->mutex);
  auto& state = shared_->state;
  if (state.request != request || state.phase != Phase::Preparing) return false;
  state.acknowledged = request;
  // The phase stays Preparing, so `move_to` does not run and the waiter in `frontend_timed_out`
  // has to be woken here.
  shared_->changed.notify_all();
  return true;
}

// True only if the request is still unanswered in Preparing at the deadline. An acknowledgement, a
// phase change or another request number ends the wait with false. The deadline is set before
// locking, so time spent on the mutex counts, and a negative timeout counts as zero.
bool Lifecycle::frontend_timed_out(std::uint32_t request, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::nanoseconds{0});
  std::unique_lock lock(shared_->mutex);
  const auto& state = shared_->state;
  const auto waiting = [&] {
    return state.request == request && state.phase == Phase::Preparing && state.acknowledged != request;
  };
  while (waiting()) {
    // Checked once more after a timeout, because the answer may have come in while the lock was
    // being taken back.
    if (shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout) return waiting();
  }
  return false;
}

// Needs no acknowledgement first; the number and the phase are enough.
bool Lifecycle::frontend_flushed(std::uint32_t request) {
  std::lock_guard lock(shared_->mutex);
  const auto& state = shared_->state;
  if (state.request != request || state.phase != Phase::Preparing) return false;
  move_to(Phase::Saving);
  return true;
}

// `expected` is the phase in which the caller saw the failure. One reported for Preparing is
// refused once the page has flushed and the phase is Saving.
bool Lifecycle::save_failed(std::uint32_t request, Phase expected) {
  std::lock_guard lock(shared_->mutex);
  const auto& state = shared_->state;
  if (state.request != request) return false;
  if (expected != Phase::Preparing && expected != Phase::Saving) return false;
  if (state.phase != expected) return false;
  move_to(Phase::Decision);
  return true;
}

vorn_base::Result<Decided> Lifecycle::decide(CloseChoice choice) {
  std::lock_guard lock(shared_->mutex);
  auto& state = shared_->state;
  if (state.phase != Phase::Decision) return std::unexpected(std::string(no_decision));
  switch (choice) {
    case CloseChoice::Retry:
      // At the last number the conversation runs again under it: a retry
      // never throws unsaved work away.
      if (state.request != last_request) ++state.request;
      else state.acknowledged = 0;
      move_to(Phase::Preparing);
      return decided::Retry{state.request};
    case CloseChoice::Discard:
      state.discarded = true;
      move_to(Phase::Draining);
      return decided::Discard{state.intent};
    case CloseChoice::KeepOpen:
      // Ends what this close had gathered, so `intent` no longer reports it.
      state.intent = Intent::Window;
      move_to(Phase::Ready);
      return decided::KeepOpen{};
  }
  return std::unexpected(std::string(no_decision));
}

// Accepted from any phase of the conversation, Decision included. Returns the strongest intent
// gathered on the way.
std::optional<Intent> Lifecycle::allow(std::uint32_t request) {
  std::lock_guard lock(shared_->mutex);
  const auto& state = shared_->state;
  if (state.request != request || !conversing(state.phase)) return std::nullopt;
  move_to(Phase::Draining);
  return state.intent;
}

// Closes without a conversation, from Starting as well. The comparison relies on the phases up to
// Decision coming first in the enum.
void Lifecycle::close() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->state.phase <= Phase::Decision) move_to(Phase::Draining);
}

bool Lifecycle::discard_unsaved() {
  std::lock_guard lock(shared_->mutex);
  auto& state = shared_->state;
  if (ended(state.phase)) return false;
  // Set even when the close is already under way; the phase and generation then stay as they are.
  state.discarded = true;
  if (!closing(state.phase)) move_to(Phase::Draining);
  return true;
}

bool Lifecycle::flushing() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->state.phase != Phase::Draining) return false;
  move_to(Phase::Flushing);
  return true;
}

// Flushing may be skipped: Draining can end here directly.
bool Lifecycle::closed() {
  std::lock_guard lock(shared_->mutex);
  const Phase phase = shared_->state.phase;
  if (phase != Phase::Draining && phase != Phase::Flushing) return false;
  move_to(Phase::Closed);
  return true;
}

void Lifecycle::fail() {
  std::lock_guard lock(shared_->mutex);
  // Any other phase can fail, Closed included. A repeated call does not raise the generation.
  if (shared_->state.phase != Phase::Failed) move_to(Phase::Failed);
}

Intent Lifecycle::intent() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.intent;
}

bool Lifecycle::discarded() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.discarded;
}

// The generation is a ticket for `commit` and expires with the next phase change. A change
// admitted at 5 is refused after a close that was kept open, although the phase is Ready again,
// because the generation has moved on.
vorn_base::Result<std::uint64_t> Lifecycle::admit() const {
  std::lock_guard lock(shared_->mutex);
  const auto& state = shared_->state;
  if (state.phase == Phase::Ready) return state.generation;
  return std::unexpected(std::string(state.phase == Phase::Starting ? still_starting : closing_text));
}

// The returned lock holds off every phase change while the caller applies its work. Until it is
// released, that thread must not call a method that takes the mutex, or it deadlocks.
vorn_base::Result<std::unique_lock<std::mutex>> Lifecycle::commit(std::uint64_t generation) {
  std::unique_lock lock(shared_->mutex);
  const auto& state = shared_->state;
  if (state.phase != Phase::Ready || state.generation != generation)
    return std::unexpected(std::string(change_cancelled));
  return lock;
}

std::uint64_t Lifecycle::cut_output() noexcept {
  std::uint64_t now = audio_input::clock::mono_ns();
  // 0 stands for no cut, so a clock reading of 0 is stored as 1.
  if (now == 0) now = 1;
  auto& cut_at = shared_->cut_at;
  std::uint64_t before = cut_at.load(std::memory_order_acquire);
  // The stored time only moves forward; a failed exchange reloads `before`, and the loop stops
  // once another thread has stored the same or a later time. `cuts` counts the call either way.
  while (before < now && !cut_at.compare_exchange_weak(before, now, std::memory_order_acq_rel)) {
  }
  shared_->cuts.fetch_add(1, std::memory_order_acq_rel);
  return before;
}

std::uint64_t Lifecycle::resume_output_after(std::uint64_t now_ns) noexcept {
  auto& cut_at = shared_->cut_at;
  std::uint64_t read = cut_at.load(std::memory_order_acquire);
  // Clears only a cut older than `now_ns`: one at 500 is cleared at 800, one at 900 stays. The
  // exchange expects the value just read, so a newer cut made in between survives. The cut time
  // read is returned in both cases.
  if (read != 0 && read < now_ns) {
    std::uint64_t expected = read;
    (void)cut_at.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }
  return read;
}

void Lifecycle::set_request_for_test(std::uint32_t request) {
  std::lock_guard lock(shared_->mutex);
  shared_->state.request = request;
}

}  // namespace vorn_native_audio::lifecycle
