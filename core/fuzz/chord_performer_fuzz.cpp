// Bytes become gestures, settings and clocks for one performer: every call
// returns, no chord id is 0, and every End names a chord that was struck.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>

#include "core/fuzz/input.h"
#include "core/src/chords/performer.h"

namespace {

namespace ch = vorn_core::chords;

using vorn_core::fuzz::Bytes;
using vorn_core::fuzz::require;

// Remainders 0 to 4 select an infinity, NaN or a huge value, and 5 to 7 give plain zero. Byte 10,
// for example, has remainder 2 and yields NaN.
double odd_number(std::uint8_t b) {
  switch (b % 8) {
    case 0: return std::numeric_limits<double>::infinity();
    case 1: return -std::numeric_limits<double>::infinity();
    case 2: return std::numeric_limits<double>::quiet_NaN();
    case 3: return -1e300;
    case 4: return 1e300;
    default: return 0.0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  ch::Performer p;
  ch::ChordClock clock;
  clock.now = 1.0;
  clock.lead = 0.02;
  // Ids are only ever added, so an End may name a chord struck many calls earlier.
  std::set<std::uint32_t> struck;
  ch::Outs out;
  int calls = 0;
  // The cap of 512 calls bounds the time spent on a long input. An operation that runs out of
  // bytes midway still completes, with zeros for its arguments.
  while (!in.done() && calls++ < 512) {
    // Active chords are noted before the call, because the call may end one and drop it from the
    // list, and again afterwards to catch those it has added.
    for (const auto& a : p.active()) struck.insert(a.id);
    out.clear();
    const std::uint8_t op = in.next();
    switch (op % 10) {
      case 0: {
        ch::Settings s;
        const std::uint8_t flags = in.next();
        s.shown = flags & 1;
        s.key_mode = flags & 2;
        s.latch = flags & 4;
        s.low_octave = flags & 8;
        s.scale = flags & 16 ? "A minor" : "chromatic";
        s.root = in.next();
        // The remainders keep the casts within 0 to 5 and 0 to 4, while root, range and pattern
        // take any byte.
        s.performance = static_cast<ch::Performance>(in.next() % 6);
        s.rate = static_cast<ch::Rate>(in.next() % 5);
        s.range = in.next();
        s.pattern = in.next();
        p.configure(s, clock, out);
        break;
      }
      case 1: p.press(in.next(), clock, in.next() / 127.0, out); break;
      case 2: p.release(in.next(), clock, out); break;
      case 3: {
        const std::uint8_t b = in.next();
        // One byte supplies the note and both flags: 0x35 is 53, which gives 53 % 12 = 5 with both
        // bits set.
        p.plate(static_cast<std::uint8_t>(b % 12), b & 0x10, b & 0x20, clock, out);
        break;
      }
      case 4: {
        const std::uint8_t k = in.next();
        p.low(static_cast<std::uint8_t>(30 + k % 24), k & 0x80, clock, out);
        break;
      }
      case 5: p.low_end(static_cast<std::uint8_t>(30 + in.next() % 24), clock, out); break;
      case 6: p.tick(clock, out); break;
      case 7: p.release_all(out); break;
      case 8: {
        const std::uint8_t kind = in.next();
        const std::uint8_t v = in.next();
        // Time only moves forward, by at most 2.55 per operation, and stays finite. The other
        // clock fields may become negative, infinite or NaN when bit 0x40 is set.
        if (kind & 1) clock.now += v / 100.0;
        if (kind & 2) clock.lead = (kind & 0x40) ? odd_number(v) : (static_cast<int>(v) - 64) / 1000.0;
        if (kind & 4) clock.tempo = (kind & 0x40) ? odd_number(v) : static_cast<double>(v) * 2.0;
        if (kind & 8) clock.beat = (kind & 0x40) ? odd_number(v) : v / 8.0;
        // Comes after the beat assignment, so when both bits are set the beat ends up absent.
        if (kind & 0x10) clock.beat.reset();
        clock.gesture_valid = kind & 0x20;
        clock.gesture = clock.now - v / 1000.0;
        break;
      }
      default: (void)p.face().readout(); break;
    }
    for (const auto& a : p.active()) struck.insert(a.id);
    for (const auto& o : out) {
      if (const auto* on = std::get_if<ch::On>(&o)) {
        require(on->id != 0, "an On has id 0");
        struck.insert(on->id);
      }
      if (const auto* off = std::get_if<ch::Off>(&o)) require(off->id != 0, "an Off has id 0");
    }
    // A second pass, so that every On of this call is already recorded and an End may stand before
    // its On in the list.
    for (const auto& o : out) {
      if (const auto* end = std::get_if<ch::End>(&o)) {
        require(end->id != 0, "an End has id 0");
        require(struck.count(end->id) == 1, "an End names no struck chord");
      }
    }
    (void)p.cycling();
  }
  return 0;
}
