// MP3 export: the add-on that encodes it and the file writer built on it.
//
// The encoder lives in `libvorn_mp3.so`, shipped in the bundle's Frameworks/
// folder and loaded the first time MP3 is needed; nothing links it. `Mp3Addon`
// is one loaded add-on with its seven C functions bound. `shared` locates and
// loads it once per process, from any thread; a failed load is not remembered,
// so restoring the file is enough for the next call. The published add-on is
// read-only and lives until the process ends.
//
// `Mp3File` writes one export: stereo float frames in, 320 kbit/s joint
// stereo out, encoded as they come in fixed pieces with every buffer made in
// `create` (two lists of 4096 floats, 12,320 output bytes, the 1 MiB write
// buffer). One thread at a time uses it (the export's, or the encoding thread
// it hands slices to); it owns its encoder handle, closed exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/frame.h"
#include "base/src/result.h"
#include "native-audio/src/bounce/file.h"

namespace vorn_native_audio::bounce::mp3 {

// The add-on's place beside the program: <Contents>/Frameworks/<name>.
inline constexpr std::string_view addon_file = "libvorn_mp3.so";
inline constexpr std::int32_t addon_abi = 1;

inline constexpr std::string_view missing_text =
    "MP3 export needs the MP3 add-on, which is missing from this copy of VORN.";

struct Encoder;  // the library's opaque handle

class Mp3Addon {
 public:
  using OpenFn = Encoder* (*)(std::uint32_t rate, std::uint32_t channels, std::int32_t kbps);
  using EncodeFn = std::int32_t (*)(Encoder*, const float* left, const float* right, std::int32_t frames,
                                    std::uint8_t* out, std::int32_t out_size);
  using FlushFn = std::int32_t (*)(Encoder*, std::uint8_t* out, std::int32_t out_size);
  using LametagFn = std::size_t (*)(Encoder*, std::uint8_t* buf, std::size_t size);
  using CloseFn = void (*)(Encoder*);

  // The process's add-on, loaded on the first successful call.
  static vorn_base::Result<const Mp3Addon*> shared();
  // Where the add-on of the program at `executable` lies: the canonical path,
  // up from Contents/MacOS/ to Contents/, then Frameworks/libvorn_mp3.so.
  static vorn_base::Result<std::filesystem::path> locate(const std::filesystem::path& executable);
  // Loads and binds one add-on file.
  static vorn_base::Result<Mp3Addon> load(const std::filesystem::path& path);

  Mp3Addon(Mp3Addon&& other) noexcept;
  Mp3Addon& operator=(Mp3Addon&&) = delete;
  Mp3Addon(const Mp3Addon&) = delete;
  Mp3Addon& operator=(const Mp3Addon&) = delete;
  // Closes the library of a record that was never published.
  ~Mp3Addon();

  std::string version;
  OpenFn open = nullptr;
  EncodeFn encode = nullptr;
  FlushFn flush = nullptr;
  LametagFn lametag = nullptr;
  CloseFn close = nullptr;

 private:
  Mp3Addon() = default;
  void* library_ = nullptr;
};

class Mp3File {
 public:
  static constexpr std::size_t piece_frames = 4096;
  // 1.25 * 4096 + 7200: the encoder's worst case for one piece, and room
  // enough for its final flush.
  static constexpr std::size_t out_bytes = 12320;

  // Stereo at 320 kbit/s at the song's rate (32, 44.1 and 48 kHz stay; the
  // add-on resamples every other rate to 48 kHz). Takes the file over.
  static vorn_base::Result<Mp3File> create(const Mp3Addon& addon, File file, std::uint32_t sample_rate);

  Mp3File(Mp3File&& other) noexcept;
  Mp3File& operator=(Mp3File&&) = delete;
  Mp3File(const Mp3File&) = delete;
  Mp3File& operator=(const Mp3File&) = delete;
  // Closes the encoder, then writes what is buffered as far as it goes.
  ~Mp3File();

  vorn_base::Result<void> write(vorn_base::ConstFrames frames);
  // Flushes the encoder, writes the tag frame over byte 0 and gives the file
  // back positioned at its end. The encoder is closed whatever happens.
  vorn_base::Result<File> finish() &&;

  // The frames of one encoder call: a piece never yields more than 4096
  // output frames, so that its bytes fit `out_bytes` when the add-on
  // resamples up.
  static std::size_t piece_for(std::uint32_t sample_rate);

 private:
  Mp3File(const Mp3Addon& addon, File file, Encoder* handle, std::uint32_t sample_rate);
  void close_encoder() noexcept;

  std::optional<BufferedFile> output_;
  std::vector<float> left_;
  std::vector<float> right_;
  std::unique_ptr<std::uint8_t[]> out_;
  const Mp3Addon* addon_;
  Encoder* handle_;
  std::size_t piece_;
};

}  // namespace vorn_native_audio::bounce::mp3
