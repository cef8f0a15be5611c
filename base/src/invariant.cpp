/*
 * Prints the broken rule and its source position to stderr, then aborts the process.
 */
#include "base/src/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace vorn_base {

void invariant_failed(const char* what, const char* file, int line) noexcept {
  std::fprintf(stderr, "broken invariant: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vorn_base
