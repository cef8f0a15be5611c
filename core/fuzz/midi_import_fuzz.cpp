// Reads the bytes as a Standard MIDI File. A refusal is one of the seven
// errors; every song the import returns must pass the loop reader as a
// version 2 loop with the same notes, and at most six tracks.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/midi_import/song.h"

namespace {
namespace json = vorn_base::json;
using vorn_core::fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto song = vorn_core::midi_import::song::to_song(std::span(data, size));
  if (!song) return 0;
  const auto loop = vorn_core::loop_format::sanitize_with(song->song, 6, false);
  require(loop.has_value(), "an imported song reads as a loop");
  require(loop->version == 2, "an imported song is version 2");
  std::size_t notes = 0;
  for (const json::Value& layer : *json::find_array(song->song, "layers")) notes += json::find_array(layer, "notes")->size();
  std::size_t read = 0;
  for (const auto& layer : loop->layers) read += layer.notes.size();
  require(read == notes, "the loop reader keeps every imported note");
  require(!loop->layers.empty() && loop->layers.size() <= 6, "one to six tracks");
  require(song->bpm >= 40 && song->bpm <= 220, "the tempo is within 40..220");
  return 0;
}
