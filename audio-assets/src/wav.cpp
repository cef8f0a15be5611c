/*
 * Reads WAV data into floats and writes float WAV images. There are two readers: info, read, parse
 * and recording use the shared chunk walk, keep the channels interleaved and limit by sample
 * count, while decode walks the chunks itself, mixes up to 32 channels down to a left and right
 * pair and limits by duration. In both, format and budget are checked before sample memory is
 * allocated. The writers share Writer, which fills a buffer sized beforehand. Path overloads open
 * the file and keep the descriptor open for as long as the FileSource made from it is used.
 */
#include "audio-assets/src/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio-assets/src/samples.h"
#include "base/src/invariant.h"
#include "base/src/saturate.h"

namespace vorn_audio_assets::wav {
namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The standard sub-format identifier after its first two bytes (the tag).
constexpr std::array<std::uint8_t, 14> subformat_tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint16_t tag_pcm = 1;
constexpr std::uint16_t tag_float = 3;
constexpr std::uint16_t tag_extensible = 0xFFFE;

samples::Form form_of(const WavInfo& info) {
  // Expects a depth that read_format accepts: 8, 16, 24 or 32 for PCM, 32 or 64 for float. The
  // fallback branches take whatever is left as 32 bits.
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
  // Counts samples over all channels, not frames: 1,000 stereo frames need a budget of 2,000.
  const std::uint64_t count = info.frames * info.channels;
  if (count > max_samples) {
    WavError error = detail::fail(
        "WAV holds " + std::to_string(count) + " samples; at most " + std::to_string(max_samples) + " are read.",
        false);
    error.too_long = true;
    return std::unexpected(std::move(error));
  }
  return static_cast<std::size_t>(count);
}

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
  // `info` must come from a walk of these same bytes: data_offset and the count are used without
  // another bounds check.
  auto count = sample_count(info, max_samples);
  if (!count) return std::unexpected(std::move(count.error()));
  Wav wav = empty_wav(info, *count);
  samples::convert(form_of(info), bytes.data() + info.data_offset, *count, wav.samples.data());
  return wav;
}

WavError cannot_read(int error) { return detail::fail("cannot read: " + std::string(std::strerror(error)), false); }

