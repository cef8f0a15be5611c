/*
 * Reads WAV data, from files or from memory, into interleaved float samples. The header is walked
 * first for the format, the frame count and the place of the data; the sample count is then held
 * against the caller's limit before the sample buffer is allocated. Files are read through
 * FileSource and pread, with samples converted chunk by chunk, while spans go through ByteSource
 * and are converted in one call. Errors are WavError values whose flags set apart incomplete data
 * and data over the sample limit.
 */
#include "instrument/src/library/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "instrument/src/library/samples.h"

namespace vorn_instrument::library::wav {
namespace {

// Low byte first: 0x44, 0xAC gives 0xAC44, which is 44100.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The standard sub-format identifier after its first two bytes (the tag).
constexpr std::array<std::uint8_t, 14> subformat_tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint16_t tag_pcm = 1;
constexpr std::uint16_t tag_float = 3;
constexpr std::uint16_t tag_extensible = 0xFFFE;

// Relies on the pairs read_format lets through: floats of 32 or 64 bits and integers of 8, 16, 24
// or 32. The default case is therefore 32-bit integers; a new width needs a case here as well as
// there.
samples::Form form_of(const WavInfo& info) {
  if (info.is_float) return info.bits == 64 ? samples::Form::F64Le : samples::Form::F32Le;
  switch (info.bits) {
    case 8: return samples::Form::U8;
    case 16: return samples::Form::S16Le;
    case 24: return samples::Form::S24Le;
    default: return samples::Form::S32Le;
  }
}

// The sample count, within the caller's budget.
std::expected<std::size_t, WavError> sample_count(const WavInfo& info, std::uint64_t max_samples) {
  // The limit counts samples over all channels, not frames: 1000 stereo frames count as 2000.
  const std::uint64_t count = info.frames * info.channels;
  if (count > max_samples) {
    WavError error = detail::fail(
        "WAV holds " + std::to_string(count) + " samples; at most " + std::to_string(max_samples) + " are read.",
        false);
    // The data is whole, only longer than the caller wants, so it is marked too_long and not
    // incomplete.
    error.too_long = true;
    return std::unexpected(std::move(error));
  }
  return static_cast<std::size_t>(count);
}

// `count` must be frames times channels. The samples get their full size now, because the
// converters write into place instead of appending.
Wav empty_wav(const WavInfo& info, std::size_t count) {
  Wav wav;
  wav.samples.resize(count);
  wav.frames = info.frames;
  wav.sample_rate = info.sample_rate;
  wav.channels = info.channels;
  return wav;
}

std::expected<Wav, WavError> convert_bytes(const WavInfo& info, std::span<const std::uint8_t> bytes,
                                           std::uint64_t max_samples) {
  auto count = sample_count(info, max_samples);
  if (!count) return std::unexpected(std::move(count.error()));
  Wav wav = empty_wav(info, *count);
  // No bounds are tested here, so `info` must come from a walk of these same bytes.
  samples::convert(form_of(info), bytes.data() + info.data_offset, *count, wav.samples.data());
  return wav;
}

WavError cannot_read(int error) { return detail::fail(cannot_read_message(error), false); }

// Opens the path as given and follows links. To keep links out, callers open the file with
// open_under and use the overloads that take an OpenFile.
std::expected<OpenFile, WavError> open_file(const std::filesystem::path& path) {
  OpenFile file{Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 0};
  if (!file.fd) return std::unexpected(cannot_read(errno));
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return std::unexpected(cannot_read(errno));
  file.bytes = static_cast<std::uint64_t>(st.st_size);
  return file;
}

}  // namespace

namespace detail {

WavError fail(std::string message, bool incomplete) { return WavError{std::move(message), incomplete, false}; }

WavError larger_than_2gb() { return fail("WAV file is larger than 2 GB.", false); }

std::expected<Format, WavError> read_format(std::span<const std::uint8_t> payload) {
  const std::uint8_t* p = payload.data();
  // The first 16 bytes are read without a length test, so the caller must pass a payload of at
  // least 16.
  std::uint16_t tag = le16(p);
  Format format;
  format.channels = le16(p + 2);
  format.sample_rate = le32(p + 4);
  format.block_align = le16(p + 12);
  format.bits = le16(p + 14);
  if (tag == tag_extensible) {
    // The extension must reach byte 40: the real tag sits at 24 and 25, and the 14 bytes compared
    // below run from 26 to 39. The size test comes first so that none of these reads leaves the
    // payload.
    if (payload.size() < 40 || le16(p + 16) < 22) return std::unexpected(fail("WAV extensible fmt chunk is too short.", false));
    if (!std::equal(subformat_tail.begin(), subformat_tail.end(), p + 26)) {
      return std::unexpected(fail("Unsupported WAV extensible subformat.", false));
    }
    // From here the inner tag decides, so an extensible file takes the same checks as a plain one.
    tag = le16(p + 24);
  }
  const std::uint16_t bits = format.bits;
  // Tag and width are judged as a pair: 64 bits pass as float but not as integer, and 16 bits the
  // other way round.
  const bool pcm = tag == tag_pcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool floating = tag == tag_float && (bits == 32 || bits == 64);
  if (!pcm && !floating) {
    return std::unexpected(fail(
        "Unsupported WAV encoding (tag " + std::to_string(tag) + ", " + std::to_string(bits) + " bits).", false));
  }
  format.is_float = floating;
  if (format.channels < 1 || format.channels > max_channels) {
    return std::unexpected(fail("WAV has " + std::to_string(format.channels) + " channels; 1 to " +
                                    std::to_string(max_channels) + " are supported.",
                                false));
  }
  if (format.sample_rate < 1 || format.sample_rate > max_sample_rate) {
    return std::unexpected(fail("WAV sample rate " + std::to_string(format.sample_rate) + " is out of range.", false));
  }
  // Frames must be packed without padding, because samples are converted at a fixed width one
  // after another. 24-bit stereo needs 3 * 2 = 6; a 24-bit sample stored in 4 bytes is refused.
  if ((bits / 8) * format.channels != format.block_align) {
    return std::unexpected(fail("WAV block alignment does not match its format.", false));
  }
  return format;
}

}  // namespace detail

WavError header_truncated() { return detail::fail("WAV header is truncated.", true); }

// Splits the interleaved samples by channel: stereo L0 R0 L1 R1 becomes {L0, L1} and {R0, R1}.
std::vector<std::vector<float>> Wav::planes() const {
  std::vector<std::vector<float>> planes(channels, std::vector<float>(static_cast<std::size_t>(frames)));
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) planes[c][f] = samples[f * channels + c];
  }
  return planes;
}

