#include "native-audio/src/bounce/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "audio-assets/src/wav.h"
#include "base/src/os_error.h"

namespace vorn_native_audio::bounce::wav {
namespace {

static_assert(std::endian::native == std::endian::little, "float samples are copied as they lie in memory");

void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t block_align(bool float_samples) { return float_samples ? 8 : 6; }

std::unexpected<std::string> os_failure(int error) { return std::unexpected(vorn_base::os_error_text(error)); }

}  // namespace

vorn_base::Result<std::vector<std::uint8_t>> WavFile::header(bool float_samples, std::uint32_t rate,
                                                             std::uint64_t frames) {
  const std::uint32_t align = block_align(float_samples);
  // Checked by division, so frames × align never overflows on the way.
  if (frames > max_data_bytes / align) return std::unexpected(std::string(too_long_text));
  if (float_samples) {
    const auto fixed = vorn_audio_assets::wav::f32_fact_header(rate, 2, frames);
    return std::vector<std::uint8_t>(fixed.begin(), fixed.end());
  }
  const auto data = static_cast<std::uint32_t>(frames * align);
  std::vector<std::uint8_t> out(44);
  std::uint8_t* p = out.data();
  std::memcpy(p, "RIFF", 4);
  put_le32(p + 4, data + 36);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put_le32(p + 16, 16);
  put_le16(p + 20, 1);
  put_le16(p + 22, 2);
  put_le32(p + 24, rate);
  put_le32(p + 28, rate * 6);
  put_le16(p + 32, 6);
  put_le16(p + 34, 24);
  std::memcpy(p + 36, "data", 4);
  put_le32(p + 40, data);
  return out;
}

vorn_base::Result<WavFile> WavFile::create(File file, bool float_samples, std::uint32_t rate) {
  VORN_TRY(head, header(float_samples, rate, 0));
  WavFile writer(BufferedFile(std::move(file)), float_samples, rate);
  if (auto written = writer.out_.write(head); !written) return std::unexpected(std::move(written).error());
  return writer;
}

vorn_base::Result<void> WavFile::write(vorn_base::ConstFrames frames) {
  scratch_.resize(frames.size() * block_align(float_));
  std::uint8_t* p = scratch_.data();
  if (float_) {
    std::memcpy(p, frames.data(), frames.size_bytes());  // little-endian floats, left first
  } else {
    for (const vorn_base::Frame& frame : frames) {
      for (const float sample : {frame.left, frame.right}) {
        const auto v = static_cast<std::uint32_t>(dither_.quantize(sample));
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v >> 16);
        p += 3;
      }
    }
  }
  frames_ += frames.size();
  return out_.write(scratch_);
}

vorn_base::Result<File> WavFile::finish() && {
  VORN_TRY(head, header(float_, rate_, frames_));
  VORN_TRY(file, std::move(out_).take());
  if (auto written = file.write_at(0, head); !written) return std::unexpected(std::move(written).error());
  return file;
}

vorn_base::Result<void> WavFile::pad_to(const std::filesystem::path& path, bool float_samples, std::uint32_t rate,
                                        std::uint64_t frames) {
  VORN_TRY(head, header(float_samples, rate, frames));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  File file(fd);
  const auto length = static_cast<off_t>(head.size() + frames * block_align(float_samples));
  if (::ftruncate(file.fd(), length) != 0) return os_failure(errno);
  if (auto written = file.write_at(0, head); !written) return written;
  if (auto synced = file.sync(); !synced) return synced;
  return file.close();
}

}  // namespace vorn_native_audio::bounce::wav
