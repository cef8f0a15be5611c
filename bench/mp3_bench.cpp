// MP3 export of one song: `Mp3File` through the real add-on (320 kbit/s,
// quality 2, joint stereo) beside the `lame` program with the same settings
// (`-b 320 -q 2 -m j`, and `--noreplaygain`, as the add-on measures no
// loudness) on the same song as a 16-bit WAV. Rounds alternate
// (bench/paired.h); "ratio" is our wall time over lame's, and "cpu_ratio" our
// thread's CPU time over the lame process's (user and system, from the
// children's usage), which the load of a shared machine moves less. lame's
// round also counts its start and its reading of the WAV file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "base/src/frame.h"
#include "bench/paired.h"
#include "native-audio/src/bounce/file.h"
#include "native-audio/src/bounce/mp3.h"

// Named, so that its helpers meet no neighbour's in a unity build.
namespace mp3_bench {

namespace fs = std::filesystem;
namespace mp3 = vorn_native_audio::bounce::mp3;
using vorn_native_audio::bounce::File;

constexpr std::uint32_t rate = 44100;
constexpr std::size_t seconds = 30;
// The bounce hands the writer slices of this many frames.
constexpr std::size_t slice = 1024;

// A song-like signal: a bass line, chords of harmonic notes panned apart and
// a hiss of noise, so the encoder meets transients and a full spectrum.
std::vector<vorn_base::Frame> song() {
  std::vector<vorn_base::Frame> out(seconds * rate);
  const double roots[] = {55.0, 65.41, 49.0, 73.42};
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const std::size_t bar = (i / (2 * rate)) % 4;
    const double beat = std::fmod(t, 0.5);
    const double envelope = std::exp(-6.0 * beat);
    double left = 0.25 * envelope * std::sin(2 * std::numbers::pi * roots[bar] * t);
    double right = left;
    for (int h = 1; h <= 6; ++h) {
      for (double interval : {2.0, 2.52, 3.0}) {
        const double v = 0.04 / h * envelope * std::sin(2 * std::numbers::pi * roots[bar] * interval * h * t);
        left += interval == 2.52 ? 0.3 * v : v;
        right += interval == 2.52 ? v : 0.3 * v;
      }
    }
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    const double hiss = 0.02 * (static_cast<double>(noise) / 4294967296.0 - 0.5);
    out[i] = {static_cast<float>(left + hiss), static_cast<float>(right - hiss)};
  }
  return out;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void mp3_file_vs_lame(benchmark::State& state) {
  std::string dir_pattern = (fs::temp_directory_path() / "vorn-mp3-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(dir_pattern.data());
  const std::vector<vorn_base::Frame> frames = song();
  {
    std::FILE* raw = std::fopen((dir / "song.f32").c_str(), "wb");
    std::fwrite(frames.data(), sizeof(vorn_base::Frame), frames.size(), raw);
    std::fclose(raw);
  }
  const std::string wav = (dir / "song.wav").string();
  if (std::system(("sox -D -t f32 -r 44100 -c 2 '" + (dir / "song.f32").string() + "' -b 16 '" + wav + "'").c_str()) !=
      0) {
    state.SkipWithError("sox could not make the WAV file");
    return;
  }
  auto addon = mp3::Mp3Addon::load(VORN_MP3_LIBRARY);
  if (!addon) {
    state.SkipWithError(addon.error().c_str());
    return;
  }
  const fs::path ours_path = dir / "ours.mp3";
  const std::string lame = "lame --silent --noreplaygain -b 320 -q 2 -m j '" + wav + "' '" + (dir / "lame.mp3").string() + "'";
  double ours_cpu = 0, lame_cpu = 0;
  vorn_bench::paired(
      state, "lame_us",
      [&] {
        const double start = thread_cpu_seconds();
        fs::remove(ours_path);
        auto writer = mp3::Mp3File::create(*addon, *File::create_new(ours_path, O_RDWR), rate);
        for (std::size_t at = 0; at < frames.size(); at += slice) {
          if (!writer->write(vorn_base::ConstFrames(frames).subspan(at, std::min(slice, frames.size() - at)))) {
            std::abort();
          }
        }
        auto file = std::move(*writer).finish();
        benchmark::DoNotOptimize(file);
        ours_cpu += thread_cpu_seconds() - start;
      },
      [&] {
        const double start = children_cpu_seconds();
        if (std::system(lame.c_str()) != 0) std::abort();
        lame_cpu += children_cpu_seconds() - start;
      });
  state.counters["cpu_ratio"] = ours_cpu / lame_cpu;
  state.counters["ours_bytes"] = static_cast<double>(fs::file_size(ours_path));
  state.counters["lame_bytes"] = static_cast<double>(fs::file_size(dir / "lame.mp3"));
  fs::remove_all(dir);
}

}  // namespace mp3_bench

BENCHMARK(mp3_bench::mp3_file_vs_lame)->Name("mp3/file/song_30s/44k/vs_lame")->Unit(benchmark::kMillisecond)->Iterations(6);
