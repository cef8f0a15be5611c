// The WAV codec: RIFF/WAVE files read into 32-bit float samples, recordings
// folded to stereo, and 32-bit float WAV images written. Every function is a
// pure function of its input or of the file it opens; nothing is cached. Any
// thread; never real-time code.
//
// The reader's one chunk walk over a byte source validates every file,
// whether it is on disk (read by positioned reads of the headers only), held
// in memory, or an entry of an archive (any type that models `Source`).
// Lengths are bounded before anything is allocated: inputs above 2 GiB are
// refused by length, the frame count comes from the header, and callers pass
// the most samples (frames x channels) they accept; over it the read fails
// with `too_long` set and allocates nothing. The sample list is allocated once,
// at its final size.
//
// A recording folded to stereo (`decode`) is the lab's reading: it takes any
// channel layout, reads chunks as far as the image goes, and its budget is in
// seconds, also checked from the headers before anything is allocated.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.h"

namespace vorn_audio_assets::wav {

inline constexpr std::uint64_t max_file_bytes = 2147483648;  // 2 GiB, itself accepted
inline constexpr std::uint16_t max_channels = 8;
inline constexpr std::uint32_t max_sample_rate = 1536000;
inline constexpr std::uint64_t no_budget = std::numeric_limits<std::uint64_t>::max();

// What the chunk walk learns without converting a sample.
struct WavInfo {
  std::uint64_t frames = 0;       // whole frames in the data chunk
  std::uint64_t data_offset = 0;  // where the data chunk's payload starts in the file
  std::uint64_t data_bytes = 0;   // frames x block alignment
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;         // 8, 16, 24, 32 for integers; 32, 64 for floats
  bool is_float = false;

  friend bool operator==(const WavInfo&, const WavInfo&) = default;
};

// A decoded file: samples interleaved frame by frame, full scale +-1.
struct Wav {
  std::vector<float> samples;
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  // One list per channel, `frames` values each.
  std::vector<std::vector<float>> planes() const;
};

// The one failure of every reader of audio files (WAV, AIFF, and the lab's
// reading of FLAC).
struct WavError {
  std::string message;      // the sentence shown to the user
  bool incomplete = false;  // looks cut short (still being written or copied): worth a later retry
  bool too_long = false;    // more samples, or frames, than the caller's budget

  const std::string& text() const { return message; }
  friend bool operator==(const WavError&, const WavError&) = default;
  friend std::ostream& operator<<(std::ostream& out, const WavError& e) {
    return out << "WavError{\"" << e.message << "\", incomplete=" << e.incomplete << ", too_long=" << e.too_long
               << "}";
  }
};

// A byte source the walk reads through. `read_at` fills the whole buffer from
// the offset, or fails with "WAV header is truncated." (incomplete) when the
// range passes `len()`.
template <class S>
concept Source = requires(const S& source, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  { source.len() } -> std::same_as<std::uint64_t>;
  { source.read_at(offset, buffer) } -> std::same_as<std::expected<void, WavError>>;
};

WavError header_truncated();

// The bytes of a whole file in memory.
class ByteSource {
 public:
  explicit ByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t len() const { return bytes_.size(); }
  std::expected<void, WavError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) return std::unexpected(header_truncated());
    std::copy_n(bytes_.data() + offset, buffer.size(), buffer.data());
    return {};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// An open file (borrowed descriptor) and its length when it was opened; reads
// are positioned (pread) and leave the descriptor's offset alone.
class FileSource {
 public:
  FileSource(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  std::uint64_t len() const { return length_; }
  int fd() const { return fd_; }
  // A failure of the system gives "cannot read: {}" (not incomplete).
  std::expected<void, WavError> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

 private:
  int fd_;
  std::uint64_t length_;
};

namespace detail {

struct Format {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  bool is_float = false;
};

inline constexpr std::size_t format_bytes_read = 64;

WavError fail(std::string message, bool incomplete);
WavError larger_than_2gb();
// Applies the format rules to the first min(size, 64) payload bytes of a
// "fmt " chunk of `size` bytes (at least 16).
std::expected<Format, WavError> read_format(std::span<const std::uint8_t> payload);

inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

inline bool is_id(const std::uint8_t* p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

}  // namespace detail

// The chunk walk: RIFF/WAVE header, then chunks until the first "data" chunk.
// Offsets are 64-bit, so a chunk size near 2^32 ends the walk and never wraps.
template <Source S>
std::expected<WavInfo, WavError> walk(const S& source) {
  using namespace detail;
  const std::uint64_t length = source.len();
  if (length > max_file_bytes) return std::unexpected(larger_than_2gb());
  std::array<std::uint8_t, 12> head{};
  if (length <= 11) return std::unexpected(fail("Not a RIFF/WAVE file.", false));
  if (auto read = source.read_at(0, head); !read) return std::unexpected(std::move(read.error()));
  if (!is_id(head.data(), "RIFF") || !is_id(head.data() + 8, "WAVE")) {
    return std::unexpected(fail("Not a RIFF/WAVE file.", false));
  }
  if (length <= 19) return std::unexpected(fail("WAV has no fmt chunk.", true));

  std::optional<Format> format;
  std::uint64_t pos = 20;  // payload of the chunk whose header is at pos - 8
  for (;;) {
    std::array<std::uint8_t, 8> header{};
    if (auto read = source.read_at(pos - 8, header); !read) return std::unexpected(std::move(read.error()));
    const std::uint64_t size = le32(header.data() + 4);
    if (pos + size > length) return std::unexpected(fail("WAV chunk runs past the end of the file (truncated).", true));
    if (is_id(header.data(), "data")) {
      if (!format) return std::unexpected(fail("WAV data chunk precedes its fmt chunk.", false));
      WavInfo info;
      info.frames = size / format->block_align;
      info.data_offset = pos;
      info.data_bytes = info.frames * format->block_align;
      info.sample_rate = format->sample_rate;
      info.channels = format->channels;
      info.bits = format->bits;
      info.is_float = format->is_float;
      return info;
    }
    if (is_id(header.data(), "fmt ")) {
      if (size < 16) return std::unexpected(fail("WAV fmt chunk is too short.", false));
      std::array<std::uint8_t, format_bytes_read> payload{};
      const std::span<std::uint8_t> wanted(payload.data(), std::min<std::uint64_t>(size, payload.size()));
      if (auto read = source.read_at(pos, wanted); !read) return std::unexpected(std::move(read.error()));
      auto read_one = read_format(wanted);
      if (!read_one) return std::unexpected(std::move(read_one.error()));
      format = *read_one;
    }
    const std::uint64_t next = pos + size + 8 + (size & 1);
    if (next > length) return std::unexpected(fail(format ? "WAV has no data chunk." : "WAV has no fmt chunk.", true));
    pos = next;
  }
}

// Header information of a file: a few positioned reads, no sample data.
std::expected<WavInfo, WavError> info(const std::filesystem::path& path);
std::expected<WavInfo, WavError> info(const FileSource& file);

// The decoded file. The data chunk is read straight into the converter, so
// only the sample list is allocated.
std::expected<Wav, WavError> read(const std::filesystem::path& path, std::uint64_t max_samples = no_budget);
std::expected<Wav, WavError> read(const FileSource& file, std::uint64_t max_samples = no_budget);

// The same over the bytes of a whole file.
std::expected<WavInfo, WavError> info_of(std::span<const std::uint8_t> bytes);
std::expected<Wav, WavError> parse(std::span<const std::uint8_t> bytes, std::uint64_t max_samples = no_budget);
// `parse` for a recording: mono or stereo with at least one frame. Its two
// messages carry no file name; callers put the file's name in front.
std::expected<Wav, WavError> recording(std::span<const std::uint8_t> bytes, std::uint64_t max_samples = no_budget);

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Recordings folded to stereo.

inline constexpr double no_seconds_budget = std::numeric_limits<double>::infinity();

// Two equal-length channels; samples beyond -1..1 pass unchanged. Every
// sample of a decoded recording is finite.
struct Audio {
  std::vector<float> left;
  std::vector<float> right;
  std::uint32_t rate = 0;
};

template <class T>
using Result = vorn_base::Result<T, WavError>;

// How one sample of the data chunk is stored.
struct SampleEncoding {
  bool is_float = false;
  bool unsigned8 = false;  // 8-bit PCM, centred on 128
  std::uint16_t bits = 16; // container bits: 8, 16, 24, 32 or 64

