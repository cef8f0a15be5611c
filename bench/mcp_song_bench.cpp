// The live song tools' offline work: the post chain (a track rack, both
// strips, the make-up and the output limiter) over a 10 s phrase beside the
// render of that phrase (bound 1x), and get_song_sound on a six-track song
// with racks beside the work it cannot skip, timed alone in the same run:
// parsing the two files, the own fields of each track's instrument and the
// compile of each rack (bound 1.5x). Paired, alternating rounds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/src/json.h"
#include "instrument-lab/src/render_phrase.h"
#include "instrument/src/rack/unit.h"
#include "mcp/src/config.h"
#include "mcp/src/library/library.h"
#include "mcp/src/post/post.h"
#include "mcp/src/scratch.h"
#include "mcp/src/tools/song/song.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace lab = vorn_instrument_lab;
namespace song = vorn_mcp::tools::song;
using clock_type = std::chrono::steady_clock;

// The steady clock does not jump when the system time is changed, so a difference of two readings
// cannot go negative.
double since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

constexpr std::string_view post_description = R"({
  "rack": [{"type": "delay", "id": "delay"}, {"type": "plate", "id": "plate"}, {"type": "compressor", "id": "comp"}],
  "master_rack": null,
  "track": {"level": -3, "pan": 0.2, "eq": [2, -1, 1]},
  "master": {"level": -1, "pan": 0, "eq": [0, 0, 1]},
  "makeup_db": 1, "limiter": {"ceiling_db": -1, "release": 0.2}})";

