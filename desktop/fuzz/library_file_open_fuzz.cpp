// Any bytes as the document files a person opens: a kit file through the
// kit import's first stage and an instrument file through the instrument
// import, each into a memory store. Neither crashes, and every refusal is one
// of the page's sentences.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "desktop/src/instrument_file/instrument_file.h"
#include "desktop/src/library_files/kits.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/store/memory.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "library file open fuzz: %s\n", what);
  std::abort();
}

bool page_sentence(std::string_view text) {
  return text.starts_with("This file can't be imported: ") || text.starts_with("This file couldn't be read (") ||
         text == "This kit was made with a newer VORN. Update VORN to import it." ||
         text == "This instrument was made with a newer VORN. Update VORN to import it.";
}

// The kit and instrument part of the target.
void kit_and_instrument(std::string_view bytes) {
  namespace io = vorn_file::container::io;
  {
    vorn_file::store::memory::MemoryStore store;
    auto kit = vorn_desktop::library_files::kit_samples(std::make_unique<io::MemorySource>(bytes), store);
    require(kit || page_sentence(kit.error()), "a kit refusal is not a page sentence");
  }
  {
    vorn_file::store::memory::MemoryStore store;
    auto installed = vorn_desktop::instrument_file::install_instrument(std::make_unique<io::MemorySource>(bytes), store);
    require(installed || page_sentence(installed.error()), "an instrument refusal is not a page sentence");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kit_and_instrument(bytes);
  return 0;
}
