// Refusals of FLAC decoding and resampling, with their user-facing texts.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "dsp/blocks/src/error.h"

namespace vorn_audio_assets {

struct Error {
  enum class Kind : std::uint8_t { EncodedSize, Metadata, UnsupportedFormat, Capacity, SampleRate, Decode, Pcm };

  Kind kind = Kind::Metadata;
  std::string decoder_message;           // Decode only: the decoder's own text
  vorn_dsp::Error pcm{};                 // Pcm only

  static Error of(Kind k) { return Error{k, {}, {}}; }
  static Error decode(std::string text) { return Error{Kind::Decode, std::move(text), {}}; }
  static Error from_pcm(vorn_dsp::Error e) { return Error{Kind::Pcm, {}, e}; }

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T = void>
using Result = vorn_base::Result<T, Error>;

constexpr std::string_view name(Error::Kind k) noexcept {
  switch (k) {
    case Error::Kind::EncodedSize: return "EncodedSize";
    case Error::Kind::Metadata: return "Metadata";
    case Error::Kind::UnsupportedFormat: return "UnsupportedFormat";
    case Error::Kind::Capacity: return "Capacity";
    case Error::Kind::SampleRate: return "SampleRate";
    case Error::Kind::Decode: return "Decode";
    case Error::Kind::Pcm: return "Pcm";
  }
  return "Unknown";
}

// The user-facing sentence.
std::string message(const Error& e);

// The variant's name, with the payload for Decode and Pcm.
std::string debug_string(const Error& e);

inline std::ostream& operator<<(std::ostream& out, Error::Kind k) { return out << name(k); }
inline std::ostream& operator<<(std::ostream& out, const Error& e) { return out << debug_string(e); }

}  // namespace vorn_audio_assets
