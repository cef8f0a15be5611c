// Every settings call of the mixer with arbitrary indices and values, mixed
// with arbitrary input frames (NaN, infinities and 3e38 among them): refusals
// are values, nothing reaches memory out of range, and every output frame is
// finite. Calls whose index preconditions the header states (warm,
// path_latency) get valid indices.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/chain/src/chain.h"
#include "dsp/mixer/src/mixer.h"

namespace {

using namespace vorn_dsp;
using namespace vorn_dsp::mixer;

// The trap stops the process in any build, whereas an assert vanishes under NDEBUG, so the fuzzer
// keeps the failing input.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// One bool chooses between the table and a plain double. ConsumeFloatingPoint yields finite
// numbers only, so NaN and the infinities can come from the table alone; without it those cases
// would never be tried.
double value(FuzzedDataProvider& in) {
  static constexpr double special[] = {0.0,  -0.0, 1.0,  -1.0, 0.5, 3e38, -3e38, 1e300,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN(), 1e-310, 48000.0, 20.0, 1e6, 15.8};
  return in.ConsumeBool() ? special[in.ConsumeIntegralInRange<std::size_t>(0, std::size(special) - 1)]
                          : in.ConsumeFloatingPoint<double>();
}

// 3e38 stays finite here because float reaches about 3.4e38, yet doubling it in float overflows,
// which makes it a good probe for gain stages.
float sample(FuzzedDataProvider& in) { return static_cast<float>(value(in)); }

// Builds a chain of zero to two blocks. A refused spec becomes a null pointer, which callers pass
// on to the mixer like any other chain.
ChainPtr chain_of(FuzzedDataProvider& in) {
  std::vector<chain::BlockSpec> blocks;
  const chain::Kind kinds[] = {chain::Kind{chain::Kind::Gain{}}, chain::Kind{chain::Kind::Width{}}};
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 2);
  for (std::size_t i = 0; i < n; ++i)
    blocks.push_back(chain::BlockSpec::make(kinds[in.ConsumeIntegralInRange<std::size_t>(0, 1)], chain::Field::Attitude));
  auto c = chain::Chain::prepare(chain::ChainSpec{std::move(blocks), 1}, {48000.0});
  return c ? std::make_unique<chain::Chain>(std::move(*c)) : nullptr;
}

BusProfile profile_of(FuzzedDataProvider& in) {
  BusProfile p;
  p.gain = value(in);
  p.trim = value(in);
  // Braced initialisers are evaluated left to right, so the five samples take their bytes in a
  // fixed order and a saved input replays the same settings.
  p.compressor = compressor::Settings{sample(in), sample(in), sample(in), sample(in), sample(in)};
  return p;
}

// A short room keeps each run quick; the mixer treats every length alike.
convolver::Convolver room(double rate) {
  std::array<float, 64> response{};
  // A falling tail: 0.5, 0.25, 0.167 and so on down to 0.5 / 64, about 0.0078.
  for (std::size_t i = 0; i < response.size(); ++i) response[i] = 0.5f / static_cast<float>(i + 1);
  auto impulse = convolver::Impulse::create(response, std::nullopt, true, rate);
  auto prepared = convolver::Prepared::create(std::move(*impulse));
  return std::move(*convolver::Convolver::create(std::move(*prepared), nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Mix mix;
  mix.spec.rate = 48000.0;
  // Six strips are set up, while case 6 below picks indices 0 to 9, so 6 to 9 lie past this list.
  mix.strips.assign(6, strip::Parameters{1.0, 0.0, 0.0, 0.0, 0.0});
  mix.volume = 1.0;
  mix.reverb = 0.25;
  std::array<BusProfile, 9> profiles{};
  const bool align = in.ConsumeBool();
  auto made = Mixer::with_mix(mix, room(mix.spec.rate), profiles, align, in.ConsumeBool(), MixOptions{});
  if (!made) return 0;
  Mixer m = std::move(*made);
  std::vector<ChainPtr> kept;  // chains handed back; freed off the mixing loop

  // Picking a bus takes at least one byte while any remain, so each pass shortens the input and
  // the loop ends.
  while (in.remaining_bytes() > 0) {
    // The top five values, bus_count to bus_count + 4, name no bus and exercise the refusals.
    const std::size_t bus = in.ConsumeIntegralInRange<std::size_t>(0, bus_count + 4);
    const std::size_t track = in.ConsumeIntegralInRange<std::size_t>(0, 9);
    // Cases 0 to 16 are calls on the mixer; 17 falls to default, which runs audio through whatever
    // state they left.
    switch (in.ConsumeIntegralInRange<int>(0, 17)) {
      case 0: (void)m.add(track, bus, {sample(in), sample(in)}); break;
      // The remainder folds an index past the end back into range: bus_count becomes 0.
      case 1: m.warm(bus % bus_count); break;
      case 2: (void)m.activate(track, bus); break;
      case 3: (void)m.deactivate(bus); break;
      case 4: (void)m.set_volume(value(in)); break;
      case 5: (void)m.set_reverb(value(in)); break;
      case 6: (void)m.set_strip(in.ConsumeIntegralInRange<std::size_t>(0, 9), in.ConsumeIntegralInRange<std::size_t>(0, 6), value(in), value(in)); break;
      case 7: (void)m.set_bus_fader(in.ConsumeBool(), bus, value(in), value(in), value(in)); break;
      // The second half of the result is a chain pointer, moved into kept so that it outlives this
      // call.
      case 8: kept.push_back(m.configure_bus(bus, profile_of(in), chain_of(in)).second); break;
      case 9: kept.push_back(m.set_sound(bus, profile_of(in), chain_of(in)).second); break;
      case 10: kept.push_back(m.take_chain(bus)); break;
      case 11: kept.push_back(m.set_environment(chain_of(in)).second); break;
      case 12: m.set_muted(in.ConsumeBool()); break;
      case 13: m.note_on(bus, in.ConsumeIntegral<std::uint64_t>(), sample(in)); break;
      case 14: m.set_beat_grid(BeatGrid::create(value(in), value(in), value(in)), value(in)); break;
      case 15: (void)m.path_latency(bus % bus_count); break;
      case 16: m.realign(); break;
      default: {
        const std::size_t frames = in.ConsumeIntegralInRange<std::size_t>(1, 600);
        const Frame monitor{sample(in), sample(in)};
        for (std::size_t f = 0; f < frames; ++f) {
          // Only the first frame carries the monitor input; the rest are default frames, so a bad
          // value lingering in filter or reverb state would show up in later checks.
          auto out = m.process_with_monitor(f == 0 ? monitor : Frame{}, {}, {});
          // A frame without a result has nothing to test, and the run goes on to the next.
          if (!out) continue;
          check(std::isfinite(out->output.left) && std::isfinite(out->output.right));
          // main is tested apart from output, so a bad value in one cannot hide behind a finite
          // other.
          check(std::isfinite(out->main.left) && std::isfinite(out->main.right));
        }
      }
    }
  }
  return 0;
}
