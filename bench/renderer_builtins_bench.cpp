// The renderer's block cycle under the nine built-ins and vorn-strings:
// `output_inner` for one 256-frame stereo buffer at 48 kHz with 96 voices,
// every voice started the way the host starts it, through the command ring
// (vorn-strings as a custom plan installed through the ring first). The sampled pianos play
// keys published through the piano slots before the run. Voices that end are
// started again through the ring after their block (so the next block also
// applies those commands). Each block is timed on its own and reported as a
// share of its 5.33 ms (mean, median, 99th percentile and worst), serially
// and on the track workers.
//
// The `_beside_fluidsynth` rows alternate one of our blocks with one block of
// FluidSynth's synth holding the same 96 keys (its grand piano, two of its
// voices a key, struck again every two seconds; on as many threads of its
// own as we have), the first of each pair swapped every time, so that load on a shared machine falls on both
// alike; "spread" is the 10th to 90th percentile of the pairs' ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "base/src/pitch.h"
#include "bench/fluidsynth_peer.h"
#include "bench/paired.h"
#include "audio-render/src/input/input.h"
#include "audio-render/src/parallel_tracks.h"
#include "audio-render/src/renderer/renderer.h"
#include "dsp/engine/src/engine.h"
#include "instrument/src/builtins/builtins.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/live/plan.h"

namespace {

namespace ar = vorn_audio_render;
namespace bi = vorn_instrument::builtins;
using Clock = std::chrono::steady_clock;
using vorn_dsp::piano::Key;

constexpr double rate = 48000.0;
constexpr std::size_t frames = 256;
constexpr std::size_t voices = 96;
constexpr std::size_t builtin_count = 9;
constexpr double block_seconds = static_cast<double>(frames) / rate;

bool sampled(std::size_t instrument) { return instrument == bi::piano || instrument == bi::lofi; }

// The mix: voice i plays built-in i mod 9 on track i mod 6.
constexpr std::int64_t mix = -1;
// vorn-strings, the stock bowed section, played from its plan.
constexpr std::int64_t strings = static_cast<std::int64_t>(builtin_count);
constexpr std::uint64_t strings_plan_slot = 0;
constexpr std::uint64_t strings_plan_id = 1;

// vorn-strings compiled once, and its default controls.
const vorn_instrument::compile::CompiledInstrument* strings_instrument() {
  static const auto compiled = []() -> std::optional<vorn_instrument::compile::CompiledInstrument> {
    const auto text = vorn_instrument::suite::suite("vorn-strings");
    if (!text) return std::nullopt;
    auto c = vorn_instrument::compile::compile(*text);
    if (!c) return std::nullopt;
    return std::move(*c);
  }();
  return compiled ? &*compiled : nullptr;
}

// vorn-strings' plan, as a host prepares it before its first note.
std::optional<vorn_instrument::live::PlanBox> strings_plan() {
  const auto* instrument = strings_instrument();
  if (instrument == nullptr) return std::nullopt;
  const auto noise = ar::offline_noise(static_cast<std::size_t>(instrument->noise_frames(rate)));
  if (!noise) return std::nullopt;
  vorn_instrument::chain::NoFiles files;
  auto plan = vorn_instrument::live::Plan::with_chain(static_cast<std::uint32_t>(strings_plan_slot), strings_plan_id,
                                                      *instrument, *noise, vorn_base::ProcessSpec{rate},
                                                      std::nullopt, files);
  if (!plan) return std::nullopt;
  return vorn_instrument::live::PlanBox(std::make_unique<vorn_instrument::live::Plan>(std::move(*plan)));
}

// A voice's start: its built-in, its note and the command.
struct Start {
  std::uint32_t instrument = 0;
  vorn_dsp::VoiceParams note{};
  ar::voice::Command command;
};

Start start_of(std::size_t i, std::uint32_t owner, double now, std::int64_t only) {
  Start s;
  const ar::voice::Address voice{static_cast<std::uint32_t>(i + 1), owner};
  s.instrument = static_cast<std::uint32_t>(only == mix ? i % builtin_count : static_cast<std::size_t>(only));
  const vorn_base::TrackIndex track{i % 6};
  // Key, velocity, onset, release, brightness, level, attack.
  s.note = {static_cast<double>(40 + (i * 7) % 36), 0.7, now, 0.3, 1.0, 0.3, 0.01};
  if (only == strings) {
    ar::voice::StartCustom c;
    c.voice = voice;
    c.track = track;
    c.plan_slot = strings_plan_slot;
    c.plan_id = strings_plan_id;
    c.note = s.note;
    c.controls = strings_instrument()->default_controls();
    s.command = c;
  } else if (s.instrument == bi::organ) {
    s.command = ar::voice::StartOrgan{voice, track, static_cast<std::uint32_t>(i % 4), true, s.note};
  } else {
    const auto path = sampled(s.instrument) ? ar::voice::StartBuiltin::Path::Sampled : ar::voice::StartBuiltin::Path::Compiled;
    s.command = ar::voice::StartBuiltin{voice, track, s.instrument, path, s.note};
  }
  return s;
}

// A decaying tone at the key's pitch: what a recorded key stands in for.
vorn_dsp::sample::Pcm tone(Key key) {
  const double hz = vorn_base::hz_of_note(key.root);
  std::vector<float> left(static_cast<std::size_t>(rate * 1.5));
  for (std::size_t n = 0; n < left.size(); ++n) {
    const double t = static_cast<double>(n) / rate;
    left[n] = static_cast<float>(0.2 * std::exp(-2.0 * t) * std::sin(2.0 * std::numbers::pi * hz * t));
  }
  std::vector<float> right = left;
  return std::move(*vorn_dsp::sample::Pcm::create(rate, std::move(left), std::move(right)));
}

struct Rig {
  std::unique_ptr<ar::Prepared> prepared;
  std::map<std::pair<int, int>, ar::SampleToken> keys;
  std::array<std::uint32_t, voices> owners{};
  std::vector<std::size_t> ended;
  std::string error;
  std::int64_t only = mix;

