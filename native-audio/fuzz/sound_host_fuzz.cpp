// Runs any Sound panel action (unknown ids and characters, tracks beyond the
// sixth, NaN and huge values), document sounds and control ticks on one host
// with a loop open. Whatever the input: the live sound keeps six tracks, the
// sound revision only grows, and a refused action leaves the live sound as
// it was.
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "core/fuzz/input.h"
#include "instrument/src/builtins/shipped.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace {

namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace act = vorn_native_audio::control::sound::action;
using vorn_core::fuzz::Bytes;
using vorn_core::fuzz::require;
using vorn_native_audio::control::sound::Field;
using vorn_native_audio::control::sound::SoundTarget;

const char* const known[] = {"worn-cassette", "big-hall", "make-room-for-the-voice", "dusty-vinyl", "vorn-clav",
                             "seventies-plate", "", "nothing", "attitude.bite.mix", "environment.room.mix"};

std::string text(Bytes& in) {
  const std::uint8_t pick = in.next();
  if (pick < 220) return known[pick % 10];
  std::string out;
  for (std::uint8_t n = in.next() % 40; n > 0; --n) out.push_back(static_cast<char>(in.next()));
  return out;
}

SoundTarget target(Bytes& in) {
  const std::uint8_t t = in.next() % 9;
  return t == 8 ? SoundTarget::song() : SoundTarget::track(t);
}

Field field(Bytes& in) { return in.next() % 2 ? Field::Attitude : Field::Environment; }

// A document's numbers come from JSON, which holds no NaN or infinity; huge
// ones it can hold.
double document_number(Bytes& in) {
  const double v = in.number();
  return std::isfinite(v) ? v : 1e300;
}

std::optional<lf::FieldSound> field_sound(Bytes& in) {
  if (in.next() % 3 == 0) return std::nullopt;
  lf::FieldSound f;
  f.character = text(in);
  f.axes = {document_number(in), document_number(in)};
  if (in.next() % 2) f.parameters[text(in)] = document_number(in);
  f.own = in.next() % 4 == 0;
  return f;
}

lf::SongSound song_sound(Bytes& in) {
  lf::SongSound s;
  s.environment = field_sound(in);
  s.tracks.resize(in.next() % 9);
  for (auto& t : s.tracks) {
    t.attitude = field_sound(in);
    t.environment = field_sound(in);
    if (in.next() % 2) t.controls = lf::TrackControls{text(in), {{text(in), document_number(in)}}};
  }
  return s;
}

vorn_test::host::Rig made() {
  auto rig = vorn_test::host::make();
  require(rig.has_value(), "the rig");
  auto& host = *rig->host;
  require(host.put_instrument("vorn-clav", *vorn_instrument::suite::suite("vorn-clav")).has_value(), "the clav");
  lf::LoopData loop;
  loop.version = 2;
  loop.length = 4;
  lf::Layer layer;
  layer.track = 1;
  layer.notes = {lf::LoopNote{1, 0, 1, 60, 0.5, std::nullopt}};
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments = {std::string("vorn-clav"), std::string("vorn-clav"), std::string("rhodes"), std::nullopt,
                      std::nullopt, std::nullopt};
  loop.kinds.assign(6, lf::TrackKind::Midi);
  loop.kinds[5] = lf::TrackKind::Audio;
  require(host.loop_command(lp::Command::Load{lp::Document(std::move(loop)), {}}).has_value(), "the loop");
  return std::move(*rig);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vorn_test::host::Rig rig = made();
  auto& host = *rig.host;
  Bytes in{data, size};
  // An action may build and settle chains, a second of audio each, the
  // costliest step under the fuzzer's instrumentation: an input holds a few.
  for (int step = 0; !in.done() && step < 4; ++step) {
    const std::uint64_t before = host.sound_host().revision;
    const lf::SongSound song = host.sound_host().song;
    const std::uint8_t kind = in.next() % 11;
    std::optional<vorn_native_audio::control::sound::SoundAction> action;
    switch (kind) {
      case 0: action = act::Choose{target(in), field(in), in.next() % 4 ? std::optional(text(in)) : std::nullopt}; break;
      case 1: action = act::Own{target(in), field(in)}; break;
      case 2: action = act::Axes{target(in), field(in), in.number(), in.number()}; break;
      case 3: action = act::Set{target(in), text(in), in.number()}; break;
      case 4:
        action = act::Reset{target(in), in.next() % 2 ? std::optional(text(in)) : std::nullopt,
                            in.next() % 2 ? std::optional(field(in)) : std::nullopt};
        break;
      case 5: action = act::Describe{target(in)}; break;
      case 6: action = act::Controls{target(in), {{text(in), in.number()}, {"k1", in.number()}}}; break;
      case 7: (void)host.adopt_sound(song_sound(in)); break;
      case 8: (void)host.loop_command(lp::Command::SetSound{song_sound(in)}); break;
      default: {
        rig.render(1 + in.next() % 4);
        (void)host.pump(host.now());
        break;
      }
    }
    if (action) {
      const auto answered = host.sound(*action);
      if (!answered && !(host.sound_host().song == song)) {
        std::fprintf(stderr, "action %u refused with \"%s\"\n", static_cast<unsigned>(kind), answered.error().c_str());
        require(false, "a refused action changed the live sound");
      }
      // The queue never fills here, so every refusal is a refusal of the action itself.
      rig.render();
      rig.acknowledge_plans();
    }
    require(host.sound_host().song.tracks.size() == 6, "the live sound lost its six tracks");
    require(host.sound_host().revision >= before, "the revision went back");
  }
  return 0;
}
