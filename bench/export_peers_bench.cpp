// A desktop export beside its parts and FluidSynth: a 60 s song (a synth
// line, electric-piano chords, an organ bass, a drum pattern and a 1 s take)
// open in a live session on the virtual device, exported as the desktop's
// export command and thread do it: the music captured from the session
// (status, capture request and answer, the song and its setup), then
// `write_audio` of native-window (preparation, render, 24-bit WAV written and
// published) on a thread of its own in the renders' scheduling class, as the
// desktop's "vorn-export" thread runs it. Beside it, the same captured song's
// bounce alone on such a thread (prepared, then rendered into a sink that
// keeps nothing, each timed) and `fluidsynth -F` rendering the song's notes
// (its MIDI export) with FluidR3_GM, reverb and chorus off, to a WAV. Paired
// rounds, so a change of load strikes all three.
//
// The whole export's stages, in seconds and as shares of it: "capture"
// (timed in the export), "prepare" and "render" (the bounce alone's, on the
// same song in the same round: the export prepares and renders it the same
// way) and "write" (what is left: the file made, its samples written,
// finished, synced and renamed; within the render's noise, so it can read
// below zero). The export's own clock beside them: "first_report_s" from
// `write_audio`'s call to the render's first progress report (preparation
// and the half-second pre-roll), "finish_s" from the finishing report to the
// published file. "vs_fluidsynth" is the whole export over FluidSynth's run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/fluidsynth_peer.h"
#include "core/src/loop_format/write.h"
#include "native-audio/src/bounce/bounce.h"
#include "native-window/src/export/render.h"
#include "native-window/src/export/render_source.h"
#include "native-window/src/session/captures.h"
#include "native-window/src/session/song_engine.h"
#include "native-window/src/session/worker.h"
#include "native-window/src/view/instrument_set.h"
#include "native-window/src/view/process.h"
#include "platform/src/audio/virtual_backend.h"
#include "platform/src/midi/bus.h"
#include "test-support/src/songs/songs.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace nb = vorn_native_audio::bounce;
namespace rd = vorn_native_window::exports::render;
namespace session = vorn_native_window::session;
namespace songs = vorn_test::songs;
namespace lf = vorn_core::loop_format;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t rate = 48000;
constexpr double beats = 120.0;  // 60 s at 120 BPM

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `f` on a thread of its own in the renders' class, waited for.
template <typename F>
void on_render_thread(F&& f) {
  std::thread([&] {
    (void)vorn_native_window::view::enter_render_class();
    f();
  }).join();
}

template <typename F>
double timed(F&& f) {
  const auto start = Clock::now();
  f();
  return since(start);
}

lf::LoopData song_loop() {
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
  return loop;
}

