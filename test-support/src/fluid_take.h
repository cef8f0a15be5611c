// Recordings of known notes made at test time by FluidSynth in this process:
// the General MIDI font (FluidR3_GM), reverb and chorus off, so keys, times
// and velocities are known exactly. Tests that include this link FluidSynth.
#pragma once

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "audio-assets/src/wav.h"

namespace vorn_test {

struct FluidNote {
  int key = 60;
  int velocity = 100;
  double start_s = 0;
  double duration_s = 0.5;
};

// `notes` on one channel of `program`, rendered to `seconds` of 48 kHz stereo.
inline std::optional<vorn_audio_assets::wav::Audio> fluid(int program, const std::vector<FluidNote>& notes, double seconds) {
  static constexpr const char* font = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
  for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG})
    fluid_set_log_function(level, nullptr, nullptr);
  fluid_settings_t* settings = new_fluid_settings();
  fluid_settings_setnum(settings, "synth.sample-rate", 48000.0);
  fluid_settings_setint(settings, "synth.reverb.active", 0);
  fluid_settings_setint(settings, "synth.chorus.active", 0);
  fluid_settings_setint(settings, "synth.cpu-cores", 1);
  fluid_synth_t* synth = new_fluid_synth(settings);
  std::optional<vorn_audio_assets::wav::Audio> out;
  const int id = synth ? fluid_synth_sfload(synth, font, 1) : FLUID_FAILED;
  if (id != FLUID_FAILED && fluid_synth_program_select(synth, 0, id, 0, program) == FLUID_OK) {
    struct Event {
      std::size_t frame;
      int key, velocity;  // velocity 0 is a note-off
    };
    std::vector<Event> events;
    for (const auto& n : notes) {
      events.push_back({static_cast<std::size_t>(std::llround(n.start_s * 48000.0)), n.key, n.velocity});
      events.push_back({static_cast<std::size_t>(std::llround((n.start_s + n.duration_s) * 48000.0)), n.key, 0});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.frame < b.frame; });
    const std::size_t total = static_cast<std::size_t>(seconds * 48000.0);
    vorn_audio_assets::wav::Audio a;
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

}  // namespace vorn_test
