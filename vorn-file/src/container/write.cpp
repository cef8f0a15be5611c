/*
 * Writes a ZIP front to back: for each item a local header and its body, then the directory, then
 * the end record. The public calls differ only in two choices, document rules or plain ones and a
 * given sink or a file on disk; all of them end in `write_archive`. Headers carry the size and CRC
 * before the body is written, so a streamed body must be measured first, as `file_stream` does,
 * and `copy_stream` then checks that the second reading gives the same.
 */
#include "vorn-file/src/container/write.h"

#include <zlib.h>

#include <optional>
#include <set>
#include <vector>

#include "base/src/atomic_write.h"
#include "base/src/no_follow.h"
#include "instrument/src/library/write.h"
#include "vorn-file/src/limits.h"

namespace vorn_file::container::write {
namespace {

constexpr std::string_view too_large = "does not fit: a VORN file holds at most 4 GiB. Remove some takes and save again";
constexpr std::string_view changed = "changed while the file was being written; save again";

// Low byte first, and anything above 16 bits is dropped: 0x0314 becomes 14 03.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The fields both headers share, from "version needed" to the name length.
void common(std::string& out, std::string_view name, std::uint32_t size, std::uint32_t crc) {
  put16(out, 20);      // version needed: 2.0
  put16(out, 0x0800);  // names are UTF-8
  put16(out, 0);       // stored
  put16(out, 0);       // 00:00
  // A DOS date is years since 1980 shifted by 9, month shifted by 5, and day: 0 + 32 + 1 = 0x21.
  put16(out, 0x0021);  // 1980-01-01
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  put16(out, static_cast<std::uint32_t>(name.size()));
  put16(out, 0);  // no extra field
}

std::string local_header(std::string_view name, std::uint32_t size, std::uint32_t crc) {
  std::string out;
  out.reserve(local_header_bytes + name.size());
  put32(out, 0x04034B50);
  common(out, name, size, crc);
  out.append(name);
  return out;
}

void central_header(std::string& out, std::string_view name, std::uint32_t size, std::uint32_t crc,
                    std::uint32_t offset) {
  put32(out, 0x02014B50);
  put16(out, 0x0314);  // made by Unix, 2.0
  common(out, name, size, crc);
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  // The upper half, 0x81A4, is the Unix mode 100644 in octal. The reader's `check_kind` takes its
  // file type from there.
  put32(out, 0x81A40000u);  // a regular file, 0644
  put32(out, offset);
  out.append(name);
}

// Copies until the reader gives 0 bytes, then compares the size and CRC with what the local header
// already says. The header cannot be corrected afterwards, so any difference fails the whole
// write.
Result<> copy_stream(std::string_view name, io::Reader& reader, io::Sink& out, std::uint64_t size,
                     std::uint32_t crc) {
  std::vector<char> buffer(copy_buffer_bytes);
  std::uint64_t count = 0;
  std::uint32_t running = 0;
  while (true) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(Error::io(name, n.error()));
    if (*n == 0) {
      if (running != crc || count != size) return std::unexpected(Error::io(name, changed));
      return {};
    }
    count += *n;
    // Tested before the piece is written, so a file that has grown never puts more than `size`
    // bytes into the sink.
    if (count > size) return std::unexpected(Error::io(name, changed));
    const std::string_view piece(buffer.data(), *n);
    running = write::crc32(piece, running);
    if (auto w = out.write(piece); !w) return std::unexpected(Error::io(name, w.error()));
  }
}

// What the directory needs to know about an entry, kept until all bodies are written. `name` is a
// view into the caller's items, which must stay in place until the call returns.
struct Written {
  std::string_view name;
  std::uint32_t size;
  std::uint32_t crc;
  std::uint32_t offset;
};

// Checks each item just before writing it, so an item refused late leaves the earlier ones in the
// sink. Returns the archive's full length.
Result<std::uint64_t> write_archive(io::Sink& out, std::span<const Item> items, bool document) {
  if (document && (items.empty() || items.front().name != "mimetype"))
    return std::unexpected(Error::refused("archive", "must begin with its mimetype entry"));
  if (items.size() > limits::max_entries)
    return std::unexpected(Error::refused("archive", "would hold " + std::to_string(items.size()) +
                                                         " entries; at most " + std::to_string(limits::max_entries) +
                                                         " fit"));
  std::uint64_t offset = 0;
  std::set<std::string> used;
  std::vector<Written> written;
  written.reserve(items.size());
  for (const Item& item : items) {
    // Exactly one of the two pointers is set. Bytes in memory are measured here, while a stream
    // brings its own numbers.
    const Stream* stream = std::get_if<Stream>(&item.body);
    const std::string* bytes = std::get_if<std::string>(&item.body);
    const std::uint64_t size = stream ? stream->size : bytes->size();
    const std::uint32_t crc = stream ? stream->crc : write::crc32(*bytes);
    // Stays empty when the name is not allowed. Documents have a cap for each name; other archives
    // take any plain name up to the limit for the whole ZIP.
    std::optional<std::uint64_t> cap;
    if (document)
      cap = limits::cap(item.name);
    else if (limits::plain_name(item.name))
      cap = limits::zip_max;
    if (!cap) return std::unexpected(Error::refused(item.name, "is not a name a VORN file holds"));
    if (size > *cap)
      return std::unexpected(Error::refused(
          item.name, "is " + std::to_string(size) + " bytes; at most " + std::to_string(*cap) + " fit"));
    // Names that differ only in ASCII case collide, the same rule the reader applies.
    if (!used.insert(limits::lower_ascii(item.name)).second)
      return std::unexpected(Error::refused(item.name, "appears twice"));
    const std::string header = local_header(item.name, static_cast<std::uint32_t>(size), crc);
    // Comes before the header is written, so an item that does not fit adds nothing to the sink.
    if (offset + header.size() + size > limits::zip_max) return std::unexpected(Error::refused(item.name, too_large));
    if (auto w = out.write(header); !w) return std::unexpected(Error::io(item.name, w.error()));
    if (bytes) {
      if (auto w = out.write(*bytes); !w) return std::unexpected(Error::io(item.name, w.error()));
    } else {
      auto reader = stream->open();
      if (!reader) return std::unexpected(Error::io(item.name, reader.error()));
      if (auto copied = copy_stream(item.name, **reader, out, size, crc); !copied)
        return std::unexpected(std::move(copied).error());
    }
    written.push_back({item.name, static_cast<std::uint32_t>(size), crc, static_cast<std::uint32_t>(offset)});
    // Where the next local header begins. A "mimetype" item with 20 bytes at offset 0 takes 30 + 8
    // + 20, so the next one is at 58. This holds for streams because `copy_stream` succeeds only
    // after exactly `size` bytes.
    offset += header.size() + size;
  }
  std::string directory;
  for (const Written& w : written) central_header(directory, w.name, w.size, w.crc, w.offset);
  if (offset + directory.size() + end_record_bytes > limits::zip_max)
    return std::unexpected(Error::refused("archive", too_large));
  const auto count = static_cast<std::uint32_t>(written.size());
  // In order: signature, two disk numbers, the entry count twice, the directory's size and start,
  // and an empty comment, 22 bytes in all. The size must be taken before `end` is appended to
  // `directory`.
  std::string end;
  put32(end, 0x06054B50);
  put16(end, 0);
  put16(end, 0);
  put16(end, count);
  put16(end, count);
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(offset));
  put16(end, 0);
  directory.append(end);
  if (auto w = out.write(directory); !w) return std::unexpected(Error::io("archive", w.error()));
  return offset + directory.size();
}

