#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/voices/src/modal/modal_voice.h"

namespace {

using namespace vorn_dsp;

constexpr double rate = 48000.0;
constexpr std::uint64_t note_frames = 48000;  // frames rendered per note before it restarts

ModalVoice make_voice(const instrument::InstrumentProfile& profile, FamilyPart family = {}) {
  ModalVoice v = ModalVoice::idle(vorn_base::ProcessSpec{rate});
  ModalVoice::construct_into(v, VoiceParams::with(57.0, 0.0, 0.8), 0, profile, family, vorn_base::ProcessSpec{rate}, 0.0);
  return v;
}

// One frame per iteration of the voice `start()` makes, through
// `render(voice, n)`; the note starts again every note_frames frames, outside
// the timing.
template <typename Start, typename Render>
void play_notes(benchmark::State& state, Start start, Render render) {
  ModalVoice v = start();
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (n == note_frames) {
      state.PauseTiming();
      v = start();
      n = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(render(v, n++));
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr std::size_t block_frames = 256;

// As play_notes, with the voice's frames taken a block at a time as the
// engine takes them: the block call where the voice can take one, else frame
// by frame. Still one frame per iteration, a block rendered every
// block_frames iterations.
template <typename Start>
void play_blocks(benchmark::State& state, Start start, const RenderContext& ctx, std::uint64_t from = 0) {
  ModalVoice v = start();
  std::array<vorn_base::Frame, block_frames> out{};
  std::uint64_t n = 0;
  std::size_t k = block_frames;
  for (auto _ : state) {
    if (k == block_frames) {
      if (n >= note_frames) {
        state.PauseTiming();
        v = start();
        n = 0;
        state.ResumeTiming();
      }
      if (!v.render_block(from + n, out, ctx)) {
        for (std::size_t j = 0; j < block_frames; ++j) out[j] = v.sample(from + n + j, ctx);
      }
      n += block_frames;
      k = 0;
    }
    benchmark::DoNotOptimize(out[k++]);
  }
  state.SetItemsProcessed(state.iterations());
}

instrument::InstrumentProfile sine_modes() {
  instrument::InstrumentProfile p;
  for (std::size_t i = 0; i < 11; ++i) {
    const double k = static_cast<double>(i + 1);
    p.modes[i] = {k * 1.003, 0.5 / k, 0.002, 3.0 / k, 0.0, 0.0, 0.0f, instrument::computed_sine, 0};
  }
  p.mode_mask = 0x7ff;
  p.lowpass_cutoff = 12000.0;
  return p;
}

// ns per frame of one modal voice with 11 sine modes, a block at a time.
void sine_modal_voice(benchmark::State& state) {
  const auto profile = sine_modes();
  RenderContext ctx;
  ctx.rate = rate;
  play_blocks(state, [&] { return make_voice(profile); }, ctx);
}
BENCHMARK(sine_modal_voice)->Name("modal_voice/sine_11_modes/48k");

// The same voice frame by frame, the path commands inside a block take.
void sine_modal_voice_frames(benchmark::State& state) {
  const auto profile = sine_modes();
  RenderContext ctx;
  ctx.rate = rate;
  play_notes(
      state, [&] { return make_voice(profile); }, [&](ModalVoice& v, std::uint64_t n) { return v.sample(n, ctx); });
}
BENCHMARK(sine_modal_voice_frames)->Name("modal_voice/sine_11_modes/48k/frame_by_frame");

// ns per frame, a block at a time, of the same voice with every mode decayed
// to its floor long before: a decay to silence must cost what the sounding
// voice costs.
void decayed_modal_voice(benchmark::State& state) {
  auto profile = sine_modes();
  for (std::size_t i = 0; i < 11; ++i) profile.modes[i].decay = 0.2;
  RenderContext ctx;
  ctx.rate = rate;
  constexpr std::uint64_t skip = 96000;  // two seconds, past every decay
  play_blocks(
      state,
      [&] {
        ModalVoice v = make_voice(profile);
        for (std::uint64_t n = 0; n < skip; ++n) benchmark::DoNotOptimize(v.sample(n, ctx));
        return v;
      },
      ctx, skip);
}
BENCHMARK(decayed_modal_voice)->Name("modal_voice/sine_11_modes_decayed/48k");

// ns per frame, a block at a time, of a two-mode saw voice through the ladder
// section.
void table_ladder_voice(benchmark::State& state) {
  auto saw = waveform::WaveTable::create(waveform::Waveform::Saw, vorn_base::ProcessSpec{rate});
  instrument::InstrumentProfile p;
  p.modes[0] = {1.0, 0.5, 0.002, instrument::ModeSpec{}.decay, 0.0, 0.0, 0.0f, 2, 0};
  p.modes[1] = {1.0, 0.5, 0.002, instrument::ModeSpec{}.decay, 7.0, 0.3, 0.0f, 2, 0};
  p.mode_mask = 3;
  synth::Settings ladder;
  ladder.cutoff = 800.0f;
  ladder.octaves = 3.0f;
  ladder.resonance = 2.0f;
  ladder.filter_decay = 0.4f;
  ladder.filter_sustain = 0.3f;
  p.ladder = ladder;
  RenderContext ctx;
  ctx.rate = rate;
  ctx.wave_tables[2] = &*saw;
  play_blocks(state, [&] { return make_voice(p); }, ctx);
}
BENCHMARK(table_ladder_voice)->Name("modal_voice/saw_ladder/48k");

resonator_piano::Tables piano_tables() {
  std::vector<resonator_piano::Key> keys;
  for (const std::uint8_t midi : {std::uint8_t{48}, std::uint8_t{60}, std::uint8_t{72}}) {
    resonator_piano::Key k;
    k.midi = midi;
    const float f0 = 440.0f * std::exp2((static_cast<float>(midi) - 69.0f) / 12.0f);
    for (int i = 0; i < 24; ++i) {
      resonator_piano::Partial p;
      p.hz = f0 * static_cast<float>(i + 1);
      p.level_db = -3.0f * static_cast<float>(i);
      p.strings = {{0.0f, 6.0f, 1.0f, 0.0f}, {0.4f, 5.0f, 1.0f, 0.3f}};
      k.partials.push_back(p);
    }
    k.knock.modes = {{700.0f, -20.0f, 0.05f, 1.0f}};
    k.knock.pulse_s = 0.002f;
    keys.push_back(std::move(k));
  }
  return std::move(*resonator_piano::Tables::make(std::move(keys), 0.5f));
}

// ns per frame of a middle-C resonator piano voice (48 strings) through its voice.
void resonator_key(benchmark::State& state) {
  const auto tables = piano_tables();
  auto pool = resonator_voice::Pool::make(1, vorn_base::ProcessSpec{rate});
  const instrument::InstrumentProfile profile;
  auto restart = [&] {
    pool->start(0, tables, 60, 1, 0.7f, 0.0f, 0.0f, 0.0f, resonator_voice::Chain{});
    return make_voice(profile, ResonatorFamily{0.3f, 0.0f});
  };
  play_notes(state, restart, [&](ModalVoice& v, std::uint64_t n) {
    return v.sample_resonator(pool->slot(0), n, false, n / 256 * 256 + 256, rate);
  });
}
BENCHMARK(resonator_key)->Name("modal_voice/resonator_key/48k");

// ns per frame of a synthesized kick pad.
void percussion_pad(benchmark::State& state) {
  percussion::PadParams pad;
  pad.body_level = 1.0f;
  pad.body_hz = 55.0f;
  pad.body_decay = 0.5f;
  pad.body_sweep = 24.0f;
  pad.click_level = 0.3f;
  pad.noise_level = 0.2f;
  pad.noise_bandpass = 3000.0f;
  pad.drive = 0.3f;
  const percussion_voice::PercussionProfile profile;
  auto voice = percussion_voice::PercussionVoice::create(vorn_base::ProcessSpec{rate});
  auto restart = [&] {
    voice->start(pad, 3, 1.0f);
    return make_voice(instrument::InstrumentProfile{}, &profile);
  };
  play_notes(state, restart,
             [&](ModalVoice& v, std::uint64_t n) { return v.sample_percussion(*voice, nullptr, n, rate); });
}
BENCHMARK(percussion_pad)->Name("modal_voice/percussion_pad/48k");

// Held voices of four decaying sine modes through the lowpass, a 256-frame
// block of each per iteration: side by side (their batches' lanes four or
// two at once, their lowpasses beside them or four at once after) against
// one voice after another, the same frames. Sixteen voices run in fours;
// three, as a melody's few sounding notes do, in a pair and one alone.
// The eleven-mode voice of `sine_modes` is held 96 times over, the engine's
// full pool, its twelve-lane batches' lowpasses four at once after them.
// Items are voice frames; `x_real_time` is seconds of sound rendered a
// second by all the voices together.

// Sixteen keys three semitones apart, then the same a half-semitone higher.
double held_key(std::size_t i) {
  return 40.0 + 3.0 * static_cast<double>(i % 16) + 0.5 * static_cast<double>(i / 16);
}

instrument::InstrumentProfile four_modes() {
  instrument::InstrumentProfile p;
  for (std::size_t i = 0; i < 4; ++i) {
    const double k = static_cast<double>(i + 1);
    p.modes[i] = {k * 2.01, 0.4 / k, 0.002, 9.0 / k, 0.0, 0.0, 0.0f, instrument::computed_sine, 0};
  }
  p.mode_mask = 0xf;
  p.lowpass_cutoff = 7000.0;
  return p;
}

template <instrument::InstrumentProfile (*profile_of)(), bool side_by_side, std::size_t held_voices>
void held_voices_blocks(benchmark::State& state) {
  const auto profile = profile_of();
  RenderContext ctx;
  ctx.rate = rate;
  std::vector<ModalVoice> voices(held_voices);
  const auto start = [&] {
    for (std::size_t i = 0; i < held_voices; ++i) {
      voices[i] = ModalVoice::idle(vorn_base::ProcessSpec{rate});
      ModalVoice::construct_into(voices[i], VoiceParams::with(held_key(i), 0.0, 0.7), 0,
                                 profile, {}, vorn_base::ProcessSpec{rate}, 0.0);
    }
  };
  start();
  std::vector<std::array<vorn_base::Frame, block_frames>> outs(held_voices);
  std::vector<ModalVoice::BlockTask> tasks(held_voices);
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (n >= 4 * note_frames) {
      state.PauseTiming();
      start();
      n = 0;
      state.ResumeTiming();
    }
    if constexpr (side_by_side) {
      for (std::size_t i = 0; i < held_voices; ++i) tasks[i] = {&voices[i], outs[i], &ctx};
      ModalVoice::render_blocks(n, std::span<ModalVoice::BlockTask>(tasks));
      for (std::size_t i = 0; i < held_voices; ++i) {
        if (tasks[i].rendered) continue;
        for (std::size_t j = 0; j < block_frames; ++j) outs[i][j] = voices[i].sample(n + j, ctx);
      }
    } else {
      for (std::size_t i = 0; i < held_voices; ++i) {
        if (voices[i].render_block(n, outs[i], ctx)) continue;
        for (std::size_t j = 0; j < block_frames; ++j) outs[i][j] = voices[i].sample(n + j, ctx);
      }
    }
    benchmark::DoNotOptimize(outs.data());
    n += block_frames;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(held_voices * block_frames));
  // Seconds of sound a second: the real-time factor of all the voices on one thread.
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * block_frames / rate, benchmark::Counter::kIsRate);
}
BENCHMARK(held_voices_blocks<four_modes, true, 16>)->Name("modal_voice/four_modes_16_held/48k/side_by_side");
BENCHMARK(held_voices_blocks<four_modes, false, 16>)->Name("modal_voice/four_modes_16_held/48k/one_at_a_time");
BENCHMARK(held_voices_blocks<four_modes, true, 3>)->Name("modal_voice/four_modes_3_held/48k/side_by_side");
BENCHMARK(held_voices_blocks<four_modes, false, 3>)->Name("modal_voice/four_modes_3_held/48k/one_at_a_time");
// The 11-mode voice 96 times over, as the engine renders a full voice pool
// of it on one thread: every voice at its own key.
BENCHMARK(held_voices_blocks<sine_modes, true, 96>)->Name("modal_voice/sine_11_modes_96_held/48k/side_by_side");
BENCHMARK(held_voices_blocks<sine_modes, false, 96>)->Name("modal_voice/sine_11_modes_96_held/48k/one_at_a_time");

}  // namespace

