// Any text through the character compiler; every character that compiles is
// prepared, described and moved across its axes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "instrument/src/chain/character.h"
#include "instrument/src/chain/controls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_instrument::chain;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto compiled = compile_character(text);
  if (!compiled) {
    (void)compiled.error().text();
    return 0;
  }
  NoFiles files;
  (void)compiled->prepare(0.0, 1.0, files, vorn_base::ProcessSpec{48000.0});
  ChainControls controls(compiled->chain, vorn_base::ProcessSpec{48000.0});
  controls.set_axes(compiled->chain, compiled->field, 1.0, 0.0);
  (void)controls.describe(compiled->chain);
  (void)controls.take_updates([](const Batch&) {});
  return 0;
}
