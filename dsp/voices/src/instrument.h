// The nine built-in instrument kinds and their ids.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn_dsp::instrument {

enum class Instrument : std::uint8_t {
  Glass = 0,
  Wurlitzer = 1,
  Vibraphone = 2,
  Waves = 3,
  Ice = 4,
  Rhodes = 5,
  Organ = 6,
  Piano = 7,
  Felt = 8,
};

inline constexpr std::array<Instrument, 9> all = {
    Instrument::Glass, Instrument::Wurlitzer, Instrument::Vibraphone, Instrument::Waves, Instrument::Ice,
    Instrument::Rhodes, Instrument::Organ, Instrument::Piano, Instrument::Felt,
};

// Felt was first shipped as "lofi", and stored documents keep that id.
constexpr std::string_view id(Instrument i) noexcept {
  constexpr std::array<std::string_view, 9> ids = {
      "glass", "wurlitzer", "vibraphone", "waves", "ice", "rhodes", "organ", "piano", "lofi",
  };
  return ids[static_cast<std::size_t>(i)];
}

constexpr std::string_view debug_name(Instrument i) noexcept {
  constexpr std::array<std::string_view, 9> names = {
      "Glass", "Wurlitzer", "Vibraphone", "Waves", "Ice", "Rhodes", "Organ", "Piano", "Felt",
  };
  return names[static_cast<std::size_t>(i)];
}

// The kind whose id is exactly `text` (case-sensitive, whole text).
constexpr std::optional<Instrument> from_id(std::string_view text) noexcept {
  for (const Instrument i : all) {
    if (id(i) == text) return i;
  }
  return std::nullopt;
}

}  // namespace vorn_dsp::instrument
