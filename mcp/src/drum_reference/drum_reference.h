// A drum pattern estimated from a reference recording: kick, snare and
// closed-hat attacks found by band-limited spectral flux, a tempo and a
// downbeat when none is given, and the attacks of one to four 4/4 bars
// quantised to sixteenth steps with a velocity and a nudge each. It runs in
// the worker child on its main thread and keeps nothing between calls;
// every refusal is a user-facing sentence.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/src/frame.h"
#include "base/src/json.h"

namespace vorn_mcp::drum_reference {

enum Lane : std::uint32_t { kick = 0, snare = 1, hat = 2 };

struct Attack {
  std::uint32_t lane = kick;
  double time = 0.0;  // seconds from the slice's first frame
  double strength = 0.0;
};

// The attacks of a slice of 22050 Hz frames, in time order (lane order
// within one time).
std::vector<Attack> attacks(std::span<const vorn_base::Frame> frames);

std::expected<double, std::string> estimate_tempo(std::span<const Attack> attacks);

// (start within the excerpt, tempo) of a recurring, grid-aligned downbeat.
std::expected<std::pair<double, double>, std::string> select_passage(std::span<const Attack> attacks,
                                                                     std::optional<double> bpm, std::uint32_t beats,
                                                                     double duration);

// The attacks before `bars` of sixteenth steps at `tempo` end, one per
// (step, lane) in that order: the hits array and the mean distance of the
// hits from their steps in ms. Refused when no attack falls inside.
struct Pattern {
  vorn_base::json::Value hits;
  double mean_grid_offset_ms = 0.0;
};
std::expected<Pattern, std::string> quantise(std::span<const Attack> attacks, double tempo, std::uint8_t bars);

// What the transcription reads: `seconds` of the recording from `start`.
using Decoder = std::function<std::expected<std::vector<vorn_base::Frame>, std::string>(double start, double seconds)>;

// The result object ("startSeconds" … "limitations").
std::expected<vorn_base::json::Value, std::string> analyze(const Decoder& decode, std::optional<double> start_seconds,
                                                           std::uint8_t bars, std::optional<double> bpm,
                                                           double input_seconds);

}  // namespace vorn_mcp::drum_reference
