/*
 * Turns the parsed nodes of a definition into typed records for identity, voice, bus and macro
 * readout. Each reader takes its members in a fixed order, and VORN_TRY returns at the first
 * failure, so no half-filled record gets out. The voice reader settles the velocity window first,
 * then lets the type of the first source pick the one family planner that gets the whole voice.
 * The bus reader walks its blocks in one allowed order, holds the two cabinet blocks back until
 * the walk ends, and only then checks that the required blocks were seen.
 */
#include "instrument/src/compile/sections.h"

#include <array>
#include <cmath>

#include "base/src/decimal_text.h"
#include "base/src/unicode.h"
#include "instrument/src/chain/fields.h"
#include "instrument/src/compile/family.h"
#include "instrument/src/compile/organ_cabinet.h"
#include "base/src/result.h"

namespace vorn_instrument::compile {
namespace {

// Wider than the types that can start a voice: a word listed here passes the choice, and
// voice_plan then refuses it with a more exact message if family_of gives it no family.
constexpr std::array<std::string_view, 12> source_types = {
    "modal", "samples", "drawbars", "percussion", "fm", "string", "oscillator", "noise",
    "resonator_piano", "drum_kit", "partials", "bowed"};

// The order is a rule, not just a list: bus_profile uses the index of a word here as its place in
// the bus, so moving an entry changes which definitions are accepted.
constexpr std::array<std::string_view, 6> bus_types = {"scanner_chorus", "rotary_cabinet", "gain",
                                                       "lowpass", "compressor", "trim"};

// A choice whose mismatch is a form this engine does not compile (a value
// that is not a text stays a type error).
Result<std::string_view> supported_choice(Node node, json::Words words, std::string_view reason) {
  auto word = node.choice(words);
  if (!word && vorn_base::json::as_str(node.value())) return std::unexpected(unsupported_choice(std::move(word.error()), reason));
  return word;
}

// The fallback is returned without a range check, so callers must pass one that already lies in
// min..max.
Result<double> optional_number_in(const Obj& object, std::string_view key, double fallback, double min,
                                  double max) {
  const auto member = object.get(key);
  if (!member) return fallback;
  return number_in(*member, min, max);
}

}  // namespace

Result<Metadata> metadata(const Obj& root) {
  Metadata m;
  VORN_TRY(id_member, root.req("id"));
  VORN_TRY(id, chain::character_id(id_member));
  m.id = std::move(id);

  if (const auto member = root.get("version")) {
    // The upper bound is the largest 32-bit unsigned value, which keeps the cast below lossless.
    VORN_TRY(version, member->node().integer(1, 4294967295u));
    m.version = static_cast<std::uint32_t>(version);
  }

  VORN_TRY(name_member, root.req("name"));
  VORN_TRY(name, text(name_member, 64));
  // Trimming serves only this test, which refuses a name made of blanks; the name is stored as
  // text() returned it.
  if (vorn_base::unicode::trim(name).empty()) {
    return std::unexpected(name_member.node().error(ErrorKind::Range, "name must not be empty"));
  }
  m.name = std::move(name);

  if (const auto member = root.get("author")) {
    VORN_TRY(author, text(*member, 128));
    m.author = std::move(author);
  }

  VORN_TRY(program_member, root.req("gm_program"));
  VORN_TRY(program, program_member.node().integer(0, 127));
  m.gm_program = static_cast<std::uint8_t>(program);

  if (const auto member = root.get("tags")) {
    VORN_TRY(tags, member->node().array());
    // Sixteen tags pass and seventeen fail, before any tag is read. An empty list is accepted, and
    // repeated tags are kept as written.
    if (tags.size() > 16) return std::unexpected(member->node().error(ErrorKind::Range, "at most 16 tags"));
    for (const json::Owned& tag : tags) {
      VORN_TRY(word, text(tag, 32));
      m.tags.push_back(std::move(word));
    }
  }

  VORN_TRY(license_member, root.req("license"));
  VORN_TRY(license, text(license_member, 128));
  m.license = std::move(license);

  if (const auto member = root.get("description")) {
    VORN_TRY(description, text(*member, 500));
    m.description = std::move(description);
  }

  if (const auto member = root.get("origin")) {
    VORN_TRY(origin, member->node().str());
    if (origin == "recording") {
      m.origin = Origin::Recording;
    } else if (origin == "builder") {
      m.origin = Origin::Builder;
    } else if (origin == "import") {
      m.origin = Origin::Import;
    } else {
      return std::unexpected(member->node().error(ErrorKind::Range, "origin must be recording, builder or import"));
    }
  }
  return m;
}

Result<VoiceSection> voice_plan(Compiler& compiler, Node voice_node, const blocks::ScopePlan& scope) {
  VORN_TRY(voice, voice_node.object({"velocity", "sources", "chain", "envelope", "ends", "parameter_start"}));

  VelocityWindow window;
  if (const auto member = voice.get("velocity")) {
    VORN_TRY(velocity, member->node().object({"min", "max", "response"}));
    if (const auto response = velocity.get("response")) {
      VORN_TRY(word, response->node().choice({"on", "ignored"}));
      window.ignored = word == "ignored";
    }
    // A missing bound falls back to the end of the full range, so min 0.4 alone gives 0.4..1.
    // Equal bounds pass and pin the velocity to one value; min 0.7 with max 0.5 is refused.
    VORN_TRY(min, optional_number_in(velocity, "min", 0.0, 0.0, 1.0));
    VORN_TRY(max, optional_number_in(velocity, "max", 1.0, 0.0, 1.0));
    if (min > max) return std::unexpected(velocity.error(ErrorKind::Range, "velocity min is above max"));
    window.min = min;
    window.max = max;
  }

  VORN_TRY(sources_member, voice.req("sources"));
  VORN_TRY(sources, sources_member.node().array());
  if (sources.empty()) {
    return std::unexpected(sources_member.node().error(ErrorKind::Range, "at least one source is required"));
  }
  // Only the first source is looked at here, and only its type. Later sources travel to the
  // planner inside voice.
  VORN_TRY(first, sources.front().node().map());
  VORN_TRY(type_member, first.req("type"));
  VORN_TRY(type, supported_choice(type_member, source_types, "no renderer family compiles this source type yet"));
  const auto family = family_of(type);
  if (!family) {
    const std::string_view follows = type == "noise" ? "a drawbars, fm or string source" : "an fm or string source";
    return std::unexpected(type_member.node().error(
        ErrorKind::Unsupported, "a voice starts with a modal, samples, drawbars, fm, string, resonator_piano or "
                                "drum_kit source; '" + std::string(type) + "' follows " + std::string(follows)));
  }
  // Only the tine and strings planners are handed the scope. For other families a scope with names
  // is an error, as its names would otherwise be dropped silently; an empty scope passes
  // everywhere.
  if (!scope.names.empty() && *family != Family::Tine && *family != Family::Strings) {
    return std::unexpected(blocks::unused_scope(scope));
  }

  // Generic because each planner returns its own plan type; this moves either the error or the
  // plan into the common result. It reads window by reference, so the window must be complete
  // before the switch.
  const auto planned = [&](auto made) -> Result<VoiceSection> {
    if (!made) return std::unexpected(std::move(made.error()));
    return VoiceSection{window, VoicePlan(std::move(*made))};
  };
  switch (*family) {
    case Family::Modal: return planned(modal::plan(compiler, voice));
    case Family::Sampled: return planned(sampled::plan(compiler, voice));
    case Family::Tonewheel: return planned(tonewheel::plan(compiler, voice));
    case Family::Tine: return planned(tine::plan(compiler, voice, scope));
    case Family::Strings: return planned(strings::plan(compiler, voice, scope));
    case Family::Resonator: return planned(resonator::plan(compiler, voice));
    case Family::Percussion: return planned(percussion::plan(compiler, voice));
  }
  // Every case above returns, so control gets here only for a family value without a case.
  VORN_INVARIANT(false, "every family has a planner");
  return std::unexpected(DefinitionError{});
}

// Gain, lowpass and the cabinet pair may be left out, and their profile fields then keep their
// defaults. Compressor and trim are required, so an empty array fails.
Result<BusSection> bus_profile(Node bus) {
  VORN_TRY(elements, bus.array());
  BusSection out;
  // The lowest place the next block may take. A gain block has place 2 and raises this to 3, so a
  // second gain (2) or a late rotary_cabinet (1) is refused while lowpass (3) passes: one
  // comparison catches both repeats and wrong order.
  std::size_t lowest = 0;
  std::optional<json::Owned> scanner, rotary;
  bool compressor = false, trim = false;
  for (const json::Owned& element : elements) {
    VORN_TRY(block, element.node().map());
    VORN_TRY(type_member, block.req("type"));
    VORN_TRY(type, supported_choice(type_member, bus_types, "no other bus blocks are compiled yet"));
    // The search needs no bound because supported_choice has already matched the type against this
    // same array.
    std::size_t place = 0;
    while (bus_types[place] != type) ++place;
    if (place < lowest) {
      return std::unexpected(element.node().error(
          ErrorKind::Unsupported, "bus blocks appear at most once, in the order scanner_chorus, rotary_cabinet, "
                                  "gain, lowpass, compressor, trim"));
    }
    lowest = place + 1;

    if (type == "scanner_chorus") {
      scanner = element;
    } else if (type == "rotary_cabinet") {
      rotary = element;
    } else if (type == "gain") {
      VORN_TRY(gain, element.node().object({"type", "value"}));
      VORN_TRY(value_member, gain.req("value"));
      VORN_TRY(value, number_in(value_member, 0.0, 4.0));
      out.profile.gain = value;
    } else if (type == "lowpass") {
      VORN_TRY(lowpass, element.node().object({"type", "cutoff"}));
      VORN_TRY(cutoff_member, lowpass.req("cutoff"));
      VORN_TRY(cutoff, number_in(cutoff_member, 20.0, 20000.0));
      out.profile.lowpass = cutoff;
    } else if (type == "compressor") {
      VORN_TRY(settings, element.node().object({"type", "preset"}));
      VORN_TRY(preset_member, settings.req("preset"));
      VORN_TRY(preset, preset_member.node().choice({"suite", "rhodes"}));
      out.profile.compressor = preset == "suite" ? vorn_dsp::compressor::Settings{-14.0f, 12.0f, 2.0f, 0.025f, 0.2f}
                                                 : vorn_dsp::compressor::Settings{-12.0f, 12.0f, 4.0f, 0.001f, 0.15f};
      compressor = true;
    } else {
      // Only trim is left here. A word added to bus_types needs its own branch, or it would be
      // read as a trim block.
      VORN_TRY(settings, element.node().object({"type", "balance_db", "gain"}));
      VORN_TRY(balance_member, settings.req("balance_db"));
      VORN_TRY(balance, number_in(balance_member, -24.0, 24.0));
      // Decibels to a linear factor, shifted by 4.7: a balance of 4.7 gives 1, 0 gives about 0.58,
      // and -15.3 gives 0.1. The optional gain then multiplies this, so a gain of 0 makes the trim
      // 0.
      double factor = std::pow(10.0, (balance - 4.7) / 20.0);
      VORN_TRY(gain, optional_number_in(settings, "gain", 1.0, 0.0, 4.0));
      if (settings.has("gain")) factor *= gain;
      out.profile.trim = factor;
      trim = true;
    }
  }

  // The walk has already ensured that the scanner comes before the rotary, so only presence
  // matters here. One without the other is refused at the path of the block that was written.
  if (scanner && rotary) {
    VORN_TRY(profile, tonewheel::cabinet(*scanner, *rotary));
    out.cabinet = BusCabinet{profile, scanner->path()};
  } else if (scanner || rotary) {
    return std::unexpected((scanner ? *scanner : *rotary)
                               .node()
                               .error(ErrorKind::Unsupported,
                                      "the scanner chorus and rotary cabinet are one composite block in this "
                                      "engine: write scanner_chorus, then rotary_cabinet"));
  }
  // These checks follow the walk and the cabinet, so errors inside a block are reported first; a
  // bus lacking both blocks names the compressor.
  if (!compressor) return std::unexpected(bus.error(ErrorKind::Missing, "the bus needs a compressor block"));
  if (!trim) return std::unexpected(bus.error(ErrorKind::Missing, "the bus needs a trim block"));
  return out;
}

Result<MacroReadout> readout(Node node) {
  VORN_TRY(object, node.object({"from", "to", "unit", "curve"}));
  MacroReadout out;
  VORN_TRY(from_member, object.req("from"));
  VORN_TRY(from, from_member.node().number());
  VORN_TRY(to_member, object.req("to"));
  VORN_TRY(to, to_member.node().number());
  out.from = from;
  out.to = to;
  if (const auto unit = object.get("unit")) {
    VORN_TRY(word, text(*unit, 8));
    out.unit = std::move(word);
  }
  if (const auto curve = object.get("curve")) {
    VORN_TRY(word, curve->node().str());
    if (word == "exponential") {
      out.exponential = true;
    } else if (word != "linear") {
      return std::unexpected(
          curve->node().error(ErrorKind::Type, "unknown curve '" + std::string(word) + "' (linear, exponential)"));
    }
  }
  // Only equality is refused: a falling readout such as 10 to 1 is valid.
  if (from == to) return std::unexpected(object.error(ErrorKind::Range, "a readout's from and to must differ"));
  // An exponential curve runs by the ratio of its ends, so neither may be zero or negative. 20 to
  // 2000 passes, 0 to 100 fails, and a linear readout may use both.
  if (out.exponential && (from <= 0.0 || to <= 0.0)) {
    return std::unexpected(object.error(ErrorKind::Range, "an exponential readout needs from and to above 0"));
  }
  return out;
}

}  // namespace vorn_instrument::compile
