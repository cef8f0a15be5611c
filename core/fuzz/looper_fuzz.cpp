// Drives a looper with commands and host answers taken from the bytes:
// numbers that are NaN, negative, infinite or huge, replies of every kind and
// host failures, recording passes with keys, pads, audio takes, cycles and
// punches. After every command the per-track lists hold one entry per track,
// the play schedule is sorted, every voice has one held entry, and the
// snapshot reads back through the loader with the same notes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/fuzz/input.h"
#include "core/src/looper/looper.h"
#include "core/tests/looper/host.h"

namespace {

namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;

using vorn_core::fuzz::Bytes;
using vorn_core::fuzz::require;

// Turns one byte into a number, picking the case by its low four bits. Cases 0 to 7 are fixed
// extremes, 8 gives halves from 0 to 7.5, and the rest give odd whole numbers from 1 to 31,
// because bit 3 is set there. For example 0x2A has low bits 10 and yields 42 >> 3 = 5.
double number(Bytes& b) {
  const std::uint8_t x = b.next();
  switch (x % 16) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return -std::numeric_limits<double>::infinity();
    case 2: return std::numeric_limits<double>::infinity();
    case 3: return -1;
    case 4: return 1e300;
    case 5: return -1e300;
    case 6: return 4096;
    // This is 2^53 - 1. Two steps of 1 further the sum stops growing, because 2^53 + 1 rounds back
    // to 2^53 in a double.
    case 7: return 9007199254740991.0;
    case 8: return 0.5 * (x >> 4);
    default: return static_cast<double>(x >> 3);
  }
}

vorn_core::drum_machine::DrumMachine drums(Bytes& b) {
  namespace dm = vorn_core::drum_machine;
  dm::DrumMachine d;
  const std::size_t patterns = b.next() % 3;
  for (std::size_t i = 0; i < patterns; ++i) {
    auto p = dm::Pattern::make(static_cast<std::uint16_t>(i));
    p.length = static_cast<std::uint8_t>(1 + b.next() % dm::max_length);
    for (std::size_t k = b.next() % 6; k > 0; --k) {
      dm::Step step;
      // Taking the remainder by this pattern's own length keeps the step inside it; the length is
      // at least 1, so the division is defined.
      step.at = static_cast<std::uint8_t>(b.next() % p.length);
      step.ratchet = static_cast<std::uint8_t>(1 + b.next() % 8);
      step.flam = b.next() & 1;
      p.lanes[b.next() % dm::lane_count].put(step);
    }
    d.store(p);
  }
  if (b.next() & 1) {
    d.mode = dm::Mode::Song;
    // The chain names patterns 0 and 1 with an empty slot between them, even when the loop above
    // stored fewer than two.
    d.chain = {0, std::nullopt, 1};
  }
  return d;
}

// Builds the document for a Load. Times, track numbers and pitches come from number() and may be
// NaN or infinite, while the per-track lists filled below agree in length, from 0 to 7 tracks.
lf::LoopData loop(Bytes& b) {
  lf::LoopData l;
  l.version = 2;
  l.length = number(b);
  const std::size_t layers = b.next() % 4;
  for (std::size_t i = 0; i < layers; ++i) {
    lf::Layer layer;
    layer.track = number(b);
    if (b.next() & 1) layer.span = lf::Span{number(b), number(b)};
    if (b.next() & 1) layer.loop_end = number(b);
    if (b.next() & 1) layer.group = number(b);
    const std::size_t notes = b.next() % 6;
    // Braces evaluate their items from left to right, so the reads for a note fall in a fixed
    // order and the same bytes give the same note.
    for (std::size_t n = 0; n < notes; ++n)
      layer.notes.push_back(lf::LoopNote{number(b), number(b), number(b), 60 + number(b), 0.5, std::nullopt});
    l.layers.push_back(std::move(layer));
  }
  const std::size_t tracks = b.next() % 8;
  l.muted.assign(tracks, false);
  l.soloed.assign(tracks, false);
  l.quantize.assign(tracks, 0.0);
  l.instruments.assign(tracks, std::nullopt);
  l.kinds.assign(tracks, lf::TrackKind::Midi);
  if (b.next() & 1) l.cycle = lf::Span{number(b), number(b)};
  if (b.next() & 1) l.drums = drums(b);
  // The byte is read before the track count is tested, so the bytes consumed do not depend on it.
  // Only the last of two or more tracks turns into audio; track 0 stays MIDI.
  if (b.next() & 1 && tracks > 1) l.kinds[tracks - 1] = lf::TrackKind::Audio;
  return l;
}

