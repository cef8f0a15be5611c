/*
 * Turns a JSON definition into a CompiledInstrument, or into the first error met.
 * compile_with_budget drives the work: one reader per section returns its piece, which is moved
 * into a single result. The readers share a Compiler, whose name table grows as macros and then
 * values are read, so the order of the calls decides which names an expression can see. The
 * parameters stay in the Compiler until the bus chain is built, then move into the instrument,
 * where the cost, the release check and the probe read them.
 */
#include "instrument/src/compile/document.h"

#include <array>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/src/denormals.h"
#include "base/src/number_text.h"
#include "base/src/unicode.h"
#include "instrument/src/chain/builder.h"
#include "instrument/src/compile/organ_cabinet.h"
#include "instrument/src/compile/sections.h"
#include "base/src/result.h"

namespace vorn_instrument::compile {
namespace {

using vorn_base::format_u64;

// The keys accepted at the root. A new section needs its key here as well as a reader that asks
// for it, and the array's written size has to grow with the list.
constexpr std::array<std::string_view, 20> top_keys = {
    "format", "id",    "version",  "name",   "author", "gm_program", "tags",       "license",  "description", "origin",
    "instrument", "voice", "bus", "controls", "macros", "values",     "variations", "attitude", "environment", "body"};

// Eight macros fill inputs 14 to 21 and sixteen values fill 22 to 37. CompiledInstrument::note_env
// writes the knobs to these same positions, so both places have to change together.
constexpr std::uint8_t first_macro_slot = 14;
constexpr std::uint8_t first_value_slot = 22;

// The player's three knobs and the two axes of its pad: macros of these
// names stand for those controls, so they span exactly 0..1.
bool player_control(std::string_view name) noexcept {
  return name == "k1" || name == "k2" || name == "k3" || name == "pad_x" || name == "pad_y";
}

// Sees just the names declared so far. Built-in names are tested separately through
// expr::reserved.
bool named(std::span<const expr::Name> names, std::string_view name) noexcept {
  for (const expr::Name& n : names) {
    if (n.name == name) return true;
  }
  return false;
}

// Nine macros, for example, give "9 macros; at most 8", placed at the node that holds the list.
DefinitionError too_many(Node node, std::size_t count, std::string_view what, std::size_t limit) {
  return node.error(ErrorKind::TooManyControls, format_u64(count) + " " + std::string(what) + "; at most " +
                                                    format_u64(limit));
}

// The fallback stands for an absent key alone: a member that is present but not a number is an
// error.
Result<double> optional_number(const Obj& object, std::string_view key, double fallback) {
  const auto member = object.get(key);
  if (!member) return fallback;
  return member->node().number();
}

Result<std::pair<std::string, std::string>> poles(Node node) {
  VORN_TRY(words, node.array());
  if (words.size() != 2) {
    return std::unexpected(node.error(ErrorKind::Type, "poles are two words: the low end, then the high end"));
  }
  std::array<std::string, 2> out;
  for (std::size_t i = 0; i < 2; ++i) {
    VORN_TRY(word, text(words[i], 24));
    // Trimming serves the test only, so a word of blanks is refused while an accepted word keeps
    // its outer spaces.
    if (vorn_base::unicode::trim(word).empty()) {
      return std::unexpected(words[i].node().error(ErrorKind::Type, "an empty pole word"));
    }
    out[i] = std::move(word);
  }
  return std::pair{std::move(out[0]), std::move(out[1])};
}

// Reads one macro and checks its name against the table, but leaves adding it to macros(), which
// knows the slot it will get.
Result<MacroSpec> macro(const Compiler& compiler, Node node) {
  VORN_TRY(object, node.object({"name", "label", "min", "max", "default", "poles", "readout"}));
  MacroSpec m;
  VORN_TRY(name_member, object.req("name"));
  VORN_TRY(name, ident(name_member, "macro name", 24));
  if (expr::reserved(name)) {
    return std::unexpected(name_member.node().error(ErrorKind::Duplicate, "'" + name + "' is a built-in name"));
  }
  if (named(compiler.names, name)) {
    return std::unexpected(
        name_member.node().error(ErrorKind::Duplicate, "macro '" + name + "' is declared twice"));
  }
  m.name = std::move(name);
  // The label falls back to the name, so the name has to be stored first; the local it came from
  // has been moved out by now.
  m.label = m.name;
  if (const auto label = object.get("label")) {
    VORN_TRY(word, text(*label, 32));
    m.label = std::move(word);
  }
  VORN_TRY(min, optional_number(object, "min", 0.0));
  VORN_TRY(max, optional_number(object, "max", 1.0));
  // Equal bounds are refused too: a macro needs a range with some width.
  if (!(min < max)) return std::unexpected(object.error(ErrorKind::Range, "macro min must be below max"));
  if (player_control(m.name) && (min != 0.0 || max != 1.0)) {
    return std::unexpected(
        object.error(ErrorKind::Range, "'" + m.name + "' is a player control: its range is 0..1"));
  }
  m.min = min;
  m.max = max;
  // Without a default the macro rests at its low end, not at 0: a range of -12 to 12 starts at
  // -12.
  m.default_value = min;
  if (const auto member = object.get("default")) {
    // The default has to lie within the macro's own range, which is why min and max are read
    // before it.
    VORN_TRY(value, number_in(*member, min, max));
    m.default_value = value;
  }
  if (const auto member = object.get("poles")) {
    VORN_TRY(pair, poles(*member));
    m.poles = std::move(pair);
  }
  if (const auto member = object.get("readout")) {
    VORN_TRY(shown, readout(*member));
    m.readout = std::move(shown);
  }
  return m;
}

// Declares the macros in document order, which fixes each one's input slot. No macros member means
// an empty list, not an error.
Result<std::vector<MacroSpec>> macros(Compiler& compiler, const Obj& root) {
  std::vector<MacroSpec> out;
  const auto member = root.get("macros");
  if (!member) return out;
  VORN_TRY(elements, member->node().array());
  // Tested before any slot is given out: a ninth macro would get 14 + 8 = 22, which is the first
  // value's slot.
  if (elements.size() > max_macros) return std::unexpected(too_many(*member, elements.size(), "macros", max_macros));
  for (const json::Owned& element : elements) {
    VORN_TRY(m, macro(compiler, element));
    // The slot comes from the size before the macro is appended, so the third macro, with two
    // already in the list, gets 16. The name is copied here because the next line moves the macro
    // away.
    compiler.names.push_back(expr::Name{m.name, static_cast<std::uint8_t>(first_macro_slot + out.size())});
    out.push_back(std::move(m));
  }
  return out;
}

// Has to run after macros(), whose names are already in the table, so that a value cannot take a
// macro's name.
Result<std::vector<ValueSpec>> values(Compiler& compiler, const Obj& root) {
  std::vector<ValueSpec> out;
  const auto member = root.get("values");
  if (!member) return out;
  VORN_TRY(object, member->node().map());
  if (object.size() > max_values) return std::unexpected(too_many(*member, object.size(), "values", max_values));
  for (const auto& [key, value] : object.entries()) {
    // The key itself is the name: read it as a text at the member's path.
    const json::Value key_text = key;
    const Node key_node(key_text, value.path());
    VORN_TRY(name, ident(key_node, "value name", 24));
    if (expr::reserved(name) || named(compiler.names, name)) {
      return std::unexpected(
          key_node.error(ErrorKind::Duplicate, "'" + name + "' is already a built-in or macro name"));
    }
    VORN_TRY(number, value.node().number());
    // The same scheme as for macros: the slot is taken from the size before the append, so the
    // first value gets 22 and the second 23. The name is copied first, then moved into the list.
    compiler.names.push_back(expr::Name{name, static_cast<std::uint8_t>(first_value_slot + out.size())});
    out.push_back(ValueSpec{std::move(name), number});
  }
  return out;
}

// Resolves a variation's settings from names to positions in the macro and value lists, so both
// lists have to be complete before this runs.
Result<Variation> variation(Node node, std::span<const MacroSpec> macro_list, std::span<const ValueSpec> value_list,
                            std::span<const Variation> earlier) {
  VORN_TRY(object, node.object({"name", "label", "macros", "values"}));
  Variation v;
  VORN_TRY(name_member, object.req("name"));
  VORN_TRY(name, ident(name_member, "variation name", 24));
  for (const Variation& e : earlier) {
    if (e.name == name) {
      return std::unexpected(
          name_member.node().error(ErrorKind::Duplicate, "variation '" + name + "' is declared twice"));
    }
  }
  v.name = std::move(name);
  v.label = v.name;
  if (const auto label = object.get("label")) {
    VORN_TRY(word, text(*label, 32));
    v.label = std::move(word);
  }
  if (const auto member = object.get("macros")) {
    VORN_TRY(settings, member->node().map());
    for (const auto& [key, value] : settings.entries()) {
      // A linear search that leaves the macro's position in i, or the list's size when nothing
      // matches. With macros k1 and tone, the key "tone" is stored as position 1.
      std::size_t i = 0;
      while (i < macro_list.size() && macro_list[i].name != key) ++i;
      if (i == macro_list.size()) {
        return std::unexpected(value.node().error(ErrorKind::UnknownIdentifier, "no macro named '" + key + "'"));
      }
      // Checked against the macro's range here because CompiledInstrument::apply_variation later
      // writes the number without clamping it.
      VORN_TRY(number, number_in(value, macro_list[i].min, macro_list[i].max));
      v.macros.emplace_back(i, number);
    }
  }
  if (const auto member = object.get("values")) {
    VORN_TRY(settings, member->node().map());
    for (const auto& [key, value] : settings.entries()) {
      std::size_t i = 0;
      while (i < value_list.size() && value_list[i].name != key) ++i;
      if (i == value_list.size()) {
        return std::unexpected(value.node().error(ErrorKind::UnknownIdentifier, "no value named '" + key + "'"));
      }
      // Values declare no range, so being a number is the whole test.
      VORN_TRY(number, value.node().number());
      v.values.emplace_back(i, number);
    }
  }
  return v;
}

Result<std::vector<Variation>> variations(const Obj& root, std::span<const MacroSpec> macro_list,
                                          std::span<const ValueSpec> value_list) {
  std::vector<Variation> out;
  const auto member = root.get("variations");
  if (!member) return out;
  VORN_TRY(elements, member->node().array());
  if (elements.size() > max_variations) {
    return std::unexpected(too_many(*member, elements.size(), "variations", max_variations));
  }
  for (const json::Owned& element : elements) {
    // The list built so far serves as the earlier variations for the duplicate check. The span
    // lives for this one call, so the append that follows may reallocate the vector.
    VORN_TRY(v, variation(element, macro_list, value_list, out));
    out.push_back(std::move(v));
  }
  return out;
}

// Writes straight into the instrument. The controls section with its attack and release is
// required, while the shown list, the attack's min_ms and the defaults may be left out.
Result<void> controls(Compiler& compiler, const Obj& root, CompiledInstrument& ci) {
  VORN_TRY(member, root.req("controls"));
  VORN_TRY(object, member.node().object({"shown", "attack", "release", "defaults"}));

  if (const auto shown = object.get("shown")) {
    VORN_TRY(list, shown->node().array());
    for (const json::Owned& element : list) {
      VORN_TRY(word, element.node().choice({"attack", "release", "brightness", "reverb"}));
      // choice() has already limited the word to the four listed, so the last branch can take
      // reverb without a test. A fifth word would need a branch of its own, or it would end up as
      // reverb.
      const StandardControl control = word == "attack"    ? StandardControl::Attack
                                      : word == "release" ? StandardControl::Release
                                      : word == "brightness" ? StandardControl::Brightness
                                                             : StandardControl::Reverb;
      // The list keeps the order of the document, and a repeat is refused rather than dropped.
      for (const StandardControl earlier : ci.shown) {
        if (earlier == control) return std::unexpected(element.node().error(ErrorKind::Duplicate, "control listed twice"));
      }
      ci.shown.push_back(control);
    }
  }

  VORN_TRY(attack_member, object.req("attack"));
  VORN_TRY(attack, attack_member.node().object({"seconds", "min_ms"}));
  VORN_TRY(attack_seconds, attack.req("seconds"));
  // The inputs argument limits what the expression may read, and the range is in seconds.
  // Compiling the attack and release here puts them in the same parameter table as the voice's
  // settings.
  VORN_TRY(attack_param, compiler.param(attack_seconds, attack_inputs, Range::fixed(0.0, 10.0)));
  ci.attack_seconds = attack_param;
  if (const auto min_ms = attack.get("min_ms")) {
    VORN_TRY(value, number_in(*min_ms, 0.0, 10000.0));
    ci.attack_min_ms = value;
  }

  VORN_TRY(release_member, object.req("release"));
  VORN_TRY(release, release_member.node().object({"seconds", "inverse"}));
  VORN_TRY(release_seconds, release.req("seconds"));
  // Maps the release setting to the release that is heard, in seconds. Its lower bound is 0.001,
  // so the heard release cannot be zero.
  VORN_TRY(release_param, compiler.param(release_seconds, release_inputs, Range::fixed(0.001, 60.0)));
  ci.release_seconds = release_param;
  VORN_TRY(release_inverse, release.req("inverse"));
  // The way back, from a heard release to the setting that produces it. The range is wide because
  // the result is a setting, not a time; check_release_inverse later runs the two mappings against
  // each other.
  VORN_TRY(inverse_param, compiler.param(release_inverse, heard_inputs, Range::fixed(-1000000.0, 1000000.0)));
  ci.release_inverse = inverse_param;

  if (const auto defaults_member = object.get("defaults")) {
    VORN_TRY(defaults, defaults_member->node().object({"attack_ms", "release_ms", "brightness", "reverb"}));
    ControlDefaults d;
    // Reads one default between 0 and its own maximum. The key is required, so a defaults object
    // names all four settings or fails, and nothing reaches the instrument until all four have
    // been read.
    const auto read = [&](std::string_view key, double max, double& into) -> Result<void> {
      VORN_TRY(m, defaults.req(key));
      VORN_TRY(value, number_in(m, 0.0, max));
      into = value;
      return {};
    };
    if (auto r = read("attack_ms", 10000.0, d.attack_ms); !r) return r;
    if (auto r = read("release_ms", 60000.0, d.release_ms); !r) return r;
    if (auto r = read("brightness", 24000.0, d.brightness); !r) return r;
    if (auto r = read("reverb", 1.0, d.reverb); !r) return r;
    ci.defaults = d;
  }
  return {};
}

// The bus chain: the body first, then the attitude and environment sections.
Result<std::optional<chain::CompiledChain>> bus_chain(const Obj& root, const Compiler& compiler,
                                                      const CompiledInstrument& ci) {
  // The builder is given the declared names and the macros, and finish() takes the instrument's
  // id, so names, macros and metadata have to be in place before this is called.
  auto builder = chain::Builder::create(compiler.names, ci.macros);
  if (const auto body = root.get("body")) {
    if (auto done = builder.body(*body); !done) return std::unexpected(std::move(done.error()));
  }
  if (const auto attitude = root.get("attitude")) {
    if (auto done = builder.section(chain::Field::Attitude, *attitude); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  if (const auto environment = root.get("environment")) {
    if (auto done = builder.section(chain::Field::Environment, *environment); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // finish() consumes the builder, so no section can be added after it. The chain is held to its
  // own budget, separate from the voice's.
  return std::move(builder).finish(ci.metadata.id, chain::chain_budget, "$");
}

// The cost stays in hundredths until cost_units rounds it up once; the text goes into the message
// when the voice is over budget.
struct VoiceCost {
  std::uint32_t hundredths = 0;
  std::string text;
};

// The percussion family prices its pads by the settings that are plain constants.
VoiceCost cost_of(const CompiledInstrument& ci) {
  return std::visit(
      [&](const auto& plan) -> VoiceCost {
        using P = std::decay_t<decltype(plan)>;
        if constexpr (std::is_same_v<P, percussion::Plan>) {
          auto c = plan.cost([&](std::size_t at) -> std::optional<double> {
            // A setting that depends on the note has no single value, so the plan gets nothing for
            // it. The lookup goes through the instrument's own table, which has to be filled
            // before the cost is asked for.
            if (at < ci.params.size() && ci.params[at].ops.is_constant()) return ci.params[at].ops.constant_value();
            return std::nullopt;
          });
          return VoiceCost{c.hundredths, std::move(c.text)};
        } else {
          auto c = plan.cost();
          return VoiceCost{c.hundredths, std::move(c.text)};
        }
      },
      ci.plan);
}

}  // namespace

Result<CompiledInstrument> compile(std::string_view text) {
  // Syntax is settled here; from the parsed document on, this entry and compile_value take the
  // same path with the same budget.
  auto document = vorn_base::json::parse(text);
  if (!document) {
    return std::unexpected(DefinitionError::make(ErrorKind::Json, "$", "not valid JSON: " + document.error()));
  }
  return compile_with_budget(*document, voice_budget);
}

Result<CompiledInstrument> compile_value(const vorn_base::json::Value& document) {
  return compile_with_budget(document, voice_budget);
}

Result<CompiledInstrument> compile_with_budget(const vorn_base::json::Value& document, std::uint32_t budget) {
  // The audio thread flushes subnormals, so a value it would read as 0 is 0
  // here too, and refused by its own rule rather than by the renderer.
  const vorn_base::denormals::Scope flush;
  const Node top(document, "$");
  if (!vorn_base::json::is_object(document)) return std::unexpected(top.error(ErrorKind::Type, "expected an object"));

  // The format first: a document of another format never reports a key.
  const auto* format = vorn_base::json::find(document, "format");
  // An absent format and one that is not a string end in the same error.
  const auto format_text = format ? vorn_base::json::as_str(*format) : std::nullopt;
  if (!format_text) {
    return std::unexpected(DefinitionError::make(ErrorKind::Format, "$.format",
                                                 "missing format; expected '" + std::string(instrument_format) + "'"));
  }
  if (*format_text != instrument_format) {
    return std::unexpected(DefinitionError::make(ErrorKind::Format, "$.format",
                                                 "unsupported format '" + std::string(*format_text) +
                                                     "' (this engine reads '" + std::string(instrument_format) +
                                                     "')"));
  }

  // The root's keys are checked as a whole before any section is read, so a misplaced key is
  // reported ahead of an error inside a section.
  VORN_TRY(root, top.object(top_keys));
  CompiledInstrument ci;
  VORN_TRY(meta, metadata(root));
  ci.metadata = std::move(meta);

  Compiler compiler;
  VORN_TRY(macro_list, macros(compiler, root));
  ci.macros = std::move(macro_list);
  VORN_TRY(value_list, values(compiler, root));
  ci.values = std::move(value_list);
  VORN_TRY(variation_list, variations(root, ci.macros, ci.values));
  ci.variations = std::move(variation_list);
  if (auto done = controls(compiler, root, ci); !done) return std::unexpected(std::move(done.error()));

  // Built once macros and values have added their names, so the scope starts from the full name
  // table.
  VORN_TRY(scope, blocks::scope(root, compiler.names));
  VORN_TRY(voice_member, root.req("voice"));
  VORN_TRY(voice, voice_plan(compiler, voice_member, scope));
  ci.velocity_min = voice.velocity.min;
  ci.velocity_max = voice.velocity.max;
  ci.plan = std::move(voice.plan);

  if (voice.velocity.ignored) {
    for (const Param& p : compiler.params) {
      // Bit 0 stands for input 0, where note_env puts the velocity. The test covers the whole
      // table, so an attack or release expression that reads it is refused as well as one in the
      // voice.
      if (p.inputs & 1u) {
        return std::unexpected(DefinitionError::make(
            ErrorKind::UnknownIdentifier, p.path,
            "this voice ignores velocity (voice.velocity.response), so 'v' is not available"));
      }
    }
  }

  VORN_TRY(bus_member, root.req("bus"));
  VORN_TRY(bus, bus_profile(bus_member));
  ci.bus = bus.profile;

  // Reads names from the Compiler and the macros and id from the instrument, and adds nothing to
  // the parameter table checked above.
  VORN_TRY(built, bus_chain(root, compiler, ci));
  ci.chain = std::move(built);
  if (const auto body = root.get("body")) ci.body = body->value();

  if (bus.cabinet) {
    // The cabinet is written in the bus section but kept by the organ's plan, so this step has to
    // wait until the plan is in the instrument. A voice of another family refuses it.
    auto* organ = std::get_if<tonewheel::Plan>(&ci.plan);
    if (!organ) return std::unexpected(tonewheel::refuse_cabinet(bus.cabinet->path));
    organ->set_cabinet(bus.cabinet->profile);
  }

  // From here on the table belongs to the instrument. It has to move before cost_of, which looks
  // up constant pads, and before the two checks at the end, which evaluate parameters.
  ci.params = std::move(compiler.params);
  const VoiceCost cost = cost_of(ci);
  // Rounding up comes before the comparison: 4800 hundredths are 48 units and pass a budget of 48,
  // while 4801 become 49 and are refused.
  const std::uint32_t units = cost_units(cost.hundredths);
  if (units > budget) {
    return std::unexpected(DefinitionError::make(ErrorKind::OverBudget, "$.voice",
                                                 "voice cost " + format_u64(units) + " exceeds the budget of " +
                                                     format_u64(budget) + " (" + cost.text + ")"));
  }
  ci.cost = units;

  // Both checks come last because they evaluate the finished instrument; the release mapping goes
  // first, so its error is the one reported when both would fail.
  if (auto checked = ci.check_release_inverse(); !checked) return std::unexpected(std::move(checked.error()));
  if (auto probed = ci.probe(); !probed) return std::unexpected(std::move(probed.error()));
  return ci;
}

}  // namespace vorn_instrument::compile
