// Flush-to-zero and denormals-are-zero for the threads that render audio.
// Subnormal floats cost the x86 units a hundred cycles each, and decaying
// filters and envelopes produce them all the time; every thread that renders
// enters this scope first, so that helper threads and the thread they work for
// compute the same bits. The previous control word comes back at the end.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#else
#error "the denormal guard knows only the x86 control word"
#endif

namespace vorn_base::denormals {

// MXCSR's flush-to-zero (bit 15) and denormals-are-zero (bit 6).
inline constexpr std::uint32_t flush_bits = 0x8040;

inline std::uint32_t control_word() noexcept { return _mm_getcsr(); }

class Scope {
 public:
  Scope() noexcept : previous_(_mm_getcsr()) { _mm_setcsr(previous_ | flush_bits); }
  ~Scope() { _mm_setcsr(previous_); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::uint32_t previous_;
};

}  // namespace vorn_base::denormals