struct Host {
  // A reference, not a copy: replies and commands draw from one stream, so a reply moves the place
  // where the next command is read.
  Bytes& bytes;
  double now = 100;

  lp::Answer answer(const lp::Effect& e) {
    const std::uint8_t mode = bytes.next();
    // These four tests come before any look at the effect, so an effect can meet a failure or a
    // reply of the wrong kind. The first match wins: mode 0 divides by all of them and ends as a
    // host error.
    if (mode % 29 == 0) return std::unexpected(lp::HostError::host(1));
    if (mode % 23 == 0) return lp::Reply::Done{};
    if (mode % 19 == 0) return lp::Reply::Timer{std::nullopt};
    if (mode % 17 == 0) return lp::Reply::Number{number(bytes)};
    if (std::holds_alternative<lp::Effect::Now>(e.kind)) {
      // The clock usually steps by 0.025, from 100 to 100.025, but a multiple of 13 adds an
      // arbitrary number. It can thus run backwards, and once it is NaN it stays NaN.
      now += (mode % 13 == 0) ? number(bytes) : 0.025;
      return lp::Reply::Number{now};
    }
    if (std::holds_alternative<lp::Effect::Tempo>(e.kind)) return lp::Reply::Number{mode % 11 == 0 ? number(bytes) : 120};
    if (std::holds_alternative<lp::Effect::Meter>(e.kind)) return lp::Reply::Number{mode % 7 == 0 ? number(bytes) : 4};
    // The timer's id is the byte itself, so two running timers may be given the same id.
    if (std::holds_alternative<lp::Effect::StartTimer>(e.kind)) return lp::Reply::Timer{mode};
    if (std::holds_alternative<lp::Effect::MoveTracks>(e.kind)) return lp::Reply::Number{1};
    if (std::holds_alternative<lp::Effect::CountIn>(e.kind)) return lp::Reply::Number{mode % 3 == 0 ? number(bytes) : 0};
    if (std::holds_alternative<lp::Effect::RecordAudio>(e.kind)) {
      constexpr double takes[] = {0, 1.5, 9007199254740992.0, 7};
      return lp::Reply::Number{takes[mode % 4]};
    }
    return lp::Reply::Done{};
  }

  void run(lp::Operation op) {
    // The first advance carries no answer, as no effect has been asked for yet.
    lp::Outcome o = op.advance(std::nullopt);
    // The pointer refers into o, so the answer is worked out from it before the assignment
    // replaces o. The loop ends when the outcome holds no effect.
    for (int steps = 0; const lp::Effect* e = o.effect(); ++steps) {
      require(steps < 2000000, "an operation never ended");
      o = op.advance(answer(*e));
    }
  }
};

// Keys, pads and the settings of a pass.
lp::Command recording(Bytes& b) {
  using C = lp::Command;
  namespace dm = vorn_core::drum_machine;
  // An odd byte gives no value and reads nothing more; an even one takes a further byte for the
  // number.
  const auto maybe = [&]() -> std::optional<double> {
    if (b.next() & 1) return std::nullopt;
    return number(b);
  };
  switch (b.next() % 16) {
    case 0:
    case 1: return C::Record{};
    case 2: return C::Finish{};
    case 3: return C::Arm{number(b)};
    case 4: return C::RecordTargets{maybe(), maybe()};
    case 5:
    case 6:
    case 7: {
      // One byte settles several things: bit 7 is the first argument, a multiple of 5 picks an odd
      // pitch and a multiple of 7 an arbitrary third argument. For example k = 10 gives odd[1],
      // 60.5, while k = 130 gives odd[0], NaN, with the flag set.
      const std::uint8_t k = b.next();
      constexpr double odd[] = {std::numeric_limits<double>::quiet_NaN(), 60.5, 1e300, -1};
      const double midi = k % 5 == 0 ? odd[(k >> 3) % 4] : 48 + k % 24;
      return C::Capture{(k & 0x80) != 0, midi, k % 7 == 0 ? number(b) : 0.7, maybe()};
    }
    case 8: {
      dm::DrumEdit::RecordHit hit;
      hit.pad = static_cast<std::uint8_t>(34 + b.next() % 24);
      hit.velocity = number(b);
      hit.quantize = static_cast<dm::Quantize>(b.next() % 4);
      hit.strength = number(b);
      hit.erase = b.next() % 5 == 0;
      return C::Drum{dm::DrumEdit{hit}, b.next() % 4};
    }
    case 9: return C::Drum{dm::DrumEdit{dm::DrumEdit::Select{static_cast<std::uint16_t>(b.next() % 3)}}, std::nullopt};
    case 10: {
      dm::StripChange change;
      change.mute = b.next() & 1;
      if (b.next() & 1) change.solo = true;
      return C::Drum{dm::DrumEdit{dm::DrumEdit::SetStrip{change}}, std::nullopt};
    }
    case 11: return C::SetCycle{maybe(), maybe()};
    case 12: {
      if (b.next() & 1) return C::SetPunch{};
      return C::SetPunch{lf::Span{number(b), number(b)}};
    }
    case 13: return C::SetLoop{(b.next() & 1) != 0};
    case 14: return C::Locate{number(b)};
    default: {
      // The low two bits choose the command and bit 4 its flag: 0x12 is a Solo with true.
      const std::uint8_t k = b.next();
      if (k % 4 == 0) return C::DrumFill{(k & 0x10) != 0};
      if (k % 4 == 1) return C::Pass{};
      if (k % 4 == 2) return C::Solo{number(b), (k & 0x10) != 0};
      return C::Mute{number(b), (k & 0x10) != 0};
    }
  }
}

