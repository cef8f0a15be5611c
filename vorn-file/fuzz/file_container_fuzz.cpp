// Opens the input as a document file over memory, reads and copies every
// entry, then opens it as each kind and verifies what opens. Whatever the
// bytes, each step gives a value or one refusal; an opened archive's entries
// lie inside the file and read back to their directory's size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "vorn-file/src/container/read.h"
#include "vorn-file/src/manifest.h"
#include "vorn-file/src/open.h"

namespace {

namespace io = vorn_file::container::io;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "file container fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto archive = vorn_file::container::read::Archive::open(std::make_unique<io::MemorySource>(bytes));
  if (archive) {
    for (const auto& entry : archive->entries()) {
      require(entry.start + entry.size <= size, "an entry lies past the end");
      auto read = archive->read(entry.name);
      if (read) require(read->bytes.size() == entry.size, "a read gives another size");
      io::DiscardSink sink;
      auto copied = archive->copy(entry.name, sink);
      require(copied.has_value() == read.has_value() || entry.size > vorn_file::container::read::read_whole_bytes,
              "read and copy disagree");
    }
  }
  for (const auto& kind : vorn_file::manifest::kinds()) {
    auto file = vorn_file::open::open_kind(std::make_unique<io::MemorySource>(bytes), kind.kind);
    if (!file) continue;
    require(archive.has_value(), "a file opens whose archive does not");
    auto verified = file->verify();
    if (verified) require(*verified == file->manifest.assets.size(), "verify counts another number");
  }
  return 0;
}
