// The instrument folder check over a sampled folder of 120 zones: every zone
// is judged from its header, so the check stays well inside 20 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "instrument/src/library/check.h"
#include "test-support/src/audio_file_bytes.h"

namespace {

namespace fs = std::filesystem;
namespace check = vorn_instrument::library::check;

// Two seconds of 16-bit stereo at 48 kHz (silence; only the header is read).
std::string zone_wav() {
  constexpr std::uint32_t frames = 96000;
  std::string out = vorn_test::wav_header(1, 2, 48000, 16, frames);
  // A frame is 2 channels of 2 bytes, so 4 bytes: 96,000 frames make 384,000 bytes a zone, about
  // 46 MB on disk for 120 zones.
  out.append(frames * 4, '\0');
  return out;
}

// Owns a temporary folder from construction to destruction; a copy would delete the same tree, so
// keep one owner that outlives the checks.
struct Folder {
  fs::path base;
  fs::path path;

  explicit Folder(int zones) {
    std::string pattern = (fs::temp_directory_path() / "vorn-check-bench-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, so the pattern must be a mutable
    // string.
    base = ::mkdtemp(pattern.data());
    path = base / "bench-keys";
    fs::create_directories(path / "zones");
    const std::string wav = zone_wav();
    std::string list;
    for (int i = 0; i < zones; ++i) {
      const std::string name = "zones/k" + std::to_string(i) + ".wav";
      std::ofstream(path / name, std::ios::binary) << wav;
      // Zone i covers key i alone, so 120 zones fill keys 0 to 119 without overlap; more than 128
      // would pass MIDI's top key, 127.
      const std::string key = std::to_string(i);
      list += (i ? ", " : "") + std::string(R"({"file": ")") + name + R"(", "root_key": )" + key +
              R"(, "keys": {"lowest": )" + key + R"(, "highest": )" + key + "}}";
    }
    std::ofstream(path / "definition.json") << R"({"format": "vorn.instrument/1", "id": "bench-keys", "name": "Bench",
      "gm_program": 0, "license": "CC0-1.0",
      "voice": {"sources": [{"type": "samples", "zones": [)" + list + R"(]}], "chain": [],
                "envelope": {"level": 0.5}, "ends": "samples"},
      "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
      "controls": {"attack": {"seconds": "0.005 + attack"}, "release": {"seconds": "release", "inverse": "heard"}}})";
  }
  ~Folder() {
    // With an error code remove_all reports failure instead of throwing, which in a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

void BM_CheckFolder(benchmark::State& state) {
  // Built before the loop, so writing the zones stays out of the measured time.
  const Folder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = check::check_folder(folder.path, check::maker_budget, 96000);
    if (!result) {
      state.SkipWithError(result.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  // Printed beside the measured time for comparison; a slower check does not fail the run.
  state.counters["bound_ms"] = 20;
}
BENCHMARK(BM_CheckFolder)->Name("library/check_folder/zones")->Arg(120)->Unit(benchmark::kMillisecond);

}  // namespace