lp::Command command(Bytes& b) {
  using C = lp::Command;
  // The upper half of the byte's values goes to recording(), which reads its own selector; the
  // lower half is spread over twelve cases, three of which are Tick.
  const std::uint8_t pick = b.next();
  if (pick >= 128) return recording(b);
  switch (pick % 12) {
    case 0:
    case 1:
    case 2: return C::Tick{};
    case 3: return C::Play{};
    case 4: return C::PlayAt{number(b)};
    case 5: return C::Stop{};
    case 6: return C::Load{lp::Document(loop(b)), {}};
    case 7: return C::Query{lp::Query{static_cast<lp::Query::Kind>(b.next() % lp::query_count), number(b)}};
    case 8: return C::Snapshot{};
    case 9: return C::KeepPhrase{{}, b.next(), number(b), {}};
    // Both arms are wrapped in lp::Command because the conditional operator needs one common type.
    // The caller keeps sending commands after a Dispose.
    case 10: return b.next() % 8 == 0 ? lp::Command(C::Dispose{}) : lp::Command(C::TrackInfo{});
    default: return C::Takes{number(b)};
  }
}

void check(const lp::Looper& looper) {
  const auto s = looper.state().use();
  const std::size_t n = s->track_count;
  require(s->muted.size() == n && s->soloed.size() == n && s->quantize.size() == n && s->instruments.size() == n &&
              s->names.size() == n && s->kinds.size() == n && s->epochs.size() == n && s->racks.tracks.size() == n,
          "a per-track list lost its length");
  const auto& ev = *s->events;
  // Starting at 1 lets each event be compared with the one before it; an empty or one-event
  // schedule makes no comparison.
  for (std::size_t i = 1; i < ev.size(); ++i) {
    require(!(ev[i].beat < ev[i - 1].beat), "the schedule is out of order");
    // At one beat the ends come first: off, on at beat 4 passes, and on, off fails.
    if (ev[i].beat == ev[i - 1].beat) require(!(ev[i - 1].on && !ev[i].on), "a start sorts before an end");
  }
  const auto held = s->schedule.held.use();
  for (std::size_t i = 0; i < held->entries.size(); ++i)
    for (std::size_t j = i + 1; j < held->entries.size(); ++j)
      require(!lp::same_key(held->entries[i].key, held->entries[j].key), "a voice is held twice");
}

void check_stored(const lp::Looper& looper) {
  // An empty text means that no fault was found. The string is kept in a local so that its
  // characters outlive the call to require.
  const std::string fault = looper_test::snapshot_fault(looper);
  require(fault.empty(), fault.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes b{data, size};
  lp::Settings settings;
  // The track count and the switches share this byte. For example 0x50 is 80, so it gives 80 % 9 =
  // 8 tracks with looping and audio on.
  const std::uint8_t flags = b.next();
  settings.tracks = flags % 9;
  settings.looping = flags & 0x10;
  settings.growing_tracks = flags & 0x20;
  settings.audio = flags & 0x40;
  settings.takes = flags & 0x08;
  lp::Looper looper = lp::Looper::create(settings);
  if (flags & 0x80) looper = lp::Looper::with_live_mixer(looper);
  Host host{b};
  // At most 64 commands run, and the loop stops earlier once the bytes are used up, whether by
  // commands or by replies.
  for (int i = 0; i < 64 && !b.done(); ++i) {
    host.run(looper.begin_at(command(b), number(b)));
    check(looper);
    check_stored(looper);
  }
  return 0;
}
