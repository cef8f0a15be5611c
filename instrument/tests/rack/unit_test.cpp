/*
 * Checks the life of a rack unit: built from a saved block or from the Add menu, written back as
 * JSON, and compiled with its neighbours into one chain. A unit keeps its numbers in values, under
 * keys such as "bands.0.gain_db", and everything else in options, and the tests follow both
 * through each step. A large table fixes what each knob of a new unit must report. The remaining
 * tests cover refusals with their exact messages, id choice, EQ band handling and the limits on a
 * strip's size and cost.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "instrument/src/rack/defaults.h"
#include "instrument/src/rack/unit.h"
#include "instrument/tests/helpers.h"
#include "instrument/tests/rack/print.h"

namespace {

using namespace vorn_instrument::rack;
using vorn_instrument::test::doc;
using Hz = Display::Hz;
using Seconds = Display::Seconds;
using Ms = Display::Ms;
using Db = Display::Db;
using Ratio = Display::Ratio;
using Percent = Display::Percent;
using Plain = Display::Plain;
namespace bj = vorn_base::json;

// Parses and builds in one step. A refusal is recorded as a failure with its message, and an empty
// Unit is returned so that the calling test carries on; later checks in that test may then fail as
// a consequence.
Unit unit_of(std::string_view block, std::optional<std::string_view> id = std::nullopt) {
  auto unit = Unit::from_block(doc(block), id);
  if (!unit) {
    ADD_FAILURE() << unit.error() << "\n" << block;
    return {};
  }
  return std::move(*unit);
}

// Compiles units that are expected to be accepted, reporting a refusal in the same way as unit_of.
CompiledRack rack_of(const std::vector<Unit>& units) {
  auto rack = compile_rack(units);
  if (!rack) {
    ADD_FAILURE() << rack.error();
    return {};
  }
  return std::move(*rack);
}

// Every knob of every menu type's new unit: key, default, range, unit,
// label, display and front position.
struct Knob {
  const char* type;
  const char* key;
  double default_value, min, max;
  const char* unit;
  const char* label;
  Display display;
  // Place among the unit's front controls, counted from 0; -1 stands for a knob that is not on the
  // front and is compared as nullopt.
  int front;
};
// Row order is part of the expectation: types follow unit_types and knobs follow the compiled
// parameter list, so a new or moved parameter needs its row in the same place. Most displays
// follow from unit and range, for example seconds with a maximum of 3 show as milliseconds and
// with 5 as seconds. Some fronts choose their own: tape's flutter uses {0, 0.25}, so its default
// of 0.04 reads 16.
const Knob menu_knobs[] = {
    {"eq", "bands.0.frequency", 100, 20, 20000, "Hz", "Band 1 frequency", {Hz{}}, -1},
    {"eq", "bands.0.q", 0.7, 0.1, 18, "", "Band 1 q", {Percent{0, 18}}, -1},
    {"eq", "bands.0.gain_db", 0, -24, 24, "dB", "Low", {Db{}}, 0},
    {"eq", "bands.1.frequency", 1000, 20, 20000, "Hz", "Band 2 frequency", {Hz{}}, -1},
    {"eq", "bands.1.q", 0.8, 0.1, 18, "", "Band 2 q", {Percent{0, 18}}, -1},
    {"eq", "bands.1.gain_db", 0, -24, 24, "dB", "Mid", {Db{}}, 1},
    {"eq", "bands.2.frequency", 5000, 20, 20000, "Hz", "Band 3 frequency", {Hz{}}, -1},
    {"eq", "bands.2.q", 0.7, 0.1, 18, "", "Band 3 q", {Percent{0, 18}}, -1},
    {"eq", "bands.2.gain_db", 0, -24, 24, "dB", "High", {Db{}}, 2},
    {"eq", "bands.3.frequency", 12000, 20, 20000, "Hz", "Band 4 frequency", {Hz{}}, -1},
    {"eq", "bands.3.q", 0.7, 0.1, 18, "", "Band 4 q", {Percent{0, 18}}, -1},
    {"eq", "bands.3.gain_db", 0, -24, 24, "dB", "Band 4 gain", {Db{}}, -1},
    {"eq", "mix", 1, 0, 1, "", "Mix", {Percent{0, 1}}, -1},
    {"compressor", "threshold_db", -18, -60, 0, "dB", "Threshold", {Db{}}, 0},
    {"compressor", "ratio", 3, 1, 30, ":1", "Ratio", {Ratio{}}, 1},
    {"compressor", "knee_db", 6, 0, 24, "dB", "Knee", {Db{}}, -1},
    {"compressor", "attack", 0.01, 0.0001, 0.5, "s", "Attack", {Ms{1000}}, 2},
    {"compressor", "release", 0.12, 0.005, 3, "s", "Release", {Ms{1000}}, 3},
    {"compressor", "makeup_db", 0, -12, 24, "dB", "Makeup", {Db{}}, -1},
    {"compressor", "range_db", 60, 0, 60, "dB", "Range", {Db{}}, -1},
    {"compressor", "key_highpass", 0, 0, 12000, "Hz", "Key highpass", {Hz{}}, -1},
    {"compressor", "key_lowpass", 20000, 500, 20000, "Hz", "Key lowpass", {Hz{}}, -1},
    {"compressor", "key_decay", 0.12, 0.005, 2, "s", "Key decay", {Ms{1000}}, -1},
    {"compressor", "key_gain_db", 0, -24, 24, "dB", "Key gain", {Db{}}, -1},
    {"compressor", "mix", 1, 0, 1, "", "Mix", {Percent{0, 1}}, -1},
    {"limiter", "ceiling_db", -1, -24, 0, "dBTP", "Ceiling", {Db{}}, 0},
    {"limiter", "release", 0.06, 0.005, 1, "s", "Release", {Ms{1000}}, 2},
    {"limiter", "push_db", 0, 0, 24, "dB", "Push", {Db{}}, 1},
    {"limiter", "mix", 1, 0, 1, "", "Mix", {Percent{0, 1}}, -1},
    {"saturation", "drive_db", 6, 0, 36, "dB", "Drive", {Db{}}, 0},
    {"saturation", "bias", 0, -1, 1, "", "Bias", {Percent{0, 1}}, -1},
    {"saturation", "tone", 18000, 1000, 20000, "Hz", "Tone", {Hz{}}, 1},
    {"saturation", "output_db", -2, -24, 12, "dB", "Output", {Db{}}, 2},
    {"saturation", "mix", 1, 0, 1, "", "Mix", {Percent{0, 1}}, 3},
    {"tape", "wow", 0.12, 0, 2, "%", "Wow", {Percent{0, 1}}, 1},
    {"tape", "wow_rate", 0.55, 0.1, 4, "Hz", "Wow rate", {Hz{}}, -1},
    {"tape", "flutter", 0.04, 0, 0.5, "%", "Flutter", {Percent{0, 0.25}}, 2},
    {"tape", "flutter_rate", 7, 2, 25, "Hz", "Flutter rate", {Hz{}}, -1},
    {"tape", "drift", 0.3, 0, 1, "", "Drift", {Percent{0, 1}}, -1},
    {"tape", "bump_db", 1.5, 0, 6, "dB", "Bump", {Db{}}, -1},
    {"tape", "bump_hz", 80, 30, 200, "Hz", "Bump", {Hz{}}, -1},
    {"tape", "hf_loss", 15000, 1500, 22000, "Hz", "Tone", {Hz{}}, 3},
    {"tape", "hiss_db", -120, -120, -40, "dBFS", "Hiss", {Db{}}, -1},
    {"tape", "age", 0, 0, 1, "", "Age", {Percent{0, 1}}, -1},
    {"tape", "saturation_db", 12, -30, 30, "dBFS", "Drive", {Percent{30, -30}}, 0},
    {"tape", "mix", 1, 0, 1, "", "Mix", {Percent{0, 1}}, -1},
    {"amp", "drive_db", 12, 0, 36, "dB", "Drive", {Db{}}, 0},
    {"amp", "bass", 0.5, 0, 1, "", "Bass", {Percent{0, 1}}, 1},
    {"amp", "mid", 0.5, 0, 1, "", "Middle", {Percent{0, 1}}, 2},
    {"amp", "treble", 0.5, 0, 1, "", "Treble", {Percent{0, 1}}, 3},
    {"amp", "sag", 0.3, 0, 1, "", "Sag", {Percent{0, 1}}, -1},
    {"amp", "output_db", -6, -24, 12, "dB", "Output", {Db{}}, -1},
    {"amp", "mix", 1, 0, 1, "", "Mix", {Percent{0, 1}}, -1},
    {"crush", "rate", 26040, 1000, 48000, "Hz", "Rate", {Hz{}}, 0},
    {"crush", "bits", 12, 1, 24, "bits", "Bits", {Plain{"bits"}}, 1},
    {"crush", "jitter", 0, 0, 1, "", "Jitter", {Percent{0, 1}}, 2},
    {"crush", "mix", 1, 0, 1, "", "Mix", {Percent{0, 1}}, 3},
    {"phaser", "rate", 0.4, 0.02, 10, "Hz", "Rate", {Hz{}}, 0},
    {"phaser", "depth", 3.6, 0, 6, "oct", "Depth", {Percent{0, 6}}, 1},
    {"phaser", "centre", 650, 100, 4000, "Hz", "Centre", {Hz{}}, -1},
    {"phaser", "feedback", 0.36, -0.9, 0.9, "", "Feedback", {Percent{0, 0.9}}, 2},
    {"phaser", "spread", 0.3, 0, 1, "", "Spread", {Percent{0, 1}}, -1},
    {"phaser", "mix", 0.5, 0, 1, "", "Mix", {Percent{0, 1}}, 3},
    {"flanger", "delay", 2, 0.1, 10, "ms", "Delay", {Ms{1}}, -1},
    {"flanger", "depth", 0.7, 0, 1, "", "Depth", {Percent{0, 1}}, 1},
    {"flanger", "rate", 0.2, 0.02, 5, "Hz", "Rate", {Hz{}}, 0},
    {"flanger", "feedback", 0.3, -0.95, 0.95, "", "Feedback", {Percent{0, 0.95}}, 2},
    {"flanger", "spread", 0.3, 0, 1, "", "Spread", {Percent{0, 1}}, -1},
    {"flanger", "tone", 16000, 1000, 20000, "Hz", "Tone", {Hz{}}, -1},
    {"flanger", "mix", 0.5, 0, 1, "", "Mix", {Percent{0, 1}}, 3},
    {"chorus", "rate", 0.6, 0.05, 8, "Hz", "Rate", {Hz{}}, 0},
    {"chorus", "depth", 2.5, 0, 10, "ms", "Depth", {Ms{1}}, 1},
    {"chorus", "delay", 8, 1, 30, "ms", "Delay", {Ms{1}}, -1},
    {"chorus", "spread", 1, 0, 1, "", "Spread", {Percent{0, 1}}, 2},
    {"chorus", "feedback", 0, -0.6, 0.6, "", "Feedback", {Percent{0, 0.6}}, -1},
    {"chorus", "mix", 0.5, 0, 1, "", "Mix", {Percent{0, 1}}, 3},
    {"tremolo", "rate", 4.5, 0.1, 16, "Hz", "Rate", {Hz{}}, 0},
    {"tremolo", "depth", 0.5, 0, 1, "", "Depth", {Percent{0, 1}}, 1},
    {"tremolo", "spread", 0, 0, 1, "", "Spread", {Percent{0, 1}}, 3},
    {"tremolo", "shape", 0, 0, 1, "", "Shape", {Percent{0, 1}}, 2},
    {"tremolo", "mix", 1, 0, 1, "", "Mix", {Percent{0, 1}}, -1},
    {"rotary", "speed", 0, 0, 1, "", "Speed", {Percent{0, 1}}, 0},
    {"rotary", "horn_slow", 0.8, 0, 3, "Hz", "Horn slow", {Hz{}}, -1},
    {"rotary", "horn_fast", 6.75, 2, 10, "Hz", "Horn fast", {Hz{}}, -1},
    {"rotary", "drum_slow", 0.67, 0, 3, "Hz", "Drum slow", {Hz{}}, -1},
    {"rotary", "drum_fast", 5.7, 2, 10, "Hz", "Drum fast", {Hz{}}, -1},
    {"rotary", "horn_rise", 0.3, 0.05, 5, "s", "Horn rise", {Seconds{}}, -1},
    {"rotary", "horn_fall", 0.6, 0.05, 5, "s", "Horn fall", {Seconds{}}, -1},
    {"rotary", "drum_rise", 1.7, 0.1, 10, "s", "Drum rise", {Seconds{}}, -1},
    {"rotary", "drum_fall", 2.2, 0.1, 10, "s", "Drum fall", {Seconds{}}, -1},
    {"rotary", "doppler", 1, 0, 2, "", "Doppler", {Percent{0, 2}}, 1},
    {"rotary", "width", 0.75, 0, 1, "", "Width", {Percent{0, 1}}, 2},
    {"rotary", "horn_db", 0, -12, 12, "dB", "Horn", {Db{}}, -1},
    {"rotary", "reflection", 0.4, 0, 1, "", "Reflection", {Percent{0, 1}}, -1},
    {"rotary", "mix", 1, 0, 1, "", "Mix", {Percent{0, 1}}, 3},
    {"envelope_filter", "frequency", 320, 60, 5000, "Hz", "Frequency", {Hz{}}, -1},
    {"envelope_filter", "range", 3, -5, 5, "oct", "Range", {Plain{"oct"}}, 1},
    {"envelope_filter", "sensitivity_db", 12, -24, 48, "dB", "Sense", {Db{}}, 0},
    {"envelope_filter", "attack", 0.004, 0.0005, 0.2, "s", "Attack", {Ms{1000}}, -1},
    {"envelope_filter", "release", 0.15, 0.005, 2, "s", "Release", {Ms{1000}}, -1},
    {"envelope_filter", "q", 3, 0.5, 12, "", "Peak", {Plain{""}}, 2},
    {"envelope_filter", "mix", 1, 0, 1, "", "Mix", {Percent{0, 1}}, 3},
    {"delay", "time", 0.375, 0.01, 2, "s", "Time", {Ms{1000}}, 0},
    {"delay", "feedback", 0.35, 0, 0.95, "", "Feedback", {Percent{0, 0.95}}, 1},
    {"delay", "tone", 4500, 500, 20000, "Hz", "Tone", {Hz{}}, 2},
    {"delay", "low_cut", 120, 20, 1000, "Hz", "Low cut", {Hz{}}, -1},
    {"delay", "wobble", 0.2, 0, 1, "", "Wobble", {Percent{0, 1}}, -1},
    {"delay", "spread", 0.2, 0, 1, "", "Spread", {Percent{0, 1}}, -1},
    {"delay", "drive", 0.1, 0, 1, "", "Drive", {Percent{0, 1}}, -1},
    {"delay", "mix", 0.2, 0, 1, "", "Mix", {Percent{0, 1}}, 3},
    {"plate", "decay", 2.1, 0.5, 8, "s", "Decay", {Seconds{}}, 0},
    {"plate", "predelay", 0.02, 0, 0.15, "s", "Pre-delay", {Ms{1000}}, 1},
    {"plate", "damping", 0.5, 0, 1, "", "Damping", {Percent{0, 1}}, -1},
    {"plate", "damping_hz", 5000, 1000, 16000, "Hz", "Tone", {Hz{}}, 2},
    {"plate", "low_cut", 150, 20, 1000, "Hz", "Low cut", {Hz{}}, -1},
    {"plate", "width", 1, 0, 1, "", "Width", {Percent{0, 1}}, -1},
    {"plate", "mix", 0.22, 0, 1, "", "Mix", {Percent{0, 1}}, 3},
    {"spring", "decay", 2, 0.5, 6, "s", "Decay", {Seconds{}}, 0},
    {"spring", "tone", 4000, 1000, 4500, "Hz", "Tone", {Hz{}}, 1},
    {"spring", "drive_db", 6, 0, 24, "dB", "Drive", {Db{}}, 2},
    {"spring", "width", 1, 0, 1, "", "Width", {Percent{0, 1}}, -1},
    {"spring", "mix", 0.2, 0, 1, "", "Mix", {Percent{0, 1}}, 3},
    {"reverb", "size", 0.3, 0, 1, "", "Size", {Percent{0, 1}}, 0},
    {"reverb", "decay", 0.9, 0.1, 20, "s", "Decay", {Seconds{}}, 1},
    {"reverb", "predelay", 0.012, 0, 0.3, "s", "Pre-delay", {Ms{1000}}, 2},
    {"reverb", "damping", 0.5, 0, 1, "", "Damping", {Percent{0, 1}}, -1},
    {"reverb", "damping_hz", 5000, 500, 16000, "Hz", "Damping", {Hz{}}, -1},
    {"reverb", "diffusion", 0.7, 0, 1, "", "Diffusion", {Percent{0, 1}}, -1},
    {"reverb", "modulation", 0.15, 0, 1, "", "Modulation", {Percent{0, 1}}, -1},
    {"reverb", "width", 0.9, 0, 1, "", "Width", {Percent{0, 1}}, -1},
    {"reverb", "early", 0.4, 0, 1, "", "Early", {Percent{0, 1}}, -1},
    {"reverb", "low_cut", 120, 20, 1000, "Hz", "Low cut", {Hz{}}, -1},
    {"reverb", "high_cut", 11000, 1000, 20000, "Hz", "High cut", {Hz{}}, -1},
    {"reverb", "mono_below", 20, 20, 1000, "Hz", "Mono below", {Hz{}}, -1},
    {"reverb", "bass_ratio", 1, 0.5, 2, "", "Bass ratio", {Percent{0, 2}}, -1},
    {"reverb", "mix", 0.2, 0, 1, "", "Mix", {Percent{0, 1}}, 3},
    {"width", "width", 1.3, 0, 2, "", "Width", {Percent{0, 1}}, 0},
    {"width", "bass_mono", 120, 0, 500, "Hz", "Mono bass", {Hz{}}, 1},
    {"width", "mix", 1, 0, 1, "", "Mix", {Percent{0, 1}}, 2},
};

TEST(RackDefaults, EveryMenuTypesKnobsMatchTheTables) {
  // Runs on across all types, so the table is consumed once from top to bottom.
  std::size_t row = 0;
  for (const std::string_view type : unit_types) {
    // A type outside the menu must have no default block, and it takes no rows.
    if (!in_menu(type)) {
      EXPECT_FALSE(rack_default(type)) << type;
      continue;
    }
    const auto block = rack_default(type);
    ASSERT_TRUE(block) << type;
    EXPECT_EQ(bj::find_str(*block, "type"), std::optional<std::string_view>(type));
    // The type has to be the first member, since the saved order is visible in the JSON.
    EXPECT_EQ(block->begin().key(), "type");
    auto unit = new_unit(type, {});
    ASSERT_TRUE(unit) << unit.error();
    const CompiledRack rack = rack_of({*unit});
    ASSERT_EQ(rack.units.size(), 1u);
    for (const ParamInfo& p : rack.units[0].params) {
      // Stops before reading past the table when the code has more knobs than rows.
      ASSERT_LT(row, std::size(menu_knobs)) << type << " " << p.key;
      const Knob& k = menu_knobs[row++];
      // A fatal check, because once a row is out of step the comparisons after it would be
      // meaningless.
      ASSERT_EQ(k.type, type);
      ASSERT_EQ(p.key, k.key) << type;
      EXPECT_EQ(p.default_value, k.default_value) << p.key;
      // Nothing has been changed on a new unit, so the current value and the default must
      // coincide.
      EXPECT_EQ(p.value, k.default_value) << p.key;
      EXPECT_EQ(p.min, k.min) << p.key;
      EXPECT_EQ(p.max, k.max) << p.key;
      EXPECT_EQ(p.unit, k.unit) << p.key;
      EXPECT_EQ(p.label, k.label) << p.key;
      EXPECT_EQ(p.display, k.display) << p.key;
      EXPECT_EQ(p.front, k.front < 0 ? std::nullopt : std::optional<std::size_t>(k.front)) << p.key;
      // The middle part is the unit's id, which equals its type here because new_unit was given no
      // taken ids. A delay's mix is "rack.delay.mix".
      EXPECT_EQ(p.id, "rack." + std::string(type) + "." + p.key);
    }
  }
  // Catches rows left over, which means a knob has disappeared from the code.
  EXPECT_EQ(row, std::size(menu_knobs));
}

TEST(RackDefaults, MenuEdgesAndFreshObjects) {
  for (const char* type : {"gain", "dynamic_eq", "EQ", ""}) {
    EXPECT_FALSE(rack_default(type)) << type;
    EXPECT_EQ(new_unit(type, {}).error(), "The Add menu has no " + std::string(type) + ".");
  }
  // Two calls must give independent objects: changing one leaves the other's mix at 0.2.
  auto a = *rack_default("delay");
  const auto b = *rack_default("delay");
  a["mix"] = 0.9;
  EXPECT_EQ(bj::find_f64(b, "mix"), 0.2);

  const Unit eq = *new_unit("eq", {});
  // Four bands with frequency, q and gain_db make 12 values, and mix makes 13.
  EXPECT_EQ(eq.values.size(), 13u);
  EXPECT_EQ(bj::dump(eq.options),
            R"({"bands":[{"shape":"low_shelf"},{"shape":"peak"},{"shape":"high_shelf"},{"shape":"high_shelf"}]})");
  // Bands 2 and 3 are both high shelves; the first of them takes the front control.
  EXPECT_EQ(eq_front_band(eq, 2), 2u);
  const Unit rotary = *new_unit("rotary", {});
  // The default block names only speed and mix, yet the unit holds all 14 values, so the rest are
  // filled in from the parameter table while the unit is built.
  EXPECT_EQ(rotary.values.size(), 14u);
  EXPECT_EQ(bj::dump(*rack_default("rotary")), R"({"type":"rotary","speed":0,"mix":1})");
  EXPECT_EQ(new_unit("tape", {})->values.at("hiss_db"), -120.0);
  // Whole numbers stay integers, negative ones included.
  EXPECT_TRUE(bj::is_integer(*bj::find(*rack_default("compressor"), "threshold_db")));
  EXPECT_TRUE(bj::is_decimal(*bj::find(*rack_default("compressor"), "attack")));

  const std::vector<Unit> named = {unit_of(R"({"type": "delay"})"), unit_of(R"({"type": "delay", "id": "delay_2"})")};
  // The bare type is tried first, then numbers from 2 upwards. With delay and delay_2 taken, the
  // answer is delay_3.
  EXPECT_EQ(fresh_id("delay", named), "delay_3");
  // Skipping the first unit leaves only delay_2 in use, so the bare name is free again.
  EXPECT_EQ(fresh_id("delay", std::span(named).subspan(1)), "delay");
  EXPECT_EQ(fresh_id("width", named), "width");
  const std::vector<std::string> ids = {"delay", "delay_2"};
  EXPECT_EQ(new_unit("delay", ids)->id, "delay_3");
  EXPECT_EQ(new_unit("delay", std::vector<std::string>{"delay_2"})->id, "delay");
}

TEST(RackUnit, FromBlockRefusals) {
  // Rebuilds the list in unit_types order, so the expected messages follow when a type is added.
  std::string types;
  for (const auto t : unit_types) types += (types.empty() ? "" : ", ") + std::string(t);
  // The order of the checks shows in the cases: an unknown type with a bad "on" is refused for its
  // "on". A null there counts as a wrong value, not as a missing one. Value errors carry the path
  // $[0], the place of a single block in a list of one.
  const std::pair<const char*, std::string> cases[] = {
      {R"([1])", "a unit is an object"},
      {R"({"type": "delay", "on": "yes"})", "a unit's \"on\" is true or false"},
      {R"({"type": "fuzz", "on": null})", "a unit's \"on\" is true or false"},
      {R"({"on": true})", "a unit needs a type"},
      {R"({"type": 3})", "a unit needs a type"},
      {R"({"type": "fuzz"})", "fuzz is not an effect a strip takes (it takes: " + types + ")"},
      {R"({"type": "trim"})", "trim is not an effect a strip takes (it takes: " + types + ")"},
      {R"({"type": "delay", "mix": "0.5 * x"})", "$[0].mix: a rack unit's values are plain numbers"},
      {R"({"type": "delay", "mix": 2})", "$[0].mix: 2 is outside 0..=1"},
  };
  for (const auto& [block, message] : cases) {
    const auto unit = Unit::from_block(doc(block));
    // Fatal, because error() may only be read when there is no unit.
    ASSERT_FALSE(unit) << block;
    EXPECT_EQ(unit.error(), message) << block;
  }
}

TEST(RackUnit, FromBlockIdsOptionsAndValues) {
  // The block's own id wins, then the id passed in, then the type.
  EXPECT_EQ(unit_of(R"({"type": "delay"})").id, "delay");
  EXPECT_EQ(unit_of(R"({"type": "delay"})", "echo").id, "echo");
  EXPECT_EQ(unit_of(R"({"type": "delay", "id": "mine"})", "echo").id, "mine");
  const Unit off = unit_of(R"({"on": false, "type": "saturation", "curve": "tape", "drive_db": 3})");
  EXPECT_FALSE(off.on);
  // Only options written in the block are kept; oversampling was not given and is not added.
  EXPECT_EQ(bj::dump(off.options), R"({"curve":"tape"})");
  EXPECT_EQ(off.values.at("drive_db"), 3.0);
  // A saved block that leaves out tone gets 20000, not the 18000 of a new unit from the menu. The
  // two sources of defaults have to stay separate, or old saves would change their sound.
  EXPECT_EQ(off.values.at("tone"), 20000.0);  // the table's default

  // An EQ gains the front shapes it lacks, after its own bands.
  const Unit none = unit_of(R"({"type": "eq"})");
  EXPECT_EQ(bj::dump(none.options), R"({"bands":[{"shape":"low_shelf"},{"shape":"peak"},{"shape":"high_shelf"}]})");
  EXPECT_EQ(none.values.at("bands.0.frequency"), 100.0);
  EXPECT_EQ(none.values.at("bands.1.q"), 0.8);
  EXPECT_EQ(none.values.at("bands.2.frequency"), 5000.0);
  // This block has a peak but neither shelf, so exactly two bands must be appended. The call
  // changes the block in place and leaves the existing bands and their indices alone.
  Value block = doc(R"({"type": "eq", "bands": [{"shape": "highpass", "slope": 24}, {"shape": "peak", "gain_db": 3}]})");
  eq_with_fronts(block);
  EXPECT_EQ(bj::dump(*bj::find(block, "bands")),
            R"([{"shape":"highpass","slope":24},{"shape":"peak","gain_db":3},)"
            R"({"shape":"low_shelf","frequency":100,"q":0.7,"gain_db":0},)"
            R"({"shape":"high_shelf","frequency":5000,"q":0.7,"gain_db":0}])");
  const Unit peaked = *Unit::from_block(block);
  // Front 0 looks for a low shelf, 1 for a peak and 2 for a high shelf, and the result is a band
  // index. The appended low shelf is band 2 here, so front 0 answers 2.
  EXPECT_EQ(eq_front_band(peaked, 0), 2u);
  EXPECT_EQ(eq_front_band(peaked, 1), 1u);
  EXPECT_EQ(eq_front_band(peaked, 2), 3u);
  // There are only three front positions, and a unit that is not an EQ has none.
  EXPECT_EQ(eq_front_band(peaked, 3), std::nullopt);
  EXPECT_EQ(eq_front_band(unit_of(R"({"type": "delay"})"), 0), std::nullopt);

  // Band cleanup: the numbers go, the other members and the length stay.
  const Unit dynamic = unit_of(R"({"type": "dynamic_eq", "bands": [{"shape": "peak", "frequency": 900, "q": 2,
      "threshold_db": -20, "mode": "compress"}]})");
  EXPECT_EQ(bj::dump(dynamic.options), R"({"bands":[{"shape":"peak","mode":"compress"}]})");
  const auto peak = compile_blocks(std::vector<Value>{doc(R"({"type": "eq", "bands": [{"shape": "peak"}]})")});
  // Two checks in one: the compile must succeed, and it must also have produced a chain, because
  // the next lines read its parameters.
  ASSERT_TRUE(peak && *peak);
  // Only numbers that are parameters of a band are removed. Mix belongs to the whole unit, so a
  // stray one inside a band stays. The 5 is not an object and becomes an empty one, which keeps
  // later bands at their index.
  const Value kept = bands_without_numbers(
      doc(R"([{"shape": "peak", "frequency": 900, "q": 2, "gain_db": 1, "mix": 1}, 5])"), (*peak)->parameters);
  EXPECT_EQ(bj::dump(kept), R"([{"shape":"peak","mix":1},{}])");
  // Anything that is not an array is treated as having no bands.
  EXPECT_EQ(bj::dump(bands_without_numbers(doc(R"("text")"), (*peak)->parameters)), "[]");
  // Text in place of bands gives the three front bands: 3 times 3 values plus mix is 10.
  EXPECT_EQ(unit_of(R"({"type": "eq", "bands": "text"})").values.size(), 10u);
}

TEST(RackUnit, BlockRoundTripsAndDocument) {
  const Unit unit = unit_of(R"({"type": "eq", "id": "tone", "bands": [{"shape": "peak", "frequency": 900, "q": 2,
      "gain_db": 1}, {"shape": "highpass", "slope": 24}], "mix": 0.5})");
  const Value block = unit.block();
  EXPECT_EQ(block.begin().key(), "type");
  EXPECT_EQ(std::next(block.begin()).key(), "id");
  // Building from the written block must give back an equal unit, including the bands that were
  // added the first time; they are present now and must not be added twice.
  EXPECT_EQ(*Unit::from_block(block), unit);
  // While a unit is on, its saved document is just its block; "on" is written only when it is off.
  EXPECT_EQ(bj::dump(unit.document()), bj::dump(block));
  Unit off = unit;
  off.on = false;
  EXPECT_NE(off, unit);
  const Value saved = off.document();
  // The switch goes last, after the members of the block.
  EXPECT_EQ(std::prev(saved.end()).key(), "on");
  EXPECT_EQ(*Unit::from_block(saved), off);

  // Options compare as a map.
  Unit reordered = unit_of(R"({"type": "saturation", "curve": "tape", "oversampling": 1})");
  Unit other = reordered;
  // The same members in the opposite order, which must still compare equal.
  other.options = doc(R"({"oversampling": 1, "curve": "tape"})");
  EXPECT_EQ(reordered, other);

  // A band value without its band, a bad band number and a non-finite value.
  Unit odd = unit;
  odd.values["bands.7.gain_db"] = 3;
  odd.values["bands.-1.gain_db"] = 3;
  // Erasing the ordinary key first means the -2 read below can only have come from the "+1"
  // spelling.
  odd.values.erase("bands.1.gain_db");
  odd.values["bands.+1.gain_db"] = -2;
  // JSON has no infinity, so the written mix is null.
  odd.values["mix"] = std::numeric_limits<double>::infinity();
  const Value written = odd.block();
  // Two bands of its own and two added shelves make 4. The value for band 7 creates no band, and
  // neither does the one for band -1.
  EXPECT_EQ(bj::find(written, "bands")->size(), 4u);
  EXPECT_EQ(bj::find_f64((*bj::find(written, "bands"))[1], "gain_db"), -2.0);
  EXPECT_TRUE(bj::is_null(*bj::find(written, "mix")));
}

TEST(RackCompile, LimitsIdsAndCost) {
  // An empty rack is valid: it compiles without error, costs nothing and has no chain, so callers
  // must check the chain before using it.
  EXPECT_EQ(compile_rack({})->cost, 0u);
  EXPECT_FALSE(compile_rack({})->chain);
  EXPECT_TRUE(compile_rack({})->units.empty());

  std::vector<Unit> units;
  for (int i = 0; i < 8; ++i) units.push_back(*new_unit("width", {}));
  // Each new_unit call above was given no taken ids, so all eight are called "width" and would be
  // refused as duplicates without new names.
  for (std::size_t i = 0; i < units.size(); ++i) units[i].id = "w" + std::to_string(i);
  EXPECT_TRUE(compile_rack(units));
  // A ninth unit that would not even compile is refused for its number.
  Unit broken = units[0];
  // An unknown type would be refused as well; expecting the message about the limit proves that
  // the count is checked first.
  broken.type = "fuzz";
  units.push_back(broken);
  EXPECT_EQ(compile_rack(units).error(), "A strip holds 8 effects. Remove one to add another.");

  const Unit delay = *new_unit("delay", {});
  EXPECT_EQ(compile_rack(std::vector<Unit>{delay, delay}).error(), "Two effects are called delay.");

  // Three amps, two springs, a reverb, a delay and a width: 160 exactly;
  // an envelope filter for the width makes 161. The first amp is off.
  std::vector<Unit> full;
  for (const char* type : {"amp", "amp", "amp", "spring", "spring", "reverb", "delay", "width"}) {
    std::vector<std::string> ids;
    // Passing the ids already used gives the amps the names amp, amp_2 and amp_3.
    for (const Unit& u : full) ids.push_back(u.id);
    full.push_back(*new_unit(type, ids));
  }
  full[0].on = false;
  const auto at_160 = compile_rack(full);
  ASSERT_TRUE(at_160) << at_160.error();
  EXPECT_EQ(at_160->cost, 160u);
  EXPECT_EQ(at_160->units[1].id, "amp_2");
  // Being switched off does not make a unit free: the first amp is off and still costs 34.
  EXPECT_EQ(at_160->units[0].cost, 34u);
  // Swapping the last unit raises the cost by one, from the highest accepted total to the lowest
  // refused one.
  full.back() = *new_unit("envelope_filter", {});
  EXPECT_EQ(compile_rack(full).error(),
            "That is more than one strip can run: these effects need 161 of its 160. Remove one, or use a lighter "
            "one.");
}

TEST(RackCompile, KnobRecordsAndValues) {
  // A stored value is listed as stored, and the value list carries it.
  std::vector<Unit> units = {*new_unit("delay", {}), *new_unit("compressor", {})};
  // Changed after new_unit, so value and default differ and the checks can tell them apart.
  units[1].values["threshold_db"] = -3.5;
  const CompiledRack rack = rack_of(units);
  ASSERT_TRUE(rack.chain);
  const ParamInfo& threshold = rack.units[1].params[0];
  EXPECT_EQ(threshold.key, "threshold_db");
  EXPECT_EQ(threshold.value, -3.5);
  EXPECT_EQ(threshold.default_value, -18.0);
  // The index counts through the whole chain, not within a unit. The delay's 8 knobs come first,
  // so the compressor's first knob is 8.
  EXPECT_EQ(threshold.index, rack.units[0].params.size());
  const std::vector<double> values = rack.values();
  EXPECT_EQ(values.size(), rack.chain->parameters.size());
  EXPECT_EQ(values[threshold.index], -3.5);
  // Builds the expected list independently: the chain's own values at its default position, with
  // the one stored value put in. Comparing whole lists also shows that no other entry moved.
  std::vector<double> chain = rack.chain->values(rack.chain->default_position(), 48000.0);
  chain[threshold.index] = -3.5;
  EXPECT_EQ(values, chain);
  EXPECT_EQ(rack.units[0].label, "Delay");
  EXPECT_EQ(rack.units[1].index, 1u);

  // A value missing from a unit comes from the chain (here the table's 0);
  // a type without a default block defaults to the value.
  Unit gain = unit_of(R"({"type": "gain", "gain_db": -3})");
  // Erasing the value removes the -3 from the unit, so the 0 seen below has to come from the
  // table.
  gain.values.erase("gain_db");
  const CompiledRack level = rack_of({gain});
  EXPECT_EQ(level.units[0].label, "Level");
  EXPECT_EQ(level.units[0].params[0].value, 0.0);
  // Gain is outside the menu and has no default block, so the knob's default is its current value.
  EXPECT_EQ(level.units[0].params[0].default_value, 0.0);
  EXPECT_EQ(level.units[0].params[0].front, 0u);

  // EQ front knobs follow the bands' shapes, wherever they sit.
  const Unit eq = unit_of(R"({"type": "eq", "bands": [{"shape": "high_shelf"}, {"shape": "highpass"},
      {"shape": "peak"}]})");
  const CompiledRack tone = rack_of({eq});
  std::vector<std::string> fronts;
  for (const ParamInfo& p : tone.units[0].params) {
    // Collects in parameter order, so the list runs by band number and Low comes last. The
    // highpass at band 1 gets no front knob, and neither do the frequency and q knobs.
    if (p.front) fronts.push_back(p.key + "=" + p.label);
  }
  EXPECT_EQ(fronts, (std::vector<std::string>{"bands.0.gain_db=High", "bands.2.gain_db=Mid", "bands.3.gain_db=Low"}));
}

}  // namespace
