// JSON text through the typed walk into the modal planner, and every plan
// that compiles through a strict and a lenient note.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/modal.h"

// The guards run in order: text that is not JSON, a root that is not a map and a voice the planner
// refuses each return 0, so such input counts as handled. The results of later calls are
// discarded, so only a crash or a sanitizer report fails the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn_instrument;
  const auto value = vorn_base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const json::Node root(*value, "$");
  const auto voice = root.map();
  if (!voice) return 0;
  compile::Compiler compiler;
  auto plan = compile::modal::plan(compiler, *voice);
  if (!plan) {
    (void)plan.error().text();
    return 0;
  }
  (void)plan->cost();
  compile::CompiledInstrument instrument;
  instrument.params = std::move(compiler.params);
  // Appending keeps the positions of the compiler's own parameters. With three of them the new one
  // sits at index 3, which attack and release then share.
  instrument.params.push_back(compile::Param{compile::Range::fixed(0, 10), "$.attack"});
  instrument.attack_seconds = instrument.release_seconds = instrument.params.size() - 1;
  // Storing the plan makes it the variant's active alternative, which the std::get below needs.
  instrument.plan = std::move(*plan);
  vorn_dsp::VoiceParams note;
  note = {60.0, 0.8, 0.0, 0.3, 1.0, 1.0, 0.01};
  for (const double rate : {48000.0, 8000.0}) {
    (void)std::get<compile::modal::Plan>(instrument.plan).evaluate(instrument, note, {}, true, rate);
    (void)instrument.profile(note, {}, rate);
  }
  return 0;
}
