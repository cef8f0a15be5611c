// The Link session against peers that send anything: tempos of NaN, 0, 1e9
// and every bit pattern, any playing states at any times, local commands,
// switching, sync and follow flips. The looper is only ever asked for tempos
// within 40 to 220 BPM and starts at most 6.5 s ahead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "native-window/src/link/fake_backend.h"
#include "native-window/src/link/link.h"
#include "native-window/tests/link/scripted_looper.h"

namespace lk = vorn_native_window::link;
namespace looper = vorn_core::looper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fake = std::make_shared<lk::sdk::FakeBackend>();
  lk::ScriptedLooper hooks;
  auto lifecycle = vorn_native_audio::lifecycle::Lifecycle::make();
  lk::Link session(fake);
  std::size_t i = 0;
  // Past the end the input reads as zeros, so a step that is cut short still completes. The loop
  // ends because each step takes at least one byte.
  auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  static const char* modes[] = {"empty", "recording", "playing", "overdubbing", "paused"};
  bool sync = false;
  while (i < size) {
    const std::uint8_t op = next();
    switch (op % 10) {
      case 0: (void)session.settings(hooks, lifecycle, (op & 0x80) == 0, sync = !sync); break;
      case 1: fake->set_peers(next() % 4); break;
      case 2: {
        double bpm = 0;
        std::uint8_t raw[8];
        for (auto& b : raw) b = next();
        std::memcpy(&bpm, raw, sizeof bpm);
        // Random bytes seldom form these values, so the top bit of the op picks one by raw[0] % 9;
        // a first byte of 11 gives index 2, 1e9.
        static const double specials[] = {NAN, 0.0, 1e9, 300.0, 30.0, 0.5, 20'000.0, 1.0, 10'000.0};
        if (op & 0x80) bpm = specials[raw[0] % 9];
        fake->peer_tempo(bpm);
        break;
      }
      case 3: {
        // Signed, so the state can lie before or after the clock, by -32,768,000 to 32,767,000.
        const auto offset = static_cast<std::int16_t>(next() | next() << 8);
        fake->peer_playing((op & 0x80) != 0, fake->clock() + std::int64_t{offset} * 1000);
        break;
      }
      // The 1 moves the clock even when the byte is 0; the range is 1 to 127,501.
      case 4: fake->advance(std::int64_t{next()} * 500 + 1); break;
      case 5: hooks.looper_mode = modes[next() % 5]; break;
      case 6: hooks.launch_pending = !hooks.launch_pending; break;
      case 7:
        if (session.on()) {
          hooks.after_play = modes[next() % 5];
          hooks.after_stop = modes[next() % 5];
          (void)session.local(hooks, (op & 0x80) ? looper::Command{looper::Command::Play{}}
                                                 : looper::Command{looper::Command::Stop{""}},
                              0);
        }
        break;
      case 8: hooks.lead = next() / 16.0; break;
      default: (void)session.pump(hooks, lifecycle, (op & 0x80) == 0); break;
    }
  }
  // Written as a negated range because each comparison with NaN is false, so NaN fails here too. A
  // test for below 40 or above 220 would let it through.
  for (const double t : hooks.tempos)
    if (!(t >= 40.0 && t <= 220.0)) std::abort();
  // A start at or before the asking time passes. Comparing first also keeps an unsigned difference
  // from wrapping to a huge value.
  for (const auto& [at, asked] : hooks.starts)
    if (at > asked && at - asked > 6'600'000'000u) std::abort();
  return 0;
}