template <class F>
bool eventually(F ready) {
  const auto until = Clock::now() + 60s;
  while (!ready()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

const vorn_platform::SchedulingCalls& granting_calls() {
  static const vorn_platform::SchedulingCalls calls{[](const vorn_platform::TimeConstraint&) noexcept { return 0; },
                                                    [](int) noexcept { return 0; }, [](int) noexcept { return 0; }};
  return calls;
}

// The song open in a running session, as the desktop holds it when the
// user asks for an export.
struct Live {
  vorn_platform::midi::Bus bus;
  std::optional<session::Worker> worker;
  vorn_native_window::view::InstrumentSet instruments = vorn_native_window::view::InstrumentSet::create();

  std::optional<std::string> open(const fs::path& data) {
    session::Start start;
    start.device.layer =
        std::make_shared<vorn_platform::audio::VirtualBackend>(vorn_platform::audio::SinkOpener{}, granting_calls());
    start.midi = &bus;
    start.score.tempo = 120.0;
    start.data_dir = data;
    instruments = vorn_native_window::view::instrument_set(start);
    auto spawned = session::Worker::spawn_owned(std::move(start));
    if (!spawned) return spawned.error();
    worker.emplace(std::move(*spawned));
    const session::Handle& handle = worker->handle();
    if (!handle.try_send(session::command::OpenDevice{})) return "the session took no device";
    if (!eventually([&] {
          const auto s = handle.snapshot();
          return s.host.has_value() && !s.storage.loading;
        }))
      return "the session did not open its device";
    session::SongEngine engine(handle, data);
    if (!handle.try_send(session::command::Loop{vorn_core::looper::Command::Clear{}})) return "the looper took nothing";
    vorn_base::Result<vorn_native_window::songs::SongCapture> before = std::unexpected(std::string());
    if (!eventually([&] { return (before = engine.capture()).has_value(); })) return before.error();
    auto loaded = engine.load(lf::to_value(song_loop()), before->mark, 120.0);
    if (!loaded) return loaded.error();
    return std::nullopt;
  }

  // What the export command does from its status snapshot to the song set
  // up at the export's rate.
  rd::Song capture(const fs::path& data) const {
    const session::Handle& handle = worker->handle();
    const session::Status status = handle.snapshot();
    auto asked = handle.request_music_capture();
    if (!asked) std::abort();
    auto answer = asked->wait_for(5s);
    if (!answer || !*answer) std::abort();
    auto song = rd::Song::of_session(**answer, status);
    if (!song) std::abort();
    song->set_up(status, data, instruments, rate);
    return std::move(*song);
  }

  ~Live() {
    if (!worker) return;
    worker->handle().close();
    (void)worker->join();
  }
};

void desktop_export_60s(benchmark::State& state) {
  const vorn_test::TempFolder folder, data;
  // The take as the session records it: a mono float WAV and its companion.
  const fs::path audio = data / "audio";
  fs::create_directories(audio);
  const std::string sox = "sox -n -r 48000 -c 1 -e floating-point -b 32 " +
                          vorn_test::quoted(audio / (std::string(songs::take_id) + ".wav")) + " synth 1 sine 440 vol 0.5";
  if (std::system(sox.c_str()) != 0) {
    state.SkipWithError("sox could not make the take");
    return;
  }
  vorn_test::write_file(audio / (std::string(songs::take_id) + ".json"), R"({"drift":1.0})");
  Live live;
  if (auto failed = live.open(data.path)) {
    state.SkipWithError(failed->c_str());
    return;
  }
  const fs::path midi = folder / "song.mid";
  if (!rd::write_midi(live.capture(data.path), "song", midi)) std::abort();
  const std::string fluid = "fluidsynth -ni -q -R 0 -C 0 -r 48000 -F " + vorn_test::quoted(folder / "peer.wav") + " " +
                            vorn_bench::FluidPeer::sound_font + " " + vorn_test::quoted(midi) + " >/dev/null 2>&1";
  double exported = 0, captured = 0, first_report = 0, finishing = 0;
  double prepared = 0, rendered = 0, peer = 0;
  for (auto _ : state) {
    std::optional<Clock::time_point> reported, finished;
    const auto start = Clock::now();
    rd::Song song = live.capture(data.path);
    const double capture_s = since(start);
    const auto writing = Clock::now();
    on_render_thread([&] {
      auto r = rd::write_audio(std::move(song), rd::AudioFormat::Wav24, folder / "song.wav", nullptr,
                               {.rendering =
                                    [&](double) {
                                      if (!reported) reported = Clock::now();
                                    },
                                .finishing = [&] { finished = Clock::now(); }});
      if (!r || !reported || !finished) std::abort();
      // The take is in the export, or the row measures a song without it.
      if (r->missing_takes != 0) std::abort();
    });
    exported += since(start);
    finishing += since(*finished);
    captured += capture_s;
    first_report += std::chrono::duration<double>(*reported - writing).count();

    // The bounce alone, on the song the same capture makes.
    rd::Song again = live.capture(data.path);
    on_render_thread([&] {
      std::optional<nb::Bounce> bounce;
      prepared += timed([&] {
        auto b = nb::Bounce::prepare(std::move(again.held().song), again.held().setup);
        if (!b || !b->missing().empty()) std::abort();
        bounce.emplace(std::move(*b));
      });
      rendered += timed([&] {
        auto done = nb::Bounce::render(std::move(*bounce),
                                       [](vorn_base::ConstFrames) { return vorn_base::Result<void>{}; }, {});
        if (!done) std::abort();
      });
    });
    peer += timed([&] {
      if (std::system(fluid.c_str()) != 0) std::abort();
    });
  }
  const double n = static_cast<double>(state.iterations());
  const double written = exported - captured - prepared - rendered;
  state.counters["export_s"] = exported / n;
  state.counters["capture_s"] = captured / n;
  state.counters["prepare_s"] = prepared / n;
  state.counters["render_s"] = rendered / n;
  state.counters["write_s"] = written / n;
  state.counters["capture_share"] = captured / exported;
  state.counters["prepare_share"] = prepared / exported;
  state.counters["render_share"] = rendered / exported;
  state.counters["write_share"] = written / exported;
  state.counters["first_report_s"] = first_report / n;
  state.counters["finish_s"] = finishing / n;
  state.counters["fluidsynth_s"] = peer / n;
  state.counters["vs_fluidsynth"] = exported / peer;
}
BENCHMARK(desktop_export_60s)->Name("export/desktop/60s_song/48k")->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
