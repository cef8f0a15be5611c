// Small loops and records the loop format tests build from.
#pragma once

#include <string>

#include "base/src/json.h"
#include "core/src/loop_format/record.h"
#include "core/src/loop_format/write.h"

namespace loop_test {

namespace lf = vorn_core::loop_format;
namespace json = vorn_base::json;

// Repeats::keep lets a key given twice survive the parse, so the readers under test meet it
// themselves. Malformed text throws the parser's message, which keeps a typo in a test from
// passing as a refusal by a reader.
inline json::Value J(std::string_view text) {
  auto v = json::parse(text, json::Repeats::keep);
  if (!v) throw std::runtime_error(v.error());
  return std::move(*v);
}

// Keys stay in the order items() yields them; nothing is sorted or merged here.
inline std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

inline lf::LoopNote note(double id, double beat, double duration = 1, double midi = 60, double velocity = 0.5) {
  return lf::LoopNote{id, beat, duration, midi, velocity, std::nullopt};
}

// A version 2 loop with six slots and track count 2.
inline lf::LoopData small_loop() {
  // The per-track lists all get six entries, the slot count the reader tests pass to
  // sanitize_with. A list of another length would break the comparison after a round trip, since
  // the reader pads to six.
  lf::LoopData l;
  l.version = 2;
  l.length = 8;
  lf::Layer layer;
  layer.notes.push_back(note(1, 0));
  l.layers.push_back(layer);
  l.muted.assign(6, false);
  l.soloed.assign(6, false);
  l.quantize.assign(6, 0.0);
  l.instruments.assign(6, std::nullopt);
  l.kinds.assign(6, lf::TrackKind::Midi);
  l.tracks = 2;
  return l;
}

inline lf::FieldSound field(std::string character, double a = 0.5, double b = 0.25) {
  lf::FieldSound f;
  f.character = std::move(character);
  f.axes = {a, b};
  return f;
}

inline lf::RackUnit unit(std::string id, std::string kind = "eq") {
  lf::RackUnit u;
  u.kind = std::move(kind);
  u.id = std::move(id);
  u.values = {{"gain.db", 1.5}};
  return u;
}

// A loop that uses every key of the record.
inline lf::LoopData full_loop() {
  // Later steps rely on earlier ones: quantize[0] must be non-zero for the raw start to survive
  // reading, and slot 2 must be of kind Audio for the audio layer to be accepted.
  lf::LoopData l = small_loop();
  l.version = 8;
  l.layers[0].group = 3;
  l.layers[0].take = 1;
  l.layers[0].active = true;
  l.layers[0].span = lf::Span{0, 4};
  l.layers[0].trimmed = true;
  l.layers[0].loop_end = 8;
  l.layers[0].notes[0].raw = 0.1;
  l.quantize[0] = 0.25;
  // Copied only after layer 0 is complete, so both takes share group 3, the span, the loop end and
  // the raw start. The note needs its own id because the reader renumbers repeats.
  lf::Layer second = l.layers[0];
  second.take = 2;
  second.active = false;
  second.notes[0].id = 2;
  l.layers.push_back(second);
  lf::Layer audio;
  audio.track = 2;
  audio.audio = lf::AudioClip{"take-1", -2};
  audio.span = lf::Span{0, 8};
  l.layers.push_back(audio);
  l.kinds[2] = lf::TrackKind::Audio;
  l.instruments[0] = "vorn-piano";
  l.cycle = lf::Span{0, 4};
  lf::SongSound sound;
  sound.environment = field("big-hall");
  sound.tracks.resize(6);
  sound.tracks[1].attitude = field("warm", 1, 0);
  sound.tracks[1].attitude->parameters = {{"tone.low", 0.5}, {"drive.amount", 2}};
  sound.tracks[1].attitude->own = true;
  sound.tracks[0].controls = lf::TrackControls{"vorn-electric-piano", {{"k1", 0.5}, {"k2", 1}}};
  l.sound = sound;
  l.drums = vorn_core::drum_machine::DrumMachine{};
  // The audio layer sits on track index 2, so three tracks are in use.
  l.tracks = 3;
  l.names = std::vector<std::optional<std::string>>(6);
  (*l.names)[0] = "Keys";
  lf::SongRacks racks;
  racks.tracks.resize(6);
  lf::Rack rack;
  rack.name = "Warm \"rack\"";
  rack.chain = "my-chain";
  rack.edited = true;
  rack.units.push_back(unit("eq"));
  rack.units[0].on = false;
  rack.units[0].options = {{"mode", json::Value("wide")}, {"order", json::Value(2)}};
  // Track 1 and the master get separate copies; a test changes the master's alone.
  racks.tracks[1] = rack;
  racks.master = rack;
  racks.volume["track1"] = {{0, 0.5}, {4, 1}};
  l.racks = racks;
  l.end_set = true;
  return l;
}

}  // namespace loop_test
