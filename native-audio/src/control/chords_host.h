// The chord performer's host side: its clock from the output's position, the
// gestures that reach it, and its outputs carried out on the note bus as the
// live player's notes, at once or scheduled ahead with a voice built in
// advance; and the chord face the page shows.
//
// Control thread only, as methods of `Host`; the record lives in its own
// heap block beside the host.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/src/chords/performer.h"
#include "core/src/transport/queue.h"

namespace vorn_native_audio::control::chords_host {

struct Sounding {
  bool found = false;
  std::uint32_t voice = 0;
};

struct ChordHost {
  // Set only while a chord note goes to the note bus: the loop stamps the
  // captured note with it.
  std::optional<double> capture_at;
  vorn_core::chords::Performer performer;
  std::array<Sounding, 128> voices{};
  std::array<std::uint16_t, 128> holds{};
  std::map<std::uint32_t, std::vector<std::uint8_t>> chord_notes;
  std::optional<vorn_core::chords::Face> face;
  vorn_core::chords::Outs outs;  // the performer's answer, reused
};

// The transport owner of a chord step's scheduled notes: "chord:" and the id.
vorn_core::transport::Owner owner(std::uint32_t step);

}  // namespace vorn_native_audio::control::chords_host