  std::size_t bytes() const { return (static_cast<std::size_t>(bits) + 7) / 8; }
};

// (left gain, right gain) of one input channel.
using GainPair = std::pair<double, double>;

// Whole frames of `rate` within `max_seconds`.
std::uint64_t budget_frames(double max_seconds, std::uint32_t rate);

// The refusal of a recording of more frames than the budget holds.
WavError too_long(std::uint64_t frames, std::uint64_t budget);

// Folds a decoded WAV, AIFF or FLAC layout to left and right.
std::vector<GainPair> downmix_gains(std::uint16_t channels, std::optional<std::uint32_t> mask);

// Whole frames of `data`, converted and folded through `gains` (one per
// channel). Trailing bytes of a partial frame are ignored.
std::pair<std::vector<float>, std::vector<float>> deinterleave(std::span<const std::uint8_t> data,
                                                               std::uint16_t channels,
                                                               SampleEncoding encoding,
                                                               std::span<const GainPair> gains);

// What a recording's NaN and infinite samples make of the read. Readers
// refuse such a file; a caller that judges the sound itself (the instrument
// maker, which calls a recording of nothing but NaN silent) asks to hear them
// as silence, as the sample converter of the other readers does.
enum class NonFinite { refuse, silence };

// Refuses non-finite samples (or, with `silence`, zeroes them) and builds the
// recording.
Result<Audio> finish(std::uint32_t rate, std::vector<float> left, std::vector<float> right,
                     NonFinite non_finite = NonFinite::refuse);

// A whole WAV image as a recording of at most `max_seconds`.
Result<Audio> decode(std::span<const std::uint8_t> bytes, double max_seconds = no_seconds_budget,
                     NonFinite non_finite = NonFinite::refuse);

// The writer: a 32-bit float WAV image of one or more channels of one length
// (a broken invariant otherwise).
std::vector<std::uint8_t> encode_f32_channels(std::uint32_t rate,
                                              std::span<const std::vector<float>> channels);

// The header of such an image of `frames` frames: a writer that streams the
// interleaved samples after it needs no image of the whole.
inline constexpr std::size_t f32_header_bytes = 58;
std::array<std::uint8_t, f32_header_bytes> f32_header(std::uint32_t rate, std::uint16_t channels,
                                                      std::size_t frames);

// The 56-byte form: a 16-byte "fmt " chunk without the extension-size field,
// then "fact" and "data". Takes and captures stream their samples after it
// and rewrite it as they grow. The sizes and the frame count keep their low 32
// bits; callers bound `frames` first.
inline constexpr std::size_t f32_fact_header_bytes = 56;
std::array<std::uint8_t, f32_fact_header_bytes> f32_fact_header(std::uint32_t rate, std::uint16_t channels,
                                                                std::uint64_t frames);

// The stereo form of the writer.
std::vector<std::uint8_t> encode_f32(std::uint32_t rate, const Audio& audio);

}  // namespace vorn_audio_assets::wav
