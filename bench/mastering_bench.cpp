// The song master's measures and steps on a 5-minute song, each paired in one
// run with the work it is bounded by ("ratio"):
// - "mcp/master/true_peak_windows": `true_peak` over its 4 s windows against
//   one `true_peak_db` over the whole audio; bound 1.2.
// - "mcp/master/fades_and_trim": `apply_fades` (both fades) and the peak
//   trim's multiply against one `loudness`; bound 0.25.
// - "mcp/master/after_the_bounce": steps 14 to 23 (fades, measures, both
//   mastering passes, trim, the 24-bit WAV written and read back) against the
//   bounce of steps 11 to 13; bound 1. One round each: a round is seconds.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "base/src/json.h"
#include "bench/paired.h"
#include "core/src/loop_format/write.h"
#include "instrument-lab/src/analysis.h"
#include "mcp/src/tools/mastering/mastering.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace json = vorn_base::json;
namespace mastering = vorn_mcp::tools::mastering;
namespace songs = vorn_test::songs;
using json::Value;

constexpr std::size_t five_minutes = 300 * 48000;

// A mix with the shape of music: a few partials under a slow swell, and
// transients every half second.
mastering::Audio song_audio() {
  mastering::Audio audio;
  audio.rate = 48000;
  audio.left.resize(five_minutes);
  audio.right.resize(five_minutes);
  for (std::size_t i = 0; i < five_minutes; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const double swell = 0.3 + 0.2 * std::sin(2 * M_PI * 0.05 * t);
    const double hit = (i % 24000) < 480 ? 0.4 * (1.0 - static_cast<double>(i % 24000) / 480.0) : 0.0;
    const double tone = std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 331 * t) + 0.25 * std::sin(2 * M_PI * 1760 * t);
    audio.left[i] = static_cast<float>(swell * tone * 0.4 + hit);
    audio.right[i] = static_cast<float>(swell * tone * 0.35 - hit);
  }
  return audio;
}

void true_peak_windows(benchmark::State& state) {
  const mastering::Audio audio = song_audio();
  vorn_bench::paired(
      state, "true_peak_db_us", [&] { benchmark::DoNotOptimize(mastering::true_peak(audio)); },
      [&] { benchmark::DoNotOptimize(vorn_instrument_lab::analysis::true_peak_db(audio.left, audio.right)); });
}

void fades_and_trim(benchmark::State& state) {
  const mastering::Audio audio = song_audio();
  mastering::Audio faded = audio;
  Value job = Value::object();
  job["fade_in_seconds"] = 2.0;
  job["fade_out_seconds"] = 8.0;
  vorn_bench::paired(
      state, "loudness_us",
      [&] {
        benchmark::DoNotOptimize(mastering::apply_fades(faded, job));
        const float factor = std::pow(10.0f, -0.3f / 20.0f);
        for (float& s : faded.left) s *= factor;
        for (float& s : faded.right) s *= factor;
        benchmark::ClobberMemory();
      },
      [&] { benchmark::DoNotOptimize(mastering::loudness(audio)); });
}

// Five minutes at 120 BPM: a pattern on the drums and a line on two tracks.
vorn_core::loop_format::LoopData five_minute_song() {
  vorn_core::loop_format::LoopData loop = songs::blank(600.0);
  loop.drums = songs::four_on_the_floor();
  for (double track : {0.0, 1.0}) {
    vorn_core::loop_format::Layer layer;
    layer.track = track;
    for (int i = 0; i < 600; ++i)
      layer.notes.push_back({static_cast<double>(i + 1), static_cast<double>(i), 0.5, 48.0 + track * 12 + i % 12, 0.7,
                             std::nullopt});
    loop.layers.push_back(std::move(layer));
  }
  loop.instruments[0] = songs::synth_instrument;
  loop.instruments[1] = songs::synth_instrument;
  return loop;
}

void after_the_bounce(benchmark::State& state) {
  vorn_test::TempFolder folder;
  Value song = Value::object();
  song["document"] = vorn_core::loop_format::to_value(five_minute_song());
  song["preferences"] = Value::object();
  song["tempo"] = 120;
  song["fallback"] = songs::synth_instrument;
  Value job = Value::object();
  job["job"] = "master";
  job["song"] = std::move(song);
  job["target_lufs"] = -14.0;
  job["ceiling_dbtp"] = -1.0;
  job["data"] = folder.path.string();
  job["library"] = folder.path.string();
  job["max_bytes"] = std::uint64_t{536870912};
  job["wav"] = (folder / "master.wav").string();
  auto defaults = mastering::default_settings();
  if (!defaults) {
    state.SkipWithError(defaults.error().c_str());
    return;
  }
  mastering::Audio mix;
  std::optional<mastering::SongJob> read;
  int round = 0;
  const auto wav = [&] { return (folder / ("master-" + std::to_string(round) + ".wav")).string(); };
  vorn_bench::paired(
      state, "bounce_us",
      [&] {
        if (!read) return;
        job["wav"] = wav();
        auto done = mastering::finish(mix, *read, job, [](std::string_view) {});
        if (!done) state.SkipWithError(done.error().c_str());
        std::filesystem::remove(wav());
        ++round;
      },
      [&] {
        auto made = mastering::song_job(job, *defaults);
        if (!made) {
          state.SkipWithError(made.error().c_str());
          return;
        }
        read.emplace(std::move(*made));
        auto bounced = mastering::bounce_mix(*read);
        if (!bounced) state.SkipWithError(bounced.error().c_str());
        else mix = std::move(*bounced);
      });
}

}  // namespace

BENCHMARK(true_peak_windows)->Name("mcp/master/true_peak_windows")->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(fades_and_trim)->Name("mcp/master/fades_and_trim")->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(after_the_bounce)->Name("mcp/master/after_the_bounce")->Unit(benchmark::kMillisecond)->Iterations(1);