  ar::Renderer& renderer() { return prepared->renderer; }
  ar::Port& port() { return prepared->port; }
  double now() { return static_cast<double>(port().shared()->position.load()) / rate; }

  bool start(std::size_t i) {
    const Start c = start_of(i, ++owners[i], now(), only);
    if (!port().commands().push(c.command)) return false;
    if (!sampled(c.instrument)) return true;
    const auto plan = ar::instruments()->get().sample_plan(c.instrument, c.note, rate);
    if (!plan) return false;
    ar::voice::Bend attach;
    attach.voice = ar::voice::address_of(c.command);
    for (std::size_t l = 0; l < plan->layer_count; ++l) attach.sources[l] = keys.at({plan->root, plan->layers[l].layer});
    return port().commands().push(attach).has_value();
  }

  // Whether the plan the rig installed was bound, from the acks so far.
  bool plan_bound() {
    read_acks();
    return bound;
  }
  bool bound = false;

  // Voices whose end was acknowledged, and any refusal.
  void read_acks() {
    while (auto a = port().acks().pop()) {
      if (const auto* p = std::get_if<ar::ack::Plan>(&*a)) {
        bound = bound || std::holds_alternative<ar::custom::Bound>(p->status);
      } else if (const auto* e = std::get_if<ar::ack::Ended>(&*a)) {
        if (e->slot >= 1 && e->slot <= voices && owners[e->slot - 1] == e->owner) ended.push_back(e->slot - 1);
      } else if (const auto* v = std::get_if<ar::ack::Voice>(&*a)) {
        if (v->applied != ar::Applied::Ok && error.empty())
          error = "voice " + std::to_string(v->voice.slot) + " refused";
      } else if (const auto* s = std::get_if<ar::ack::Sample>(&*a)) {
        if (s->applied != ar::Applied::Ok && error.empty()) error = "a piano key was refused";
      }
    }
    while (port().capture().pop()) {
    }
  }