// A file opened by path, closed on every way out.
class OpenedFile {
 public:
  // Never waits on a FIFO a recording path may name.
  explicit OpenedFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<FileSource, WavError> source() const {
    // errno here is still the one from open in the constructor, so source must be called before
    // anything else can change it.
    if (fd_ < 0) return std::unexpected(cannot_read(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(cannot_read(errno));
    // The source works through this object's descriptor, so it must not be used after the
    // OpenedFile is gone.
    return FileSource(fd_, static_cast<std::uint64_t>(st.st_size));
  }

 private:
  int fd_;
};



// The square root of one half: a signal sent to both sides at this gain keeps its total power,
// since c * c + c * c = 1.
constexpr double c = 0.7071067811865476;
constexpr double h = c * c;  // 0.5000000000000001, one ulp above the half of unknown speakers

// Left and right gains by bit position in the WAV channel mask. Bits 0 and 1, front left and
// right, pass at full gain to their side; bit 2, the centre, goes to both at c; bit 3, the
// low-frequency channel, is left out of the mix.
constexpr std::array<GainPair, 18> speaker_gains = {{
    {1.0, 0.0}, {0.0, 1.0}, {c, c},   {0.0, 0.0}, {c, 0.0}, {0.0, c},
    {c, 0.0},   {0.0, c},   {h, h},   {c, 0.0},   {0.0, c}, {h, h},
    {c, 0.0},   {h, h},     {0.0, c}, {c, 0.0},   {h, h},   {0.0, c},
}};

WavError error(std::string message) { return detail::fail(std::move(message), false); }

// Writes little-endian fields into an image sized in advance.
struct Writer {
  // Advances with each field and is not bounds-checked, so fields must be written in file order
  // and fit the buffer.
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
  if (e.unsigned8) return (static_cast<double>(p[0]) - 128.0) * 0.0078125;
  std::uint64_t raw = 0;
  for (std::size_t b = 0; b < bytes; ++b) raw |= static_cast<std::uint64_t>(p[b]) << (8 * b);
  if (e.is_float) {
    if (bytes == 4) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
    return std::bit_cast<double>(raw);
  }
  // Moving the value to the top of 64 bits puts its sign bit in place for every width, and one
  // scale then serves all: 16-bit 0x4000 becomes 2^62 and so 0.5, 0x8000 becomes -2^63 and so -1.
  const auto top = static_cast<std::int64_t>(raw << (64 - 8 * bytes));
  return static_cast<double>(top) * 0x1p-63;
}

// The header of a float image of `n` channels and `frames` frames.
void write_header(std::uint8_t* at, std::uint32_t rate, std::uint32_t n, std::size_t frames) {
  const auto d32 = static_cast<std::uint32_t>(n * frames * 4);
  Writer w{at};
  w.id("RIFF");
  // The RIFF size counts everything after its own eight bytes: the 58-byte header less 8, plus the
  // data. For 100 mono frames that is 400 + 50 = 450 in a file of 458 bytes.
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

// The one writer behind both forms.
std::vector<std::uint8_t> encode(std::uint32_t rate, std::span<const std::span<const float>> channels) {
  VORN_INVARIANT(!channels.empty(), "a WAV image needs at least one channel");
  const std::size_t frames = channels[0].size();
  // The interleaving loop indexes every channel up to the first one's length, so a shorter channel
  // would be read past its end.
  for (const auto& ch : channels) VORN_INVARIANT(ch.size() == frames, "WAV channels differ in length");
  const auto n = static_cast<std::uint32_t>(channels.size());
  std::vector<std::uint8_t> out(n * frames * 4 + f32_header_bytes);
  write_header(out.data(), rate, n, frames);
  Writer w{out.data() + f32_header_bytes};
  for (std::size_t i = 0; i < frames; ++i)
    for (const auto& ch : channels) w.u32(std::bit_cast<std::uint32_t>(ch[i]));
  return out;
}

}  // namespace

namespace detail {

WavError fail(std::string message, bool incomplete) { return WavError{std::move(message), incomplete, false}; }

WavError larger_than_2gb() { return fail("WAV file is larger than 2 GB.", false); }

std::expected<Format, WavError> read_format(std::span<const std::uint8_t> payload) {
  // The first 16 bytes are read unchecked, so the caller must have made sure the payload has them.
  const std::uint8_t* p = payload.data();
  std::uint16_t tag = le16(p);
  Format format;
  format.channels = le16(p + 2);
  format.sample_rate = le32(p + 4);
  format.block_align = le16(p + 12);
  format.bits = le16(p + 14);
  if (tag == tag_extensible) {
    // An extensible chunk needs 40 bytes: 18 up to and including the extension's length field,
    // then the 22 that field must at least declare.
    if (payload.size() < 40 || le16(p + 16) < 22) return std::unexpected(fail("WAV extensible fmt chunk is too short.", false));
    if (!std::equal(subformat_tail.begin(), subformat_tail.end(), p + 26)) {
      return std::unexpected(fail("Unsupported WAV extensible subformat.", false));
    }
    // The real tag stands in the first two bytes of the subformat; from here on plain and
    // extensible files take the same checks.
    tag = le16(p + 24);
  }
  const std::uint16_t bits = format.bits;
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
  // Frames must be packed without padding: 24-bit stereo needs a block of 3 * 2 = 6 bytes.
  if ((bits / 8) * format.channels != format.block_align) {
    return std::unexpected(fail("WAV block alignment does not match its format.", false));
  }
  return format;
}

}  // namespace detail

WavError header_truncated() { return detail::fail("WAV header is truncated.", true); }

std::vector<std::vector<float>> Wav::planes() const {
  std::vector<std::vector<float>> planes(channels, std::vector<float>(static_cast<std::size_t>(frames)));
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels; ++c) planes[c][f] = samples[f * channels + c];
  }
  return planes;
}

