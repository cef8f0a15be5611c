/*
 * Wraps a POSIX semaphore so that interrupted sleeps are retried and an unexpected error trips an
 * invariant instead of reaching the caller.
 */
#include "platform/src/semaphore.h"

#include <cerrno>
#include <ctime>

#include "base/src/invariant.h"
#include "platform/src/clock.h"
#include "platform/src/spin.h"

namespace vorn_platform {

Semaphore::Semaphore() noexcept { ok_ = sem_init(&sem_, 0, 0) == 0; }

Semaphore::~Semaphore() {
  if (ok_) sem_destroy(&sem_);
}

void Semaphore::signal() noexcept {
  // Fails only past SEM_VALUE_MAX, which paired signals and waits never reach.
  VORN_INVARIANT(sem_post(&sem_) == 0, "a semaphore overflowed");
}

void Semaphore::wait() noexcept {
  while (sem_wait(&sem_) != 0) {
    VORN_INVARIANT(errno == EINTR, "a semaphore wait failed");
  }
}

bool Semaphore::try_wait() noexcept {
  for (;;) {
    if (sem_trywait(&sem_) == 0) return true;
    if (errno == EAGAIN) return false;
    VORN_INVARIANT(errno == EINTR, "a semaphore wait failed");
  }
}

bool Semaphore::wait_until(std::int64_t until_ns) noexcept {
  // Splits the time into whole seconds and a remainder: 2'500'000'000 becomes 2 s and 500'000'000
  // ns. It is a point in time, not a length, so a retry after EINTR does not extend the wait.
  const timespec until{static_cast<time_t>(until_ns / 1'000'000'000), static_cast<long>(until_ns % 1'000'000'000)};
  for (;;) {
    if (sem_clockwait(&sem_, CLOCK_MONOTONIC, &until) == 0) return true;
    if (errno == ETIMEDOUT) return false;
    VORN_INVARIANT(errno == EINTR, "a semaphore wait failed");
  }
}

void Semaphore::wait_watching(std::int64_t watch_ns) noexcept {
  const std::int64_t until = monotonic_ns() + watch_ns;
  // The body runs before the clock is compared, so even a watch of 0 tries once.
  do {
    if (try_wait()) return;
    spin_pause();
  } while (monotonic_ns() < until);
  wait();
}

}  // namespace vorn_platform
