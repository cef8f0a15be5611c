// Recordings for the maker's tests, made at test time and kept for the run:
// FluidSynth piano notes with gaps (also with NaN dropouts), a strummed
// chord, a take played in a reverberant room, written as WAV (and through sox
// and flac as AIFF and FLAC); and the running library over a temporary root,
// ticked by the making's own pauses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio-assets/src/wav.h"
#include "desktop/src/make/make.h"
#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/src/capture/impulse_response.h"
#include "native-window/src/view/library_source.h"
#include "test-support/src/fluid_take.h"
#include "test-support/src/host/library.h"
#include "test-support/src/temp_folder.h"

namespace make_test {

namespace fs = std::filesystem;
namespace wav = vorn_audio_assets::wav;
namespace library = vorn_native_window::view::library::published;
namespace shelf = vorn_native_window::view::library;  // the library as the maker reads it

inline void write_wav(const fs::path& file, const wav::Audio& audio) {
  const std::vector<std::vector<float>> channels{audio.left, audio.right};
  const auto bytes = wav::encode_f32_channels(audio.rate, channels);
  vorn_test::write_file(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Single piano notes, 1.2 s apart, each held 0.8 s.
inline wav::Audio piano_notes(std::vector<int> keys = {48, 55, 60, 67}) {
  std::vector<vorn_test::FluidNote> notes;
  double t = 0.5;
  for (const int key : keys) {
    notes.push_back({key, 100, t, 0.8});
    t += 1.2;
  }
  auto audio = vorn_test::fluid(0, notes, t + 0.8);
  EXPECT_TRUE(audio) << "FluidSynth and FluidR3_GM play";
  return audio ? *audio : wav::Audio{};
}

// One chord strummed three times on a nylon guitar: no clean single notes.
inline wav::Audio strummed() {
  std::vector<vorn_test::FluidNote> notes;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 5; ++i)
      notes.push_back({std::vector<int>{48, 52, 55, 60, 64}[static_cast<std::size_t>(i)], 100,
                       0.3 + round * 1.5 + i * 0.02, 1.2});
  auto audio = vorn_test::fluid(24, notes, 5.0);
  EXPECT_TRUE(audio);
  return audio ? *audio : wav::Audio{};
}

// `dry` played in a hall: `rt60` seconds in every band, mostly late sound.
inline wav::Audio in_hall(const wav::Audio& dry, double rt60) {
  namespace capture = vorn_instrument_lab::capture;
  capture::room::ImpulsePlan plan;
  plan.rt60.fill(rt60);
  plan.drr_db.fill(-2.0);
  plan.predelay = 0.02;
  plan.stereo_correlation = 0.3;
  plan.seed = 11;
  const auto ir = capture::impulse_response(plan, dry.rate);
  const std::size_t length = dry.left.size() + ir[0].size();
  std::size_t n = 2;
  while (n < length) n *= 2;
  const auto fft = capture::dsp::Fft::create(n);
  wav::Audio out;
  out.rate = dry.rate;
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
    y.resize(length);
    for (std::size_t i = 0; i < length; ++i) y[i] = static_cast<float>((i < x.size() ? x[i] : 0.0) + xr[i]);
  }
  return out;
}

// NaN over the lead-in and the first gap, and a NaN sample now and then
// inside every note, as a broken export leaves them.
inline wav::Audio with_nan_dropouts(wav::Audio audio) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto at = [&](double seconds) {
    return std::min(audio.left.size(), static_cast<std::size_t>(seconds * audio.rate));
  };
  for (std::size_t i = 0; i < at(0.4); ++i) audio.left[i] = audio.right[i] = nan;
  for (std::size_t i = at(1.6); i < at(1.65); ++i) audio.left[i] = nan;
  for (std::size_t i = at(0.5); i < audio.left.size(); i += audio.rate / 10) audio.right[i] = nan;
  return audio;
}

// The take as each format, made once per run.
struct Takes {
  vorn_test::TempFolder folder;
  fs::path wav, aiff, flac, strum, nan_dropouts;
  Takes() {
    wav = folder / "take.wav";
    const wav::Audio notes = piano_notes();
    write_wav(wav, notes);
    nan_dropouts = folder / "take-nan.wav";
    write_wav(nan_dropouts, with_nan_dropouts(notes));
    aiff = folder / "take.aiff";
    EXPECT_TRUE(run("sox " + wav.string() + " -b 24 " + aiff.string()));
    const fs::path fixed = folder / "take-24.wav";
    EXPECT_TRUE(run("sox " + wav.string() + " -b 24 " + fixed.string()));
    flac = folder / "take.flac";
    EXPECT_TRUE(run("flac -s -f -o " + flac.string() + " " + fixed.string()));
    strum = folder / "strum.wav";
    write_wav(strum, strummed());
  }
};

inline Takes& takes() {
  static Takes* made = new Takes();
  return *made;
}

// The library of a temporary root as the desktop runs it, with an engine
// attached, read through the view the maker reads; `tick` moves it one
// control tick.
struct LiveLibrary : vorn_test::host::RunningLibrary {
  shelf::Catalog catalog() const {
    return shelf::reading(running->catalog());
  }
  // The maker's setup over this library; its pauses tick it.
  vorn_desktop::make::Setup setup() {
    vorn_desktop::make::Setup s;
    s.paths = shelf::Folders::under(paths.root);
    s.library = catalog();
    s.sleep = [this](std::chrono::milliseconds wait) {
      const auto end = std::chrono::steady_clock::now() + wait;
      while (std::chrono::steady_clock::now() < end) {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    return s;
  }
};

}  // namespace make_test
