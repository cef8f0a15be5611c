// The strict container reader. A document file may come from anywhere, so
// `open` accepts only the narrow form the writer makes and refuses anything
// else with one sentence, in a fixed order of checks, before any entry is
// used: a single-disk ZIP without ZIP64, encryption, compression or data
// descriptors; at most 4096 entries; a directory of at most 4 MiB ending where
// the end record begins; regular files with names a document file holds;
// local headers that agree with the directory; no overlaps; "mimetype" first.
//
// Opening reads the tail (at most 65,557 bytes), the directory and each local
// header; nothing is sized from a claimed length before that length has been
// checked against the directory's position. `read` and `copy` check each
// entry's CRC-32 and give its SHA-256; `copy` streams through one 64 KiB
// buffer. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-file/src/container/io.h"
#include "vorn-file/src/error.h"

namespace vorn_file::container::read {

inline constexpr std::uint64_t tail_bytes = 65557;
inline constexpr std::uint64_t directory_bytes = 4194304;
inline constexpr std::uint64_t read_whole_bytes = 16777216;

struct Entry {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // of the local header
  std::uint64_t start = 0;   // of the first content byte
  std::uint32_t crc = 0;
};

struct Bytes {
  std::string bytes;
  std::string sha256;
};

class Archive {
 public:
  static Result<Archive> open(std::unique_ptr<io::Source> source);

  // The first entry of exactly that name.
  const Entry* entry(std::string_view name) const noexcept;
  std::span<const Entry> entries() const noexcept { return entries_; }

  // The whole entry, at most 16 MiB.
  Result<Bytes> read(std::string_view name);
  // Streams the entry into `out`; gives its SHA-256.
  Result<std::string> copy(std::string_view name, io::Sink& out);

 private:
  Archive(std::unique_ptr<io::Source> source, std::vector<Entry> entries);
  std::unique_ptr<io::Source> source_;
  std::vector<Entry> entries_;
  // Entry positions sorted by name: opening checks every listed asset by name.
  std::vector<std::uint32_t> by_name_;
};

}  // namespace vorn_file::container::read