std::expected<void, WavError> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  // The offset is tested first, so length_ - offset cannot wrap.
  if (offset > length_ || buffer.size() > length_ - offset) return std::unexpected(header_truncated());
  std::size_t got = 0;
  while (got < buffer.size()) {
    // pread may deliver less than asked and leaves the file position alone; the loop gathers the
    // rest and retries when a signal interrupts it.
    const ssize_t n = ::pread(fd_, buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(cannot_read(errno));
    // Shorter than when it was measured: cut short since.
    if (n == 0) return std::unexpected(header_truncated());
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<WavInfo, WavError> info(const FileSource& file) { return walk(file); }

std::expected<WavInfo, WavError> info(const std::filesystem::path& path) {
  const OpenedFile opened(path);
  auto file = opened.source();
  if (!file) return std::unexpected(std::move(file.error()));
  return info(*file);
}

std::expected<Wav, WavError> read(const FileSource& file, std::uint64_t max_samples) {
  if (file.len() > max_file_bytes) return std::unexpected(detail::larger_than_2gb());
  auto found = walk(file);
  if (!found) return std::unexpected(std::move(found.error()));
  // The budget check comes before the allocation, so a file over budget costs no sample memory.
  auto count = sample_count(*found, max_samples);
  if (!count) return std::unexpected(std::move(count.error()));
  Wav wav = empty_wav(*found, *count);

  // Whole samples at a time through a buffer that stays in cache.
  const samples::Form form = form_of(*found);
  const std::size_t width = samples::width(form);
  std::array<std::uint8_t, 1 << 16> buffer;
  // Rounded down to a multiple of the width so that no sample straddles two reads: 65536 becomes
  // 65535 for 24-bit samples.
  const std::size_t chunk = buffer.size() / width * width;
  std::size_t done = 0;
  std::uint64_t offset = found->data_offset;
  while (done < *count) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, (*count - done) * width));
    std::size_t got = 0;
    while (got < take) {
      const ssize_t n = ::pread(file.fd(), buffer.data() + got, take - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(cannot_read(errno));
      if (n == 0) return std::unexpected(detail::fail("WAV chunk runs past the end of the file (truncated).", true));
      got += static_cast<std::size_t>(n);
    }
    samples::convert(form, buffer.data(), take / width, wav.samples.data() + done);
    done += take / width;
    offset += take;
  }
  return wav;
}

std::expected<Wav, WavError> read(const std::filesystem::path& path, std::uint64_t max_samples) {
  // The path is opened once, so the header walk and the sample reads see the same file even if the
  // path is replaced in between.
  const OpenedFile opened(path);
  auto file = opened.source();
  if (!file) return std::unexpected(std::move(file.error()));
  return read(*file, max_samples);
}

std::expected<WavInfo, WavError> info_of(std::span<const std::uint8_t> bytes) { return walk(ByteSource(bytes)); }

std::expected<Wav, WavError> parse(std::span<const std::uint8_t> bytes, std::uint64_t max_samples) {
  auto found = info_of(bytes);
  if (!found) return std::unexpected(std::move(found.error()));
  return convert_bytes(*found, bytes, max_samples);
}

// Channel count and emptiness are checked before conversion. A file with a valid header and no
// frames is reported as incomplete. These two messages have no subject, so they read as the end of
// a sentence about the file.
std::expected<Wav, WavError> recording(std::span<const std::uint8_t> bytes, std::uint64_t max_samples) {
  auto found = info_of(bytes);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->channels != 1 && found->channels != 2) {
    return std::unexpected(
        detail::fail("has " + std::to_string(found->channels) + " channels; recordings are mono or stereo", false));
  }
  if (found->frames == 0) return std::unexpected(detail::fail("has no audio", true));
  return convert_bytes(*found, bytes, max_samples);
}


std::uint64_t budget_frames(double max_seconds, std::uint32_t rate) {
  // Rounds down, so a partial frame is not granted: 2.5 seconds at 11,025 Hz make 27,562.5 and
  // allow 27,562 frames.
  return vorn_base::to_u64(std::floor(max_seconds * static_cast<double>(rate)));
}

WavError too_long(std::uint64_t frames, std::uint64_t budget) {
  char text[160];
  std::snprintf(text, sizeof text, "audio file holds %llu frames; at most %llu are read",
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(budget));
  return WavError{text, false, true};
}

