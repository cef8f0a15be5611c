// The stored-ZIP writer. One layout only: every entry stored, UTF-8 names,
// no extra fields, comments, descriptors or ZIP64, every time 1980-01-01
// 00:00 and every mode -rw-r--r--, so the same items always give the same
// bytes. `write` adds the document rules (mimetype first, each name's cap);
// `write_zip` is the same writer for other archives (plain names, 4 GiB).
//
// Writing is strictly sequential and never seeks. Streamed bodies pass
// through one 64 KiB buffer and are checked against the size and CRC-32
// measured before; what a failed call wrote stays in the sink, so callers
// save through `write_file`, which never leaves a part under the final name.
// Blocking I/O, any thread but a real-time one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vorn-file/src/container/io.h"
#include "vorn-file/src/error.h"

namespace vorn_file::container::write {

inline constexpr std::size_t local_header_bytes = 30;
inline constexpr std::size_t central_header_bytes = 46;
inline constexpr std::size_t end_record_bytes = 22;
inline constexpr std::size_t copy_buffer_bytes = 65536;

// The ZIP CRC-32 (zlib's): `crc32(crc32(a), b)` is the CRC of a then b.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0) noexcept;

using Open = std::function<std::expected<std::unique_ptr<io::Reader>, io::Failure>()>;

// A body read from elsewhere, measured beforehand; opened once, right after
// its local header is written.
struct Stream {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  Open open;
};

struct Item {
  std::string name;  // written as its bytes, in its own spelling
  std::variant<std::string, Stream> body;
};

// Measures a file and gives the stream that reads it again.
std::expected<Stream, io::Failure> file_stream(const std::filesystem::path& path);

// The total number of bytes written.
Result<std::uint64_t> write(io::Sink& out, std::span<const Item> items);
Result<std::uint64_t> write_zip(io::Sink& out, std::span<const Item> items);

// The same into a file, through base's atomic write: a temporary
// ".{name}.vorn-{unique}.tmp" beside it, flushed, renamed over it, then the
// folder flushed. On any failure the old file stays and no temporary is left.
Result<std::uint64_t> write_file(const std::filesystem::path& target, std::span<const Item> items);
Result<std::uint64_t> write_zip_file(const std::filesystem::path& target, std::span<const Item> items);

}  // namespace vorn_file::container::write
