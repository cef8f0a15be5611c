/*
 * Measures rendered modal voices against independent expectations: ideal sines, a decay formula
 * worked out at each frame, known levels in decibels, and the same voice rendered with its block
 * plans switched off. Most tests adjust sine_profile, build a voice, then step it through rising
 * frame numbers, giving bends, stops and releases between samples. Voices, filters and envelopes
 * keep state from frame to frame, so a reference has to pass through the same frames in the same
 * order. Other tests drive the lowpass alone, compare the swept cutoff by its bits, and check that
 * rendering repeats without allocating.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "base/src/frame_of.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"

namespace vorn_dsp {
namespace {

using modal_test::AllTables;
using modal_test::build;
using modal_test::render;
using modal_test::sine_profile;

constexpr double rates[] = {8000.0, 44100.0, 48000.0, 96000.0, 384000.0};

// The ideal continuous sine of a mode started exactly at `onset`, through the
// voice's own lowpass design.
std::vector<float> reference(double f, double onset, double start_phase, double rate, double cutoff,
                             std::uint64_t from, std::uint64_t frames) {
  // The filter starts with no history at `from`, so `from` must not lie after the onset, or the
  // reference would miss the start of the sine.
  Lowpass lp;
  lp.q = 1.0;
  lp.design(static_cast<float>(cutoff), rate);
  std::vector<float> out;
  const std::uint64_t onset_frame = vorn_base::frame_of(onset, rate);
  for (std::uint64_t n = from; n < from + frames; ++n) {
    double x = 0.0;
    if (n >= onset_frame) {
      // Time counts from the exact onset, not from the first sounding frame. With the onset at
      // 1000.7 frames, frame 1001 is already 0.3 frames in: at 440 Hz and 48 kHz that adds 0.00275
      // cycles to the start phase.
      x = std::sin(2.0 * std::numbers::pi * (f * (static_cast<double>(n) / rate - onset) + start_phase));
    }
    out.push_back(static_cast<float>(lp.process(x)));
  }
  return out;
}

instrument::InstrumentProfile aligned_profile(std::uint8_t waveform, double rate) {
  auto p = sine_profile();
  // Far shorter than one frame even at 384 kHz (about 2.6e-6 s), so the attack does not shape the
  // first sounding frame, which the reference leaves unshaped.
  p.attack = 1e-9;
  p.modes[0].waveform = waveform;
  p.modes[0].start_phase = 0.125;
  // Scales with the rate and must equal the cutoff handed to reference(), since both signals pass
  // through the same lowpass design.
  p.lowpass_cutoff = 0.2 * rate;
  return p;
}

TEST(ModalVoiceRender, SineAndTableModesStartOnTheSubFrameOnset) {
  for (const double rate : rates) {
    auto table = waveform::WaveTable::canonical_sine(vorn_base::ProcessSpec{rate});
    ASSERT_TRUE(table);
    RenderContext ctx;
    ctx.rate = rate;
    ctx.wave_tables[0] = &*table;
    // Waveform 0 reads the canonical sine in slot 0, while computed_sine needs no table, so one
    // reference serves both.
    for (const std::uint8_t wf : {instrument::computed_sine, std::uint8_t{0}}) {
      // An onset 0.3 frames before a frame boundary.
      const double onset = (1000.0 + 0.7) / rate;
      ModalVoice v = build(aligned_profile(wf, rate), 69.0, onset, rate);
      const auto got = render(v, 990, 400, ctx);
      const auto want = reference(440.0, onset, 0.125, rate, 0.2 * rate, 990, 400);
      double worst = 0.0;
      for (std::size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(got.left[i] - want[i])));
      }
      // The table mode is allowed twenty times the error of the computed sine.
      EXPECT_LT(worst, wf == 0 ? 2e-3 : 1e-4) << "rate " << rate << " waveform " << int(wf);
      for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(got.left[i], 0.0f) << "before the onset, frame " << 990 + i;
    }
  }
}

// Eleven decaying sine modes, one of them sounding only from the release,
// against the formula evaluated directly at every frame: each mode's phase is
// its start phase plus n increments, its level the exact exponential from its
// level to 1e-5 over its decay.
TEST(ModalVoiceRender, RecurrencesFollowTheDirectFormulaForTenSeconds) {
  const double rate = 48000.0;
  const std::uint64_t frames = 480000;
  // 8.5 s in. With a release of 1 s the voice can end at about 9.5 s, inside the ten seconds
  // rendered.
  const std::uint64_t release_frame = 408000;
  instrument::InstrumentProfile p = sine_profile();
  for (std::size_t i = 0; i < 11; ++i) {
    const double k = static_cast<double>(i + 1);
    // The decays grow from 2.8 s for the first mode to 15.8 s for the last, so some modes reach
    // their floor before the release and others are still falling when it comes.
    p.modes[i] = {k * 1.003, 0.4 / k, i % 3 == 0 ? 0.002 : 0.0, 1.5 + 1.3 * k, 0.0, 0.1 * k, 0.0f,
                  instrument::computed_sine, static_cast<std::uint8_t>(i == 10 ? 1 : 0)};
  }
  p.mode_mask = 0x7ff;
  p.attack = 0.001;
  p.release = 1.0;
  p.lowpass_cutoff = 12000.0;
  RenderContext ctx;
  ctx.rate = rate;
  ModalVoice v = build(p, 57.0, 0.0, rate);
  ModalVoice shape = v;  // its envelope, read without rendering

  Lowpass lp;
  lp.q = 1.0;
  lp.design(12000.0f, rate);
  // The increment is formed in float on purpose here: the formula multiplies it by n, so a
  // reference using a differently rounded increment would drift away from the voice as the frames
  // go by.
  const float r32 = static_cast<float>(1.0 / rate);
  double worst = 0.0;
  std::uint64_t worst_frame = 0;
  for (std::uint64_t n = 0; n < frames; ++n) {
    if (n == release_frame) {
      const double at = static_cast<double>(n) / rate;
      v.release_note(at, at);
      // The copy needs the release too, since the formula reads its released_at, end_frame and
      // envelope.
      shape.release_note(at, at);
    }
    const float got = v.sample(n, ctx).left;
    const double t = static_cast<double>(n) / rate;
    double sum = 0.0;
    for (std::size_t i = 0; i < 11; ++i) {
      const Mode& m = shape.modes[i];
      const double x = m.release_mode ? t - m.released_at : t;
      // Written as a negation so that a NaN age is skipped along with a negative one.
      if (!(x >= 0.0) || n >= m.end_frame) continue;
      const float inc = m.frequency * r32;
      const double phase = std::fmod(m.start_phase + static_cast<double>(n) * static_cast<double>(inc), 1.0);
      const double l = static_cast<double>(m.level);
      double a = 0.0;
      if (m.attack > 0.0 && x < m.attack) {
        a = l * x / m.attack;
      } else if (x < m.decay) {
        // The exponent runs from 0 at the end of the attack to 1 at the decay time, so the level
        // goes from l to 1e-5. Halfway it is the geometric mean: for l = 0.4, the root of 0.4 ×
        // 1e-5, or 0.002.
        a = l * std::pow(static_cast<double>(1e-5f) / l, (x - m.attack) / (m.decay - m.attack));
      } else {
        a = static_cast<double>(1e-5f);
      }
      sum += static_cast<double>(static_cast<float>(std::sin(2.0 * std::numbers::pi * phase)) *
                                 static_cast<float>(a));
    }
    // The filter has memory, so it runs once in each frame, even when the sum is 0, and the
    // envelope is applied after it. Swapping the two would give another signal.
    const double want = lp.process(sum) * static_cast<double>(shape.envelope_sample(t));
    const double diff = std::fabs(static_cast<double>(got) - want);
    if (diff > worst) {
      worst = diff;
      worst_frame = n;
    }
  }
  EXPECT_LT(worst, 1e-6) << "worst at frame " << worst_frame;
  EXPECT_EQ(v.state, vorn_dsp::VoiceState::Ended) << "ended after the release";
}

TEST(ModalVoiceRender, FrameBeforeOnsetIsSilentAndStartsNoPhase) {
  // An onset at 0.5 s is frame 24000, so frame 100 lies well before it. A phase fixed this early
  // would not belong to the first sounding frame.
  ModalVoice v = build(sine_profile(), 60.0, 0.5, 48000.0);
  RenderContext ctx;
  EXPECT_EQ(v.sample(100, ctx), vorn_base::Frame{});
  EXPECT_FALSE(v.modes[0].phase_ready);
  EXPECT_FALSE(v.first_frame);
}

// The largest magnitude in [from, to). An empty range gives 0, and `to` must not pass the end of
// x.
float peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  float p = 0.0f;
  for (std::size_t i = from; i < to; ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

// Blocks of plain sine and table modes run all lanes at once; whatever lands
// inside a block (a bend, a stopped mode, a moved end, a release) must sound
// exactly as it does mode by mode.
TEST(ModalVoiceRender, SteadyBlocksSoundAsFrameByFrame) {
  // Four, six and eleven modes: each width of lanes a steady block runs.
  for (const std::uint16_t mask : {std::uint16_t{0x7ff}, std::uint16_t{0x00f}, std::uint16_t{0x03f}})
  for (const bool tables : {false, true})
  for (const double rate : {44100.0, 48000.0}) {
    SCOPED_TRACE(tables ? "sine and table modes" : "sine modes");
    SCOPED_TRACE(mask);
    const AllTables all(rate);
    const RenderContext& ctx = all.ctx;
    instrument::InstrumentProfile p = sine_profile();
    for (std::size_t i = 0; i < 11; ++i) {
      const double k = static_cast<double>(i + 1);
      // Table modes of every waveform, one of them high enough to blend its
      // top levels and one low enough to read precisely.
      const std::uint8_t waveform =
          tables && i < 4 && i != 2 ? static_cast<std::uint8_t>(i) : instrument::computed_sine;
      p.modes[i] = {k * 1.01, 0.3 / k, i % 4 == 0 ? 0.003 : 0.0, 0.5 + 0.4 * k, 0.0, 0.07 * k, 0.0f,
                    waveform, static_cast<std::uint8_t>(i == 9 ? 1 : 0)};
    }
    if (tables) {
      // Note 50 is about 146.8 Hz, so these ratios give about 0.73 Hz and 8810 Hz. Both modes are
      // within each of the three masks.
      p.modes[1].ratio = 0.005;
      p.modes[3].ratio = 60.0;
    }
    // This mode never decays, and mode 5 below is silent. Mode 5 takes part only with the two
    // wider masks.
    p.modes[3].decay = std::numeric_limits<double>::infinity();
    p.modes[5].level = 0.0;
    p.mode_mask = mask;
    p.release = 0.2;
    std::array<std::vector<float>, 2> runs;
    bool planned = false;
    bool planned_tables = false;
    for (std::size_t run = 0; run < 2; ++run) {
      ModalVoice v = build(p, 50.0, 0.0, rate);
      // Run 0 may use plans and run 1 is the reference without them. Everything else must stay the
      // same for both.
      v.plain_frames = run == 1;
      for (std::uint64_t n = 0; n < 12000; ++n) {
        // The events avoid multiples of 128, so they land inside control blocks: 3050 is 106
        // frames into one, 5777 is 17 in and 9001 is 41 in.
        if (n == 3050) {  // a stop of one mode, as the engine gives it
          v.modes[2].sounding = false;
          v.modes[2].end_frame = n;
        }
        if (n == 4070) v.modes[7].end_frame = 4300;
        const double now = static_cast<double>(n) / rate;
        if (n == 5777) v.apply_envelope(now, 1.0, 0.5, now);
        if (n == 7000) v.pitch_bend(n, 0.3, rate);
        if (n == 9001) v.release_note(now, now);
        // Both runs leave out the same three frames, so the comparison stays aligned. From here
        // on, index i in a run stands for frame i + 3.
        if (n >= 6500 && n < 6503) continue;  // frames the voice is not asked for
        runs[run].push_back(v.sample(n, ctx).left);
        // The largest 64-bit value in steady_block stands for no plan in force.
        const bool steady = run == 0 && v.lanes.steady_block != std::numeric_limits<std::uint64_t>::max();
        planned = planned || steady;
        planned_tables = planned_tables || (steady && v.lanes.steady_tables != 0);
      }
    }
    EXPECT_TRUE(planned) << "rate " << rate << ": no block ran its lanes at once";
    // Works both ways: table modes must reach a plan when present, and a plan of sines alone must
    // not claim table lanes.
    EXPECT_EQ(planned_tables, tables);
    const auto diff = vorn_test::first_difference<float>(runs[0], runs[1]);
    EXPECT_FALSE(diff) << "rate " << rate << ": first difference at frame " << *diff;
    EXPECT_GT(peak(runs[0], 10000, 11000), 0.0f) << "still sounding in the release";
  }
}

TEST(ModalVoiceRender, DecayFallsExponentiallyToMinusOneHundredDecibelsAndHolds) {
  const double rate = 8000.0;
  auto p = sine_profile();
  p.modes[0].decay = 0.5;
  RenderContext ctx;
  ctx.rate = rate;
  ModalVoice v = build(p, 69.0, 0.0, rate);
  const auto out = render(v, 0, 16000, ctx);
  // Windows of a little over one cycle, starting where the level is known.
  const double start = peak(out.left, 10, 30);      // about 0 dB
  const double half = peak(out.left, 1998, 2018);  // 0.25 s: −50 dB
  const double held = peak(out.left, 8000, 16000);  // past the decay: −100 dB
  // The two windows open 1988 frames apart, and 100 dB over 4000 frames is 0.025 dB a frame, so
  // about 49.7 dB is expected, within the margin of 0.5.
  EXPECT_NEAR(20.0 * std::log10(half / start), -50.0, 0.5);
  EXPECT_NEAR(20.0 * std::log10(held / start), -100.0, 0.5);
}

TEST(ModalVoiceRender, StopSilencesAfterEightMillisecondsAndEndsTheVoice) {
  const double rate = 48000.0;
  RenderContext ctx;
  ctx.rate = rate;
  ModalVoice v = build(sine_profile(), 69.0, 0.0, rate);
  render(v, 0, 4800, ctx);
  v.stop(0.1);
  const auto out = render(v, 4800, 4800, ctx);
  EXPECT_GT(peak(out.left, 0, 96), 0.1f);
  // Indices count from the stop at frame 4800, and 8 ms is 384 frames.
  EXPECT_EQ(peak(out.left, 385, 4800), 0.0f) << "silent from 8 ms after the stop";
  EXPECT_TRUE(v.modes[0].ended);
  // 88 ms is 4224 frames, so the 4800 rendered after the stop reach past the end.
  EXPECT_EQ(v.state, vorn_dsp::VoiceState::Ended) << "ended 88 ms after the stop";
}

TEST(ModalVoiceRender, ReleaseModeSoundsOnlyFromTheRelease) {
  const double rate = 8000.0;
  auto p = sine_profile();
  // Mode 0 is muted so that whatever is heard must come from mode 1, whose last field marks it as
  // a release mode.
  p.modes[0].level = 0.0;
  p.modes[1] = {1.0, 1.0, 0.0, 0.5, 0.0, 0.0, 0.0f, instrument::computed_sine, 1};
  p.mode_mask = 3;
  p.release = 1.0;
  RenderContext ctx;
  ctx.rate = rate;
  ModalVoice v = build(p, 69.0, 0.0, rate);
  const auto held = render(v, 0, 800, ctx);
  EXPECT_EQ(peak(held.left, 0, 800), 0.0f);
  v.release_note(0.1, 0.1);
  const auto released = render(v, 800, 400, ctx);
  // 400 frames are 50 ms of a 1 s release, so the voice's own fade has hardly begun.
  EXPECT_GT(peak(released.left, 20, 400), 0.3f);
}

TEST(ModalVoiceRender, FrequenciesAboveNyquistAreHeldThere) {
  // At exactly half the rate the sine repeats every two frames.
  const double rate = 8000.0;
  auto p = sine_profile();
  p.modes[0].ratio = 3.0;  // 3 × 1760 Hz
  p.modes[0].start_phase = 0.25;
  p.lowpass_cutoff = 3900.0;
  RenderContext ctx;
  ctx.rate = rate;
  ModalVoice v = build(p, 93.0, 0.0, rate);
  render(v, 0, 200, ctx);
  // Held at 4000 Hz, the phase moves half a cycle a frame, so 200 frames make 100 whole cycles and
  // bring it back to its start of 0.25.
  EXPECT_NEAR(v.lanes.phase[0], 0.25, 1e-6) << "phase advanced by whole cycles";
}

// Turns on many features at once, so that state left unset in one of them can show as a difference
// between runs. The odd modes read table slot 2, which the caller has to fill.
instrument::InstrumentProfile busy_profile() {
  auto p = sine_profile();
  for (std::size_t i = 0; i < 11; ++i) {
    p.modes[i] = {static_cast<double>(i + 1), 1.0 / static_cast<double>(i + 1), 0.01, 2.0, 3.0 * static_cast<double>(i),
                  0.1 * static_cast<double>(i), 0.2f, i % 2 ? std::uint8_t{2} : instrument::computed_sine, 0};
  }
  p.mode_mask = 0x7ff;
  p.pan = 0.3f;
  p.tremolo = instrument::Tremolo{5.0, 0.8, 0.2};
  p.cutoff_sweep = instrument::CutoffSweep{0.2, 3.0, 6000.0f, 800.0f};
  p.drift = instrument::Drift{4.0, 1.5};
  p.darkening = 1e-7;
  p.onset_noise = instrument::OnsetNoise{0.05f, 3000.0f, 0.02f};
  p.ladder = synth::Settings{};
  return p;
}

// The voice lowpass behaves as a Web Audio lowpass at the ends of its range:
// a cutoff at or past Nyquist passes the signal, one at or below 0 silences
// it, and nothing in between ever leaves the unit circle.
TEST(ModalVoiceRender, LowpassCutoffsOutsideTheBandStayStable) {
  struct Case {
    // The cutoff as a multiple of the rate: 0.5 is Nyquist, and 0.875 is 42 kHz at a rate of 48
    // kHz.
    double cutoff_of_rate;
    bool silent;
  };
  const Case cases[] = {{0.5, false}, {0.875, false}, {3.0, false}, {0.0, true}, {-0.1, true}};
  for (const double rate : rates) {
    for (const Case c : cases) {
      Lowpass lp;
      lp.q = 1.0;
      lp.design(static_cast<float>(c.cutoff_of_rate * rate), rate);
      double peak = 0.0;
      for (int n = 0; n < 4000; ++n) {
        const double y = lp.process(std::sin(0.1 * n));
        // Checked at each frame because std::max(peak, NaN) returns peak, which would hide a NaN
        // from the checks below.
        ASSERT_TRUE(std::isfinite(y)) << "rate " << rate << " cutoff " << c.cutoff_of_rate * rate;
        peak = std::max(peak, std::abs(y));
      }
      if (c.silent) {
        EXPECT_EQ(peak, 0.0) << "rate " << rate << " cutoff " << c.cutoff_of_rate * rate;
      } else {
        // The input steps 0.1 rad a frame at any rate, so 4000 frames hold some 64 cycles and come
        // close enough to the crest for this margin.
        EXPECT_NEAR(peak, 1.0, 1e-3) << "rate " << rate << " cutoff " << c.cutoff_of_rate * rate;
      }
    }
  }
}

// The swept cutoff, frame by frame through rising, falling and flat sweeps
// and past their end, has the bits of the sweep's own pow.
TEST(ModalVoiceRender, SweptCutoffHasThePowsBits) {
  const instrument::CutoffSweep sweeps[] = {
      {0.15, 3.0, 6000.0f, 900.0f}, {0.5, 0.0, 200.0f, 12000.0f}, {0.05, 1.0, 20.0f, 20000.0f}, {0.1, 0.0, 500.0f, 500.0f}};
  constexpr double rate = 48000.0;
  RenderContext ctx;
  ctx.rate = rate;
  for (const auto& sweep : sweeps) {
    auto p = sine_profile();
    p.cutoff_sweep = sweep;
    ModalVoice v = build(p, 60.0, 0.0, rate);
    ASSERT_TRUE(v.cutoff_sweep.has_value());
    std::size_t differ = 0;
    // Runs about 480 frames past the sweep, where the cutoff has to rest on its end value.
    for (std::uint64_t n = 0; n < static_cast<std::uint64_t>(rate * (sweep.duration + 0.01)); ++n) {
      v.sample(n, ctx);
      const double age = static_cast<double>(n) / rate - v.onset;
      // Equal times give equal ratios: halfway from 6000 to 900 Hz the cutoff is the root of their
      // product, about 2324 Hz. Past the duration the end value is taken as it stands, with no pow
      // to round it.
      const float expected =
          age < sweep.duration
              ? static_cast<float>(static_cast<double>(sweep.start) *
                                   std::pow(static_cast<double>(sweep.end) / static_cast<double>(sweep.start),
                                            std::clamp(age / sweep.duration, 0.0, 1.0)))
              : sweep.end;
      // Counts the mismatches instead of stopping at the first, so a failure shows whether one
      // frame slipped or the whole sweep did.
      if (std::bit_cast<std::uint32_t>(v.cutoff_sweep->last_cutoff) != std::bit_cast<std::uint32_t>(expected)) ++differ;
    }
    EXPECT_EQ(differ, 0u) << sweep.start << " to " << sweep.end << " Hz";
  }
}

TEST(ModalVoiceRender, RendersRepeatBitForBitWithoutAllocating) {
  for (const double rate : {44100.0, 96000.0}) {
    auto saw = waveform::WaveTable::create(waveform::Waveform::Saw, vorn_base::ProcessSpec{rate});
    ASSERT_TRUE(saw);
    RenderContext ctx;
    ctx.rate = rate;
    ctx.wave_tables[2] = &*saw;
    ctx.motor = 0.3f;
    std::array<std::vector<float>, 2> runs;
    for (auto& run : runs) {
      ModalVoice v = build(busy_profile(), 57.3, 0.01, rate);
      // Sized before the guard, within which the bend, the volume change and the release must not
      // allocate either.
      run.assign(6000, 0.0f);
      VORN_EXPECT_NO_ALLOC({
        for (std::uint64_t n = 0; n < 6000; ++n) {
          if (n == 2000) v.pitch_bend(n, 0.5, rate);
          if (n == 3000) v.volume(n, 0.5, rate);
          if (n == 4000) v.release_note(4000.0 / rate, 4000.0 / rate);
          run[n] = v.sample(n, ctx).left;
        }
      });
    }
    const auto diff = vorn_test::first_difference<float>(runs[0], runs[1]);
    EXPECT_FALSE(diff) << "rate " << rate << ": first difference at frame " << *diff;
    // The onset at 0.01 s is frame 960 at 96 kHz, so the window opens after it at both rates.
    EXPECT_GT(peak(runs[0], 1000, 4000), 0.01f);
    for (const float x : runs[0]) ASSERT_TRUE(std::isfinite(x));
  }
}

TEST(ModalVoiceRender, VoiceRecordHoldsNoHeapData) {
  // Fails at compile time if a member needs a destructor, as a std::vector or std::unique_ptr
  // would. Voices can thus be dropped or overwritten with nothing to free.
  static_assert(std::is_trivially_destructible_v<ModalVoice>, "a voice is a fixed-size record");
  SUCCEED();
}

}  // namespace
}  // namespace vorn_dsp
