/*
 * Copies the looper's document field by field into a loop record and passes it through
 * `LoopData::stored`. Instrument ids are the one part that can fail, because they are converted
 * from UTF-16 by `strict_text`; the first bad id ends the conversion with no record.
 */
#include "core/src/song_control/public_document.h"

#include <algorithm>
#include <optional>

#include "base/src/unicode.h"

namespace vorn_core::song_control {

namespace {

// UTF-16 to UTF-8, or none at the first unpaired surrogate.
std::optional<std::string> strict_text(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The bounds test comes first, so a high surrogate at the very end is refused without
      // reading past the text.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Joins the pair and steps over its low half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    vorn_base::unicode::append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::expected<loop_format::LoopData, std::string> public_document(const looper::Document& document) {
  loop_format::LoopData loop;
  loop.cycle = document.cycle;
  if (document.tracks) loop.tracks = static_cast<std::uint64_t>(*document.tracks);
  loop.layers = document.layers;
  loop.muted = document.muted;
  loop.soloed = document.soloed;
  loop.quantize = document.quantize;
  loop.kinds = document.kinds;
  loop.sound = document.sound.copy();
  loop.drums = document.drums.copy();
  loop.names = document.names;
  loop.length = document.length;
  loop.end_set = document.end_set;
  // A loop with drums is marked as version 4 at least: 3 becomes 4, while 5 stays 5.
  loop.version = document.drums ? std::max<std::uint8_t>(document.version, 4) : document.version;
  loop.instruments.reserve(document.instruments.size());
  for (const auto& id : document.instruments) {
    if (!id) {
      // A track with no instrument still gets an entry, so that the later ones keep their index.
      loop.instruments.emplace_back();
      continue;
    }
    auto text = strict_text(*id);
    if (!text) return std::unexpected(std::string("The instrument name is not valid Unicode."));
    loop.instruments.emplace_back(std::move(*text));
  }
  if (document.racks && !document.racks->is_empty()) loop.racks = *document.racks;
  return loop_format::LoopData::stored(std::move(loop));
}

}  // namespace vorn_core::song_control
