// Audio input's hot paths beside their plain peers, in the same run; the two
// alternate, one round each per iteration, and "ratio" is our median over the
// peer's.
// - process_at: 256 stereo f32 frames, record and monitor on, against a plain
//   convert-and-copy loop into two buffers;
// - clip_render: 16 clip voices over 4,096 frames, against a plain 16-stream add;
// - resample_offline: 60 s stereo 44.1 → 48 kHz, against libsamplerate's
//   SRC_SINC_MEDIUM_QUALITY (one thread);
// - take_write: two stereo takes through WavWriter on tmpfs, against write(2)
//   of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <samplerate.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "native-audio/src/audio_input/capture.h"
#include "native-audio/src/audio_input/clips.h"
#include "native-audio/src/audio_input/resample.h"
#include "native-audio/src/audio_input/wav.h"

namespace {

namespace ai = vorn_native_audio::audio_input;
using vorn_base::Frame;

using vorn_bench::paired;

std::vector<float> tone(std::size_t samples) {
  std::vector<float> v(samples);
  for (std::size_t i = 0; i < samples; ++i) v[i] = 0.5f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  return v;
}

void process_at(benchmark::State& state) {
  auto rings = ai::capture::input_rings();
  rings.shared->recording = (state.range(0) & 1) != 0;
  rings.shared->monitoring = (state.range(0) & 2) != 0;
  const std::vector<float> input = tone(2 * 256);
  std::vector<Frame> copy_a(256), copy_b(256);
  paired(
      state, "copy_us",
      [&] { rings.processor.process_at(std::span<const float>(input), 2, 0, 0); },
      [&] {
        for (std::size_t i = 0; i < 256; ++i) {
          const float l = std::isfinite(input[2 * i]) ? input[2 * i] : 0.0f;
          const float r = std::isfinite(input[2 * i + 1]) ? input[2 * i + 1] : 0.0f;
          copy_a[i] = {l, r};
          copy_b[i] = {l, r};
        }
        benchmark::DoNotOptimize(copy_a.data());
        benchmark::DoNotOptimize(copy_b.data());
        benchmark::ClobberMemory();
      },
      [&] {
        // The consumers keep up, as the take writer and the output callback do.
        while (rings.record.front() != nullptr) rings.record.drop_front();
        while (rings.monitor.front() != nullptr) rings.monitor.drop_front();
      });
}
// 3: record and monitor on (the bound's case); 1: record only; 2: monitor only; 0: neither.
BENCHMARK(process_at)->Name("audio_input/process_at/256_stereo")->Arg(3)->Arg(1)->Arg(2)->Arg(0);

void clip_render(benchmark::State& state) {
  constexpr std::size_t frames = 4'096;
  auto ch = ai::clips::clip_channel(48'000);
  // Both sides read the same long buffers at the same moving place.
  constexpr std::size_t clip_frames = 625'000;
  std::vector<std::vector<float>> streams;
  for (std::size_t v = 0; v < 16; ++v) {
    streams.push_back(tone(2 * clip_frames));
    auto h = ch.control.install(streams.back(), 2);
    (void)ch.control.play(*h, v, v % 6, 0, 0, ~std::uint64_t{0} >> 2);
  }
  std::vector<std::vector<Frame>> buffers(6, std::vector<Frame>(frames));
  std::array<vorn_base::Frames, 6> tracks{};
  for (std::size_t t = 0; t < 6; ++t) tracks[t] = buffers[t];
  std::array<bool, 6> wrote{};
  std::uint64_t p = 0;
  std::uint64_t q = 0;
  paired(
      state, "add_us",
      [&] {
        ch.player.render(p, frames, tracks, wrote);
        p = (p + frames) % 500'000;
        benchmark::ClobberMemory();
      },
      [&] {
        for (auto& b : buffers) std::fill(b.begin(), b.end(), Frame{});
        for (std::size_t v = 0; v < 16; ++v) {
          Frame* out = buffers[v % 6].data();
          const float* in = streams[v].data() + 2 * q;
          for (std::size_t i = 0; i < frames; ++i) {
            out[i].left += in[2 * i];
            out[i].right += in[2 * i + 1];
          }
        }
        q = (q + frames) % 500'000;
        benchmark::ClobberMemory();
      });
}
BENCHMARK(clip_render)->Name("audio_input/clip_render/16_voices_4096");

void resample_offline(benchmark::State& state) {
  const std::vector<float> input = tone(2 * 44'100 * 60);
  const double ratio = 48'000.0 / 44'100.0;
  std::vector<float> peer_out(static_cast<std::size_t>(2 * 48'000 * 60 + 64));
  paired(
      state, "libsamplerate_us",
      [&] {
        auto out = ai::resample::resample_offline(input, 2, ratio);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        SRC_DATA data{};
        data.data_in = input.data();
        data.input_frames = static_cast<long>(input.size() / 2);
        data.data_out = peer_out.data();
        data.output_frames = static_cast<long>(peer_out.size() / 2);
        data.src_ratio = ratio;
        src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 2);
        benchmark::DoNotOptimize(peer_out.data());
      });
}
BENCHMARK(resample_offline)->Name("audio_input/resample_offline/60s_stereo_44k1_48k")->Iterations(4)->Unit(benchmark::kMillisecond);

void take_write(benchmark::State& state) {
  // 10 s of two stereo takes, written in ticks of 144 frames (3 ms at 48 kHz).
  const std::filesystem::path dir = "/dev/shm/vorn-bench-takes";
  std::filesystem::create_directories(dir);
  const std::vector<float> tick = tone(2 * 144);
  constexpr int ticks = 48'000 * 10 / 144;
  int round = 0;
  paired(
      state, "write_us",
      [&] {
        std::vector<ai::wav::WavWriter> takes;
        for (int t = 0; t < 2; ++t) {
          const auto path = dir / ("take-" + std::to_string(round) + "-" + std::to_string(t) + ".wav.partial");
          takes.push_back(*ai::wav::WavWriter::create(path, 48'000, 2));
        }
        for (int k = 0; k < ticks; ++k)
          for (auto& w : takes) (void)w.write_frames(tick);
        for (auto& w : takes) (void)w.finish();
        ++round;
      },
      [&] {
        int fds[2];
        for (int t = 0; t < 2; ++t) {
          const auto path = dir / ("plain-" + std::to_string(round) + "-" + std::to_string(t));
          fds[t] = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          (void)::write(fds[t], tick.data(), 56);
        }
        for (int k = 0; k < ticks; ++k)
          for (const int fd : fds) (void)::write(fd, tick.data(), tick.size() * sizeof(float));
        for (const int fd : fds) {
          ::fsync(fd);
          ::close(fd);
        }
      });
  std::filesystem::remove_all(dir);
  state.counters["bytes_per_take"] = 56.0 + ticks * 144.0 * 8;
}
BENCHMARK(take_write)->Name("audio_input/take_write/two_stereo_takes_tmpfs")->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
