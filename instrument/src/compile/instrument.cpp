/*
 * Turns a compiled instrument, a note and a set of knob settings into what the engine plays. The
 * settings live in a ControlValues owned by the caller: it starts from the defaults, is changed by
 * macro or variation, and is passed to each evaluation, so the instrument itself stays constant.
 * note_env lays note and knobs out as the numbered inputs that expressions read, while the profile
 * methods hand them to the plan of the voice's family and reduce a failure to an engine error. The
 * release check belongs to compilation, and the noise methods at the end serve the preparation of
 * a voice.
 */
#include "instrument/src/compile/instrument.h"

#include <bit>
#include <cmath>

#include "base/src/decimal_text.h"
#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "base/src/seed.h"
#include "instrument/src/compile/play.h"

namespace vorn_instrument::compile {
namespace {

// While this is empty, note_env draws from the note's seed. Being per thread, an override does not
// reach notes evaluated on other threads.
thread_local std::optional<double> random_override;

// The note's three uniforms in [0, 1): SplitMix64 outputs 1 to 3 of a seed
// mixing the key's bit pattern with the start frame.
std::array<double, 3> uniforms(double key, double start, double rate) noexcept {
  // The start is in seconds, so 0.5 at a rate of 48000 is frame 24000. Starts that fall within the
  // same frame give the same numbers.
  const double product = std::floor(start * rate);
  // Saturating, and 0 for a product that is not finite: a plain cast of
  // 1e300 or NaN would be undefined.
  const std::int64_t frame = std::isfinite(product) ? vorn_base::to_i64(product) : 0;
  // The multiplication binds before the exclusive or and wraps at 64 bits, which is defined for
  // unsigned numbers. No state is kept between notes, so the same key at the same frame draws the
  // same three numbers on every run.
  const std::uint64_t seed =
      std::bit_cast<std::uint64_t>(key) * vorn_base::golden_gamma ^ static_cast<std::uint64_t>(frame);
  std::array<double, 3> out{};
  for (std::uint64_t k = 0; k < 3; ++k) {
    const std::uint64_t z = vorn_base::splitmix64(seed + k * vorn_base::golden_gamma);
    // Keeps the top 53 bits, as many as a double holds exactly. The largest result is 1 - 2^-53,
    // so 1 itself is not reached.
    out[k] = static_cast<double>(z >> 11) * 0x1p-53;
  }
  return out;
}

}  // namespace

// Stays in force on this thread until it is called again; an empty value brings the seeded numbers
// back.
void set_random_override(std::optional<double> value) noexcept { random_override = value; }

Kind CompiledInstrument::family() const noexcept {
  // Listed in the order of the plan variant's alternatives, which differs from the order of the
  // Family enum. A new or moved alternative has to be matched here, or plans would report another
  // family. Since kind_of takes the first kind of a row, a bowed or partials voice reports Modal.
  constexpr Family by_index[] = {Family::Modal,     Family::Resonator, Family::Sampled, Family::Percussion,
                                 Family::Tonewheel, Family::Tine,      Family::Strings};
  return kind_of(by_index[plan.index()]);
}

// Slots beyond the declared macros and values stay 0.
ControlValues CompiledInstrument::default_controls() const noexcept {
  ControlValues c;
  for (std::size_t i = 0; i < macros.size() && i < c.macros.size(); ++i) c.macros[i] = macros[i].default_value;
  for (std::size_t i = 0; i < values.size() && i < c.values.size(); ++i) c.values[i] = values[i].value;
  return c;
}

std::optional<double> CompiledInstrument::macro_value(const ControlValues& controls,
                                                      std::string_view name) const noexcept {
  for (std::size_t i = 0; i < macros.size() && i < controls.macros.size(); ++i) {
    if (macros[i].name == name) return controls.macros[i];
  }
  return std::nullopt;
}

// The name is looked up before the number is tested, so an unknown name is reported even when the
// value is not finite. A failure leaves the controls as they were.
std::expected<void, ControlError> CompiledInstrument::set_macro(ControlValues& controls, std::string_view name,
                                                                double value) const {
  for (std::size_t i = 0; i < macros.size() && i < controls.macros.size(); ++i) {
    if (macros[i].name != name) continue;
    // Needed before the clamp: fmax ignores a NaN and would return the macro's minimum, and an
    // infinity would land on one of the bounds.
    if (!std::isfinite(value)) return std::unexpected(ControlError{ControlError::Kind::NonFinite, {}});
    // A value out of range is clamped, not refused: 1.7 on a macro of 0 to 1 is stored as 1.
    controls.macros[i] = std::fmin(std::fmax(value, macros[i].min), macros[i].max);
    return {};
  }
  return std::unexpected(ControlError{ControlError::Kind::UnknownMacro, std::string(name)});
}

std::expected<void, ControlError> CompiledInstrument::apply_variation(ControlValues& controls,
                                                                      std::string_view name) const {
  for (const Variation& v : variations) {
    if (v.name != name) continue;
    // Starts from the defaults, so a knob the variation does not mention goes back to its default
    // instead of keeping the player's last setting. This happens after the name has matched, so an
    // unknown name changes nothing.
    controls = default_controls();
    for (const auto& [index, value] : v.macros) {
      // Positions and numbers were checked against the macro's range when the definition was
      // compiled, so the number is stored without a clamp.
      if (index < controls.macros.size()) controls.macros[index] = value;
    }
    for (const auto& [index, value] : v.values) {
      if (index < controls.values.size()) controls.values[index] = value;
    }
    return {};
  }
  return std::unexpected(ControlError{ControlError::Kind::UnknownVariation, std::string(name)});
}

// The positions written here are what compiled expressions read, so moving one changes the meaning
// of every expression that uses it. Input 9 is left at 0: it carries the heard release, which
// check_release_inverse fills for the inverse mapping.
expr::Inputs CompiledInstrument::note_env(const vorn_dsp::VoiceParams& params, const ControlValues& controls,
                                          double rate, double hz) const noexcept {
  VORN_INVARIANT(velocity_min <= velocity_max, "velocity window in order");
  const double key = params.note;
  expr::Inputs in{};
  const double velocity = params.velocity;
  // Held to the window the voice section declared, so an expression does not see a velocity
  // outside it.
  in[0] = velocity < velocity_min ? velocity_min : velocity > velocity_max ? velocity_max : velocity;
  in[1] = key;
  in[2] = hz;
  // The key's place between 36 and 84, clamped at both ends: key 60 gives 24 / 48 = 0.5, and key
  // 24 gives 0.
  const double t = (key - 36.0) / 48.0;
  in[3] = t < 0.0 ? 0.0 : t > 1.0 ? 1.0 : t;
  in[4] = params.brightness;
  in[5] = rate;
  in[6] = params.attack;
  in[7] = params.release;
  // A pseudo-random fraction that depends on the key alone, so a repeated key gets the same number
  // each time, unlike inputs 11 to 13, which also vary with the start. Changing a constant would
  // alter the notes of instruments that read it.
  const double x = std::sin(12.9898 * key + 547.6310000000001) * 43758.5453;
  in[8] = x - std::floor(x);
  if (random_override) {
    // All three inputs get the same number under an override.
    in[11] = in[12] = in[13] = *random_override;
  } else {
    const auto u = uniforms(key, params.onset, rate);
    in[11] = u[0];
    in[12] = u[1];
    in[13] = u[2];
  }
  // Copies all slots, declared or not; the eight macros end at input 21, just before the first
  // value.
  for (std::size_t i = 0; i < controls.macros.size(); ++i) in[14 + i] = controls.macros[i];
  for (std::size_t i = 0; i < controls.values.size(); ++i) in[22 + i] = controls.values[i];
  return in;
}

// Sends nine release settings through the mapping, back through the inverse and through the
// mapping again. It tests those points only, so it does not prove the inverse between them.
Result<void> CompiledInstrument::check_release_inverse() const {
  using vorn_base::format_decimal;
  const auto at = [&](std::size_t param, ErrorKind kind, std::string message) {
    return std::unexpected(DefinitionError::make(kind, params[param].path, std::move(message)));
  };
  for (const double r : {0.05, 0.1, 0.25, 0.5, 0.7, 1.0, 2.0, 4.0, 10.0}) {
    // Nothing but the release is set; the other inputs are 0 here.
    expr::Inputs in{};
    in[7] = r;
    const auto heard = eval_unclamped(release_seconds, in);
    if (!heard) return at(release_seconds, ErrorKind::NonFinite, "not finite at release=" + format_decimal(r));
    // The evaluation is unclamped, so a mapping that leaves the range is reported here instead of
    // being hidden by a clamp. The negated form refuses a NaN too.
    if (!(*heard >= 0.001 && *heard <= 60.0)) {
      return at(release_seconds, ErrorKind::Range,
                "heard release " + format_decimal(*heard) + " at release=" + format_decimal(r) + " is outside " +
                    format_decimal(0.001) + "..=" + format_decimal(60.0));
    }
    expr::Inputs back{};
    back[9] = *heard;
    const auto setting = eval_unclamped(release_inverse, back);
    if (!setting) return at(release_inverse, ErrorKind::NonFinite, "not finite at heard=" + format_decimal(*heard));
    expr::Inputs again_in{};
    again_in[7] = *setting;
    // A failed evaluation becomes NaN, which makes the comparison below fail, so it is reported as
    // an inverse error.
    const auto again_value = eval_unclamped(release_seconds, again_in);
    const double again = again_value ? *again_value : std::nan("");
    const double gap = std::fabs(again - *heard);
    // The tolerance is 1e-9 up to one second and grows in proportion above it: 1e-8 for a heard
    // 10. Heard is compared with heard, not setting with setting, so a mapping with a flat part
    // can pass: with a floor of 0.1, setting 0.05 is heard as 0.1, returns as setting 0.1 and is
    // heard as 0.1 again.
    if (!(gap <= std::fmax(*heard, 1.0) * 0.000000001)) {
      return at(release_inverse, ErrorKind::Inverse,
                "does not invert the release mapping: release " + format_decimal(r) + " -> heard " +
                    format_decimal(*heard) + " -> setting " + format_decimal(*setting) + " -> heard " +
                    format_decimal(again));
    }
  }
  return {};
}

std::expected<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::Error> CompiledInstrument::profile(
    const vorn_dsp::VoiceParams& params, const ControlValues& controls, double rate) const noexcept {
  // Built in place: the profiles are kilobytes, and the renderer asks for
  // one at every start.
  std::expected<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::Error> out{std::in_place};
  const auto* modal = std::get_if<modal::Plan>(&plan);
  if (!modal) {
    out = std::unexpected(vorn_dsp::Error::InvalidParameter);
    return out;
  }
  // The plan writes directly into the result. On failure the error replaces the profile, so a
  // half-written one does not reach the caller.
  if (const auto done = modal->evaluate_into(*out, *this, params, controls, false, rate); !done) {
    out = std::unexpected(done.error().engine_error());
  }
  return out;
}

std::expected<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::Error> CompiledInstrument::voice_envelope(
    const vorn_dsp::VoiceParams& params, const ControlValues& controls, double rate, bool first_key) const noexcept {
  using vorn_dsp::instrument::InstrumentProfile;
  // The families whose sound lives outside the modes give the modal profile
  // made from their own evaluation, which carries the note's envelope.
  auto from = [](const auto& evaluated, auto make) -> std::expected<InstrumentProfile, vorn_dsp::Error> {
    // Passes a failure on as an engine error, and builds the modal profile only from an evaluation
    // that succeeded.
    if (!evaluated) return std::unexpected(evaluated.error().engine_error());
    return make(*evaluated);
  };
  switch (family()) {
    case Kind::Modal:
    case Kind::Partials:
    case Kind::Bowed: return profile(params, controls, rate);
    // The one family here for which first_key matters; the key state's other part is left at its
    // default.
    case Kind::Organ: return organ_profile_keyed(params, controls, rate, tonewheel::KeyState{first_key, {}});
    case Kind::ResonatorPiano:
      return from(std::get<resonator::Plan>(plan).evaluate(*this, params, controls, false, rate),
                  [](const auto& p) { return InstrumentProfile::resonator(p); });
    case Kind::Piano:
      return from(std::get<sampled::Plan>(plan).evaluate(*this, params, controls, false, rate),
                  [](const auto& p) { return InstrumentProfile::sampled(p); });
    case Kind::Percussion:
      return from(std::get<percussion::Plan>(plan).evaluate(*this, params, controls, false, rate, {}),
                  [](const auto& p) { return InstrumentProfile::percussion(p); });
    case Kind::Rhodes: {
      const auto p = tine_profile(params, controls, rate);
      if (!p) return std::unexpected(p.error());
      return InstrumentProfile::tine(*p);
    }
    case Kind::Ice: {
      auto p = string_profiles(params, controls, rate);
      if (!p) return std::unexpected(p.error());
      // Both profiles are evaluated, but the envelope is in the modal one, so the string half is
      // dropped.
      return std::move(p->first);
    }
  }
  return std::unexpected(vorn_dsp::Error::InvalidParameter);
}

// The key state comes from the caller, because an organ note depends on the other keys as well as
// on itself. Any other family gives InvalidParameter.
std::expected<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::Error> CompiledInstrument::organ_profile_keyed(
    const vorn_dsp::VoiceParams& params, const ControlValues& controls, double rate,
    const tonewheel::KeyState& keys) const noexcept {
  std::expected<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::Error> out{std::in_place};
  const auto* organ = std::get_if<tonewheel::Plan>(&plan);
  if (!organ) {
    out = std::unexpected(vorn_dsp::Error::InvalidParameter);
    return out;
  }
  if (const auto done = organ->evaluate_into(*out, *this, params, controls, keys, false, rate); !done) {
    out = std::unexpected(done.error().engine_error());
  }
  return out;
}

std::expected<vorn_dsp::rhodes::TineProfile, vorn_dsp::Error> CompiledInstrument::tine_profile(
    const vorn_dsp::VoiceParams& params, const ControlValues& controls, double rate) const noexcept {
  const auto* tine = std::get_if<tine::Plan>(&plan);
  if (!tine) return std::unexpected(vorn_dsp::Error::InvalidParameter);
  const auto p = tine->evaluate(*this, params, controls, false, rate);
  if (!p) return std::unexpected(p.error().engine_error());
  return *p;
}

std::expected<std::pair<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::ice::StringProfile>, vorn_dsp::Error>
CompiledInstrument::string_profiles(const vorn_dsp::VoiceParams& params, const ControlValues& controls,
                                    double rate) const noexcept {
  std::expected<std::pair<vorn_dsp::instrument::InstrumentProfile, vorn_dsp::ice::StringProfile>, vorn_dsp::Error> out{
      std::in_place};
  const auto* strings = std::get_if<strings::Plan>(&plan);
  if (!strings) {
    out = std::unexpected(vorn_dsp::Error::InvalidParameter);
    return out;
  }
  // One evaluation yields both halves, so the modal profile and the string profile describe the
  // same note with the same inputs.
  auto p = strings->evaluate(*this, params, controls, false, rate);
  if (!p) {
    out = std::unexpected(p.error().engine_error());
    return out;
  }
  *out = std::move(*p);
  return out;
}

// Empty covers three cases: the voice is not modal, it has no ladder, or the note could not be
// evaluated. A caller cannot tell them apart.
std::optional<bool> CompiledInstrument::mono(const vorn_dsp::VoiceParams& params, const ControlValues& controls,
                                             double rate) const noexcept {
  const auto* modal = std::get_if<modal::Plan>(&plan);
  if (!modal) return std::nullopt;
  if (!modal->ladder) return std::nullopt;
  vorn_dsp::instrument::InstrumentProfile note;
  bool plays_mono = false;
  // Evaluates the whole note for the sake of one flag; the profile itself is thrown away.
  if (!modal->evaluate_into(note, *this, params, controls, false, rate, &plays_mono)) return std::nullopt;
  return plays_mono;
}

std::expected<std::optional<LiveValues>, vorn_dsp::Error> CompiledInstrument::live_values(
    const vorn_dsp::VoiceParams& params, const ControlValues& controls, double rate) const noexcept {
  const auto* modal = std::get_if<modal::Plan>(&plan);
  // An empty optional means the voice has nothing to steer while it sounds, which differs from an
  // error. Testing this first spares such voices the evaluation.
  if (!modal || !modal->has_live_fields()) return std::optional<LiveValues>{};
  const auto note = modal->evaluate(*this, params, controls, false, rate);
  if (!note) return std::unexpected(note.error().engine_error());
  LiveValues live;
  // Two conditions: the plan marks at least one bowed field as live, and this note's profile has a
  // bowed part. The values travel together, with the plan's mask beside them.
  if (modal->bowed && modal->bowed->live && note->bowed) {
    live.bowed = vorn_dsp::bowed::Live{note->bowed->speed, note->bowed->pressure, note->bowed->position};
    live.bowed_mask = modal->bowed->live;
  }
  if (modal->ladder && modal->ladder->live && note->ladder) {
    const auto& l = *note->ladder;
    live.ladder.values = {l.cutoff, l.octaves, l.resonance, l.drive, l.output};
    live.ladder.mask = modal->ladder->live;
  }
  return live;
}

// The bowed part is applied only when it is present, hence its flag. The ladder is copied either
// way and keeps its default state when live_values found nothing live in it.
vorn_dsp::VoiceCommand LiveValues::command(std::uint32_t id) const noexcept {
  vorn_dsp::steer::LiveControls c{id, {}};
  if (bowed) {
    c.live.bowed = *bowed;
    c.live.bowed_mask = bowed_mask;
    c.live.apply_bowed = true;
  }
  c.live.ladder = ladder;
  return c;
}

vorn_dsp::VoiceCommand legato_command(std::uint32_t id, const vorn_dsp::VoiceParams& params) noexcept {
  // Only the key travels from the new parameters; velocity, attack, release and the rest are not
  // sent.
  return vorn_dsp::steer::LegatoNote{id, params.note};
}

bool CompiledInstrument::needs_waveforms() const noexcept {
  // The organ's answer is final, whether yes or no. Strings need the tables in every case, and a
  // modal voice needs them when its plan reads the wave bank.
  if (const auto* organ = std::get_if<tonewheel::Plan>(&plan)) return organ->uses_table();
  if (family() == Kind::Ice) return true;
  const auto* modal = std::get_if<modal::Plan>(&plan);
  return modal && modal->reads_wave_bank();
}

namespace {

// Host noise values a burst needs at the rate; a seeded burst draws its own.
std::uint64_t burst_frames(const vorn_dsp::blocks::NoiseBurst& burst, double rate) noexcept {
  if (burst.random.kind != vorn_dsp::blocks::Random::Kind::Host) return 0;
  const double product = burst.seconds * rate;
  // The burst itself says which way a part frame goes: 0.0105 seconds at 44100 is 463.05 frames,
  // so 464 rounded up or 463 rounded down.
  return vorn_base::to_u64(burst.ceil ? std::ceil(product) : std::floor(product));
}

}  // namespace

std::uint64_t CompiledInstrument::noise_frames(double rate) const noexcept {
  switch (family()) {
    case Kind::Rhodes: return burst_frames(std::get<tine::Plan>(plan).hammer.burst, rate);
    case Kind::Ice: return burst_frames(std::get<strings::Plan>(plan).noise.burst, rate);
    default: return 0;
  }
}

// Has three outcomes: a burst, an error from making it, or an empty optional for a voice that has
// none. The host noise is handed to the tine's hammer burst alone.
std::expected<std::optional<vorn_dsp::blocks::PreparedBurst>, vorn_dsp::Error> CompiledInstrument::prepared_burst(
    std::span<const double> host_noise, const vorn_base::ProcessSpec& process) const {
  using Prepared = std::optional<vorn_dsp::blocks::PreparedBurst>;
  const auto made = [](vorn_dsp::Result<vorn_dsp::blocks::PreparedBurst> burst)
      -> std::expected<Prepared, vorn_dsp::Error> {
    if (!burst) return std::unexpected(burst.error());
    return Prepared{std::move(*burst)};
  };
  switch (family()) {
    case Kind::Rhodes:
      return made(vorn_dsp::blocks::PreparedBurst::create(std::get<tine::Plan>(plan).hammer.burst, host_noise,
                                                          process));
    case Kind::Ice:
      return made(vorn_dsp::blocks::PreparedBurst::create(std::get<strings::Plan>(plan).noise.burst, {},
                                                          process));
    case Kind::Organ: {
      // The key click is seeded: it takes no host noise.
      const auto& organ = std::get<tonewheel::Plan>(plan);
      // The click is an optional part of an organ, so its absence is a normal empty result, not an
      // error.
      if (!organ.click) return Prepared{};
      return made(vorn_dsp::blocks::PreparedBurst::create(organ.click->burst, {}, process));
    }
    default: return Prepared{};
  }
}

}  // namespace vorn_instrument::compile