namespace {

// Four decaying sine modes after a short knock, through the lowpass, with
// a soft attack and a long release: the shape of a struck glass.
instrument::InstrumentProfile struck_glass() {
  instrument::InstrumentProfile p;
  constexpr std::array<double, 4> ratios{1.0, 2.756, 5.404, 8.933};
  constexpr std::array<double, 4> levels{0.575, 0.25, 0.13, 0.07};
  constexpr std::array<double, 4> decays{3.375, 2.1, 1.175, 0.675};
  for (std::size_t i = 0; i < 4; ++i) {
    p.modes[i] = {ratios[i], levels[i], 0.0, decays[i], 0.0, 0.0, 0.0f, instrument::computed_sine, 0};
  }
  p.mode_mask = 0xf;
  p.peak = 0.16;
  p.attack = 0.016;
  p.release = 0.7;
  p.lowpass_cutoff = 2093.0;
  p.lowpass_q = 0.707;
  p.pan = 0.2f;
  p.onset_noise = instrument::OnsetNoise{0.04f, 3200.0f, 0.01f};
  return p;
}

// A melody of 80 struck-glass notes over 11 s, each held 85 % of its step
// and released, in 256-frame blocks as the engine takes them: the voices
// that can take a block side by side, the others frame by frame, a note
// struck and released at the block it falls in. Items are output frames:
// the modal voices' whole share of a melody frame.
void glass_melody(benchmark::State& state) {
  const auto profile = struck_glass();
  RenderContext ctx;
  ctx.rate = rate;
  constexpr std::size_t notes = 80;
  constexpr std::size_t slots = 12;
  constexpr double step = 11.0 / static_cast<double>(notes);
  constexpr auto frames = static_cast<std::uint64_t>(12.0 * rate);
  std::array<ModalVoice, slots> voices;
  std::array<double, slots> release_at{};
  std::array<std::array<vorn_base::Frame, block_frames>, slots> outs{};
  std::array<ModalVoice::BlockTask, slots> tasks;
  std::array<std::size_t, slots> which{};
  std::uint64_t n = frames;
  std::size_t next = 0;
  for (auto _ : state) {
    if (n >= frames) {
      for (ModalVoice& v : voices) v = ModalVoice::idle(vorn_base::ProcessSpec{rate});
      n = 0;
      next = 0;
    }
    const double now = static_cast<double>(n) / rate;
    const double until = static_cast<double>(n + block_frames) / rate;
    for (; next < notes && step * static_cast<double>(next) < until; ++next) {
      std::size_t s = 0;
      while (s + 1 < slots && !voices[s].ended()) ++s;
      const double note = 48.0 + static_cast<double>((next * 7) % 37);
      ModalVoice::construct_into(voices[s], VoiceParams::with(note, std::max(step * static_cast<double>(next), now),
                                                              0.5 + 0.1 * static_cast<double>(next % 5)),
                                 0, profile, {}, vorn_base::ProcessSpec{rate}, now);
      release_at[s] = step * static_cast<double>(next) + 0.85 * step;
    }
    for (std::size_t s = 0; s < slots; ++s) {
      if (!voices[s].ended() && release_at[s] < until) {
        voices[s].release_note(std::max(release_at[s], now), now);
        release_at[s] = ModalVoice::inf;
      }
    }
    std::size_t count = 0;
    for (std::size_t s = 0; s < slots; ++s) {
      if (voices[s].ended()) continue;
      tasks[count] = {&voices[s], outs[s], &ctx};
      which[count++] = s;
    }
    ModalVoice::render_blocks(n, std::span<ModalVoice::BlockTask>(tasks.data(), count));
    for (std::size_t i = 0; i < count; ++i) {
      if (tasks[i].rendered) continue;
      ModalVoice& v = voices[which[i]];
      for (std::size_t j = 0; j < block_frames; ++j) outs[which[i]][j] = v.sample(n + j, ctx);
    }
    benchmark::DoNotOptimize(outs.data());
    n += block_frames;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block_frames));
}
BENCHMARK(glass_melody)->Name("modal_voice/glass_melody/48k");

}  // namespace
