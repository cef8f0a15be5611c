/*
 * Compiles the modal family of voices and turns the result into a sounding profile for one note.
 * Compiling reads the sources, then the chain, envelope and ending into a Plan whose numeric
 * members are mostly indices into the instrument's parameter table, not values. Evaluation looks
 * each index up for a given note, control setting and sample rate, and writes the numbers into an
 * engine profile. Both halves stop at the first error. Strict evaluation reports faults that
 * lenient evaluation repairs, so one path serves both checking a definition and playing it.
 */
#include "instrument/src/compile/modal.h"

#include <cmath>
#include <limits>

#include "base/src/pitch.h"
#include "base/src/saturate.h"
#include "instrument/src/compile/instrument.h"
#include "base/src/result.h"

// Reads one step of a compile; the first error returns at once.
// One evaluation of a note; the first error returns at once.
namespace vorn_instrument::compile::modal {
namespace {

using R = Range;

// The shared upper bound for members with no tighter limit of their own, among them envelope
// times, vibrato rates, detune and stiffness.
constexpr double big = 1000000.0;

// A required numeric member.
Result<std::size_t> required(Compiler& c, const Obj& o, std::string_view key, double lo, double hi) {
  VORN_TRY(member, o.req(key));
  return c.param(member, note_inputs, R::fixed(lo, hi));
}

// Yields a parameter index even when the member is absent, with the fallback standing in for it,
// so evaluation reads optional and required members in the same way and needs no presence test.
Result<std::size_t> optional_num(Compiler& c, const Obj& o, std::string_view key, double lo, double hi,
                                 double fallback) {
  return c.opt_param(o, key, note_inputs, fallback, R::fixed(lo, hi));
}

// A count rounded half away from zero, saturating (never a plain cast).
std::uint64_t count_of(double value) noexcept { return vorn_base::to_u64(std::round(value)); }

// The final return stands for the plain word "sine", the one accepted choice not tested above it.
// A word added to the list needs its own test, or it would silently become a sine.
Result<Waveform> waveform_of(json::Node node) {
  VORN_TRY(word, node.choice({"sine", "sine_table", "sawtooth", "triangle", "square"}));
  if (word == "sine_table") return Waveform::SineTable;
  if (word == "sawtooth") return Waveform::Sawtooth;
  if (word == "triangle") return Waveform::Triangle;
  if (word == "square") return Waveform::Square;
  return Waveform::Sine;
}

// An optional group of two or three members: absent, each member becomes a
// constant whose path is the source's type word.
Result<std::array<std::size_t, 3>> group(Compiler& c, const Obj& source, std::string_view key, std::string_view word,
                                         std::initializer_list<std::string_view> members,
                                         std::initializer_list<bool> needed, std::array<double, 3> lo,
                                         std::array<double, 3> hi, std::array<double, 3> fallback) {
  // The result always has three slots. For a two-member group the third stays 0, which is not a
  // marker for "none" but could pass for a real parameter index, so callers must read only as many
  // slots as they named members.
  std::array<std::size_t, 3> out{};
  const std::size_t n = members.size();
  const auto member = source.get(key);
  if (!member) {
    // The fallbacks apply as a set when the whole group is missing. An absent noise group, for
    // example, gives level 0 and hz 1000: silent, yet with a frequency inside its 10 to 20000
    // range.
    for (std::size_t i = 0; i < n; ++i) out[i] = c.constant(std::string(word), R::fixed(lo[i], hi[i]), fallback[i]);
    return out;
  }
  VORN_TRY(obj, member->node().object(members));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view name = members.begin()[i];
    // Once the group is present, a needed member can no longer fall back. A vibrato with rate and
    // depth but no delay compiles with delay 0, while one without depth is an error.
    if (needed.begin()[i]) {
      VORN_TRY(p, required(c, obj, name, lo[i], hi[i]));
      out[i] = p;
    } else {
      VORN_TRY(p, optional_num(c, obj, name, lo[i], hi[i], fallback[i]));
      out[i] = p;
    }
  }
  return out;
}

// All four stages must be written out; there are no defaults. The plan receives them in the order
// attack, decay, sustain, release, and sustain is a level from 0 to 1 while the others go up to
// the shared bound.
Result<EnvelopePlan> envelope(Compiler& c, const Obj& block, std::string_view key) {
  VORN_TRY(member, block.req(key));
  VORN_TRY(obj, member.node().object({"attack", "decay", "sustain", "release"}));
  VORN_TRY(attack, required(c, obj, "attack", 0, big));
  VORN_TRY(decay, required(c, obj, "decay", 0, big));
  VORN_TRY(sustain, required(c, obj, "sustain", 0, 1));
  VORN_TRY(release, required(c, obj, "release", 0, big));
  return EnvelopePlan{attack, decay, sustain, release};
}

// Reads a plucked or bowed bank of partials. Every member ends up as a parameter index except the
// excitation, which is settled here as a flag, and the pickup, which may stay unset.
// StringPlan::evaluate later reads the same fields back for each note.
Result<StringPlan> partials_source(Compiler& c, const Obj& s) {
  constexpr std::string_view w = "partials";
  StringPlan p;
  VORN_TRY(excitation_member, s.req("excitation"));
  VORN_TRY(excitation, excitation_member.node().choice({"pluck", "bow"}));
  p.bow = excitation == "bow";
  VORN_TRY(loss, group(c, s, "loss", w, {"b1", "b3"}, {true, true}, {0, 0, 0}, {big, big, 0}, {0, 0, 0}));
  p.loss_b1 = loss[0];
  p.loss_b3 = loss[1];
  VORN_TRY(release, group(c, s, "release", w, {"b1", "b3"}, {true, true}, {0, 0, 0}, {big, big, 0}, {0, 0, 0}));
  p.release_b1 = release[0];
  p.release_b3 = release[1];
  if (const auto body = s.get("body")) {
    VORN_TRY(entries, body->node().array());
    // The size is checked before any entry is compiled, because evaluation copies the resonances
    // into a fixed table and stops at max_body entries.
    if (entries.size() > max_body) {
      return std::unexpected(body->node().error(ErrorKind::Range, "at most 8 body resonances"));
    }
    for (const auto& entry : entries) {
      VORN_TRY(obj, entry.node().object({"hz", "q", "gain"}));
      VORN_TRY(hz, required(c, obj, "hz", 10, 20000));
      VORN_TRY(q, required(c, obj, "q", 0.1, 200));
      VORN_TRY(gain, required(c, obj, "gain", 0, 4));
      // The triple is stored as hz, q, gain, and StringPlan::evaluate reads it back by position,
      // so the order here and there must agree.
      p.body.push_back({hz, q, gain});
    }
  }
  VORN_TRY(vibrato, group(c, s, "vibrato", w, {"rate", "depth", "delay"}, {true, true, false}, {0, 0, 0}, {big, big, big},
                      {0, 0, 0}));
  p.vibrato_rate = vibrato[0];
  p.vibrato_depth = vibrato[1];
  p.vibrato_delay = vibrato[2];
  VORN_TRY(noise, group(c, s, "noise", w, {"level", "hz"}, {true, true}, {0, 10, 0}, {4, 20000, 0}, {0, 1000, 0}));
  p.noise_level = noise[0];
  p.noise_hz = noise[1];
  VORN_TRY(glide, group(c, s, "glide", w, {"cents", "time"}, {true, true}, {0, 0, 0}, {big, big, 0}, {0, 0, 0}));
  p.glide_cents = glide[0];
  p.glide_time = glide[1];
  VORN_TRY(fret, group(c, s, "fret", w, {"level", "hz"}, {true, true}, {0, 10, 0}, {100, 20000, 0}, {0, 3000, 0}));
  p.fret_level = fret[0];
  p.fret_hz = fret[1];
  VORN_TRY(position, required(c, s, "position", 0, 0.5));
  p.position = position;
  // One field serves both excitations: for a bow it holds the attack, from 0 to 10, and for a
  // pluck the width, from 0 to 0.5. The bow flag tells evaluation which meaning applies, so the
  // two must be set together.
  if (p.bow) {
    VORN_TRY(attack, optional_num(c, s, "attack", 0, 10, 0));
    p.width_or_attack = attack;
  } else {
    VORN_TRY(width, optional_num(c, s, "width", 0, 0.5, 0));
    p.width_or_attack = width;
  }
  VORN_TRY(partials, required(c, s, "partials", 1, 128));
  p.partials = partials;
  VORN_TRY(level, required(c, s, "level", 0, 4));
  p.level = level;
  VORN_TRY(stiffness, optional_num(c, s, "stiffness", 0, big, 0));
  p.stiffness = stiffness;
  // Left unset when absent instead of being given a fallback, so that evaluation leaves the
  // profile's own default for the pickup in place.
  if (const auto pickup = s.get("pickup")) {
    VORN_TRY(param, c.param(*pickup, note_inputs, R::fixed(0, 0.5)));
    p.pickup = param;
  }
  VORN_TRY(players, optional_num(c, s, "players", 1, 4, 1));
  p.players = players;
  VORN_TRY(detune, optional_num(c, s, "detune", 0, big, 0));
  p.detune = detune;
  VORN_TRY(stagger, optional_num(c, s, "stagger", 0, big, 0));
  p.stagger = stagger;
  VORN_TRY(onset, optional_num(c, s, "onset", 0, 10, 0));
  p.onset = onset;
  return p;
}

Result<BowedPlan> bowed_source(Compiler& c, const Obj& s) {
  BowedPlan p;
  VORN_TRY(vibrato, group(c, s, "vibrato", "bowed", {"rate", "depth", "delay"}, {true, true, false}, {0, 0, 0},
                      {big, big, big}, {0, 0, 0}));
  p.vibrato_rate = vibrato[0];
  p.vibrato_depth = vibrato[1];
  p.vibrato_delay = vibrato[2];
  // One row per member: where its index goes, its key, its range and its fallback. An empty
  // fallback makes the member required, so position, pressure and speed must be given, while
  // brightness falls back to 16.
  struct Field {
    std::size_t* into;
    std::string_view key;
    double lo, hi;
    std::optional<double> fallback;  // none: required
  };
  const Field fields[] = {
      {&p.players, "players", 1, 4, 1},         {&p.position, "position", 0.01, 0.45, {}},
      {&p.pressure, "pressure", 0, 1, {}},      {&p.speed, "speed", 0.001, 5, {}},
      {&p.attack, "attack", 0, 10, 0.05},       {&p.bite, "bite", 1, 10, 1},
      {&p.settle, "settle", 0, big, 0},         {&p.release, "release", 0, 10, 0.1},
      {&p.detune, "detune", 0, big, 0},         {&p.stagger, "stagger", 0, big, 0},
      {&p.noise, "noise", 0, 1, 0},             {&p.brightness, "brightness", 0.5, 1000, 16},
      {&p.loss, "loss", 0, 0.49, 0.02},         {&p.body, "body", 0.05, 4, 1},
      {&p.bow_change, "bow_change", 0, big, 0}, {&p.width, "width", 0, 0.2, 0},
  };
  // Members are read in table order, so the first faulty row is the one reported. The pointers aim
  // into the local plan, which is why the table is used up before the plan is returned.
  for (const Field& f : fields) {
    VORN_TRY(param, f.fallback ? optional_num(c, s, f.key, f.lo, f.hi, *f.fallback) : required(c, s, f.key, f.lo, f.hi));
    *f.into = param;
  }
  // Position in this list sets the bit: speed is 1, pressure 2 and position 4. Reordering the
  // words changes the meaning of the mask for whatever reads it.
  static constexpr std::string_view live_names[] = {"speed", "pressure", "position"};
  VORN_TRY(live, live_mask(s, live_names));
  p.live = live;
  VORN_TRY(level, required(c, s, "level", 0, 4));
  p.level = level;
  return p;
}

// Compiles the ladder block: two full envelopes, the filter settings, a glide and a mono switch.
// Mono is an ordinary number from 0 to 1, so it may depend on the note, and only
// LadderPlan::evaluate turns it into a yes or no.
Result<LadderPlan> ladder_plan(Compiler& c, const Obj& b) {
  LadderPlan p;
  VORN_TRY(filter_env, envelope(c, b, "filter_env"));
  p.filter_env = filter_env;
  VORN_TRY(amp_env, envelope(c, b, "amp_env"));
  p.amp_env = amp_env;
  VORN_TRY(cutoff, required(c, b, "cutoff", 5, 40000));
  p.cutoff = cutoff;
  VORN_TRY(env_octaves, optional_num(c, b, "env_octaves", -10, 10, 0));
  p.env_octaves = env_octaves;
  VORN_TRY(resonance, optional_num(c, b, "resonance", 0, 4.5, 0));
  p.resonance = resonance;
  VORN_TRY(drive, optional_num(c, b, "drive", 0.05, 20, 1));
  p.drive = drive;
  VORN_TRY(output, optional_num(c, b, "output", 0, 16, 1));
  p.output = output;
  VORN_TRY(glide, optional_num(c, b, "glide", 0, big, 0));
  p.glide = glide;
  VORN_TRY(mono, optional_num(c, b, "mono", 0, 1, 0));
  p.mono = mono;
  // As in the bowed source, list position sets the bit. Naming cutoff and drive, for example,
  // gives 1 + 8 = 9.
  static constexpr std::string_view live_names[] = {"cutoff", "env_octaves", "resonance", "drive", "output"};
  VORN_TRY(live, live_mask(b, live_names));
  p.live = live;
  return p;
}

// Appends one modal source to the plan. Sources share a single list of modes, so each one records
// the range it added, while knock and drift belong to the voice as a whole and may come from one
// source only.
Result<void> modal_source(Compiler& c, const Obj& s, Plan& plan) {
  if (const auto knock = s.get("knock")) {
    if (plan.knock) {
      return std::unexpected(knock->node().error(ErrorKind::Unsupported, "one knock for the voice (on one source)"));
    }
    VORN_TRY(obj, knock->node().object({"level", "hz", "decay"}));
    VORN_TRY(level, required(c, obj, "level", 0, 4));
    VORN_TRY(hz, required(c, obj, "hz", 10, 20000));
    VORN_TRY(decay, required(c, obj, "decay", 0, 10));
    plan.knock = std::array<std::size_t, 3>{level, hz, decay};
  }
  if (const auto drift = s.get("drift")) {
    if (plan.drift) {
      return std::unexpected(drift->node().error(ErrorKind::Unsupported, "one drift for the voice (on one source)"));
    }
    VORN_TRY(obj, drift->node().object({"cents", "rate"}));
    VORN_TRY(cents, required(c, obj, "cents", 0, 50));
    VORN_TRY(rate, required(c, obj, "rate", 0.01, 5));
    plan.drift = std::array<std::size_t, 2>{cents, rate};
  }
  // The source's waveform is only a default: each mode starts from it and may name its own further
  // down.
  Waveform waveform = Waveform::Sine;
  if (const auto member = s.get("waveform")) {
    VORN_TRY(w, waveform_of(*member));
    waveform = w;
  }
  std::optional<DropAbove> drop;
  if (const auto member = s.get("drop_above")) {
    // The limit is kept as a fraction of the sample rate, not as a frequency, because the rate is
    // known only when a note is evaluated. Words for the limit itself default to keeping a mode
    // that falls exactly on it.
    VORN_TRY(obj, member->node().object({"fraction_of_sr", "at_limit"}));
    VORN_TRY(fraction_member, obj.req("fraction_of_sr"));
    VORN_TRY(fraction, number_in(fraction_member, 0.01, 0.5));
    bool drop_at_limit = false;
    if (const auto at_limit = obj.get("at_limit")) {
      VORN_TRY(word, at_limit->node().choice({"keep", "drop"}));
      drop_at_limit = word == "drop";
    }
    drop = DropAbove{fraction, drop_at_limit};
  }
  bool reject = false;
  if (const auto member = s.get("if_empty")) {
    VORN_TRY(word, member->node().choice({"silent", "reject"}));
    reject = word == "reject";
  }
  VORN_TRY(modes_member, s.req("modes"));
  VORN_TRY(modes, modes_member.node().array());
  // An empty list is refused here, so the range recorded for a source always covers at least one
  // mode.
  if (modes.empty()) {
    return std::unexpected(modes_member.node().error(ErrorKind::Range, "a modal source needs at least one mode"));
  }
  // Taken before any mode is added: it marks where this source begins in the shared list, and the
  // count stored at the end is measured from it.
  const std::size_t first = plan.modes.size();
  for (const auto& element : modes) {
    // The slots are counted across all modal sources, so a later source can run out because of an
    // earlier one. Testing before the push keeps the list within the fixed number of slots
    // evaluation fills.
    if (plan.modes.size() == max_modes) {
      return std::unexpected(element.node().error(
          ErrorKind::TooManyModes, "mode " + std::to_string(plan.modes.size() + 1) + " exceeds the voice's " +
                                       std::to_string(max_modes) + " source slots (all sources together)"));
    }
    VORN_TRY(m, element.node().object({"ratio", "level", "attack", "decay", "detune", "phase", "start", "tube", "waveform"}));
    ModePlan mode;
    VORN_TRY(tube, optional_num(c, m, "tube", 0, 1, 0));
    mode.tube = tube;
    VORN_TRY(ratio, required(c, m, "ratio", 1e-6, 64));
    mode.ratio = ratio;
    VORN_TRY(level, required(c, m, "level", -4, 4));
    mode.level = level;
    VORN_TRY(phase, optional_num(c, m, "phase", 0, 1, 0));
    mode.phase = phase;
    if (const auto start = m.get("start")) {
      VORN_TRY(word, start->node().choice({"onset", "release"}));
      mode.at_release = word == "release";
    }
    VORN_TRY(attack, optional_num(c, m, "attack", 0, 10, 0));
    mode.attack = attack;
    // A missing decay and an explicit null mean the same thing: the mode has no decay parameter
    // and evaluation gives it an infinite decay. A number must lie between 0.001 and 120.
    if (const auto decay = m.get("decay"); decay && !vorn_base::json::is_null(decay->value())) {
      VORN_TRY(param, c.param(*decay, note_inputs, R::fixed(0.001, 120)));
      mode.decay = param;
    }
    VORN_TRY(detune, optional_num(c, m, "detune", -2400, 2400, 0));
    mode.detune = detune;
    mode.waveform = waveform;
    if (const auto member = m.get("waveform")) {
      VORN_TRY(w, waveform_of(*member));
      mode.waveform = w;
    }
    // The source's limit is copied into each of its modes, so evaluation can judge a mode without
    // knowing its source.
    mode.drop_above = drop;
    plan.modes.push_back(mode);
  }
  plan.sources.push_back(SourceModes{first, plan.modes.size() - first, reject});
  return {};
}

// Reads the processing blocks and enforces their order with four flags: an optional ladder, one
// lowpass, an optional tremolo, then an optional pan. The flags record what has been seen, so a
// repeated or misplaced block is refused where it stands.
Result<void> chain(Compiler& c, const Obj& voice, Plan& plan) {
  VORN_TRY(chain_member, voice.req("chain"));
  VORN_TRY(blocks, chain_member.node().array());
  bool lowpass = false, tremolo = false, pan = false, ladder = false;
  for (const auto& element : blocks) {
    VORN_TRY(block, element.node().map());
    VORN_TRY(type, block.req("type"));
    auto word = type.node().choice({"lowpass", "tremolo", "pan", "ladder"});
    if (!word) return std::unexpected(unsupported_choice(word.error(), "a modal voice compiles lowpass, tremolo and pan"));
    const auto refuse = [&](const char* message) {
      return std::unexpected(element.node().error(ErrorKind::Unsupported, message));
    };
    if (*word == "ladder") {
      // Any earlier block rules the ladder out, which covers both a second ladder and one that is
      // not first.
      if (ladder || lowpass || tremolo || pan) return refuse("the voice has one ladder, first in its chain");
      VORN_TRY(obj, element.node().object({"type", "cutoff", "env_octaves", "resonance", "drive", "output", "filter_env",
                                       "amp_env", "glide", "mono", "live"}));
      VORN_TRY(p, ladder_plan(c, obj));
      plan.ladder = std::move(p);
      ladder = true;
    } else if (*word == "lowpass") {
      if (lowpass || tremolo || pan) return refuse("the voice has one lowpass, before any tremolo and pan");
      VORN_TRY(obj, element.node().object({"type", "cutoff", "q", "sweep", "string_loss"}));
      if (const auto loss = obj.get("string_loss")) {
        VORN_TRY(param, c.param(*loss, note_inputs, R::fixed(0, 1e-6)));
        plan.string_loss = param;
      }
      // Looked up before the cutoff because it decides the cutoff's range. With a sweep the bounds
      // are fixed at 10 to 24000; without one the upper bound follows the sample rate.
      const auto sweep = obj.get("sweep");
      VORN_TRY(cutoff_member, obj.req("cutoff"));
      VORN_TRY(cutoff, c.param(cutoff_member, note_inputs, sweep ? R::fixed(10, 24000) : R::hz10_to_nyquist()));
      plan.cutoff = cutoff;
      VORN_TRY(q, optional_num(c, obj, "q", 0.0001, 40, 0.707));
      plan.q = q;
      if (sweep) {
        VORN_TRY(s, sweep->node().object({"from", "to", "duration"}));
        // Both ends may refer to the cutoff, an input other members do not get, and default to it.
        // With cutoff 800, from 3000 and no to, the sweep runs from 3000 down to 800.
        VORN_TRY(from, c.opt_param_expr(s, "from", note_inputs | cutoff_input, "cutoff"));
        VORN_TRY(to, c.opt_param_expr(s, "to", note_inputs | cutoff_input, "cutoff"));
        VORN_TRY(duration, required(c, s, "duration", 0.001, 30));
        plan.sweep = std::array<std::size_t, 3>{from, to, duration};
      }
      lowpass = true;
    } else if (*word == "tremolo") {
      if (!lowpass || tremolo || pan) return refuse("the voice has one tremolo, after the lowpass and before any pan");
      VORN_TRY(obj, element.node().object({"type", "rate", "base", "depth"}));
      VORN_TRY(rate, required(c, obj, "rate", 0.01, 40));
      VORN_TRY(base, required(c, obj, "base", 0, 4));
      VORN_TRY(depth, required(c, obj, "depth", 0, 4));
      plan.tremolo = std::array<std::size_t, 3>{rate, base, depth};
      tremolo = true;
    } else {
      if (pan) return refuse("the voice has one pan");
      VORN_TRY(obj, element.node().object({"type", "position"}));
      VORN_TRY(position, required(c, obj, "position", -1, 1));
      plan.pan = position;
      pan = true;
    }
  }
  // Evaluation reads the cutoff and q of every plan without a presence test, and only the lowpass
  // block sets them, so a chain without one cannot be accepted.
  if (!lowpass) {
    return std::unexpected(chain_member.node().error(ErrorKind::Unsupported, "a modal voice requires one lowpass in the chain"));
  }
  return {};
}

}  // namespace

