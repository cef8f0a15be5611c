// A desktop export beside its parts and FluidSynth: a 60 s song (a synth
// line, electric-piano chords, an organ bass, a drum pattern and a 1 s take)
// exported as the desktop's export thread does it (`write_audio` of
// native-window: preparation, render, 24-bit WAV written and published),
// beside the same song's bounce alone (prepared, then rendered into a sink
// that keeps nothing, each timed) and `fluidsynth -F` rendering the song's
// notes (its MIDI export) with FluidR3_GM, reverb and chorus off, to a WAV.
// Paired rounds, so a change of load strikes all three. Counters: each part's
// seconds, "vs_fluidsynth" (the export over FluidSynth's run),
// "prepare_vs_render" and "write_vs_render" (what the export costs beyond
// the bounce's render, over that render).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench/fluidsynth_peer.h"
#include "native-audio/src/bounce/bounce.h"
#include "native-window/src/export/render.h"
#include "native-window/src/export/render_source.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace nb = vorn_native_audio::bounce;
namespace rd = vorn_native_window::exports::render;
namespace songs = vorn_test::songs;
namespace lf = vorn_core::loop_format;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t rate = 48000;
constexpr double beats = 120.0;  // 60 s at 120 BPM

template <typename F>
double timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

nb::song::Song song() {
  lf::LoopData loop = songs::blank(beats);
  loop.drums = songs::four_on_the_floor();
  loop.instruments[0] = songs::synth_instrument;
  loop.instruments[1] = "rhodes";
  loop.instruments[3] = "organ";
  lf::Layer line, chords, bass;
  line.track = 0;
  chords.track = 1;
  bass.track = 3;
  double id = 1;
  for (int beat = 0; beat + 1 < static_cast<int>(beats); ++beat) {
    const double b = beat;
    line.notes.push_back(lf::LoopNote{id++, b, 0.5, 72.0 + (beat * 5) % 12, 0.7, std::nullopt});
    if (beat % 4 == 0) {
      for (const double step : {0.0, 4.0, 7.0}) chords.notes.push_back(lf::LoopNote{id++, b, 3.5, 60.0 + step, 0.6, std::nullopt});
      bass.notes.push_back(lf::LoopNote{id++, b, 3.0, 36.0 + (beat / 4 % 3) * 2.0, 0.8, std::nullopt});
    }
  }
  loop.layers = {line, chords, bass};
  loop.kinds[2] = lf::TrackKind::Audio;
  loop.layers.push_back(songs::take_layer(songs::take_id, 16.0, 2.0));
  vorn_native_audio::control::loop_host::LoopSnapshot live;
  live.tempo = 120;
  auto made = nb::song::Song::from_saved(songs::saved(loop, 120), live, {},
                                         *nb::song::Choice::from_id(songs::synth_instrument));
  if (!made) std::abort();
  return std::move(*made);
}

void desktop_export_60s(benchmark::State& state) {
  const vorn_test::TempFolder folder, audio;
  // The take as the session records it: a mono float WAV and its companion.
  const std::string sox = "sox -n -r 48000 -c 1 -e floating-point -b 32 " +
                          vorn_test::quoted(audio / (std::string(songs::take_id) + ".wav")) + " synth 1 sine 440 vol 0.5";
  if (std::system(sox.c_str()) != 0) {
    state.SkipWithError("sox could not make the take");
    return;
  }
  std::ofstream(audio / (std::string(songs::take_id) + ".json")) << R"({"drift":1.0})";
  nb::song::Setup setup;
  setup.sample_rate = rate;
  setup.audio = audio.path;
  const nb::song::Song s = song();
  const fs::path midi = folder / "song.mid";
  if (!rd::write_midi(rd::holding(s, setup), "song", midi)) std::abort();
  const std::string fluid = "fluidsynth -ni -q -R 0 -C 0 -r 48000 -F " + vorn_test::quoted(folder / "peer.wav") + " " +
                            vorn_bench::FluidPeer::sound_font + " " + vorn_test::quoted(midi) + " >/dev/null 2>&1";
  double exported = 0, prepared = 0, rendered = 0, peer = 0;
  for (auto _ : state) {
    exported += timed([&] {
      auto r = rd::write_audio(rd::holding(s, setup), rd::AudioFormat::Wav24, folder / "song.wav", nullptr,
                               {.rendering = [](double) {}, .finishing = [] {}});
      if (!r) std::abort();
    });
    std::optional<nb::Bounce> bounce;
    prepared += timed([&] {
      auto b = nb::Bounce::prepare(s, setup);
      if (!b) std::abort();
      bounce.emplace(std::move(*b));
    });
    rendered += timed([&] {
      auto r = nb::Bounce::render(std::move(*bounce), [](vorn_base::ConstFrames) { return vorn_base::Result<void>{}; }, {});
      if (!r) std::abort();
    });
    peer += timed([&] {
      if (std::system(fluid.c_str()) != 0) std::abort();
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["export_s"] = exported / n;
  state.counters["prepare_s"] = prepared / n;
  state.counters["render_s"] = rendered / n;
  state.counters["fluidsynth_s"] = peer / n;
  state.counters["vs_fluidsynth"] = exported / peer;
  state.counters["prepare_vs_render"] = prepared / rendered;
  state.counters["write_vs_render"] = (exported - prepared - rendered) / rendered;
}
BENCHMARK(desktop_export_60s)->Name("export/desktop/60s_song/48k")->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
