// Reads the bytes as a settings document and a stored song mix: reading never
// fails but with one of its sentences, what it reads is valid, merges back
// and reads back, and a mix read over it applies to valid settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "core/src/music_settings/music_settings.h"
#include "core/src/song_mix/song_mix.h"

namespace {

namespace ms = vorn_core::music_settings;
namespace sm = vorn_core::song_mix;
using vorn_core::fuzz::require;

ms::MusicSettings defaults() {
  ms::MusicSettings d;
  d.sounds["organ"] = ms::Sound{0.002, 0.1, 0.5, 0.7, 0.1};
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = vorn_base::json::parse(text);
  if (!value) return 0;
  static const ms::MusicSettings base = defaults();
  auto replace = [](std::string_view id) {
    return id.size() % 2 ? std::optional<std::string>("glass") : std::optional<std::string>(std::string(id));
  };
  auto read = ms::MusicSettings::read_with(*value, base, replace);
  if (read) {
    require(read->settings.valid(), "read settings are valid");
    (void)read->notice();
    auto merged = read->settings.merge(*value);
    require(merged.has_value(), "valid settings merge");
    auto again = ms::MusicSettings::read(*merged, base);
    require(again.has_value() && again->valid(), "merged settings read back");
  }
  const ms::MusicSettings& over = read ? read->settings : base;
  const sm::SongMix::Accepts accepts = [](std::string_view id) { return !id.empty() && id[0] == 'c'; };
  const vorn_base::json::Value* stored = vorn_base::json::find(*value, "mix");
  if (auto mix = sm::SongMix::read_for(stored ? *stored : *value, over, accepts)) {
    auto out = mix->to_value();
    require(vorn_base::json::is_object(out), "a mix is an object");
    require(sm::SongMix::read_for(out, over, accepts).has_value(), "a written mix reads back");
  }
  (void)sm::scene(*value);
  return 0;
}
