// A temporary folder that removes itself, files in it, and the shell tools
// that make fixtures (sox, ffmpeg, head).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_test {

struct TempFolder {
  std::filesystem::path path;
  // `base` empty: the system's temporary folder.
  explicit TempFolder(const std::filesystem::path& base = {}) {
    std::string pattern =
        ((base.empty() ? std::filesystem::temp_directory_path() : base) / "vorn-library-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::filesystem::path operator/(std::string_view name) const { return path / name; }
};

inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The names in `folder` that begin with a dot: what an export left hidden.
inline std::vector<std::string> hidden_names(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().front() == '.') out.push_back(e.path().filename().string());
  return out;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command; its output goes to the test log only on failure.
inline ::testing::AssertionResult shell(const std::string& command) {
  const std::string full = command + " 2>&1";
  const int status = std::system(full.c_str());
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "`" << command << "` exited with " << status;
}

// What a shell command writes to its standard output (its errors dropped).
inline std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// What sox decodes the file to, as 32-bit floats (no dither).
inline std::vector<float> sox_floats(const std::filesystem::path& file, const std::filesystem::path& dump) {
  EXPECT_TRUE(shell("sox -D " + quoted(file) + " -t f32 " + quoted(dump)));
  const std::string bytes = read_file(dump);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

}  // namespace vorn_test
