// Pad samples and saved sounds beside the work they cannot skip, paired in
// alternating rounds; "ratio" is ours over the bound's peer:
// - pad_samples/idle_sync_12_ready: the tick's sample pass with twelve
//   ready pads, against one idle control tick of the same host (≤ 0.25);
// - pad_samples/import_20s_stereo: importing a 20 s stereo float WAV (cut
//   to 15 s), against reading the file, hashing and atomically writing the
//   stored bytes (≤ 1.5);
// - pad_samples/load_44k1_at_48k: loading a stored 44.1 kHz sample at
//   48 kHz, against the bare offline resampling of its audio (≤ 1.2);
// - saved_sound/heaviest_suite: a track's sound baked into the heaviest
//   suite definition, against one compile of that definition (≤ 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/bounded_read.h"
#include "bench/host_tick_share.h"
#include "bench/paired.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/library/write.h"
#include "native-audio/src/audio_input/resample.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/drum_sample/samples.h"
#include "test-support/src/host/racks.h"
#include "test-support/src/temp_folder.h"
#include "vorn-file/src/hash.h"

namespace {

namespace fs = std::filesystem;
namespace ds = vorn_native_audio::drum_sample;
namespace pads = vorn_native_audio::control::drum_samples;

// `seconds` of two detuned sines at `rate`, as the store would keep them.
ds::Audio tones(std::uint32_t rate, double seconds) {
  // Both channels are sized up front to the same frame count. The cast drops any fraction of a
  // frame, so 5.0 s at 44100 gives 220500 frames per channel.
  ds::Audio audio;
  audio.rate = rate;
  const auto n = static_cast<std::size_t>(seconds * rate);
  audio.channels.assign(2, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The channels carry different pitches, so neither is a copy of the other, and the 0.3 peak
    // stays well inside full scale.
    audio.channels[0][i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t));
    audio.channels[1][i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 331 * t));
  }
  return audio;
}

// Reads the whole file, up to a cap of 1 GiB. A failed read aborts the run, because a round that
// did less work would otherwise enter the medians as a fast one.
std::string slurp(const fs::path& file) {
  auto bytes = vorn_base::read_bounded(file, std::uint64_t{1} << 30);
  if (!bytes) std::abort();
  return std::move(*bytes);
}

