// Drives a note bus with commands and host replies taken from the bytes.
// After every command each held light sits in the table under its own pitch
// and ticket, and the held voices are the sum over the lights' groups.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/fuzz/input.h"
#include "core/src/note_bus/note_bus.h"

namespace {

namespace nb = vorn_core::note_bus;

using vorn_core::fuzz::Bytes;
using vorn_core::fuzz::require;

// Bytes 255 and 254 give the two values that are awkward as keys: NaN does not equal itself, and
// -0.0 equals 0.0 with different bits. Others give 48 to 71, plus a half when bit 7 is set: 130
// yields 48 + 10 + 0.5 = 58.5.
double pitch(std::uint8_t b) {
  if (b == 255) return std::numeric_limits<double>::quiet_NaN();
  if (b == 254) return -0.0;
  return 48 + (b % 24) + (b & 0x80 ? 0.5 : 0.0);
}

// The byte picks both the owner and the loop's track: 7 % 5 = 2 selects a loop, on track 7 % 3 =
// 1.
nb::Owner owner(std::uint8_t b) {
  switch (b % 5) {
    case 0: return nb::Owner::player();
    case 1: return nb::Owner::demo();
    case 2: return nb::Owner::loop(vorn_base::TrackIndex{static_cast<std::uint64_t>(b % 3)});
    case 3: return nb::Owner::loop(std::nullopt);
    default: return nb::Owner::drums();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in{data, size};
  nb::NoteBus bus(1 + in.next() % 40);
  for (std::uint8_t n = in.next() % 4; n > 0; --n) bus.subscribe(n);
  // One operation object serves the whole run; begin_in sets it up again for each command.
  nb::Operation op;
  while (!in.done()) {
    const std::uint8_t kind = in.next();
    nb::BusCommand command;
    switch (kind % 6) {
      case 0:
      case 1: {
        nb::PressNote p;
        p.owner = owner(in.next());
        p.pitch = pitch(in.next());
        p.velocity = in.next() / 255.0;
        // The bits of kind also decide which optional fields are filled; a clear bit leaves the
        // field as it was constructed.
        if (kind & 0x10) p.voice = in.next();
        if (kind & 0x20) p.y = 0.3;
        command = p;
        break;
      }
      case 2: command = nb::ReleaseNote{std::nullopt, owner(in.next()), pitch(in.next())}; break;
      case 3: command = nb::ReleaseAll{(kind & 0x10) != 0}; break;
      case 4: command = nb::DragNote{in.next(), pitch(in.next()), 0.1, 0.2, 0.5}; break;
      default: command = nb::BendNotes{{pitch(in.next()), pitch(in.next())}, 1.0}; break;
    }
    bus.begin_in(op, command);
    // The first advance answers no effect, so it is given Nothing.
    nb::BusReply reply = nb::Nothing{};
    for (int guard = 0;; ++guard) {
      require(guard < 100000, "an operation never ends");
      nb::BusEffect e = bus.advance(op, reply);
      if (std::holds_alternative<nb::Done>(e)) break;
      // The reply's kind comes from the bytes, so wrong kinds are tried too.
      const std::uint8_t r = in.next();
      switch (r % 4) {
        case 0: reply = nb::Nothing{}; break;
        case 1: reply = nb::Admission{(r & 0x10) == 0}; break;
        case 2: reply = nb::VoiceId{r}; break;
        default: reply = nb::Place{0.5, 0.4}; break;
      }
      // This overrides the kind chosen above. With r = 0x11 the switch gives a refusal, yet an
      // admission question is granted, since bit 6 is clear; otherwise few presses would get
      // through.
      if (std::holds_alternative<nb::AskAdmission>(e) && (r & 0x40) == 0) reply = nb::Admission{true};
    }
    std::uint64_t voices = 0;
    for (const auto& entry : bus.held().entries()) {
      auto light = entry.value.use();
      require(light->ticket == entry.ticket, "a light's ticket differs from its entry");
      // The key rules compare here instead of ==, under which a NaN pitch would differ from
      // itself.
      require(vorn_core::held_notes::KeyRules<double>::same(light->pitch, entry.key), "a light under another pitch");
      voices += light->group.use()->voices.size();
    }
    // The sum is taken after the operation is done: lights with 1 and 3 voices must make 4.
    require(bus.held_voices() == voices, "held voices differ from the groups' sum");
  }
  return 0;
}
