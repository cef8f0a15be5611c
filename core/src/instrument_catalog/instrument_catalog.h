// The fixed table of the nine built-in instruments: ids, display names,
// descriptions, default sounds, sound controls, and the facts other parts look
// up by id. Constant data; records are handed out by reference.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/src/instrument_selection/voice_policy.h"

namespace vorn_core::instrument_catalog {

struct Record {
  std::optional<std::array<double, 4>> sound;  // attack ms, release ms, brightness, reverb
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view engine;
  std::string_view engine_voice;
  std::span<const std::string_view> controls;
  double min_release = 0.0;  // milliseconds
  bool uses_samples = false;
  std::uint8_t index = 0;
  std::uint8_t program = 0;  // General MIDI, 0-based

  instrument_selection::VoicePolicy selection_policy() const;
};

// The nine records in table order.
std::span<const Record> records() noexcept;
// The record whose id equals `id` byte for byte, or null.
const Record* by_id(std::string_view id) noexcept;

}  // namespace vorn_core::instrument_catalog
