/*
 * Turns a loop into the options for a MIDI file, and can encode them. A live loop already has a
 * snapshot, which song_options reads directly. A stored document has none, so document_options
 * loads it into a temporary host, sets the tempo and passes that host's snapshot to the same
 * function. Both routes therefore share one set of rules for instruments and names.
 */
#include "native-audio/src/bounce/midi.h"

#include <algorithm>
#include <variant>

#include "base/src/invariant.h"
#include "core/src/session/song_midi.h"
#include "native-audio/src/bounce/bounce.h"
#include "native-audio/src/bounce/song.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/render/renderer.h"
#include "sound-core/src/drums.h"

namespace vorn_native_audio::bounce::midi {

namespace lp = vorn_core::looper;
namespace sm = vorn_core::session::song_midi;
using vorn_base::Result;

// The name is resolved to a kit id first and then looked up among the shipped kits; an id not
// found there gives the plain fallback.
std::string kit_name(std::string_view kit) {
  const std::string_view id = vorn_sound_core::drums::kit_for(kit);
  for (const auto& shipped : vorn_sound_core::drums::kits()) {
    if (shipped.id == id) return shipped.name;
  }
  return "Drums";
}

vorn_core::session::MidiOptions song_options(const control::loop_host::LoopSnapshot& snapshot,
                                             const control::custom_host::Instruments& table, const std::string& name) {
  std::vector<sm::TrackMidi> tracks;
  const std::size_t count = snapshot.instruments ? snapshot.instruments->size() : 0;
  for (std::size_t i = 0; i < count; ++i) {
    sm::TrackMidi track;
    const auto& kind = (*snapshot.instruments)[i];
    // A track without a known instrument kind is written as Glass.
    track.instrument_id = std::string(vorn_dsp::instrument::id(kind.value_or(vorn_dsp::instrument::Instrument::Glass)));
    // The id list may be absent, shorter than the instrument list or hold an empty entry; in each
    // case display_name keeps its default.
    if (snapshot.instrument_ids && i < snapshot.instrument_ids->size() && (*snapshot.instrument_ids)[i]) {
      const std::string& id = *(*snapshot.instrument_ids)[i];
      track.display_name = table.name_of(id);
    }
    tracks.push_back(std::move(track));
  }
  const lp::Document* document = snapshot.document && *snapshot.document ? &**snapshot.document : nullptr;
  // The options builder refuses nothing a published loop holds.
  auto options = sm::song_midi_options(snapshot.publication, document, tracks, kit_name, snapshot.tempo, name);
  // Callers must pass a snapshot of a published loop; the dereference below relies on it.
  VORN_INVARIANT(options.has_value(), "a published loop gives MIDI options");
  return std::move(*options);
}

Result<vorn_core::session::MidiOptions> document_options(const lp::Document& document,
                                                         const control::custom_host::Instruments& table,
                                                         const std::string& name, double bpm) {
  const std::vector<std::string> ids = song::custom_ids(document);
  VORN_TRY(renderer, render::Renderer::with_mix(48000, render::Mix{full_mix}));
  // The same detached table serves the host and the later name lookup, so both see the same custom
  // instruments.
  const auto detached = table.detached_of(ids, false);
  VORN_TRY(host, control::Host::with_mode(std::move(*renderer.take_port()), std::move(*renderer.take_click()), 48000,
                                          false, 0.0, true, detached));
  VORN_TRY(loaded, host->loop_command(lp::Command::Load{document, {}}));
  // A load can come back without an error and still have been refused: only a flag that is true
  // counts as loaded.
  const auto* flag = std::get_if<lp::Response::Flag>(&loaded.response.kind);
  if (flag == nullptr || !flag->value) return std::unexpected(std::string(unreadable_text));
  // Set before the snapshot is read, because song_options takes the tempo from there.
  if (auto set = host->set_loop_tempo(bpm); !set) return std::unexpected(std::move(set).error());
  if (!host->loop() || !host->loop()->snapshot) return std::unexpected(std::string(unreadable_text));
  auto options = song_options(*host->loop()->snapshot, detached, name);
  return options;
}

// Nothing is encoded unless the document loads; its error is passed on unchanged.
Result<vorn_core::session::Bytes> document_midi(const lp::Document& document,
                                                const control::custom_host::Instruments& table,
                                                const std::string& name, double bpm) {
  VORN_TRY(options, document_options(document, table, name, bpm));
  return options.encode_song();
}

}  // namespace vorn_native_audio::bounce::midi
