/*
 * Compiles a sampled voice and turns each note into playback settings: which recordings sound, at
 * what weight and speed, and with which filters and noises. plan accepts either a built-in set,
 * checked by bank, or the instrument's own files, checked by file_zones, and keeps the result in
 * one variant that evaluate and cost branch on. Values that may change per note are stored as
 * parameter indices and resolved in evaluate. Random differences between strikes come from
 * strike_hash, which keeps no state, so the same key, onset and rate repeat the same result.
 */
#include "instrument/src/compile/sampled.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "base/src/saturate.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/voice_filters.h"
#include "instrument/src/library/paths.h"
#include "base/src/result.h"

namespace vorn_instrument::compile::sampled {
namespace {

// bank stores the first entry whatever word matched, which is correct only while this list has one
// entry.
constexpr std::string_view set_ids[] = {"salamander-grand"};
constexpr std::string_view crossfades[] = {"neighbors", "equal_power", "none"};
constexpr std::string_view path_rule =
    "a relative path in the instrument's folder: plain names of a-z, A-Z, 0-9, '.', '_' and '-' (not starting with "
    "'.') joined by '/', at most 4 parts and 200 characters";
constexpr std::string_view ends_message = "a sampled voice ends when its samples end";

std::string num(std::uint64_t v) { return std::to_string(v); }


// Blend and equal power from a crossfade word.
std::pair<bool, bool> crossfade_of(std::string_view word) { return {word != "none", word == "equal_power"}; }

// The pair is (blend, equal power). An absent member means neighbors, (true, false); "none" gives
// (false, false) and "equal_power" gives (true, true).
Result<std::pair<bool, bool>> crossfade(const Obj& object) {
  const auto member = object.get("crossfade");
  if (!member) return std::pair{true, false};
  VORN_TRY(word, member->node().choice(crossfades));
  return crossfade_of(word);
}

// The ceiling of 127 is what makes the narrowing cast lossless. Callers pass lo to tie one bound
// to another, as highest is tied to lowest.
Result<std::uint8_t> small_integer(const Obj& object, std::string_view key, std::uint64_t lo) {
  VORN_TRY(member, object.req(key));
  VORN_TRY(value, member.node().integer(lo, 127));
  return static_cast<std::uint8_t>(value);
}

// For settings fixed when the instrument compiles. They get no parameter index, so they cannot
// follow velocity or a macro.
Result<double> constant_or(const Obj& object, std::string_view key, double lo, double hi, double fallback) {
  const auto member = object.get(key);
  if (!member) return fallback;
  return number_in(*member, lo, hi);
}

// present is written on every call, so one flag can serve several calls as long as it is read
// before the next. When it is false the returned burst is only a placeholder and must not be
// stored.
Result<SampleBurst> optional_burst(Compiler& c, const Obj& object, std::string_view key, bool& present) {
  const auto member = object.get(key);
  present = member.has_value();
  if (!member) return SampleBurst{};
  return burst(c, *member);
}

// Layer velocity position p between layer i and i + 1: the weights.
std::pair<double, double> weights(double t, bool equal_power) noexcept {
  // At t = 0.5 the linear weights are 0.5 and 0.5, which sum to 1, while the equal-power weights
  // are about 0.707 each, whose squares sum to 1. Both forms give (1, 0) at t = 0.
  if (equal_power) return {std::cos(std::numbers::pi * t / 2.0), std::sin(std::numbers::pi * t / 2.0)};
  return {1.0 - t, t};
}

// Fractional keys go to the nearest whole key and halves go up, so 60.5 looks for zones that cover
// 61.
std::uint8_t rounded_key(double key) noexcept { return vorn_base::to_u8(std::clamp(std::round(key), 0.0, 127.0)); }

}  // namespace

// least bounds the lowest value, and the lowest value bounds the highest, so a returned pair is
// never reversed; a range of one key is allowed. The fallback applies only when the member is
// absent. Without one, an absent member is an error.
Result<std::pair<std::uint8_t, std::uint8_t>> key_range(const Obj& object, std::string_view key, std::uint8_t least,
                                                        std::optional<std::pair<std::uint8_t, std::uint8_t>> fallback) {
  const auto member = object.get(key);
  if (!member && fallback) return *fallback;
  VORN_TRY(present, object.req(key));
  VORN_TRY(range, present.node().object({"lowest", "highest"}));
  VORN_TRY(lowest, small_integer(range, "lowest", least));
  VORN_TRY(highest, small_integer(range, "highest", lowest));
  return std::pair{lowest, highest};
}

// Checks the whole grid of roots and layers at compile time, so that evaluate can pick a root and
// a layer by arithmetic and still land on a recording that exists.
Result<Set> bank(const Obj& source) {
  Set set;
  VORN_TRY(set_member, source.req("set"));
  auto id = set_member.node().choice(set_ids);
  if (!id) return std::unexpected(unsupported_choice(std::move(id.error()), "the asset services provide these sample sets"));
  set.id = set_ids[0];
  VORN_TRY(roots_member, source.req("roots"));
  VORN_TRY(roots, roots_member.node().object({"lowest", "highest", "step"}));
  VORN_TRY(lowest, small_integer(roots, "lowest", 0));
  VORN_TRY(highest, small_integer(roots, "highest", lowest));
  VORN_TRY(step_member, roots.req("step"));
  VORN_TRY(step, step_member.node().integer(1, 127));
  // The roots must land exactly on highest. From 21 to 108 in steps of 3 the distance is 87, which
  // divides; up to 107 it is 86, which leaves 2 and is refused.
  if ((highest - lowest) % step != 0) {
    return std::unexpected(roots_member.node().error(
        ErrorKind::Range, "highest " + num(highest) + " is not lowest " + num(lowest) +
                              " plus a whole number of steps of " + num(step)));
  }
  set.lowest = lowest;
  set.highest = highest;
  set.step = static_cast<std::uint8_t>(step);
  VORN_TRY(layers_member, source.req("layers"));
  VORN_TRY(layers, layers_member.node().object({"velocities", "out_of", "crossfade"}));
  VORN_TRY(velocities_member, layers.req("velocities"));
  VORN_TRY(velocities, velocities_member.node().array());
  if (velocities.empty() || velocities.size() > 16) {
    return std::unexpected(velocities_member.node().error(ErrorKind::Range, "1 to 16 velocity layers are required"));
  }
  for (const json::Owned& element : velocities) {
    VORN_TRY(v, element.node().integer(1, 127));
    // Strictly increasing layers make the spacing positive, which evaluate relies on when it
    // divides by it. The empty test must come first because back() needs an element.
    if (!set.velocities.empty() && v <= set.velocities.back()) {
      return std::unexpected(element.node().error(ErrorKind::Range, "layer velocities must increase"));
    }
    set.velocities.push_back(static_cast<std::uint8_t>(v));
  }
  // With a single layer there is no distance to measure. The 1.0 is a filler, since evaluate sets
  // the layer position to 0 in that case without dividing.
  set.spacing = set.velocities.size() > 1 ? set.velocities[1] - set.velocities[0] : 1.0;
  // evaluate finds a layer by one division, (scaled velocity - first) / spacing, which is right
  // only when the gaps are equal. Layers 8, 24, 40 pass with a spacing of 16; 8, 24, 48 are
  // refused.
  for (std::size_t i = 1; i < set.velocities.size(); ++i) {
    if (set.velocities[i] - set.velocities[i - 1] != set.spacing) {
      return std::unexpected(velocities_member.node().error(
          ErrorKind::Unsupported, "velocity layers must be evenly spaced (uneven layers are not compiled yet)"));
    }
  }
  VORN_TRY(out_of_member, layers.req("out_of"));
  VORN_TRY(out_of, number_in(out_of_member, 1, 127));
  set.out_of = out_of;
  VORN_TRY(fade, crossfade(layers));
  set.blend = fade.first;
  set.equal_power = fade.second;
  // root is 64 bits wide so that adding the step after the last root cannot wrap round and keep
  // the loop going.
  for (std::uint64_t root = lowest; root <= highest; root += step) {
    for (const std::uint8_t layer : set.velocities) {
      if (!vorn_dsp::piano::Key::valid(static_cast<std::uint8_t>(root), layer)) {
        return std::unexpected(source.error(ErrorKind::Range, "sample set 'salamander-grand' has no recording for root " +
                                                                  num(root) + ", velocity layer " + num(layer)));
      }
    }
  }
  return set;
}

// Reads the zones in order and compares each with those before it. The limit of 256 also lets a
// zone's index fit the 8-bit layer number that file_layers stores.
Result<std::vector<SampleZone>> file_zones(Node node) {
  VORN_TRY(elements, node.array());
  if (elements.empty() || elements.size() > 256) {
    return std::unexpected(node.error(ErrorKind::Range, "1 to 256 zones are required"));
  }
  std::vector<SampleZone> zones;
  for (const json::Owned& element : elements) {
    VORN_TRY(zone, element.node().object({"file", "root_key", "cents", "keys", "velocities", "gain_db", "loop"}));
    SampleZone z;
    if (const auto loop_member = zone.get("loop")) {
      VORN_TRY(loop, loop_member->node().object({"start", "end", "crossfade"}));
      VORN_TRY(start_member, loop.req("start"));
      VORN_TRY(start, number_in(start_member, 0, 3600));
      VORN_TRY(end_member, loop.req("end"));
      VORN_TRY(end, number_in(end_member, 0, 3600));
      // The negated comparison would also refuse NaN. The minimum length keeps the crossfade limit
      // below at 1 ms or more.
      if (!(end >= start + 0.002)) {
        return std::unexpected(end_member.node().error(ErrorKind::Range, "a loop ends at least 2 ms after it starts"));
      }
      // The fade may take at most half the loop and never more than 0.5 s. A loop from 1.0 to 1.4
      // s allows up to 0.2 s.
      VORN_TRY(fade, constant_or(loop, "crossfade", 0, std::min((end - start) * 0.5, 0.5), 0));
      z.loop = Loop{start, end, fade};
    }
    VORN_TRY(file_member, zone.req("file"));
    VORN_TRY(file, file_member.node().str());
    if (!library::plain_wav_path(file)) {
      std::string message(1, '\'');
      message.append(file).append("' is not a .wav file as ").append(path_rule);
      return std::unexpected(file_member.node().error(ErrorKind::Range, std::move(message)));
    }
    z.file = std::string(file);
    VORN_TRY(root, small_integer(zone, "root_key", 0));
    z.root_key = root;
    VORN_TRY(cents, constant_or(zone, "cents", -100, 100, 0));
    z.cents = cents;
    VORN_TRY(keys, key_range(zone, "keys", 0, std::nullopt));
    z.keys = keys;
    // Velocity starts at 1, matching the lower clamp in file_layers. A zone that omits the member
    // answers to the whole range.
    VORN_TRY(velocities, key_range(zone, "velocities", 1, std::pair<std::uint8_t, std::uint8_t>{1, 127}));
    z.velocities = velocities;
    VORN_TRY(gain, constant_or(zone, "gain_db", -40, 24, 0));
    z.gain_db = gain;
    // Two ranges meet when each starts no later than the other ends, so keys 60-64 and 64-70 meet
    // at 64. Zones that share keys pass if their velocities are apart, such as 1-64 and 65-127.
    // file_layers depends on this: at any one key the covering zones have distinct velocity
    // ranges.
    for (std::size_t i = 0; i < zones.size(); ++i) {
      const SampleZone& e = zones[i];
      const bool keys_meet = z.keys.first <= e.keys.second && e.keys.first <= z.keys.second;
      const bool velocities_meet = z.velocities.first <= e.velocities.second && e.velocities.first <= z.velocities.second;
      if (keys_meet && velocities_meet) {
        return std::unexpected(element.node().error(
            ErrorKind::Range, "zone overlaps zone " + num(i) + " (keys " + num(e.keys.first) + "-" + num(e.keys.second) +
                                  ", velocities " + num(e.velocities.first) + "-" + num(e.velocities.second) +
                                  "): zones that share a key need separate velocities"));
      }
    }
    zones.push_back(std::move(z));
  }
  return zones;
}

// Picks one or two zones for a key and a velocity of 0 to 1. Returns nullopt only when no zone
// covers the rounded key; a velocity outside the covering zones still gets the closest one. The
// layer number stored beside each gain is the index into zones.
std::optional<LayerChoice> file_layers(const std::vector<SampleZone>& zones, bool blend, bool equal_power, double key,
                                       double v) noexcept {
  const std::uint8_t k = rounded_key(key);
  const double vel = std::clamp(v * 127.0, 1.0, 127.0);
  const auto covers = [&](const SampleZone& z) { return z.keys.first <= k && k <= z.keys.second; };
  const auto gain = [](const SampleZone& z) { return std::pow(10.0, z.gain_db / 20.0); };
  const auto one = [&](std::size_t i) {
    LayerChoice c;
    c.layers[0] = {gain(zones[i]), static_cast<std::uint8_t>(i)};
    c.count = 1;
    c.representative = i;
    return c;
  };
  // Without blending, the zone nearest in velocity plays alone. The scaled velocity is not a whole
  // number, so it can fall between zones: 64.4 is 0.4 above 1-64 and 0.6 below 65-127, so the
  // first is taken. On equal distances the zone listed first stays.
  if (!blend) {
    std::optional<std::size_t> best;
    double best_distance = 0;
    for (std::size_t i = 0; i < zones.size(); ++i) {
      if (!covers(zones[i])) continue;
      const double d = std::max(0.0, std::max(vel - zones[i].velocities.second, zones[i].velocities.first - vel));
      if (!best || d < best_distance) {
        best = i;
        best_distance = d;
      }
    }
    if (!best) return std::nullopt;
    return one(*best);
  }
  // Blending works between zone centres, not edges. The loop finds the nearest centre at or below
  // the velocity and the nearest one above it.
  std::optional<std::size_t> lower, upper;
  double lower_c = 0, upper_c = 0;
  for (std::size_t i = 0; i < zones.size(); ++i) {
    if (!covers(zones[i])) continue;
    const double c = (zones[i].velocities.first + zones[i].velocities.second) * 0.5;
    if (c <= vel) {
      if (!lower || c >= lower_c) {
        lower = i;
        lower_c = c;
      }
    } else if (!upper || c < upper_c) {
      upper = i;
      upper_c = c;
    }
  }
  // Since the lower centre is at or below vel and the upper one is above it, the divisor is
  // positive. Zones 1-64 and 65-127 have centres 32.5 and 96, so vel 64.25 gives t = 31.75 / 63.5
  // = 0.5, an even mix.
  if (lower && upper) {
    const double t = (vel - lower_c) / (upper_c - lower_c);
    const auto [wl, wu] = weights(t, equal_power);
    LayerChoice c;
    c.layers[0] = {wl * gain(zones[*lower]), static_cast<std::uint8_t>(*lower)};
    c.layers[1] = {wu * gain(zones[*upper]), static_cast<std::uint8_t>(*upper)};
    c.count = 2;
    // The heavier zone becomes the representative, the one whose root key and cents evaluate uses
    // for the pitch of the whole note.
    c.representative = t <= 0.5 ? *lower : *upper;
    return c;
  }
  // Below the lowest centre or above the highest there is nothing to blend with, so the single
  // neighbour plays at its full gain.
  if (lower) return one(*lower);
  if (upper) return one(*upper);
  return std::nullopt;
}

// A repeatable random number in [0, 1) for one strike. The salt separates the draws: evaluate uses
// a different one for each purpose, and reusing a number would make two variations move together.
// The onset counts in whole frames, so two onsets within the same frame give the same value.
double strike_hash(std::uint64_t key_bits, std::uint64_t salt, double onset, double sample_rate) noexcept {
  const double product = std::floor(onset * sample_rate);
  // Saturating (a plain cast of NaN or of 2^63 and above is undefined); an
  // infinite product counts as frame 0.
  const std::int64_t frame = std::isfinite(product) ? vorn_base::to_i64(product) : 0;
  std::uint64_t h = (key_bits * 0x9E3779B97F4A7C15ull) ^ (salt * 0xD1B54A32D192ED03ull) ^ static_cast<std::uint64_t>(frame);
  h += 0x9E3779B97F4A7C15ull;
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  // The first shift leaves 53 bits, which a double holds exactly, and the second term is shorter,
  // so the product with 2^-53 stays below 1.
  return static_cast<double>((h >> 11) ^ (h >> 42)) * 0x1p-53;
}

// Level, hz and decay are required and q falls back to 0.8. The fields receive parameter indices,
// so a burst can follow velocity or a macro.
Result<SampleBurst> burst(Compiler& c, Node node) {
  VORN_TRY(object, node.object({"level", "hz", "q", "decay"}));
  SampleBurst b;
  VORN_TRY(level_member, object.req("level"));
  VORN_TRY(level, c.param(level_member, note_inputs, Range::fixed(0, 4)));
  VORN_TRY(hz_member, object.req("hz"));
  VORN_TRY(hz, c.param(hz_member, note_inputs, Range::fixed(20, 20000)));
  VORN_TRY(q, c.opt_param(object, "q", note_inputs, 0.8, Range::fixed(0.1, 20)));
  VORN_TRY(decay_member, object.req("decay"));
  VORN_TRY(decay, c.param(decay_member, note_inputs, Range::fixed(0.0005, 1)));
  b.level = level;
  b.hz = hz;
  b.q = q;
  b.decay = decay;
  return b;
}

// Each VORN_TRY returns at the first error. By the end each filter field holds a valid index
// whether or not the definition has that filter, so evaluate needs no separate path.
Result<Plan> plan(Compiler& c, const Obj& voice) {
  Plan out;
  VORN_TRY(only, only_source(voice, "a sampled voice plays one sample set (one samples source)"));
  VORN_TRY(source, only.node().object(
                   {"type", "set", "roots", "layers", "offset", "zones", "crossfade", "mechanics", "variation"}));
  if (const auto zones_member = source.get("zones")) {
    // Any set member beside zones is refused at that member, so neither description is silently
    // ignored.
    for (const std::string_view key : {"set", "roots", "layers"}) {
      if (const auto m = source.get(key)) {
        return std::unexpected(
            m->node().error(ErrorKind::Unsupported, "a samples source lists file zones or names a set, not both"));
      }
    }
    VORN_TRY(fade, crossfade(source));
    VORN_TRY(zones, file_zones(*zones_member));
    out.recordings = Zones{std::move(zones), fade.first, fade.second};
  } else {
    // In a set the crossfade belongs to layers. Refusing it here keeps a misplaced setting from
    // having no effect.
    if (const auto m = source.get("crossfade")) {
      return std::unexpected(m->node().error(
          ErrorKind::Unsupported, "a set's crossfade is layers.crossfade; source crossfade is for file zones"));
    }
    VORN_TRY(set, bank(source));
    out.recordings = std::move(set);
  }
  VORN_TRY(offset, c.opt_param(source, "offset", note_inputs, 0, Range::fixed(0, 1)));
  out.offset = offset;
  // Damper, width and pan stay optional in the plan; evaluate uses 0, 1 and 0 for those left out.
  if (const auto member = source.get("mechanics")) {
    VORN_TRY(m, member->node().object({"hammer", "damper", "damper_noise", "width", "pan", "align"}));
    SampleMechanics mech;
    bool present = false;
    VORN_TRY(hammer, optional_burst(c, m, "hammer", present));
    if (present) mech.hammer = hammer;
    if (const auto d = m.get("damper")) {
      VORN_TRY(damper, c.param(*d, note_inputs, Range::fixed(0, 60)));
      mech.damper = damper;
    }
    VORN_TRY(damper_noise, optional_burst(c, m, "damper_noise", present));
    if (present) mech.damper_noise = damper_noise;
    if (const auto w = m.get("width")) {
      VORN_TRY(width, c.param(*w, note_inputs, Range::fixed(0, 2)));
      mech.width = width;
    }
    if (const auto p = m.get("pan")) {
      VORN_TRY(pan, c.param(*p, note_inputs, Range::fixed(-1, 1)));
      mech.pan = pan;
    }
    VORN_TRY(align, constant_or(m, "align", 0, 0.05, 0));
    mech.align = align;
    out.mechanics = std::move(mech);
  }
  // The members left out default to 0, which makes their draw in evaluate change nothing.
  if (const auto member = source.get("variation")) {
    VORN_TRY(v, member->node().object({"cents", "gain_db", "offset", "tone", "alternate"}));
    SampleVariation var;
    VORN_TRY(cents, c.opt_param(v, "cents", note_inputs, 0, Range::fixed(0, 50)));
    VORN_TRY(gain_db, c.opt_param(v, "gain_db", note_inputs, 0, Range::fixed(0, 6)));
    VORN_TRY(extra, c.opt_param(v, "offset", note_inputs, 0, Range::fixed(0, 0.05)));
    VORN_TRY(tone, c.opt_param(v, "tone", note_inputs, 0, Range::fixed(0, 0.5)));
    VORN_TRY(alternate, constant_or(v, "alternate", 0, 3, 0));
    var.cents = cents;
    var.gain_db = gain_db;
    var.offset = extra;
    var.tone = tone;
    var.alternate = alternate;
    out.variation = var;
  }
  constexpr std::string_view kinds[] = {"lowpass", "low_shelf"};
  VORN_TRY(filters, filter_chain(c, voice,
                             FilterChainWords{kinds, "a sampled voice compiles lowpass and low_shelf",
                                              "a sampled lowpass does not sweep",
                                              "a sampled voice compiles lowpass and low_shelf"}));
  const std::string chain_path = voice.member_path("chain");
  out.has_lowpass = filters.lowpass.has_value();
  if (filters.lowpass) {
    out.cutoff = (*filters.lowpass)[0];
    out.q = (*filters.lowpass)[1];
  } else {
    // Half the sample rate is the top of the allowed range, so this cutoff adapts to the rate:
    // 24000 Hz at 48000. has_lowpass is read by cost alone; evaluate reads the cutoff in either
    // case.
    out.cutoff = c.default_expr(chain_path, "0.5 * sr", Range::hz0_to_nyquist());
    out.q = c.constant(chain_path, Range::fixed(0.0001, 40), 0.707);
  }
  out.has_low_shelf = filters.low_shelf.has_value();
  if (filters.low_shelf) {
    out.shelf_frequency = (*filters.low_shelf)[0];
    out.shelf_q = (*filters.low_shelf)[1];
    out.shelf_gain_db = (*filters.low_shelf)[2];
  } else {
    // A gain of 0 dB leaves the level unchanged, whatever the frequency and q.
    out.shelf_frequency = c.constant(chain_path, Range::hz0_to_nyquist(), 0);
    out.shelf_q = c.constant(chain_path, Range::fixed(0.0001, 40), 0.707);
    out.shelf_gain_db = c.constant(chain_path, Range::fixed(-40, 40), 0);
  }
  VORN_TRY(level, linear_envelope(c, voice));
  out.level = level;
  const auto ends = voice.get("ends");
  if (!ends) {
    return std::unexpected(DefinitionError::make(ErrorKind::Missing, voice.member_path("ends"),
                                                 std::string(ends_message) + "; write \"ends\": \"samples\""));
  }
  auto rule = ends->node().choice({"samples"});
  if (!rule) return std::unexpected(unsupported_choice(std::move(rule.error()), ends_message));
  // Only the check matters here; the value is dropped.
  VORN_TRY(start, parameter_start(voice, false));
  (void)start;
  return out;
}

// Order matters: the recordings and speed come first, then the variation adjusts speed, gain,
// offset and cutoff, and the profile is filled from the adjusted values. The first failing step
// returns its error. Strict mode differs in two places: a key without a zone and an attack of 0.
std::expected<vorn_dsp::piano::SampledProfile, EvalError> Plan::evaluate(const CompiledInstrument& instrument,
                                                                          const vorn_dsp::VoiceParams& params,
                                                                          const ControlValues& controls, bool strict,
                                                                          double rate) const noexcept {
  const auto hz = family_note_hz(params, rate);
  if (!hz) return std::unexpected(hz.error());
  const expr::Inputs inputs = instrument.note_env(params, controls, rate, *hz);
  const auto eval = [&](std::size_t param) { return instrument.eval(param, inputs, strict, rate); };
  const double key = params.note;
  const double onset = params.onset;
  const double v = inputs[0];
  const std::uint64_t key_bits = std::bit_cast<std::uint64_t>(key);
  const auto uniform = [&](std::uint64_t salt) { return strike_hash(key_bits, salt, onset, rate); };

  vorn_dsp::piano::SampledProfile p;
  double semitones = 0;
  if (const auto* zones = std::get_if<Zones>(&recordings)) {
    auto choice = file_layers(zones->zones, zones->blend, zones->equal_power, key, v);
    if (!choice) {
      // In play, a key that no zone covers refuses the note. The strict probe instead borrows the
      // nearest zone: it skips input errors, so refusing here would leave the remaining parameters
      // unchecked at that key.
      if (!strict) return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidParameter));
      const std::uint8_t k = rounded_key(key);
      std::size_t nearest = 0;
      int best = 1 << 30;
      for (std::size_t i = 0; i < zones->zones.size(); ++i) {
        const auto& z = zones->zones[i];
        // One of the two differences is the gap to the zone and the other is negative. For key 50
        // and a zone of 60-72 they are 10 and -22, so the distance is 10.
        const int d = std::max(int{z.keys.first} - int{k}, int{k} - int{z.keys.second});
        if (d < best) {
          best = d;
          nearest = i;
        }
      }
      choice = LayerChoice{};
      choice->layers[0] = {1.0, static_cast<std::uint8_t>(nearest)};
      choice->representative = nearest;
    }
    const SampleZone& rep = zones->zones[choice->representative];
    // The recording's own detuning is taken off. Key 62 on a zone with root 60 and 50 cents gives
    // 62 - 60 - 0.5 = 1.5 semitones up.
    semitones = key - rep.root_key - rep.cents / 100.0;
    p.root = 0;
    p.layers = choice->layers;
    p.layer_count = choice->count;
  } else {
    const Set& set = std::get<Set>(recordings);
    const double step = set.step;
    // Rounds to the nearest root on the grid. With lowest 21 and step 3, key 64 gives floor(43 / 3
    // + 0.5) = 14 steps, root 63. A key exactly between two roots takes the upper one. The clamp
    // handles keys beyond either end, which are then stretched from the outermost root.
    double root = set.lowest + std::floor((key - set.lowest) / step + 0.5) * step;
    root = std::clamp(root, set.lowest, set.highest);
    // For about half the strikes the root on the other side of the key is used, if it exists and
    // lies within alternate semitones. Key 64 with root 63 and step 3 has the candidate 66, two
    // away, so alternate must be at least 2. The 1e-9 absorbs rounding. The candidate stays on the
    // grid that bank checked.
    if (variation && variation->alternate > 0 && uniform(1) < 0.5) {
      const double candidate = root <= key ? root + step : root - step;
      if (candidate >= set.lowest && candidate <= set.highest && std::fabs(key - candidate) <= variation->alternate + 1e-9) {
        root = candidate;
      }
    }
    root = std::clamp(root, 0.0, 255.0);
    const std::size_t count = set.velocities.size();
    const double top = static_cast<double>(count - 1);
    // Places the velocity among the layers as a fractional index. With layers 1 to 16 and out_of
    // 16, a velocity of 0.5 scales to 8 and gives position 7, the layer numbered 8. Velocities
    // outside the layers clamp to the first or last.
    const double position = count == 1 ? 0.0 : std::clamp((v * set.out_of - set.velocities[0]) / set.spacing, 0.0, top);
    if (set.blend) {
      const std::size_t i = vorn_base::to_usize(std::floor(position));
      const std::size_t j = std::min(count - 1, i + 1);
      // Happens at the top layer or with a single layer, where there is no upper neighbour.
      // Otherwise position 2.25 mixes index 2 at 0.75 with index 3 at 0.25 under linear weights.
      if (i == j) {
        p.layers[0] = {1.0, set.velocities[i]};
        p.layer_count = 1;
      } else {
        const auto [wi, wj] = weights(position - static_cast<double>(i), set.equal_power);
        p.layers[0] = {wi, set.velocities[i]};
        p.layers[1] = {wj, set.velocities[j]};
        p.layer_count = 2;
      }
    } else {
      // Without blending the nearest layer plays, and halves go up: position 2.5 selects index 3.
      p.layers[0] = {1.0, set.velocities[std::min(vorn_base::to_usize(std::floor(position + 0.5)), count - 1)]};
      p.layer_count = 1;
    }
    p.root = vorn_base::to_u8(root);
    semitones = key - root;
  }
  // Twelve semitones double the speed, and a negative distance slows the recording down.
  const double ratio = std::exp2(semitones / 12.0);

  // The unclamped reading comes first so that a negative release refuses the note and is not
  // clamped into range.
  const auto release = instrument.eval_unclamped(instrument.release_seconds, inputs);
  if (!release) return std::unexpected(release.error());
  if (*release < 0.0) return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidParameter));
  VORN_TRY(release_value, eval(instrument.release_seconds));
  VORN_TRY(cutoff_value, eval(cutoff));
  // The largest finite float. Converting a double beyond it to float is undefined, so the test
  // must come before the cast to speed, and its negated form also stops NaN.
  constexpr double float_max = 3.4028234663852886e38;
  if (!(std::fabs(ratio) <= float_max) || !(std::fabs(cutoff_value) <= float_max)) {
    return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidParameter));
  }
  float speed = static_cast<float>(ratio);
  double cut = cutoff_value;
  VORN_TRY(attack, eval(instrument.attack_seconds));
  if (strict && !(attack > 0.0)) {
    return std::unexpected(EvalError::check(instrument.attack_seconds, "a sampled voice needs an attack above 0"));
  }
  VORN_TRY(offset_value, eval(offset));
  double start_offset = offset_value;
  // 2 * u - 1 spreads a draw over -1 to 1, so cents, gain and tone vary to both sides of the set
  // value. With cents at 50, a draw of 0.75 gives +25 cents, a speed factor of about 1.0145.
  if (variation) {
    VORN_TRY(c, eval(variation->cents));
    VORN_TRY(g, eval(variation->gain_db));
    VORN_TRY(o, eval(variation->offset));
    VORN_TRY(t, eval(variation->tone));
    speed = static_cast<float>(static_cast<double>(speed) * std::exp2((2.0 * uniform(2) - 1.0) * c / 1200.0));
    // One factor for both layers, so the loudness varies but the balance of the blend does not.
    const double spread = std::pow(10.0, (2.0 * uniform(3) - 1.0) * g / 20.0);
    p.layers[0].gain *= spread;
    p.layers[1].gain *= spread;
    // The extra offset only moves the start later, and the clamp holds the sum within the same 0
    // to 1 as the offset parameter.
    start_offset = std::clamp(start_offset + o * uniform(4), 0.0, 1.0);
    // At tone 0.5 the cutoff is scaled by 0.5 to 1.5. The clamp stops at half the sample rate, so
    // a cutoff already there can only be lowered.
    cut = std::clamp(((2.0 * uniform(5) - 1.0) * t + 1.0) * cut, 0.0, rate * 0.5);
  }
  // Level 0 silences the band; the other three numbers lie within the ranges that burst accepts.
  const vorn_dsp::piano::NoiseBand silent{0.0, 1000.0, 0.7, 0.01};
  p.hammer = p.damper_noise = silent;
  p.damper = 0;
  p.width = 1;
  p.pan = 0;
  p.align = 0;
  p.seed = 0;
  if (mechanics) {
    // An absent burst yields the silent band, and an error inside returns from the lambda, so the
    // VORN_TRY at each call passes it on.
    const auto burst_of = [&](const std::optional<SampleBurst>& b) -> std::expected<vorn_dsp::piano::NoiseBand, EvalError> {
      if (!b) return silent;
      VORN_TRY(l, eval(b->level));
      VORN_TRY(h, eval(b->hz));
      VORN_TRY(q, eval(b->q));
      VORN_TRY(d, eval(b->decay));
      return vorn_dsp::piano::NoiseBand{l, h, q, d};
    };
    VORN_TRY(hammer, burst_of(mechanics->hammer));
    p.hammer = hammer;
    if (mechanics->damper) {
      VORN_TRY(d, eval(*mechanics->damper));
      p.damper = d;
    }
    VORN_TRY(damper_noise, burst_of(mechanics->damper_noise));
    p.damper_noise = damper_noise;
    if (mechanics->width) {
      VORN_TRY(w, eval(*mechanics->width));
      p.width = w;
    }
    if (mechanics->pan) {
      VORN_TRY(pan_value, eval(*mechanics->pan));
      p.pan = pan_value;
    }
    p.align = mechanics->align;
    // Saturating: a plain cast of the scaled uniform is not trusted.
    p.seed = vorn_base::to_u32(std::clamp(uniform(6) * 4294967295.0, 0.0, 4294967295.0));
  }
  VORN_TRY(level_value, eval(level));
  VORN_TRY(shelf_gain, eval(shelf_gain_db));
  VORN_TRY(q_value, eval(q));
  VORN_TRY(shelf_hz, eval(shelf_frequency));
  VORN_TRY(shelf_q_value, eval(shelf_q));
  p.attack = attack;
  p.level = level_value;
  p.release = release_value;
  p.cutoff = cut;
  p.shelf_gain_db = shelf_gain;
  p.speed = speed;
  p.lowpass_q = q_value;
  p.shelf_hz = shelf_hz;
  p.shelf_q = shelf_q_value;
  p.offset = start_offset;
  return p;
}

