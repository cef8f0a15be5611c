// Feeds arbitrary bytes to what the song list reads from disk: the bytes as
// songs/index.json through the reader (a read index must write back and read
// again to the same index), and as file names through the history's version
// rule and the leftover-temporary rule. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/src/json.h"
#include "native-window/src/songs/history.h"
#include "native-window/src/songs/index.h"
#include "native-window/src/songs/files.h"

namespace songs = vorn_native_window::songs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto value = vorn_base::json::parse(bytes)) {
    if (auto index = songs::Index::read(*value)) {
      auto again = songs::Index::read(vorn_base::json::parse(index->text()).value());
      if (!again || !(*again == *index)) std::abort();
    }
  }
  if (auto named = songs::history::version_name(bytes)) {
    if (named->first > songs::history::newest_time) std::abort();
  }
  (void)songs::leftover_temporary(bytes);
  (void)songs::clean_name(bytes);
  return 0;
}
