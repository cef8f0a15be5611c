#include "platform/src/semaphore.h"

#include <cerrno>

#include "base/src/invariant.h"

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

}  // namespace vorn_platform
