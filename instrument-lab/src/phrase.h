// The short phrase the lab renders offline: notes, sustain-pedal spans, the
// settings that hold for the whole phrase, timed setting changes, an optional
// beat grid, the silence after the last release and the sample rate. Agents
// give it as JSON; `Phrase::from_value` reads any value into a phrase or into
// one line naming the faulty place ("phrase.notes[3].velocity: ..."), which
// the tool server splits at its first ": ". Plain data and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"

namespace vorn_instrument_lab::phrase {

inline constexpr std::size_t max_notes = 512;

struct Note {
  double key = 60.0;  // a fractional key is kept
  double velocity = 0.0;
  double start = 0.0;
  double duration = 0.0;
  friend bool operator==(const Note&, const Note&) = default;
};

struct Pedal {
  double down = 0.0;
  double up = 0.0;
  friend bool operator==(const Pedal&, const Pedal&) = default;
};

struct Axes {
  double x = 0.5;
  double y = 0.5;
  friend bool operator==(const Axes&, const Axes&) = default;
};

using Named = std::vector<std::pair<std::string, double>>;

struct Controls {
  std::optional<double> attack;      // seconds
  std::optional<double> release;     // seconds
  std::optional<double> brightness;  // 1 = as designed
  double reverb = 0.0;
  std::optional<std::string> variation;
  Named macros;
  Named parameters;
  std::optional<Axes> attitude;
  std::optional<Axes> environment;
  friend bool operator==(const Controls&, const Controls&) = default;
};

struct Automation {
  double at = 0.0;
  std::optional<Axes> attitude;
  std::optional<Axes> environment;
  Named macros;
  Named parameters;
  friend bool operator==(const Automation&, const Automation&) = default;
};

struct Beat {
  double bpm = 120.0;
  double start = 0.0;
  friend bool operator==(const Beat&, const Beat&) = default;
};

struct Phrase {
  std::vector<Note> notes;
  std::vector<Pedal> pedal;
  Controls controls;
  std::vector<Automation> automation;  // ordered by `at`, ties in input order
  std::optional<Beat> beat;
  double tail = 3.0;
  std::uint32_t rate = 48000;

  static std::expected<Phrase, std::string> from_value(const vorn_base::json::Value& value);

  // The latest note end, a note ending inside a pedal span (down ≤ end < up,
  // the first such span) lasting until its `up`; 0 without notes.
  double last_release() const noexcept;

  friend bool operator==(const Phrase&, const Phrase&) = default;
};

// An axis pair at `path` (each axis 0..1, 0.5 when left out).
std::expected<Axes, std::string> axes(const vorn_base::json::Value& value, std::string_view path);

// (name, number) pairs at `path`, in document order, no range checked.
std::expected<Named, std::string> named(const vorn_base::json::Value& value, std::string_view path);

}  // namespace vorn_instrument_lab::phrase
