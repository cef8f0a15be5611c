// What the core's fuzz targets share: the input read a byte at a time, and a
// property that must hold.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn_core::fuzz {

// A broken property ends the run, naming it; libFuzzer keeps the input.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// The fuzzer's bytes in order; past the end every byte reads as 0.
struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  bool done() const { return at >= size; }

  // Any number a caller might pass: small, unit, NaN, negative, infinite or
  // huge, or eight bytes read as a double.
  double number() {
    switch (next() % 6) {
      case 0: return static_cast<double>(next());
      case 1: return static_cast<double>(next()) / 255.0;
      case 2: return std::nan("");
      case 3: return -static_cast<double>(next());
      case 4: return next() % 2 ? HUGE_VAL : 1e300;
      default: {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | next();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
      }
    }
  }
};

}  // namespace vorn_core::fuzz
