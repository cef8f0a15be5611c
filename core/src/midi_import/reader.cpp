/*
 * Decodes big-endian numbers, tags and variable-length quantities from a byte span, and gives each
 * refusal its sentence. The reads share one position and compare it with the current limit before
 * touching a byte, so a run that does not fit ends as Damaged. Apart from vlq, a failed read
 * leaves the position where it was.
 */
#include "core/src/midi_import/reader.h"

namespace vorn_core::midi_import {

const char* message(Error error) noexcept {
  switch (error) {
    case Error::Damaged:
      return "This MIDI file is damaged or unsupported.";
    case Error::TooLarge:
      return "Choose a MIDI file smaller than 5 MB.";
    case Error::NotStandard:
      return "Choose a standard type 0 or type 1 MIDI file.";
    case Error::NotMusicalTiming:
      return "Choose a MIDI file with musical beat timing (PPQ).";
    case Error::TooManyEvents:
      return "This MIDI has too many events. Try a shorter arrangement.";
    case Error::TooLong:
      return "Choose a MIDI arrangement under 30 minutes.";
    case Error::NoNotes:
      return "No playable notes found. Choose a MIDI with melodic tracks.";
  }
  return "This MIDI file is damaged or unsupported.";
}

Result<std::uint8_t> Reader::byte() noexcept {
  if (pos_ >= limit_) return std::unexpected(Error::Damaged);
  return bytes_[pos_++];
}

Result<std::uint16_t> Reader::word() noexcept {
  if (left() < 2) return std::unexpected(Error::Damaged);
  const auto v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
  pos_ += 2;
  return v;
}

Result<std::uint32_t> Reader::dword() noexcept {
  if (left() < 4) return std::unexpected(Error::Damaged);
  std::uint32_t v = 0;
  // The high byte comes first: 00 00 01 E0 gives 480.
  for (int i = 0; i < 4; ++i) v = (v << 8) | bytes_[pos_++];
  return v;
}

Result<Tag> Reader::tag() noexcept {
  if (left() < 4) return std::unexpected(Error::Damaged);
  Tag t{bytes_[pos_], bytes_[pos_ + 1], bytes_[pos_ + 2], bytes_[pos_ + 3]};
  pos_ += 4;
  return t;
}

// Each byte adds seven bits, and a clear top bit ends the number: 81 48 gives 1 * 128 + 72 = 200.
// A fourth byte with the top bit set is refused.
Result<std::uint32_t> Reader::vlq() noexcept {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= limit_) return std::unexpected(Error::Damaged);
    const std::uint8_t b = bytes_[pos_++];
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return v;
  }
  return std::unexpected(Error::Damaged);
}

Result<void> Reader::skip(std::size_t count) noexcept {
  // Compared with what is left, because adding a huge count to the position could overflow.
  if (count > left()) return std::unexpected(Error::Damaged);
  pos_ += count;
  return {};
}

Result<std::span<const std::uint8_t>> Reader::take(std::size_t count) noexcept {
  if (count > left()) return std::unexpected(Error::Damaged);
  const auto out = bytes_.subspan(pos_, count);
  pos_ += count;
  return out;
}

}  // namespace vorn_core::midi_import
