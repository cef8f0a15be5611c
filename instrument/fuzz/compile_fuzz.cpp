// Any text through the definition compiler; every instrument that compiles
// has its controls moved, each variation applied and a copy taken.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "instrument/src/compile/document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_instrument::compile;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto compiled = compile(text);
  if (!compiled) {
    (void)compiled.error().text();
    return 0;
  }
  const CompiledInstrument copy = *compiled;
  ControlValues controls = copy.default_controls();
  for (const MacroSpec& m : copy.macros) (void)copy.set_macro(controls, m.name, m.max + 1.0);
  for (const Variation& v : copy.variations) (void)copy.apply_variation(controls, v.name);
  (void)copy.family();
  (void)copy.needs_waveforms();
  (void)copy.noise_frames(48000.0);
  return 0;
}
