// Library folders for the loader, catalog and status tests: definitions,
// recordings made with sox, and the python oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "test-support/src/temp_folder.h"

namespace vorn_native_audio::library::test {

namespace fs = std::filesystem;
using vorn_test::quoted;
using vorn_test::read_file;
using vorn_test::shell;
using vorn_test::TempFolder;
using vorn_test::write_file;

// `seconds` of a quiet sine, made by sox.
inline void sox_wav(const fs::path& file, std::uint32_t rate, int channels, double seconds, int bits = 16) {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(shell("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b " +
                    std::to_string(bits) + " " + quoted(file) + " synth " + std::to_string(seconds) +
                    " sine 220 vol 0.25"));
}

inline std::string definition(std::string_view id, std::string_view voice, std::string_view extra = "") {
  return R"({"format": "vorn.instrument/1", "id": ")" + std::string(id) +
         R"(", "name": "Mine", "description": "Mine, made here.", "tags": ["Warm", "soft"], "gm_program": 0, "license": "CC0-1.0", "voice": )" +
         std::string(voice) +
         R"(, "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}], "controls": {"attack": {"seconds": "0.005 + attack"},
         "release": {"seconds": "release", "inverse": "heard"}})" +
         std::string(extra) + "}";
}

inline constexpr std::string_view sine_voice =
    R"({"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}], "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}})";

// A sampled voice with one zone per file, each on its own key.
inline std::string zones_voice(const std::vector<std::string>& files) {
  std::string zones;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string key = std::to_string(i + 40);
    zones += (i ? ", " : "") + std::string(R"({"file": ")") + files[i] + R"(", "root_key": )" + key +
             R"(, "keys": {"lowest": )" + key + R"(, "highest": )" + key + "}}";
  }
  return R"({"sources": [{"type": "samples", "zones": [)" + zones +
         R"(]}], "chain": [], "envelope": {"level": 0.5}, "ends": "samples"})";
}

// An environment whose chain holds one impulse reverb per file.
inline std::string impulse_section(const std::vector<std::string>& files) {
  std::string blocks;
  for (const std::string& file : files) {
    blocks += (blocks.empty() ? "" : ", ") +
              std::string(R"({"type": "reverb", "algorithm": "impulse", "impulse": {"path": ")") + file + R"("}})";
  }
  return R"(, "environment": {"chain": [)" + blocks + "]}";
}

inline std::string zone_path(std::size_t i) { return "$.voice.sources[0].zones[" + std::to_string(i) + "].file"; }

// The output of a python3 program run over `argument`.
inline std::string python(std::string_view program, const fs::path& argument) {
  TempFolder scratch;
  const fs::path script = scratch / "oracle.py";
  const fs::path out = scratch / "out";
  write_file(script, program);
  EXPECT_TRUE(shell("/usr/bin/python3 " + quoted(script) + " " + quoted(argument) + " > " + quoted(out)));
  return read_file(out);
}

}  // namespace vorn_native_audio::library::test
