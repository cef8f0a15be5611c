// Eight lanes in the compiler's vector type, for hot loops compiled with
// VORN_TARGET_CLONES: two SSE registers in the baseline build, one in the
// AVX2 build, the same arithmetic lane by lane.
#pragma once

#include <cstdint>

namespace vorn_base {

using Eight = float __attribute__((vector_size(32)));
using EightInts = std::int32_t __attribute__((vector_size(32)));

}  // namespace vorn_base
