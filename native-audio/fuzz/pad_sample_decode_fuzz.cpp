// Feeds arbitrary bytes to a pad sample's decode, then trims and encodes what
// decoded. Nothing may crash; a decoded sample is mono or stereo at 8 to 384
// kHz with at least two frames and equal channels; the trimmed audio is
// finite and at most 15 s; the stored bytes are the 44-byte header and the
// frames, and decode again to the same audio.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "native-audio/src/drum_sample/samples.h"

namespace ds = vorn_native_audio::drum_sample;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto audio = ds::decode(std::span<const std::uint8_t>(data, size));
  if (!audio) {
    if (audio.error().empty()) std::abort();
    return 0;
  }
  const std::size_t channels = audio->channels.size();
  if (channels < 1 || channels > 2 || audio->rate < 8000 || audio->rate > 384000) std::abort();
  const std::size_t frames = audio->channels[0].size();
  if (frames < 2 || (channels == 2 && audio->channels[1].size() != frames)) std::abort();
  (void)ds::trim(*audio);
  const std::size_t kept = audio->channels[0].size();
  if (static_cast<double>(kept) > 15.0 * audio->rate) std::abort();
  for (const auto& channel : audio->channels) {
    for (const float s : channel) {
      if (!std::isfinite(s)) std::abort();
    }
  }
  const std::string stored = ds::encode(*audio);
  if (stored.size() != 44 + kept * channels * 4) std::abort();
  auto again = ds::decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stored.data()),
                                                        stored.size()));
  if (!again || again->rate != audio->rate || again->channels != audio->channels) std::abort();
  return 0;
}
