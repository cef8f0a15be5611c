// Fit test material: a FluidSynth piano take played in a synthetic room with
// hiss, and a small fit result made by hand for the folder writer.
#pragma once

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument-lab/src/capture/impulse_response.h"
#include "instrument-lab/tests/capture/fixtures.h"

namespace fit_test {

namespace capture = vorn_instrument_lab::capture;
namespace fit = vorn_instrument_lab::capture::fit;
namespace json = vorn_base::json;
namespace wav = vorn_audio_assets::wav;

// `dry` played in a room of 0.8 s in every band with a 15 ms predelay, and
// white hiss at `hiss_dbfs` RMS.
inline wav::Audio in_room(const wav::Audio& dry, double hiss_dbfs) {
  capture::room::ImpulsePlan plan;
  plan.rt60.fill(0.8);
  plan.drr_db.fill(4.0);
  plan.predelay = 0.015;
  plan.stereo_correlation = 0.4;
  plan.seed = 7;
  const auto ir = capture::impulse_response(plan, dry.rate);
  const std::size_t length = dry.left.size() + ir[0].size();
  std::size_t n = 2;
  while (n < length) n *= 2;
  const auto fft = capture::dsp::Fft::create(n);
  wav::Audio out;
  out.rate = dry.rate;
  std::uint32_t noise = 12345;
  const double hiss = std::pow(10.0, hiss_dbfs / 20) * std::sqrt(3.0);
  for (int c = 0; c < 2; ++c) {
    const auto& x = c == 0 ? dry.left : dry.right;
    const auto& h = ir[std::min<std::size_t>(static_cast<std::size_t>(c), ir.size() - 1)];
    std::vector<double> xr(n, 0.0), xi(n, 0.0), hr(n, 0.0), hi(n, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) xr[i] = x[i];
    for (std::size_t i = 0; i < h.size(); ++i) hr[i] = h[i];
    fft.run(xr, xi, false);
    fft.run(hr, hi, false);
    for (std::size_t k = 0; k < n; ++k) {
      const double re = xr[k] * hr[k] - xi[k] * hi[k], im = xr[k] * hi[k] + xi[k] * hr[k];
      xr[k] = re;
      xi[k] = im;
    }
    fft.run(xr, xi, true);
    auto& y = c == 0 ? out.left : out.right;
    y.resize(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double u = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
      y[i] = static_cast<float>(x[i] + xr[i] + hiss * u);
    }
  }
  return out;
}

// Nine piano notes, keys 48 to 72 with soft takes of 60 and 72, 1.5 s apart
// and released after a second, in the room with hiss at -70 dBFS.
inline std::optional<wav::Audio> piano_take() {
  std::vector<capture_test::FluidNote> notes;
  const std::pair<int, int> played[] = {{48, 100}, {52, 100}, {55, 100}, {60, 100}, {60, 45},
                                        {64, 100}, {67, 100}, {72, 100}, {72, 45}};
  double t = 1.0;
  for (const auto& [key, velocity] : played) {
    notes.push_back({key, velocity, t, 1.0});
    t += 1.5;
  }
  const auto dry = capture_test::fluid(0, notes, t + 1.5);
  if (!dry) return std::nullopt;
  return in_room(*dry, -70);
}

// A small result by hand: two zones of tone, an impulse response, both
// characters and a definition that plays them. `tone` tells two results apart.
inline fit::CaptureResult small_result(double tone, bool with_instrument = true) {
  fit::CaptureResult r;
  r.id = "small";
  r.report.rate = 48000;
  fit::instrument::Instrument ins;
  for (int i = 0; i < 2; ++i) {
    fit::instrument::Zone z;
    z.note = static_cast<std::uint64_t>(i);
    z.file = "samples/" + std::to_string(60 + 12 * i) + "-1.wav";
    z.root_key = static_cast<std::uint8_t>(60 + 12 * i);
    z.lowest_key = static_cast<std::uint8_t>(i == 0 ? 48 : 67);
    z.highest_key = static_cast<std::uint8_t>(i == 0 ? 66 : 84);
    std::vector<float> channel(4800);
    for (std::size_t k = 0; k < channel.size(); ++k)
      channel[k] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * tone * (i + 1) * static_cast<double>(k) / 48000));
    z.channels = {channel, channel};
    ins.zones.push_back(std::move(z));
  }
  capture::room::ImpulsePlan plan;
  plan.rt60.fill(0.3);
  plan.seed = static_cast<std::uint64_t>(tone);
  r.impulse = fit::Impulse{48000, capture::impulse_response(plan, 48000)};
  r.attitude = fit::character("attitude", "small-attitude", "Small attitude", 0.5, 0.5, "d", {"clean", "captured"},
                              json::Value::array());
  r.environment = fit::character("environment", "small-environment", "Small room", 0.5, 0.5, "d", {"room", "captured"},
                                 fit::environment::chain(plan, "room-ir.wav", 0.5, 0.5));
  r.fit.probe = "probe " + std::to_string(tone);
  if (with_instrument) {
    r.definition = fit::instrument::definition(ins, r.id, "Small", 1, "d", std::nullopt, std::nullopt, {});
    r.instrument = std::move(ins);
  }
  return r;
}

}  // namespace fit_test
