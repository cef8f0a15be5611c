// The one check for broken internal invariants. A broken invariant is a fault
// of the program, not of its input: it ends the process on the thread that
// finds it, in every build, after naming what broke and where. Input that can
// be wrong is refused with an error value instead.
#pragma once

namespace vorn_base {

[[noreturn]] void invariant_failed(const char* what, const char* file, int line) noexcept;

}  // namespace vorn_base

#define VORN_INVARIANT(condition, what)                              \
  do {                                                               \
    if (!(condition)) [[unlikely]]                                   \
      ::vorn_base::invariant_failed((what), __FILE__, __LINE__);     \
  } while (false)

// For a branch that must never be taken.
#define VORN_UNREACHABLE(what) ::vorn_base::invariant_failed((what), __FILE__, __LINE__)
