// Recall's wiring to the live host: the review of a recently played phrase
// opened under a token, its audition through the player's note bus, and the
// phrase kept into an empty track through the looper.
//
// Control thread only, inside the host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/recall/memory.h"
#include "native-audio/src/control/instrument_host.h"

namespace vorn_native_audio::control::recall_host {

// Events of an audition played in one tick at most.
inline constexpr std::size_t events_per_tick = 64;

inline constexpr const char* closed = "The music session is closed.";
inline constexpr const char* changed = "The song or sound changed. Open Recall again.";

using Review = vorn_core::recall::Review<instrument_host::Choice>;

struct Audition {
  std::array<bool, 128> sounding{};
  std::vector<vorn_core::recall::Preview::Event> events;
  std::size_t cursor = 0;
  double offset = 0.0;  // seconds added to every event's time
};

struct Recall {
  std::optional<Review> review;
  std::optional<Audition> audition;
  std::uint32_t token = 0;
};

struct Done {};
struct Midi {
  std::string instrument;
  std::shared_ptr<const vorn_core::recall::Phrase> phrase;
  double tempo = 0.0;
};
using RecallResult = std::variant<vorn_core::recall::RecallView, Midi, Done>;

}  // namespace vorn_native_audio::control::recall_host
