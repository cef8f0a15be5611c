/*
 * Connects compiled instruments to the engine in two stages: `prepare` readies the pools, banks
 * and noise an instrument's family needs, then `start` evaluates a profile for one note and hands
 * it to the engine. `follow` updates a voice that is already sounding. Each has a form for a
 * single compiled instrument; `prepare` and `start` also have one for the built-in set, which
 * picks the instrument and falls back on the single form where it can. Preparation must come
 * first, since starting a voice here readies nothing.
 */
#include "audio-render/src/play/play.h"

#include <optional>
#include <variant>

#include "dsp/engine/src/engine.h"
#include "instrument/src/piano_tables/tables.h"

namespace vorn_audio_render::play {
namespace {

namespace compile = vorn_instrument::compile;
namespace builtins = vorn_instrument::builtins;
using compile::Kind;

// The organ's destinations: one per track the renderer routes.
constexpr std::size_t organ_destinations = 7;

vorn_dsp::Result<> status_of(std::uint8_t status) {
  if (const auto e = vorn_dsp::error_of_status(status)) return std::unexpected(*e);
  return {};
}

}  // namespace

// Only the Rhodes case reads `host_noise`; the other families ignore it, so callers may pass an
// empty span for them.
vorn_dsp::Result<> prepare(vorn_dsp::InstrumentEngine& engine, const CompiledInstrument& ci,
                           std::span<const double> host_noise) {
  const auto& plan = ci.plan;
  switch (ci.family()) {
    case Kind::Rhodes:
      return status_of(engine.prepare_tine(host_noise, std::get<compile::tine::Plan>(plan).hammer.burst));
    case Kind::Ice: return status_of(engine.prepare_strings(std::get<compile::strings::Plan>(plan).noise.burst));
    case Kind::ResonatorPiano: return status_of(engine.prepare_resonator_voices());
    case Kind::Percussion: return status_of(engine.prepare_percussion_voices());
    case Kind::Piano: return {};  // sampled voices read no wave bank and need no pool
    case Kind::Organ: {
      // The organ bank brings the tonewheels, the click burst and the wave bank.
      const auto& organ = std::get<compile::tonewheel::Plan>(plan);
      // An organ without a click passes an empty optional, and its bank is prepared with no burst.
      const auto burst = organ.click ? std::optional<vorn_dsp::blocks::NoiseBurst>(organ.click->burst) : std::nullopt;
      return status_of(engine.prepare_organ_with(burst));
    }
    default: break;
  }
  // Families not handled above must carry a modal plan; any other plan is refused before the
  // engine is touched.
  const auto* modal = std::get_if<compile::modal::Plan>(&plan);
  if (!modal) return std::unexpected(vorn_dsp::Error::InvalidParameter);
  // The wave bank comes before the voice pool, and its failure ends the preparation. A plan with
  // neither partials nor bowed voices needs no pool and succeeds here.
  if (ci.needs_waveforms()) {
    if (auto done = status_of(engine.prepare_wave_bank()); !done) return done;
  }
  if (modal->partials) return status_of(engine.prepare_partial_voices());
  if (modal->bowed) return status_of(engine.prepare_bowed_voices());
  return {};
}

// Each case evaluates the instrument at the engine's rate and returns early on failure, so the
// engine sees a voice only when its profile is valid. `id` names the voice for later commands,
// such as those `follow` sends.
vorn_dsp::Result<> start(vorn_dsp::InstrumentEngine& engine, const CompiledInstrument& ci, std::uint32_t id,
                         const vorn_dsp::VoiceParams& params, const ControlValues& controls,
                         vorn_base::TrackIndex track, std::uint64_t bus) noexcept {
  const double rate = engine.rate();
  switch (ci.family()) {
    case Kind::Modal: {
      const auto p = ci.profile(params, controls, rate);
      if (!p) return std::unexpected(p.error());
      return engine.start_profile(id, params, *p, track, bus);
    }
    case Kind::ResonatorPiano: {
      const auto& piano = std::get<compile::resonator::Plan>(ci.plan);
      // The tables are only looked up here. If there are none for this plan, the note is refused
      // with NotPrepared.
      const auto* tables = vorn_instrument::piano_tables::get(piano.tables);
      if (!tables) return std::unexpected(vorn_dsp::Error::NotPrepared);
      const auto p = piano.evaluate(ci, params, controls, false, rate);
      if (!p) return std::unexpected(p.error().engine_error());
      return engine.start_resonator(id, params, *p, *tables, track, bus);
    }
    case Kind::Piano: {
      const auto p = std::get<compile::sampled::Plan>(ci.plan).evaluate(ci, params, controls, false, rate);
      if (!p) return std::unexpected(p.error().engine_error());
      return engine.start_sampled(id, params, *p, true, track, bus);
    }
    case Kind::Percussion: {
      const auto p = std::get<compile::percussion::Plan>(ci.plan).evaluate(ci, params, controls, false, rate, {});
      if (!p) return std::unexpected(p.error().engine_error());
      return engine.start_percussion(id, params, *p, track, bus);
    }
    case Kind::Organ: {
      const auto p = ci.organ_profile_keyed(params, controls, rate, compile::tonewheel::KeyState{});
      if (!p) return std::unexpected(p.error());
      // The `false, 0` pair means no organ destination: this form plays straight to the track,
      // unlike the built-in organ below.
      return engine.start_organ_profile(id, params, *p, false, 0, track, bus);
    }
    case Kind::Rhodes: {
      const auto p = ci.tine_profile(params, controls, rate);
      if (!p) return std::unexpected(p.error());
      return engine.start_tine(id, params, *p, track, bus);
    }
    case Kind::Ice: {
      const auto p = ci.string_profiles(params, controls, rate);
      if (!p) return std::unexpected(p.error());
      return engine.start_strings(id, params, p->first, p->second, track, bus);
    }
    default: return std::unexpected(vorn_dsp::Error::InvalidParameter);
  }
}

// There are three outcomes: an evaluation error is returned, an instrument with no live values
// succeeds without sending anything, and otherwise one command addressed to `id` goes to the
// engine.
vorn_dsp::Result<> follow(vorn_dsp::InstrumentEngine& engine, const CompiledInstrument& ci, std::uint32_t id,
                          const vorn_dsp::VoiceParams& params, const ControlValues& controls) noexcept {
  const auto live = ci.live_values(params, controls, engine.rate());
  if (!live) return std::unexpected(live.error());
  if (!*live) return {};
  return status_of(engine.command((*live)->command(id)));
}

vorn_dsp::Result<> prepare(vorn_dsp::InstrumentEngine& engine, const Builtins& b, std::span<const double> burst,
                           const CompiledInstrument* only) {
  const double rate = engine.rate();
  // The slices below are cut without further checks, so the total length has to match before the
  // loop starts.
  if (burst.size() != b.noise_frames(rate)) return std::unexpected(vorn_dsp::Error::InvalidParameter);
  std::size_t used = 0;
  for (std::size_t i = 0; i < b.instruments.size(); ++i) {
    const CompiledInstrument& ci = b.instruments[i];
    // A modal instrument's needs are its own (its tables and pools), so no
    // modal built-in readies anything it would use.
    const bool skipped =
        only != nullptr && (ci.family() != only->family() || only->family() == compile::Kind::Modal);
    // The organ takes no slice of the noise, so it is handled before `used` moves.
    if (i == builtins::organ) {
      if (skipped) continue;
      if (auto done = prepare(engine, ci, {}); !done) return done;
      const auto& plan = std::get<compile::tonewheel::Plan>(ci.plan);
      // Only an organ with a cabinet gets destinations; `start` tests the same condition before it
      // asks for one.
      if (plan.cabinet) {
        if (auto done = status_of(engine.prepare_organ_destinations_with(organ_destinations, *plan.cabinet,
                                                                          builtins::organ));
            !done) {
          return done;
        }
      }
      continue;
    }
    const auto frames = static_cast<std::size_t>(b.burst_frames(i, rate));
    const auto part = burst.subspan(used, frames);
    // Instruments share one buffer, in order: with bursts of 100, 0 and 50 frames the slices start
    // at 0, 100 and 100. The offset must move even for a skipped instrument, or every later one
    // would read the wrong noise.
    used += frames;
    if (skipped) continue;
    // An instrument whose own `noise_frames` is zero gets an empty span, even if a slice was
    // counted for it.
    const bool host = ci.noise_frames(rate) != 0;
    if (auto done = prepare(engine, ci, host ? part : std::span<const double>{}); !done) return done;
  }
  return {};
}

// `number` is both the index into the built-in set and the bus the voice plays on, so it is
// checked before either use.
vorn_dsp::Result<> start(vorn_dsp::InstrumentEngine& engine, const Builtins& b, std::uint32_t id, std::size_t number,
                         const vorn_dsp::VoiceParams& note, const builtins::StartPath& path,
                         vorn_base::TrackIndex track) noexcept {
  if (number >= b.instruments.size()) return std::unexpected(vorn_dsp::Error::InvalidParameter);
  const CompiledInstrument& ci = b.instruments[number];
  const double rate = engine.rate();
  // The path chooses how the profile is made: from the instrument's default controls, from the
  // sampled piano's own plan, or from an organ registration and key state.
  return std::visit(
      [&](const auto& p) -> vorn_dsp::Result<> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, builtins::Compiled>) {
          return start(engine, ci, id, note, b.defaults[number], track, number);
        } else if constexpr (std::is_same_v<P, builtins::SampledPiano>) {
          const auto profile = b.sample_plan(number, note, rate);
          if (!profile) return std::unexpected(profile.error());
          return engine.start_sampled(id, note, *profile, true, track, number);
        } else {
          // An organ path is valid only for the organ's number, and the registration must exist
          // because it indexes the table below.
          if (number != builtins::organ || p.registration >= b.organ_registrations.size())
            return std::unexpected(vorn_dsp::Error::InvalidParameter);
          compile::tonewheel::KeyState keys;
          keys.first_key = p.first_key;
          const auto profile = ci.organ_profile_keyed(note, b.organ_registrations[p.registration], rate, keys);
          if (!profile) return std::unexpected(profile.error());
          // True exactly when the plan has a cabinet, the case in which `prepare` made the
          // destinations. The track's index then selects one, so track 2 uses destination 2.
          const bool destination = std::get<compile::tonewheel::Plan>(ci.plan).cabinet.has_value();
          // The organ plays through the destination of its track.
          return engine.start_organ_profile(id, note, *profile, destination, vorn_base::narrow(track), track,
                                            builtins::organ);
        }
      },
      path);
}

}  // namespace vorn_audio_render::play
