/*
 * Writes float takes through a byte buffer and repairs or decodes them afterwards. `write_frames`
 * passes samples to `put`, which fills the buffer or writes directly, and `patch` flushes them
 * before rewriting the header at the start of the file. `finish` ends a good take, while `salvage`
 * rebuilds the header from the file's length after a failed write. `recover` does similar work on
 * a leftover file by path, then moves it to its final name. The low-level helpers return bare
 * error text, to which their callers add the operation and path.
 */
#include "native-audio/src/audio_input/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/src/atomic_write.h"
#include "base/src/os_error.h"
#include "platform/src/file_sync.h"

namespace vorn_native_audio::audio_input::wav {

namespace assets = vorn_audio_assets::wav;
using vorn_base::Result;

static_assert(std::endian::native == std::endian::little, "take samples are written as they lie in memory");
// The length and offset sums below use `header_bytes`, so it has to match the header the asset
// code builds.
static_assert(assets::f32_fact_header_bytes == header_bytes);

namespace {

constexpr const char* too_long = "Take is too long for a WAV file.";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string message(const char* operation, const std::filesystem::path& path, const std::string& text) {
  return std::string(operation) + " " + path.string() + ": " + text;
}

// Reads `errno`, so it has to run before another system call can change it.
std::string last_error() { return vorn_base::os_error_text(errno); }

// Writes every byte, retrying interrupted and partial writes.
Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    // A zero return makes no progress, so it ends the loop as an error rather than spinning.
    if (n == 0) return fail("failed to write whole buffer");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Fills the whole buffer from `offset`, or fails with the short-read text.
Result<void> read_exact_at(int fd, std::uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    // Zero from `pread` means the file ended before the buffer was full.
    if (n == 0) return fail(vorn_base::short_read_text);
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

Result<std::uint64_t> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> set_length(int fd, std::uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return fail(last_error());
  }
  return {};
}

Result<void> seek(int fd, off_t offset, int whence) {
  if (::lseek(fd, offset, whence) < 0) return fail(last_error());
  return {};
}

Result<void> sync(int fd) {
  // `full_sync` reports through its return value here, not through `errno`.
  if (const int e = vorn_platform::full_sync(fd); e != 0) return fail(vorn_base::os_error_text(e));
  return {};
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before its shift, so the top one cannot run into an `int` sign bit. The
  // bytes 80 BB 00 00 give 48,000.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Whether `frames` frames of `channels` fit the 32-bit sizes.
bool fits(std::uint64_t frames, std::uint16_t channels) {
  std::uint64_t data = 0;
  // The product is checked for 64-bit overflow first, since a wrapped value could look small
  // enough. For stereo the limit works out at 4,294,967,247 / 8 = 536,870,905 whole frames.
  if (__builtin_mul_overflow(frames, std::uint64_t{channels} * 4, &data)) return false;
  return data <= max_data_bytes;
}

}  // namespace

Result<std::array<std::uint8_t, header_bytes>> header(std::uint32_t sample_rate, std::uint16_t channels,
                                                      std::uint64_t frames) {
  if (!fits(frames, channels)) return fail(too_long);
  return assets::f32_fact_header(sample_rate, channels, frames);
}

// ---- Writer.

WavWriter::WavWriter(int fd, std::filesystem::path path, std::uint32_t sample_rate, std::uint16_t channels)
    : fd_(fd), path_(std::move(path)), sample_rate_(sample_rate), channels_(channels) {
  // `put` keeps the buffer within this capacity, so appending to it does not reallocate.
  buffer_.reserve(buffer_bytes);
}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      scratch_(std::move(other.scratch_)),
      frames_(other.frames_),
      since_patch_(other.since_patch_),
      sample_rate_(other.sample_rate_),
      channels_(other.channels_) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this == &other) return *this;
  // The take held so far is flushed and closed as the destructor would do it, before its
  // descriptor is overwritten.
  if (fd_ >= 0) {
    (void)write_out();
    close_file();
  }
  fd_ = std::exchange(other.fd_, -1);
  path_ = std::move(other.path_);
  buffer_ = std::move(other.buffer_);
  scratch_ = std::move(other.scratch_);
  frames_ = other.frames_;
  since_patch_ = other.since_patch_;
  sample_rate_ = other.sample_rate_;
  channels_ = other.channels_;
  return *this;
}