// Mono goes to both sides at full gain and stereo passes straight through, whatever the mask says.
// Otherwise each channel takes the position of the next set mask bit, from the lowest up: four
// channels with mask 0x33 use positions 0, 1, 4 and 5.
std::vector<GainPair> downmix_gains(std::uint16_t channels, std::optional<std::uint32_t> mask) {
  if (channels == 1) return {{1.0, 1.0}};
  if (channels == 2) return {{1.0, 0.0}, {0.0, 1.0}};
  std::vector<unsigned> positions;
  if (mask && *mask != 0)
    for (unsigned bit = 0; bit < 32; ++bit)
      if ((*mask >> bit) & 1u) positions.push_back(bit);
  // A mask with fewer bits than channels is dropped as a whole and channel i takes position i;
  // surplus bits in a longer mask are ignored.
  if (positions.size() < channels) {
    positions.clear();
    for (unsigned i = 0; i < channels; ++i) positions.push_back(i);
  }
  std::vector<GainPair> gains;
  gains.reserve(channels);
  for (std::size_t i = 0; i < channels; ++i) {
    const unsigned p = positions[i];
    // Positions past the table go to both sides at half gain.
    gains.push_back(p < speaker_gains.size() ? speaker_gains[p] : GainPair{0.5, 0.5});
  }
  return gains;
}

namespace {

// A bad sample heard as silence is zeroed before the fold, so it never
// spreads into the other channels of its frame (0 x NaN is NaN).
std::pair<std::vector<float>, std::vector<float>> fold(std::span<const std::uint8_t> data, std::uint16_t channels,
                                                       SampleEncoding encoding, std::span<const GainPair> gains,
                                                       NonFinite non_finite) {
  VORN_INVARIANT(channels > 0 && gains.size() == channels, "one gain pair per channel");
  const std::size_t bytes = encoding.bytes();
  const std::size_t frame = channels * bytes;
  // A trailing partial frame is dropped: 10 bytes of 16-bit stereo give 10 / 4 = 2 frames.
  const std::size_t frames = data.size() / frame;
  std::vector<float> left, right;
  left.reserve(frames);
  right.reserve(frames);
  const std::uint8_t* p = data.data();
  for (std::size_t f = 0; f < frames; ++f) {
    double l = 0.0, r = 0.0;
    for (std::size_t ch = 0; ch < channels; ++ch, p += bytes) {
      double s = sample_at(p, encoding);
      // Under NonFinite::refuse the value stays in, and since 0 * NaN and 0 * infinity are NaN, it
      // reaches the output even from a channel with zero gain, where `finish` can find it.
      if (non_finite == NonFinite::silence && !std::isfinite(s)) s = 0.0;
      // The gains are not normalised over the channels, so a loud multichannel frame can sum above
      // 1; nothing is clipped.
      l += s * gains[ch].first;
      r += s * gains[ch].second;
    }
    left.push_back(static_cast<float>(l));
    right.push_back(static_cast<float>(r));
  }
  return {std::move(left), std::move(right)};
}

}  // namespace

std::pair<std::vector<float>, std::vector<float>> deinterleave(std::span<const std::uint8_t> data,
                                                               std::uint16_t channels,
                                                               SampleEncoding encoding,
                                                               std::span<const GainPair> gains) {
  // This mode only leaves non-finite samples in the result; the refusal itself is made by
  // `finish`.
  return fold(data, channels, encoding, gains, NonFinite::refuse);
}

Result<Audio> finish(std::uint32_t rate, std::vector<float> left, std::vector<float> right, NonFinite non_finite) {
  // Still needed after fold has zeroed bad input, because narrowing a very large double sum to
  // float can give infinity.
  if (non_finite == NonFinite::silence) {
    for (auto* channel : {&left, &right})
      for (float& s : *channel)
        if (!std::isfinite(s)) s = 0.0f;
  } else {
    const auto finite = [](const std::vector<float>& v) {
      return std::all_of(v.begin(), v.end(), [](float s) { return std::isfinite(s); });
    };
    if (!finite(left) || !finite(right)) return std::unexpected(error("audio file contains non-finite samples"));
  }
  return Audio{std::move(left), std::move(right), rate};
}

