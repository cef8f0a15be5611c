/*
 * Decodes a RIFF/WAVE image held in memory to two float channels, and builds 32-bit float WAV
 * images. decode walks the chunks, then checks format and length, and only then lets
 * downmix_gains, deinterleave and finish turn the data chunk into samples; the later steps divide
 * by the frame size and allocate by the frame count, so the checks must stay ahead of them. For
 * output, encode and f32_header share write_header, so a streamed file and a whole image start
 * with the same 58 bytes.
 */
#include "instrument-lab/src/wav.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/src/invariant.h"
#include "base/src/saturate.h"

namespace vorn_instrument_lab::wav {
namespace {

constexpr double c = 0.7071067811865476;
constexpr double h = c * c;  // 0.5000000000000001, one ulp above the half of unknown speakers

// Indexed by the bit number of a speaker in a WAV channel mask: 0 and 1 are front left and right,
// 2 the centre, 3 the low-frequency channel, which the fold leaves out. The gains are not
// normalised: a full-scale 5.1 frame can sum to 1 + 0.707 + 0.707 = 2.414 on the left.
constexpr std::array<GainPair, 18> speaker_gains = {{
    {1.0, 0.0}, {0.0, 1.0}, {c, c},   {0.0, 0.0}, {c, 0.0}, {0.0, c},
    {c, 0.0},   {0.0, c},   {h, h},   {c, 0.0},   {0.0, c}, {h, h},
    {c, 0.0},   {h, h},     {0.0, c}, {c, 0.0},   {h, h},   {0.0, c},
}};

WavError error(std::string message) { return WavError{std::move(message), false}; }

std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool is(const std::uint8_t* p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

// Writes little-endian fields into an image sized in advance.
struct Writer {
  std::uint8_t* at;
  void u16(std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
    at += 2;
  }
  void u32(std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void id(const char (&text)[5]) {
    std::memcpy(at, text, 4);
    at += 4;
  }
};

double sample_at(const std::uint8_t* p, SampleEncoding e) {
  const std::size_t bytes = e.bytes();
  // Byte 0 gives -1, 128 gives 0 and 255 gives 0.9921875.
  if (e.unsigned8) return (static_cast<double>(p[0]) - 128.0) * 0.0078125;
  std::uint64_t raw = 0;
  for (std::size_t b = 0; b < bytes; ++b) raw |= static_cast<std::uint64_t>(p[b]) << (8 * b);
  if (e.is_float) {
    if (bytes == 4) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
    return std::bit_cast<double>(raw);
  }
  // Moving the sample to the top of the word puts its own sign bit in bit 63, so one scale fits
  // 16, 24 and 32 bits. The 24-bit value 0x400000 becomes 2^62 and reads 0.5; 0x800000 becomes
  // -2^63 and reads -1.
  const auto top = static_cast<std::int64_t>(raw << (64 - 8 * bytes));
  return static_cast<double>(top) * 0x1p-63;
}

// The one writer behind both forms.
void write_header(std::uint8_t* at, std::uint32_t rate, std::uint32_t n, std::size_t frames) {
  const auto d32 = static_cast<std::uint32_t>(n * frames * 4);
  Writer w{at};
  w.id("RIFF");
  // The RIFF size leaves out its own first eight bytes, hence 58 - 8 = 50. Two channels of 100
  // frames give 800 data bytes, a field of 850 and an image of 858.
  w.u32(d32 + 50);
  w.id("WAVE");
  w.id("fmt ");
  w.u32(18);
  w.u16(3);
  w.u16(n);
  w.u32(rate);
  w.u32(rate * n * 4);
  w.u16(n * 4);
  w.u16(32);
  w.u16(0);
  w.id("fact");
  w.u32(4);
  w.u32(static_cast<std::uint32_t>(frames));
  w.id("data");
  w.u32(d32);
}

std::vector<std::uint8_t> encode(std::uint32_t rate, std::span<const std::span<const float>> channels) {
  VORN_INVARIANT(!channels.empty(), "a WAV image needs at least one channel");
  const std::size_t frames = channels[0].size();
  for (const auto& ch : channels) VORN_INVARIANT(ch.size() == frames, "WAV channels differ in length");
  const auto n = static_cast<std::uint32_t>(channels.size());
  std::vector<std::uint8_t> out(n * frames * 4 + f32_header_bytes);
  write_header(out.data(), rate, n, frames);
  Writer w{out.data() + f32_header_bytes};
  // Frames outside and channels inside give the interleaved order; the bits of each sample are
  // copied unchanged.
  for (std::size_t i = 0; i < frames; ++i)
    for (const auto& ch : channels) w.u32(std::bit_cast<std::uint32_t>(ch[i]));
  return out;
}

}  // namespace

// Rounds down, so a partial frame does not count: 0.5 s at 11025 Hz is 5512.5 and gives 5512.
std::uint64_t budget_frames(double max_seconds, std::uint32_t rate) {
  return vorn_base::to_u64(std::floor(max_seconds * static_cast<double>(rate)));
}

WavError too_long(std::uint64_t frames, std::uint64_t budget) {
  char text[160];
  std::snprintf(text, sizeof text, "audio file holds %llu frames; at most %llu are read",
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(budget));
  return WavError{text, true};
}

// Mono goes to both sides at full gain and stereo passes straight through, whatever the mask says.
// With more channels, the n-th channel takes the n-th lowest set bit: six channels with mask 0x60F
// sit at positions 0, 1, 2, 3, 9 and 10. Set bits beyond the channel count are ignored.
std::vector<GainPair> downmix_gains(std::uint16_t channels, std::optional<std::uint32_t> mask) {
  if (channels == 1) return {{1.0, 1.0}};
  if (channels == 2) return {{1.0, 0.0}, {0.0, 1.0}};
  std::vector<unsigned> positions;
  if (mask && *mask != 0)
    for (unsigned bit = 0; bit < 32; ++bit)
      if ((*mask >> bit) & 1u) positions.push_back(bit);
  // A missing, zero or too sparse mask is dropped as a whole and the channels take positions 0, 1,
  // 2 and so on. Four channels with mask 0x3 thus become front left, front right, centre and low
  // frequency.
  if (positions.size() < channels) {
    positions.clear();
    for (unsigned i = 0; i < channels; ++i) positions.push_back(i);
  }
  std::vector<GainPair> gains;
  gains.reserve(channels);
  for (std::size_t i = 0; i < channels; ++i) {
    const unsigned p = positions[i];
    gains.push_back(p < speaker_gains.size() ? speaker_gains[p] : GainPair{0.5, 0.5});
  }
  return gains;
}

std::pair<std::vector<float>, std::vector<float>> deinterleave(std::span<const std::uint8_t> data,
                                                               std::uint16_t channels,
                                                               SampleEncoding encoding,
                                                               std::span<const GainPair> gains) {
  VORN_INVARIANT(channels > 0 && gains.size() == channels, "one gain pair per channel");
  const std::size_t bytes = encoding.bytes();
  const std::size_t frame = channels * bytes;
  const std::size_t frames = data.size() / frame;
  std::vector<float> left, right;
  left.reserve(frames);
  right.reserve(frames);
  const std::uint8_t* p = data.data();
  for (std::size_t f = 0; f < frames; ++f) {
    // Sums in double and narrows once per frame. A NaN or infinity in any channel spoils both
    // sides, since even a zero gain turns it into NaN, so finish also catches bad samples in a
    // channel that the fold leaves out.
    double l = 0.0, r = 0.0;
    for (std::size_t ch = 0; ch < channels; ++ch, p += bytes) {
      const double s = sample_at(p, encoding);
      l += s * gains[ch].first;
      r += s * gains[ch].second;
    }
    left.push_back(static_cast<float>(l));
    right.push_back(static_cast<float>(r));
  }
  return {std::move(left), std::move(right)};
}

Result<Audio> finish(std::uint32_t rate, std::vector<float> left, std::vector<float> right) {
  const auto finite = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float s) { return std::isfinite(s); });
  };
  if (!finite(left) || !finite(right)) return std::unexpected(error("audio file contains non-finite samples"));
  return Audio{std::move(left), std::move(right), rate};
}

