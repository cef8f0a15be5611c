// Any bytes opened as a song file into a store in memory: the open answers
// with an imported song or one of the page's sentences for a file it cannot
// take.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/fuzz/input.h"
#include "desktop/src/song_file/open.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/store/memory.h"

using vorn_core::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vorn_file::store::memory::MemoryStore store;
  auto imported = vorn_desktop::song_file::open::import_from(
      std::make_unique<vorn_file::container::io::MemorySource>(bytes), store);
  if (imported) {
    require(vorn_base::json::is_object(imported->song), "an imported song is a record");
    return 0;
  }
  const std::string& text = imported.error();
  require(text.starts_with("This file can't be opened: ") || text.starts_with("This file couldn't be opened (") ||
              text == vorn_desktop::song_file::open::text::newer,
          "a refused song file is worded by the open's table");
  require(text.ends_with("."), "the refusal is a sentence");
  return 0;
}
