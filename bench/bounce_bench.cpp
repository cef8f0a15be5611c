// The offline bounce beside its floor, in paired alternating rounds so both
// sides see the same machine load (wall-clock time of the calling thread's
// whole export; the render's offline workers count as they run):
// - export/bounce/wav24_3min: a 3-minute song (synth notes and a drum
//   pattern) to a 24-bit WAV at 48 kHz, beside the same bounce's renderer
//   pulled bare for the same frames (`render_exact` into a sink that keeps
//   nothing). "vs_floor" is the export's time over the floor's, "realtime"
//   the song's length over the export's time.
// - export/bounce/flac_mp3_3min: the same song to FLAC and to MP3, each over
//   the WAV export's time ("flac_vs_wav", "mp3_vs_wav").
// - export/bounce/stems_6: stems of a song with six strips, over one render
//   of its mix ("vs_mix").
// - export/bounce/rss_30min: the peak resident memory of a process that
//   exports a 30-minute song to WAV over that of one exporting a 3-minute
//   song ("vs_3min"): an export streams, so its length must not show.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/src/loop_format/write.h"
#include "native-audio/src/bounce/encode/audio.h"
#include "native-audio/src/bounce/stems.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace nb = vorn_native_audio::bounce;
namespace songs = vorn_test::songs;
namespace lf = vorn_core::loop_format;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t rate = 48000;

using Folder = vorn_test::TempFolder;

// `beats` beats at 120 BPM: a note on every beat on track 0, a kick on every
// beat, and, with `strips` more than 2, notes on further tracks.
nb::song::Song song(double beats, std::size_t tracks = 1) {
  lf::LoopData loop = songs::blank(beats);
  loop.drums = songs::four_on_the_floor();
  for (std::size_t t = 0; t < tracks; ++t) {
    loop.instruments[t] = songs::synth_instrument;
    loop.layers.push_back(songs::notes(static_cast<double>(t), 48.0 + 3.0 * static_cast<double>(t),
                                       static_cast<int>(beats) - 1));
    for (auto& n : loop.layers.back().notes) n.midi = 48.0 + 3.0 * static_cast<double>(t) + std::fmod(n.beat, 12.0);
  }
  vorn_native_audio::control::loop_host::LoopSnapshot live;
  live.tempo = 120;
  auto made = nb::song::Song::from_saved(songs::saved(loop, 120), live, {},
                                         *nb::song::Choice::from_id(songs::synth_instrument));
  if (!made) std::abort();
  return std::move(*made);
}

nb::song::Setup setup() {
  nb::song::Setup s;
  s.sample_rate = rate;
  return s;
}

template <typename F>
double timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double floor_render(const nb::song::Song& s, std::uint64_t frames) {
  return timed([&] {
    auto bounce = nb::Bounce::prepare(s, setup());
    if (!bounce) std::abort();
    auto r = nb::Bounce::render_exact(std::move(*bounce), frames,
                                      [](vorn_base::ConstFrames) { return vorn_base::Result<void>{}; }, {});
    if (!r) std::abort();
  });
}

double export_to(const nb::song::Song& s, nb::encode::AudioFormat format, const fs::path& to,
                 std::uint64_t* frames = nullptr) {
  return timed([&] {
    auto r = nb::encode::write_audio_stoppable(s, setup(), format, to, nullptr, {}, [] {
      static auto addon = nb::mp3::Mp3Addon::load(VORN_MP3_LIBRARY);
      return addon ? vorn_base::Result<const nb::mp3::Mp3Addon*>(&*addon)
                   : vorn_base::Result<const nb::mp3::Mp3Addon*>(std::unexpected(addon.error()));
    });
    if (!r) std::abort();
    if (frames) *frames = r->frames;
  });
}

void wav24_3min(benchmark::State& state) {
  const Folder folder;
  const nb::song::Song s = song(360);
  double floor = 0, ours = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    ours += export_to(s, nb::encode::AudioFormat::Wav24, folder.path / "a.wav", &frames);
    floor += floor_render(s, frames);
  }
  state.counters["floor_s"] = floor / static_cast<double>(state.iterations());
  state.counters["export_s"] = ours / static_cast<double>(state.iterations());
  state.counters["vs_floor"] = ours / floor;
  state.counters["realtime"] = static_cast<double>(frames) / rate / (ours / static_cast<double>(state.iterations()));
}
BENCHMARK(wav24_3min)->Name("export/bounce/wav24_3min/48k")->Iterations(2)->Unit(benchmark::kSecond);

void flac_mp3_3min(benchmark::State& state) {
  const Folder folder;
  const nb::song::Song s = song(360);
  double wav = 0, flac = 0, mp3 = 0;
  for (auto _ : state) {
    wav += export_to(s, nb::encode::AudioFormat::Wav24, folder.path / "a.wav");
    flac += export_to(s, nb::encode::AudioFormat::Flac, folder.path / "a.flac");
    mp3 += export_to(s, nb::encode::AudioFormat::Mp3, folder.path / "a.mp3");
  }
  state.counters["flac_vs_wav"] = flac / wav;
  state.counters["mp3_vs_wav"] = mp3 / wav;
}
BENCHMARK(flac_mp3_3min)->Name("export/bounce/flac_mp3_3min/48k")->Iterations(2)->Unit(benchmark::kSecond);

// The peak resident set, in KiB, of a child that exports `beats` beats.
long export_peak_kib(double beats, const fs::path& to) {
  const nb::song::Song s = song(beats);
  const pid_t child = ::fork();
  if (child == 0) {
    export_to(s, nb::encode::AudioFormat::Wav24, to);
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::abort();
  return usage.ru_maxrss;
}

void rss_30min(benchmark::State& state) {
  const Folder folder;
  long short_kib = 0, long_kib = 0;
  for (auto _ : state) {
    short_kib = export_peak_kib(360, folder.path / "short.wav");
    long_kib = export_peak_kib(3600, folder.path / "long.wav");
  }
  state.counters["rss_3min_mib"] = static_cast<double>(short_kib) / 1024.0;
  state.counters["rss_30min_mib"] = static_cast<double>(long_kib) / 1024.0;
  state.counters["vs_3min"] = static_cast<double>(long_kib) / static_cast<double>(short_kib);
}
BENCHMARK(rss_30min)->Name("export/bounce/rss_30min/48k")->Iterations(1)->Unit(benchmark::kSecond);

void stems_6(benchmark::State& state) {
  const Folder folder;
  const nb::song::Song s = song(60, 5);  // five tracks and the drums
  double mix = 0, stems = 0;
  int n = 0;
  for (auto _ : state) {
    mix += export_to(s, nb::encode::AudioFormat::Wav24, folder.path / "mix.wav");
    stems += timed([&] {
      auto r = nb::stems::write_stems(s, setup(), false, "Bench", folder.path / ("stems-" + std::to_string(n++)),
                                      nullptr, {});
      if (!r || r->strips.size() != 6) std::abort();
    });
  }
  state.counters["vs_mix"] = stems / mix;
}
BENCHMARK(stems_6)->Name("export/bounce/stems_6/48k")->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
