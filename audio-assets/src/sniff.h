// Telling audio files apart by their first four bytes, never by their names.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace vorn_audio_assets {

enum class FileKind : std::uint8_t { Wav, Aiff, Flac };

inline std::optional<FileKind> kind_of(std::span<const std::uint8_t> head) {
  if (head.size() < 4) return std::nullopt;
  if (std::memcmp(head.data(), "RIFF", 4) == 0) return FileKind::Wav;
  if (std::memcmp(head.data(), "FORM", 4) == 0) return FileKind::Aiff;
  if (std::memcmp(head.data(), "fLaC", 4) == 0) return FileKind::Flac;
  return std::nullopt;
}

}  // namespace vorn_audio_assets
