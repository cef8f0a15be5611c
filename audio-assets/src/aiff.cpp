/*
 * Turns the bytes of a FORM file into float samples in one walk over its chunks. parse notes what
 * COMM and SSND say and checks channels, rate and type only after the walk, so the two may come in
 * either order. The type and bit count then choose a Layout, and form_of maps it to the
 * samples::Form that sets both the byte width and the conversion, which keeps the two in step.
 */
#include "audio-assets/src/aiff.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "audio-assets/src/samples.h"
#include "base/src/decimal_text.h"
#include "base/src/saturate.h"
#include "base/src/unicode.h"

namespace vorn_audio_assets::aiff {
namespace {

std::unexpected<wav::WavError> fail(std::string message) {
  return std::unexpected(wav::WavError{std::move(message), false, false});
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Each byte is widened before it is shifted: a plain promotion to int would push a first byte of
// 0x80 or more into the sign bit.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

bool is_id(const std::uint8_t* p, std::string_view id) { return std::memcmp(p, id.data(), 4) == 0; }

// The biased test comes first because the "raw " layout also carries BigEndian, which would
// otherwise read it as signed S8. One-byte samples have no byte order, so both integer encodings
// share S8.
samples::Form form_of(const Layout& layout) {
  using samples::Form;
  if (layout.biased) return Form::U8;
  switch (layout.encoding) {
    case Encoding::Float32: return Form::F32Be;
    case Encoding::Float64: return Form::F64Be;
    case Encoding::LittleEndian:
      return layout.bits == 8 ? Form::S8 : layout.bits == 16 ? Form::S16Le : layout.bits == 24 ? Form::S24Le : Form::S32Le;
    case Encoding::BigEndian:
      return layout.bits == 8 ? Form::S8 : layout.bits == 16 ? Form::S16Be : layout.bits == 24 ? Form::S24Be : Form::S32Be;
  }
  return Form::S16Be;
}

// The floating types fix the width themselves and ignore the bits given: fl32 with 16 still yields
// a 32-bit layout. Integer types must come with a width they accept, and sowt at 8 bits is
// refused.
std::optional<Layout> layout_of(std::string_view type, std::uint16_t bits) {
  const bool any_width = bits == 8 || bits == 16 || bits == 24 || bits == 32;
  if ((type == "NONE" || type == "twos") && any_width) return Layout{bits, false, Encoding::BigEndian};
  if (type == "sowt" && any_width && bits != 8) return Layout{bits, false, Encoding::LittleEndian};
  if (type == "raw " && bits == 8) return Layout{8, true, Encoding::BigEndian};
  if (type == "fl32" || type == "FL32") return Layout{32, false, Encoding::Float32};
  if (type == "fl64" || type == "FL64") return Layout{64, false, Encoding::Float64};
  return std::nullopt;
}

// The type keeps its default in a plain AIFF, which sends such files through the same layout table
// as AIFF-C.
struct Comm {
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  double rate = 0;
  std::string type = "NONE";
};

}  // namespace

std::size_t Layout::bytes() const { return samples::width(form_of(*this)); }

float Layout::read(std::span<const std::uint8_t> sample) const {
  if (sample.size() < bytes()) return 0.0f;
  return samples::read_one(form_of(*this), sample.data());
}

// Reads ten bytes unchecked. The mantissa is an integer whose top bit stands for one, hence the
// extra 63 in the scaling. For 44100 the exponent field is 16398 and the mantissa 44100 << 48, so
// ldexp scales by 2^-48 and gives 44100. Huge exponents come out as infinity, which parse refuses
// by range.
double extended(const std::uint8_t* bytes) {
  const bool negative = (bytes[0] & 0x80) != 0;
  const int exponent = (bytes[0] & 0x7F) << 8 | bytes[1];
  std::uint64_t mantissa = 0;
  for (int i = 2; i < 10; ++i) mantissa = mantissa << 8 | bytes[i];
  if (exponent == 0 && mantissa == 0) return 0.0;
  const double value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
  return negative ? -value : value;
}

std::array<std::uint8_t, 10> extended_rate(std::uint32_t rate) {
  std::array<std::uint8_t, 10> out{};
  // Zero has no set bit to align: the shift below would be 64, which is undefined.
  if (rate == 0) return out;
  // The explicit integer bit is the mantissa's top bit: the rate's highest
  // set bit goes there, and the exponent counts the bits below it.
  const int zeros = std::countl_zero(rate);
  const auto exponent = static_cast<std::uint16_t>(16383 + 31 - zeros);
  const std::uint64_t mantissa = std::uint64_t{rate} << (zeros + 32);
  out[0] = static_cast<std::uint8_t>(exponent >> 8);
  out[1] = static_cast<std::uint8_t>(exponent);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(mantissa >> (56 - 8 * i));
  return out;
}

std::expected<wav::Wav, wav::WavError> parse(std::span<const std::uint8_t> bytes, std::uint64_t max_samples) {
  const std::uint8_t* data = bytes.data();
  const std::uint64_t length = bytes.size();
  if (length <= 11 || !is_id(data, "FORM")) return fail("not an AIFF file (no FORM header)");
  const bool compressed = is_id(data + 8, "AIFC");
  if (!compressed && !is_id(data + 8, "AIFF")) return fail("FORM file is neither AIFF nor AIFF-C");
  if (length < 20) return fail("AIFF file has no COMM chunk");

  std::optional<Comm> comm;
  std::optional<std::uint64_t> sound_start;
  std::uint64_t sound_end = 0;
  // 64-bit positions: a chunk size near 2^32 ends the walk and never wraps.
  for (std::uint64_t pos = 12; pos + 8 <= length;) {
    const std::uint64_t size = be32(data + pos + 4);
    const std::uint64_t start = pos + 8;
    // The loop condition keeps start within the input, so the clamped end is never below it and
    // available cannot wrap.
    const std::uint64_t end = std::min(start + size, length);
    const std::uint64_t available = end - start;
    if (is_id(data + pos, "COMM")) {
      if (available < 18) return fail("AIFF COMM chunk is too short");
      Comm found;
      // The frame count at offset 2 is passed over; frames are counted later from the sound bytes
      // present.
      found.channels = be16(data + start);
      found.bits = be16(data + start + 6);
      found.rate = extended(data + start + 8);
      if (compressed) {
        if (available < 22) return fail("AIFF-C COMM chunk is too short");
        found.type = vorn_base::unicode::lossy_text(std::string_view(reinterpret_cast<const char*>(data + start + 18), 4));
      }
      comm = std::move(found);
    } else if (is_id(data + pos, "SSND")) {
      if (available < 8) return fail("AIFF SSND chunk is too short");
      // The first four bytes are an offset to the samples, counted from the end of the 8 bytes of
      // SSND fields. Clamped to the chunk's end, an oversized offset yields no frames instead of a
      // wrapped subtraction.
      sound_start = std::min(start + 8 + be32(data + start), end);
      sound_end = end;
    }
    // Chunks are padded to even length: a size of 3 advances 8 + 3 + 1 = 12 bytes.
    pos = start + size + (size & 1);
  }
  if (!comm) return fail("AIFF file has no COMM chunk");
  if (!sound_start) return fail("AIFF file has no SSND chunk");
  if (comm->channels < 1 || comm->channels > max_channels) {
    return fail("AIFF file has " + std::to_string(comm->channels) + " channels");
  }
  if (!(comm->rate >= min_sample_rate && comm->rate <= max_sample_rate)) {
    return fail("AIFF sample rate " + vorn_base::format_decimal(comm->rate) + " Hz is outside 8-384 kHz");
  }
  const std::optional<Layout> layout = layout_of(comm->type, comm->bits);
  if (!layout) {
    return fail("AIFF-C compression '" + comm->type + "' at " + std::to_string(comm->bits) +
                " bits is not read; use uncompressed AIFF");
  }

  const samples::Form form = form_of(*layout);
  const std::uint64_t frame_bytes = std::uint64_t{comm->channels} * samples::width(form);
  // A trailing partial frame is dropped: 10 bytes of 16-bit stereo make 2 frames.
  const std::uint64_t frames = (sound_end - *sound_start) / frame_bytes;
  const std::uint64_t count = frames * comm->channels;
  if (count > max_samples) {
    wav::WavError error{"AIFF file holds " + std::to_string(count) + " samples; at most " +
                            std::to_string(max_samples) + " are read",
                        false, true};
    return std::unexpected(std::move(error));
  }
  wav::Wav decoded;
  decoded.samples.resize(static_cast<std::size_t>(count));
  samples::convert(form, data + *sound_start, static_cast<std::size_t>(count), decoded.samples.data());
  decoded.frames = frames;
  decoded.channels = comm->channels;
  decoded.sample_rate = vorn_base::to_u32(std::round(comm->rate));
  return decoded;
}

}  // namespace vorn_audio_assets::aiff