// The engine's number for each waveform. 255 goes to the plain sine, the one waveform
// reads_wave_bank does not count as needing the tables; the codes 0 to 3 belong to the others,
// including the sine read from a table.
std::uint8_t waveform_code(Waveform waveform) noexcept {
  switch (waveform) {
    case Waveform::Sine: return 255;
    case Waveform::SineTable: return 0;
    case Waveform::Square: return 1;
    case Waveform::Sawtooth: return 2;
    case Waveform::Triangle: return 3;
  }
  return 255;
}

// Turns the optional "live" list into a bit mask in which bit i stands for allowed[i]. No list
// gives 0, and a word listed twice sets the same bit again without harm.
Result<std::uint8_t> live_mask(const Obj& object, json::Words allowed) {
  const auto member = object.get("live");
  if (!member) return std::uint8_t{0};
  VORN_TRY(list, member->node().array());
  std::uint8_t mask = 0;
  for (const auto& element : list) {
    VORN_TRY(word, element.node().choice(allowed));
    // The mask has eight bits, so a word at index 8 or beyond would set none of them. Callers must
    // keep their lists to eight words.
    for (std::size_t i = 0; i < allowed.size() && i < 8; ++i) {
      if (allowed[i] == word) mask = static_cast<std::uint8_t>(mask | (1u << i));
    }
  }
  return mask;
}

