// Reads the input as a manifest, a song, a kit and an instrument document.
// A manifest that reads writes back to text that reads again, and from then
// on round-trips equal (a text cut at its limit may lose a last space once); a song's
// references and rewrite never fail, and a rewrite with an empty remap
// changes nothing; a kit's document reads back to the same kit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "vorn-file/src/kinds/instrument.h"
#include "vorn-file/src/kinds/kit.h"
#include "vorn-file/src/kinds/song.h"
#include "vorn-file/src/manifest.h"

namespace {

namespace json = vorn_base::json;
namespace song = vorn_file::kinds::song;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "file documents fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto m = vorn_file::manifest::Manifest::read(bytes)) {
    auto again = vorn_file::manifest::Manifest::read(m->to_json());
    require(again.has_value(), "a written manifest does not read");
    auto third = vorn_file::manifest::Manifest::read(again->to_json());
    require(third.has_value() && *third == *again, "a manifest does not round-trip");
  }
  if (auto parsed = json::parse(bytes)) {
    const song::References refs = song::references(*parsed);
    song::Remap remap;
    require(song::rewrite(*parsed, remap) == *parsed, "an empty remap changed the song");
    for (const auto& id : refs.takes) remap.takes.emplace(id, id + "-2");
    for (const auto& id : refs.instruments) remap.instruments.emplace(id, id + "-2");
    for (const auto& id : refs.characters) remap.characters.emplace(id, id + "-2");
    const song::References moved = song::references(song::rewrite(*parsed, remap));
    require(moved.samples == refs.samples, "a rewrite changed the samples");
    require(moved.takes.size() <= refs.takes.size(), "a rewrite added takes");
  }
  (void)song::read(bytes);
  if (auto kit = vorn_file::kinds::kit::read(bytes)) {
    auto back = vorn_file::kinds::kit::read(json::dump(vorn_file::kinds::kit::document(kit->name, kit->sound)));
    require(back.has_value() && *back == *kit, "a kit does not round-trip");
  }
  if (auto id = vorn_file::kinds::instrument::read(bytes)) {
    auto back = vorn_file::kinds::instrument::read(json::dump(vorn_file::kinds::instrument::document(*id)));
    require(back.has_value() && *back == *id, "an instrument id does not round-trip");
  }
  return 0;
}
