/*
 * Turns a voice definition into a Plan once, then turns that Plan into an engine profile for each
 * note. plan() reads the sources, then the chain, then the envelope, and stores mostly parameter
 * indexes instead of values. evaluate_into() resolves those indexes against one note's inputs and
 * fills the modes in the order drawbars, percussion, click, while contacts() adds key timing from
 * plain numbers and a per-note seed. Reading and evaluation stop at the first failure, so
 * reordering reads changes which error is reported.
 */
#include "instrument/src/compile/tonewheel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/saturate.h"
#include "base/src/seed.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/compile/voice_filters.h"
#include "base/src/result.h"

namespace vorn_instrument::compile::tonewheel {
namespace {

namespace di = vorn_dsp::instrument;

constexpr std::string_view order_message =
    "a tonewheel voice has one drawbars source, then an optional percussion, then an optional noise click";
constexpr std::array<std::string_view, 5> waveform_names = {"sine", "sine_table", "sawtooth", "triangle", "square"};
// Fractional parts of successive multiples of this step spread over 0 to 1 without clustering: 0,
// 0.618, 0.236, 0.854 and so on. contacts() uses it to give each drawbar its own delay from a few
// random draws.
constexpr double golden_step = 0.618033988749895;

double frac(double x) noexcept { return x - std::floor(x); }

// The result is the index of a compiled parameter, not its value. The plan keeps the index and
// evaluate_into() evaluates it for each note, which is how a field can depend on note inputs.
Result<std::size_t> required(Compiler& c, const Obj& object, std::string_view key, Range range) {
  VORN_TRY(member, object.req(key));
  return c.param(member, note_inputs, range);
}

// Reads a plain number fixed at compile time, not a per-note parameter. The fallback is returned
// without a range check, so callers must pass one that is already valid.
Result<double> opt_number(const Obj& object, std::string_view key, double lo, double hi, double fallback) {
  const auto member = object.get(key);
  if (!member) return fallback;
  return number_in(*member, lo, hi);
}

// An omitted waveform means table 0, the same as "sine_table"; only an explicit "sine" gives the
// empty value that selects the computed sine. The numbers are bank numbers and do not follow the
// order of waveform_names: "square" is listed last but maps to 1.
Result<Waveform> waveform_of(const Obj& object) {
  const auto member = object.get("waveform");
  if (!member) return Waveform{0};
  VORN_TRY(word, member->node().choice(waveform_names));
  if (word == "sine") return Waveform{};
  if (word == "sine_table") return Waveform{0};
  if (word == "square") return Waveform{1};
  if (word == "sawtooth") return Waveform{2};
  return Waveform{3};
}

// An absent limit is a success holding an empty optional, which limited() takes as "play the ratio
// unchanged". Once a limit is given, both of its fields are required.
Result<std::optional<Limit>> limit_of(Compiler& c, const Obj& object) {
  const auto member = object.get("limit");
  if (!member) return std::optional<Limit>{};
  VORN_TRY(limit, member->node().object({"hz", "rule"}));
  VORN_TRY(hz, required(c, limit, "hz", Range::hz10_to_nyquist()));
  VORN_TRY(rule_member, limit.req("rule"));
  VORN_TRY(rule, rule_member.node().choice({"fold_back", "clamp"}));
  return std::optional<Limit>(Limit{hz, rule == "clamp" ? LimitRule::Clamp : LimitRule::FoldBack});
}

// Each omitted field keeps the default of ContactModel, because that default is passed as the
// fallback. All values are constants, since contacts() has no evaluator to resolve parameters
// with.
Result<ContactModel> contact_model(const Obj& object) {
  ContactModel m;
  VORN_TRY(spread, opt_number(object, "spread", 0.0, 0.05, m.spread));
  VORN_TRY(bounce_after, opt_number(object, "bounce_after", 0.0, 0.05, m.bounce_after));
  VORN_TRY(bounce, opt_number(object, "bounce", 0.0, 0.01, m.bounce));
  VORN_TRY(release, opt_number(object, "release", 0.0, 0.05, m.release));
  VORN_TRY(ramp, opt_number(object, "ramp", 0.00002, 0.01, m.ramp));
  VORN_TRY(vary, opt_number(object, "vary", 0.0, 0.9, m.vary));
  m.spread = spread;
  m.bounce_after = bounce_after;
  m.bounce = bounce;
  m.release = release;
  m.ramp = ramp;
  m.vary = vary;
  // A press block has no defaults: all three fields must be present. The lower bound of 0.01 on
  // "below" matters because contacts() divides by it.
  if (const auto press_member = object.get("press")) {
    VORN_TRY(press, press_member->node().object({"below", "spread", "ramp"}));
    Press p;
    VORN_TRY(below_member, press.req("below"));
    VORN_TRY(below, number_in(below_member, 0.01, 1.0));
    VORN_TRY(spread_member, press.req("spread"));
    VORN_TRY(press_spread, number_in(spread_member, 0.0, 0.05));
    VORN_TRY(ramp_member, press.req("ramp"));
    VORN_TRY(press_ramp, number_in(ramp_member, 0.00002, 0.01));
    p.below = below;
    p.spread = press_spread;
    p.ramp = press_ramp;
    m.press = p;
  }
  return m;
}

Result<void> drawbars(Compiler& c, Node source, Plan& out) {
  VORN_TRY(object, source.object({"type", "waveform", "limit", "bars", "contacts", "leakage"}));
  VORN_TRY(waveform, waveform_of(object));
  out.waveform = waveform;
  VORN_TRY(limit, limit_of(c, object));
  out.limit = limit;
  VORN_TRY(bars_member, object.req("bars"));
  VORN_TRY(bars, bars_member.node().array());
  // The size must be checked before the loop, which writes into the fixed array of max_bars
  // entries.
  if (bars.empty() || bars.size() > max_bars) {
    return std::unexpected(bars_member.node().error(
        ErrorKind::Range, "1 to " + std::to_string(max_bars) + " drawbars are required"));
  }
  for (std::size_t i = 0; i < bars.size(); ++i) {
    VORN_TRY(bar, bars[i].node().object({"ratio", "level", "phase"}));
    VORN_TRY(ratio, required(c, bar, "ratio", Range::fixed(0.000001, 64.0)));
    VORN_TRY(level, required(c, bar, "level", Range::fixed(0.0, 4.0)));
    VORN_TRY(phase, c.opt_param(bar, "phase", note_inputs, 0.0, Range::fixed(0.0, 1.0)));
    out.bars[i] = Bar{ratio, level, phase};
  }
  // evaluate_into(), contacts() and cost() look only at the first bar_count entries; the rest of
  // the array stays at its defaults.
  out.bar_count = bars.size();
  if (const auto contacts = object.get("contacts")) {
    VORN_TRY(model_object, contacts->node().object(
                           {"spread", "bounce_after", "bounce", "release", "ramp", "vary", "press"}));
    VORN_TRY(model, contact_model(model_object));
    out.contact_model = model;
  }
  if (const auto leakage = object.get("leakage")) {
    VORN_TRY(value, number_in(*leakage, 0.0, 0.1));
    out.leakage = value;
  }
  return {};
}

// The percussion has its own waveform and limit, independent of those of the drawbars. The lower
// bound on decay keeps it above zero, which evaluate_into() relies on when it divides by it; stop
// may be 0.
Result<Percussion> percussion_source(Compiler& c, Node source) {
  VORN_TRY(object, source.object({"type", "when", "enabled", "waveform", "ratio", "limit", "level", "decay", "stop"}));
  Percussion p;
  if (const auto when = object.get("when")) {
    VORN_TRY(word, when->node().choice({"always", "first_key", "shared"}));
    p.when = word == "first_key" ? When::FirstKey : word == "shared" ? When::Shared : When::Always;
  }
  VORN_TRY(enabled, c.opt_param(object, "enabled", note_inputs, 1.0, Range::fixed(0.0, 1.0)));
  VORN_TRY(waveform, waveform_of(object));
  VORN_TRY(limit, limit_of(c, object));
  VORN_TRY(ratio, required(c, object, "ratio", Range::fixed(0.000001, 64.0)));
  VORN_TRY(level, required(c, object, "level", Range::fixed(0.0, 4.0)));
  VORN_TRY(decay, required(c, object, "decay", Range::fixed(0.001, 120.0)));
  VORN_TRY(stop, required(c, object, "stop", Range::fixed(0.0, 10.0)));
  p.enabled = enabled;
  p.waveform = waveform;
  p.limit = limit;
  p.ratio = ratio;
  p.level = level;
  p.decay = decay;
  p.stop = stop;
  return p;
}

// Reads the chain, which must hold exactly one lowpass. Within the loop the type is checked before
// the position, so a second block of another type is refused for its type and a second lowpass for
// being one too many.
Result<void> lowpass(Compiler& c, const Obj& voice, Plan& out) {
  VORN_TRY(chain_member, voice.req("chain"));
  VORN_TRY(chain, chain_member.node().array());
  if (chain.empty()) {
    return std::unexpected(
        chain_member.node().error(ErrorKind::Unsupported, "a tonewheel voice requires one lowpass in the chain"));
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    VORN_TRY(block, chain[i].node().map());
    VORN_TRY(type_member, block.req("type"));
    VORN_TRY(type, type_member.node().str());
    if (type != "lowpass") {
      return std::unexpected(type_member.node().error(ErrorKind::Unsupported, "a tonewheel voice compiles one lowpass"));
    }
    if (i > 0) return std::unexpected(chain[i].node().error(ErrorKind::Unsupported, "the voice has one lowpass"));
    // Looked up before the field list is checked, so that a sweep gets its own message. The list
    // below still names the field, although no block that has it gets that far.
    if (const auto sweep = block.get("sweep")) {
      return std::unexpected(sweep->node().error(ErrorKind::Unsupported, "a tonewheel lowpass does not sweep"));
    }
    VORN_TRY(checked, chain[i].node().object({"type", "cutoff", "q", "sweep"}));
    VORN_TRY(cutoff, required(c, checked, "cutoff", Range::hz0_to_nyquist()));
    VORN_TRY(q, c.opt_param(checked, "q", note_inputs, 0.707, Range::fixed(0.0001, 40.0)));
    out.cutoff = cutoff;
    out.q = q;
  }
  return {};
}

// The ratio a limit lets a source of the note play.
std::expected<double, EvalError> limited(const std::optional<Limit>& limit, double ratio, double hz,
                                         const CompiledInstrument& instrument, const expr::Inputs& inputs, bool strict,
                                         double rate) noexcept {
  const auto eval = [&](std::size_t param) { return instrument.eval(param, inputs, strict, rate); };
  if (!limit) return ratio;
  VORN_TRY(top, eval(limit->hz));
  // A source exactly at the limit is left alone. With a note at 1000 Hz, ratio 8 and a limit of
  // 5000 Hz, the source would sound at 8000 Hz: Clamp returns 5 and lands on the limit, while
  // FoldBack halves once to 4 and plays 4000 Hz, an octave down.
  if (!(top < hz * ratio)) return ratio;
  if (limit->rule == LimitRule::Clamp) return top / hz;
  // Halving reaches 0 at the latest, and the top is positive.
  while (ratio > 0.0 && top < hz * ratio) ratio *= 0.5;
  return ratio;
}

}  // namespace

// The same key at the same start frame gives the same seed, so a note's contact timing is
// repeatable. A start of 0.5 s at 48000 Hz is frame 24000. The multiplication binds tighter than
// the exclusive or, so only the key's bits are scrambled before the two are mixed.
std::uint64_t contact_seed(double key, double start, double rate) noexcept {
  const double product = std::floor(start * rate);
  const std::int64_t frame = std::isfinite(product) ? vorn_base::to_i64(product) : 0;
  return static_cast<std::uint64_t>(frame) ^ std::bit_cast<std::uint64_t>(key) * vorn_base::golden_gamma;
}

Result<Plan> plan(Compiler& c, const Obj& voice) {
  Plan out;
  VORN_TRY(sources_member, voice.req("sources"));
  VORN_TRY(sources, sources_member.node().array());
  if (sources.empty()) {
    return std::unexpected(sources_member.node().error(ErrorKind::Unsupported, std::string(order_message)));
  }
  // These two flags carry the order rule across the loop: a third source is accepted only as a
  // noise after a percussion, and nothing may follow a click. So drawbars, noise, percussion fails
  // at its third entry.
  bool had_percussion = false, had_click = false;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    VORN_TRY(source, sources[i].node().map());
    VORN_TRY(type_member, source.req("type"));
    VORN_TRY(type, type_member.node().str());
    const bool fits = i == 0   ? type == "drawbars"
                      : i == 1 ? type == "percussion" || type == "noise"
                      : i == 2 ? had_percussion && type == "noise"
                               : false;
    if (!fits || had_click) {
      return std::unexpected(type_member.node().error(ErrorKind::Unsupported,
                                                      "'" + std::string(type) + "' here: " + std::string(order_message)));
    }
    if (i == 0) {
      if (auto read = drawbars(c, sources[i], out); !read) return std::unexpected(std::move(read.error()));
    } else if (type == "percussion") {
      VORN_TRY(percussion, percussion_source(c, sources[i]));
      out.percussion = percussion;
      had_percussion = true;
    } else {
      VORN_TRY(click, blocks::noise_source(c, sources[i], blocks::tonewheel_noise, false));
      out.click = click;
      had_click = true;
    }
  }
  // Runs after the sources, so a fault in a source is reported ahead of one in the chain.
  if (auto read = lowpass(c, voice, out); !read) return std::unexpected(std::move(read.error()));
  VORN_TRY(level, linear_envelope(c, voice));
  out.level = level;
  // The field may be left out. If present, a value that is not a string gets the same refusal as a
  // wrong word.
  if (const auto ends = voice.get("ends")) {
    const auto word = ends->node().str();
    if (!word || *word != "release") {
      return std::unexpected(ends->node().error(ErrorKind::Unsupported,
                                                "a tonewheel voice ends by release; the host delivers its cleanup"));
    }
  }
  VORN_TRY(admission, parameter_start(voice, true));
  out.admission = admission;
  return out;
}

