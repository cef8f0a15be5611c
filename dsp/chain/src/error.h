// The refusals of effect chains. Every text is the sentence users see.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "dsp/blocks/src/error.h"

namespace vorn_dsp::chain {

inline constexpr std::uint32_t max_blocks = 24;
inline constexpr std::uint32_t max_bands = 8;
inline constexpr std::uint32_t key_tracks = 8;
inline constexpr std::uint32_t max_strings = 48;
inline constexpr std::uint32_t lowest_string_key = 21;
inline constexpr std::uint32_t highest_string_key = 108;

struct ChainError {
  enum class Code : std::uint8_t {
    Rate,
    TooManyBlocks,
    TooManyBands,
    Values,
    Range,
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

  Code code = Code::Rate;
  std::uint32_t block = 0;  // Values, Range
  std::uint32_t param = 0;  // Range
  std::uint32_t track = 0;  // KeyTrack, KeyCycle
  std::uint32_t bus = 0;    // KeyCycle
  std::string_view text;    // Impulse, Option: constant text
  vorn_dsp::Error dsp = vorn_dsp::Error::InvalidParameter;  // Dsp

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
  static constexpr ChainError key_cycle(std::uint32_t bus, std::uint32_t track) noexcept {
    ChainError e = of(Code::KeyCycle);
    e.bus = bus;
    e.track = track;
    return e;
  }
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
  static constexpr ChainError from(vorn_dsp::Error dsp_error) noexcept {
    ChainError e = of(Code::Dsp);
    e.dsp = dsp_error;
    return e;
  }

  friend bool operator==(const ChainError&, const ChainError&) = default;
};

template <typename T = void>
using ChainResult = std::expected<T, ChainError>;

// The user-facing sentence.
std::string message(const ChainError& e);
// The variant's name with its fields, for diagnostics.
std::string debug_string(const ChainError& e);

inline std::ostream& operator<<(std::ostream& out, const ChainError& e) { return out << message(e); }

}  // namespace vorn_dsp::chain
