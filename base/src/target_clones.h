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
