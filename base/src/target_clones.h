// Compiles a hot function twice, for AVX2 and for the baseline, and picks one
// when the program loads. Both versions do the same arithmetic in the same
// order (no contraction), so they give the same bits. ThreadSanitizer cannot
// run the load-time selector before its own start-up, so its builds keep the
// baseline only.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VORN_TARGET_CLONES
#else
#define VORN_TARGET_CLONES [[gnu::target_clones("avx2", "default")]]
#endif

// A function built for AVX-512F alone, called only where cpu_has_avx512f()
// chose its path at load.
#define VORN_AVX512 [[gnu::target("avx512f")]]

// A function built for AVX2 with FMA, called only where cpu_has_avx2_fma()
// chose its path at load. Contraction stays off, so nothing is fused that
// the source does not fuse itself.
#define VORN_AVX2 [[gnu::target("avx2,fma")]]

#if defined(__x86_64__)
// Whether the CPU runs AVX-512F code, for paths chosen once at load. Safe in
// a static initialiser, which may run before the runtime's own CPU probe.
namespace vorn_base {
inline bool cpu_has_avx512f() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0;
}

inline bool cpu_has_avx2_fma() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
}
}  // namespace vorn_base
#endif
