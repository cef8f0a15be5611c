// A track's knob written into a definition's section by name, for any
// section, name and number: nothing may crash, a knob that lands leaves a
// section that still writes and reads back as itself, and one that does not
// land leaves the section as it was. The same bytes as a display name give
// an instrument id the instrument set accepts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/src/json.h"
#include "instrument/src/set/ids.h"
#include "native-audio/src/control/sound/save_sound.h"
#include "native-audio/src/saved_instrument/install.h"

namespace {

namespace json = vorn_base::json;
namespace save_sound = vorn_native_audio::control::sound::save_sound;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "save sound bake fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto field = in.ConsumeBool() ? vorn_dsp::chain::Field::Environment : vorn_dsp::chain::Field::Attitude;
  const std::string name = in.ConsumeRandomLengthString(64);
  const double value = in.ConsumeFloatingPoint<double>();
  const std::string text = in.ConsumeRemainingBytesAsString();

  require(vorn_instrument::set::valid_id(vorn_native_audio::saved_instrument::id_for(name)),
          "every display name gives a valid id");

  auto parsed = json::parse(text);
  if (!parsed) return 0;
  json::Value section = *parsed;
  const bool baked = save_sound::bake(section, field, name, value);
  if (!baked) {
    require(section == *parsed, "a knob that does not land changes nothing");
    return 0;
  }
  const auto again = json::parse(json::dump(section));
  require(again.has_value() && *again == section, "a baked section writes and reads back as itself");
  return 0;
}
