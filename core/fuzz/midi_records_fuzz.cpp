// Reads a device and a configuration from the JSON text; whatever reads is
// written and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/src/json.h"
#include "core/src/midi_input/records.h"

namespace {

namespace mi = vorn_core::midi_input;
namespace json = vorn_base::json;

// Aborting ends the process, which the fuzzer records as a crash together with the input.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "midi records fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  // The same parsed value is offered to both readers, so it may pass one, both or neither; a
  // refusal is no failure.
  if (auto d = mi::read_device(*value)) {
    auto again = mi::read_device(*json::parse(mi::to_json(*d)));
    // The optional result is tested before it is dereferenced, so a refused second read also ends
    // here.
    require(again && *again == *d, "a device does not read back");
  }
  if (auto c = mi::read_configuration(*value)) {
    auto again = mi::read_configuration(*json::parse(mi::to_json(*c)));
    require(again && *again == *c, "a configuration does not read back");
    (void)c->check();
  }
  (void)mi::read_optional_device(*value);
  return 0;
}
