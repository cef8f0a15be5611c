// What the host learns about a live plan: the status carried by a plan
// acknowledgement.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include "dsp/blocks/src/error.h"

namespace vorn_audio_render::custom {

struct Bound {
  std::uint64_t bus = 0;
  friend bool operator==(const Bound&, const Bound&) = default;
};
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Removed {
  friend bool operator==(const Removed&, const Removed&) = default;
};
struct Refused {
  vorn_dsp::Error error = vorn_dsp::Error::InvalidParameter;
  friend bool operator==(const Refused&, const Refused&) = default;
};

using PlanStatus = std::variant<Bound, Pending, Removed, Refused>;

// A plan version: its slot and its id.
struct PlanKey {
  std::uint64_t slot = 0;
  std::uint64_t id = 0;
  friend bool operator==(const PlanKey&, const PlanKey&) = default;
};

// "Bound(3)", "Pending", "Removed", "Refused(NotPrepared)": the form the
// host's traces write.
inline std::string debug_text(const PlanStatus& status) {
  static constexpr const char* names[] = {"Bound", "Pending", "Removed", "Refused"};
  std::string text = names[status.index()];
  if (const auto* bound = std::get_if<Bound>(&status)) text += "(" + std::to_string(bound->bus) + ")";
  if (const auto* refused = std::get_if<Refused>(&status))
    text += "(" + std::string(vorn_dsp::debug_name(refused->error)) + ")";
  return text;
}

inline std::ostream& operator<<(std::ostream& out, const PlanStatus& status) {
  static constexpr const char* names[] = {"Bound", "Pending", "Removed", "Refused"};
  return out << names[status.index()];
}

}  // namespace vorn_audio_render::custom