// Builds the plan for a whole voice. Modal sources may repeat and add up, but there is room for
// one partials or one bowed source, never both, since each fills a single optional field. Either
// of them may stand beside modal sources.
Result<Plan> plan(Compiler& c, const Obj& voice) {
  Plan plan;
  VORN_TRY(sources_member, voice.req("sources"));
  VORN_TRY(sources, sources_member.node().array());
  for (const auto& element : sources) {
    VORN_TRY(source, element.node().map());
    VORN_TRY(type, source.req("type"));
    auto word = type.node().choice({"modal", "partials", "bowed"});
    if (!word) {
      return std::unexpected(unsupported_choice(word.error(), "a modal voice compiles modal, partials and bowed sources"));
    }
    if (*word == "partials") {
      if (plan.bowed) return std::unexpected(element.node().error(ErrorKind::Unsupported, "one partials or bowed source per voice"));
      if (plan.partials) return std::unexpected(element.node().error(ErrorKind::Unsupported, "one partials source per voice"));
      VORN_TRY(obj, element.node().object({"type", "excitation", "position", "width", "attack", "partials", "level",
                                       "stiffness", "loss", "release", "pickup", "body", "players", "detune",
                                       "stagger", "vibrato", "noise", "glide", "onset", "fret"}));
      VORN_TRY(p, partials_source(c, obj));
      plan.partials = std::move(p);
    } else if (*word == "bowed") {
      if (plan.bowed || plan.partials) {
        return std::unexpected(element.node().error(ErrorKind::Unsupported, "one partials or bowed source per voice"));
      }
      VORN_TRY(obj, element.node().object({"type", "players", "position", "pressure", "speed", "attack", "bite", "settle",
                                       "release", "vibrato", "detune", "stagger", "noise", "brightness", "loss", "body",
                                       "bow_change", "level", "width", "live"}));
      VORN_TRY(p, bowed_source(c, obj));
      plan.bowed = std::move(p);
    } else {
      VORN_TRY(obj, element.node().object({"type", "waveform", "drop_above", "if_empty", "modes", "drift", "knock"}));
      if (auto read = modal_source(c, obj, plan); !read) return std::unexpected(std::move(read.error()));
    }
  }
  // Runs after the sources, so a fault in a source is reported ahead of one in the chain, the
  // envelope or the ending.
  if (auto done = chain(c, voice, plan); !done) return std::unexpected(std::move(done.error()));
  VORN_TRY(envelope_level, linear_envelope(c, voice));
  plan.envelope = envelope_level;
  if (const auto ends = voice.get("ends")) {
    auto word = ends->node().choice({"release", "max_length"});
    if (!word) return std::unexpected(unsupported_choice(word.error(), "a modal voice ends by release or max_length"));
    plan.ends_at_max_length = *word == "max_length";
  }
  VORN_TRY(start, parameter_start(voice, true));
  plan.parameter_start = start;
  return plan;
}

