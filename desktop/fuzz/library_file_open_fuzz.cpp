// Any bytes as the document files a person opens, each into a store in
// memory: a song file through the song open, a kit file through the kit
// import's first stage and an instrument file through the instrument import.
// None crashes, and every refusal is one of the page's sentences.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/fuzz/input.h"
#include "desktop/src/instrument_file/instrument_file.h"
#include "desktop/src/library_files/kits.h"
#include "desktop/src/song_file/open.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/store/memory.h"

namespace {

namespace io = vorn_file::container::io;
using vorn_core::fuzz::require;

void song(std::string_view bytes) {
  vorn_file::store::memory::MemoryStore store;
  auto imported = vorn_desktop::song_file::open::import_from(std::make_unique<io::MemorySource>(bytes), store);
  if (imported) {
    require(vorn_base::json::is_object(imported->song), "an imported song is a record");
    return;
  }
  const std::string& text = imported.error();
  require(text.starts_with("This file can't be opened: ") || text.starts_with("This file couldn't be opened (") ||
              text == vorn_desktop::song_file::open::text::newer,
          "a refused song file is worded by the open's table");
  require(text.ends_with("."), "the refusal is a sentence");
}

bool library_sentence(std::string_view text) {
  return text.starts_with("This file can't be imported: ") || text.starts_with("This file couldn't be read (") ||
         text == "This kit was made with a newer VORN. Update VORN to import it." ||
         text == "This instrument was made with a newer VORN. Update VORN to import it.";
}

void kit_and_instrument(std::string_view bytes) {
  {
    vorn_file::store::memory::MemoryStore store;
    auto kit = vorn_desktop::library_files::kit_samples(std::make_unique<io::MemorySource>(bytes), store);
    require(kit || library_sentence(kit.error()), "a kit refusal is not a page sentence");
  }
  {
    vorn_file::store::memory::MemoryStore store;
    auto installed = vorn_desktop::instrument_file::install_instrument(std::make_unique<io::MemorySource>(bytes), store);
    require(installed || library_sentence(installed.error()), "an instrument refusal is not a page sentence");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  song(bytes);
  kit_and_instrument(bytes);
  return 0;
}
