// Feeds arbitrary bytes to the two small files a take leaves beside its WAV
// file: the first byte chooses the side file (read back by the loader) or
// the start file (read back by crash recovery), the rest is the file. The
// loader may use a drift only inside its narrow window, and a start file
// counts only when it names a track, a finite place and a positive tempo.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native-audio/src/audio_input/wav.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"

namespace {

namespace fs = std::filesystem;
namespace at = vorn_native_audio::control::audio_tracks;
namespace json = vorn_base::json;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vorn-side-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    // A short take at 44.1 kHz, so that every load resamples.
    const std::vector<float> samples(64, 0.25f);
    const auto head = vorn_native_audio::audio_input::wav::header(44'100, 1, samples.size());
    if (!head) std::abort();
    std::ofstream out(d / "take-1.wav", std::ios::binary);
    out.write(reinterpret_cast<const char*>(head->data()), static_cast<std::streamsize>(head->size()));
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    return d;
  }();
  return dir;
}

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const fs::path& dir = folder();
  if (data[0] % 2 == 0) {
    {
      std::ofstream(dir / "take-1.json", std::ios::binary | std::ios::trunc) << text;
    }
    const auto parsed = json::parse(text);
    const double drift = at::usable_drift(parsed ? *parsed : json::Value::object());
    const double off = std::abs(drift - 1.0);
    check(drift == 1.0 || (std::isfinite(drift) && off > 2e-6 && off < 0.001));
    auto loaded = at::load_take(dir / "take-1.wav", dir / "take-1.json", 48'000);
    check(loaded.has_value());
    check(loaded->frames == 64 && loaded->channels == 1);
  } else {
    {
      std::ofstream(dir / "take-1.start.json", std::ios::binary | std::ios::trunc) << text;
    }
    if (const auto start = at::recovery::read_start(dir, "take-1")) {
      check(start->track <= 5);
      check(std::isfinite(start->at));
      check(std::isfinite(start->bpm) && start->bpm > 0.0);
      check(!start->song || !start->song->empty());
    }
  }
  return 0;
}
