// Reading a Standard MIDI File: the seven refusals the user is shown, and a
// bounded byte reader that never reads past the end of the file or of the
// chunk being read. Pure; safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/src/result.h"

namespace vorn_core::midi_import {

enum class Error : std::uint8_t { Damaged, TooLarge, NotStandard, NotMusicalTiming, TooManyEvents, TooLong, NoNotes };

// The sentence shown to the user.
const char* message(Error error) noexcept;

template <typename T>
using Result = vorn_base::Result<T, Error>;

using Tag = std::array<std::uint8_t, 4>;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes), limit_(bytes.size()) {}

  Result<std::uint8_t> byte() noexcept;
  Result<std::uint16_t> word() noexcept;
  Result<std::uint32_t> dword() noexcept;
  Result<Tag> tag() noexcept;
  // At most four bytes of seven bits, most significant first.
  Result<std::uint32_t> vlq() noexcept;
  Result<void> skip(std::size_t count) noexcept;
  // The bytes of a run that fits, or Damaged.
  Result<std::span<const std::uint8_t>> take(std::size_t count) noexcept;
  // A data byte read by mistake goes back (running status).
  void put_back() noexcept { --pos_; }

  std::size_t left() const noexcept { return limit_ - pos_; }
  std::size_t position() const noexcept { return pos_; }
  std::size_t limit() const noexcept { return limit_; }
  // Reads stop at `limit`, which must lie within the file and after the position.
  void set_limit(std::size_t limit) noexcept { limit_ = limit; }
  void seek(std::size_t position) noexcept { pos_ = position; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::size_t limit_ = 0;
};

}  // namespace vorn_core::midi_import
