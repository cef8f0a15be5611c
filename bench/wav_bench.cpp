// Reading a WAV file to floats: `wav::read` of 5 s of 24-bit stereo at 48 kHz
// beside libsox reading the same file and converting its samples to 32-bit
// floats the way `sox -t f32` does (in-process, so no start-up is counted).
// The sox run comes first; ours then carries "vs_sox", our time per file over
// sox's (below 1 is faster), as thread CPU time (the file is in the page
// cache, so this is parsing and conversion, not the disk).
#include <benchmark/benchmark.h>
#include <sox.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/sox_peer.h"
#include "audio-assets/src/wav.h"
#include "test-support/src/audio_file_bytes.h"

namespace {

namespace wav = vorn_audio_assets::wav;

constexpr std::uint32_t rate = 48000;
constexpr std::uint32_t frames = 5 * rate;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The test file, written once per run and removed at exit.
struct TestFile {
  std::filesystem::path path;
  TestFile() {
    std::string dir = (std::filesystem::temp_directory_path() / "vorn-wav-bench-XXXXXX").string();
    path = std::filesystem::path(::mkdtemp(dir.data())) / "stereo24.wav";
    std::string bytes = vorn_test::wav_header(1, 2, rate, 24, frames);
    std::uint32_t s = 1;
    for (std::uint32_t i = 0; i < frames * 2; ++i) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      vorn_test::put_le(bytes, s, 3);
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ~TestFile() {
    std::error_code ec;
    std::filesystem::remove_all(path.parent_path(), ec);
  }
};

const TestFile& test_file() {
  static const TestFile file;
  return file;
}

double& sox_seconds() {
  static double seconds = 0;
  return seconds;
}

std::vector<float> sox_decode(const char* path) {
  sox_format_t* in = sox_open_read(path, nullptr, nullptr, nullptr);
  if (in == nullptr) return {};
  std::vector<float> out(in->signal.length);
  std::vector<sox_sample_t> buffer(16384);
  std::size_t done = 0;
  std::size_t clips = 0;
  SOX_SAMPLE_LOCALS;
  for (std::size_t n; done < out.size() && (n = sox_read(in, buffer.data(), buffer.size())) > 0;) {
    for (std::size_t i = 0; i < n && done < out.size(); ++i) {
      out[done++] = static_cast<float>(SOX_SAMPLE_TO_FLOAT_32BIT(buffer[i], clips));
    }
  }
  sox_close(in);
  out.resize(done);
  return out;
}

void wav_read_sox(benchmark::State& state) {
  const std::string path = test_file().path.string();
  if (!vorn_bench::sox_ready()) {
    state.SkipWithError("sox_init failed");
    return;
  }
  if (sox_decode(path.c_str()).size() != std::size_t{frames} * 2) state.SkipWithError("sox did not decode the file");
  const double t0 = thread_cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(sox_decode(path.c_str()));
  sox_seconds() = (thread_cpu_seconds() - t0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(wav_read_sox)->Name("wav/read/24bit_stereo_5s/48k/sox")->Unit(benchmark::kMicrosecond);

void wav_read(benchmark::State& state) {
  const std::filesystem::path& path = test_file().path;
  auto first = wav::read(path);
  if (!first || first->frames != frames) state.SkipWithError("the file did not decode");
  const double t0 = thread_cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(wav::read(path));
  const double ours = (thread_cpu_seconds() - t0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * frames);
  if (sox_seconds() > 0) state.counters["vs_sox"] = ours / sox_seconds();
}
BENCHMARK(wav_read)->Name("wav/read/24bit_stereo_5s/48k")->Unit(benchmark::kMicrosecond);

}  // namespace