// Looks up every index for the note and narrows the results to the engine's floats. The lookups
// come first and most assignments after, and a failed lookup returns its error in place of a
// half-filled profile.
std::expected<vorn_dsp::partials::Profile, EvalError> StringPlan::evaluate(const Note& note) const noexcept {
  vorn_dsp::partials::Profile p;
  p.body_count = body.size();
  for (std::size_t i = 0; i < body.size() && i < max_body; ++i) {
    VORN_TRY(hz, note(body[i][0]));
    VORN_TRY(q, note(body[i][1]));
    VORN_TRY(gain, note(body[i][2]));
    p.body[i] = {static_cast<float>(hz), static_cast<float>(q), static_cast<float>(gain)};
  }
  VORN_TRY(position_v, note(position));
  VORN_TRY(width_v, note(width_or_attack));
  VORN_TRY(partials_v, note(partials));
  VORN_TRY(level_v, note(level));
  VORN_TRY(stiffness_v, note(stiffness));
  VORN_TRY(loss_b1_v, note(loss_b1));
  VORN_TRY(loss_b3_v, note(loss_b3));
  VORN_TRY(release_b1_v, note(release_b1));
  VORN_TRY(release_b3_v, note(release_b3));
  if (pickup) {
    VORN_TRY(pickup_v, note(*pickup));
    p.pickup = static_cast<float>(pickup_v);
  }
  VORN_TRY(players_v, note(players));
  VORN_TRY(detune_v, note(detune));
  VORN_TRY(stagger_v, note(stagger));
  VORN_TRY(vib_rate, note(vibrato_rate));
  VORN_TRY(vib_depth, note(vibrato_depth));
  VORN_TRY(vib_delay, note(vibrato_delay));
  VORN_TRY(noise_level_v, note(noise_level));
  VORN_TRY(noise_hz_v, note(noise_hz));
  VORN_TRY(glide_cents_v, note(glide_cents));
  VORN_TRY(glide_time_v, note(glide_time));
  VORN_TRY(onset_v, note(onset));
  VORN_TRY(fret_level_v, note(fret_level));
  VORN_TRY(fret_hz_v, note(fret_hz));
  p.position = static_cast<float>(position_v);
  // The shared width-or-attack value gets its meaning here: an attack for a bow, a width for a
  // pluck.
  p.excitation = bow ? vorn_dsp::partials::Excitation::bow(static_cast<float>(width_v))
                     : vorn_dsp::partials::Excitation::pluck(static_cast<float>(width_v));
  // Counts come from expressions and need not be whole, so they are rounded: 12.5 becomes 13
  // partials and 12.4 becomes 12.
  p.partials = count_of(partials_v);
  p.level = static_cast<float>(level_v);
  p.stiffness = static_cast<float>(stiffness_v);
  p.loss = {static_cast<float>(loss_b1_v), static_cast<float>(loss_b3_v)};
  p.release = {static_cast<float>(release_b1_v), static_cast<float>(release_b3_v)};
  p.players = count_of(players_v);
  p.detune = static_cast<float>(detune_v);
  p.stagger = static_cast<float>(stagger_v);
  p.vibrato_rate = static_cast<float>(vib_rate);
  p.vibrato_depth = static_cast<float>(vib_depth);
  p.vibrato_delay = static_cast<float>(vib_delay);
  p.noise_level = static_cast<float>(noise_level_v);
  p.noise_hz = static_cast<float>(noise_hz_v);
  p.glide_cents = static_cast<float>(glide_cents_v);
  p.glide_time = static_cast<float>(glide_time_v);
  p.onset = static_cast<float>(onset_v);
  p.fret_level = static_cast<float>(fret_level_v);
  p.fret_hz = static_cast<float>(fret_hz_v);
  return p;
}

