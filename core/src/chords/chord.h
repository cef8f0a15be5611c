// The music theory of the chord buttons: building a chord from a pressed key
// and a request, spelling it as chord symbols, and turning the face the
// performer publishes into the page's readout. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/chords/records.h"

namespace vorn_core::chords {

// Chord kinds: 0 major, 1 minor, 2 suspended, 3 diminished, 4 augmented.
inline constexpr std::uint8_t no_kind = 255;

// Extension bits of a request.
enum Extension : std::uint8_t { six = 1, seven = 2, major_seventh = 4, nine = 8 };

// What the performer asks for when it strikes a key.
struct Spec {
  std::int32_t voicing = 0;  // used clamped to -4..4
  std::uint8_t mode = 2;     // 0 major key, 1 minor key, 2 no key
  std::uint8_t tonic = 0;
  std::uint8_t extensions = 0;
  std::uint8_t kind = no_kind;
  bool flats = false;
  bool reused = false;  // the kind was remembered rather than held
};

struct Chord {
  std::vector<std::uint8_t> midis;       // voiced, ascending, 0..127
  std::vector<std::int32_t> intervals;   // above the root before voicing, ascending, 0 first
  std::int32_t root = 0;                 // before voicing and folding
  bool flats = false;
  std::uint8_t kind = 0;

  // One to three symbols, the preferred first.
  std::vector<std::string> forms() const;

  friend bool operator==(const Chord&, const Chord&) = default;
};

// The chord of `key`; none only with no key and no extension requested.
std::optional<Chord> chord(std::uint8_t key, const Spec& spec);

struct FaceChord {
  std::array<std::uint8_t, 16> notes{};  // the first `count` are the chord's notes
  std::uint32_t intervals = 0;           // bit i: interval i is in the chord
  std::int8_t root = 0;                  // pitch class
  std::uint8_t kind = 0;
  std::uint8_t count = 0;
  bool flats = false;

  Chord chord() const;
  friend bool operator==(const FaceChord&, const FaceChord&) = default;
};

struct Face {
  std::optional<FaceChord> chord;
  std::uint16_t plate = 0;  // bit i: button i is lit
  std::int8_t voicing = 0;

  Readout readout() const;
  friend bool operator==(const Face&, const Face&) = default;
};

// Face { chord: Some(FaceChord { root: 0, kind: 0, intervals: 145, flats: false, notes: [...], count: 3 }), plate: 0, voicing: 0 }
std::string text_form(const Face& face);

// "C", "C♯" … and "C", "D♭" … by pitch class 0..11.
const char* sharp_name(int pitch_class) noexcept;
const char* flat_name(int pitch_class) noexcept;

}  // namespace vorn_core::chords
