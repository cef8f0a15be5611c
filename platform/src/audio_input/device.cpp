/*
 * Gives each sample format its fixed name; a value outside the enumerators also leaves the switch
 * and reads as "Other".
 */
#include "platform/src/audio_input/device.h"

namespace vorn_platform::audio_input {

std::string_view format_name(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::U16: return "U16";
    case SampleFormat::F32: return "F32";
    case SampleFormat::Other: break;
  }
  return "Other";
}

}  // namespace vorn_platform::audio_input
