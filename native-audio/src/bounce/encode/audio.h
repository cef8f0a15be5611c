// One song to one finished audio file: an offline bounce of the whole mix
// rendered straight into the format's writer, slice by slice, and published
// atomically at the destination (whole or not at all; an existing file stays
// as it was on any failure).
//
// Runs on the caller's thread (the song export's render thread). The stop
// flag is the only state shared with other threads; it is read before
// preparing, at every pull and once when rendering ends. A stop asked after
// that last check is not seen: the file is finished and published.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <variant>

#include "base/src/result.h"
#include "native-audio/src/bounce/bounce.h"
#include "native-audio/src/bounce/mp3.h"
#include "native-audio/src/bounce/song.h"

namespace vorn_native_audio::bounce::encode {

enum class AudioFormat : std::uint8_t { Wav24 = 0, WavFloat = 1, Aiff = 2, Flac = 3, M4a = 4, Mp3 = 5 };

struct Rendering {
  double fraction = 0.0;
  friend bool operator==(const Rendering&, const Rendering&) = default;
};
struct Finishing {
  friend bool operator==(const Finishing&, const Finishing&) = default;
};
using Stage = std::variant<Rendering, Finishing>;
using StageReceiver = std::function<void(const Stage&)>;

// Where the MP3 export finds its add-on; the process's own by default.
using AddonSource = std::function<vorn_base::Result<const mp3::Mp3Addon*>()>;

vorn_base::Result<Rendered> write_audio_stoppable(song::Song song, const song::Setup& setup, AudioFormat format,
                                                  const std::filesystem::path& destination, StopFlag stop,
                                                  const StageReceiver& progress,
                                                  const AddonSource& addon = &mp3::Mp3Addon::shared);

}  // namespace vorn_native_audio::bounce::encode