// Each round renders the phrase and then runs the post chain on that same audio, with one
// stopwatch for each half. The benchmark's own time covers both halves together, so the comparison
// has to be read from the counters.
void post_apply(benchmark::State& state) {
  lab::phrase::Phrase phrase;
  // The fields are key, velocity, start and duration. Starts are 0.55 s apart and notes last 0.5
  // s, so no two notes overlap: the last starts at 15 * 0.55 = 8.25 s and ends at 8.75 s, and the
  // tail brings that to 9.95 s. The step of 5 modulo 24 gives sixteen different keys from 48 to
  // 71.
  for (int i = 0; i < 16; ++i) phrase.notes.push_back({static_cast<double>(48 + (i * 5) % 24), 0.8, 0.55 * i, 0.5});
  phrase.tail = 1.2;  // 10 s in all
  auto glass = lab::render::Definition::from_arg("glass");
  const auto description = json::parse(post_description);
  // Both are made before the loop, so neither the lookup nor the JSON parse counts in either time.
  if (!glass || !description) {
    state.SkipWithError("no glass");
    return;
  }
  lab::Options options;
  double render_s = 0, post_s = 0, seconds = 0;
  for (auto _ : state) {
    auto t = clock_type::now();
    auto rendered = lab::render_phrase(*glass, phrase, options);
    render_s += since(t);
    // After SkipWithError the loop must be left at once. Returning also passes over the counters,
    // whose divisions would mean nothing for a failed run.
    if (!rendered) {
      state.SkipWithError(rendered.error().c_str());
      return;
    }
    // Length in seconds is samples of one channel over the sample rate. Every round renders the
    // same phrase, so keeping the last value is enough.
    seconds = static_cast<double>(rendered->audio.left.size()) / rendered->audio.rate;
    t = clock_type::now();
    auto done = vorn_mcp::post::apply(rendered->audio, *description);
    post_s += since(t);
    benchmark::DoNotOptimize(done.has_value());
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["seconds"] = seconds;
  state.counters["render_s"] = render_s / runs;
  state.counters["post_s"] = post_s / runs;
  // A ratio of the two sums, which equals the ratio of the means because both cover the same
  // rounds: 0.5 s of post over 2 s of render gives 0.25, within the bound of 1.
  state.counters["ratio"] = post_s / render_s;
  state.counters["bound_ratio"] = 1.0;
}
BENCHMARK(post_apply)->Name("mcp/post/apply/10s_phrase_rack_strips_limiter")->Unit(benchmark::kMillisecond)->Iterations(5);

// A rack entry of the loop document from Add-menu units.
json::Value rack_of(std::initializer_list<std::string_view> types) {
  json::Value units = json::Value::array();
  for (std::string_view type : types) {
    auto unit = vorn_instrument::rack::new_unit(type, {});
    json::Value u = json::Value::object();
    u["type"] = unit->type;
    u["id"] = unit->id;
    // The values new_unit filled in are copied out by name, so the document spells out each unit's
    // settings beside its type and id.
    json::Value values = json::Value::object();
    for (const auto& [k, v] : unit->values) values[k] = v;
    u["values"] = std::move(values);
    units.push_back(std::move(u));
  }
  json::Value rack = json::Value::object();
  rack["name"] = "Bench";
  rack["units"] = std::move(units);
  return rack;
}

// Writes a song into a private support folder, points the data folder variable at it, then times
// the tool and its floor one after the other in each round.
void song_sound(benchmark::State& state) {
  // The process id in the name keeps two runs at the same time out of each other's files.
  const fs::path root = fs::temp_directory_path() / ("vorn-bench-song-" + std::to_string(::getpid()));
  fs::create_directories(root / "library");
  fs::create_directories(root / "support");
  json::Value loop = json::Value::object();
  loop["tracks"] = 6;
  loop["instruments"] = json::Value::array({"glass", "vorn-bells", "organ", "vorn-piano", "waves", "vorn-strings"});
  json::Value tracks = json::Value::array();
  // Even tracks get an environment and odd tracks an attitude, so both kinds of sound entry occur
  // three times.
  for (int i = 0; i < 6; ++i) {
    tracks.push_back(json::parse(i % 2 ? R"({"attitude": {"character": "worn-cassette", "axes": [0.3, 0.6]}})"
                                       : R"({"environment": {"character": "big-hall"}})")
                         .value());
  }
  loop["sound"] = {{"tracks", tracks}};
  json::Value racks = json::Value::object();
  json::Value track_racks = json::Value::array();
  // Three units on each of six tracks, two on the master and one on the drums make 21 units in
  // eight racks.
  for (int i = 0; i < 6; ++i) track_racks.push_back(rack_of({"eq", "compressor", "delay"}));
  racks["tracks"] = std::move(track_racks);
  racks["master"] = rack_of({"limiter", "width"});
  racks["drums"] = rack_of({"saturation"});
  loop["racks"] = std::move(racks);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything reads it.
  std::ofstream(root / "support" / "current-loop.json") << json::dump_pretty(loop);
  std::ofstream(root / "support" / "settings.json")
      << R"({"instrument": "glass", "reverb": 0.2, "mixer": {"master": {"level": -2}, "track0": {"level": -4}}})";
  ::setenv("VORN_DESKTOP_DATA_DIR", (root / "support").c_str(), 1);
  const vorn_mcp::config::Config config;
  const auto library = vorn_mcp::library::Library::make(root / "library");
  const vorn_mcp::scratch::Scratch scratch{root / "scratch"};
  const vorn_mcp::tools::Ctx ctx{config, library, scratch, "2025-11-25", nullptr, {}};

  double tool_s = 0, floor_s = 0;
  for (auto _ : state) {
    auto t = clock_type::now();
    auto got = song::get_song_sound(ctx, json::Value::object());
    tool_s += since(t);
    // Leaving by break rather than return still reaches the code after the loop that unsets the
    // variable and removes the folder.
    if (!got) {
      state.SkipWithError(got.error().message.c_str());
      break;
    }
    // What it cannot skip: the two parses, each track's own fields, each rack's compile.
    t = clock_type::now();
    // The files are read from disk again, so the floor pays for its own parse and gains nothing
    // from the tool's call just before.
    auto files = song::read_files(root / "support");
    const song::Session session = song::session(*files);
    for (const song::Track& track : song::tracks(*files, session)) {
      // Only a source that resolves adds the cost of its own fields to the floor.
      auto source = vorn_mcp::tools::resolved_source(ctx, track.instrument, "track");
      if (source) benchmark::DoNotOptimize(song::own_fields(source->definition));
      if (track.rack) benchmark::DoNotOptimize(vorn_instrument::rack::compile_rack(song::rack_units(track.rack->units)));
    }
    // These two racks belong to no track, so the loop above does not reach them. The list holds
    // pointers because an initializer list of the racks themselves would copy them inside the
    // timed part.
    for (const auto* rack : {&session.racks->master, &session.racks->drums}) {
      if (*rack) benchmark::DoNotOptimize(vorn_instrument::rack::compile_rack(song::rack_units((*rack)->units)));
    }
    floor_s += since(t);
  }
  ::unsetenv("VORN_DESKTOP_DATA_DIR");
  // With an error code, a failed removal does not throw and the counters are still set.
  std::error_code ec;
  fs::remove_all(root, ec);
  const double runs = static_cast<double>(state.iterations());
  state.counters["tool_ms"] = 1000 * tool_s / runs;
  state.counters["floor_ms"] = 1000 * floor_s / runs;
  // Tool over floor: 60 ms against 50 ms gives 1.2, within the bound of 1.5.
  state.counters["ratio"] = tool_s / floor_s;
  state.counters["bound_ratio"] = 1.5;
}
BENCHMARK(song_sound)->Name("mcp/song/get_song_sound/6_tracks_with_racks")->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
