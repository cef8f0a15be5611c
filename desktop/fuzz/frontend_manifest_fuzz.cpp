// Any bytes as a manifest: the reader never crashes, and every key it gives
// is "/" followed by a path that keeps the path rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/src/assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto keys = vorn_desktop::assets::keys(text);
  if (!keys) return 0;
  for (const auto& key : *keys) {
    if (!key.starts_with('/') || !vorn_desktop::assets::valid_path(std::string_view(key).substr(1))) std::abort();
  }
  return 0;
}
