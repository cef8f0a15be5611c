// Helpers of the library tests: a temporary folder, files, shell tools that
// make fixtures (sox, ffmpeg, head), and small WAV/AIFF byte builders for the
// cases no tool writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/src/library/wav.h"

namespace vorn_instrument::library::test {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  // `base` empty: the system's temporary folder.
  explicit TempFolder(const fs::path& base = {}) {
    std::string pattern = ((base.empty() ? fs::temp_directory_path() : base) / "vorn-library-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  fs::path operator/(std::string_view name) const { return path / name; }
};

inline void write_file(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command; its output goes to the test log only on failure.
inline ::testing::AssertionResult shell(const std::string& command) {
  const std::string full = command + " 2>&1";
  const int status = std::system(full.c_str());
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "`" << command << "` exited with " << status;
}

// What sox decodes the file to, as 32-bit floats (no dither).
inline std::vector<float> sox_floats(const fs::path& file, const fs::path& dump) {
  EXPECT_TRUE(shell("sox -D " + quoted(file) + " -t f32 " + quoted(dump)));
  const std::string bytes = read_file(dump);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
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

inline std::span<const std::uint8_t> bytes(const std::string& s) { return wav::bytes_of(s); }

}  // namespace vorn_instrument::library::test

namespace vorn_instrument::library::wav {
inline void PrintTo(const WavError& e, std::ostream* out) {
  *out << "WavError{\"" << e.message << "\", incomplete=" << e.incomplete << ", too_long=" << e.too_long << "}";
}
}  // namespace vorn_instrument::library::wav
