// What the MIDI export asks of the audio host: the display name of the
// shipped kit a drum machine's kit text resolves to. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorn_native_audio::bounce::midi {

// The shipped kit's name, or "Drums" when none matches.
std::string kit_name(std::string_view kit);

}  // namespace vorn_native_audio::bounce::midi
