// The loop document's hot paths beside their bounds, each measured paired
// with its peer in the same run (the two alternate, one call each per round,
// and "ratio" is our median over the peer's; below 1 is faster):
// - reading a stored 65536-note version 8 song with `sanitize_audio` within
//   1.0 x `json::parse` of its text;
// - the compact writer within 0.5 x the value writer followed by `dump`;
// - building the known characters (`Characters::create`) within 1.1 x the
//   25 `compile_character_value` calls of the shipped characters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/loop_format/write.h"
#include "instrument/src/chain/character.h"
#include "sound-core/src/fields.h"

namespace {

namespace json = vorn_base::json;
namespace lf = vorn_core::loop_format;

template <typename F>
double seconds_of(F& run) {
  const auto t0 = std::chrono::steady_clock::now();
  auto made = run();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(made);
  return s;  // what the run made is freed after its time is taken
}

double median(std::vector<double>& v) {
  const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), middle, v.end());
  return *middle;
}

template <typename Ours, typename Peer>
void paired(benchmark::State& state, Ours ours, Peer peer, double bound) {
  std::vector<double> a, b;
  bool peer_first = true;
  for (auto _ : state) {
    if (peer_first) {
      b.push_back(seconds_of(peer));
      a.push_back(seconds_of(ours));
    } else {
      a.push_back(seconds_of(ours));
      b.push_back(seconds_of(peer));
    }
    peer_first = !peer_first;
  }
  if (a.empty()) return;
  const double ours_s = median(a);
  const double peer_s = median(b);
  state.counters["ours_ms"] = ours_s * 1e3;
  state.counters["peer_ms"] = peer_s * 1e3;
  state.counters["ratio"] = ours_s / peer_s;
  state.counters["bound_ratio"] = bound;
}

// 64 layers of 1024 notes over six tracks, with takes, spans, loops, names and
// a volume lane: a full version 8 song at the note limit.
lf::LoopData big_song() {
  lf::LoopData l;
  l.version = 8;
  l.length = 64;
  l.muted.assign(6, false);
  l.soloed.assign(6, false);
  l.quantize.assign(6, 0.0);
  l.quantize[1] = 0.25;
  l.instruments.assign(6, std::optional<std::string>("vorn-piano"));
  l.kinds.assign(6, lf::TrackKind::Midi);
  l.tracks = 6;
  l.names = std::vector<std::optional<std::string>>{"Keys", "Bass", "Lead", std::nullopt, "Pad", "Arp"};
  double id = 1;
  for (std::size_t layer = 0; layer < 64; ++layer) {
    lf::Layer y;
    y.track = static_cast<double>(layer % 6);
    y.span = lf::Span{0, 64};
    if (layer % 6 == 2) {
      y.group = 1 + static_cast<double>(layer / 12);
      y.take = 1 + static_cast<double>(layer % 12);
      y.active = layer % 12 == 2;
    }
    for (std::size_t n = 0; n < 1024; ++n) {
      const double beat = static_cast<double>(n) / 16.0 + 0.003 * static_cast<double>(layer);
      lf::LoopNote note{id++, beat, 0.23, static_cast<double>(36 + (n * 7 + layer) % 60),
                        0.3 + 0.6 * static_cast<double>(n % 10) / 10.0, std::nullopt};
      if (y.track == 1) note.raw = beat + 0.01;
      y.notes.push_back(note);
    }
    l.layers.push_back(std::move(y));
  }
  l.racks = lf::SongRacks{};
  l.racks->tracks.resize(6);
  l.racks->volume["master"] = {{0, 0.5}, {16, 1}, {32, 0.25}};
  return l;
}

void loop_read(benchmark::State& state) {
  std::string text;
  lf::write_text(text, big_song());
  const json::Value tree = *json::parse(text);
  paired(
      state, [&] { return lf::sanitize_audio(tree, 6); }, [&] { return json::parse(text); }, 1.0);
}
BENCHMARK(loop_read)->Name("loop_format/sanitize_audio/65536_notes_v8")->Unit(benchmark::kMillisecond)->MinTime(2.0);

void loop_write(benchmark::State& state) {
  const lf::LoopData song = big_song();
  paired(
      state,
      [&] {
        std::string out;
        lf::write_text(out, song);
        return out;
      },
      [&] { return json::dump(lf::to_value(song)); }, 0.5);
}
BENCHMARK(loop_write)->Name("loop_format/compact_writer/65536_notes")->Unit(benchmark::kMillisecond)->MinTime(2.0);

void characters_create(benchmark::State& state) {
  std::vector<json::Value> shipped;
  for (const std::string_view id : vorn_instrument::chain::character_ids()) {
    shipped.push_back(*json::parse(*vorn_instrument::chain::character(id)));
  }
  paired(
      state, [] { return vorn_sound_core::fields::Characters::create({}); },
      [&] {
        std::size_t fields = 0;
        for (const json::Value& d : shipped) fields += vorn_instrument::chain::compile_character_value(d)->chain.fields.size();
        return fields;
      },
      1.1);
}
BENCHMARK(characters_create)->Name("fields/characters_new/25_shipped")->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
