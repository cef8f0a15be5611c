// The name of one piano sample: a root key and a velocity layer. Piano sets
// sample every third key from A0 (21) to C8 (108) in four layers (3, 7, 11, 15);
// root 0 names a sample that is not a piano key (a drum pad sample).
#pragma once

#include <cstdint>
#include <ostream>

namespace vorn_dsp::piano {

struct Key {
  std::uint8_t root = 0;
  std::uint8_t layer = 0;

  friend constexpr bool operator==(const Key&, const Key&) = default;

  static constexpr bool valid(std::uint8_t root, std::uint8_t layer) noexcept {
    if (root == 0) return true;
    const bool root_ok = root >= 21 && root <= 108 && (root - 21) % 3 == 0;
    const bool layer_ok = layer == 3 || layer == 7 || layer == 11 || layer == 15;
    return root_ok && layer_ok;
  }
  constexpr bool valid() const noexcept { return valid(root, layer); }
};

inline std::ostream& operator<<(std::ostream& out, const Key& k) {
  return out << "Key { root: " << int(k.root) << ", layer: " << int(k.layer) << " }";
}

}  // namespace vorn_dsp::piano