WavWriter::~WavWriter() {
  if (fd_ < 0) return;
  (void)write_out();
  close_file();
}

// Drops whatever is still buffered, so callers that want those bytes flush first. Setting -1 turns
// the later destructor into a no-op.
void WavWriter::close_file() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

std::string WavWriter::failed(const char* operation, const std::string& text) const {
  return message(operation, path_, text);
}

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, std::uint32_t sample_rate,
                                    std::uint16_t channels) {
  // Zero channels would also make `write_frames` divide by zero.
  if ((channels != 1 && channels != 2) || sample_rate == 0) {
    return fail("WAV takes need 1 or 2 channels and a sample rate.");
  }
  // `O_EXCL` makes the open fail when the name exists, even as a dangling link, so an earlier take
  // is not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(message("Create", path, last_error()));
  WavWriter writer(fd, path, sample_rate, channels);
  if (auto h = writer.write_header(); !h) return std::unexpected(std::move(h).error());
  return writer;
}

Result<WavWriter> WavWriter::replace(const std::filesystem::path& path, std::uint32_t sample_rate,
                                     std::uint16_t channels) {
  if ((channels != 1 && channels != 2) || sample_rate == 0) {
    return fail("WAV takes need 1 or 2 channels and a sample rate.");
  }
  // Not blocking, so that a FIFO named here is refused rather than waited on;
  // a link is not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return fail(message("Replace", path, last_error()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(message("Replace", path, "not a regular file"));
  }
  // Emptying waits until the file is known to be regular, which is why the open does not ask for
  // truncation. Blocking mode is then restored for the writes.
  if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    // The text is taken before `close`, which may change `errno`.
    const std::string why = last_error();
    ::close(fd);
    return fail(message("Replace", path, why));
  }
  WavWriter writer(fd, path, sample_rate, channels);
  if (auto h = writer.write_header(); !h) return std::unexpected(std::move(h).error());
  return writer;
}

Result<void> WavWriter::write_out() {
  if (buffer_.empty()) return {};
  auto done = write_all(fd_, buffer_.data(), buffer_.size());
  // Like a buffered stream, what was handed to the system is gone from the buffer either way.
  buffer_.clear();
  return done;
}

