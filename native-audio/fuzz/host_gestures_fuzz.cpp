// The live player's gestures with any numbers (NaN, huge, negative) between
// renders: presses, positioned presses, releases, bends, drags, sustain,
// auditions and chord gestures. Whatever the input, every refusal is one of
// the texts the host gives for a gesture, and its counters stay consistent.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "core/src/operation/frames.h"
#include "core/fuzz/input.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace {

using vorn_core::fuzz::Bytes;
using vorn_core::fuzz::require;

// Builds a new host for each input and drives it for up to 64 steps, the input's bytes choosing a
// gesture or a render at each. Gesture results go through `check`, which lets success pass and
// aborts on an error whose text is not in this set. After each step the host's counters are
// compared with fixed bounds and with the refusal count taken before the step.
const std::set<std::string>& texts() {
  static const std::set<std::string> known = {
      "Invalid player note.",   "Invalid desktop note.",      "Invalid desktop bend.",
      "Invalid desktop drag.",  "Invalid audition note.",     "Control queue full; the sustain pedal was not sent.",
      "Control queue full; no command was silently dropped.", "Renderer voice leases exhausted.",
      "Native transport IDs exhausted.", "Invalid wall timer time or interval."};
  return known;
}

// Prints the unknown text before aborting, so the crash log shows which refusal has to be looked
// at.
void check(const vorn_base::Result<>& r) {
  if (r) return;
  if (texts().count(r.error()) == 0) {
    std::fprintf(stderr, "host gestures fuzz: unexpected text: %s\n", r.error().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rig = vorn_test::host::make();
  require(rig.has_value(), "the rig");
  auto& host = *rig->host;
  Bytes in{data, size};
  // The cap bounds the time one input can take, however long it is.
  for (int step = 0; !in.done() && step < 64; ++step) {
    const std::uint64_t refused = host.refused_voice_starts();
    // Remainders 0 to 10 are gestures and 11 renders: a byte of 23 gives 11.
    switch (in.next() % 12) {
      case 0: check(host.player_on(in.number(), in.number())); break;
      case 1: check(host.player_on_normalized(in.number(), in.number())); break;
      case 2: check(host.positioned_on(in.number(), in.number(), in.number(), in.number())); break;
      case 3: check(host.player_off(in.number())); break;
      case 4: check(host.player_bend(in.number())); break;
      case 5: check(host.player_drag(in.number(), in.next(), in.number(), in.number(), in.number())); break;
      case 6: check(host.set_sustain(in.next() % 2 == 0)); break;
      case 7: check(host.audition_on(vorn_base::TrackIndex{in.next() % 8u}, in.number(), in.number())); break;
      case 8: check(host.audition_off()); break;
      case 9: check(host.release_player()); break;
      case 10: {
        // The clock is read once so that `at` and `now` share a base; a number of 50 puts `at` 0.5
        // after `now`, and a negative one puts it before.
        const double now = host.now();
        const double at = now + in.number() / 100.0;
        vorn_core::chords::Outs outs;
        switch (in.next() % 4) {
          case 0: outs.push_back(vorn_core::chords::On{in.next(), in.next(), in.number(), at, now}); break;
          case 1: outs.push_back(vorn_core::chords::Off{in.next(), in.next(), at, now}); break;
          case 2: outs.push_back(vorn_core::chords::End{in.next()}); break;
          default: outs.push_back(vorn_core::chords::Release{in.next()}); break;
        }
        check(host.run_chords(outs));
        break;
      }
      default:
        // No other step renders or pumps, so gestures drawn in a row reach the host with no render
        // between them.
        rig->render();
        (void)host.pump(host.now());
        break;
    }
    // The count may stay level or rise during a step, but never fall. The message names what went
    // wrong when the condition is false.
    require(host.refused_voice_starts() >= refused, "the refusals went back");
    require(host.commands_acknowledged() <= host.commands_sent(), "more acknowledged than sent");
    // The bound is inclusive: 96 held leases pass and 97 abort.
    require(host.session().held_leases() <= 96, "more than 96 voices");
    require(host.released_voices().size() <= 32, "more than 32 ringing releases");
  }
  vorn_core::operation::frames::release();
  return 0;
}