Result<Audio> decode(std::span<const std::uint8_t> bytes, double max_seconds) {
  const std::uint8_t* b = bytes.data();
  if (bytes.size() < 12 || !is(b, "RIFF") || !is(b + 8, "WAVE"))
    return std::unexpected(error("not a WAV file (no RIFF/WAVE header)"));

  struct Fmt {
    std::uint16_t tag, channels, bits;
    std::uint32_t rate;
    std::optional<std::uint32_t> mask;
  };
  std::optional<Fmt> fmt;
  std::optional<std::span<const std::uint8_t>> data;
  // 64-bit offsets: a chunk size near 2^32 runs past the end and ends the
  // walk instead of wrapping back into the image.
  const std::uint64_t len = bytes.size();
  std::uint64_t at = 12;
  while (at + 8 <= len) {
    const std::uint32_t size = u32(b + at + 4);
    const std::uint64_t start = at + 8;
    // A declared size past the end is cut to the bytes present, so a truncated data chunk still
    // yields its samples.
    const std::uint64_t end = std::min<std::uint64_t>(start + size, len);
    const auto body = bytes.subspan(start, end - start);
    if (is(b + at, "data")) {
      // Only noted here, as the fmt chunk may come later. With repeated chunks the last one
      // counts.
      data = body;
    } else if (is(b + at, "fmt ")) {
      if (body.size() < 16) return std::unexpected(error("WAV fmt chunk is too short"));
      Fmt f{u16(body.data()), u16(body.data() + 2), u16(body.data() + 14), u32(body.data() + 4), std::nullopt};
      // Tag 0xFFFE marks the extensible format: the real tag is the first two bytes of the
      // subformat GUID at offset 24, and the speaker mask sits at offset 20.
      if (f.tag == 0xFFFE) {
        if (body.size() < 40) return std::unexpected(error("WAV extensible fmt chunk is too short"));
        f.mask = u32(body.data() + 20);
        f.tag = u16(body.data() + 24);
      }
      fmt = f;
    }
    // Chunks are padded to an even length and the size leaves the pad byte out: a chunk at 12 with
    // size 5 has its body at 20 and its successor at 26.
    at = start + size + (size & 1u);
  }

  if (!fmt) return std::unexpected(error("WAV file has no fmt chunk"));
  if (!data) return std::unexpected(error("WAV file has no data chunk"));
  if (fmt->channels == 0 || fmt->channels > 32)
    return std::unexpected(error("WAV file has " + std::to_string(fmt->channels) + " channels"));
  if (fmt->rate < 8000 || fmt->rate > 384000)
    return std::unexpected(error("WAV sample rate " + std::to_string(fmt->rate) + " Hz is outside 8-384 kHz"));
  SampleEncoding encoding{false, false, fmt->bits};
  if (fmt->tag == 1) {
    if (fmt->bits != 8 && fmt->bits != 16 && fmt->bits != 24 && fmt->bits != 32)
      return std::unexpected(error(std::to_string(fmt->bits) +
                                   "-bit integer PCM WAV is not read; use 8/16/24/32-bit PCM or 32/64-bit float"));
    encoding.unsigned8 = fmt->bits == 8;
  } else if (fmt->tag == 3) {
    if (fmt->bits != 32 && fmt->bits != 64)
      return std::unexpected(error(std::to_string(fmt->bits) +
                                   "-bit float WAV is not read; use 32/64-bit float or 8/16/24/32-bit PCM"));
    encoding.is_float = true;
  } else {
    char text[96];
    std::snprintf(text, sizeof text, "WAV format tag 0x%04x (compressed or unknown) is not read; use PCM or float",
                  static_cast<unsigned>(fmt->tag));
    return std::unexpected(error(text));
  }

  // Channels and bits are already checked, so the divisor is not zero. The budget test must come
  // before deinterleave, which reserves memory for all frames.
  const std::uint64_t frames = data->size() / (fmt->channels * encoding.bytes());
  if (const auto budget = budget_frames(max_seconds, fmt->rate); frames > budget)
    return std::unexpected(too_long(frames, budget));
  const auto gains = downmix_gains(fmt->channels, fmt->mask);
  auto [left, right] = deinterleave(*data, fmt->channels, encoding, gains);
  return finish(fmt->rate, std::move(left), std::move(right));
}

std::vector<std::uint8_t> encode_f32_channels(std::uint32_t rate, std::span<const std::vector<float>> channels) {
  std::vector<std::span<const float>> views(channels.begin(), channels.end());
  return encode(rate, views);
}

std::array<std::uint8_t, f32_header_bytes> f32_header(std::uint32_t rate, std::uint16_t channels,
                                                      std::size_t frames) {
  std::array<std::uint8_t, f32_header_bytes> out{};
  write_header(out.data(), rate, channels, frames);
  return out;
}

std::vector<std::uint8_t> encode_f32(std::uint32_t rate, const Audio& audio) {
  const std::array<std::span<const float>, 2> views{audio.left, audio.right};
  return encode(rate, views);
}

}  // namespace vorn_instrument_lab::wav
