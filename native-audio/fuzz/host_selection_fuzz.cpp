// Runs any selection command with any id and any field value on one host.
// Whatever the input, each command returns (an outcome or one refusal) and
// the settings revision only grows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/src/operation/frames.h"
#include "core/fuzz/input.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace {

using vorn_core::fuzz::Bytes;
using vorn_core::fuzz::require;

namespace sel = vorn_core::instrument_selection;

const char* const known[] = {"glass", "piano", "lofi", "organ", "vorn-piano", "bedroom-felt", "", "Glass", "x"};

std::string id(Bytes& in) {
  const std::uint8_t pick = in.next();
  if (pick < 200) return known[pick % 9];
  std::string text;
  for (std::uint8_t n = in.next() % 70; n > 0; --n) text.push_back(static_cast<char>(in.next()));
  return text;
}

sel::FieldValue field(Bytes& in) {
  switch (in.next() % 5) {
    case 0: return sel::FieldValue(static_cast<double>(in.next() % 8));
    case 1: {
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits = bits << 8 | in.next();
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return sel::FieldValue(v);
    }
    case 2: return sel::FieldValue::text(id(in));
    case 3: return sel::FieldValue(in.next() % 2 == 0);
    default: return sel::FieldValue();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto rig = vorn_test::host::make();
  require(rig.has_value(), "the rig");
  auto& host = *rig->host;
  Bytes in{data, size};
  for (int step = 0; !in.done() && step < 32; ++step) {
    const std::uint64_t before = host.settings_revision();
    sel::Command command;
    switch (in.next() % 6) {
      case 0: command = sel::Select{id(in)}; break;
      case 1: command = sel::SetTrack{id(in), field(in)}; break;
      case 2: command = sel::Track{field(in)}; break;
      case 3: command = sel::Keep{id(in)}; break;
      case 4: command = sel::Follow{}; break;
      default: command = sel::Settle{}; break;
    }
    (void)host.instrument_command(command);
    (void)host.flush_instrument_follow();
    require(host.settings_revision() >= before, "the revision went back");
  }
  // The thread's free frames go back to the heap, where the per-input leak
  // check can see them.
  vorn_core::operation::frames::release();
  return 0;
}