Result<void> WavWriter::put(std::span<const std::uint8_t> bytes) {
  // Bytes that do not fit push the older ones out first, which keeps the file in order. A span of
  // `buffer_bytes` or more then meets an empty buffer and goes straight to the file.
  if (bytes.size() > buffer_bytes - buffer_.size()) {
    if (auto w = write_out(); !w) return w;
  }
  if (bytes.size() >= buffer_bytes) return write_all(fd_, bytes.data(), bytes.size());
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> WavWriter::write_header() {
  auto h = header(sample_rate_, channels_, frames_);
  if (!h) return std::unexpected(std::move(h).error());
  return put(*h);
}

Result<void> WavWriter::write_frames(std::span<const float> samples) {
  if (samples.size() % channels_ != 0) return fail("WAV write is not a whole number of frames.");
  const std::uint64_t added = samples.size() / channels_;
  // The first test guards the addition inside the second. Both run before any byte is buffered, so
  // a refused block leaves the take unchanged.
  if (added > ~std::uint64_t{0} - frames_ || !fits(frames_ + added, channels_)) return fail(too_long);
  scratch_.resize(samples.size() * sizeof(float));
  std::memcpy(scratch_.data(), samples.data(), scratch_.size());
  // The counts rise after `put` succeeds, though the samples may still sit in the buffer.
  if (auto w = put(scratch_); !w) return fail(failed("Write", w.error()));
  frames_ += added;
  since_patch_ += added;
  // With 512-frame blocks at 48,000 Hz the 94th block brings the count to 48,128 and triggers the
  // patch.
  if (since_patch_ >= sample_rate_) return patch();
  return {};
}

Result<void> WavWriter::patch() {
  // The samples go out before the seek, because the header passes through the same buffer and
  // would otherwise follow them to the wrong place. It also means that the new header counts
  // frames already handed to the system.
  if (auto w = write_out(); !w) return fail(failed("Write", w.error()));
  if (auto s = seek(fd_, 0, SEEK_SET); !s) return fail(failed("Write", s.error()));
  if (auto h = write_header(); !h) return h;
  if (auto w = write_out(); !w) return fail(failed("Write", w.error()));
  // Returns to the end so that the next samples are appended rather than written over the first
  // ones.
  if (auto s = seek(fd_, 0, SEEK_END); !s) return fail(failed("Write", s.error()));
  since_patch_ = 0;
  return {};
}

Result<void> WavWriter::truncate(std::uint64_t frames) {
  if (frames >= frames_) return {};
  // Buffered samples have to reach the file before the cut, or they would be appended after it
  // later.
  if (auto w = write_out(); !w) return fail(failed("Truncate", w.error()));
  // Keeping 100 stereo frames leaves 56 + 100 × 2 × 4 = 856 bytes. The `patch` below then moves
  // the write position to this new end.
  if (auto t = set_length(fd_, header_bytes + frames * channels_ * 4); !t) {
    return fail(failed("Truncate", t.error()));
  }
  frames_ = frames;
  return patch();
}

Result<std::uint64_t> WavWriter::finish() {
  // Closes the descriptor on every return path, so the writer is spent even when `finish` fails.
  struct Closer {
    WavWriter& w;
    ~Closer() { w.close_file(); }
  } closer{*this};
  if (auto p = patch(); !p) return std::unexpected(std::move(p).error());
  if (auto w = write_out(); !w) return fail(failed("Write", w.error()));
  // Comes after the patch, so the final header is forced out together with the samples.
  if (auto s = sync(fd_); !s) return fail(failed("Sync", s.error()));
  return frames_;
}

Result<std::uint64_t> WavWriter::salvage() {
  struct Closer {
    WavWriter& w;
    ~Closer() { w.close_file(); }
  } closer{*this};
  // The file's length decides what is kept, so buffered bytes are dropped and `frames_` is not
  // consulted.
  buffer_.clear();
  auto length = file_length(fd_);
  if (!length) return fail(failed("Salvage", length.error()));
  const std::uint64_t frame_bytes = std::uint64_t{channels_} * 4;
  // A write may have stopped inside a frame, and the division drops that part. A stereo file of
  // 1,061 bytes holds (1,061 - 56) / 8 = 125 whole frames and is cut to 1,056 bytes.
  const std::uint64_t kept = *length < header_bytes ? 0 : (*length - header_bytes) / frame_bytes;
  auto h = header(sample_rate_, channels_, kept);
  if (!h) return std::unexpected(std::move(h).error());
  if (auto t = set_length(fd_, header_bytes + kept * frame_bytes); !t) return fail(failed("Salvage", t.error()));
  if (auto s = seek(fd_, 0, SEEK_SET); !s) return fail(failed("Salvage", s.error()));
  // Written directly rather than through `put`, so nothing is left in the buffer when the closer
  // runs.
  if (auto w = write_all(fd_, h->data(), h->size()); !w) return fail(failed("Salvage", w.error()));
  if (auto s = sync(fd_); !s) return fail(failed("Salvage", s.error()));
  frames_ = kept;
  return kept;
}

// ---- Recovery and reading.

Result<std::optional<RecoveredWav>> recover(const std::filesystem::path& partial,
                                            const std::filesystem::path& final_path) {
  const auto exists = [&] {
    std::error_code ec;
    // `symlink_status` does not follow links, so a dangling link counts as taken. So does a path
    // whose status cannot be read, since its type is then not `not_found`.
    return std::filesystem::symlink_status(final_path, ec).type() != std::filesystem::file_type::not_found;
  };
  const auto taken = [&] { return fail(final_path.string() + " already exists."); };
  const auto recover_failed = [&](const std::string& text) { return fail(message("Recover", partial, text)); };
  // An early refusal that leaves the partial file untouched; the move at the end checks again, in
  // case the name appears meanwhile.
  if (exists()) return taken();

  const int fd = ::open(partial.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return recover_failed(last_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto length = file_length(fd);
  if (!length) return recover_failed(length.error());
  std::array<std::uint8_t, header_bytes> h{};
  if (auto r = read_exact_at(fd, h.data(), h.size(), 0); !r) return recover_failed(r.error());

  const std::uint8_t* p = h.data();
  const std::uint16_t channels = le16(p + 22);
  const std::uint32_t sample_rate = le32(p + 24);
  // Accepts just the layout this writer produces: a 16-byte format chunk of 32-bit float samples,
  // then "fact" and "data" at fixed offsets. The size fields are not compared with the file, since
  // a crash can leave them behind its real length.
  const bool ours = std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WAVEfmt ", 8) == 0 &&
                    le32(p + 16) == 16 && le16(p + 20) == 3 && (channels == 1 || channels == 2) &&
                    sample_rate != 0 && le16(p + 34) == 32 && std::memcmp(p + 36, "fact", 4) == 0 &&
                    std::memcmp(p + 48, "data", 4) == 0;
  if (!ours) return fail(partial.string() + " is not a VORN take.");

  const std::uint64_t frame_bytes = std::uint64_t{channels} * 4;
  const std::uint64_t on_disk = *length < header_bytes ? 0 : (*length - header_bytes) / frame_bytes;
  // The smaller count wins. If the header says 96,000 frames, a file holding 100,000 is cut to
  // 96,000, and one holding 90,000 keeps 90,000.
  std::uint64_t kept = std::min(on_disk, std::uint64_t{le32(p + 52)} / frame_bytes);
  // A data size near 2^32 counts more frames than a header can carry.
  kept = std::min(kept, max_data_bytes / frame_bytes);
  // Returns before the first change to the file.
  if (kept == 0) return std::optional<RecoveredWav>{};

  if (auto t = set_length(fd, header_bytes + kept * frame_bytes); !t) return recover_failed(t.error());
  const auto repaired = assets::f32_fact_header(sample_rate, channels, kept);
  if (::pwrite(fd, repaired.data(), repaired.size(), 0) != static_cast<ssize_t>(repaired.size())) {
    return recover_failed(last_error());
  }
  // The repaired contents are forced out before the move, so the final name does not appear on a
  // file still waiting to be synchronised.
  if (auto s = sync(fd); !s) return recover_failed(s.error());
  if (auto moved = vorn_base::move_no_replace(partial, final_path); !moved) {
    // Another file took the name after the first check, which gives the same sentence as that
    // check.
    if (vorn_base::already_exists(moved.error())) return taken();
    return recover_failed(vorn_base::os_error_text(moved.error().error));
  }
  return std::optional<RecoveredWav>{RecoveredWav{kept, sample_rate, channels}};
}

Result<assets::Wav> read_wav(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(message("Open", path, last_error()));
  if (static_cast<std::uint64_t>(st.st_size) > assets::max_file_bytes) return fail("WAV file is larger than 2 GB.");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(message("Read", path, last_error()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Measured again through the descriptor, because the path may have been replaced or the file may
  // have grown since `stat`. This size is the one the reader gets.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(message("Read", path, last_error()));
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  if (size > assets::max_file_bytes) return fail("WAV file is larger than 2 GB.");
  // The data chunk is read through a small buffer straight into the
  // samples, the same conversion as over the whole file in memory without
  // a second copy of a take as large as the take.
  auto wav = assets::read(assets::FileSource(fd, size));
  if (!wav) {
    // Saved first, before the string work below can disturb `errno`.
    const int error = errno;
    // This prefix marks a failed read, which is reported with the path and the system's text.
    // Other messages from the reader pass through unchanged.
    if (wav.error().message.starts_with("cannot read: ")) {
      return fail(message("Read", path, vorn_base::os_error_text(error)));
    }
    return fail(wav.error().message);
  }
  // Moves the decoded samples out of the result instead of copying them.
  return std::move(*wav);
}

}  // namespace vorn_native_audio::audio_input::wav
