// One round of a busy wait: tells the core that this thread spins, which
// frees its sibling hyper-thread and saves power.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vorn_platform {

inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace vorn_platform
