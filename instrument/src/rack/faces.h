// The fixed vocabulary of the rack view: the 24 unit types a strip takes,
// each type's face (its label and up to four front knobs), the types the Add
// menu offers, the choices of each option menu, and the rules that turn a
// parameter's number into the text the user reads and its key into a label.
// Constant data and pure functions, safe from any thread; the texts allocate.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/json.h"

namespace vorn_instrument::rack {

// The block types a strip takes, in the order they are shown.
inline constexpr std::array<std::string_view, 24> unit_types = {
    "eq",     "compressor", "limiter",     "saturation", "tape",    "amp",           "crush",  "phaser",
    "flanger", "chorus",    "tremolo",     "rotary",     "envelope_filter", "delay", "plate",  "spring",
    "reverb", "width",      "gain",        "ensemble",   "noise_floor",     "transient", "motion", "dynamic_eq",
};

bool is_unit_type(std::string_view type) noexcept;

// How a value is shown.
struct Display {
  struct Hz {
    friend bool operator==(Hz, Hz) = default;
  };
  struct Seconds {
    friend bool operator==(Seconds, Seconds) = default;
  };
  // Milliseconds after multiplying by `scale` (1000 for seconds, 1 for ms).
  struct Ms {
    double scale = 1000.0;
    friend bool operator==(Ms, Ms) = default;
  };
  struct Db {
    friend bool operator==(Db, Db) = default;
  };
  struct Ratio {
    friend bool operator==(Ratio, Ratio) = default;
  };
  // The position from `from` (0) to `to` (100); `from` may lie above `to`.
  struct Percent {
    double from = 0.0;
    double to = 1.0;
    friend bool operator==(Percent, Percent) = default;
  };
  struct Plain {
    std::string_view suffix;  // static text; may be empty
    friend bool operator==(Plain, Plain) = default;
  };

  std::variant<Hz, Seconds, Ms, Db, Ratio, Percent, Plain> kind;

  // The value as the user reads it; a value (or a position) that is not
  // finite reads "NaN", "inf" or "-inf".
  std::string text(double value) const;
  // {"kind": "hz"}, {"kind": "ms", "scale": 1000.0}, {"kind": "percent", "from": ..., "to": ...} ...
  vorn_base::json::Value json() const;

  friend bool operator==(const Display&, const Display&) = default;
};

struct Front {
  Display display;
  std::string_view key;  // a key of a unit's values
  std::string_view label;
};

struct Face {
  std::string_view type;
  std::string_view label;
  std::span<const Front> fronts;  // at most four
};

// The face of one of the 24 unit types, compared byte for byte.
std::optional<Face> face(std::string_view type) noexcept;
// True for the 18 types the Add menu offers (those with a default block).
bool in_menu(std::string_view type) noexcept;

struct OptionChoices {
  std::string_view option;
  std::vector<vorn_base::json::Value> choices;
};
// The option menus of a type, in menu order; empty for a type without any.
std::vector<OptionChoices> option_choices(std::string_view type);

// The display of a parameter without a front knob, from its unit and range.
Display display_for(std::string_view unit, double min, double max);

// Fixed-point text with `decimals` digits (ties to even), without trailing
// zeros or a trailing point.
std::string trim(unsigned decimals, double value);

// A label made from a parameter key: "bands.0.gain_db" gives "Band 1 gain".
std::string words(std::string_view key);

}  // namespace vorn_instrument::rack
