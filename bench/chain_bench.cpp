/*
 * Times whole effect chains at 48 kHz, a frame at a time and in blocks of 256, and renders fixed
 * chains to a hash that shows whether their sound has changed. Block specs pass through prepared,
 * which ends the process on a bad spec, and the finished chain then goes to run_active, run_blocks
 * or render_hash. The timing benchmarks draw on built_blocks, which probes which kinds are usable,
 * while the hash benchmarks draw on the fixed list in hash_cases. Hashes compare only while the
 * input, the key signals and the parameter moves in render_hash stay as they are.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/src/frame.h"
#include "dsp/chain/src/chain.h"

namespace {

using namespace vorn_dsp::chain;
using vorn_base::Frame;

// One configuration of every kind whose block is built (kinds still pending are left out).
std::vector<BlockSpec> built_blocks() {
  const std::vector<Kind> kinds{
      Kind::Eq{{EqBand{4, 12}, EqBand{2, 12}, EqBand{0, 24}}},
      Kind::DynamicEq{dynamics::KeySource::own(), {DynamicBand{}, DynamicBand{1, 1}}},
      Kind::Compressor{dynamics::KeySource::own(), 0},
      Kind::Limiter{},
      Kind::Saturation{2, 0},
      Kind::NoiseFloor{},
      Kind::Gain{},
      Kind::EnvelopeFilter{},
      Kind::Drawbars{},
      Kind::Transient{},
      Kind::Amp{},
      Kind::Crush{},
  };
  std::vector<BlockSpec> out;
  for (const Kind& k : kinds) {
    BlockSpec s = BlockSpec::make(k, Field::Attitude);
    // Each kind is tried in a chain of its own, so one that fails to prepare or is still pending
    // drops out without spoiling the rest. The list may therefore be shorter than `kinds`, and the
    // "blocks" counter reports the real number.
    auto probe = Chain::prepare(ChainSpec{{s}, 1}, {48000.0});
    if (probe && !probe->slots()[0].block.pending()) out.push_back(std::move(s));
  }
  return out;
}

// Aborts with the chain's own message when preparation fails, so callers can use the returned
// chain unchecked.
Chain prepared(std::vector<BlockSpec> blocks) {
  auto c = Chain::prepare(ChainSpec{std::move(blocks), 7}, {48000.0});
  if (!c) {
    std::fprintf(stderr, "chain bench: %s\n", message(c.error()).c_str());
    std::abort();
  }
  return std::move(*c);
}

// The inline footprint of a chain: the chain record and its slot array.
double chain_bytes(const Chain& chain) {
  // Counts only the records themselves; memory that a block holds elsewhere is not in the figure.
  return static_cast<double>(sizeof(Chain) + chain.slots().size() * sizeof(Slot));
}

void run_active(benchmark::State& state, Chain& chain) {
  const dynamics::KeyInputs keys{};
  std::uint32_t n = 0;
  for (auto _ : state) {
    // A step of 0.0131 rad is about 100 Hz at 48 kHz. The counter wraps after 4800 frames, at
    // 62.88 rad, close to ten full turns (62.83), so the tone goes on almost without a jump and
    // the float argument stays small. The sine is computed inside the timed loop and is part of
    // the figure.
    const float x = 0.5f * std::sin(static_cast<float>(n++ % 4800) * 0.0131f);
    benchmark::DoNotOptimize(chain.process({x, -x}, keys));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["blocks"] = static_cast<double>(chain.slots().size());
}

void chain_active(benchmark::State& state) {
  Chain chain = prepared(built_blocks());
  run_active(state, chain);
}
BENCHMARK(chain_active)->Name("chain/built_blocks_active_frame/48k");

void chain_resting(benchmark::State& state) {
  // The kinds that can rest, so that the chain goes idle.
  std::vector<BlockSpec> blocks;
  for (BlockSpec& s : built_blocks()) {
    auto probe = Chain::prepare(ChainSpec{{s}, 1}, {48000.0});
    // The probe is asked right after preparation, before it has heard any signal. The spec is
    // moved only after the probe has taken its own copy.
    if (probe->slots()[0].block.rests()) blocks.push_back(std::move(s));
  }
  Chain chain = prepared(std::move(blocks));
  const dynamics::KeyInputs keys{};
  // Silent frames run before the timed loop to give the chain time to settle; the check below
  // makes sure that the loop measures the idle path and not a chain still at work.
  for (int i = 0; i < 256; ++i) chain.process({}, keys);
  if (!chain.resting()) state.SkipWithError("chain did not go to rest");
  for (auto _ : state) benchmark::DoNotOptimize(chain.process({}, keys));
  state.SetItemsProcessed(state.iterations());
  state.counters["blocks"] = static_cast<double>(chain.slots().size());
}
BENCHMARK(chain_resting)->Name("chain/built_blocks_resting_frame/48k");

void chain_24(benchmark::State& state) {
  const std::vector<BlockSpec> kinds = built_blocks();
  std::vector<BlockSpec> blocks;
  // Goes round the usable kinds until the chain is full: with twelve kinds, slot 12 starts again
  // at the first one.
  for (std::size_t i = 0; i < max_blocks; ++i) blocks.push_back(kinds[i % kinds.size()]);
  Chain chain = prepared(std::move(blocks));
  run_active(state, chain);
  state.counters["block_bytes"] = static_cast<double>(sizeof(Block));
  state.counters["chain_bytes"] = chain_bytes(chain);
}
BENCHMARK(chain_24)->Name("chain/24_blocks_active_frame/48k");

// The same chains a 256-frame block at a time; items are frames.
void run_blocks(benchmark::State& state, Chain& chain) {
  std::vector<Frame> io(256);
  std::uint32_t n = 0;
  for (auto _ : state) {
    // process_block works in place and overwrites io, so the input is written afresh on each pass.
    // The counter runs on across passes, which keeps the tone continuous from block to block.
    for (Frame& f : io) {
      const float x = 0.5f * std::sin(static_cast<float>(n++ % 4800) * 0.0131f);
      f = {x, -x};
    }
    chain.process_block(io);
    benchmark::DoNotOptimize(io.data());
  }
  // One iteration handles 256 frames, so ten iterations count as 2560 items and the rate compares
  // directly with the frame-at-a-time benchmarks.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(io.size()));
  state.counters["blocks"] = static_cast<double>(chain.slots().size());
}

void chain_active_blocks(benchmark::State& state) {
  Chain chain = prepared(built_blocks());
  run_blocks(state, chain);
}
BENCHMARK(chain_active_blocks)->Name("chain/built_blocks_active_block/48k");

void chain_24_blocks(benchmark::State& state) {
  const std::vector<BlockSpec> kinds = built_blocks();
  std::vector<BlockSpec> blocks;
  // The same choice of blocks as in chain_24, so the two differ only in how the frames are handed
  // over.
  for (std::size_t i = 0; i < max_blocks; ++i) blocks.push_back(kinds[i % kinds.size()]);
  Chain chain = prepared(std::move(blocks));
  run_blocks(state, chain);
}
BENCHMARK(chain_24_blocks)->Name("chain/24_blocks_active_block/48k");

// ---- Render hashes: fixed chains over a fixed input, the output's bits folded
// into one FNV-1a figure, so that a change of structure that changes the sound
// by one bit shows in the label.

constexpr double hash_rate = 48000.0;
constexpr std::size_t hash_frames = 3 * 48000;

// Three seconds: a swept tone with noise, a gap of silence long enough for
// the chain to rest, then a train of decaying clicks.
const std::vector<Frame>& hash_input() {
  // Built once and shared by all the hash renders, so each chain hears identical frames.
  static const std::vector<Frame> frames = [] {
    std::vector<Frame> f(hash_frames);
    std::uint32_t noise = 12345u;
    double phase = 0.0;
    for (std::size_t i = 0; i < f.size(); ++i) {
      // A linear congruential generator that relies on unsigned wrap-around modulo 2^32. Its fixed
      // seed makes the noise the same on every run.
      noise = noise * 1664525u + 1013904223u;
      // The upper 24 bits divided by 2^24 give 0 up to but not including 1, so n lies from -0.5 to
      // just below 0.5.
      const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
      const double t = static_cast<double>(i) / hash_rate;
      if (i < 72000) {
        // An exponential sweep over 1.5 s: 80 Hz at the start, about 693 Hz at 0.75 s and near
        // 6000 Hz at the end.
        const double hz = 80.0 * std::pow(75.0, t / 1.5);
        // Phase is summed in cycles and its whole part dropped, so it stays below 1; computing it
        // as hz times t would give the wrong pitch while hz is moving.
        phase += hz / hash_rate;
        phase -= std::floor(phase);
        // Swings between 0.06 and 0.6 at 1.3 Hz, so that level-dependent blocks have something to
        // follow.
        const double level = 0.6 * (0.55 + 0.45 * std::sin(2.0 * std::numbers::pi * 1.3 * t));
        const double s = level * std::sin(2.0 * std::numbers::pi * phase);
        f[i] = {static_cast<float>(s + 0.05 * n), static_cast<float>(0.7 * s - 0.05 * n)};
      } else if (i >= 105600) {
        // Restarts every 4800 frames, which gives eight bursts in the remaining 38400. Each starts
        // at 0.8 and has fallen to about 0.29 after 240 frames, or 5 ms.
        const std::size_t k = (i - 105600) % 4800;
        const double e = 0.8 * std::exp(-static_cast<double>(k) / 240.0);
        f[i] = {static_cast<float>(e * n), static_cast<float>(-e * n)};
      }
    }
    return f;
  }();
  return frames;
}

class Fnv {
 public:
  // Takes the value a byte at a time, lowest first, by shifting, so the result does not depend on
  // the machine's byte order. The order of calls matters: the same values mixed in another order
  // give another hash.
  void mix(std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) {
      hash ^= (v >> (8 * i)) & 0xffU;
      hash *= 0x100000001b3ULL;
    }
  }
  std::uint64_t hash = 0xcbf29ce484222325ULL;
};

std::shared_ptr<const ImpulseData> hash_impulse() {
  auto data = std::make_shared<ImpulseData>();
  // Differs from the chain's 48 kHz, so the impulse arrives at a rate other than the one it is
  // played at. It lasts half a second.
  data->rate = 44100.0;
  data->left.resize(22050);
  std::vector<float> right(22050);
  std::uint32_t noise = 777u;
  for (std::size_t i = 0; i < data->left.size(); ++i) {
    const double e = std::exp(-static_cast<double>(i) / 4000.0);
    noise = noise * 1664525u + 1013904223u;
    data->left[i] = static_cast<float>(e * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
    // The generator steps again for the right channel, so the two sides carry different noise
    // under the same decay.
    noise = noise * 1664525u + 1013904223u;
    right[i] = static_cast<float>(e * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
  }
  data->right = std::move(right);
  return data;
}

struct HashCase {
  const char* name;
  Kind kind;
};

// Every kind, and every fixed configuration that picks another path.
std::vector<HashCase> hash_cases() {
  using dynamics::KeySource;
  // The names become benchmark names, and hash_24 picks by position, so inserting or reordering
  // entries changes the 24-block hash even when no sound has changed.
  return {
      {"eq", Kind::Eq{{EqBand{4, 12}, EqBand{2, 12}, EqBand{0, 24}, EqBand{1, 24}, EqBand{3, 12}, EqBand{5, 12}}}},
      {"dynamic_eq", Kind::DynamicEq{KeySource::own(), {DynamicBand{0, 0}, DynamicBand{1, 1}, DynamicBand{0, 2}}}},
      {"dynamic_eq_notes", Kind::DynamicEq{KeySource::notes(), {DynamicBand{0, 0}}}},
      {"compressor", Kind::Compressor{KeySource::own(), 0}},
      {"compressor_track_rms", Kind::Compressor{KeySource::track_key(2), 1}},
      {"compressor_beat", Kind::Compressor{KeySource::beat(), 0}},
      {"limiter", Kind::Limiter{}},
      {"saturation_tape", Kind::Saturation{1, 0}},
      {"saturation_tube_2x", Kind::Saturation{2, 1}},
      {"saturation_transformer_4x", Kind::Saturation{4, 2}},
      {"tape", Kind::Tape{}},
      {"noise_floor", Kind::NoiseFloor{}},
      {"reverb", Kind::Reverb{}},
      {"impulse", Kind::Impulse{hash_impulse()}},
      {"delay", Kind::Delay{}},
      {"chorus", Kind::Chorus{false}},
      {"ensemble", Kind::Chorus{true}},
      {"width", Kind::Width{}},
      {"gain", Kind::Gain{}},
      {"envelope_lowpass", Kind::EnvelopeFilter{0}},
      {"envelope_bandpass", Kind::EnvelopeFilter{1}},
      {"rotary", Kind::Rotary{}},
      {"motion", Kind::Motion{}},
      {"drawbars", Kind::Drawbars{}},
      {"motor", Kind::Motor{}},
      {"soundboard", Kind::Soundboard{}},
      {"string_resonance", Kind::StringResonance{21, 108, 2}},
      {"string_resonance_step_1", Kind::StringResonance{40, 80, 1}},
      {"tremolo", Kind::Tremolo{}},
      {"transient", Kind::Transient{}},
      {"scanner", Kind::Scanner{}},
      {"plate", Kind::Plate{}},
      {"phaser_4", Kind::Phaser{4}},
      {"phaser_8", Kind::Phaser{8}},
      {"flanger", Kind::Flanger{false}},
      {"flanger_through_zero", Kind::Flanger{true}},
      {"spring_2", Kind::Spring{2}},
      {"spring_3", Kind::Spring{3}},
      {"amp_combo", Kind::Amp{0}},
      {"amp_suitcase", Kind::Amp{1}},
      {"amp_bass", Kind::Amp{2}},
      {"amp_none", Kind::Amp{3}},
      {"crush", Kind::Crush{0}},
      {"crush_sampler", Kind::Crush{1}},
  };
}

// Renders the input through the chain and folds every output bit into the
// hash. Half a second in, every parameter but "mix" moves part of the way
// towards one end of its range, so the glides run; at one second the first
// slot switches off and at 1.25 s on again; at two seconds the chain releases
// its sources; the keyed kinds hear a track key, note starts and beats.
std::uint64_t render_hash(Chain& chain) {
  const std::vector<Frame>& in = hash_input();
  std::array<Frame, key_tracks> tracks{};
  dynamics::KeyInputs keys{tracks, 0.0f, 0.0f};
  Fnv fnv;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i == 24000) {
      const auto addresses = chain.addresses();
      for (std::size_t p = 0; p < addresses.size(); ++p) {
        // Skips the parameter marked last, the mix; addresses and values are read in step by the
        // same index.
        if (addresses[p].last) continue;
        const double v = chain.values()[p];
        // Even positions go 35 % of the way to the maximum and odd ones 35 % of the way to the
        // minimum. In a range of 0 to 10, a value of 4 becomes 6.1 or 2.6, so the target never
        // leaves the range.
        const double to = p % 2 == 0 ? v + 0.35 * (addresses[p].max - v) : v - 0.35 * (v - addresses[p].min);
        if (!chain.set(p, to)) std::abort();
      }
    }
    if (i == 48000 && !chain.slots().empty()) chain.set_on(0, false);
    if (i == 60000 && !chain.slots().empty()) chain.set_on(0, true);
    // Frame 96000 falls inside the silent gap, before the bursts begin at 105600.
    if (i == 96000) chain.release_sources();
    const float k = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * static_cast<double>(i) / hash_rate));
    // Index 2 is the track that the compressor_track_rms case listens to.
    tracks[2] = {k, -k};
    keys.notes = i % 12000 == 0 ? 0.8f : 0.0f;
    // Beats fall at frames 3000, 9000, 15000 and so on, and notes at multiples of 12000, so the
    // two never land on the same frame.
    keys.beat = i % 6000 == 3000 ? 1.0f : 0.0f;
    const Frame out = chain.process(in[i], keys);
    // The raw bits are hashed, not the number, so even 0.0 and -0.0 count as different.
    fnv.mix(std::bit_cast<std::uint32_t>(out.left));
    fnv.mix(std::bit_cast<std::uint32_t>(out.right));
  }
  return fnv.hash;
}

void label_hash(benchmark::State& state, std::uint64_t hash) {
  // Sixteen hex digits, padded with zeros, and the terminator.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  state.SetLabel(text);
}

void hash_one(benchmark::State& state, const HashCase& c) {
  std::uint64_t hash = 0;
  for (auto _ : state) {
    // A new chain for each pass, so the hash always starts from the initial state and not from the
    // tail of an earlier render.
    Chain chain = prepared({BlockSpec::make(c.kind, Field::Attitude)});
    hash = render_hash(chain);
  }
  label_hash(state, hash);
}

// 24 blocks over the cases in turn, the keyed and space kinds among them.
void hash_24(benchmark::State& state) {
  const std::vector<HashCase> cases = hash_cases();
  std::uint64_t hash = 0;
  double bytes = 0.0;
  for (auto _ : state) {
    std::vector<BlockSpec> blocks;
    for (std::size_t i = 0; i < max_blocks; ++i) {
      // Stepping by 7 through the 44 cases visits 0, 7, 14, 21, 28, 35, 42, 5 and so on; 7 and 44
      // share no factor, so no case comes twice within 44 slots. Every third block goes to the
      // Environment field.
      BlockSpec s = BlockSpec::make(cases[(i * 7) % cases.size()].kind, i % 3 == 2 ? Field::Environment : Field::Attitude);
      blocks.push_back(std::move(s));
    }
    Chain chain = prepared(std::move(blocks));
    bytes = chain_bytes(chain);
    hash = render_hash(chain);
  }
  label_hash(state, hash);
  state.counters["block_bytes"] = static_cast<double>(sizeof(Block));
  state.counters["chain_bytes"] = bytes;
}

// The initialiser runs during static initialisation, so the cases are registered before main
// starts the benchmarks; the constant only gives it a place to run. The lambda copies its case
// because the list is a temporary that is gone by the time the benchmark runs.
const bool hashes_registered = [] {
  for (const HashCase& c : hash_cases()) {
    benchmark::RegisterBenchmark((std::string("chain/render_hash/") + c.name).c_str(),
                                 [c](benchmark::State& s) { hash_one(s, c); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("chain/render_hash/24_blocks", hash_24)->Iterations(1)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
