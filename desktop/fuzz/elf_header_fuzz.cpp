// Reads the bytes as a program's ELF header: no input crashes, and only a
// 64-bit little-endian ELF program is given a processor.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fuzz/input.h"
#include "desktop/src/update/feed/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorn_core::fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (vorn_desktop::update::feed::elf_machine(text))
    require(size >= 64 && text.substr(0, 4) == "\x7f" "ELF" && data[4] == 2 && data[5] == 1, "a program header");
  return 0;
}
