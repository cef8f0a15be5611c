// Feeds arbitrary bytes to a piano sample worker's decode as the bank's file
// of one key, read from disk and decoded at 48 kHz. Nothing may crash; a
// decoded sample holds between 1 and 8,000,000 frames; every failure is a
// sentence. Inputs whose header asks for a long decode are skipped so each
// run stays cheap; longer ones are refused by the header alone and stay in.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "audio-assets/src/flac.h"
#include "native-audio/src/control/piano_host.h"

namespace {

namespace fs = std::filesystem;
namespace piano_host = vorn_native_audio::control::piano_host;

const fs::path& bank() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vorn-piano-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto length = vorn_audio_assets::stream_length(bytes))
    if (length->frames > 262'144 && length->frames <= vorn_audio_assets::max_frames) return -1;
  {
    std::ofstream out(bank() / "C4v7.flac", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto decoded = piano_host::decode_key(bank(), 48000.0, piano_host::Key{60, 7});
  if (decoded) {
    if (decoded->frames() == 0 || decoded->frames() > vorn_audio_assets::max_frames) std::abort();
  } else if (decoded.error().empty()) {
    std::abort();
  }
  return 0;
}
