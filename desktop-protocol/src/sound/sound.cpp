#include "desktop-protocol/src/sound/sound.h"

namespace vorn_desktop_protocol::sound {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const std::size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Only an ASCII first letter changes case; any other first character stays.
std::string capitalised(std::string_view word) {
  std::string out(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The two words of "low ↔ high"; a text without the arrow is the first word alone.
std::array<std::string, 2> split(std::string_view poles) {
  constexpr std::string_view arrow = "\xE2\x86\x94";
  const std::size_t at = poles.find(arrow);
  if (at == std::string_view::npos) return {capitalised(trim(poles)), ""};
  return {capitalised(trim(poles.substr(0, at))), capitalised(trim(poles.substr(at + arrow.size())))};
}

}  // namespace

std::array<std::string, 4> pole_words(std::string_view x_poles, std::string_view y_poles) {
  auto x = split(x_poles);
  auto y = split(y_poles);
  return {std::move(x[0]), std::move(x[1]), std::move(y[0]), std::move(y[1])};
}

SoundPoles standard_poles() {
  return SoundPoles{pole_words("clean \xE2\x86\x94 worn", "gentle \xE2\x86\x94 pushed"),
                    pole_words("close \xE2\x86\x94 far", "small \xE2\x86\x94 vast")};
}

}  // namespace vorn_desktop_protocol::sound
