// Reads a loop or song document the way stored songs are read, then writes
// whatever was accepted with both writers and reads it back: the writers
// agree byte for byte, the reread is equal, and no loop ever holds more than
// 65536 notes, repeats included. The same tree also goes through the sound,
// rack and rack command readers, which must refuse rather than crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "core/src/loop_format/queries.h"
#include "core/src/loop_format/record.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/loop_format/sound.h"
#include "core/src/loop_format/write.h"
#include "core/src/rack/action.h"

namespace {

namespace lf = vorn_core::loop_format;
namespace json = vorn_base::json;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "loop format fuzz: %s\n", what);
  std::abort();
}

void check_loop(const lf::LoopData& loop, std::size_t capacity, bool audio) {
  std::size_t notes = 0;
  for (const lf::Layer& l : loop.layers) notes += l.notes.size();
  require(notes <= lf::max_notes, "at most 65536 notes");
  require(lf::song_notes(loop.layers).size() <= lf::max_notes, "at most 65536 notes with repeats");
  require(loop.muted.size() == capacity && loop.kinds.size() == capacity, "one entry per slot");
  require(audio || loop.version <= 2, "without the audio flag only versions 1 and 2");

  std::string text;
  lf::write_text(text, loop);
  require(json::dump(lf::to_value(loop)) == text, "the writers agree");
  const auto doc = json::parse(text);
  require(doc.has_value(), "the written loop parses");
  const auto back = lf::sanitize_with(*doc, capacity, audio);
  require(back && *back == loop, "the written loop reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse(input, json::Repeats::keep);
  if (!value) return 0;

  if (const auto loop = lf::sanitize_audio(*value, 6)) check_loop(*loop, 6, true);
  if (const auto loop = lf::sanitize_with(*value, 2, false)) check_loop(*loop, 2, false);

  const json::Value* sound = json::find(*value, "sound");
  if (const auto s = lf::SongSound::read(sound ? *sound : *value, 6)) {
    require(s->tracks.size() == 6 && !s->is_empty(), "a read sound has one entry per slot and shapes something");
  }
  const json::Value* racks = json::find(*value, "racks");
  const auto decoded = lf::SongRacks::decode(racks ? *racks : *value, 6);
  if (decoded.racks) {
    require(decoded.racks->tracks.size() == 6 && !decoded.racks->is_empty(), "decoded racks");
    std::string text;
    lf::write_text(text, *decoded.racks);
    require(json::dump(lf::to_value(*decoded.racks)) == text, "the rack writers agree");
  }
  (void)vorn_core::rack::RackAction::read(*value);
  return 0;
}
