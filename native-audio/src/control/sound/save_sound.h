// Keeping a track's shaped sound as an instrument of the player's own: the
// definition the track plays, with the track's macro values as the macros'
// defaults, its attitude and environment as the definition's own sections
// and every knob the player turned written into those sections' blocks. The
// baked copy is compiled again and each knob must come back out of it, so a
// saved instrument never sounds other than the track did.
//
// `Host::saved_sound` reads host state on the control thread and changes
// nothing; it writes no file (installing the result is the library's).
// Every object it touches keeps the order of its members: a removed member's
// place goes to the object's last member, a new member goes last.
#pragma once

#include <string>
#include <string_view>

#include "base/src/json.h"
#include "dsp/chain/src/kinds.h"

namespace vorn_native_audio::control::sound::save_sound {

struct SavedSound {
  std::string id;    // the track's instrument
  std::string name;  // its display name: the definition's "name", else the id
  vorn_base::json::Value definition;  // still with the source's "id" and "name"
  bool copy_recordings = false;  // a library instrument, whose WAV files go with it
};

// Writes `value` into the member of `section`'s chain that the parameter name
// addresses ("attitude.eq_2.gain_db", "environment.eq.bands.1.freq_hz");
// false when no member of this section has that name. A block named without
// an "id" of its own gains one.
bool bake(vorn_base::json::Value& section, vorn_dsp::chain::Field field, std::string_view name, double value);

// Whether the compiled copy gives a baked knob back: within 1e-9 of the
// knob's magnitude, or of 1 for knobs smaller than 1.
bool gives_back(double heard, double baked) noexcept;

}  // namespace vorn_native_audio::control::sound::save_sound