std::expected<vorn_dsp::bowed::Profile, EvalError> BowedPlan::evaluate(const Note& note) const noexcept {
  vorn_dsp::bowed::Profile p;
  VORN_TRY(players_v, note(players));
  p.players = count_of(players_v);
  // The two arrays are paired by position: entry i of the plan's indices fills entry i of the
  // profile's fields. A field added or moved in one must be added or moved at the same place in
  // the other, or values land in the wrong fields without an error.
  float* const into[] = {&p.position, &p.pressure, &p.speed, &p.attack, &p.bite, &p.settle, &p.release,
                         &p.rate, &p.depth, &p.delay, &p.detune, &p.stagger, &p.noise, &p.brightness,
                         &p.loss, &p.body, &p.width, &p.bow_change, &p.level};
  const std::size_t from[] = {position, pressure, speed, attack, bite, settle, release,
                              vibrato_rate, vibrato_depth, vibrato_delay, detune, stagger, noise, brightness,
                              loss, body, width, bow_change, level};
  for (std::size_t i = 0; i < std::size(from); ++i) {
    VORN_TRY(v, note(from[i]));
    *into[i] = static_cast<float>(v);
  }
  return p;
}

// Fills the ladder settings through two arrays paired by position, as the bowed plan does, and
// hands the mono choice back separately because it is not part of the settings.
std::expected<vorn_dsp::synth::Settings, EvalError> LadderPlan::evaluate(const Note& note,
                                                                     bool& plays_mono) const noexcept {
  vorn_dsp::synth::Settings p;
  float* const into[] = {&p.cutoff, &p.octaves, &p.resonance, &p.drive, &p.output,
                         &p.filter_attack, &p.filter_decay, &p.filter_sustain, &p.filter_release,
                         &p.amp_attack, &p.amp_decay, &p.amp_sustain, &p.amp_release, &p.glide};
  const std::size_t from[] = {cutoff, env_octaves, resonance, drive, output,
                              filter_env.attack, filter_env.decay, filter_env.sustain, filter_env.release,
                              amp_env.attack, amp_env.decay, amp_env.sustain, amp_env.release, glide};
  for (std::size_t i = 0; i < std::size(from); ++i) {
    VORN_TRY(v, note(from[i]));
    *into[i] = static_cast<float>(v);
  }
  VORN_TRY(mono_v, note(mono));
  // The threshold is strict: 0.5 still plays polyphonic, 0.51 plays mono.
  plays_mono = mono_v > 0.5;
  return p;
}

