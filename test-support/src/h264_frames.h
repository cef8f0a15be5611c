// H.264 fixture frames for film tests and benchmarks: `h264_frames.py`
// (beside this file) encodes ffmpeg's testsrc2 pattern with libx264 and cuts
// it into pictures of length-prefixed NAL units with their avcC record.
// Needs ffmpeg with libx264 and /usr/bin/python3; the including target
// defines VORN_TEST_SUPPORT_DIR.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vorn_test {

struct H264Frames {
  struct Picture {
    std::vector<std::uint8_t> bytes;
    bool key = false;
  };
  std::vector<Picture> pictures;
  std::vector<std::uint8_t> avcc;
};

// Makes the fixture in `folder`; empty when the encoder is missing.
inline H264Frames h264_frames(const std::filesystem::path& folder, const std::string& size = "1280x720", int rate = 30,
                              double seconds = 2, int gop = 30) {
  const std::string command = std::string("/usr/bin/python3 '") + VORN_TEST_SUPPORT_DIR + "/src/h264_frames.py' '" +
                              folder.string() + "' --size " + size + " --rate " + std::to_string(rate) +
                              " --seconds " + std::to_string(seconds) + " --gop " + std::to_string(gop);
  H264Frames out;
  if (std::system(command.c_str()) != 0) return out;
  const auto read = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  const auto frames = read(folder / "frames.bin");
  out.avcc = read(folder / "avcC.bin");
  for (std::size_t at = 0; at + 5 <= frames.size();) {
    const std::size_t n = std::size_t{frames[at + 1]} << 24 | std::size_t{frames[at + 2]} << 16 |
                          std::size_t{frames[at + 3]} << 8 | frames[at + 4];
    if (at + 5 + n > frames.size()) break;
    out.pictures.push_back({{frames.begin() + static_cast<std::ptrdiff_t>(at + 5),
                             frames.begin() + static_cast<std::ptrdiff_t>(at + 5 + n)},
                            frames[at] != 0});
    at += 5 + n;
  }
  return out;
}

}  // namespace vorn_test
