// Any stream of MIDI-out events through the virtual output on the bus: at
// most 44 keys are ever held, and none after a silence of every channel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "native-audio/src/control/host.h"
#include "native-window/src/midi_out/midi_out.h"
#include "platform/src/midi/bus.h"
#include "test-support/src/host/rig.h"

namespace mo = vorn_native_audio::control::midi_output;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Shared by all inputs, so what one leaves in the host meets the next.
  static vorn_test::host::Rig rig = std::move(*vorn_test::host::make());
  vorn_platform::midi::Bus bus;
  vorn_native_window::midi_out::MidiOut out(bus);
  if (!out.set(*rig.host, true)) return 0;
  std::size_t i = 0;
  auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const std::uint8_t op = next();
    bool silenced = false;
    switch (op % 6) {
      case 0:
      // A braced list is evaluated left to right, so the bytes fill the fields in input order.
      case 1: rig.host->queue_midi_out(mo::NoteOn{next(), next(), next(), next() % 8u}); break;
      case 2: rig.host->queue_midi_out(mo::NoteOff{next(), (next() & 1) != 0, next() % 8u}); break;
      case 3: {
        const auto mask = static_cast<std::uint16_t>(next() | next() << 8);
        rig.host->queue_midi_out(mo::Mutes{mask});
        // Silence is expected when all 16 bits are set; a mask with one bit clear promises nothing
        // here.
        silenced = mask == 0xFFFF;
        break;
      }
      case 4: rig.host->queue_midi_out(mo::Overflow{}); silenced = true; break;
      default: (void)out.set(*rig.host, (op & 0x80) == 0); break;
    }
    // The event is still queued until this pump, so both checks come after it, and a silence must
    // have released its keys by the end of the same pump.
    out.pump(*rig.host);
    if (out.held().size() > 44) std::abort();
    if (silenced && !out.held().empty()) std::abort();
  }
  (void)out.set(*rig.host, false);
  if (!out.held().empty()) std::abort();
  return 0;
}