// Builds the result in place and lets evaluate_into fill it, so the large profile is not made once
// and then copied. On failure the partly written profile is replaced by the error. It passes no
// mono pointer, so a caller who needs that answer must use evaluate_into.
std::expected<vorn_dsp::instrument::InstrumentProfile, EvalError> Plan::evaluate(
    const CompiledInstrument& instrument, const vorn_dsp::VoiceParams& params, const ControlValues& controls,
    bool strict, double rate) const noexcept {
  std::expected<vorn_dsp::instrument::InstrumentProfile, EvalError> out{std::in_place};
  if (auto done = evaluate_into(*out, instrument, params, controls, strict, rate); !done) {
    out = std::unexpected(done.error());
  }
  return out;
}

// Evaluates the whole plan for one note into a profile the caller owns. After an error past the
// input checks the profile may be partly filled and must not be used. The mono flag is written
// only when the voice has a ladder and a pointer was given, so the caller must set it beforehand.
std::expected<void, EvalError> Plan::evaluate_into(vorn_dsp::instrument::InstrumentProfile& out,
                                                   const CompiledInstrument& instrument,
                                                   const vorn_dsp::VoiceParams& params,
                                                   const ControlValues& controls, bool strict, double rate,
                                                   bool* mono) const noexcept {
  namespace di = vorn_dsp::instrument;
  if (!(std::isfinite(rate) && rate > 0.0)) return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidSampleRate));
  for (const double v : params.values()) {
    if (!std::isfinite(v)) return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidParameter));
  }
  const double hz = vorn_base::hz_of_note(params.note);
  // Checked apart from the parameters because a finite note number can still be so high that its
  // frequency overflows to infinity.
  if (!std::isfinite(hz)) return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidParameter));
  expr::Inputs inputs = instrument.note_env(params, controls, rate, hz);
  const Note note{instrument, instrument.params, inputs, strict, rate};

  out = di::InstrumentProfile{};
  VORN_TRY(level, note(envelope));
  VORN_TRY(attack, note(instrument.attack_seconds));
  VORN_TRY(release, note(instrument.release_seconds));
  out.peak = level;
  out.attack = attack;
  out.release = release;

  // Marks every slot beyond the plan's modes, so the end of the list can be told from the slots
  // themselves.
  for (std::size_t i = modes.size(); i < out.modes.size(); ++i) out.modes[i].release_mode = di::end_of_modes;
  for (std::size_t i = 0; i < modes.size() && i < max_modes; ++i) {
    const ModePlan& m = modes[i];
    di::ModeSpec& slot = out.modes[i];
    VORN_TRY(ratio, note(m.ratio));
    VORN_TRY(mode_attack, note(m.attack));
    double decay = std::numeric_limits<double>::infinity();
    if (m.decay) {
      VORN_TRY(d, note(*m.decay));
      decay = d;
      // Written as a negation so that a decay equal to the attack, or one that is not a number, is
      // caught too. Strict evaluation refuses it; lenient evaluation makes the decay just longer
      // than the attack, so attack 0.5 with decay 0.3 plays with decay 0.501.
      if (!(decay > mode_attack)) {
        if (strict) return std::unexpected(EvalError::check(*m.decay, "mode decay must be longer than its attack"));
        decay = mode_attack + 0.001;
      }
    }
    VORN_TRY(mode_level, note(m.level));
    VORN_TRY(detune, note(m.detune));
    VORN_TRY(phase, note(m.phase));
    VORN_TRY(tube, note(m.tube));
    slot = di::ModeSpec{ratio, mode_level, mode_attack, decay, detune, phase, static_cast<float>(tube),
                        waveform_code(m.waveform), static_cast<std::uint8_t>(m.at_release ? 1 : 0)};
    bool alive = true;
    if (m.drop_above) {
      // Compares the mode's frequency, without its detune, with the limit. At a rate of 48000 and
      // a fraction of 0.5 the limit is 24000: a mode at exactly 24000 stays under "keep" and goes
      // under "drop".
      const double limit = m.drop_above->fraction * rate;
      const double frequency = ratio * hz;
      alive = m.drop_above->drop_at_limit ? limit > frequency : limit >= frequency;
    }
    // Bit i always belongs to slot i. A dropped mode keeps its filled slot and only loses its bit,
    // so the indices of later modes do not shift.
    if (alive) out.mode_mask |= 1u << i;
  }
  // Only strict evaluation makes this check; a lenient one plays the voice as it is. A mode whose
  // ratio equals the first one's passes.
  if (strict && ends_at_max_length && modes.size() > 1) {
    for (std::size_t i = 1; i < modes.size(); ++i) {
      if (out.modes[i].ratio < out.modes[0].ratio) {
        return std::unexpected(EvalError::check(
            modes[0].ratio,
            "with ends: \"max_length\" the first mode must have the lowest ratio (the voice reports source end from it)"));
      }
    }
  }
  // A source marked to reject fails the note when every one of its modes was dropped, even if
  // other sources still sound. With modes 2 to 4 in the source, bits 2, 3 and 4 must not all be
  // clear.
  for (const SourceModes& s : sources) {
    if (!s.reject) continue;
    bool any = false;
    for (std::size_t i = s.first; i < s.first + s.count; ++i) any = any || (out.mode_mask >> i & 1u);
    if (!any) return std::unexpected(EvalError::inputs(vorn_dsp::Error::InvalidParameter));
  }
  VORN_TRY(cutoff_v, note(cutoff));
  VORN_TRY(q_v, note(q));
  out.lowpass_cutoff = cutoff_v;
  out.lowpass_q = q_v;
  if (sweep) {
    // Must come after the cutoff has been evaluated and before the two ends of the sweep are,
    // since their expressions may read the cutoff from this input.
    inputs[10] = cutoff_v;
    VORN_TRY(from, note((*sweep)[0]));
    VORN_TRY(to, note((*sweep)[1]));
    VORN_TRY(duration, note((*sweep)[2]));
    // With a sweep, the filter's static cutoff becomes the sweep's starting point, so the plain
    // cutoff reaches the profile only through the expressions for the two ends.
    out.lowpass_cutoff = static_cast<float>(from);
    out.cutoff_sweep = di::CutoffSweep{duration, q_v, static_cast<float>(from), static_cast<float>(to)};
  }
  if (tremolo) {
    VORN_TRY(rate_v, note((*tremolo)[0]));
    VORN_TRY(base, note((*tremolo)[1]));
    VORN_TRY(depth, note((*tremolo)[2]));
    out.tremolo = di::Tremolo{rate_v, base, depth};
  }
  if (pan) {
    VORN_TRY(position, note(*pan));
    out.pan = static_cast<float>(position);
  }
  if (string_loss) {
    VORN_TRY(loss, note(*string_loss));
    out.darkening = loss;
  }
  if (knock) {
    VORN_TRY(knock_level, note((*knock)[0]));
    VORN_TRY(knock_hz, note((*knock)[1]));
    VORN_TRY(knock_decay, note((*knock)[2]));
    out.onset_noise = di::OnsetNoise{static_cast<float>(knock_level), static_cast<float>(knock_hz),
                                     static_cast<float>(knock_decay)};
  }
  if (drift) {
    VORN_TRY(cents, note((*drift)[0]));
    VORN_TRY(drift_rate, note((*drift)[1]));
    out.drift = di::Drift{cents, drift_rate};
  }
  if (partials) {
    auto p = partials->evaluate(note);
    if (!p) return std::unexpected(p.error());
    out.partials = *p;
  }
  if (bowed) {
    auto p = bowed->evaluate(note);
    if (!p) return std::unexpected(p.error());
    out.bowed = *p;
  }
  if (ladder) {
    bool plays_mono = false;
    auto p = ladder->evaluate(note, plays_mono);
    if (!p) return std::unexpected(p.error());
    out.ladder = *p;
    if (mono) *mono = plays_mono;
  }
  out.max_length = ends_at_max_length;
  out.profile_anchor = parameter_start;
  // A pad of plain modes that never die away is silenced by its release
  // alone, and so is a partials bank, whose own release damping outlasts
  // the ramp; the ladder and bowed sources shape their own ends.
  out.release_curve = !bowed && !ladder && !ends_at_max_length && (partials || out.mode_mask != 0);
  for (std::size_t i = 0; i < modes.size() && i < max_modes; ++i) {
    // One sounding mode that dies away by itself, or that starts at the release, is enough to turn
    // the curve off. Dropped modes do not count: if the only decaying mode was dropped, the curve
    // stays as set above.
    if ((out.mode_mask >> i & 1u) && (std::isfinite(out.modes[i].decay) || out.modes[i].release_mode == 1)) {
      out.release_curve = false;
    }
  }
  return {};
}

// True as soon as one mode uses anything but the plain sine. The table sine counts as well, since
// it is read from a table.
bool Plan::reads_wave_bank() const noexcept {
  for (const ModePlan& m : modes) {
    if (m.waveform != Waveform::Sine) return true;
  }
  return false;
}

// Adds up the voice's cost in hundredths of the figures named in the basis text; 29 and 151 are
// the lowpass and the envelope. One sine mode with a decay gives 180 + 153 + 79 = 412, and one
// triangle mode without a decay gives 180 + 147 + 303 = 630.
Cost Plan::cost() const {
  std::uint32_t total = 29 + 151;
  // Charged once per voice however many modes read the tables; the cost of each table oscillator
  // is added in the loop.
  if (reads_wave_bank()) total += 147;
  for (const ModePlan& m : modes) {
    total += m.waveform == Waveform::Sine ? 153 : 303;
    if (m.decay) total += 79;
  }
  if (sweep) total += 305;
  if (tremolo) total += 46;
  return Cost{total,
              "sine oscillator 1.53, table oscillator 3.03, table voice 1.47, mode decay 0.79, lowpass 0.29, sweep "
              "3.05, tremolo 0.46, pan 0.00, envelope 1.51"};
}

}  // namespace vorn_instrument::compile::modal
