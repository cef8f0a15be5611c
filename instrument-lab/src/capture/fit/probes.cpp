// The fit's probe material: a plain modal voice with a dry bus around a list
// of modes (a pluck for the attitude, a chime for the room), the phrases they
// play, and the one step that renders a phrase and analyses the render.
#include <cmath>

#include "instrument-lab/src/capture/fit/mod.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument-lab/src/render/song.h"
#include "instrument/src/compile/instrument.h"

namespace vorn_instrument_lab::capture::fit {

namespace json = vorn_base::json;

// Builds the definition both probes share as a JSON value; the caller's modes are copied into its
// one source. Nothing is checked here: measure_render takes the definition as text and compiles
// it, and that is where a bad field shows up.
json::Value probe_with(const json::Value& modes, const std::string& name, const std::string& description) {
  json::Value d = json::Value::object();
  d["format"] = "vorn.instrument/1";
  d["id"] = "fit-probe";
  d["version"] = 1u;
  d["name"] = name;
  d["gm_program"] = 25u;
  d["tags"] = json::Value::array({"probe"});
  d["license"] = "VORN";
  d["description"] = description;
  json::Value voice = json::Value::object();
  json::Value velocity = json::Value::object();
  velocity["min"] = 0.01;
  velocity["max"] = 1.0;
  voice["velocity"] = std::move(velocity);
  json::Value source = json::Value::object();
  source["type"] = "modal";
  source["waveform"] = "sine";
  json::Value drop = json::Value::object();
  // A share of the sample rate, not a fixed frequency: at 48000 Hz it comes to 20160 Hz.
  drop["fraction_of_sr"] = 0.42;
  drop["at_limit"] = "drop";
  source["drop_above"] = std::move(drop);
  source["if_empty"] = "reject";
  source["modes"] = modes;
  voice["sources"] = json::Value::array({source});
  json::Value lowpass = json::Value::object();
  lowpass["type"] = "lowpass";
  lowpass["q"] = 0.707;
  lowpass["cutoff"] = "0.45 * sr";
  voice["chain"] = json::Value::array({lowpass});
  json::Value envelope = json::Value::object();
  envelope["curve"] = "linear";
  // The level is exponential in velocity: 0.9 at v = 1 and 0.09 at v = 0.5, so half the velocity
  // range spans 20 dB.
  envelope["level"] = "0.9 * pow(10, (v - 1) * 2)";
  voice["envelope"] = std::move(envelope);
  voice["ends"] = "release";
  d["voice"] = std::move(voice);
  json::Value release = json::Value::object();
  release["seconds"] = 0.01;
  release["inverse"] = "heard";
  d["controls"] = instrument::controls(0.002, std::move(release));
  json::Value trim = json::Value::object();
  trim["type"] = "trim";
  trim["balance_db"] = 24u;
  trim["gain"] = 1.5;
  d["bus"] = instrument::bus(std::move(trim));
  return d;
}

json::Value probe_definition() {
  json::Value modes = json::Value::array();
  // The overtones lie 40, 46 and 52 dB under the fundamental, so the pluck is close to a pure
  // sine. The first pair spells out its type because the braced list takes its element type from
  // it.
  for (const auto& [ratio, level] : {std::pair{1.0, 1.0}, {2.0, 0.01}, {3.0, 0.005}, {4.0, 0.0025}}) {
    json::Value m = json::Value::object();
    m["ratio"] = ratio;
    m["level"] = level;
    m["attack"] = 0.002;
    m["decay"] = 2.5;
    modes.push_back(std::move(m));
  }
  return probe_with(modes, "Fit probe", "The capture fit's probe: a dry pluck with straight decays.");
}

json::Value room_probe_definition() {
  json::Value modes = json::Value::array();
  // Each ratio is about 1.59 times the one before, two thirds of an octave, so ten modes of equal
  // level spread over six octaves.
  for (const double ratio : {1.0, 1.59, 2.52, 4.0, 6.35, 10.08, 16.0, 25.4, 40.3, 64.0}) {
    json::Value m = json::Value::object();
    m["ratio"] = ratio;
    m["level"] = 0.3;
    m["attack"] = 0.001;
    // Eight times the pluck's decay: a half-second note is still ringing when the short release
    // stops it, and what sounds afterwards is mostly the room.
    m["decay"] = 20u;
    modes.push_back(std::move(m));
  }
  auto d = probe_with(modes, "Room probe", "The capture fit's room probe: a dry chime stopped sharply.");
  json::Value drop = json::Value::object();
  drop["fraction_of_sr"] = 0.45;
  drop["at_limit"] = "drop";
  // Replaces the limit probe_with set, 0.42, with 0.45. This relies on probe_with writing exactly
  // one source, at index 0.
  d["voice"]["sources"][0]["drop_above"] = std::move(drop);
  return d;
}

namespace {

phrase::Phrase phrase_of(std::vector<phrase::Note> head, std::initializer_list<std::pair<double, double>> rest,
                         double spacing, double tail) {
  phrase::Phrase p;
  p.notes = std::move(head);
  for (const auto& [key, velocity] : rest) p.notes.push_back({key, velocity, p.notes.back().start + 0.5 + spacing, 0.5});
  p.tail = tail;
  p.rate = 48000;
  return p;
}

}  // namespace

phrase::Phrase probe_phrase(double gap) {
  // With a gap of 2 the last three notes start at 13.4, 15.9 and 18.4, counted on from the head's
  // last note at 10.9.
  return phrase_of({{47, 1.0, 0.4, 3}, {54, 0.8, 3.9, 3}, {59, 0.65, 7.4, 3}, {62, 0.95, 10.9, 0.5}},
                   {{69, 0.75}, {66, 0.9}, {71, 0.6}}, gap, gap);
}

phrase::Phrase room_phrase(double wait) {
  return phrase_of({{43, 0.9, 0.5, 0.5}}, {{45, 0.8}, {47, 0.95}, {44, 0.85}}, wait, wait);
}

// A single refused note fails the whole render: the analysis would otherwise measure a phrase with
// notes missing and the fit would correct towards it.
std::expected<vorn_audio_assets::wav::Audio, std::string> rendered_audio(render::RenderedSong song) {
  if (song.unapplied > 0) return std::unexpected("the renderer refused " + std::to_string(song.unapplied) + " notes");
  return vorn_audio_assets::wav::Audio{std::move(song.left), std::move(song.right), song.rate};
}

// Compiles, renders and analyses in turn, and the first step that fails ends the call with its own
// error text. Files the definition refers to must be in the folder before the call.
std::expected<CaptureReport, std::string> measure_render(const std::string& definition, const phrase::Phrase& phrase,
                                                         const FitOptions& options,
                                                         const std::optional<std::filesystem::path>& folder) {
  // The song render alone: the lab's own note measures of a phrase render
  // would be thrown away here, and cost as much as the render.
  render::Song song;
  song.lead = render::Lead{render::Definition{definition}, phrase};
  song.audio_tail = 2.0;
  // The render runs at the phrase's own rate, which is 48000 for the phrases built above.
  song.rate = phrase.rate;
  auto compiled = render::compile(song.lead->definition);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  auto rendered = render::render_song(song, *compiled, options.samples, folder);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  auto audio = rendered_audio(std::move(*rendered));
  if (!audio) return std::unexpected(std::move(audio.error()));
  return analyze(*audio, options.analysis);
}

}  // namespace vorn_instrument_lab::capture::fit
