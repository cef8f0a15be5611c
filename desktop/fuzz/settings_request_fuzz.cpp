// Reads the bytes as a settings request: no input crashes, and a refusal
// always says why.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "desktop/src/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorn_core::fuzz::require;
  const auto value = vorn_base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto request = vorn_desktop::settings::read_request(*value);
  if (!request) require(!request.error().empty(), "a refusal says why");
  return 0;
}
