// The export writers beside their peers, in paired alternating rounds so
// both sides see the same machine load:
// - FLAC: `FlacFile` encoding 60 s of 48 kHz stereo (noise; music) beside
//   `flac -5 -f` encoding the 24-bit WAV file of the same dithered samples.
//   Ours is thread CPU time; flac's is its process's CPU time (user + system,
//   so its start-up counts too, a few milliseconds). "vs_flac" is our time over
//   flac's, "size_vs_flac" our file's size over flac's.
// - WAV: `WavFile` 24-bit (dither and packing) beside a bare `BufferedFile`
//   write of the very bytes it produces, both into a memory file in slices of
//   4096 frames. "vs_bare" is our time over the bare write's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "native-audio/src/bounce/encode/flac.h"
#include "native-audio/src/bounce/file.h"
#include "native-audio/src/bounce/wav.h"
#include "test-support/src/signals.h"

namespace {

namespace bounce = vorn_native_audio::bounce;
using vorn_base::Frame;

constexpr std::uint32_t rate = 48000;
constexpr std::size_t seconds = 60;
constexpr std::size_t slice = 4096;

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

std::vector<Frame> noise() { return vorn_test::white_noise(seconds * rate); }

// Chords with a decaying pluck every half second and a little noise floor:
// something a predictor meets in a real mix.
std::vector<Frame> music() {
  std::vector<Frame> out(seconds * rate);
  std::uint32_t s = 7;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double env = std::exp(-4.0 * std::fmod(t, 0.5));
    const double chord = std::sin(2 * M_PI * 220 * t) + 0.6 * std::sin(2 * M_PI * 277.2 * t) +
                         0.5 * std::sin(2 * M_PI * 329.6 * t) + 0.3 * std::sin(2 * M_PI * 1760 * t) * env;
    s = s * 1664525u + 1013904223u;
    const double hiss = (static_cast<double>(s >> 8) / 16777216.0 - 0.5) * 0.002;
    out[i] = {static_cast<float>(0.25 * chord * (0.5 + 0.5 * env) + hiss),
              static_cast<float>(0.22 * chord * (0.5 + 0.4 * env) - hiss)};
  }
  return out;
}

int memory_file() { return ::memfd_create("vorn-export-bench", MFD_CLOEXEC); }

template <typename Writer>
std::size_t run_writer(vorn_base::Result<Writer> made, const std::vector<Frame>& frames) {
  if (!made) std::abort();
  for (std::size_t at = 0; at < frames.size(); at += slice) {
    const std::size_t n = std::min(slice, frames.size() - at);
    if (!made->write(vorn_base::ConstFrames(frames.data() + at, n))) std::abort();
  }
  auto file = std::move(*made).finish();
  if (!file) std::abort();
  const off_t end = ::lseek(file->fd(), 0, SEEK_END);
  return static_cast<std::size_t>(end);
}

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path wav;
  std::vector<Frame> frames;
  explicit Fixture(std::vector<Frame> f, const char* name) : frames(std::move(f)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-export-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    wav = dir / (std::string(name) + ".wav");
    auto file = bounce::File::create_new(wav, O_WRONLY);
    if (!file) std::abort();
    run_writer(bounce::wav::WavFile::create(std::move(*file), false, rate), frames);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void flac_vs_peer(benchmark::State& state, const Fixture& fixture) {
  const std::string out = (fixture.dir / "peer.flac").string();
  const std::string command = "flac -5 -f -s -o '" + out + "' '" + fixture.wav.string() + "'";
  double ours = 0;
  double peer = 0;
  std::size_t our_bytes = 0;
  for (auto _ : state) {
    const double c0 = children_cpu();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("flac failed");
      return;
    }
    peer += children_cpu() - c0;
    const double t0 = thread_cpu();
    our_bytes = run_writer(bounce::encode::FlacFile::create(bounce::File(memory_file()), rate), fixture.frames);
    ours += thread_cpu() - t0;
  }
  const auto peer_bytes = static_cast<double>(std::filesystem::file_size(out));
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["flac_s"] = peer / static_cast<double>(state.iterations());
  state.counters["vs_flac"] = ours / peer;
  state.counters["size_vs_flac"] = static_cast<double>(our_bytes) / peer_bytes;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fixture.frames.size()));
}

void flac_noise(benchmark::State& state) {
  static const Fixture fixture(noise(), "noise");
  flac_vs_peer(state, fixture);
}
BENCHMARK(flac_noise)->Name("export/flac/noise_60s/48k")->Iterations(3)->Unit(benchmark::kMillisecond);

void flac_music(benchmark::State& state) {
  static const Fixture fixture(music(), "music");
  flac_vs_peer(state, fixture);
}
BENCHMARK(flac_music)->Name("export/flac/music_60s/48k")->Iterations(3)->Unit(benchmark::kMillisecond);

void wav24_vs_bare(benchmark::State& state) {
  static const std::vector<Frame> frames = music();
  // The bytes WavFile writes, produced once for the bare side.
  static const std::vector<std::uint8_t> bytes = [] {
    const int fd = memory_file();
    const std::size_t size = run_writer(bounce::wav::WavFile::create(bounce::File(::dup(fd)), false, rate), frames);
    std::vector<std::uint8_t> out(size);
    if (::pread(fd, out.data(), size, 0) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    return out;
  }();
  double ours = 0;
  double bare = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu();
    bounce::BufferedFile out{bounce::File(memory_file())};
    const std::size_t piece = slice * 6;
    if (!out.write(std::span(bytes.data(), 44))) std::abort();
    for (std::size_t at = 44; at < bytes.size(); at += piece) {
      if (!out.write(std::span(bytes.data() + at, std::min(piece, bytes.size() - at)))) std::abort();
    }
    if (!std::move(out).take()) std::abort();
    const double t1 = thread_cpu();
    run_writer(bounce::wav::WavFile::create(bounce::File(memory_file()), false, rate), frames);
    const double t2 = thread_cpu();
    bare += t1 - t0;
    ours += t2 - t1;
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["bare_s"] = bare / static_cast<double>(state.iterations());
  state.counters["vs_bare"] = ours / bare;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames.size()));
}
BENCHMARK(wav24_vs_bare)->Name("export/wav24/music_60s/48k")->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
