// The byte ends the container works between. The reader takes a positioned
// `Source` (its size, and reads at absolute positions), so it never depends on
// a shared file position; the writer writes into a `Sink` that takes a whole
// piece or fails, and reads streamed bodies through a sequential `Reader`.
// Failures are the system's message text. None of these is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vorn_file::container::io {

using Failure = std::string;  // the system's message

class Source {
 public:
  virtual ~Source() = default;
  virtual std::expected<std::uint64_t, Failure> size() = 0;
  // Reads up to `count` bytes at `position`; fewer only at the end.
  virtual std::expected<std::size_t, Failure> read_at(std::uint64_t position, char* out, std::size_t count) = 0;
};

// Owns the descriptor and closes it when dropped.
class FdSource final : public Source {
 public:
  explicit FdSource(int fd) noexcept : fd_(fd) {}
  static std::expected<std::unique_ptr<FdSource>, Failure> open(const std::filesystem::path& path);
  ~FdSource() override;
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  std::expected<std::uint64_t, Failure> size() override;
  std::expected<std::size_t, Failure> read_at(std::uint64_t position, char* out, std::size_t count) override;

 private:
  int fd_;
};

// Over bytes the caller keeps alive (tests and fuzzing).
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) noexcept : bytes_(bytes) {}
  std::expected<std::uint64_t, Failure> size() override { return bytes_.size(); }
  std::expected<std::size_t, Failure> read_at(std::uint64_t position, char* out, std::size_t count) override;

 private:
  std::string_view bytes_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::expected<void, Failure> write(std::string_view bytes) = 0;
};

class MemorySink final : public Sink {
 public:
  explicit MemorySink(std::string& out) noexcept : out_(out) {}
  std::expected<void, Failure> write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

// Writes to a descriptor the caller owns.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) noexcept : fd_(fd) {}
  std::expected<void, Failure> write(std::string_view bytes) override;

 private:
  int fd_;
};

// Takes everything: `verify` reads assets only for their digests.
class DiscardSink final : public Sink {
 public:
  std::expected<void, Failure> write(std::string_view) override { return {}; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to `count` bytes; 0 at the end. Interrupted reads are retried inside.
  virtual std::expected<std::size_t, Failure> read(char* out, std::size_t count) = 0;
};

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) noexcept : fd_(fd) {}
  static std::expected<std::unique_ptr<FdReader>, Failure> open(const std::filesystem::path& path);
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;
  std::expected<std::size_t, Failure> read(char* out, std::size_t count) override;

 private:
  int fd_;
};

class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, Failure> read(char* out, std::size_t count) override;

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

}  // namespace vorn_file::container::io
