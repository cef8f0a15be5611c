/*
 * Builds a new instrument definition from what a track is playing, working on a parsed copy of the
 * instrument's JSON text. `saved_sound` writes the macro values in, gathers a section for each
 * chosen field, and has `bake` write every turned knob into the block its name addresses. The
 * finished definition is then compiled, and each knob is evaluated and compared through
 * `gives_back`. Knobs are written before the compile and checked after it, because `bake` only
 * edits JSON and can't tell whether a member means anything to the compiler. Any failure returns
 * an error and drops the copy.
 */
#include "native-audio/src/control/sound/save_sound.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"
#include "native-audio/src/control/custom_set.h"
#include "native-audio/src/control/host.h"
#include "sound-core/src/controls.h"

namespace vorn_native_audio::control::sound::save_sound {

namespace json = vorn_base::json;

namespace {

// Digits only, so "1" gives 1 while "", "-1" and "1a" give none. A number too large for the type
// is reported by `from_chars` and gives none too.
std::optional<std::size_t> band_index(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::size_t index = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return index;
}

// Splits at every dot: "eq.bands.1.freq_hz" gives eq, bands, 1 and freq_hz. There is always at
// least one piece, an empty one for empty text, which `bake` relies on when it takes the front.
// The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

bool gives_back(double heard, double baked) noexcept {
  // For a knob at 2000 the allowed difference is 0.000002, for one at 0.25 it is 1e-9. A NaN on
  // either side compares false and so counts as not given back.
  return std::abs(heard - baked) <= 1e-9 * std::max(std::abs(baked), 1.0);
}

// For "attitude.eq_2.gain_db" the field's prefix is cut off, the chain is walked to the block
// called eq_2, and gain_db is set there. A false answer can come after the block was given its id,
// so the caller should drop the section then, as `saved_sound` does.
bool bake(json::Value& section, vorn_dsp::chain::Field field, std::string_view name, double value) {
  const std::string_view prefix = field == vorn_dsp::chain::Field::Attitude ? "attitude" : "environment";
  // The length is tested before the character after the prefix is read, and the dot keeps a name
  // like "attitudes.eq" from matching.
  if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '.') return false;
  const std::vector<std::string_view> parts = pieces(name.substr(prefix.size() + 1));
  const std::string_view block = parts.front();
  const std::span<const std::string_view> member(parts.begin() + 1, parts.end());
  if (!json::is_object(section)) return false;
  // The lookup hands out a const pointer, but `section` itself is writable here, so the cast only
  // restores that.
  json::Value* chain = const_cast<json::Value*>(json::find_array(section, "chain"));
  if (chain == nullptr) return false;

