/*
 * Gives each click mode its word and builds the page's preferences by filtering the object that
 * the music settings merge into.
 */
#include "desktop-protocol/src/state/music.h"

#include <array>

namespace vorn_desktop_protocol {
namespace json = vorn_base::json;
using namespace std::string_view_literals;

namespace {
// Indexed by ClickMode, so the order must match: Armed is 1 and gives "armed".
constexpr std::array click_modes{"off"sv, "armed"sv, "sounding"sv};
}  // namespace

std::string_view text(ClickMode mode) noexcept { return click_modes[static_cast<std::size_t>(mode)]; }

std::optional<json::Value> preferences_of(const vorn_core::music_settings::MusicSettings& settings) {
  auto merged = settings.merge(json::Value::object());
  // Covers both a failed merge and a result that is no object; MusicState then writes null.
  if (!merged || !json::is_object(*merged)) return std::nullopt;
  // The transport and click records carry these; the rest keep their order.
  constexpr std::array elsewhere{"bpm"sv, "countIn"sv, "metronomeOn"sv, "loopPlayback"sv};
  json::Value out = json::Value::object();
  for (const auto& [key, value] : merged->items()) {
    bool skip = false;
    for (const std::string_view e : elsewhere) skip = skip || e == key;
    if (!skip) out[key] = value;
  }
  return out;
}

}  // namespace vorn_desktop_protocol
