// Feeds arbitrary bytes to the library loaders as the files of one folder:
// the bytes as "definition.json" (or, by the first byte, a fixed sampled
// definition that names the zone), as "capture.json", as the zone's WAV and
// as a character file. Nothing may crash; every failure carries at least
// one issue; a loaded instrument keeps its recordings within the budget.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "native-audio/src/library/load/load.h"

namespace {

namespace fs = std::filesystem;
namespace load = vorn_native_audio::library::load;

constexpr std::uint64_t budget = 8u << 20;

const fs::path& root() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vorn-library-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d / "keys");
    return d;
  }();
  return dir;
}

void put(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

constexpr std::string_view sampled =
    R"({"format": "vorn.instrument/1", "id": "keys", "name": "Keys", "gm_program": 0, "license": "CC0-1.0",
  "voice": {"sources": [{"type": "samples", "zones": [{"file": "zone.wav", "root_key": 60, "keys": {"lowest": 0, "highest": 127}}]}],
            "chain": [], "envelope": {"level": 0.5}, "ends": "samples"},
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
  "controls": {"attack": {"seconds": "0.005 + attack"}, "release": {"seconds": "release", "inverse": "heard"}}})";

void check(const std::expected<load::Prepared, load::Failure>& result) {
  if (!result) {
    if (result.error().issues.empty()) std::abort();
    return;
  }
  if (result->resident_bytes() > budget) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path folder = root() / "keys";
  const bool own_definition = size > 0 && (data[0] & 1) == 0;
  put(folder / "definition.json", own_definition ? sampled : bytes);
  put(folder / "capture.json", bytes);
  put(folder / "zone.wav", bytes);
  check(load::load_instrument(folder, 48000, budget, budget, budget));
  check(load::load_definition(folder, 48000, budget));
  check(load::load_bundled("keys", bytes, 48000));
  put(root() / "character.json", bytes);
  auto character = load::load_character(root() / "character.json");
  if (!character && character.error().issues.empty()) std::abort();
  return 0;
}