  std::vector<std::string> earlier;
  for (json::Value& element : *chain) {
    std::string block_name;
    if (const auto id = json::find_str(element, "id")) {
      block_name = std::string(*id);
    } else {
      const std::string base(json::find_str(element, "type").value_or("block"));
      block_name = base;
      // Blocks without an id are numbered by the names before them: three of type eq become eq,
      // eq_2 and eq_3. Ids count as taken too, so after a block with the id eq_2, two unnamed eq
      // blocks become eq and eq_3.
      for (unsigned n = 2; std::find(earlier.begin(), earlier.end(), block_name) != earlier.end(); ++n) {
        block_name = base + "_" + std::to_string(n);
      }
    }
    if (block_name != block) {
      earlier.push_back(std::move(block_name));
      continue;
    }
    if (!json::is_object(element)) return false;
    // The saved definition names the block itself, so the knob's name still
    // finds it when blocks are added before it later.
    if (json::find(element, "id") == nullptr) json::set(element, "id", block_name);
    // One piece after the block is a member of the block itself. It is set even when the document
    // didn't spell it out, and an unknown name shows up only after compiling.
    if (member.size() == 1) {
      json::set(element, member[0], value);
      return true;
    }
    if (member.size() == 3 && member[0] == "bands") {
      const auto index = band_index(member[1]);
      json::Value* bands = const_cast<json::Value*>(json::find_array(element, "bands"));
      // Bands count from zero: with two bands, 0 and 1 are accepted and 2 is refused.
      if (!index || bands == nullptr || *index >= bands->size()) return false;
      json::Value& band = (*bands)[*index];
      if (!json::is_object(band)) return false;
      json::set(band, member[2], value);
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace vorn_native_audio::control::sound::save_sound

namespace vorn_native_audio::control {

namespace {
namespace json = vorn_base::json;
namespace lf = vorn_core::loop_format;
using vorn_dsp::chain::Field;

const std::string knob_refusal =
    "This sound has a setting that can't be saved in an instrument yet. Give the field's knobs back, then try again.";

// `section` is a copy to edit, while `sound` points into the host's song, so an entry is good only
// as long as that song isn't replaced.
struct Collected {
  Field field;
  json::Value section;
  const lf::FieldSound* sound;
};

}  // namespace

Result<sound::save_sound::SavedSound> Host::saved_sound(vorn_base::TrackIndex track) {
  if (stopped()) return std::unexpected(std::string("The native music session is closed."));
  if (track.value > 5 || !loop_) return std::unexpected(std::string("There is no such track."));
  VORN_TRY(installation, track_installation(track));
  if (installation.audio) return std::unexpected(std::string("An audio track has no instrument to save."));
  const std::string* custom_id = installation.instrument.custom();
  if (custom_id == nullptr) {
    return std::unexpected(std::string(
        "This track's instrument can't be saved as one of yours. Choose an instrument from the Sound panel first."));
  }
  const std::string id = *custom_id;
  // The compiled instrument and its text are copied in a single read, so both belong to the same
  // installed instrument and nothing points into the set afterwards.
  struct Copy {
    vorn_instrument::compile::CompiledInstrument compiled;
    std::string text;
  };
  auto copy = custom_.instruments.read([&](const vorn_instrument::set::InstrumentSet& set) -> std::optional<Copy> {
    const auto* custom = set.custom(id);
    if (custom == nullptr) return std::nullopt;
    return Copy{custom->instrument, custom->definition};
  });
  if (!copy) return std::unexpected(std::string("This track's instrument is still loading. Try again in a moment."));
  auto parsed = json::parse(copy->text);
  if (!parsed) return std::unexpected("This track's instrument can't be read (" + parsed.error() + ").");
  json::Value definition = std::move(*parsed);
  const std::string name(json::find_str(definition, "name").value_or(id));

  const lf::TrackSound& sound = sound_host_.song.tracks[track.value];
  const auto controls = vorn_sound_core::controls::controls_on_track(id, copy->compiled, sound.controls);
  if (json::Value* macros = const_cast<json::Value*>(json::find_array(definition, "macros"))) {
    for (json::Value& macro : *macros) {
      const auto macro_name = json::find_str(macro, "name");
      if (!macro_name) continue;
      // A macro without a name, or one the compiled instrument gives no value for, keeps its
      // default.
      if (const auto current = copy->compiled.macro_value(controls, *macro_name)) json::set(macro, "default", *current);
    }
  }

  std::vector<Collected> collected;
  for (const auto& [field, field_sound] : {std::pair{Field::Attitude, &sound.attitude},
                                           std::pair{Field::Environment, &sound.environment}}) {
    if (!*field_sound) continue;
    const lf::FieldSound& chosen = **field_sound;
    const std::string_view member = field == Field::Attitude ? "attitude" : "environment";
    // A shared character brings its section from its own document, an own sound takes the one in
    // this definition. An own sound stored under another instrument's id adds nothing.
    if (!chosen.own) {
      VORN_TRY(character, sound_host_.characters.get(chosen.character, field));
      VORN_TRY(section, vorn_sound_core::fields::section(character->document));
      collected.push_back({field, std::move(section), &chosen});
    } else if (chosen.character == id) {
      if (const json::Value* own = json::find(definition, member)) collected.push_back({field, *own, &chosen});
    }
  }

  std::vector<std::pair<std::string, double>> baked;
  if (!collected.empty()) {
    // Once one field is collected both old sections go, so a track with only an environment chosen
    // is saved without the instrument's attitude. With none collected the definition keeps its
    // sections. The own section was copied above, before this removal.
    json::swap_remove(definition, "attitude");
    json::swap_remove(definition, "environment");
    for (Collected& entry : collected) {
      json::Value axes = json::Value::object();
      json::set(axes, "x", entry.sound->axes.first);
      json::set(axes, "y", entry.sound->axes.second);
      json::set(entry.section, "axes", std::move(axes));
      for (const auto& [knob, value] : entry.sound->parameters) {
        if (!sound::save_sound::bake(entry.section, entry.field, knob, value)) return std::unexpected(knob_refusal);
        baked.emplace_back(knob, value);
      }
      json::set(definition, entry.field == Field::Attitude ? "attitude" : "environment", std::move(entry.section));
    }
  }
  // Done before compiling, so what is compiled is exactly the definition that is returned.
  json::swap_remove(definition, "origin");
  json::set(definition, "description", "Saved from " + name + ".");

  auto compiled = vorn_instrument::compile::compile(json::dump(definition));
  if (!compiled) return std::unexpected("This sound can't be saved as an instrument: " + compiled.error().text() + ".");
  if (!baked.empty()) {
    if (!compiled->chain) {
      return std::unexpected(std::string("This sound can't be saved as an instrument: its fields went missing."));
    }
    // Knobs are evaluated at the position the copy starts in and at the session's sample rate.
    const auto position = compiled->chain->default_position();
    const double rate = static_cast<double>(sample_rate());
    for (const auto& [knob, value] : baked) {
      const auto* parameter = compiled->chain->parameter(knob);
      // Catches a member that `bake` could write but the compiled chain has no parameter for.
      if (parameter == nullptr) return std::unexpected(knob_refusal);
      const double heard = parameter->evaluate(position, rate);
      if (!sound::save_sound::gives_back(heard, value)) return std::unexpected(knob_refusal);
    }
  }
  const bool shipped = vorn_instrument::suite::suite(id) || vorn_instrument::signature(id);
  return sound::save_sound::SavedSound{id, name, std::move(definition), !shipped};
}

}  // namespace vorn_native_audio::control
