// Feeds one MIDI player any packets and configurations, with panics,
// forgets and observations between them, on a host over a renderer that
// renders between packets. Whatever the input, no call crashes, the session
// never holds more than its 96 voices, and after `release` the live player
// holds no voice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/src/operation/frames.h"
#include "core/fuzz/input.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/midi_host.h"
#include "test-support/src/host/rig.h"

namespace {

using vorn_core::fuzz::Bytes;
using vorn_core::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rig = vorn_test::host::make();
  require(rig.has_value(), "the rig");
  auto& host = *rig->host;
  vorn_native_audio::control::midi_host::MidiPlayer player;
  Bytes in{data, size};
  std::vector<std::uint8_t> packet;
  for (int step = 0; !in.done() && step < 48; ++step) {
    switch (in.next() % 8) {
      case 0: {
        vorn_core::midi_input::NativeConfiguration next;
        next.scale = in.next();
        next.root = in.next();
        const std::uint8_t channel = in.next();
        if (in.next() != 0) next.channel = channel;
        next.in_key = in.next() != 0;
        (void)player.configure(host, next);
        break;
      }
      case 1: (void)player.panic(host); break;
      case 2: (void)player.forget(host, in.next() % 2 == 0); break;
      case 3:
      case 4: {
        packet.clear();
        for (std::uint8_t n = in.next() % 12; n > 0; --n) packet.push_back(in.next());
        if (in.next() % 4 == 0) (void)player.observe(host, packet);
        else (void)player.interpret(host, packet);
        break;
      }
      case 5: (void)host.release_player(); break;
      default:
        rig->render();
        (void)host.pump(host.now());
        break;
    }
    require(host.session().held_leases() <= 96, "more than 96 voices");
  }
  if (player.release(host))
    for (int pitch = 0; pitch < 128; ++pitch)
      require(!host.note_bus().voice_at(vorn_core::note_bus::Owner::player(), pitch), "a player voice after release");
  vorn_core::operation::frames::release();
  return 0;
}
