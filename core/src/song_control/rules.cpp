/*
 * Checks page input against fixed ranges and turns action words into typed commands for the looper
 * and the click. The functions hold no state and report a refusal as an error text, an empty
 * optional or false, depending on the function. Only `PadGestures` remembers something between
 * calls: the open gesture id and the counter for the next one.
 */
#include "core/src/song_control/rules.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vorn_core::song_control {

namespace {

using looper::Command;

std::unexpected<std::string> refuse(const char* text) { return std::unexpected(std::string(text)); }

// Tracks count from 0 to 5. A missing track and one out of range give the same empty result, so a
// caller that treats them differently must test for the missing one first.
std::optional<double> valid_track(std::optional<std::uint8_t> track) {
  if (track && *track < 6) return static_cast<double>(*track);
  return std::nullopt;
}

// Both ends are included. NaN fails the comparisons, so no separate finite test is needed.
bool in_range(std::optional<double> v, double low, double high) { return v && *v >= low && *v <= high; }

bool unit_range(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

}  // namespace

bool admits_tempo(double bpm) noexcept { return std::isfinite(bpm) && bpm >= 30 && bpm <= 240; }

std::expected<Command, std::string> loop_command(std::string_view action, std::optional<std::uint8_t> track,
                                                 std::optional<double> value) {
  // Only exactly 1 switches on; a missing value or any other number switches off without a
  // refusal.
  const bool on = value && *value == 1;
  if (action == "play") return Command::Play{};
  if (action == "stop") return Command::Stop{};
  if (action == "undo") return Command::Undo{};
  if (action == "redo") return Command::Redo{};
  if (action == "clear") return Command::Clear{};
  if (action == "record") return Command::Record{};
  if (action == "finish") return Command::Finish{};
  if (action == "addTrack") return Command::AddTrack{};
  if (action == "removeTrack") {
    // Without a track the looper gets the plain removal command; a track that is given but out of
    // range is refused and does not fall back to it.
    if (!track) return Command::RemoveTrack{};
    if (auto t = valid_track(track)) return Command::RemoveTrackAt{*t};
    return refuse("Invalid track");
  }
  if (action == "arm" || action == "mute" || action == "solo" || action == "clearTrack" || action == "quantize") {
    const auto t = valid_track(track);
    if (!t) return refuse("Invalid track");
    if (action == "arm") return Command::Arm{*t};
    if (action == "mute") return Command::Mute{*t, on};
    if (action == "solo") return Command::Solo{*t, on};
    if (action == "clearTrack") return Command::ClearTrack{*t};
    // Only finiteness is checked here, so the value itself passes on unbounded.
    if (!value || !std::isfinite(*value)) return refuse("Invalid quantize");
    return Command::Quantize{*t, *value};
  }
  if (action == "loop") return Command::SetLoop{on};
  if (action == "length") {
    if (!in_range(value, 0, 4096)) return refuse("Invalid length");
    return Command::SetLength{*value};
  }
  if (action == "locate") {
    if (!in_range(value, 0, 4096)) return refuse("Invalid position");
    return Command::Locate{*value};
  }
  if (action == "targets") {
    std::optional<double> audio;
    // A value that is not finite is dropped, and so is a bad track below: this action never
    // refuses.
    if (value && std::isfinite(*value)) audio = *value;
    return Command::RecordTargets{valid_track(track), audio};
  }
  return refuse("This track action is not connected in Phase 1");
}

std::expected<click_controller::Command, std::string> click_command(std::optional<std::string_view> action,
                                                                    std::optional<bool> on) {
  namespace c = click_controller::command;
  const std::string_view word = action.value_or("tap");
  if (word == "tap") return c::Tap{};
  if (word == "set") {
    // Only "set" reads `on`; the other words ignore it.
    if (!on) return refuse("Missing click state");
    return c::Set{*on};
  }
  if (word == "stop") return c::Stop{};
  if (word == "sync") return c::Sync{};
  if (word == "start") return c::Start{};
  if (word == "tapTempo") return c::TapTempo{};
  return refuse("Unknown click action");
}

std::optional<Command> rename_track(std::uint8_t track, std::optional<std::string_view> name) {
  if (track > 5) return std::nullopt;
  if (!name) return Command::RenameTrack{static_cast<double>(track), std::nullopt};
  // The size counts bytes, so a name with accented letters reaches the limit with fewer than 400
  // characters.
  if (name->size() > 400) return std::nullopt;
  return Command::RenameTrack{static_cast<double>(track), std::string(*name)};
}

bool admits_audition(std::uint8_t track, std::uint8_t note, double strength) noexcept {
  return track < 6 && note <= 127 && unit_range(strength);
}

bool admits_drum_hit(std::uint8_t pad, double strength, std::optional<double> second) noexcept {
  // The pad must be one of these twelve values; numbers between them, such as 40, are refused.
  static constexpr std::array<std::uint8_t, 12> pads{36, 37, 38, 39, 41, 42, 45, 46, 48, 49, 51, 56};
  if (std::find(pads.begin(), pads.end(), pad) == pads.end()) return false;
  return unit_range(strength) && (!second || unit_range(*second));
}

double drum_hit_strength(double strength) noexcept {
  // This test must come before the clamp, which would pass NaN through unchanged.
  if (!std::isfinite(strength)) return 1;
  return std::clamp(strength, 0.0, 1.0);
}

std::optional<std::uint8_t> spectrum_message(std::optional<std::uint8_t> source) noexcept {
  if (source && *source < 7) return source;
  return std::nullopt;
}

std::uint64_t PadGestures::gesture() noexcept {
  // The first hit fixes the id and later hits reuse it: with `next_` at 0 they all get 2^62, and
  // after a close the next hit gets 2^62 + 1.
  if (!open_) open_ = next_ + (std::uint64_t{1} << 62);
  return *open_;
}

void PadGestures::close() noexcept {
  // The counter moves only if a gesture was open, so closing twice or without a hit uses up no id.
  if (open_) ++next_;
  open_.reset();
}

}  // namespace vorn_core::song_control
