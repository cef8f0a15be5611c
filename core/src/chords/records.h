// The records the chord buttons exchange with the user interface: the chord
// panel's settings, a button's identity, and the readout of the current chord.
// Settings and buttons are read strictly from the page's JSON; the readout is
// written as compact JSON. Pure functions; reading and writing allocate.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_core::chords {

// How a chord is played, numbered as the performer uses them.
enum class Performance : std::uint8_t { Chord, Strum, Slop, Arp, Pattern, Harp };
// The note value of strums, arpeggios and rhythms.
enum class Rate : std::uint8_t { Eighth, EighthTriplet, Sixteenth, SixteenthTriplet, ThirtySecond };
// The ten plates; the number is the bit in plate sets and the label's index.
enum class Button : std::uint8_t { Maj, Min, Sus, Dim, Six, Seven, Maj7, Nine, Down, Up };

inline constexpr int button_count = 10;

struct Settings {
  bool shown = false;
  bool key_mode = false;
  std::uint8_t root = 0;
  std::string scale = "chromatic";
  Performance performance = Performance::Chord;
  Rate rate = Rate::Sixteenth;
  std::uint8_t range = 1;
  std::uint8_t pattern = 0;
  bool latch = false;
  bool low_octave = false;

  // (minor, tonic): minor when the scale's name contains "minor" in any ASCII
  // case; tonic is the root modulo 12.
  std::pair<bool, std::uint8_t> key() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

struct Readout {
  std::vector<std::string> forms;
  std::vector<std::string> notes;
  std::vector<std::uint8_t> midis;
  std::vector<std::string> plate;
  std::int8_t voicing = 0;
  friend bool operator==(const Readout&, const Readout&) = default;
};

// A missing key takes its default, unknown keys are ignored; anything else
// wrong refuses the whole record with the JSON reader's sentence.
vorn_base::Result<Settings> read_settings(const vorn_base::json::Value& value);
vorn_base::Result<Button> read_button(const vorn_base::json::Value& value);

// {"forms":[…],"notes":[…],"midis":[…],"plate":[…],"voicing":n}
std::string write_readout(const Readout& readout);

// The JSON texts: "chord" …, "1/8" …, "maj" … "up".
const char* text(Performance p) noexcept;
const char* text(Rate r) noexcept;
const char* text(Button b) noexcept;
// The diagnostic names: `Chord` … `Harp`, `Eighth` …, `Maj` … `Up`.
const char* name(Performance p) noexcept;
const char* name(Rate r) noexcept;
const char* name(Button b) noexcept;
// Settings { shown: false, key_mode: false, root: 0, scale: "chromatic", … }
std::string text_form(const Settings& settings);

}  // namespace vorn_core::chords
