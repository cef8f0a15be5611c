// The host side of the click and count-in controller: its answers to the
// controller's effects, the metronome's ticks, and the click voices leased
// on the renderer's click route.
//
// Control thread only, as the host that owns it. The route's command ring is
// the only link to the render side.
#pragma once

#include <cstdint>
#include <optional>

#include "base/src/json.h"
#include "core/src/click_controller/click_controller.h"
#include "native-audio/src/control/collect.h"

namespace vorn_native_audio::control::click_host {

using collect::ClickScope;
// Every scope, for a cancel.
inline constexpr std::uint8_t all_scopes = 2;
inline constexpr const char* closed = "Native click is closed.";

struct Snapshot {
  std::optional<double> beat;
  std::uint32_t leased = 0;
  bool enabled = false;
  std::uint8_t state = 0;
  std::uint8_t count_in = 0;
};

struct ClickHost {
  std::optional<double> beat;
  std::optional<std::uint32_t> metronome_timer;
  // The leases, the pending clicks and the render side's counts.
  collect::ClickBook book;
  double next_tick = 0.0;
  double tick_beat = 0.0;
  bool free = false;
  bool running = false;
  vorn_core::click_controller::Controller controller;
  std::uint64_t sent = 0;
  std::uint64_t forced = 0;
  bool enabled = false;
  std::uint8_t state = 0;
  std::uint8_t count_in = 0;

  Snapshot snapshot() const noexcept;
  std::uint32_t leased() const noexcept;
  // No click leased or pending, and every command sent taken in.
  bool drained() const noexcept;
  // {"leases", "pending", "sent", "acknowledged", "retired", "forced"}.
  vorn_base::json::Value cleanup() const;
  // The device went: every lease is released by force and the metronome
  // forgets its timer.
  void after_device_drop() noexcept;
};

}  // namespace vorn_native_audio::control::click_host