std::expected<void, EvalError> Plan::evaluate_into(di::InstrumentProfile& out, const CompiledInstrument& instrument,
                                                   const vorn_dsp::VoiceParams& params,
                                                   const ControlValues& controls, const KeyState& keys, bool strict,
                                                   double rate) const noexcept {
  // Must come first: it checks the rate and the note's values before anything is computed from
  // them. A note refused here leaves `out` untouched, while a later failure leaves it partly
  // filled.
  const auto note_hz = family_note_hz(params, rate);
  if (!note_hz) return std::unexpected(note_hz.error());
  const double hz = *note_hz;
  const expr::Inputs inputs = instrument.note_env(params, controls, rate, hz);
  const auto eval = [&](std::size_t param) { return instrument.eval(param, inputs, strict, rate); };
  out = di::InstrumentProfile{};
  vorn_dsp::organ::VoiceProfile organ;
  std::uint32_t n = 0;
  // Appends one mode and advances n, so code that needs the index of a mode must read n before
  // calling this. An empty waveform selects the computed sine.
  const auto add = [&](double ratio, double level, double phase, double decay, Waveform waveform) noexcept {
    di::ModeSpec& m = out.modes[n++];
    m = di::ModeSpec{};
    m.ratio = ratio;
    m.level = level;
    m.start_phase = phase;
    m.decay = decay;
    m.waveform = waveform ? *waveform : di::computed_sine;
  };

  // Drawbars go first so that bar i is mode i, the same numbering that contacts() uses for its
  // mask and delays. Their infinite decay means they sound until the release.
  for (std::size_t i = 0; i < bar_count; ++i) {
    VORN_TRY(raw_ratio, eval(bars[i].ratio));
    const auto ratio = limited(limit, raw_ratio, hz, instrument, inputs, strict, rate);
    if (!ratio) return std::unexpected(ratio.error());
    VORN_TRY(level_value, eval(bars[i].level));
    VORN_TRY(phase, eval(bars[i].phase));
    add(*ratio, level_value, phase, std::numeric_limits<double>::infinity(), waveform);
  }

  if (percussion) {
    const Percussion& p = *percussion;
    double elapsed = 0.0;
    bool sounds = true;
    bool joins = false;  // a shared percussion already running
    switch (p.when) {
      case When::Always: break;
      case When::FirstKey: sounds = keys.first_key; break;
      // A shared percussion that is already running is joined at its current age: started at 1.9
      // s, a note at 2.0 s has an elapsed time of 0.1 s. The age never goes below 0. With none
      // running, only a first key starts one.
      case When::Shared:
        if (keys.shared_since) {
          joins = true;
          elapsed = std::max(params.onset - *keys.shared_since, 0.0);
        } else {
          sounds = keys.first_key;
        }
        break;
    }
    VORN_TRY(decay, eval(p.decay));
    VORN_TRY(stop, eval(p.stop));
    // Joining is pointless once the running tone has ended by decay or stop, and this test also
    // keeps the remaining times computed below positive. With decay 0.3 s, stop 0.2 s and elapsed
    // 0.25 s the percussion stays silent.
    if (joins && !(std::min(decay, stop) > elapsed)) sounds = false;
    VORN_TRY(enabled, eval(p.enabled));
    // A switch, not a gain: 0.5 enables the percussion exactly as 1 does.
    if (!(enabled > 0.0)) sounds = false;
    if (sounds) {
      VORN_TRY(level_value, eval(p.level));
      double heard = level_value;
      // Moves the level along an exponential fall that reaches 0.00001 at the full decay time. A
      // level of 1 with decay 1 s, joined after 0.5 s, starts at about 0.00316 and has 0.5 s left.
      // Levels at or below 0.00001 are skipped, which avoids dividing by zero and raising a
      // quieter level.
      if (heard > 0.00001) heard *= std::pow(0.00001 / heard, elapsed / decay);
      VORN_TRY(raw_ratio, eval(p.ratio));
      const auto ratio = limited(p.limit, raw_ratio, hz, instrument, inputs, strict, rate);
      if (!ratio) return std::unexpected(ratio.error());
      // Takes n before add() advances it, so this names the percussion's own mode.
      organ.percussion = vorn_dsp::organ::Percussion{n, stop - elapsed};
      add(*ratio, heard, 0.0, decay - elapsed, p.waveform);
    }
  }

  if (click) {
    double enabled = 1.0;
    if (click->enabled) {
      VORN_TRY(value, eval(*click->enabled));
      enabled = value;
    }
    if (enabled > 0.0) {
      const auto filter = click->filter.evaluate(instrument, inputs, strict, rate);
      if (!filter) return std::unexpected(filter.error());
      VORN_TRY(gain, eval(click->level));
      // As with the percussion, n is read before add(). The gain travels here, while the mode
      // added next has a fixed level of 1.
      organ.click = vorn_dsp::organ::Click{click->burst, n, filter->frequency, filter->q, static_cast<float>(gain)};
      add(1.0, 1.0, 0.0, std::numeric_limits<double>::infinity(), std::nullopt);
    }
  }

  for (std::size_t i = n; i < di::mode_count; ++i) out.modes[i].release_mode = di::end_of_modes;
  // Sets one bit for each mode in use: nine drawbars, a percussion and a click make n 11 and the
  // mask 0x7FF.
  out.mode_mask = (1u << n) - 1u;
  VORN_TRY(attack, eval(instrument.attack_seconds));
  VORN_TRY(release, eval(instrument.release_seconds));
  VORN_TRY(peak, eval(level));
  VORN_TRY(cutoff_value, eval(cutoff));
  VORN_TRY(q_value, eval(q));
  out.attack = attack;
  out.release = release;
  // Tonewheels never die away: the release alone silences the voice.
  out.release_curve = true;
  out.peak = peak;
  out.lowpass_cutoff = cutoff_value;
  out.lowpass_q = q_value;
  if (leakage) organ.leakage = static_cast<float>(*leakage);
  out.organ = organ;
  out.contacts = contacts(params, rate);
  out.profile_anchor = admission;
  return {};
}

