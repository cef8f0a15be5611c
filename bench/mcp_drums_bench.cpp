// The drum reference and the analyze job.
// "mcp/drums/attacks/60s" finds the attacks of a minute of groove beside the
// bare 512-point transforms its hop implies (24,000, two channels a frame)
// through the lab's Fft, paired in one run: "ratio" against its bound of 2.
// "mcp/drums/decode/60s_mp3" decodes a minute of MP3 to 22050 Hz floats
// beside `ffmpeg -threads 1 ... -ar 22050 -f f32le` writing to /dev/null:
// "ratio" against its bound of 1.25.
// "mcp/analyze_job/60s_yardstick" runs the worker's analyze job with the
// yardstick on a minute of notes: "seconds" against its bound of 45, half the
// analysis time-out.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "instrument-lab/src/capture/dsp.h"
#include "mcp/src/drum_reference/decode.h"
#include "mcp/src/drum_reference/drum_reference.h"
#include "mcp/src/worker/worker.h"
#include "test-support/src/temp_folder.h"

// POSIX leaves this declaration to the program; `run` passes it on so that the child processes
// inherit this process's environment, PATH included.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace drums = vorn_mcp::drum_reference;
namespace dsp = vorn_instrument_lab::capture::dsp;

// A minute of 120 BPM groove at the analysis rate: a kick, snare and hats.
std::vector<vorn_base::Frame> groove() {
  // An eighth lasts 0.25 s. Even eighths carry a drum, the kick and the snare in turn: eighth 0 (0
  // s) is a kick, eighth 2 (0.5 s) a snare, eighth 4 (1 s) a kick again. Hats sound on all
  // eighths.
  const double rate = drums::decode::rate;
  std::vector<vorn_base::Frame> frames(static_cast<std::size_t>(60 * rate));
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double in_eighth = std::fmod(t, 0.25);
    const int eighth = static_cast<int>(t / 0.25);
    // The seed is fixed and the unsigned product wraps modulo 2^32, so each run gets the same
    // noise. The top 24 bits, divided by 2^23 and less 1, land in [-1, 1).
    noise = noise * 1664525u + 1013904223u;
    const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
    double v = 0.1 * white * std::exp(-in_eighth / 0.01);
    if (eighth % 2 == 0) {
      const bool kick = (eighth / 2) % 2 == 0;
      v += 0.5 * std::exp(-in_eighth / 0.04) * (kick ? std::sin(2 * std::numbers::pi * 55 * in_eighth) : white);
    }
    frames[i] = {static_cast<float>(v), static_cast<float>(0.9 * v)};
  }
  return frames;
}

void drum_attacks(benchmark::State& state) {
  const auto frames = groove();
  const auto fft = dsp::Fft::create(512);
  std::vector<double> re(512, 0.25), im(512, 0.5);
  std::size_t found = 0;
  vorn_bench::paired(
      state, "transforms_us", [&] { found = drums::attacks(frames).size(); },
      [&] {
        // 24,000 transforms at two a frame are 12,000 frames over 60 s, one each 5 ms. A change to
        // the hop of the attack finder changes this count too.
        for (int i = 0; i < 24000; ++i) {
          fft.forward(re, im);
          re[0] = 0.25;
        }
        benchmark::DoNotOptimize(re.data());
      });
  state.counters["attacks"] = static_cast<double>(found);
}
BENCHMARK(drum_attacks)->Name("mcp/drums/attacks/60s")->Unit(benchmark::kMillisecond)->Iterations(6);

// Runs a program found on PATH with its output and errors discarded, and waits for it. True only
// for a normal exit with status 0; a failed spawn or a death by signal gives false.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // `argv` points into the strings of `args`, which is taken by value to have writable text and
  // must not change until the spawn is done. The list ends with a null pointer, as exec requires.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  // A wait interrupted by a signal returns -1 and is taken up again.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using Folder = vorn_test::TempFolder;

