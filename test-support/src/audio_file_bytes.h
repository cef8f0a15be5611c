// Bytes of WAV and AIFF files built by hand, for the cases no tool writes
// (sparse, truncated, or with a header that lies), shared by tests, fuzz
// targets' seeds and benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vorn_test {

// Appends `value` as `bytes` little-endian bytes.
inline void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A RIFF/WAVE header whose `fmt ` and `data` chunks describe `frames` frames
// of integer PCM (format 1) or float (format 3); the samples follow it.
inline std::string wav_header(std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
                              std::uint16_t bits, std::uint64_t frames) {
  const std::uint64_t block = std::uint64_t{channels} * bits / 8;
  const std::uint64_t data = frames * block;
  std::string out = "RIFF";
  put_le(out, 36 + data, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, format, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, rate * block, 4);
  put_le(out, block, 2);
  put_le(out, bits, 2);
  out += "data";
  put_le(out, data, 4);
  return out;
}

// Little-endian and big-endian byte writers for hand-built files.
struct Bytes {
  std::string data;

  Bytes& text(std::string_view s) {
    data += s;
    return *this;
  }
  Bytes& le(std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) data += static_cast<char>((value >> (8 * i)) & 0xFF);
    return *this;
  }
  Bytes& be(std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) data += static_cast<char>((value >> (8 * i)) & 0xFF);
    return *this;
  }
  Bytes& raw(std::initializer_list<int> bytes) {
    for (int b : bytes) data += static_cast<char>(b);
    return *this;
  }
  Bytes& zeros(std::size_t n) {
    data.append(n, '\0');
    return *this;
  }
};

struct Fmt {
  std::uint16_t tag;
  std::uint16_t channels;
  std::uint32_t rate;
  std::uint16_t bits;
  std::int32_t align;  // -1: the matching one
  Fmt(std::uint16_t tag = 1, std::uint16_t channels = 1, std::uint32_t rate = 48000, std::uint16_t bits = 16,
      std::int32_t align = -1)
      : tag(tag), channels(channels), rate(rate), bits(bits), align(align) {}
};

// A "fmt " chunk (16-byte payload).
inline std::string fmt_chunk(const Fmt& f) {
  const std::uint16_t align = f.align >= 0 ? static_cast<std::uint16_t>(f.align)
                                           : static_cast<std::uint16_t>(f.bits / 8 * f.channels);
  return Bytes{}
      .text("fmt ")
      .le(16, 4)
      .le(f.tag, 2)
      .le(f.channels, 2)
      .le(f.rate, 4)
      .le(std::uint64_t{f.rate} * align, 4)
      .le(align, 2)
      .le(f.bits, 2)
      .data;
}

// An extensible "fmt " chunk (40-byte payload) with the given sub-format
// tag and tail.
inline std::string extensible_chunk(std::uint16_t channels, std::uint16_t bits, std::uint16_t subformat,
                                    std::uint16_t extension = 22, bool standard_tail = true) {
  Bytes b;
  b.text("fmt ").le(40, 4).le(0xFFFE, 2).le(channels, 2).le(48000, 4).le(48000u * bits / 8 * channels, 4);
  b.le(bits / 8 * channels, 2).le(bits, 2).le(extension, 2).le(bits, 2).le(0, 4).le(subformat, 2);
  if (standard_tail) {
    b.raw({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
  } else {
    b.zeros(14);
  }
  return b.data;
}

inline std::string chunk(std::string_view id, std::string_view payload) {
  Bytes b;
  b.text(id).le(payload.size(), 4).text(payload);
  if (payload.size() % 2 == 1) b.zeros(1);
  return b.data;
}

// The same with the size big-endian, as AIFF writes it.
inline std::string aiff_chunk(std::string_view id, std::string_view payload) {
  Bytes b;
  b.text(id).be(payload.size(), 4).text(payload);
  if (payload.size() % 2 == 1) b.zeros(1);
  return b.data;
}

// "RIFF" + size + "WAVE" + the chunks as given.
inline std::string riff(std::string_view chunks) {
  return Bytes{}.text("RIFF").le(4 + chunks.size(), 4).text("WAVE").text(chunks).data;
}

inline std::string wav_file(const Fmt& f, std::string_view data) { return riff(fmt_chunk(f) + chunk("data", data)); }

// The 80-bit extended form of a rate (exact for whole numbers up to 2^63 and
// for halves here).
inline std::string extended(double rate) {
  if (rate == 0) return std::string(10, '\0');
  int exponent = 0;
  const double fraction = std::frexp(rate, &exponent);  // rate = fraction * 2^exponent, fraction in [0.5, 1)
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
  return Bytes{}.be(static_cast<std::uint64_t>(16383 + exponent - 1), 2).be(mantissa, 8).data;
}

struct Comm {
  std::uint16_t channels;
  std::uint16_t bits;
  double rate;
  std::string type;  // empty: a plain AIFF COMM
  Comm(std::uint16_t channels = 1, std::uint16_t bits = 16, double rate = 44100, std::string type = "")
      : channels(channels), bits(bits), rate(rate), type(std::move(type)) {}
};

inline std::string comm_chunk(const Comm& c) {
  Bytes b;
  b.be(c.channels, 2).be(0, 4).be(c.bits, 2).text(extended(c.rate));
  if (!c.type.empty()) b.text(c.type).raw({0});  // an empty Pascal name
  return aiff_chunk("COMM", b.data);
}

inline std::string ssnd_chunk(std::string_view sound, std::uint32_t offset = 0) {
  return aiff_chunk("SSND", Bytes{}.be(offset, 4).be(0, 4).zeros(offset).text(sound).data);
}

inline std::string form(std::string_view kind, std::string_view chunks) {
  return Bytes{}.text("FORM").be(4 + chunks.size(), 4).text(kind).text(chunks).data;
}

}  // namespace vorn_test