std::expected<void, WavError> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  // Compares by subtraction so that a huge offset cannot overflow a sum, and the first test keeps
  // the subtraction from wrapping. With length 100 and offset 96, 4 bytes pass and 8 are refused.
  if (offset > length_ || buffer.size() > length_ - offset) return std::unexpected(header_truncated());
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::pread(fd_, buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
    // An interrupted read is repeated at the same place, as `got` has not moved.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(cannot_read(errno));
    // Shorter than when it was measured: cut short since.
    if (n == 0) return std::unexpected(header_truncated());
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<WavInfo, WavError> info(const OpenFile& file) { return walk(FileSource(file.fd.get(), file.bytes)); }

std::expected<WavInfo, WavError> info(const std::filesystem::path& path) {
  auto file = open_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return info(*file);
}

std::expected<Wav, WavError> read(const OpenFile& file, std::uint64_t max_samples) {
  // Refused by size alone, before the header is read.
  if (file.bytes > max_file_bytes) return std::unexpected(detail::larger_than_2gb());
  auto found = walk(FileSource(file.fd.get(), file.bytes));
  if (!found) return std::unexpected(std::move(found.error()));
  auto count = sample_count(*found, max_samples);
  if (!count) return std::unexpected(std::move(count.error()));
  Wav wav = empty_wav(*found, *count);

  // Whole samples at a time through a buffer that stays in cache.
  const samples::Form form = form_of(*found);
  const std::size_t width = samples::width(form);
  std::array<std::uint8_t, 1 << 16> buffer;
  // Rounded down to whole samples so that none is split between two chunks: at 3 bytes a sample
  // this is 65535 of the 65536 bytes.
  const std::size_t chunk = buffer.size() / width * width;
  std::size_t done = 0;
  std::uint64_t offset = found->data_offset;
  // `done` counts samples and `offset` counts bytes. 30000 samples of 3 bytes take two turns,
  // 65535 bytes (21845 samples) and then 24465 bytes (8155 samples). With no samples the loop does
  // not run and the result is empty.
  while (done < *count) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, (*count - done) * width));
    std::size_t got = 0;
    while (got < take) {
      const ssize_t n = ::pread(file.fd.get(), buffer.data() + got, take - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(cannot_read(errno));
      // Unlike read_all, which returns what is left of a shortened file, this gives an error
      // marked incomplete, and the samples converted so far are dropped.
      if (n == 0) return std::unexpected(detail::fail("WAV chunk runs past the end of the file (truncated).", true));
      got += static_cast<std::size_t>(n);
    }
    // Runs only once the chunk is full, since one pread may return less than was asked for, even
    // part of a sample.
    samples::convert(form, buffer.data(), take / width, wav.samples.data() + done);
    done += take / width;
    offset += take;
  }
  return wav;
}

std::expected<Wav, WavError> read(const std::filesystem::path& path, std::uint64_t max_samples) {
  auto file = open_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read(*file, max_samples);
}

std::expected<WavInfo, WavError> info_of(std::span<const std::uint8_t> bytes) { return walk(ByteSource(bytes)); }

std::expected<Wav, WavError> parse(std::span<const std::uint8_t> bytes, std::uint64_t max_samples) {
  auto found = info_of(bytes);
  if (!found) return std::unexpected(std::move(found.error()));
  // The same span again, because data_offset counts from its start.
  return convert_bytes(*found, bytes, max_samples);
}

std::expected<Wav, WavError> recording(std::span<const std::uint8_t> bytes, std::uint64_t max_samples) {
  auto found = info_of(bytes);
  if (!found) return std::unexpected(std::move(found.error()));
  // Tested before the sample limit, so a file with too many channels is reported for that even
  // when it is also too long. The messages begin with a verb, which leaves room for a name in
  // front.
  if (found->channels != 1 && found->channels != 2) {
    return std::unexpected(
        detail::fail("has " + std::to_string(found->channels) + " channels; recordings are mono or stereo", false));
  }
  // parse has no such test. An empty recording is marked incomplete, like truncated data, and not
  // as an unsupported format.
  if (found->frames == 0) return std::unexpected(detail::fail("has no audio", true));
  return convert_bytes(*found, bytes, max_samples);
}

}  // namespace vorn_instrument::library::wav