void drum_decode(benchmark::State& state) {
  Folder folder;
  const fs::path wav = folder.path / "groove.wav", mp3 = folder.path / "groove.mp3";
  // The `||` runs ffmpeg only once sox has written the WAV it reads. `-R` keeps sox's random
  // numbers the same from run to run, so the noise does not vary.
  if (!run({"sox", "-R", "-n", "-r", "44100", "-c", "2", wav.string(), "synth", "60", "pinknoise", "tremolo", "4",
            "90"}) ||
      !run({"ffmpeg", "-v", "error", "-y", "-i", wav.string(), "-c:a", "libmp3lame", "-b:a", "192k", mp3.string()})) {
    state.SkipWithError("sox and ffmpeg make the fixture");
    return;
  }
  // One descriptor serves all rounds, so opening the file is not timed. O_CLOEXEC keeps it out of
  // the ffmpeg children spawned while it is open.
  const int fd = ::open(mp3.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t frames = 0;
  vorn_bench::paired(
      state, "ffmpeg_us",
      [&] {
        auto got = drums::decode::excerpt(fd, 0.0, 60.0);
        // A failed decode does not stop the run; it shows as a "frames" counter of 0.
        frames = got ? got->size() : 0;
      },
      [&] {
        // This side's time includes starting the process and waiting for its exit.
        run({"ffmpeg", "-threads", "1", "-v", "error", "-i", mp3.string(), "-ar", "22050", "-f", "f32le", "-y",
             "/dev/null"});
      });
  ::close(fd);
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(drum_decode)->Name("mcp/drums/decode/60s_mp3")->Unit(benchmark::kMillisecond)->Iterations(6);

void analyze_job(benchmark::State& state) {
  Folder folder;
  // Forty plucked notes over two octaves, a harmonic series each.
  vorn_audio_assets::wav::Audio audio;
  audio.rate = 48000;
  audio.left.assign(60 * 48000, 0.0f);
  for (int n = 0; n < 40; ++n) {
    // Steps of 5 semitones modulo 24 reach each semitone of the two octaves once in 24 notes,
    // since 5 and 24 share no factor: note 1 is 5 semitones up (about 293.7 Hz), note 5 is 25 % 24
    // = 1 up (about 233.1 Hz).
    const double hz = 220.0 * std::pow(2.0, (n * 5 % 24) / 12.0);
    // Notes start 1.45 s apart and ring for 2 s, so neighbours overlap by 0.55 s and are summed.
    // The last starts at 56.55 s and ends at 58.55 s, inside the minute.
    const auto first = static_cast<std::size_t>(n * 1.45 * 48000);
    for (std::size_t i = 0; i < 48000 * 2 && first + i < audio.left.size(); ++i) {
      const double t = static_cast<double>(i) / 48000;
      double v = 0;
      // Partial h has amplitude 1/h², which sums to at most about 1.49; times 0.3 that is under
      // 0.45, so even overlapping notes stay below full scale.
      for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * hz * h * t) / (h * h);
      audio.left[first + i] += static_cast<float>(0.3 * v * std::exp(-t * 2.5));
    }
  }
  audio.right = audio.left;
  const fs::path wav = folder.path / "notes.wav";
  if (!vorn_mcp::worker::write_wav(wav, audio)) {
    state.SkipWithError("the recording could not be written");
    return;
  }
  vorn_base::json::Value job = vorn_base::json::Value::object();
  job["job"] = "analyze";
  job["path"] = wav.string();
  job["samples"] = "";
  job["temp"] = (folder.path / "work").string();
  job["limits"] = vorn_base::json::Value::parse(R"({"input_bytes":536870912,"input_seconds":600})");
  const std::string line = vorn_base::json::dump(job);
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = vorn_mcp::worker::dispatch(line);
    // Holds the latest round only, which is the whole measurement while the benchmark is
    // registered with one iteration.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!answer) state.SkipWithError(answer.error().c_str());
  }
  state.counters["seconds"] = seconds;
  // The bound is reported beside the measured seconds; this function does not compare the two.
  state.counters["bound_s"] = 45;
}
BENCHMARK(analyze_job)->Name("mcp/analyze_job/60s_yardstick")->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
