// Questions every consumer of a loop asks the same way: the loop rule of a
// layer's repeats, the take-group normalization, the track count in use and
// the cleaning of track names.
//
// Pure; none allocates except the functions that return text or lists.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "core/src/loop_format/record.h"

namespace vorn_core::loop_format {

// The tolerance of every window test, in beats.
inline constexpr double epsilon = 1e-9;
inline constexpr double max_beat = 4096.0;
inline constexpr double max_repeats = 256.0;
inline constexpr std::size_t max_notes = 65536;

// The loop rule: the span repeats up to the loop end, at most 256 times.
bool valid_loop(const Span& span, double loop_end) noexcept;

// Take groups: single members lose their group, a group of several has
// exactly one active member (the last active one, else the last).
void tidy_except(std::vector<Layer>& layers, std::span<const double> except);

std::size_t used_tracks(const std::vector<TrackKind>& kinds, const std::vector<Layer>& layers,
                        const std::optional<SongSound>& sound) noexcept;
std::size_t inferred_tracks(const std::vector<TrackKind>& kinds, const std::vector<Layer>& layers,
                            const std::optional<SongSound>& sound) noexcept;

// Whitespace runs become one space, control characters go, at most 24
// characters; none when nothing is left.
std::optional<std::string> track_name(std::string_view text);
std::optional<std::vector<std::optional<std::string>>> read_names(const vorn_base::json::Value& value,
                                                                  std::size_t capacity);

}  // namespace vorn_core::loop_format
