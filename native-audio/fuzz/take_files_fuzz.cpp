// Feeds arbitrary bytes to the take file paths a crash or a foreign file can
// reach: the bytes as a leftover ".wav.partial" through `recover`, the result
// (or the bytes) through `read_wav`, and the decoded samples through
// `resample_offline` at a ratio taken from the bytes, NaN, 0 and 1e9 among
// them. Nothing may crash, leak or allocate by what a header claims.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "native-audio/src/audio_input/resample.h"
#include "native-audio/src/audio_input/wav.h"

namespace {

namespace fs = std::filesystem;
namespace ai = vorn_native_audio::audio_input;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vorn-take-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

double ratio_from(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 1.0;
  switch (data[0] % 6) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return 0.0;
    case 2:
      return 1e9;
    case 3:
      return 48'000.0 / 44'100.0;
    case 4:
      return 0.5;
    default: {
      double r = 1.0;
      if (size >= 9) std::memcpy(&r, data + 1, sizeof r);
      return r;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path partial = folder() / "take-1.wav.partial";
  const fs::path final_path = folder() / "take-1.wav";
  std::error_code ec;
  fs::remove(partial, ec);
  fs::remove(final_path, ec);
  {
    std::ofstream out(partial, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto recovered = ai::wav::recover(partial, final_path);
  const fs::path readable = recovered && recovered->has_value() ? final_path : partial;
  if (auto wav = ai::wav::read_wav(readable)) {
    // Keep the fuzzer's inputs short to resample: a few seconds at most.
    const std::size_t keep = std::min<std::size_t>(wav->samples.size(), 1U << 16);
    const auto out = ai::resample::resample_offline(std::span(wav->samples).first(keep), wav->channels,
                                                    ratio_from(data, size));
    if (out.size() > ai::resample::offline_max_samples) __builtin_trap();
  }
  return 0;
}
