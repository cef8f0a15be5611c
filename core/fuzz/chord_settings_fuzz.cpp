// Reads chord settings and a button from the JSON text; whatever reads drives a
// performer without fault, and its readout is written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "core/src/chords/performer.h"
#include "core/src/chords/records.h"

namespace ch = vorn_core::chords;
namespace json = vorn_base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  if (auto button = ch::read_button(*value)) (void)ch::name(*button);
  auto settings = ch::read_settings(*value);
  if (!settings) return 0;
  (void)ch::text_form(*settings);
  (void)settings->key();
  ch::Performer performer;
  ch::ChordClock clock;
  clock.now = 1.0;
  clock.lead = 0.02;
  ch::Outs out;
  performer.configure(*settings, clock, out);
  performer.press(60, clock, 0.8, out);
  performer.plate(5, true, false, clock, out);
  performer.tick(clock, out);
  (void)ch::write_readout(performer.face().readout());
  return 0;
}
