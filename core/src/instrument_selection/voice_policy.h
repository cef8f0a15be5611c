// What instrument selection knows of one built-in instrument: its default
// sound, id, name, shortest release and whether it plays from samples.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace vorn_core::instrument_selection {

struct VoicePolicy {
  // Attack ms, release ms, brightness, reverb 0..1.
  std::optional<std::array<double, 4>> sound;
  std::string id;
  std::string name;
  double min_release = 0.0;  // milliseconds
  bool uses_samples = false;
};

}  // namespace vorn_core::instrument_selection
