// Bus scripts against the MIDI input on a real host: packets of 0 to 300
// bytes, keyboards that leave and return, `select` of any id text, observe
// flips, control time moving on. No pump hands the player more than 256
// packets, and after a connection ends nothing it queued is played.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "native-audio/src/control/host.h"
#include "native-window/src/midi/midi.h"
#include "platform/src/midi/bus.h"
#include "test-support/src/host/rig.h"

namespace midi = vorn_native_window::midi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One host for the whole run: making one per input costs more than the
  // input itself.
  static vorn_test::host::Rig rig = std::move(*vorn_test::host::make());
  vorn_platform::midi::Bus bus;
  midi::Midi input(bus);
  std::vector<std::uint32_t> keys{bus.plug("A"), bus.plug("B")};
  double now = rig.host->control_seconds();
  bool observe = false;
  bool stale_only = false;  // a connection ended since the last send
  std::size_t i = 0;
  auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  (void)input.connect(*rig.host, std::nullopt);
  while (i < size) {
    const std::uint8_t op = next();
    const std::uint64_t generation = input.generation();
    switch (op % 8) {
      case 0:
      case 1: {
        const std::size_t length = std::min<std::size_t>(next() + (op & 0x40 ? 45 : 0), 300);
        std::vector<std::uint8_t> bytes;
        for (std::size_t k = 0; k < length; ++k) bytes.push_back(next());
        bus.send(keys[next() % keys.size()], bytes);
        bus.flush();
        stale_only = false;
        break;
      }
      case 2: {
        const std::size_t k = next() % keys.size();
        keys[k] = bus.replug(keys[k]);
        break;
      }
      case 3: {
        std::string id;
        for (std::uint8_t n = next() % 12; n > 0; --n) id.push_back(static_cast<char>(next()));
        if (op & 0x80) id = std::to_string(keys[next() % keys.size()]);
        (void)input.select(*rig.host, id);
        break;
      }
      case 4: observe = !observe; break;
      case 5: now += next() / 50.0; break;
      case 6:
        if (op & 0x80)
          (void)input.disconnect(*rig.host);
        else
          (void)input.connect(*rig.host, std::nullopt);
        break;
      default: {
        // The renderer takes what the last pump sent, as the device would.
        rig.render();
        (void)rig.host->pump(now);
        const std::uint64_t before = input.packets_played();
        (void)input.pump(*rig.host, observe);
        const std::uint64_t played = input.packets_played() - before;
        if (played > 256) std::abort();
        if (stale_only && played > 0) std::abort();
        break;
      }
    }
    if (input.generation() != generation) stale_only = true;
  }
  (void)input.disconnect(*rig.host);
  (void)rig.host->pump(now);
  return 0;
}
