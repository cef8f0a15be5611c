// libfluidsynth as a peer: a synthesiser at 48 kHz with its reverb and chorus
// off, the General MIDI sound font loaded, rendering 256-frame blocks of held
// notes in this process.
#pragma once

#include <fluidsynth.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vorn_bench {

class FluidPeer {
 public:
  static constexpr const char* sound_font = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

  // An empty string when ready, else why not.
  std::string open(int program, int polyphony) { return open(program, polyphony, 1); }
  // On `cores` threads of its own, and the program on channels 0 to 7, so
  // that one key can sound several times at once.
  std::string open(int program, int polyphony, int cores) {
    fluid_set_log_function(FLUID_PANIC, nullptr, nullptr);
    fluid_set_log_function(FLUID_ERR, nullptr, nullptr);
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
    settings_ = new_fluid_settings();
    if (settings_ == nullptr) return "new_fluid_settings failed";
    fluid_settings_setnum(settings_, "synth.sample-rate", 48000.0);
    fluid_settings_setint(settings_, "synth.reverb.active", 0);
    fluid_settings_setint(settings_, "synth.chorus.active", 0);
    fluid_settings_setint(settings_, "synth.polyphony", polyphony);
    fluid_settings_setint(settings_, "synth.cpu-cores", cores);
    synth_ = new_fluid_synth(settings_);
    if (synth_ == nullptr) return "new_fluid_synth failed";
    font_ = fluid_synth_sfload(synth_, sound_font, 1);
    if (font_ == FLUID_FAILED) return std::string("cannot load ") + sound_font;
    for (int channel = 0; channel < 8; ++channel)
      if (fluid_synth_program_select(synth_, channel, font_, 0, program) != FLUID_OK) return "program_select failed";
    return {};
  }

  FluidPeer() = default;
  FluidPeer(const FluidPeer&) = delete;
  FluidPeer& operator=(const FluidPeer&) = delete;
  ~FluidPeer() {
    if (synth_ != nullptr) delete_fluid_synth(synth_);
    if (settings_ != nullptr) delete_fluid_settings(settings_);
  }

  // Silences everything at once, then strikes `count` keys from `lowest` up.
  // The silenced voices leave only as blocks render, so two blocks pass first:
  // none of them is counted or rendered with the new notes.
  void strike(int lowest, int count, int velocity) {
    fluid_synth_all_sounds_off(synth_, -1);
    std::vector<float> scratch(2 * 256);
    for (int b = 0; b < 2; ++b) render(scratch.data(), scratch.data() + 256, 256);
    for (int k = 0; k < count; ++k) fluid_synth_noteon(synth_, 0, lowest + k, velocity);
  }

  // A key struck (`on`) or released on channel 0.
  void note(int key, bool on, int velocity) {
    if (on) {
      fluid_synth_noteon(synth_, 0, key, velocity);
    } else {
      fluid_synth_noteoff(synth_, 0, key);
    }
  }

  // One block of `frames` stereo frames into the two buffers.
  void render(float* left, float* right, int frames) {
    fluid_synth_write_float(synth_, frames, left, 0, 1, right, 0, 1);
  }

  // A key struck on one of channels 0 to 7.
  void note_on(int channel, int key, int velocity) { fluid_synth_noteon(synth_, channel, key, velocity); }

  int voices() const { return fluid_synth_get_active_voice_count(synth_); }

 private:
  fluid_settings_t* settings_ = nullptr;
  fluid_synth_t* synth_ = nullptr;
  int font_ = FLUID_FAILED;
};

}  // namespace vorn_bench
