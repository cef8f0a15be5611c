// Helpers of the library tests: a temporary folder, files, and the shell
// tools that make fixtures (sox, ffmpeg, head).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/src/library/wav.h"
#include "instrument/tests/library/builders.h"

namespace vorn_instrument::library::test {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  // `base` empty: the system's temporary folder.
  explicit TempFolder(const fs::path& base = {}) {
    std::string pattern = ((base.empty() ? fs::temp_directory_path() : base) / "vorn-library-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  fs::path operator/(std::string_view name) const { return path / name; }
};

inline void write_file(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command; its output goes to the test log only on failure.
inline ::testing::AssertionResult shell(const std::string& command) {
  const std::string full = command + " 2>&1";
  const int status = std::system(full.c_str());
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "`" << command << "` exited with " << status;
}

// What sox decodes the file to, as 32-bit floats (no dither).
inline std::vector<float> sox_floats(const fs::path& file, const fs::path& dump) {
  EXPECT_TRUE(shell("sox -D " + quoted(file) + " -t f32 " + quoted(dump)));
  const std::string bytes = read_file(dump);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

inline std::span<const std::uint8_t> bytes(const std::string& s) { return wav::bytes_of(s); }

}  // namespace vorn_instrument::library::test

namespace vorn_instrument::library::wav {
inline void PrintTo(const WavError& e, std::ostream* out) {
  *out << "WavError{\"" << e.message << "\", incomplete=" << e.incomplete << ", too_long=" << e.too_long << "}";
}
}  // namespace vorn_instrument::library::wav
