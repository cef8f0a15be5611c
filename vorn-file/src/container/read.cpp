/*
 * Opens a ZIP from its end backwards: `Archive::open` finds the end record in the tail, loads the
 * directory it points to, and hands that to `read_directory`, which turns it into checked `Entry`
 * values. Directory fields are checked first, then each local header, then the byte ranges against
 * each other. An `Archive` exists only once all of that has passed, so `entry`, `copy` and `read`
 * rely on its positions without checking them again. Contents are not read while opening; their
 * CRC is compared later, in `copy`, which `read` also goes through.
 */
#include "vorn-file/src/container/read.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/src/unicode.h"
#include "vorn-file/src/container/write.h"
#include "vorn-file/src/hash.h"
#include "vorn-file/src/limits.h"

namespace vorn_file::container::read {
namespace {

constexpr std::string_view damaged_directory = "has a damaged directory";
constexpr std::string_view zip64 = "uses ZIP64, which VORN files never need";

std::unexpected<Error> refuse(std::string_view subject, std::string_view reason) {
  return std::unexpected(Error::refused(subject, reason));
}

// Little-endian, as ZIP stores numbers: bytes 50 4B give 0x4B50. The cast to an unsigned byte
// comes first, because a negative `char` would otherwise fill the upper bits with ones. The caller
// makes sure that `at + 1` lies inside `bytes`.
std::uint32_t u16_at(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8;
}
std::uint32_t u32_at(std::string_view bytes, std::size_t at) { return u16_at(bytes, at) | u16_at(bytes, at + 2) << 16; }

std::unexpected<Error> not_a_vorn_file() { return refuse("archive", "is not a VORN file (no ZIP directory at its end)"); }

// Exactly `count` bytes at `position`; the caller has bounded `count`.
Result<std::string> read_at(io::Source& source, std::uint64_t position, std::size_t count) {
  std::string bytes(count, '\0');
  auto n = source.read_at(position, bytes.data(), count);
  if (!n) return std::unexpected(Error::io("archive", n.error()));
  if (*n != count) return refuse("archive", "ends early");
  return bytes;
}

// Walks the records of an extra field: a 2-byte id, a 2-byte size, then that many bytes. The
// records must fill the field exactly. In a field of 9 bytes a size of 5 ends at 9 and passes,
// while a size of 6 is damaged. Used for the directory's extra field and for the local header's
// own.
Result<> check_extra(std::string_view subject, std::string_view extra) {
  std::size_t at = 0;
  while (at < extra.size()) {
    if (extra.size() - at < 4) return refuse(subject, "has a damaged extra field");
    const std::uint32_t id = u16_at(extra, at);
    const std::uint32_t size = u16_at(extra, at + 2);
    if (id == 0x0001) return refuse(subject, zip64);
    if (extra.size() - at - 4 < size) return refuse(subject, "has a damaged extra field");
    at += 4 + size;
  }
  return {};
}

// Needs a name that is not empty, since it looks at the front and back characters; `usable_name`
// has run before it.
Result<> check_name(std::string_view name) {
  if (name.find('\\') != std::string_view::npos) return refuse(name, "has a backslash in its name");
  if (name.front() == '/' || (name.size() > 1 && name[1] == ':')) return refuse(name, "has an absolute path");
  // Compares whole path parts, the last one included, so "a/../b" is refused here while "a..b"
  // gets through this loop.
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    if (name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
      return refuse(name, "has '..' in its path");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (name.back() == '/') return refuse(name, "is a folder entry");
  if (!limits::cap(name)) return refuse(name, "is not a name a VORN file holds");
  return {};
}

// A high byte of 3 in `made_by` means Unix, where the upper half of `attributes` holds the file
// mode. The writer's 0x81A40000 gives 0x81A4 & 0xF000 = 0x8000, a regular file. A type of 0 is
// accepted as not stated. The folder bit 0x10 is tested whatever system made the entry.
Result<> check_kind(std::string_view name, std::uint32_t made_by, std::uint32_t attributes) {
  const std::uint32_t type = (attributes >> 16) & 0xF000;
  if ((made_by >> 8) == 3 && type != 0 && type != 0x8000)
    return refuse(name, type == 0xA000 ? "is a symbolic link" : "is not a regular file");
  if (attributes & 0x10) return refuse(name, "is a folder entry");
  return {};
}

// Refuses empty names and control characters (below 0x20, and 0x7F to 0x9F). Later refusals quote
// the name to the user, so this comes before them.
bool usable_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t at = 0;
  while (at < name.size()) {
    const auto c = vorn_base::unicode::next_scalar(name, at);
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
  }
  return true;
}

// `limit` is where the directory starts; every local header and its content must end at or before
// it. The caller has bounded `count`, which sizes the reservation below. The first loop works on
// `directory` alone, so a bad directory is refused before any local header is read.
Result<std::vector<Entry>> read_directory(io::Source& source, std::string_view directory, std::uint64_t count,
                                          std::uint64_t limit) {
  if (count == 0 && !directory.empty()) return refuse("archive", damaged_directory);
  std::vector<Entry> entries;
  entries.reserve(count);
  std::set<std::string> seen;
  std::uint64_t total = 0;
  std::size_t c = 0;
  for (std::uint64_t i = 1; i <= count; ++i) {
    // `c` never passes the end, because each record is checked against what remains before `c`
    // moves on. The subtraction therefore cannot wrap.
    if (directory.size() - c < write::central_header_bytes || u32_at(directory, c) != 0x02014B50)
      return refuse("archive", damaged_directory);
    const std::string_view record = directory.substr(c);
    const std::uint32_t name_length = u16_at(record, 28);
    const std::uint32_t extra_length = u16_at(record, 30);
    const std::uint32_t comment_length = u16_at(record, 32);
    const std::size_t end = write::central_header_bytes + name_length + extra_length + comment_length;
    if (end > record.size()) return refuse("archive", damaged_directory);
    const std::string_view name = record.substr(write::central_header_bytes, name_length);
    // Stands for the entry in messages until its name has proved to be printable UTF-8.
    const std::string number = "entry " + std::to_string(i);
    if (!vorn_base::unicode::is_valid_utf8(name)) return refuse(number, "has a name that is not UTF-8");
    if (!usable_name(name)) return refuse(number, "has no usable name");
    const std::uint32_t made_by = u16_at(record, 4);
    const std::uint32_t needed = u16_at(record, 6);
    const std::uint32_t flags = u16_at(record, 8);
    const std::uint32_t method = u16_at(record, 10);
    const std::uint32_t crc = u32_at(record, 16);
    const std::uint32_t stored = u32_at(record, 20);
    const std::uint32_t plain = u32_at(record, 24);
    const std::uint32_t attributes = u32_at(record, 38);
    const std::uint32_t offset = u32_at(record, 42);
    if (flags & 0x2041) return refuse(name, "is encrypted");
    if (method != 0)
      return refuse(name, "is compressed (method " + std::to_string(method) + "); VORN files store every entry as it is");
    if (flags & 0x0008) return refuse(name, "uses a data descriptor, which VORN files never need");
    // All ones in a 32-bit field is ZIP's sign that the real value sits in a ZIP64 extra field.
    if (stored == 0xFFFFFFFFu || plain == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) return refuse(name, zip64);
    if (needed > 20) return refuse(name, "needs ZIP version " + std::to_string(needed) + "; VORN files need 2.0");
    if (auto ok = check_extra(name, record.substr(write::central_header_bytes + name_length, extra_length)); !ok)
      return std::unexpected(ok.error());
    if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
    if (auto ok = check_kind(name, made_by, attributes); !ok) return std::unexpected(ok.error());
    if (stored != plain) return refuse(name, "has two different sizes");
    // Holds a value here: `check_name` has already refused names without a cap.
    const std::uint64_t cap = *limits::cap(name);
    if (stored > cap)
      return refuse(name, "is " + std::to_string(stored) + " bytes; at most " + std::to_string(cap) + " are read");
    // Compared in ASCII lower case, so "Kit.json" and "kit.json" count as the same name.
    if (!seen.insert(limits::lower_ascii(name)).second) return refuse(name, "appears twice");
    total += stored;
    if (total > limits::zip_max) return refuse("archive", "holds more than 4 GiB");
    entries.push_back({std::string(name), stored, offset, 0, crc});
    c += end;
  }
  // Bytes left over after the last counted record are refused too.
  if (c != directory.size()) return refuse("archive", damaged_directory);

  // The content's start can only come from the local header, whose extra field may differ in
  // length from the directory's. For "mimetype" at offset 0 with no extra field it is 0 + 30 + 8 +
  // 0 = 38.
  for (Entry& entry : entries) {
    constexpr std::string_view damaged = "has a damaged header";
    if (entry.offset + write::local_header_bytes > limit) return refuse(entry.name, damaged);
    VORN_TRY(header, read_at(source, entry.offset, write::local_header_bytes));
    if (u32_at(header, 0) != 0x04034B50 || (u16_at(header, 6) & 0x0049) || u16_at(header, 8) != 0)
      return refuse(entry.name, damaged);
    const std::uint32_t name_length = u16_at(header, 26);
    const std::uint32_t extra_length = u16_at(header, 28);
    if (u32_at(header, 14) != entry.crc || u32_at(header, 18) != entry.size || u32_at(header, 22) != entry.size ||
        name_length != entry.name.size())
      return refuse(entry.name, damaged);
    const std::uint64_t start = entry.offset + write::local_header_bytes + name_length + extra_length;
    if (start + entry.size > limit) return refuse(entry.name, damaged);
    VORN_TRY(local, read_at(source, entry.offset + write::local_header_bytes, name_length + extra_length));
    if (std::string_view(local).substr(0, name_length) != entry.name) return refuse(entry.name, damaged);
    if (auto ok = check_extra(entry.name, std::string_view(local).substr(name_length)); !ok)
      return std::unexpected(ok.error());
    entry.start = start;
  }

  // Each range runs from the local header to the end of the content. Once sorted by start,
  // comparing neighbours is enough, since any overlap also shows between some pair of neighbours.
  // After a range of 0 to 58, an entry at 58 passes and one at 57 is refused.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string_view>> ranges;
  ranges.reserve(entries.size());
  for (const Entry& entry : entries) ranges.emplace_back(entry.offset, entry.start + entry.size, entry.name);
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (std::get<0>(ranges[i]) < std::get<1>(ranges[i - 1])) return refuse(std::get<2>(ranges[i]), "overlaps another entry");
  // "mimetype" must come first both in directory order and by position in the file. An empty
  // archive is refused here as well, and testing that first keeps `front()` off an empty vector.
  if (entries.empty() || entries.front().name != "mimetype" || std::get<2>(ranges.front()) != "mimetype")
    return refuse("archive", "does not begin with its mimetype entry");
  return entries;
}

}  // namespace

Result<Archive> Archive::open(std::unique_ptr<io::Source> source) {
  auto length = source->size();
  if (!length) return std::unexpected(Error::io("archive", length.error()));
  // Also keeps the starting value of `p` below from wrapping.
  if (*length < write::end_record_bytes) return not_a_vorn_file();
  // 65,557 is the 22-byte end record plus the longest comment its 16-bit length allows, 65,535.
  const std::uint64_t tail_length = std::min(*length, tail_bytes);
  const std::uint64_t tail_start = *length - tail_length;
  VORN_TRY(tail, read_at(*source, tail_start, tail_length));
  std::size_t p = tail.size() - write::end_record_bytes;
  // Searches backwards and accepts a signature only if its comment length reaches exactly to the
  // end of the file. The same four bytes inside a comment are thus passed over unless their length
  // happens to fit. Without a comment, the first position tried matches.
  for (;; --p) {
    if (u32_at(tail, p) == 0x06054B50 && p + write::end_record_bytes + u16_at(tail, p + 20) == tail.size()) break;
    if (p == 0) return not_a_vorn_file();
  }
  // A ZIP64 locator is 20 bytes long and sits directly before the end record.
  if (p >= 20 && u32_at(tail, p - 20) == 0x07064B50) return refuse("archive", zip64);
  const std::uint32_t this_disk = u16_at(tail, p + 4);
  const std::uint32_t directory_disk = u16_at(tail, p + 6);
  const std::uint32_t here = u16_at(tail, p + 8);
  const std::uint32_t total = u16_at(tail, p + 10);
  const std::uint32_t size = u32_at(tail, p + 12);
  const std::uint32_t offset = u32_at(tail, p + 16);
  if (total == 0xFFFF || size == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) return refuse("archive", zip64);
  if (this_disk != 0 || directory_disk != 0 || here != total) return refuse("archive", "spans several disks");
  if (total > limits::max_entries)
    return refuse("archive", "holds " + std::to_string(total) + " entries; at most " +
                                 std::to_string(limits::max_entries) + " are read");
  const std::uint64_t end_position = tail_start + p;
  // The directory must touch the end record: with offset 1000 and size 200, the record has to be
  // at 1200. The sum is taken in 64 bits because two 32-bit values could wrap. `size` is capped
  // here before a buffer of that size is made.
  if (size > directory_bytes || std::uint64_t{offset} + size != end_position) return refuse("archive", damaged_directory);
  VORN_TRY(directory, read_at(*source, offset, size));
  VORN_TRY(entries, read_directory(*source, directory, total, offset));
  return Archive(std::move(source), std::move(entries));
}

// Sorts positions rather than the entries themselves, so `entries()` keeps the directory's order.
Archive::Archive(std::unique_ptr<io::Source> source, std::vector<Entry> entries)
    : source_(std::move(source)), entries_(std::move(entries)) {
  by_name_.resize(entries_.size());
  for (std::size_t i = 0; i < by_name_.size(); ++i) by_name_[i] = static_cast<std::uint32_t>(i);
  // Stable, so among equal names the first stays first.
  std::stable_sort(by_name_.begin(), by_name_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return entries_[a].name < entries_[b].name; });
}

