/*
 * Maps formats and error kinds to their names and checks the outward form of device identifiers.
 */
#include "platform/src/audio/device.h"

#include <array>

namespace vorn_platform::audio {

std::string_view format_name(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::I16: return "I16";
    case SampleFormat::U16: return "U16";
    case SampleFormat::F32: return "F32";
  }
  return "F32";
}

std::string_view error_kind_name(ErrorKind kind) noexcept {
  // Indexed by the enum's value, so the order must follow `ErrorKind`: Xrun is 11 and finds the
  // twelfth name. A value past the end reads as "Other".
  static constexpr std::array<std::string_view, error_kinds> names{
      "DeviceBusy",        "DeviceChanged",     "DeviceNotAvailable", "HostUnavailable",
      "InvalidInput",      "PermissionDenied",  "RealtimeDenied",     "ResourceExhausted",
      "StreamInvalidated", "UnsupportedConfig", "UnsupportedOperation", "Xrun",
      "BackendError",      "Other"};
  const auto index = static_cast<std::size_t>(kind);
  return index < names.size() ? names[index] : names.back();
}

bool parses_as_device_id(std::string_view text) noexcept {
  if (text.size() > max_id_bytes) return false;
  for (std::string_view prefix : {std::string_view("virtual:"), std::string_view("alsa:")}) {
    // The strict size comparison refuses a bare "alsa:", while "alsa:x" passes.
    if (text.size() > prefix.size() && text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace vorn_platform::audio
