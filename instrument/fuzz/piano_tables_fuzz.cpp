// JSON text through the piano tables reader: any document is read into
// tables or refused with one message, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "instrument/src/piano_tables/tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = vorn_base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const auto tables = vorn_instrument::piano_tables::from_json(*value);
  if (!tables) return tables.error().empty() ? 1 : 0;
  return tables->keys().size() <= 128 ? 0 : 1;
}
