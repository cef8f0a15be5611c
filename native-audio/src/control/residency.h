// Which custom instruments hold one of the twelve plan slots: those in use
// stay, the least recently used of the others are parked (kept compiled,
// without plan or recordings) while more than eight are resident or
// wanted, and parked ones that come into use again are brought back.
// Control thread only; part of the host.
#pragma once

#include <map>
#include <string>

namespace vorn_native_audio::control::residency {

// More resident or wanted than this and the least recently used are parked.
inline constexpr std::size_t resident_limit = 8;

struct Residency {
  // When each id was last seen in use, in host seconds; never pruned.
  std::map<std::string, double, std::less<>> last_used;
  // The last error bringing an instrument back, so each is reported once.
  std::map<std::string, std::string, std::less<>> failures;
};

}  // namespace vorn_native_audio::control::residency