// Builds the profile directly inside the returned value; on failure the error replaces whatever
// was partly filled in.
std::expected<di::InstrumentProfile, EvalError> Plan::evaluate(const CompiledInstrument& instrument,
                                                               const vorn_dsp::VoiceParams& params,
                                                               const ControlValues& controls, const KeyState& keys,
                                                               bool strict, double rate) const noexcept {
  std::expected<di::InstrumentProfile, EvalError> out{std::in_place};
  if (const auto done = evaluate_into(*out, instrument, params, controls, keys, strict, rate); !done) {
    out = std::unexpected(done.error());
  }
  return out;
}

std::optional<vorn_dsp::organ::Contacts> Plan::contacts(const vorn_dsp::VoiceParams& params,
                                                        double rate) const noexcept {
  if (!contact_model) return std::nullopt;
  const ContactModel& m = *contact_model;
  const std::uint64_t seed = contact_seed(params.note, params.onset, rate);
  std::array<double, 3> u{};
  // Makes three independent-looking draws from one seed. Dropping 11 bits leaves 53, as many as a
  // double holds exactly, so each result is at least 0 and below 1.
  for (std::uint64_t k = 0; k < 3; ++k) {
    u[k] = static_cast<double>(vorn_base::splitmix64(seed + k * vorn_base::golden_gamma) >> 11) * 0x1p-53;
  }
  const double velocity = params.velocity;
  double spread_by_press = 0.0;
  double ramp = m.ramp;
  // Softer notes close their contacts more slowly and further apart. With below at 0.5, a velocity
  // of 0.25 gives f = 0.5: half of the press spread, and a ramp midway between the two ramps.
  // Velocities of 0 or less count as 0, which caps f at 1.
  if (m.press && velocity < m.press->below) {
    const double f = 1.0 - std::max(velocity, 0.0) / m.press->below;
    spread_by_press = m.press->spread * f;
    ramp += (m.press->ramp - ramp) * f;
  }
  // Scales the spread around its nominal value: with vary at 0.5 it lies between 0.5 and 1.5 times
  // m.spread.
  const double spread = m.spread * (1.0 + m.vary * (2.0 * u[0] - 1.0));
  vorn_dsp::organ::Contacts out;
  const std::size_t count = bar_count;
  out.mask = (1u << count) - 1u;
  for (std::size_t i = 0; i < count; ++i) {
    const double step = static_cast<double>(i) * golden_step;
    // The press delay grows in drawbar order, from 0 for the first to the full amount for the
    // last. A single drawbar is handled apart because count - 1 would be a zero divisor.
    const double ordered = count == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(count - 1) * spread_by_press;
    out.press_delay[i] = static_cast<float>(ordered + frac(u[0] + step) * spread);
    // Lies between one and two times the model's bounce_after; the constant offsets here and below
    // keep the three delay patterns from lining up.
    out.bounce_after[i] = static_cast<float>(m.bounce_after * (1.0 + frac(step + u[1] + 0.41421356)));
    out.release_delay[i] = static_cast<float>(m.release * frac(step + u[2] + 0.82842712));
  }
  out.bounce = static_cast<float>(m.bounce);
  out.ramp = static_cast<float>(ramp);
  return out;
}

// Tests whether a table number is present, not whether it is nonzero, because table 0 is a valid
// choice.
bool Plan::uses_table() const noexcept {
  return (bar_count > 0 && waveform.has_value()) || (percussion && percussion->waveform.has_value());
}

// Works in hundredths, starting from the lowpass and envelope that every voice has. Nine
// computed-sine drawbars alone cost 180 + 9 * 153 = 1557, or 15.57. The table voice charge is
// added once, however many sources use tables.
Cost Plan::cost() const {
  std::uint32_t total = 29 + 151;
  total += static_cast<std::uint32_t>(bar_count) * (waveform ? 303u : 153u);
  if (percussion) total += (percussion->waveform ? 303u : 153u) + 79u;
  if (uses_table()) total += 147;
  if (click) total += 41 + 29;
  if (contact_model) total += 250;
  return Cost{total, "sine oscillator " + price(153) + ", table oscillator " + price(303) + ", table voice " +
                         price(147) + ", mode decay " + price(79) + ", noise " + price(41) + ", biquad " +
                         price(29) + ", lowpass " + price(29) + ", envelope " + price(151)};
}

}  // namespace vorn_instrument::compile::tonewheel