Result<Audio> decode(std::span<const std::uint8_t> bytes, double max_seconds, NonFinite non_finite) {
  const std::uint8_t* b = bytes.data();
  if (bytes.size() < 12 || !detail::is_id(b, "RIFF") || !detail::is_id(b + 8, "WAVE"))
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
    const std::uint32_t size = detail::le32(b + at + 4);
    const std::uint64_t start = at + 8;
    // A body that claims more than is there is cut to what remains, so a data chunk with an
    // oversized length still yields its audio.
    const std::uint64_t end = std::min<std::uint64_t>(start + size, len);
    const auto body = bytes.subspan(start, end - start);
    if (detail::is_id(b + at, "data")) {
      // A later data or fmt chunk replaces an earlier one, and the two may come in either order,
      // as they are combined only after the walk.
      data = body;
    } else if (detail::is_id(b + at, "fmt ")) {
      if (body.size() < 16) return std::unexpected(error("WAV fmt chunk is too short"));
      Fmt f{le16(body.data()), le16(body.data() + 2), le16(body.data() + 14), detail::le32(body.data() + 4), std::nullopt};
      if (f.tag == 0xFFFE) {
        if (body.size() < 40) return std::unexpected(error("WAV extensible fmt chunk is too short"));
        f.mask = detail::le32(body.data() + 20);
        f.tag = le16(body.data() + 24);
      }
      fmt = f;
    }
    // Chunks are padded to even length: a 5-byte chunk at offset 12 has its body at 20 and ends at
    // 25, so the next one starts at 26.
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

  const std::uint64_t frames = data->size() / (fmt->channels * encoding.bytes());
  if (const auto budget = budget_frames(max_seconds, fmt->rate); frames > budget)
    return std::unexpected(too_long(frames, budget));
  const auto gains = downmix_gains(fmt->channels, fmt->mask);
  auto [left, right] = fold(*data, fmt->channels, encoding, gains, non_finite);
  return finish(fmt->rate, std::move(left), std::move(right), non_finite);
}

std::vector<std::uint8_t> encode_f32_channels(std::uint32_t rate, std::span<const std::vector<float>> channels) {
  std::vector<std::span<const float>> views(channels.begin(), channels.end());
  return encode(rate, views);
}

std::array<std::uint8_t, f32_header_bytes> f32_header(std::uint32_t rate, std::uint16_t channels,
                                                      std::size_t frames) {
  // Yields the same bytes that encode puts before its samples, so the samples can be written
  // separately; the frame count must be known up front.
  std::array<std::uint8_t, f32_header_bytes> out{};
  write_header(out.data(), rate, channels, frames);
  return out;
}

std::array<std::uint8_t, f32_fact_header_bytes> f32_fact_header(std::uint32_t rate, std::uint16_t channels,
                                                                std::uint64_t frames) {
  std::array<std::uint8_t, f32_fact_header_bytes> out{};
  const std::uint64_t data = frames * channels * 4;
  Writer w{out.data()};
  w.id("RIFF");
  // This header is 56 bytes, two less than the one from write_header, since its 16-byte fmt chunk
  // has no extension length; hence 48 = 56 - 8.
  w.u32(static_cast<std::uint32_t>(data + 48));
  w.id("WAVE");
  w.id("fmt ");
  w.u32(16);
  w.u16(tag_float);
  w.u16(channels);
  w.u32(rate);
  w.u32(static_cast<std::uint32_t>(std::uint64_t{rate} * channels * 4));
  w.u16(static_cast<std::uint32_t>(channels) * 4);
  w.u16(32);
  w.id("fact");
  w.u32(4);
  w.u32(static_cast<std::uint32_t>(frames));
  w.id("data");
  w.u32(static_cast<std::uint32_t>(data));
  return out;
}

std::vector<std::uint8_t> encode_f32(std::uint32_t rate, const Audio& audio) {
  // Always two channels, left first; both must have the same length, which encode checks.
  const std::array<std::span<const float>, 2> views{audio.left, audio.right};
  return encode(rate, views);
}

}  // namespace vorn_audio_assets::wav
