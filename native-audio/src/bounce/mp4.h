// The MPEG-4 file of an exported film: one H.264 video track of frames the
// picture source encoded, one AAC sound track from the film's AacEncoder.
// Nothing is encoded here: samples are stored as they come and remembered,
// and `finish` writes the movie header with every sample table.
//
// The layout is fixed: `ftyp` (32 bytes), one `mdat` with a 64-bit size
// (its header at offset 32, completed by `finish`) holding every sound
// packet and then every video frame, each its own chunk, and `moov` last.
// Until `finish` the `mdat` size reads 0 and there is no `moov`.
//
// One export thread owns a writer: `create`, `sound` for every packet, then
// `video` for every frame, then `finish` once. Samples stream through a
// 1 MiB buffer; only the tables (12 bytes a sample, 4 more a key frame) stay
// in memory, and `moov` is built once at the end.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "native-audio/src/bounce/file.h"

namespace vorn_native_audio::bounce::mp4 {

using Bytes = std::vector<std::uint8_t>;

// One track's sample table.
struct Samples {
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint64_t> offsets;
};

struct VideoTrack {
  Bytes description;  // the H.264 decoder configuration record, as delivered
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 1;  // frames per second, at least 1
};

struct SoundTrack {
  std::uint64_t frames = 0;  // given to the encoder, without its priming
  std::uint32_t sample_rate = 0;
  std::uint32_t priming = 0;
  std::uint32_t bit_rate = 0;
  std::array<std::uint8_t, 2> configuration{};  // the AudioSpecificConfig
};

// A full box: size, type, version 0 with `flags`, then `payload`.
Bytes full(std::string_view type, std::uint32_t flags, std::span<const std::uint8_t> payload);
// One MPEG-4 descriptor: tag, size in four 7-bit groups, payload.
Bytes descriptor(std::uint8_t tag, std::span<const std::uint8_t> payload);

class Mp4Writer {
 public:
  static constexpr std::uint64_t media_start = 32;

  // `file` is open and empty; `ftyp` and the `mdat` header are written.
  static vorn_base::Result<Mp4Writer> create(File file);

  vorn_base::Result<void> sound(std::span<const std::uint8_t> packet);
  // The first frame must be a key frame; a refused frame leaves the writer
  // as it was.
  vorn_base::Result<void> video(std::span<const std::uint8_t> frame, bool key);
  // Writes `moov`, completes the `mdat` size and syncs the file to the
  // storage device.
  vorn_base::Result<File> finish(const VideoTrack& video, const SoundTrack& sound) &&;

  Bytes moov(const VideoTrack& video, const SoundTrack& sound) const;
  static Bytes tkhd(std::uint32_t track, std::uint64_t milliseconds, std::uint16_t volume, std::uint32_t width,
                    std::uint32_t height);
  static Bytes mdhd(std::uint32_t time_scale, std::uint64_t duration);
  static Bytes hdlr(std::string_view type, std::string_view name);
  static Bytes dinf();
  // `stsc`, `stsz` and `co64` of one track.
  static Bytes table(const Samples& samples);

  const Samples& sound_samples() const noexcept { return sound_; }
  const Samples& video_samples() const noexcept { return video_; }
  const std::vector<std::uint32_t>& key_frames() const noexcept { return key_frames_; }
  std::uint64_t position() const noexcept { return position_; }

 private:
  explicit Mp4Writer(BufferedFile output) : output_(std::move(output)) {}
  vorn_base::Result<void> put(std::span<const std::uint8_t> bytes);
  vorn_base::Result<void> append(Samples& table, std::span<const std::uint8_t> bytes);

  BufferedFile output_;
  Samples sound_;
  Samples video_;
  std::vector<std::uint32_t> key_frames_;
  std::uint64_t position_ = 0;
};

}  // namespace vorn_native_audio::bounce::mp4
