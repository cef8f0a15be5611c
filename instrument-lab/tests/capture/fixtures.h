// Test audio for the capture analysis, made at test time: numpy through the
// oracle script, FluidSynth in this process (General MIDI font, reverb and
// chorus off, so keys, times and velocities are known exactly), and plain
// signals built here.
#pragma once

#include <fluidsynth.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "instrument-lab/src/capture/signal.h"
#include "audio-assets/src/wav.h"
#include "instrument-lab/tests/tools.h"

namespace capture_test {

namespace capture = vorn_instrument_lab::capture;
namespace wav = vorn_audio_assets::wav;

constexpr double pi = std::numbers::pi;
constexpr double rate = 48000.0;

inline std::filesystem::path repository() {
  return std::filesystem::path(VORN_TEST_DATA_DIR).parent_path().parent_path().parent_path();
}

inline void write_raw(const std::filesystem::path& path, const std::vector<double>& values) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
}

inline std::vector<double> read_raw(const std::filesystem::path& path) {
  const auto bytes = lab_test::read_bytes(path);
  std::vector<double> out(bytes.size() / sizeof(double));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
  return out;
}

// Runs the numpy oracle; false when it fails.
inline bool oracle(const std::string& args) {
  const std::string command = "/usr/bin/python3 " + (repository() / "tools" / "capture_oracle.py").string() + " " + args;
  return lab_test::run(command).has_value();
}

// The oracle's output file for a command whose last argument is it.
inline std::vector<double> from_oracle(const lab_test::TempDir& dir, const std::string& args) {
  const auto out = dir / "out.raw";
  if (!oracle(args + " " + out.string())) {
    ADD_FAILURE() << "oracle failed: " << args;
    return {};
  }
  return read_raw(out);
}

inline wav::Audio audio(const std::vector<double>& left, const std::vector<double>& right, std::uint32_t at = 48000) {
  wav::Audio a;
  a.rate = at;
  a.left.assign(left.begin(), left.end());
  a.right.assign(right.begin(), right.end());
  return a;
}
inline wav::Audio audio(const std::vector<double>& mono, std::uint32_t at = 48000) { return audio(mono, mono, at); }

inline std::vector<double> sine(double hz, double amp, std::size_t n, double at = rate, double phase = 0) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amp * std::sin(2 * pi * hz * static_cast<double>(i) / at + phase);
  return out;
}

struct FluidNote {
  int key = 60;
  int velocity = 100;
  double start_s = 0;
  double duration_s = 0.5;
};

// `notes` on one channel of `program`, rendered to `seconds` of 48 kHz stereo.
inline std::optional<wav::Audio> fluid(int program, const std::vector<FluidNote>& notes, double seconds) {
  static constexpr const char* font = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
  for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
    fluid_set_log_function(level, nullptr, nullptr);
  fluid_settings_t* settings = new_fluid_settings();
  fluid_settings_setnum(settings, "synth.sample-rate", rate);
  fluid_settings_setint(settings, "synth.reverb.active", 0);
  fluid_settings_setint(settings, "synth.chorus.active", 0);
  fluid_settings_setint(settings, "synth.cpu-cores", 1);
  fluid_synth_t* synth = new_fluid_synth(settings);
  std::optional<wav::Audio> out;
  const int id = synth ? fluid_synth_sfload(synth, font, 1) : FLUID_FAILED;
  if (id != FLUID_FAILED && fluid_synth_program_select(synth, 0, id, 0, program) == FLUID_OK) {
    struct Event {
      std::size_t frame;
      int key, velocity;  // velocity 0 is a note-off
    };
    std::vector<Event> events;
    for (const auto& n : notes) {
      events.push_back({static_cast<std::size_t>(std::llround(n.start_s * rate)), n.key, n.velocity});
      events.push_back({static_cast<std::size_t>(std::llround((n.start_s + n.duration_s) * rate)), n.key, 0});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.frame < b.frame; });
    const std::size_t total = static_cast<std::size_t>(seconds * rate);
    wav::Audio a;
    a.rate = 48000;
    a.left.assign(total, 0.0f);
    a.right.assign(total, 0.0f);
    std::size_t at = 0, next = 0;
    while (at < total) {
      while (next < events.size() && events[next].frame <= at) {
        if (events[next].velocity > 0)
          fluid_synth_noteon(synth, 0, events[next].key, events[next].velocity);
        else
          fluid_synth_noteoff(synth, 0, events[next].key);
        ++next;
      }
      std::size_t until = total;
      if (next < events.size()) until = std::min(until, events[next].frame);
      const int frames = static_cast<int>(std::min<std::size_t>(until - at, 4096));
      fluid_synth_write_float(synth, frames, a.left.data() + at, 0, 1, a.right.data() + at, 0, 1);
      at += static_cast<std::size_t>(frames);
    }
    out = std::move(a);
  }
  if (synth) delete_fluid_synth(synth);
  delete_fluid_settings(settings);
  return out;
}

}  // namespace capture_test
