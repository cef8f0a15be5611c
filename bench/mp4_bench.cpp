// The film's container: ten minutes of 1080p60 H.264 fixture frames (36,000
// samples, two seconds of libx264 pictures over and over) through
// `Mp4Writer` (create, every frame, finish with its sync) beside a bare
// buffered write of the same bytes followed by the same sync. Rounds
// alternate (bench/paired.h); "ratio" is ours over the bare write's median,
// wall time, as both go to the same disk; "cpu_ratio" the same of the
// thread's CPU time, which the disk's moods touch less.
// "table_bytes_per_sample" is how much the heap grew per sample while the
// frames went in.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "native-audio/src/bounce/file.h"
#include "native-audio/src/bounce/mp4.h"
#include "test-support/src/h264_frames.h"

namespace {

namespace mp4 = vorn_native_audio::bounce::mp4;
using vorn_native_audio::bounce::BufferedFile;
using vorn_native_audio::bounce::File;

constexpr std::size_t film_frames = 10 * 60 * 60;

struct Fixture {
  std::filesystem::path folder;
  vorn_test::H264Frames frames;
  Fixture() {
    std::string dir = (std::filesystem::temp_directory_path() / "vorn-mp4-bench-XXXXXX").string();
    folder = ::mkdtemp(dir.data());
    frames = vorn_test::h264_frames(folder / "fixture", "1920x1080", 60, 2, 60);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

File fresh(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  return *File::create_new(path, O_RDWR);
}

void BM_Mp4Writer_Film1080p60_10min(benchmark::State& state) {
  static const Fixture fixture;
  const auto& pictures = fixture.frames.pictures;
  if (pictures.empty()) {
    state.SkipWithError("ffmpeg with libx264 is needed");
    return;
  }
  const auto film_path = fixture.folder / "film.mp4";
  const auto bare_path = fixture.folder / "bare.bin";
  double growth = 0;
  std::vector<double> ours_cpu, bare_cpu;
  const auto ours = [&] {
    const double t0 = thread_cpu_seconds();
    auto writer = mp4::Mp4Writer::create(fresh(film_path));
    const std::size_t before = heap_in_use();
    for (std::size_t i = 0; i < film_frames; ++i) {
      const auto& p = pictures[i % pictures.size()];
      if (!writer->video(p.bytes, p.key || i == 0)) state.SkipWithError("write failed");
    }
    growth = static_cast<double>(heap_in_use() - before) / film_frames;
    auto file = std::move(*writer).finish(mp4::VideoTrack{fixture.frames.avcc, 1920, 1080, 60},
                                          mp4::SoundTrack{0, 48000, 1024, 256000, {0x11, 0x90}});
    if (!file) state.SkipWithError("finish failed");
    ours_cpu.push_back(thread_cpu_seconds() - t0);
  };
  const auto bare = [&] {
    const double t0 = thread_cpu_seconds();
    BufferedFile out(fresh(bare_path));
    for (std::size_t i = 0; i < film_frames; ++i) {
      if (!out.write(pictures[i % pictures.size()].bytes)) state.SkipWithError("write failed");
    }
    auto file = std::move(out).take();
    if (!file || !file->sync()) state.SkipWithError("sync failed");
    bare_cpu.push_back(thread_cpu_seconds() - t0);
  };
  vorn_bench::paired(state, "bare_write_us", ours, bare, [&] {
    std::filesystem::remove(film_path);
    std::filesystem::remove(bare_path);
  });
  state.counters["cpu_ratio"] = vorn_bench::median(ours_cpu) / vorn_bench::median(bare_cpu);
  state.counters["table_bytes_per_sample"] = growth;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < film_frames; ++i) bytes += pictures[i % pictures.size()].bytes.size();
  state.counters["film_mib"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_Mp4Writer_Film1080p60_10min)->Name("mp4/film_1080p60_10min")->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
