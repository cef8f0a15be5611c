// The checks and mappings between a page command and the engine: which
// tempo, audition or drum hit is admissible, which loop action word becomes
// which looper command, which click action word which click command, how a
// track rename is bounded, the pad gesture ids and the spectrum source. Pure
// functions and small values owned by their caller.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/click_controller/click_controller.h"
#include "core/src/looper/records.h"

namespace vorn_core::song_control {

bool admits_tempo(double bpm) noexcept;

// A looper command, or the refusal the page shows.
std::expected<looper::Command, std::string> loop_command(std::string_view action, std::optional<std::uint8_t> track,
                                                         std::optional<double> value);

// No action means "tap".
std::expected<click_controller::Command, std::string> click_command(std::optional<std::string_view> action,
                                                                    std::optional<bool> on);

// None for a track above 5 or a name over 400 bytes; no name clears it.
std::optional<looper::Command> rename_track(std::uint8_t track, std::optional<std::string_view> name);

bool admits_audition(std::uint8_t track, std::uint8_t note, double strength) noexcept;
bool admits_drum_hit(std::uint8_t pad, double strength, std::optional<double> second) noexcept;
// Not finite → 1; else held to 0..1.
double drum_hit_strength(double strength) noexcept;
// A source below 7, else no spectrum.
std::optional<std::uint8_t> spectrum_message(std::optional<std::uint8_t> source) noexcept;

// The pad hits between two closings share one gesture id, with bit 62 set.
class PadGestures {
 public:
  std::uint64_t gesture() noexcept;
  void close() noexcept;
  std::optional<std::uint64_t> open() const noexcept { return open_; }

 private:
  std::optional<std::uint64_t> open_;
  std::uint64_t next_ = 0;
};

}  // namespace vorn_core::song_control