void idle_sync_12_ready(benchmark::State& state) {
  vorn_test::TempFolder dir;
  auto r = vorn_bench::host_rig();
  auto& host = *r.host;
  host.set_drum_sample_store(dir / "samples");
  host.set_drum_kit_directory(dir / "drum-kits");
  if (!vorn_test::host::load_song(host)) std::abort();
  // Each pad gets its own file with its own length, from 0.1 s for voice 0 to 0.21 s for voice 11,
  // so no two pads hold the same audio.
  for (std::uint8_t voice = 0; voice < pads::pad_count; ++voice) {
    const fs::path file = dir / ("Pad " + std::to_string(voice) + ".wav");
    vorn_test::write_file(file, ds::encode(tones(48000, 0.1 + 0.01 * voice)));
    if (!host.set_drum_pad_sample(voice, file)) std::abort();
  }
  // True only once each pad in the snapshot holds a sample that is neither loading nor missing,
  // and no import is still listed. Either check alone could pass while work is still under way.
  const auto ready = [&] {
    for (const auto& pad : host.drum_sample_snapshot()) {
      const auto* sample = std::get_if<pads::PadSource::Sample>(&pad.source);
      if (!sample || sample->loading || sample->missing) return false;
    }
    return host.drum_samples().imports.empty();
  };
  // The pass is only idle once loading is over, so the host plays 5 ms at a time until then. The 1
  // ms sleep gives background work real time, and the 4000 turns bound the wait.
  for (int i = 0; i < 4000 && !ready(); ++i) {
    if (!r.play(0.005)) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop also ends when its turns run out, so this second check tells success from a timeout.
  if (!ready()) std::abort();
  // Held outside the rounds and captured by reference: the peer's tick reads it, and the untimed
  // step below refreshes it after each pair, so reading the host's clock is charged to neither
  // side.
  double now = host.now();
  vorn_bench::paired(
      state, "idle_tick_us", [&] { benchmark::DoNotOptimize(host.sync_drum_samples()); },
      [&] { benchmark::DoNotOptimize(host.pump(now)); },
      [&] {
        r.render();
        now = host.now();
      });
}
// The count is fixed, so each median is taken over 4000 rounds.
BENCHMARK(idle_sync_12_ready)->Name("pad_samples/idle_sync_12_ready")->Iterations(4000);

void import_20s_stereo(benchmark::State& state) {
  vorn_test::TempFolder dir;
  const fs::path source = dir / "Long.wav";
  // 20 s at 48000 is 960000 frames per channel, longer than the 15 s the store keeps, so each
  // import has cutting to do.
  vorn_test::write_file(source, ds::encode(tones(48000, 20.0)));
  const fs::path samples = dir / "samples";
  // The bytes the store keeps: the audio cut to 15 s with its fade.
  ds::Audio cut = tones(48000, 20.0);
  // Trimming changes the audio in place, which is why it works on tones of its own. Encoding the
  // result here, ahead of the rounds, keeps both steps out of the peer's time.
  ds::trim(cut);
  const std::string stored = ds::encode(cut);
  const fs::path bare = dir / "bare.wav";
  vorn_bench::paired(
      state, "read_hash_write_us",
      [&] {
        auto imported = ds::import(source, samples, 48000);
        // An import that finds its sound already stored is not the work being measured, so it
        // stops the run instead of lowering the median.
        if (!imported || imported->existed) std::abort();
        benchmark::DoNotOptimize(imported->hash);
      },
      [&] {
        // The peer reads the full 20 s source but hashes and writes only the shorter stored bytes,
        // the same input and output sizes an import has to deal with.
        const std::string bytes = slurp(source);
        benchmark::DoNotOptimize(vorn_file::hash::sha256(stored));
        if (!vorn_instrument::library::write_atomic(bare, stored)) std::abort();
        benchmark::DoNotOptimize(bytes.size());
      },
      [&] {
        // Both results are deleted untimed after each pair. Without this the next import would
        // report an existing sound and abort, and the peer would replace a file instead of
        // creating one.
        fs::remove_all(samples);
        fs::remove(bare);
      });
}
BENCHMARK(import_20s_stereo)->Name("pad_samples/import_20s_stereo")->Iterations(20)->Unit(benchmark::kMillisecond);

void load_44k1_at_48k(benchmark::State& state) {
  vorn_test::TempFolder dir;
  const fs::path source = dir / "Take.wav";
  const ds::Audio audio = tones(44100, 5.0);
  vorn_test::write_file(source, ds::encode(audio));
  // Imported at the file's own rate of 44100, so the conversion to 48000 is left to the timed
  // load.
  auto imported = ds::import(source, dir / "samples", 44100);
  if (!imported) std::abort();
  // The bare resampler takes one interleaved buffer, with frame i at 2i and 2i + 1. It is built
  // before the rounds, so the peer pays for the resampling alone.
  std::vector<float> interleaved(audio.channels[0].size() * 2);
  for (std::size_t i = 0; i < audio.channels[0].size(); ++i) {
    interleaved[2 * i] = audio.channels[0][i];
    interleaved[2 * i + 1] = audio.channels[1][i];
  }
  vorn_bench::paired(
      state, "resample_us",
      [&] {
        auto loaded = ds::load(dir / "samples", imported->hash, 48000);
        if (!loaded) std::abort();
        benchmark::DoNotOptimize(loaded->frames());
      },
      [&] {
        // The factor is output rate over input rate, about 1.088, which turns 220500 frames into
        // about 240000.
        benchmark::DoNotOptimize(
            vorn_native_audio::audio_input::resample::resample_offline(interleaved, 2, 48000.0 / 44100.0));
      });
}
BENCHMARK(load_44k1_at_48k)->Name("pad_samples/load_44k1_at_48k")->Iterations(20)->Unit(benchmark::kMillisecond);

void heaviest_suite(benchmark::State& state) {
  std::string_view id;
  std::string_view text;
  for (const std::string_view each : vorn_instrument::suite::ids) {
    const auto definition = vorn_instrument::suite::suite(each);
    // Heaviest means the longest definition text. The comparison is strict, so the first of two
    // equally long suites is kept, and an id without a definition is passed over.
    if (definition && definition->size() > text.size()) {
      id = each;
      text = *definition;
    }
  }
  auto r = vorn_bench::host_rig();
  auto& host = *r.host;
  if (!host.put_instrument(std::string(id), std::string(text))) std::abort();
  auto loop = vorn_test::host::one_note_loop();
  // Track 0 plays the chosen suite, and track 0 is also the one whose sound is saved in the timed
  // round.
  loop.instruments[0] = std::string(id);
  if (!vorn_test::host::load_song(host, std::move(loop))) std::abort();
  if (!r.play(0.05)) std::abort();
  state.SetLabel(std::string(id));
  vorn_bench::paired(
      state, "compile_us",
      [&] {
        auto saved = host.saved_sound(vorn_base::TrackIndex{0});
        if (!saved) std::abort();
        benchmark::DoNotOptimize(saved->definition);
      },
      [&] {
        // Compiles the same text that was installed in the host, so both sides work from one
        // definition.
        auto compiled = vorn_instrument::compile::compile(text);
        if (!compiled) std::abort();
        benchmark::DoNotOptimize(compiled);
      });
}
BENCHMARK(heaviest_suite)->Name("saved_sound/heaviest_suite")->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
