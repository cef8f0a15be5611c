// The voice engine's error kinds, shared by every building block of the
// signal-processing layer. Constructors and audio-thread operations refuse with
// one of these; where a status travels as one byte it is the kind's number, and
// 255 means success.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/src/result.h"

namespace vorn_dsp {

enum class Error : std::uint8_t {
  InvalidSampleRate = 0,
  InvalidParameter = 1,
  StartInPast = 2,
  DuplicateVoice = 3,
  Capacity = 4,
  UnknownVoice = 5,
  UnequalChannels = 6,
  NotPrepared = 7,
  PreparationAfterStart = 8,
};

template <typename T = void>
using Result = vorn_base::Result<T, Error>;

inline constexpr std::uint8_t status_success = 255;

// The user-facing sentence.
constexpr std::string_view message(Error e) noexcept {
  switch (e) {
    case Error::InvalidSampleRate: return "sample rate must be finite and positive";
    case Error::InvalidParameter: return "voice parameters must be finite";
    case Error::StartInPast: return "voice onset precedes the engine clock";
    case Error::DuplicateVoice: return "voice id already exists";
    case Error::Capacity: return "preallocated voice capacity exhausted";
    case Error::UnknownVoice: return "unknown voice id";
    case Error::UnequalChannels: return "output channels must have equal length";
    case Error::NotPrepared: return "instrument waveform tables must be prepared before starting a voice";
    case Error::PreparationAfterStart: return "waveform preparation must occur before rendering starts";
  }
  return "unknown error";
}

// The kind's name, for diagnostics.
constexpr std::string_view debug_name(Error e) noexcept {
  switch (e) {
    case Error::InvalidSampleRate: return "InvalidSampleRate";
    case Error::InvalidParameter: return "InvalidParameter";
    case Error::StartInPast: return "StartInPast";
    case Error::DuplicateVoice: return "DuplicateVoice";
    case Error::Capacity: return "Capacity";
    case Error::UnknownVoice: return "UnknownVoice";
    case Error::UnequalChannels: return "UnequalChannels";
    case Error::NotPrepared: return "NotPrepared";
    case Error::PreparationAfterStart: return "PreparationAfterStart";
  }
  return "Unknown";
}

inline std::string to_string(Error e) { return std::string(message(e)); }

inline std::ostream& operator<<(std::ostream& out, Error e) { return out << message(e); }

constexpr std::uint8_t to_status(Error e) noexcept { return static_cast<std::uint8_t>(e); }

template <typename T>
constexpr std::uint8_t to_status(const Result<T>& r) noexcept {
  return r ? status_success : to_status(r.error());
}

// The error a status byte carries: nothing for success (255) or an unknown number.
constexpr std::optional<Error> error_of_status(std::uint8_t status) noexcept {
  if (status <= static_cast<std::uint8_t>(Error::PreparationAfterStart)) return static_cast<Error>(status);
  return std::nullopt;
}

}  // namespace vorn_dsp
