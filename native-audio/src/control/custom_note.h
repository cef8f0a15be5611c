// Which version of a custom instrument a note plays: the one the renderer
// acknowledged as installed, or an earlier bound version while a newer one is
// on its way.
#pragma once

#include <variant>

#include "native-audio/src/control/custom_host.h"

namespace vorn_native_audio::control::custom_note {

struct NotCustom {};
struct Unknown {};
struct NotReady {};
struct Current {
  custom_host::PlayableCustom playable;
};
struct Previous {
  custom_host::PlayableCustom playable;
};
using CustomNote = std::variant<NotCustom, Unknown, NotReady, Current, Previous>;

// The playable version, if any.
inline const custom_host::PlayableCustom* playable(const CustomNote& note) noexcept {
  if (const auto* c = std::get_if<Current>(&note)) return &c->playable;
  if (const auto* p = std::get_if<Previous>(&note)) return &p->playable;
  return nullptr;
}

}  // namespace vorn_native_audio::control::custom_note
