// Any text as a saved chain and as one rack unit: nothing crashes, and what
// is accepted reads back equal from its own written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/src/json.h"
#include "instrument/src/rack/document.h"
#include "instrument/src/rack/unit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_instrument::rack;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = vorn_base::json::parse(text);
  if (!value) return 0;
  if (const auto document = compile_chain_document(*value)) {
    const auto again = compile_chain_document(*vorn_base::json::parse(vorn_base::json::dump(document->json())));
    if (!again || !(*again == *document)) std::abort();
  }
  if (const auto unit = Unit::from_block(*value)) {
    const auto again = Unit::from_block(unit->document());
    if (!again || !(*again == *unit)) std::abort();
    (void)compile_rack(std::span<const Unit>(&*unit, 1));
  }
  return 0;
}
