/*
 * Compiles a drum kit voice into a plan, then turns that plan into the profile of a single hit. A
 * recipe supplies a pad's starting parameters, base lays the definition's overrides on top, and
 * plan stores the result with ten control indexes and a note-to-pad map. On a hit, evaluate finds
 * the pad by note and sound merges its evaluated controls with the hit's adjustments. The control
 * order set in plan is shared by sound and cost, which read the controls by position. Compile
 * steps fail with DefinitionError, evaluation with EvalError.
 */
#include "instrument/src/compile/percussion.h"

#include <algorithm>
#include <cmath>

#include "base/src/saturate.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/voice_filters.h"
#include "base/src/result.h"

namespace vorn_instrument::compile::percussion {

// Every name here needs a branch in recipe: plan accepts a word from this list and then
// dereferences recipe's result without a test.
const std::array<std::string_view, 13> recipe_names = {"kick",     "snare", "clap",   "rim",     "tom",
                                                       "closed_hat", "open_hat", "crash", "ride", "cowbell",
                                                       "shaker",   "clave", "tambourine"};

namespace {

using vorn_dsp::percussion::Partial;

// The common ground of all recipes. The body, partial, click, noise and both metal levels start at
// 0, so a recipe brings in a layer by giving it a level and inherits the remaining values.
PadParams common() noexcept {
  PadParams p;
  p.metal_ratios = {1.0f, 1.4827f, 1.8003f, 2.546f, 2.6303f, 3.8967f};
  p.metal_count = 6;
  p.metal_level = 0;
  p.metal_hz = 205.3f;
  p.metal_highpass = 6000;
  p.metal_bandpass = 9000;
  p.metal_q = 1;
  p.metal_decay = 0.1f;
  p.metal_low_bandpass = 3500;
  p.metal_low_level = 0;
  p.metal_low_decay = 0.5f;
  p.partials = {Partial{1, 0, 0.1f}, Partial{1, 0, 0.1f}};
  p.body_level = 0;
  p.body_hz = 100;
  p.body_decay = 0.2f;
  p.body_sweep = 0;
  p.body_sweep_time = 0.01f;
  p.body_strike = 0;
  p.click_level = 0;
  p.click_hz = 3000;
  p.click_decay = 0.004f;
  p.click_noise = 0.3f;
  p.noise_level = 0;
  p.noise_attack = 0.0005f;
  p.noise_decay = 0.2f;
  p.noise_highpass = 0;
  p.noise_bandpass = 0;
  p.noise_lowpass = 0;
  p.noise_q = 0.707f;
  p.noise_spacing = 0.01f;
  p.noise_burst_decay = 0.02f;
  p.noise_bursts = 1;
  p.wires = 0;
  p.bias = 0;
  p.drive = 0;
  p.highpass = 0;
  p.level = 1;
  p.pan = 0;
  p.response_curve = 1.5f;
  p.response_tone = 1;
  p.response_decay = 0.25f;
  p.response_sweep = 0.4f;
  p.response_noise_db = 0;
  p.variation_cents = 4;
  p.variation_db = 0.5f;
  p.variation_decay = 0.03f;
  return p;
}

// Sets all six body fields at once. A caller that wants to keep a value passes the field itself,
// as the kick does with p.body_strike.
void body(PadParams& p, float level, float hz, float decay, float sweep, float sweep_time, float strike) noexcept {
  p.body_level = level;
  p.body_hz = hz;
  p.body_decay = decay;
  p.body_sweep = sweep;
  p.body_sweep_time = sweep_time;
  p.body_strike = strike;
}

void click(PadParams& p, float level, float hz, float decay, float noise) noexcept {
  p.click_level = level;
  p.click_hz = hz;
  p.click_decay = decay;
  p.click_noise = noise;
}

// Holds what the closed and open hat share, so the two differ only in levels and decays. Both
// recipes pass a noise level that is a quarter of the metal level: 4.9 and 1.225, 3.7 and 0.925.
void hat(PadParams& p, float metal_level, float metal_decay, float noise_level, float noise_decay) noexcept {
  p.metal_level = metal_level;
  p.metal_highpass = 7000;
  p.metal_bandpass = 10000;
  p.metal_q = 0.9f;
  p.metal_decay = metal_decay;
  p.noise_level = noise_level;
  p.noise_decay = noise_decay;
  p.noise_highpass = 8000;
  p.response_tone = 0.8f;
  p.response_decay = 0.3f;
}

std::string number_text(double v) { return std::to_string(vorn_base::to_u64(v)); }

// One row of a settings table: a JSON key, the PadParams member it writes and the inclusive
// bounds. The member pointer lets one loop fill any group.
struct Field {
  std::string_view key;
  float PadParams::* field;
  double lo, hi;
};

}  // namespace

// Each branch writes only what differs from common, so a change there reaches every recipe that
// does not set the same field. An unknown name gives nullopt.
std::optional<PadParams> recipe(std::string_view name) noexcept {
  PadParams p = common();
  if (name == "kick") {
    body(p, 1, 50, 0.55f, 26, 0.022f, p.body_strike);
    click(p, 0.25f, 2800, 0.006f, 0.5f);
    p.response_curve = 1.4f;
    p.response_sweep = 0.45f;
  } else if (name == "snare") {
    p.partials = {Partial{1.78f, 0.319f, 0.12f}, Partial{2.6f, 0.109f, 0.06f}};
    body(p, 0.501f, 185, 0.18f, 5, 0.012f, 0.0006f);
    click(p, 0.137f, 4000, 0.003f, 0.7f);
    p.noise_level = 0.592f;
    p.noise_attack = 0.0004f;
    p.noise_decay = 0.22f;
    p.noise_highpass = 900;
    p.noise_lowpass = 9500;
    p.response_tone = 1.2f;
    p.response_noise_db = -4;
  } else if (name == "clap") {
    p.noise_level = 4.5f;
    p.noise_attack = 0.0003f;
    p.noise_decay = 0.32f;
    p.noise_highpass = 600;
    p.noise_bandpass = 1250;
    p.noise_lowpass = 7000;
    p.noise_q = 1.6f;
    p.noise_spacing = 0.0105f;
    p.noise_burst_decay = 0.025f;
    p.noise_bursts = 4;
    p.response_tone = 0.8f;
  } else if (name == "rim") {
    p.partials = {Partial{3.6f, 0.5f, 0.035f}, Partial{1.47f, 0.3f, 0.03f}};
    body(p, 0.7f, 470, 0.05f, 2, 0.004f, 0.0002f);
    click(p, 0.4f, 5500, 0.002f, 0.4f);
  } else if (name == "tom") {
    p.partials = {Partial{1.5f, 0.3f, 0.25f}, Partial{2.25f, 0.12f, 0.15f}};
    body(p, 0.9f, 110, 0.45f, 7, 0.04f, 0.0008f);
    click(p, 0.2f, 1800, p.click_decay, 0.4f);
    p.noise_level = 0.15f;
    p.noise_decay = 0.1f;
    p.noise_highpass = 300;
    p.noise_lowpass = 4000;
  } else if (name == "closed_hat") {
    hat(p, 4.9f, 0.07f, 1.225f, 0.05f);
  } else if (name == "open_hat") {
    hat(p, 3.7f, 0.55f, 0.925f, 0.45f);
  } else if (name == "crash") {
    p.metal_level = 1.96f;
    p.metal_highpass = 5000;
    p.metal_bandpass = 8000;
    p.metal_q = 0.7f;
    p.metal_decay = 1.6f;
    p.metal_low_bandpass = 3400;
    p.metal_low_level = 1.103f;
    p.metal_low_decay = 0.9f;
    p.noise_level = 0.858f;
    p.noise_attack = 0.002f;
    p.noise_decay = 1.4f;
    p.noise_highpass = 4000;
    p.noise_lowpass = 14000;
  } else if (name == "ride") {
    p.metal_level = 1.86f;
    p.metal_hz = 266.9f;
    p.metal_highpass = 4500;
    p.metal_bandpass = 6500;
    p.metal_q = 1.2f;
    p.metal_decay = 2.2f;
    p.metal_low_bandpass = 2600;
    p.metal_low_level = 0.93f;
    p.metal_low_decay = 1.2f;
    p.partials = {Partial{1.37f, 0.248f, 0.7f}, Partial{2.03f, 0.155f, 0.5f}};
    p.body_level = 0.372f;
    p.body_hz = 2150;
    p.body_decay = 0.9f;
    p.click_level = 0.775f;
    p.click_hz = 5200;
    p.click_decay = 0.003f;
    p.noise_level = 0.372f;
    p.noise_decay = 1.5f;
    p.noise_highpass = 6000;
  } else if (name == "cowbell") {
    // Two ratios are in use, as metal_count says; the other four slots hold 1.0, the same filler
    // base uses for a short list.
    p.metal_ratios = {1.0f, 1.4815f, 1.0f, 1.0f, 1.0f, 1.0f};
    p.metal_count = 2;
    p.metal_level = 0.516f;
    p.metal_hz = 540;
    p.metal_highpass = 0;
    p.metal_bandpass = 1600;
    p.metal_q = 0.9f;
    p.metal_decay = 0.07f;
    p.metal_low_bandpass = 900;
    p.metal_low_level = 0.602f;
    p.metal_low_decay = 0.35f;
  } else if (name == "shaker") {
    p.noise_level = 1.47f;
    p.noise_attack = 0.012f;
    p.noise_decay = 0.09f;
    p.noise_highpass = 4500;
    p.noise_bandpass = 8000;
    p.noise_q = 0.8f;
    p.noise_spacing = 0.018f;
    p.noise_burst_decay = 0.03f;
    p.noise_bursts = 2;
  } else if (name == "clave") {
    // Written field by field, not through body, so the sweep stays at 0 and its time at the common
    // value.
    p.body_level = 1.032f;
    p.body_hz = 2500;
    p.body_decay = 0.06f;
    p.body_strike = 0.0001f;
    click(p, 0.258f, 6000, 0.001f, 0.2f);
  } else if (name == "tambourine") {
    p.metal_level = 1.995f;
    p.metal_hz = 1370;
    p.metal_bandpass = 9500;
    p.metal_q = 1.6f;
    p.metal_decay = 0.18f;
    p.noise_level = 1.14f;
    p.noise_attack = 0.003f;
    p.noise_decay = 0.12f;
    p.noise_highpass = 7000;
    p.noise_spacing = 0.012f;
    p.noise_burst_decay = 0.04f;
    p.noise_bursts = 3;
  } else {
    return std::nullopt;
  }
  return p;
}

// An absent key leaves the field untouched, which is how recipe values survive under a partial
// base. The bounds are tested on the double, before it is narrowed to float.
Result<void> number(const Obj& object, std::string_view key, float& field, double lo, double hi) {
  const auto member = object.get(key);
  if (!member) return {};
  VORN_TRY(value, number_in(*member, lo, hi));
  field = static_cast<float>(value);
  return {};
}

namespace {

// Stops at the first bad field. Earlier fields are already written by then, but base works on its
// own copy of the parameters, so a failed read never reaches the caller's.
Result<void> fields(const Obj& object, std::initializer_list<Field> list, PadParams& p) {
  for (const Field& f : list) {
    if (auto done = number(object, f.key, p.*(f.field), f.lo, f.hi); !done) return done;
  }
  return {};
}

// Lists the words an object may hold: the field keys first, then those the caller reads by hand. A
// key missing here is refused when the object is opened.
std::vector<std::string_view> keys_of(std::initializer_list<Field> list, std::initializer_list<std::string_view> more) {
  std::vector<std::string_view> out;
  for (const Field& f : list) out.push_back(f.key);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

}  // namespace

// Overrides only what the definition names and returns the changed copy. Groups are read in a
// fixed order (body, noise, metal, click, wires, bias, response, variation), so with several
// mistakes the first in that order is the one reported.
Result<PadParams> base(const Obj& b, PadParams p) {
  using P = PadParams;
  // Opens one optional group and writes its fields into p, which is captured by reference. An
  // absent group gives an empty optional, not an error; a present one is returned so the caller
  // can read the members that are not plain fields.
  const auto group = [&](std::string_view key, std::initializer_list<Field> list,
                         std::initializer_list<std::string_view> more) -> Result<std::optional<Obj>> {
    const auto member = b.get(key);
    if (!member) return std::optional<Obj>{};
    const auto allowed = keys_of(list, more);
    VORN_TRY(object, member->node().object(json::Words(allowed)));
    if (auto done = fields(object, list, p); !done) return std::unexpected(std::move(done.error()));
    return std::optional<Obj>(std::move(object));
  };
  const std::initializer_list<Field> body_fields = {{"level", &P::body_level, 0, 8},
                                                    {"hz", &P::body_hz, 5, 20000},
                                                    {"decay", &P::body_decay, 0.001, 30},
                                                    {"sweep", &P::body_sweep, -48, 72},
                                                    {"sweep_time", &P::body_sweep_time, 0.0001, 2},
                                                    {"strike", &P::body_strike, 0, 0.01}};
  VORN_TRY(body_object, group("body", body_fields, {"partials"}));
  if (body_object) {
    if (const auto partials = body_object->get("partials")) {
      VORN_TRY(list, partials->node().array());
      // Tested before the loop, which indexes the two partial slots by list position. An empty
      // list is accepted and leaves both at level 0.
      if (list.size() > 2) return std::unexpected(partials->node().error(ErrorKind::Range, "a body has at most two partials"));
      // Both slots are reset first, so a given list replaces the recipe's partials and is not
      // merged with them. A snare whose base lists one partial loses its second, the one at ratio
      // 2.6.
      p.partials = {vorn_dsp::percussion::Partial{1, 0, 0.1f}, vorn_dsp::percussion::Partial{1, 0, 0.1f}};
      for (std::size_t i = 0; i < list.size(); ++i) {
        VORN_TRY(partial, list[i].node().object({"ratio", "level", "decay"}));
        const std::pair<std::string_view, std::array<double, 2>> members[] = {
            {"ratio", {0.05, 40}}, {"level", {0, 8}}, {"decay", {0.001, 30}}};
        // Runs parallel to members: target m receives the value read under key m, so the two lists
        // must keep the same order.
        float* const into[] = {&p.partials[i].ratio, &p.partials[i].level, &p.partials[i].decay};
        for (std::size_t m = 0; m < 3; ++m) {
          // All three members are required here, unlike the group fields, which may be left out.
          VORN_TRY(node, partial.req(members[m].first));
          VORN_TRY(value, number_in(node, members[m].second[0], members[m].second[1]));
          *into[m] = static_cast<float>(value);
        }
      }
    }
  }
  const std::initializer_list<Field> noise_fields = {
      {"level", &P::noise_level, 0, 8},           {"attack", &P::noise_attack, 0, 0.1},
      {"decay", &P::noise_decay, 0.001, 30},      {"highpass", &P::noise_highpass, 0, 40000},
      {"bandpass", &P::noise_bandpass, 0, 40000}, {"lowpass", &P::noise_lowpass, 0, 40000},
      {"q", &P::noise_q, 0.1, 40}};
  const std::initializer_list<Field> noise_tail = {{"spacing", &P::noise_spacing, 0.0005, 0.1},
                                                   {"burst_decay", &P::noise_burst_decay, 0.001, 2}};
  // Read without the group helper because the integer "bursts" sits between two field lists;
  // errors surface in that order.
  if (const auto member = b.get("noise")) {
    std::vector<std::string_view> allowed = keys_of(noise_fields, {"bursts"});
    for (const Field& f : noise_tail) allowed.push_back(f.key);
    VORN_TRY(object, member->node().object(json::Words(allowed)));
    if (auto done = fields(object, noise_fields, p); !done) return std::unexpected(std::move(done.error()));
    if (const auto bursts = object.get("bursts")) {
      // The bound of 8 also makes the narrowing to one byte lossless.
      VORN_TRY(count, bursts->node().integer(1, 8));
      p.noise_bursts = static_cast<std::uint8_t>(count);
    }
    if (auto done = fields(object, noise_tail, p); !done) return std::unexpected(std::move(done.error()));
  }
  if (const auto member = b.get("metal")) {
    const std::initializer_list<Field> head = {{"level", &P::metal_level, 0, 8}, {"hz", &P::metal_hz, 10, 8000}};
    const std::initializer_list<Field> tail = {
        {"highpass", &P::metal_highpass, 0, 40000},         {"bandpass", &P::metal_bandpass, 0, 40000},
        {"q", &P::metal_q, 0.1, 40},                        {"decay", &P::metal_decay, 0.001, 30},
        {"low_bandpass", &P::metal_low_bandpass, 0, 40000}, {"low_level", &P::metal_low_level, 0, 8},
        {"low_decay", &P::metal_low_decay, 0.001, 30}};
    std::vector<std::string_view> allowed = keys_of(head, {"ratios"});
    for (const Field& f : tail) allowed.push_back(f.key);
    VORN_TRY(object, member->node().object(json::Words(allowed)));
    if (auto done = fields(object, head, p); !done) return std::unexpected(std::move(done.error()));
    if (const auto ratios = object.get("ratios")) {
      VORN_TRY(list, ratios->node().array());
      // An empty list is refused so that metal_count is at least 1, and more than six would run
      // past the ratio array.
      if (list.empty() || list.size() > 6) {
        return std::unexpected(ratios->node().error(ErrorKind::Range, "the metal has one to six squares"));
      }
      // A given list replaces the recipe's ratios entirely. With [1, 1.5] the count becomes 2 and
      // the last four slots hold 1.0, with nothing left over from the recipe.
      p.metal_ratios.fill(1.0f);
      for (std::size_t i = 0; i < list.size(); ++i) {
        VORN_TRY(value, number_in(list[i], 0.1, 40));
        p.metal_ratios[i] = static_cast<float>(value);
      }
      p.metal_count = static_cast<std::uint8_t>(list.size());
    }
    if (auto done = fields(object, tail, p); !done) return std::unexpected(std::move(done.error()));
  }
  // Only the writes into p matter here; the returned object has no members left to read.
  VORN_TRY(click_object, group("click", {{"level", &P::click_level, 0, 8}, {"hz", &P::click_hz, 20, 40000},
                                     {"decay", &P::click_decay, 0.0001, 0.2}, {"noise", &P::click_noise, 0, 1}},
                           {}));
  (void)click_object;
  if (auto done = number(b, "wires", p.wires, 0, 1); !done) return std::unexpected(std::move(done.error()));
  if (auto done = number(b, "bias", p.bias, -0.5, 0.5); !done) return std::unexpected(std::move(done.error()));
  VORN_TRY(response_object, group("response", {{"curve", &P::response_curve, 0.1, 6}, {"tone", &P::response_tone, 0, 6},
                                           {"decay", &P::response_decay, 0, 0.95}, {"sweep", &P::response_sweep, 0, 1},
                                           {"noise_db", &P::response_noise_db, -48, 24}},
                              {}));
  (void)response_object;
  VORN_TRY(variation_object, group("variation", {{"cents", &P::variation_cents, 0, 100}, {"db", &P::variation_db, 0, 6},
                                             {"decay", &P::variation_decay, 0, 0.5}},
                               {}));
  (void)variation_object;
  return p;
}

// Builds the plan in one pass and returns at the first error. Each pad is finished before it is
// entered in the list and the note map, and the voice-wide members (chain, envelope, ends,
// parameter_start) are checked after the pads.
Result<Plan> plan(Compiler& c, const Obj& voice) {
  Plan out;
  VORN_TRY(only, only_source(voice, "a percussion voice plays one drum_kit source"));
  VORN_TRY(source, only.node().object({"type", "pads"}));
  VORN_TRY(pads_member, source.req("pads"));
  VORN_TRY(pads, pads_member.node().array());
  if (pads.empty() || pads.size() > max_pads) {
    return std::unexpected(pads_member.node().error(ErrorKind::Range, "a kit maps 1 to 16 pads"));
  }
  // These three arrays are read by the same index, and that index is also the control's slot in
  // the pad. Moving an entry changes what v[0] to v[9] mean in sound and which controls cost tests
  // at 3 and 9.
  constexpr std::string_view control_names[] = {"tune", "decay", "tone", "drive", "level",
                                                 "pan", "punch", "snap", "spread", "highpass"};
  constexpr double control_defaults[] = {0, 0.5, 0.5, 0, 1, 0, 0.5, 0.5, 0.5, 0};
  constexpr std::array<double, 2> control_ranges[] = {{-48, 48}, {0, 1}, {0, 1}, {0, 1}, {0, 4},
                                                      {-1, 1},   {0, 1}, {0, 1}, {0, 1}, {0, 2000}};
  for (const json::Owned& element : pads) {
    VORN_TRY(pad_object, element.node().object({"note", "name", "label", "recipe", "base", "choke", "tune", "decay", "tone",
                                            "drive", "level", "pan", "punch", "snap", "spread", "highpass"}));
    Pad pad;
    VORN_TRY(note_member, pad_object.req("note"));
    VORN_TRY(note, note_member.node().integer(0, 127));
    // A set entry means an earlier pad took this note. The bounds 0 to 127 above keep the index
    // inside the map.
    if (out.notes[note]) {
      return std::unexpected(
          note_member.node().error(ErrorKind::Duplicate, "note " + number_text(static_cast<double>(note)) + " is mapped to two pads"));
    }
    pad.note = static_cast<std::uint8_t>(note);
    VORN_TRY(name_member, pad_object.req("name"));
    VORN_TRY(name, ident(name_member, "pad name", 24));
    for (const Pad& earlier : out.pads) {
      if (earlier.name == name) {
        return std::unexpected(name_member.node().error(ErrorKind::Duplicate, "pad '" + name + "' is declared twice"));
      }
    }
    pad.name = name;
    if (const auto label = pad_object.get("label")) {
      VORN_TRY(text_value, text(*label, 24));
      pad.label = std::move(text_value);
    } else {
      pad.label = pad.name;
    }
    VORN_TRY(recipe_member, pad_object.req("recipe"));
    // Only words from recipe_names get through, and each has a branch in recipe, so the
    // dereference below finds a value.
    VORN_TRY(recipe_name, recipe_member.node().choice(json::Words(recipe_names)));
    pad.recipe = recipe_name;
    PadParams params = *recipe(recipe_name);
    if (const auto base_member = pad_object.get("base")) {
      VORN_TRY(base_object, base_member->node().object(
                            {"body", "noise", "metal", "click", "bias", "wires", "response", "variation"}));
      // Starts from the recipe's values: a kick whose base sets only body hz to 60 moves from 50
      // to 60 and keeps its decay of 0.55.
      VORN_TRY(with_base, base(base_object, params));
      params = with_base;
    }
    // The per-field bounds cannot judge the set as a whole, so the merged parameters are tested
    // once more, also for a pad without a base.
    if (!params.valid()) return std::unexpected(element.node().error(ErrorKind::Range, "the pad's parameters are out of range"));
    pad.params = params;
    if (const auto choke = pad_object.get("choke")) {
      VORN_TRY(group, choke->node().integer(0, 8));
      pad.choke = static_cast<std::uint8_t>(group);
    }
    // Every control gets a table entry, with a constant default where the pad is silent about it.
    // A kit of two pads thus adds 20 entries, and the envelope level one more.
    for (std::size_t i = 0; i < pad.controls.size(); ++i) {
      VORN_TRY(index, c.opt_param(pad_object, control_names[i], note_inputs, control_defaults[i],
                              Range::fixed(control_ranges[i][0], control_ranges[i][1])));
      pad.controls[i] = index;
    }
    // The size before the push is the new pad's index: the first pad maps to 0. Swapping these two
    // lines would point each note one pad too far.
    out.notes[note] = static_cast<std::uint8_t>(out.pads.size());
    out.pads.push_back(std::move(pad));
  }
  if (const auto chain = voice.get("chain")) {
    VORN_TRY(blocks, chain->node().array());
    // An empty chain is accepted; otherwise the error is placed at its first block.
    if (!blocks.empty()) {
      return std::unexpected(blocks[0].node().error(
          ErrorKind::Unsupported, "a percussion voice has no chain blocks (each pad carries its own filters)"));
    }
  }
  VORN_TRY(level, linear_envelope(c, voice));
  out.level = level;
  constexpr std::string_view ends_message = "a percussion voice is one-shot; write \"ends\": \"percussion\"";
  const auto ends = voice.get("ends");
  // There is no node to carry the path when the member is absent, so the error is made from the
  // path the member would have had.
  if (!ends) return std::unexpected(DefinitionError::make(ErrorKind::Missing, voice.member_path("ends"), std::string(ends_message)));
  // The other rules are listed as known words so that they get the Unsupported error with the
  // advice on what to write.
  VORN_TRY(rule, ends->node().choice({"release", "max_length", "samples", "resonator", "percussion"}));
  if (rule != "percussion") return std::unexpected(ends->node().error(ErrorKind::Unsupported, std::string(ends_message)));
  // Called for its check alone: with admission disallowed, it returns either false or an error.
  VORN_TRY(start, parameter_start(voice, false));
  (void)start;
  return out;
}

// Evaluates the ten controls in plan's order, stopping at the first failure, and applies the hit's
// adjustments on top. The pad's stored parameters are not changed, so hits do not affect each
// other through them.
std::expected<Sound, EvalError> Plan::sound(const Pad& pad, const CompiledInstrument& instrument,
                                            const expr::Inputs& inputs, bool strict, const HitAdjustments& a,
                                            double rate) const noexcept {
  std::array<double, 10> v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto value = instrument.eval(pad.controls[i], inputs, strict, rate);
    if (!value) return std::unexpected(value.error());
    v[i] = *value;
  }
  vorn_dsp::percussion::PadControls c;
  // The sum is held to the control's own range: a tune of 40 with an adjustment of 12 gives 48,
  // not 52.
  c.tune = static_cast<float>(std::clamp(v[0] + a.tune, -48.0, 48.0));
  c.decay = static_cast<float>(std::clamp(v[1] + a.decay, 0.0, 1.0));
  c.tone = static_cast<float>(std::clamp(v[2] + a.tone, 0.0, 1.0));
  c.drive = static_cast<float>(std::clamp(v[3] + a.drive, 0.0, 1.0));
  // The gain is a factor, not an offset: +20 dB multiplies the level by 10. The decibels are
  // clamped but the product is not, so a hit can go above the control's top of 4.
  c.level = static_cast<float>(v[4] * std::pow(10.0, std::clamp(a.gain_db, -96.0, 24.0) / 20.0));
  c.pan = static_cast<float>(std::clamp(v[5] + a.pan, -1.0, 1.0));
  c.punch = static_cast<float>(std::clamp(v[6] + a.punch, 0.0, 1.0));
  c.snap = static_cast<float>(std::clamp(v[7] + a.snap, 0.0, 1.0));
  c.spread = static_cast<float>(std::clamp(v[8] + a.spread, 0.0, 1.0));
  // The one control without a per-hit adjustment.
  c.highpass = static_cast<float>(v[9]);
  Sound out;
  // A sample is shaped by the same adjusted tune, decay and tone as the pad, which is built below
  // in either case.
  if (a.sample) {
    out.sample = vorn_dsp::percussion::SampleParams::from_controls(*a.sample, c.tune, c.decay, c.tone,
                                                                   pad.params.response_curve);
  }
  out.pad = pad.params.with_controls(c);
  return out;
}

// Produces the profile of one hit, or the first error met. A note without a pad is not an error:
// the profile then keeps its default pad and sample.
std::expected<vorn_dsp::percussion_voice::PercussionProfile, EvalError> Plan::evaluate(
    const CompiledInstrument& instrument, const vorn_dsp::VoiceParams& params, const ControlValues& controls,
    bool strict, double rate, const HitAdjustments& a) const noexcept {
  const auto hz = family_note_hz(params, rate);
  if (!hz) return std::unexpected(hz.error());
  // std::clamp lets NaN through, so non-finite adjustments must be stopped before sound uses them.
  // This refuses infinities as well, which a clamp would have turned into a bound.
  for (const double x : {a.tune, a.decay, a.tone, a.drive, a.punch, a.snap, a.spread, a.gain_db, a.pan}) {
    if (!std::isfinite(x)) return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidParameter));
  }
  // Built once and shared by the attack, the release, the level and every pad, so all of them see
  // the same inputs.
  const expr::Inputs inputs = instrument.note_env(params, controls, rate, *hz);
  const auto attack = instrument.eval(instrument.attack_seconds, inputs, strict, rate);
  if (!attack) return std::unexpected(attack.error());
  // Read unclamped so that a negative result still shows and can be refused; the second evaluation
  // reports the errors of the ordinary path. Neither value is kept, as the profile takes a fixed
  // release.
  const auto release = instrument.eval_unclamped(instrument.release_seconds, inputs);
  if (!release) return std::unexpected(release.error());
  if (*release < 0.0) return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidParameter));
  if (const auto r = instrument.eval(instrument.release_seconds, inputs, strict, rate); !r) {
    return std::unexpected(r.error());
  }
  const double rounded = std::round(params.note);
  // The note is rounded to the nearest key first: 59.5 plays key 60, 127.4 still counts as 127 and
  // 127.5 falls outside. NaN fails both tests. Only a key inside the range may index notes, so the
  // test comes first in the lookup.
  const bool in_keys = rounded >= 0.0 && rounded <= 127.0;
  const std::uint8_t key = in_keys ? vorn_base::to_u8(rounded) : 0;
  const Pad* pad = in_keys && notes[key] ? &pads[*notes[key]] : nullptr;
  // Strict mode evaluates every pad and drops the results, so a fault in a pad this note does not
  // reach is reported too.
  if (strict) {
    for (const Pad& each : pads) {
      if (const auto s = sound(each, instrument, inputs, true, a, rate); !s) return std::unexpected(s.error());
    }
  }
  vorn_dsp::percussion_voice::PercussionProfile p;
  if (pad) {
    const auto s = sound(*pad, instrument, inputs, strict, a, rate);
    if (!s) return std::unexpected(s.error());
    p.pad = s->pad;
    p.sample = s->sample;
  }
  const auto level_value = instrument.eval(level, inputs, strict, rate);
  if (!level_value) return std::unexpected(level_value.error());
  // Keeps the attack above zero when the expression gives 0.
  p.attack = std::max(*attack, 1e-6);
  p.level = *level_value;
  p.release = 15.0;
  p.velocity = std::clamp(inputs[0], 0.0, 1.0);
  // For a mapped note both choices name the same key; without a pad it is the rounded key, or 0
  // when the note was out of range.
  p.key = pad ? pad->note : key;
  // A choke given with the hit wins over the pad's own, even when it is 0, and is capped at 8: 12
  // becomes 8. Without a pad the group is 0.
  p.choke = pad ? (a.choke ? std::min<std::uint8_t>(*a.choke, 8) : pad->choke) : 0;
  return p;
}

