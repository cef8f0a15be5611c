/*
 * Writes stereo 24-bit AIFF in a single pass: a header for 0 frames goes out first, samples are
 * dithered and packed behind it, and `finish` puts the real header over the first one. The frame
 * count gathered by `write` is what the final sizes come from.
 */
#include "native-audio/src/bounce/encode/aiff.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "audio-assets/src/aiff.h"

namespace vorn_native_audio::bounce::encode {
namespace {

void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

std::array<std::uint8_t, aiff_header_bytes> AiffFile::header(std::uint32_t rate, std::uint64_t frames) {
  std::array<std::uint8_t, aiff_header_bytes> out{};
  // A frame is 2 channels of 3 bytes. The product must fit 32 bits, so callers check the length
  // first.
  const auto data = static_cast<std::uint32_t>(frames * 6);
  std::uint8_t* p = out.data();
  std::memcpy(p, "FORM", 4);
  // Chunk sizes leave out their own 8-byte head: 1000 frames give 6000 data bytes, 6046 here and
  // 6008 for SSND, which counts its offset and block size fields.
  put_be32(p + 4, data + 46);
  std::memcpy(p + 8, "AIFFCOMM", 8);
  put_be32(p + 16, 18);
  put_be16(p + 20, 2);
  put_be32(p + 22, static_cast<std::uint32_t>(frames));
  put_be16(p + 26, 24);
  const auto rate_bytes = vorn_audio_assets::aiff::extended_rate(rate);
  std::memcpy(p + 28, rate_bytes.data(), rate_bytes.size());
  std::memcpy(p + 38, "SSND", 4);
  put_be32(p + 42, data + 8);
  // Offset and block size stay 0.
  return out;
}

vorn_base::Result<AiffFile> AiffFile::create(File file, std::uint32_t rate) {
  AiffFile writer(BufferedFile(std::move(file)), rate);
  if (auto written = writer.out_.write(header(rate, 0)); !written) return std::unexpected(std::move(written).error());
  return writer;
}

vorn_base::Result<void> AiffFile::write(vorn_base::ConstFrames frames) {
  scratch_.resize(frames.size() * 6);
  std::uint8_t* p = scratch_.data();
  std::array<std::int32_t, 2 * wav::dither_chunk_frames> values;
  // Works in chunks because `values` has a fixed size of two samples per frame; frame `at` lands
  // at byte 6 * at.
  for (std::size_t at = 0; at < frames.size(); at += wav::dither_chunk_frames) {
    const auto chunk = frames.subspan(at, std::min(wav::dither_chunk_frames, frames.size() - at));
    dither_.quantize(chunk, values.data());
    wav::put24_be(std::span(values).first(2 * chunk.size()), p + 6 * at);
  }
  frames_ += frames.size();
  return out_.write(scratch_);
}

vorn_base::Result<File> AiffFile::finish() && {
  // Checked before `header`, whose 32-bit sizes would wrap.
  if (frames_ > aiff_max_frames) return std::unexpected(std::string(aiff_too_long_text));
  const auto head = header(rate_, frames_);
  // The buffer is given up before the write at 0, so the provisional header cannot land on top of
  // the final one.
  VORN_TRY(file, std::move(out_).take());
  if (auto written = file.write_at(0, head); !written) return std::unexpected(std::move(written).error());
  return file;
}

}  // namespace vorn_native_audio::bounce::encode
