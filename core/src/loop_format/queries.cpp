#include "core/src/loop_format/queries.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/src/unicode.h"

namespace vorn_core::loop_format {
namespace json = vorn_base::json;
namespace unicode = vorn_base::unicode;

bool valid_loop(const Span& span, double end) noexcept {
  const auto [s, e] = span;
  if (!std::isfinite(s) || !std::isfinite(e) || !(s >= 0.0 && s < e && e <= max_beat)) return false;
  if (!std::isfinite(end) || !(end <= max_beat) || !(end > e + epsilon)) return false;
  const double repeats = std::max(0.0, std::ceil((end - e) / (e - s) - epsilon));
  return repeats <= max_repeats;
}

void tidy_except(std::vector<Layer>& layers, std::span<const double> except) {
  std::map<double, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& g = layers[i].group;
    if (!g || *g == 0 || std::find(except.begin(), except.end(), *g) != except.end()) continue;
    groups[*g].push_back(i);
  }
  for (const auto& [g, members] : groups) {
    if (members.size() == 1) {
      Layer& l = layers[members[0]];
      l.group.reset();
      l.take.reset();
      l.active.reset();
      continue;
    }
    std::size_t chosen = members.back();
    for (const std::size_t m : members) {
      if (layers[m].active == true) chosen = m;
    }
    for (const std::size_t m : members) layers[m].active = m == chosen;
  }
}

std::size_t used_tracks(const std::vector<TrackKind>& kinds, const std::vector<Layer>& layers,
                        const std::optional<SongSound>& sound) noexcept {
  std::size_t used = 0;
  for (const Layer& l : layers) used = std::max(used, static_cast<std::size_t>(l.track) + 1);
  for (std::size_t i = kinds.size(); i > 0; --i) {
    if (kinds[i - 1] == TrackKind::Audio) {
      used = std::max(used, i);
      break;
    }
  }
  if (sound) {
    for (std::size_t i = sound->tracks.size(); i > 0; --i) {
      if (sound->tracks[i - 1].shapes_sound()) {
        used = std::max(used, i);
        break;
      }
    }
  }
  return used;
}

std::size_t inferred_tracks(const std::vector<TrackKind>& kinds, const std::vector<Layer>& layers,
                            const std::optional<SongSound>& sound) noexcept {
  return std::max<std::size_t>(2, used_tracks(kinds, layers, sound));
}

std::optional<std::string> track_name(std::string_view text) {
  std::string joined;
  std::string piece;
  std::size_t scalars = 0;
  const auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
    piece.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = unicode::next_scalar(text, pos);
    if (!c) {
      ++pos;
      c = U'\uFFFD';
    }
    if (unicode::is_white_space(*c)) {
      flush();
    } else if (*c >= 0x20 && !(*c >= 0x7F && *c <= 0x9F)) {
      unicode::append_utf8(piece, *c);
    }
  }
  flush();
  // The first 24 characters, without trailing white space.
  pos = 0;
  while (pos < joined.size() && scalars < 24) {
    if (!unicode::next_scalar(joined, pos)) ++pos;
    ++scalars;
  }
  joined.resize(pos);
  joined = std::string(unicode::trim_end(joined));
  if (joined.empty()) return std::nullopt;
  return joined;
}

std::optional<std::vector<std::optional<std::string>>> read_names(const json::Value& value, std::size_t capacity) {
  if (!json::is_array(value)) return std::nullopt;
  std::vector<std::optional<std::string>> names(capacity);
  bool any = false;
  for (std::size_t i = 0; i < capacity && i < value.size(); ++i) {
    if (const auto s = json::as_str(value[i])) {
      names[i] = track_name(*s);
      any = any || names[i].has_value();
    }
  }
  if (!any) return std::nullopt;
  return names;
}

}  // namespace vorn_core::loop_format
