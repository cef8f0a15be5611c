// Take files: mono or stereo WAV files of 32-bit float samples behind the
// 56-byte header, written while recording and kept readable after a crash.
//
// A `WavWriter` is owned and used by one thread, the take writer. It rewrites
// the header in place once per second of audio, so a crash of the program
// loses less than a second; the only forced synchronisations are at `finish`,
// `salvage` and `recover`. `header`, `recover` and `read_wav` share no state.
// Every error is the sentence the user sees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio-assets/src/wav.h"
#include "base/src/result.h"

namespace vorn_native_audio::audio_input::wav {

inline constexpr std::size_t header_bytes = 56;
inline constexpr std::size_t buffer_bytes = 65'536;
inline constexpr std::uint64_t max_data_bytes = 0xFFFF'FFFFULL - 48;

// The 56 header bytes, or "Take is too long for a WAV file." when the data
// would not fit the 32-bit sizes.
vorn_base::Result<std::array<std::uint8_t, header_bytes>> header(std::uint32_t sample_rate,
                                                                 std::uint16_t channels,
                                                                 std::uint64_t frames);

class WavWriter {
 public:
  // Creates `path` (which must not exist) and buffers the header for 0 frames.
  static vorn_base::Result<WavWriter> create(const std::filesystem::path& path, std::uint32_t sample_rate,
                                             std::uint16_t channels);
  // Creates `path`, or empties the regular file already there, and buffers
  // the header for 0 frames: one file written in place. A link, a FIFO or a
  // device is refused.
  static vorn_base::Result<WavWriter> replace(const std::filesystem::path& path, std::uint32_t sample_rate,
                                              std::uint16_t channels);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // Without `finish` or `salvage`: writes out the buffer (a failure is
  // ignored) and closes, leaving the header as last patched.
  ~WavWriter();

  // Appends interleaved samples; patches the header each `sample_rate` frames.
  vorn_base::Result<void> write_frames(std::span<const float> samples);
  // Puts the header for the current frames into the buffer at the current position.
  vorn_base::Result<void> write_header();
  // Makes the file on disk a complete WAV file of the frames so far.
  vorn_base::Result<void> patch();
  // Cuts the take back to `frames` frames; nothing when it holds no more.
  vorn_base::Result<void> truncate(std::uint64_t frames);
  // Patches, writes out, forces to the device and closes: the final frame count.
  vorn_base::Result<std::uint64_t> finish();
  // After a failed write: keeps the whole frames that reached the file,
  // forces them to the device and closes. The frames kept.
  vorn_base::Result<std::uint64_t> salvage();

  // The rate the next header carries (a take's rate is the one its first block brings).
  void set_sample_rate(std::uint32_t rate) noexcept { sample_rate_ = rate; }

  const std::filesystem::path& path() const noexcept { return path_; }
  std::uint64_t frames() const noexcept { return frames_; }
  std::uint64_t since_patch() const noexcept { return since_patch_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::uint16_t channels() const noexcept { return channels_; }

 private:
  WavWriter(int fd, std::filesystem::path path, std::uint32_t sample_rate, std::uint16_t channels);

  // Buffered and direct writes; failures are the error text alone.
  vorn_base::Result<void> put(std::span<const std::uint8_t> bytes);
  vorn_base::Result<void> write_out();
  std::string failed(const char* operation, const std::string& text) const;
  void close_file() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> scratch_;
  std::uint64_t frames_ = 0;
  std::uint64_t since_patch_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
};

struct RecoveredWav {
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  friend bool operator==(const RecoveredWav&, const RecoveredWav&) = default;
};

// Turns a leftover ".partial" take into a finished one at `final_path`,
// keeping the frames up to its last patch; none when there are no frames to
// keep (the file is left as it is). Never replaces a file at `final_path`.
vorn_base::Result<std::optional<RecoveredWav>> recover(const std::filesystem::path& partial,
                                                       const std::filesystem::path& final_path);

// A finished take (or any WAV file the sample reader takes), decoded.
vorn_base::Result<vorn_audio_assets::wav::Wav> read_wav(const std::filesystem::path& path);

}  // namespace vorn_native_audio::audio_input::wav