// Binary search, which relies on the order the constructor made. The pointer leads into `entries_`
// and must not outlive the archive.
const Entry* Archive::entry(std::string_view name) const noexcept {
  const auto at = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                   [&](std::uint32_t i, std::string_view n) { return entries_[i].name < n; });
  if (at == by_name_.end() || entries_[*at].name != name) return nullptr;
  return &entries_[*at];
}

// Bytes reach `out` before the CRC can be compared, so after an error the sink may hold some or
// all of a damaged entry, and the caller must discard it.
Result<std::string> Archive::copy(std::string_view name, io::Sink& out) {
  const Entry* found = entry(name);
  if (!found) return refuse(name, "is missing");
  const std::string_view crc_damaged = "is damaged (its CRC does not match)";
  hash::Sha256 digest;
  // The CRC of no bytes is 0. Nothing is read or written, and the digest is that of empty input.
  if (found->size == 0) {
    if (found->crc != 0) return refuse(name, crc_damaged);
    return std::move(digest).finish();
  }
  // No larger than the entry. An entry of 150,000 bytes goes through in pieces of 65,536, 65,536
  // and 18,928.
  std::string buffer(std::min<std::uint64_t>(found->size, write::copy_buffer_bytes), '\0');
  std::uint32_t crc = 0;
  for (std::uint64_t done = 0; done < found->size;) {
    const std::size_t piece = std::min<std::uint64_t>(found->size - done, buffer.size());
    auto n = source_->read_at(found->start + done, buffer.data(), piece);
    if (!n) return std::unexpected(Error::io("archive", n.error()));
    // The range was inside the file when it was opened, so a short read means the source no longer
    // gives what it did then.
    if (*n != piece) return refuse(name, "is cut short");
    const std::string_view bytes(buffer.data(), piece);
    crc = write::crc32(bytes, crc);
    digest.update(bytes);
    if (auto w = out.write(bytes); !w) return std::unexpected(Error::io(name, w.error()));
    done += piece;
  }
  if (crc != found->crc) return refuse(name, crc_damaged);
  return std::move(digest).finish();
}

// The size is checked before memory is reserved. If `copy` fails, the partial bytes go away with
// `out`.
Result<Bytes> Archive::read(std::string_view name) {
  const Entry* found = entry(name);
  if (!found) return refuse(name, "is missing");
  if (found->size > read_whole_bytes) return refuse(name, "is too large to read into memory");
  Bytes out;
  out.bytes.reserve(found->size);
  io::MemorySink sink(out.bytes);
  VORN_TRY(sha256, copy(name, sink));
  out.sha256 = std::move(sha256);
  return out;
}

}  // namespace vorn_file::container::read
