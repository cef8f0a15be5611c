// The built-ins by number, and how a built-in's note starts: the small
// records a voice command carries, apart from the compiled built-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace vorn_instrument::builtins {

class Builtins;

// Built-in numbers, the positions the renderer's voice commands use.
inline constexpr std::size_t glass = 0, wurlitzer = 1, vibraphone = 2, waves = 3, ice = 4, rhodes = 5, organ = 6,
                             piano = 7, lofi = 8;

// How a built-in's note starts: through its compiled instrument, from the
// piano's samples, or on the organ with one of its registrations.
struct Compiled {};
struct SampledPiano {};
struct Organ {
  std::uint32_t registration = 0;  // an index into `Builtins::organ_registrations`
  bool first_key = false;          // the first key of the registration
};
using StartPath = std::variant<Compiled, SampledPiano, Organ>;

// The organ registration a variation names: 1 "jazz", 2 "gospel", 3 "mellow";
// 0 for anything else.
std::uint8_t organ_registration(std::string_view text) noexcept;

}  // namespace vorn_instrument::builtins
