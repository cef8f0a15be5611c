// The looper benchmarks' shared fixture: a loop at the note limit, a host
// that answers every request at once, and the timing helpers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/looper/looper.h"

namespace vorn_bench::looper {

namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

inline double median(std::vector<double> v) {
  const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), middle, v.end());
  return *middle;
}

// `count` layers of 4096 notes, ids from 1, interleaved: each layer's notes
// are sorted, the loop's are not. Durations vary unless one is given.
inline std::vector<lf::Layer> layers_of(std::size_t count, std::optional<double> duration = std::nullopt) {
  std::vector<lf::Layer> layers;
  double id = 1;
  for (std::size_t l = 0; l < count; ++l) {
    lf::Layer y;
    y.track = static_cast<double>(l % 6);
    for (std::size_t n = 0; n < 4096; ++n) {
      const double beat = static_cast<double>(n) + 0.0625 * static_cast<double>(l);
      const double d = duration ? *duration : 0.2 + 0.1 * static_cast<double>(n % 7);
      y.notes.push_back(lf::LoopNote{id++, beat, d, 36.0 + static_cast<double>((n * 7 + l) % 60), 0.7, std::nullopt});
    }
    layers.push_back(std::move(y));
  }
  return layers;
}

// A 4096-beat loop of six MIDI tracks holding `layers`.
inline lf::LoopData loop_of(std::vector<lf::Layer> layers) {
  lf::LoopData loop;
  loop.length = 4096;
  loop.layers = std::move(layers);
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  return loop;
}

// Answers every request at once: the clock at `now`, 120 bpm, 4/4, no
// count-in; counts the publications and drum hits it is sent.
struct Host {
  double now = 100;
  std::size_t publishes = 0;
  std::size_t hits = 0;
  lp::Answer answer(const lp::Effect& e) {
    if (std::holds_alternative<lp::Effect::Now>(e.kind)) return lp::Reply::Number{now};
    if (std::holds_alternative<lp::Effect::Tempo>(e.kind)) return lp::Reply::Number{120};
    if (std::holds_alternative<lp::Effect::Meter>(e.kind)) return lp::Reply::Number{4};
    if (std::holds_alternative<lp::Effect::CountIn>(e.kind)) return lp::Reply::Number{0};
    if (std::holds_alternative<lp::Effect::StartTimer>(e.kind)) return lp::Reply::Timer{1};
    if (std::holds_alternative<lp::Effect::Publish>(e.kind)) ++publishes;
    if (const auto* d = std::get_if<lp::Effect::DrumHits>(&e.kind)) hits += d->hits.size();
    return lp::Reply::Done{};
  }
  void run(lp::Operation op) {
    lp::Outcome o = op.advance(std::nullopt);
    while (const lp::Effect* e = o.effect()) o = op.advance(answer(*e));
  }
};

// A looper that has loaded `loop`.
inline lp::Looper loaded(Host& host, lf::LoopData loop) {
  lp::Settings settings;
  const lp::Looper looper = lp::Looper::create(settings);
  host.run(looper.begin_at(lp::Command::Load{lp::Document(std::move(loop)), {}}));
  return looper;
}

}  // namespace vorn_bench::looper
