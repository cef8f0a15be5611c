// Starts of every family with arbitrary note values and profile fields,
// arbitrary voice and render commands, the pedal and drawbar overrides, and
// renders between them: a refusal is a status byte, never a crash, a hang or
// memory out of range, and every frame the engine delivers is finite.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "dsp/engine/src/engine.h"
#include "test-support/src/engine/engine_voices.h"

namespace {

using namespace vorn_dsp;
using namespace vorn_dsp::engine_test;

// Traps instead of using assert, so the checks stay in force in builds with NDEBUG, and the fuzzer
// records the input as a crash.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// VORN_FUZZ_TRACE=1 prints what an input does, to turn a find into a test.
const bool trace = std::getenv("VORN_FUZZ_TRACE") != nullptr;

double value(FuzzedDataProvider& in) {
  static constexpr double special[] = {0.0,     -0.0,   1.0,   -1.0,  0.5,    3e38,  -3e38, 1e300, -1e300,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN(),
                                       1e-310,  48000.0, 24000.0, 20.0, 1e6,  15.8,  60.0,  127.0, 1e-9};
  // Half of the choices come from the table. ConsumeFloatingPoint yields finite numbers only, so
  // the infinities and NaN can reach the engine through this table alone.
  const double v = in.ConsumeBool() ? special[in.ConsumeIntegralInRange<std::size_t>(0, std::size(special) - 1)]
                                    : in.ConsumeFloatingPoint<double>();
  if (trace) std::fprintf(stderr, "    value %g\n", v);
  return v;
}

// Which field a mutation changes.
int pick(FuzzedDataProvider& in, int last) {
  // Both ends are included, so a switch on the result has last + 1 cases to cover. Once the input
  // has run out the draw gives the lower end, 0.
  const int field = in.ConsumeIntegralInRange<int>(0, last);
  if (trace) std::fprintf(stderr, "  field %d\n", field);
  return field;
}

float single(FuzzedDataProvider& in) { return static_cast<float>(value(in)); }

// Changes a few fields of a modal profile.
void mutate(FuzzedDataProvider& in, instrument::InstrumentProfile& p) {
  // Up to three changes, and zero leaves the fixture's profile as it was. The same field may be
  // hit twice, in which case the later value stays.
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  for (std::size_t i = 0; i < n; ++i) {
    // The mode is drawn even when the field turns out to belong to the whole profile, so the draw
    // order is the same for all fields.
    instrument::ModeSpec& m = p.modes[in.ConsumeIntegralInRange<std::size_t>(0, instrument::mode_count - 1)];
    switch (pick(in, 19)) {
      case 0: p.peak = value(in); break;
      case 1: p.attack = value(in); break;
      case 2: p.release = value(in); break;
      case 3: p.lowpass_cutoff = value(in); break;
      case 4: p.lowpass_q = value(in); break;
      case 5: p.pan = single(in); break;
      case 6: m.ratio = value(in); break;
      case 7: m.level = value(in); break;
      case 8: m.attack = value(in); break;
      case 9: m.decay = value(in); break;
      case 10: m.detune = value(in); break;
      case 11: m.start_phase = value(in); break;
      case 12: m.lfo_depth = single(in); break;
      // Braced initialisers are evaluated from left to right, so the three values are taken from
      // the input in a fixed order and a find replays the same way. Plain function arguments would
      // not promise that.
      case 13: p.tremolo = instrument::Tremolo{value(in), value(in), value(in)}; break;
      case 14: p.drift = instrument::Drift{value(in), value(in)}; break;
      case 15: p.darkening = value(in); break;
      case 16: p.cutoff_sweep = instrument::CutoffSweep{value(in), value(in), single(in), single(in)}; break;
      case 17: p.onset_noise = instrument::OnsetNoise{single(in), single(in), single(in)}; break;
      case 18: p.mode_mask = in.ConsumeIntegral<std::uint32_t>(); break;
      // Field 19. The whole byte range is used, not just the values of the waveform enumeration.
      default: m.waveform = in.ConsumeIntegral<std::uint8_t>(); break;
    }
  }
}

// Works as for the modal profile, with 12 fields. Field 11 falls to the default and sets the
// baseline, so no choice is a no-op.
void mutate(FuzzedDataProvider& in, resonator_voice::ResonatorProfile& p) {
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  for (std::size_t i = 0; i < n; ++i) {
    switch (pick(in, 11)) {
      case 0: p.attack = value(in); break;
      case 1: p.level = value(in); break;
      case 2: p.release = value(in); break;
      case 3: p.velocity = value(in); break;
      case 4: p.damper = value(in); break;
      case 5: p.lift = value(in); break;
      case 6: p.hardness = value(in); break;
      case 7: p.felt = value(in); break;
      case 8: p.centre = value(in); break;
      case 9: p.sympathy = value(in); break;
      case 10: p.lowpass = resonator_voice::Lowpass{value(in), value(in)}; break;
      default: p.baseline = value(in); break;
    }
  }
}

void mutate(FuzzedDataProvider& in, percussion_voice::PercussionProfile& p) {
  // One field at most is changed here. Choice 4 changes none, so the untouched profile is tried as
  // well.
  switch (pick(in, 4)) {
    case 0: p.attack = value(in); break;
    case 1: p.level = value(in); break;
    case 2: p.release = value(in); break;
    case 3: p.velocity = value(in); break;
    default: break;
  }
}

void mutate(FuzzedDataProvider& in, piano::SampledProfile& p) {
  // Again a single change at most, with 9 as the choice that leaves the profile alone.
  switch (pick(in, 9)) {
    case 0: p.attack = value(in); break;
    case 1: p.level = value(in); break;
    case 2: p.release = value(in); break;
    case 3: p.cutoff = value(in); break;
    case 4: p.lowpass_q = value(in); break;
    case 5: p.speed = single(in); break;
    case 6: p.width = value(in); break;
    case 7: p.pan = value(in); break;
    case 8: p.shelf_gain_db = value(in); break;
    default: break;
  }
}

void mutate(FuzzedDataProvider& in, rhodes::TineProfile& p) {
  switch (pick(in, 7)) {
    case 0: p.attack = value(in); break;
    case 1: p.release = value(in); break;
    // Since C++17 the right side of an assignment is evaluated first, so the value is drawn before
    // the index. Keep this in mind when working out by hand what an input does.
    case 2: p.ratios[in.ConsumeIntegralInRange<std::size_t>(0, 3)] = value(in); break;
    case 3: p.level = single(in); break;
    case 4: p.drive = single(in); break;
    case 5: p.gain = single(in); break;
    case 6: p.delay_time = single(in); break;
    default: break;
  }
}

// Keeps every delivered frame's check on the audio path: no allocation.
class CheckingSink final : public FrameSink {
 public:
  void frame(SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame f) noexcept override {
    // Both channels are tested, so one NaN or infinity on either side stops the run at the frame
    // where it first comes out.
    check(std::isfinite(f.left) && std::isfinite(f.right));
  }
};

// Kept small so that commands often meet a voice that was started, and starts often reuse an id
// that is still in use.
constexpr std::uint32_t id_count = 8;

// The cheap families always, and by `choice` the strings (1), the organ (2)
// or the wave tables alone (3). Building wave tables is most of an input's
// time, so most inputs go without them: their starts are then refused as
// unprepared.
void prepare(InstrumentEngine& e, std::uint8_t choice) {
  // All arguments here are fixed, not taken from the input, so a refusal at this stage is a
  // failure and traps. Later on, refusals are accepted.
  const double rate = e.rate();
  const bool strings = choice == 1;
  const bool organ = choice == 2;
  check(e.prepare_tine(tine_noise(rate), tine_hammer_burst()) == status_success);
  if (strings) check(e.prepare_strings(strings_thump_burst()) == status_success);
  // The organ is prepared before its destinations, and both must succeed for an organ input.
  if (organ) {
    check(e.prepare_organ_with(organ_click_burst()) == status_success);
    check(e.prepare_organ_destinations_with(destination_count, voice_fixture::rotary(), destination_bus) ==
          status_success);
  }
  if (choice == 3) check(e.prepare_wave_bank() == status_success);
  check(e.prepare_routing(fixture_tracks) == status_success);
  check(e.prepare_bowed_voices() == status_success);
  check(e.prepare_partial_voices() == status_success);
  check(e.prepare_percussion_voices() == status_success);
  check(e.prepare_resonator_voices() == status_success);
  e.prepare_piano_samples();
  check(install_sample(e, piano_soft_token, {piano_root, 7}, decaying_tone(rate, 1.5, 261.63, 0.4f),
                       std::nullopt) == status_success);
  // The loud piano sample passes a second tone, 0.3 Hz above the first, where the soft one passes
  // none. This way both forms of sample are installed.
  check(install_sample(e, piano_loud_token, {piano_root, 11}, decaying_tone(rate, 1.5, 261.63, 0.6f),
                       decaying_tone(rate, 1.5, 261.93, 0.5f)) == status_success);
  check(install_sample(e, drum_token, {0, 0}, decaying_tone(rate, 0.3, 180.0, 0.7f), std::nullopt) ==
        status_success);
}

// Draws a sound, its note, bus and track, builds that family's usual profile, changes it and asks
// the engine to start it. The result is only a status: a refusal is as good as a start.
std::uint8_t start(FuzzedDataProvider& in, InstrumentEngine& e, std::uint32_t id) {
  const Sound sound = all_sounds[in.ConsumeIntegralInRange<std::size_t>(0, sound_count - 1)];
  VoiceParams params = VoiceParams::with(sound_note(sound, in.ConsumeIntegral<std::uint32_t>()), e.now(), 0.5);
  // Half of the starts replace one of seven parameters with an arbitrary value; the others keep
  // level at 0.5.
  if (in.ConsumeBool()) params.*vorn_dsp::voice_param_fields[in.ConsumeIntegralInRange<std::size_t>(0, 6)] = value(in);
  // Read after the change above, so the profile builders below also get an altered level, which
  // may be infinite or NaN.
  const double velocity = params.level;
  // Half of the starts use the sound's own bus, so that enough of them get through; the rest pick
  // any number from 0 to 30.
  const std::uint64_t bus = in.ConsumeBool() ? home_bus(sound) : in.ConsumeIntegralInRange<std::uint64_t>(0, 30);
  const std::uint64_t track = in.ConsumeIntegralInRange<std::uint64_t>(0, 7);
  if (trace) {
    std::fprintf(stderr, "start %u %s track %lu bus %lu params", id, sound_name(sound), track, bus);
    for (double v : params.values()) std::fprintf(stderr, " %g", v);
    std::fprintf(stderr, "\n");
  }
  switch (sound) {
    case Sound::Rhodes: {
      rhodes::TineProfile p = tine_profile();
      mutate(in, p);
      return vorn_dsp::to_status(e.start_tine(id, params, p, vorn_base::TrackIndex{track}, bus));
    }
    case Sound::Ice: {
      // Fitted to the engine's rate before it is changed. The other way round, the rate step could
      // alter the fuzzed values before the engine sees them.
      instrument::InstrumentProfile p = at_rate(strings_modes(), e);
      mutate(in, p);
      return vorn_dsp::to_status(e.start_strings(id, params, p, strings_profile(), vorn_base::TrackIndex{track}, bus));
    }
    case Sound::Organ:
    // Both organ sounds share this path and differ in the flag for going through a destination.
    // The destination number is track % 3, so track 7 goes to 1.
    case Sound::OrganDestination: {
      instrument::InstrumentProfile p = at_rate(organ_profile(), e);
      mutate(in, p);
      const bool through = sound == Sound::OrganDestination;
      return vorn_dsp::to_status(e.start_organ_profile(id, params, p, through, static_cast<std::uint32_t>(track % 3), vorn_base::TrackIndex{track}, bus));
    }
    case Sound::Resonator: {
      resonator_voice::ResonatorProfile p = resonator_profile(velocity);
      mutate(in, p);
      return vorn_dsp::to_status(e.start_resonator(id, params, p, resonator_tables(), vorn_base::TrackIndex{track}, bus));
    }
    case Sound::Drum:
    // The two drum sounds differ only in the profile they begin with; the change and the start are
    // the same.
    case Sound::DrumSample: {
      percussion_voice::PercussionProfile p = sound == Sound::Drum ? drum_profile(params.note, velocity)
                                                                   : drum_sample_profile(params.note, velocity);
      mutate(in, p);
      return vorn_dsp::to_status(e.start_percussion(id, params, p, vorn_base::TrackIndex{track}, bus));
    }
    case Sound::Piano: {
      piano::SampledProfile p = sampled_profile(params.note, velocity);
      mutate(in, p);
      return vorn_dsp::to_status(e.start_sampled(id, params, p, in.ConsumeBool(), vorn_base::TrackIndex{track}, bus));
    }
    // All modal sounds without a case of their own. The last arm of the chain takes whatever is
    // left, so a newly added sound without a case would start with the partials profile.
    default: {
      instrument::InstrumentProfile p = sound == Sound::Sine     ? sine_profile()
                                        : sound == Sound::Saw    ? wave_profile(waveform::Waveform::Saw)
                                        : sound == Sound::Square ? wave_profile(waveform::Waveform::Square)
                                        : sound == Sound::Ladder ? ladder_profile()
                                        : sound == Sound::Bowed  ? bowed_profile()
                                                                 : partials_profile();
      p = at_rate(p, e);
      mutate(in, p);
      return vorn_dsp::to_status(e.start_profile(id, params, p, vorn_base::TrackIndex{track}, bus));
    }
  }
}

// Everything is drawn before the kind is looked at. Changing only the kind therefore leaves the
// other draws as they were, at the price of unused input for the simpler commands.
VoiceCommand voice_command(FuzzedDataProvider& in, std::uint32_t id) {
  const auto kind = in.ConsumeIntegralInRange<int>(0, 8);
  std::optional<double> time;
  // Left empty half the time, so a release without a time is tried too.
  if (in.ConsumeBool()) time = value(in);
  const double x = value(in);
  LiveControls live;
  // The mask is drawn apart from the values, so any mix of selected and unselected controls can
  // carry infinities or NaN.
  live.ladder.mask = in.ConsumeIntegral<std::uint8_t>();
  for (float& v : live.ladder.values) v = single(in);
  live.apply_bowed = in.ConsumeBool();
  live.bowed_mask = in.ConsumeIntegral<std::uint8_t>();
  live.bowed = bowed::Live{single(in), single(in), single(in)};
  switch (kind) {
    case 0: return steer::OrganSpeed{id};
    case 1: return steer::OrganChorus{id};
    case 2: return steer::ReleaseVoice{id, time};
    case 3: return steer::StopVoice{id};
    case 4: return steer::BendVoice{id, x};
    case 5: return steer::VoiceVolume{id, x};
    case 6: return steer::EndVoice{id};
    case 7: return steer::LegatoNote{id, x};
    default: return steer::LiveControls{id, live};
  }
}

// Builds a command for the render side in the same way: mode and all three values are drawn first,
// and a kind that needs fewer drops the rest. The default, kind 6, carries no data.
RenderCommand render_command(FuzzedDataProvider& in) {
  const auto kind = in.ConsumeIntegralInRange<int>(0, 6);
  const auto mode = in.ConsumeIntegralInRange<std::uint64_t>(0, 12);
  const double a = value(in), b = value(in), c = value(in);
  switch (kind) {
    case 0: return render::TineEnvelope{a, b, c};
    case 1: return render::ReleaseEnvelope{a, b, c};
    case 2: return render::SetModePitch{mode, a, b, c};
    case 3: return render::SetLevel{a, b, c};
    case 4: return render::SetModeEnd{mode, a};
    case 5: return render::StopModeNow{mode};
    default: return render::EndVoiceNow{};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // A fresh engine for every input keeps each find reproducible on its own.
  auto made = InstrumentEngine::boxed({48000.0});
  check(made.has_value());
  InstrumentEngine& e = **made;
  // Only 1, 2 and 3 of the sixteen values add a costly family, so 13 in 16 inputs run with the
  // cheap ones alone.
  prepare(e, in.ConsumeIntegralInRange<std::uint8_t>(0, 15));
  CheckingSink sink;
  std::size_t frames = 0;
  // Half a second of audio at most, so that one input stays quick.
  constexpr std::size_t frame_budget = 24'000;
  // Ends when the input or the budget is used up. Drawing the id takes input on each pass, so the
  // loop finishes even if nothing is rendered. The budget is tested between blocks, so the total
  // can pass it: from 23999 a block of 2048 leads to 26047.
  while (in.remaining_bytes() > 0 && frames < frame_budget) {
    const std::uint32_t id = in.ConsumeIntegralInRange<std::uint32_t>(1, id_count);
    // Two of the seven choices start a voice, so starts come up twice as often as any other
    // action.
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
      case 1: {
        const std::uint8_t status = start(in, e, id);
        if (trace) std::fprintf(stderr, "  -> %u\n", status);
        break;
      }
      case 2: {
        const VoiceCommand c = voice_command(in, id);
        // The status is kept for the trace only. Commands to ids that hold no voice, or a voice of
        // another family, are part of what is tried.
        const std::uint8_t status = e.command(c);
        if (trace) {
          std::fprintf(stderr, "command %u kind %zu -> %u\n", id, c.index(), status);
        }
        break;
      }
      case 3: {
        const RenderCommand c = render_command(in);
        const std::uint8_t status = e.render_command(id, c);
        if (trace) {
          std::fprintf(stderr, "render command %u kind %zu -> %u\n", id, c.index(), status);
        }
        break;
      }
      case 4: e.set_sustain(in.ConsumeBool()); break;
      case 5: {
        std::array<float, organ::drawbar_count> levels{};
        // The levels are drawn even when no override is passed in the end, so all of them can be
        // arbitrary and the draws stay alike.
        for (float& l : levels) l = single(in);
        e.set_track_drawbars(in.ConsumeIntegralInRange<std::uint64_t>(0, 7),
                             in.ConsumeBool() ? std::optional(levels) : std::nullopt);
        break;
      }
      default: {
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 2048);
        // Tells the engine where the block will end, counted from its present clock, before the
        // first frame is rendered.
        e.set_block_end_mark(e.clock() + n);
        // A refused frame (a fault the engine reports) is a value too.
        if (n <= 256 && in.ConsumeBool()) {
          (void)e.render_routed_block(sink, n);
        } else {
          for (std::size_t i = 0; i < n; ++i) {
            // A false result ends this block early, but the fuzzing goes on with the next action.
            if (!e.render_routed_voices(sink)) break;
          }
        }
        // Called on both paths, also after a block that stopped early, so the block opened by the
        // mark is closed before the next command.
        e.finish_routed_block();
        // Counts the frames asked for, not those delivered, so an engine that keeps refusing still
        // uses up the budget.
        frames += n;
        if (trace) std::fprintf(stderr, "rendered %zu frames to %lu\n", n, e.clock());
        break;
      }
    }
  }
  return 0;
}
