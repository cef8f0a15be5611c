// A recorded piano sample bank made at test time: one FLAC file per sample
// key (120, or the keys given), each a sine at the key's pitch, encoded by
// the `flac` tool in one run. Shared by the piano host's tests and benchmark.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio-assets/src/cache.h"
#include "test-support/src/temp_folder.h"

namespace vorn_test::library {

// Every valid key: roots 21 to 108 in steps of 3, layers 3, 7, 11, 15.
inline std::vector<vorn_dsp::piano::Key> all_piano_keys() {
  std::vector<vorn_dsp::piano::Key> out;
  for (int root = 21; root <= 108; root += 3)
    for (const std::uint8_t layer : {std::uint8_t{3}, std::uint8_t{7}, std::uint8_t{11}, std::uint8_t{15}}) out.push_back({static_cast<std::uint8_t>(root), layer});
  return out;
}

struct PianoBank {
  TempFolder folder;
  bool made = false;

  // `frames` of 16-bit mono at `rate` per key.
  explicit PianoBank(std::size_t frames = 4800, unsigned rate = 48000,
                     const std::vector<vorn_dsp::piano::Key>& keys = all_piano_keys()) {
    std::string command = "flac -s -f --force-raw-format --endian=little --sign=signed --channels=1 --bps=16 "
                          "--sample-rate=" + std::to_string(rate);
    for (const auto key : keys) {
      const auto name = vorn_audio_assets::cache::file_name(key);
      if (!name) return;
      const std::filesystem::path raw = folder / (name->substr(0, name->size() - 5) + ".raw");
      const double hz = 440.0 * std::pow(2.0, (key.root - 69) / 12.0);
      const double level = 0.1 * key.layer / 4.0;
      std::vector<std::int16_t> samples(frames);
      for (std::size_t i = 0; i < frames; ++i)
        samples[i] = static_cast<std::int16_t>(
            std::lround(32767.0 * level * std::sin(2.0 * 3.141592653589793 * hz * static_cast<double>(i) / rate)));
      std::ofstream out(raw, std::ios::binary);
      out.write(reinterpret_cast<const char*>(samples.data()),
                static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
      command += " '" + raw.string() + "'";
    }
    command += " >/dev/null 2>&1";
    made = std::system(command.c_str()) == 0;
    for (const auto key : keys) {
      const auto name = vorn_audio_assets::cache::file_name(key);
      std::error_code ignored;
      std::filesystem::remove(folder / (name->substr(0, name->size() - 5) + ".raw"), ignored);
    }
  }

  const std::filesystem::path& path() const noexcept { return folder.path; }
};

}  // namespace vorn_test::library
