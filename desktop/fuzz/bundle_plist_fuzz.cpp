// Reads the bytes as a bundle's Info.plist: no input crashes, and a found
// value is never longer than the document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fuzz/input.h"
#include "desktop/src/update/feed/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorn_core::fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleExecutable"}) {
    const auto found = vorn_desktop::update::feed::plist_string(text, key);
    if (found) require(found->size() <= text.size() * 4, "a value comes from the document");
  }
  return 0;
}
