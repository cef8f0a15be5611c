// The host's half of the renderer protocol: once per control tick
// `Host::collect` empties the renderer's notice rings in a fixed order (click
// reports, retired objects, acknowledgements, rendered blocks, returned piano
// samples), then offers the piano samples waiting to be retired. The first
// failure ends the collection with its text; what was taken stays applied and
// the rest waits for the next tick.
//
// Control thread only; the renderer's audio thread is the only producer of
// every ring read here. Retired renderer objects are freed here, on this thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio-render/src/click/click.h"
#include "audio-render/src/rings/pcm.h"
#include "dsp/blocks/src/piano/resources.h"

namespace vorn_native_audio::control::collect {

inline constexpr std::size_t click_slots = 64;

enum class ClickScope : std::uint8_t { Loop = 0, Metronome = 1 };

// A click sent to the route and not yet retired.
struct PendingClick {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  double when = 0.0;
  ClickScope scope = ClickScope::Loop;
  bool cancelled = false;
};

// The click host's book of its 64 click slots: leases by route id, with the
// route's token as the generation.
struct ClickBook {
  struct Slot {
    std::uint32_t generation = 0;
    bool occupied = false;
  };
  std::array<Slot, click_slots> slots{};
  // Pending clicks by slot number.
  std::map<std::uint32_t, PendingClick> pending;
  std::uint64_t acknowledged = 0;
  std::uint64_t retired = 0;
};

// The latest meter reading taken, with its status word.
struct MeterReading {
  vorn_audio_render::Meters meters{};
  std::uint64_t frame = 0;
  std::uint32_t status = vorn_audio_render::Pcm::no_meters;
};

// "StaleToken", or "Dsp(MissedRenderDeadline)".
std::string rejection_name(const vorn_dsp::click_route::Rejection& rejection);

// The text a click report gives, if any; counts it in the book. A finished
// click frees its slot when the token still matches.
std::optional<std::string> click_report(ClickBook& book, const vorn_audio_render::click::ClickAck& ack);

}  // namespace vorn_native_audio::control::collect