// Prices the most expensive note the plan can play, in hundredths. One layer costs 119 + 151 = 270
// and two cost 389; with both filters and mechanics, two layers reach 393. The text gives unit
// prices and does not change with the plan.
Cost Plan::cost() const {
  bool two = false;
  if (const auto* zones = std::get_if<Zones>(&recordings)) {
    // Two file zones can sound together only if they share a key, so one overlapping pair is
    // enough to charge for two layers. The test on two ends both loops at the first pair found.
    if (zones->blend) {
      for (std::size_t i = 0; i < zones->zones.size() && !two; ++i) {
        for (std::size_t j = 0; j < i && !two; ++j) {
          const auto& a = zones->zones[i].keys;
          const auto& b = zones->zones[j].keys;
          two = a.first <= b.second && b.first <= a.second;
        }
      }
    }
  } else {
    const Set& set = std::get<Set>(recordings);
    two = set.blend && set.velocities.size() > 1;
  }
  std::uint32_t total = (two ? 2 * 119 : 119) + 151;
  if (has_lowpass) total += 1;
  if (has_low_shelf) total += 1;
  if (mechanics) total += 2;
  return Cost{total, "sample layer " + price(119) + ", stereo filter " + price(1) + ", envelope " + price(151)};
}

}  // namespace vorn_instrument::compile::sampled
