// The kit sound the user-kit tests write: one level set, one pad sample.
#pragma once

#include <string>

#include "core/src/drum_machine/model.h"

namespace vorn_test::kits {

inline vorn_core::drum_machine::KitSound kit_sound(double level, std::string kit = "vorn-kit-basement") {
  vorn_core::drum_machine::KitSound sound;
  sound.kit = std::move(kit);
  sound.voices.resize(12);
  sound.voices[0].level = level;
  sound.voices[3].sample = vorn_core::drum_machine::PadSample::make(std::string(64, 'c'), "Clap.wav");
  return sound;
}

}  // namespace vorn_test::kits
