// Reads the bytes as vorn-mcp's usage file: no input crashes, a last use
// always names a client, and a skill comes with its time or not at all.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fuzz/input.h"
#include "desktop/src/assistant/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorn_core::fuzz::require;
  const auto used = vorn_desktop::assistant::used_of(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!used) return 0;
  require(!used->client.empty(), "a last use names its client");
  require(used->skill.has_value() == used->skill_at.has_value(), "a skill comes with its time");
  (void)vorn_desktop::assistant::json(*used);
  return 0;
}
