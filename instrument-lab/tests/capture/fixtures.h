// Test audio for the capture analysis, made at test time: numpy through the
// oracle script, FluidSynth in this process (test-support's takes), and plain
// signals built here.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "instrument-lab/src/capture/signal.h"
#include "audio-assets/src/wav.h"
#include "instrument-lab/tests/tools.h"
#include "test-support/src/fluid_take.h"

namespace capture_test {

namespace capture = vorn_instrument_lab::capture;
namespace wav = vorn_audio_assets::wav;

constexpr double pi = std::numbers::pi;
// Kept as a double for time arithmetic. The audio helpers default to the same rate as an integer,
// so a test that uses another rate must pass it to both sine and audio.
constexpr double rate = 48000.0;

// Climbs three levels from the test data directory, so that directory must stay at this depth
// below the repository root. A trailing slash in the macro would use up one of the steps.
inline std::filesystem::path repository() {
  return std::filesystem::path(VORN_TEST_DATA_DIR).parent_path().parent_path().parent_path();
}

// Writes bare doubles in the machine's own byte order, with no header or length, so the reading
// side must already know the format.
inline void write_raw(const std::filesystem::path& path, const std::vector<double>& values) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
}

inline std::vector<double> read_raw(const std::filesystem::path& path) {
  const auto bytes = lab_test::read_bytes(path);
  // The division drops an incomplete value at the end of the file, and the copy below then reads
  // whole doubles alone. Copying also avoids any demand on the alignment of the byte buffer.
  std::vector<double> out(bytes.size() / sizeof(double));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
  return out;
}

// Runs the numpy oracle; false when it fails.
inline bool oracle(const std::string& args) {
  const std::string command = "/usr/bin/python3 " + (repository() / "tools" / "capture_oracle.py").string() + " " + args;
  return lab_test::run(command).has_value();
}

// The oracle's output file for a command whose last argument is it.
inline std::vector<double> from_oracle(const lab_test::TempDir& dir, const std::string& args) {
  // The name is fixed, so a second call with the same directory replaces the first output; the
  // values are already in memory by then.
  const auto out = dir / "out.raw";
  if (!oracle(args + " " + out.string())) {
    // ADD_FAILURE records the failure without leaving the function, which ASSERT macros cannot do
    // in a function that returns a value. The caller carries on with an empty vector.
    ADD_FAILURE() << "oracle failed: " << args;
    return {};
  }
  return read_raw(out);
}

inline wav::Audio audio(const std::vector<double>& left, const std::vector<double>& right, std::uint32_t at = 48000) {
  wav::Audio a;
  a.rate = at;
  a.left.assign(left.begin(), left.end());
  // The lengths of the two channels are not compared, so callers must pass vectors of equal size.
  a.right.assign(right.begin(), right.end());
  return a;
}
inline wav::Audio audio(const std::vector<double>& mono, std::uint32_t at = 48000) { return audio(mono, mono, at); }

// The phase is in radians and computed from the sample index, so rounding errors do not build up
// over long signals. For example, 12000 Hz at 48000 with amplitude 1 gives about 0, 1, 0, -1.
inline std::vector<double> sine(double hz, double amp, std::size_t n, double at = rate, double phase = 0) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amp * std::sin(2 * pi * hz * static_cast<double>(i) / at + phase);
  return out;
}

using vorn_test::FluidNote;
using vorn_test::fluid;

}  // namespace capture_test
