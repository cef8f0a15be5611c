/*
 * Works out the recording song before taking the lock, then replaces it together with the phase.
 */
#include "native-window/src/songs/published.h"

namespace vorn_native_window::songs {

void Published::set(Phase phase, std::string_view current) {
  std::optional<std::string> recording;
  // Idle with `current` "a" gives "a"; a switch to "b" gives none until its step is `loaded`.
  if (!phase.opening) {
    recording = std::string(current);
  } else if (phase.opening->step == OpeningStep::loaded) {
    recording = phase.opening->to;
  }
  std::lock_guard lock(state_->mutex);
  state_->phase = std::move(phase);
  state_->recording = std::move(recording);
}

Phase Published::get() const {
  std::lock_guard lock(state_->mutex);
  return state_->phase;
}

std::optional<std::string> Published::recording_song() const {
  std::lock_guard lock(state_->mutex);
  return state_->recording;
}

}  // namespace vorn_native_window::songs