  // Reads the acks and starts the voices that ended again; how many.
  std::size_t restart_ended() {
    read_acks();
    const std::size_t n = ended.size();
    for (const std::size_t i : ended)
      if (!start(i)) error = "the command ring was full";
    ended.clear();
    return n;
  }

  // Whether the render faulted or refused, told to the benchmark.
  bool failed(benchmark::State& state) {
    const auto code = port().shared()->fault();
    if (code == 0 && error.empty()) return false;
    const std::string why = "the render faulted: code " + std::to_string(code) + " " + error;
    state.SkipWithError(why.c_str());
    return true;
  }
};

std::unique_ptr<Rig> rig(std::size_t helpers, std::int64_t only) {
  auto p = ar::Renderer::prepare(static_cast<std::uint32_t>(rate), 0, true, true, {}, ar::offline_noise);
  auto builtins = ar::instruments();
  if (!p || !builtins) return nullptr;
  auto r = std::make_unique<Rig>();
  r->only = only;
  r->prepared = std::make_unique<ar::Prepared>(std::move(*p));
  if (helpers > 0)
    r->renderer().install_workers(ar::track_workers::TrackWorkers::start(helpers, false, static_cast<std::uint32_t>(rate)));

  // Every key the pianos' notes need, published once.
  for (std::size_t i = 0; i < voices; ++i) {
    const Start c = start_of(i, 1, 0.0, only);
    if (!sampled(c.instrument)) continue;
    const auto plan = builtins->get().sample_plan(c.instrument, c.note, rate);
    if (!plan) return nullptr;
    for (std::size_t l = 0; l < plan->layer_count; ++l) {
      const Key key{plan->root, plan->layers[l].layer};
      if (r->keys.contains({key.root, key.layer})) continue;
      const auto token = r->port().commands().reserve_piano_sample();
      if (!token || !r->port().commands().publish_piano_sample({tone(key), *token, key})) return nullptr;
      r->keys[{key.root, key.layer}] = *token;
    }
  }
  if (only == strings) {
    auto plan = strings_plan();
    if (!plan || !r->port().commands().install_plan(std::move(*plan))) return nullptr;
  }
  std::vector<float> buffer(2 * frames);
  r->renderer().output_inner(std::span(buffer), 2, ar::input::InputBuses{}, true, true, true);
  if (only == strings && !r->plan_bound()) return nullptr;
  for (std::size_t i = 0; i < voices; ++i)
    if (!r->start(i)) return nullptr;
  r->read_acks();
  return r;
}

void output_inner_builtins(benchmark::State& state, std::int64_t only) {
  const auto helpers = static_cast<std::size_t>(state.range(0));
  auto r = rig(helpers, only);
  if (!r) {
    state.SkipWithError("renderer, built-ins or piano keys refused");
    return;
  }
  r->port().shared()->audible.store(true);
  std::vector<float> buffer(2 * frames);
  const ar::input::InputBuses none;
  double total = 0.0;
  double worst = 0.0;
  std::size_t blocks = 0;
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t restarts = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    r->renderer().output_inner(std::span(buffer), 2, none, true, true, true);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
    worst = std::max(worst, s);
    times.push_back(s);
    ++blocks;
    restarts += r->restart_ended();
  }
  r->failed(state);
  state.counters["mean_share"] = blocks ? total / static_cast<double>(blocks) / block_seconds : 0.0;
  state.counters["worst_share"] = worst / block_seconds;
  // The budget is held at the median and the 99th percentile of blocks.
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) { return times[static_cast<std::size_t>(q * static_cast<double>(times.size() - 1))]; };
    state.counters["median_share"] = at(0.5) / block_seconds;
    state.counters["p99_share"] = at(0.99) / block_seconds;
  }
  state.counters["restarts"] = static_cast<double>(restarts);
  state.counters["active_voices"] = static_cast<double>(r->port().shared()->active_voices.load());
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void output_inner_beside_fluidsynth(benchmark::State& state, std::int64_t only) {
  const auto helpers = static_cast<std::size_t>(state.range(0));
  auto r = rig(helpers, only);
  if (!r) {
    state.SkipWithError("renderer, built-ins or piano keys refused");
    return;
  }
  vorn_bench::FluidPeer peer;
  if (const std::string why = peer.open(0, 512, static_cast<int>(helpers) + 1); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  // Our keys, each repeat of a key on a channel of its own.
  std::map<int, int> struck;
  std::vector<std::pair<int, int>> keys;  // channel, key
  for (std::size_t i = 0; i < voices; ++i) {
    const int key = static_cast<int>(start_of(i, 1, 0.0, only).note.note);
    keys.emplace_back(struck[key]++, key);
  }
  const auto strike_peer = [&] {
    for (const auto& [channel, key] : keys) peer.note_on(channel, key, 90);
  };
  strike_peer();
  // The peer's piano notes die away within seconds; struck again every two
  // seconds, as ours are restarted when they end, it keeps its 192 voices.
  constexpr std::size_t restrike_blocks = 375;
  std::size_t pairs = 0;
  r->port().shared()->audible.store(true);
  std::vector<float> buffer(2 * frames);
  std::vector<float> left(frames), right(frames);
  const ar::input::InputBuses none;
  std::size_t restarts = 0;
  const auto rounds = vorn_bench::paired_rounds(
      state, [&] { r->renderer().output_inner(std::span(buffer), 2, none, true, true, true); },
      [&] { peer.render(left.data(), right.data(), static_cast<int>(frames)); },
      [&] {
        if (++pairs % restrike_blocks == 0) strike_peer();
        restarts += r->restart_ended();
      });
  if (r->failed(state) || rounds.ours.empty()) return;
  const double period_us = block_seconds * 1e6;
  state.counters["median_share"] = quantile(rounds.ours, 0.5) / period_us;
  state.counters["p99_share"] = quantile(rounds.ours, 0.99) / period_us;
  state.counters["fluid_median_share"] = quantile(rounds.peer, 0.5) / period_us;
  state.counters["fluid_p99_share"] = quantile(rounds.peer, 0.99) / period_us;
  std::vector<double> ratios(rounds.ours.size());
  for (std::size_t k = 0; k < ratios.size(); ++k) ratios[k] = rounds.ours[k] / rounds.peer[k];
  state.counters["ratio"] = quantile(ratios, 0.5);
  state.counters["spread_lo"] = quantile(ratios, 0.1);
  state.counters["spread_hi"] = quantile(ratios, 0.9);
  state.counters["fluid_voices"] = static_cast<double>(peer.voices());
  state.counters["restarts"] = static_cast<double>(restarts);
}

}  // namespace

BENCHMARK_CAPTURE(output_inner_builtins, mix, mix)
    ->Name("render/output_inner/96_builtins_via_ring/256_frame_block/48k")
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Which built-in the mix's cost comes from: 96 voices of one, serially.
const bool each_registered = [] {
  constexpr const char* names[] = {"glass", "wurlitzer", "vibraphone", "waves", "ice",
                                   "rhodes", "organ", "piano", "lofi", "vorn-strings"};
  for (std::int64_t b = 0; b <= strings; ++b) {
    const std::string name = std::string("render/output_inner/96_") + names[b] + "_via_ring/256_frame_block/48k";
    benchmark::RegisterBenchmark(name.c_str(), [b](benchmark::State& state) { output_inner_builtins(state, b); })
        ->ArgName("workers")
        ->Arg(0)
        ->Arg(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    const std::string beside =
        std::string("render/output_inner/96_") + names[b] + "_beside_fluidsynth/256_frame_block/48k";
    benchmark::RegisterBenchmark(beside.c_str(),
                                 [b](benchmark::State& state) { output_inner_beside_fluidsynth(state, b); })
        ->ArgName("workers")
        ->Arg(0)
        ->Arg(3)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();