// Pieces go to base's atomic write; a put cannot fail on its own (base keeps
// the first write error and reports it when the producer is done).
class PutSink final : public io::Sink {
 public:
  explicit PutSink(const vorn_base::PutBytes& put) : put_(put) {}
  std::expected<void, io::Failure> write(std::string_view bytes) override {
    put_(bytes);
    return {};
  }

 private:
  // Borrowed, so the sink must not outlive the producer call that received `put`.
  const vorn_base::PutBytes& put_;
};

// ".{name}.vorn-{pid}-{n}.tmp"
constexpr vorn_base::TemporaryPattern save_temporaries{".vorn-", ".tmp"};

// Runs `write_archive` as the producer of an atomic write. Returning false from the producer
// abandons the save, so a refused item or a changed stream never replaces the target.
Result<std::uint64_t> save(const std::filesystem::path& target, std::span<const Item> items, bool document) {
  // What a save killed before its rename left in this folder goes first.
  vorn_base::clear_stale_temporaries(target.parent_path(), save_temporaries);
  vorn_base::AtomicWriteOptions options;
  // Must keep the prefix and suffix in `save_temporaries`, or the clearing above would not
  // recognise what a killed save left.
  options.temp = target.parent_path() / ("." + target.filename().string() + ".vorn-" +
                                         vorn_instrument::library::unique() + ".tmp");
  options.exclusive = true;
  // Empty until the producer has run, which it may not do if the save fails earlier.
  std::optional<Result<std::uint64_t>> outcome;
  auto saved = vorn_base::write_file_atomically_or_abandon(
      target,
      [&](const vorn_base::PutBytes& put) {
        PutSink sink(put);
        outcome = write_archive(sink, items, document);
        return outcome->has_value();
      },
      options);
  // Looked at before `saved`, so the user reads why the archive failed and not merely that the
  // save was abandoned.
  if (outcome && !*outcome) return *std::move(outcome);
  if (!saved) return std::unexpected(Error::io(target.string(), saved.error().sentence()));
  return *std::move(outcome);
}

}  // namespace

// Uses `crc32_z` because its length is a `size_t`; zlib's plain `crc32` takes an `unsigned int`,
// which could cut a long length short.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) noexcept {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

// Reads the whole file once for its size and CRC, without keeping the content.
std::expected<Stream, io::Failure> file_stream(const std::filesystem::path& path) {
  auto reader = io::FdReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  std::vector<char> buffer(copy_buffer_bytes);
  Stream stream;
  while (true) {
    auto n = (*reader)->read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    stream.size += *n;
    stream.crc = crc32(std::string_view(buffer.data(), *n), stream.crc);
  }
  // Holds its own copy of `path`, since the stream is opened after this function has returned. The
  // file may change in between, which `copy_stream` detects.
  stream.open = [path]() -> std::expected<std::unique_ptr<io::Reader>, io::Failure> {
    auto again = io::FdReader::open(path);
    if (!again) return std::unexpected(again.error());
    return std::unique_ptr<io::Reader>(std::move(*again));
  };
  return stream;
}

Result<std::uint64_t> write(io::Sink& out, std::span<const Item> items) { return write_archive(out, items, true); }
// Needs no "mimetype" and no document names, but the entry limit, the duplicate check and the
// total size still apply.
Result<std::uint64_t> write_zip(io::Sink& out, std::span<const Item> items) {
  return write_archive(out, items, false);
}
Result<std::uint64_t> write_file(const std::filesystem::path& target, std::span<const Item> items) {
  return save(target, items, true);
}
Result<std::uint64_t> write_zip_file(const std::filesystem::path& target, std::span<const Item> items) {
  return save(target, items, false);
}

}  // namespace vorn_file::container::write
