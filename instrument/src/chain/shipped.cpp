#include <array>

#include "instrument/src/builtins/embedded.h"
#include "instrument/src/chain/character.h"

// The shipped characters, embedded from instrument/data/characters/<id>.json.
// Each `loudness` gain is a fit, by measured loudness over the 5 x 5 axis
// grid, that keeps the level flat as the axes move (tools/characters_render.py).
namespace vorn_instrument::chain {

namespace {

constexpr std::array<std::string_view, 25> ids = {
    "worn-cassette",
    "dusty-vinyl",
    "warm-tube-studio",
    "lofi-sampler-pump",
    "clean-studio",
    "make-room-for-the-voice",
    "seventies-plate",
    "small-wood-room",
    "big-hall",
    "close-and-dry",
    "cathedral",
    "intimate-vocal",
    "soul-vocal-70s",
    "modern-pop-vocal",
    "lofi-vocal",
    "radio-vocal",
    "vocal-plate",
    "slap-room",
    "basement-tape-4track",
    "sunday-morning-soul",
    "dusty-boom-bap",
    "night-drive-chorus",
    "church-hall-gospel",
    "phased-seventies",
    "spring-tank",
};

}  // namespace

std::optional<std::string_view> character(std::string_view id) noexcept {
  for (const auto& entry : shipped::data::characters()) {
    if (entry.id == id) return entry.text;
  }
  return std::nullopt;
}

std::span<const std::string_view> character_ids() noexcept { return ids; }

}  // namespace vorn_instrument::chain
