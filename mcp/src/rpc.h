// The wire: one JSON-RPC 2.0 message per line on standard input and output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/json.h"

namespace vorn_mcp::rpc {

using vorn_base::json::Value;

// Storage for the reader's line. Blocks of 2 MiB or more are mapped on their
// own, aligned and marked for huge pages, so that landing a long line walks
// few page tables; smaller ones come from the heap.
void* map_line_storage(std::size_t bytes);
void unmap_line_storage(void* at, std::size_t bytes) noexcept;

template <typename T>
struct LineStorage {
  using value_type = T;
  LineStorage() = default;
  template <typename U>
  LineStorage(const LineStorage<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(map_line_storage(n * sizeof(T))); }
  void deallocate(T* at, std::size_t n) noexcept { unmap_line_storage(at, n * sizeof(T)); }
  friend bool operator==(const LineStorage&, const LineStorage&) noexcept { return true; }
};

// A byte stream read through a buffer. `fill` reads into the given space and
// gives the count (0 at the end), or -1 with the errno in `error`.
class BufferedReader {
 public:
  using Fill = std::function<long(char* into, std::size_t space, int& error)>;
  BufferedReader(Fill fill, std::size_t capacity);
  static BufferedReader from_fd(int fd, std::size_t capacity = 65536);

  // The buffered bytes, filling from the stream when none are left; empty at
  // the end of input. Gives the errno of a failed read (never EINTR).
  std::variant<std::string_view, int> available();
  void consume(std::size_t count);

 private:
  friend struct LineReader;
  // Reads from the stream straight into `into`, up to the buffer's capacity,
  // while nothing is buffered; -1 with the errno in `error` (never EINTR).
  long fill_into(char* into, int& error);
  // Hands bytes read past a line back, in front of the (empty) buffer.
  void unread(std::string_view bytes);

  Fill fill_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // The last line read, kept so a long line's storage is not mapped afresh
  // for each one.
  std::basic_string<char, std::char_traits<char>, LineStorage<char>> line_;
};

// The text lives in the reader and stays valid until its next read.
struct Line {
  std::string_view text;
};
struct TooLong {
  std::uint64_t bytes;
};
struct NotUtf8 {};
struct End {};
struct Failed {
  int error;  // errno
};
using LineRead = std::variant<Line, TooLong, NotUtf8, End, Failed>;

// One line, bounded: a line of more than `limit` bytes (a trailing carriage
// return counted) is consumed whole but never held. A line longer than the
// buffer is read from the stream straight into its own storage.
LineRead read_line(BufferedReader& reader, std::uint64_t limit);

// The one writer of outgoing messages, shared by every thread that sends.
class Out {
 public:
  // Writes the whole text or fails; errors are dropped by `send`.
  using Sink = std::function<bool(std::string_view)>;
  static std::shared_ptr<Out> make(Sink sink);
  static std::shared_ptr<Out> make_fd(int fd);

  // One message as one compact line; never fails towards the caller.
  void send(const Value& message);

 private:
  explicit Out(Sink sink) : sink_(std::move(sink)) {}
  std::mutex lock_;
  Sink sink_;
};

Value response(const Value& id, Value result);
Value error(const Value& id, std::int64_t code, std::string_view message);
Value notification(std::string_view method, Value params);

// Newest first.
inline constexpr std::array<std::string_view, 4> supported_versions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

std::string_view negotiate(std::optional<std::string_view> requested);

}  // namespace vorn_mcp::rpc
