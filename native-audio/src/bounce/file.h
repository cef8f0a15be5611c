// The output of every export writer (WAV, AIFF, FLAC, MP3, MP4): one open
// file, and one 1 MiB write buffer in front of it, so a writer that hands over
// a few kilobytes per rendered chunk still makes few large system calls.
//
// `File` owns a descriptor and closes it when dropped. `BufferedFile` takes a
// `File`, buffers writes, can seek (flushing first), and gives the `File`
// back with everything written, so a writer can rewrite its header in place
// (`File::write_at`) and hand the file on to be flushed and renamed.
//
// Errors are the system's own description as `vorn_base::os_error_text`
// gives it ("No space left on device (os error 28)"). After a failed write,
// flush or seek a `BufferedFile` keeps answering that same error: bytes the
// file refused are never followed by later ones.
//
// One thread at a time; blocking I/O, never real-time code. Only the
// constructor of `BufferedFile` allocates (the buffer).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/result.h"

namespace vorn_native_audio::bounce {

class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Creates `path`, which must not exist (a link there is refused too), with
  // `flags` (O_WRONLY or O_RDWR) and `mode` before the process's mask. The
  // error is the errno, so a caller can tell a taken name (EEXIST) apart.
  static std::expected<File, int> create_new(const std::filesystem::path& path, int flags, mode_t mode = 0666);

  int fd() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // All of `bytes` at the current position, which moves past them.
  vorn_base::Result<void> write_all(std::span<const std::uint8_t> bytes);
  // All of `bytes` at `offset`; the current position stays where it was.
  vorn_base::Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Moves the current position; gives the new one.
  vorn_base::Result<std::uint64_t> seek(std::uint64_t offset);
  vorn_base::Result<std::uint64_t> seek_end();
  // The file's data and metadata to the storage device (fsync).
  vorn_base::Result<void> sync();
  // Closes now, reporting what close says; the File is empty afterwards.
  vorn_base::Result<void> close();

 private:
  int fd_ = -1;
};

class BufferedFile {
 public:
  static constexpr std::size_t buffer_bytes = std::size_t{1} << 20;

  // The position starts where the file's own position is.
  explicit BufferedFile(File file);
  BufferedFile(BufferedFile&&) noexcept = default;
  BufferedFile& operator=(BufferedFile&&) noexcept = default;

  // Appends at the position; bytes reach the file when the buffer is full
  // (a piece of a buffer's size or more, with the buffer empty, goes straight
  // through).
  vorn_base::Result<void> write(std::span<const std::uint8_t> bytes);
  vorn_base::Result<void> write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Hands the buffered bytes to the file.
  vorn_base::Result<void> flush();
  // Flushes, then moves the position to `offset`.
  vorn_base::Result<void> seek(std::uint64_t offset);
  // Where the next written byte goes.
  std::uint64_t position() const noexcept { return start_ + used_; }
  // Flushes and gives the file back, positioned after the last byte written.
  vorn_base::Result<File> take() &&;

 private:
  vorn_base::Result<void> failure() const;

  File file_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t start_ = 0;  // the file position of the buffer's first byte
  int error_ = 0;            // the first failure, answered again
};

}  // namespace vorn_native_audio::bounce