// Prices the kit by its dearest pad, not by the sum, because evaluate picks a single pad for each
// hit.
Cost Plan::cost(const ConstantLookup& constant) const {
  std::uint32_t best = 0;
  std::size_t best_pad = 0;
  for (std::size_t i = 0; i < pads.size(); ++i) {
    const Pad& pad = pads[i];
    const PadParams& p = pad.params;
    // Counts the sounding body parts, 0 to 3, by adding the tests as 0 or 1.
    const std::uint32_t bodies = (p.body_level > 0) + (p.partials[0].level > 0) + (p.partials[1].level > 0);
    std::uint32_t total = 0;
    if (p.noise_level > 0) {
      const std::uint32_t filters = (p.noise_highpass > 0) + (p.noise_bandpass > 0) + (p.noise_lowpass > 0);
      // A plain snare has three bodies and two noise filters: 375 + 60 + 300 = 735, and its click
      // makes 785. A plain kick has no noise and takes the other branch: 125 + 260 + 50 = 435.
      total = 125 * bodies + 30 * filters + 300 + (bodies > 0 && p.wires > 0 ? 30 : 0);
    } else {
      total = 125 * bodies + 260;
    }
    // Either metal level brings in the whole charge: six squares cost 45 * 6 + 100 = 370.
    if (p.metal_level > 0 || p.metal_low_level > 0) total += 45 * p.metal_count + 100;
    if (p.click_level > 0) total += 50;
    // A control costs nothing only when the lookup knows it as a constant of exactly 0. With an
    // empty lookup, or an expression it cannot resolve, the charge is added.
    const auto plain_zero = [&](std::size_t param) {
      const auto v = constant ? constant(param) : std::nullopt;
      return v && *v == 0.0;
    };
    // Slots 3 and 9 are drive and highpass in plan's control order. The snare above with an
    // expression for drive comes to 785 + 95 = 880.
    if (!plain_zero(pad.controls[3])) total += 95;
    if (!plain_zero(pad.controls[9])) total += 40;
    // Strictly greater, so of equally dear pads the first is named.
    if (total > best) {
      best = total;
      best_pad = i;
    }
  }
  // Guards the index for a plan without pads, which is then priced at the envelope's 151 alone.
  const std::string name = pads.empty() ? std::string() : pads[best_pad].name;
  return Cost{best + 151, "percussion pad '" + name + "' " + price(best) + ", envelope " + price(151)};
}

}  // namespace vorn_instrument::compile::percussion
