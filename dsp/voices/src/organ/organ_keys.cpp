/*
 * Records the key and time span held by each voice slot, and reports whether a new note starts
 * while no recorded note on the same key is sounding.
 */
#include "dsp/voices/src/organ/organ_keys.h"

#include <cmath>

namespace vorn_dsp::organ_keys {

std::expected<bool, Error> Keys::insert(std::uint32_t slot, std::uint32_t token, std::int32_t key, double start,
                                        double now) noexcept {
  if (slot == 0 || slot > topology::slots || token == 0) return std::unexpected(Error::Token);
  if (!std::isfinite(start) || !std::isfinite(now) || now < 0.0 || start < now) return std::unexpected(Error::Time);
  Entry& e = entries_[slot - 1];
  // Takeover needs both a passed end and a larger token; end begins at infinity, so a slot stays
  // occupied until that is lowered.
  if (e.held && (now < e.end || e.token >= token)) return std::unexpected(Error::Occupied);
  bool fresh = true;
  for (const Entry& other : entries_) {
    if (other.held && other.key == key && start >= other.start && start < other.end) {
      fresh = false;
      break;
    }
  }
  e = Entry{true, slot, token, start, std::numeric_limits<double>::infinity(), key};
  return fresh;
}

}  // namespace vorn_dsp::organ_keys
