// The table of held organ keys, one entry per voice slot, that tells a new
// organ note whether its key was already sounding.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

#include "dsp/blocks/src/topology.h"

namespace vorn_dsp::organ_keys {

enum class Error : std::uint8_t { Token = 0, Time = 1, Occupied = 2 };

constexpr std::string_view debug_name(Error e) noexcept {
  switch (e) {
    case Error::Token: return "Token";
    case Error::Time: return "Time";
    case Error::Occupied: return "Occupied";
  }
  return "Unknown";
}

struct Entry {
  bool held = false;
  std::uint32_t slot = 0;
  std::uint32_t token = 0;
  double start = 0.0;
  double end = std::numeric_limits<double>::infinity();
  std::int32_t key = 0;
};

class Keys {
 public:
  // Holds `key` in slot `slot` (1 to 96) from `start`; true when the key was
  // not yet sounding at `start`.
  std::expected<bool, Error> insert(std::uint32_t slot, std::uint32_t token, std::int32_t key, double start,
                                    double now) noexcept;

  const Entry& entry(std::uint32_t slot) const noexcept { return entries_[slot - 1]; }
  // For the host that ends held keys as their voices are released or dropped.
  Entry& entry(std::uint32_t slot) noexcept { return entries_[slot - 1]; }

 private:
  std::array<Entry, topology::slots> entries_{};
};

}  // namespace vorn_dsp::organ_keys
