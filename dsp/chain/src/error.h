// The refusals of effect chains. Every text is the sentence users see.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "dsp/blocks/src/error.h"

namespace vorn_dsp::chain {

// message() inserts this and the limits below into its sentences, so changing one also changes
// what users read.
inline constexpr std::uint32_t max_blocks = 24;
inline constexpr std::uint32_t max_bands = 8;
// Track keys are numbered from zero, so 7 is the highest index the refusal text allows.
inline constexpr std::uint32_t key_tracks = 8;
// On every key, 48 strings span 48 keys; on every second key only 44 fit between keys 21 and 108.
inline constexpr std::uint32_t max_strings = 48;
inline constexpr std::uint32_t lowest_string_key = 21;
inline constexpr std::uint32_t highest_string_key = 108;

// The fixed texts of the Option refusals: a configuration outside its set.
namespace refusal {
// These are views of string literals, which live as long as the program. That matters because
// ChainError stores the view and not a copy.
inline constexpr std::string_view phaser_stages = "a phaser has 4, 6 or 8 stages";
inline constexpr std::string_view spring_count = "a spring tank has 2 or 3 springs";
inline constexpr std::string_view eq_shape = "an EQ band's shape is highpass, lowpass, low shelf, high shelf, peak or bandpass";
inline constexpr std::string_view eq_slope = "an EQ band's slope is 12 or 24 dB per octave";
inline constexpr std::string_view dynamic_mode = "a dynamic EQ band compresses or expands";
inline constexpr std::string_view dynamic_shape = "a dynamic EQ band is a peak, low shelf or high shelf";
inline constexpr std::string_view key_source = "a key is the block's own input, the notes, the beat or a track";
inline constexpr std::string_view detector = "a compressor detects peak or rms";
inline constexpr std::string_view curve = "a saturation curve is tape, tube or transformer";
inline constexpr std::string_view envelope_shape = "an envelope filter is lowpass or bandpass";
inline constexpr std::string_view cabinet = "an amp cabinet is combo, suitcase, bass or none";
inline constexpr std::string_view crush_filter = "a crush filter is none or sampler";
}  // namespace refusal

// A flat record instead of a union: the code decides which fields mean something, and the
// factories leave the others at their defaults.
struct ChainError {
  enum class Code : std::uint8_t {
    // A new code needs a case in both message() and debug_string(), or it falls through to their
    // generic texts.
    Rate,
    TooManyBlocks,
    TooManyBands,
    Values,
    Range,
    // KeyTrack reports an index that is too high; KeyTracks reports more than one track key in a
    // chain.
    KeyTrack,
    KeyTracks,
    Strings,
    UnknownParam,
    Oversampling,
    Impulse,
    Option,
    KeyCycle,
    Dsp,
  };

  // A default-constructed error is a Rate refusal, not a "no error" state; success is expressed by
  // ChainResult.
  Code code = Code::Rate;
  std::uint32_t block = 0;  // Values, Range
  std::uint32_t param = 0;  // Range
  std::uint32_t track = 0;  // KeyTrack, KeyCycle
  std::uint32_t bus = 0;    // KeyCycle
  std::string_view text;    // Impulse, Option: constant text
  vorn_dsp::Error dsp = vorn_dsp::Error::InvalidParameter;  // Dsp

  // Enough on its own for codes without fields; the factories below start from it and fill in
  // theirs.
  static constexpr ChainError of(Code c) noexcept {
    ChainError e;
    e.code = c;
    return e;
  }
  static constexpr ChainError values(std::uint32_t block) noexcept {
    ChainError e = of(Code::Values);
    e.block = block;
    return e;
  }
  static constexpr ChainError range(std::uint32_t block, std::uint32_t param) noexcept {
    ChainError e = of(Code::Range);
    e.block = block;
    e.param = param;
    return e;
  }
  static constexpr ChainError key_track(std::uint32_t track) noexcept {
    ChainError e = of(Code::KeyTrack);
    e.track = track;
    return e;
  }
  // Both arguments have the same type, so swapping bus and track compiles and merely names the
  // wrong ones.
  static constexpr ChainError key_cycle(std::uint32_t bus, std::uint32_t track) noexcept {
    ChainError e = of(Code::KeyCycle);
    e.bus = bus;
    e.track = track;
    return e;
  }
  // The characters must outlive every copy of the error, as only the view is kept.
  static constexpr ChainError impulse(std::string_view text) noexcept {
    ChainError e = of(Code::Impulse);
    e.text = text;
    return e;
  }
  static constexpr ChainError option(std::string_view text) noexcept {
    ChainError e = of(Code::Option);
    e.text = text;
    return e;
  }
  // Wraps a refusal from the blocks library and keeps its code, so both texts can still name the
  // cause.
  static constexpr ChainError from(vorn_dsp::Error dsp_error) noexcept {
    ChainError e = of(Code::Dsp);
    e.dsp = dsp_error;
    return e;
  }

  // Compares every field, with text by content; this works across errors of one code because
  // unused fields keep equal defaults.
  friend bool operator==(const ChainError&, const ChainError&) = default;
};

// With the default argument the result carries no value, only success or a refusal.
template <typename T = void>
using ChainResult = vorn_base::Result<T, ChainError>;

// The user-facing sentence.
std::string message(const ChainError& e);
// The variant's name with its fields, for diagnostics.
std::string debug_string(const ChainError& e);

// Streams the user's sentence; diagnostics that need the field names must call debug_string().
inline std::ostream& operator<<(std::ostream& out, const ChainError& e) { return out << message(e); }

}  // namespace vorn_dsp::chain
