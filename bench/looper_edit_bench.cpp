// The looper's editing hot paths beside their bounds, on a loop at the note
// limit (16 layers of 4096 notes):
// - `EditNotes` of 4096 edits within 25 ms (one timer period), with one undo
//   snapshot, one rebuild and one Publish;
// - `Regions` over 1000 layers, its cache dropped each time, within 5 ms;
// - undo plus redo within 2 x `State::save` plus `State::rebuild` (the two
//   alternate each round; "ratio" is our median over the peer's);
// - reading and checking a 65536-edit timeline action from its text within
//   1.5 x `json::parse` of that text (also without the parse it shares:
//   "ratio_after_parse").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "bench/looper_fixture.h"
#include "core/src/looper/looper.h"
#include "core/src/timeline_notes/wire.h"

namespace {

namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace json = vorn_base::json;
namespace tn = vorn_core::timeline_notes;
using vorn_bench::looper::Clock;
using vorn_bench::looper::Host;
using vorn_bench::looper::median;
using vorn_bench::looper::seconds_since;




// Gives every note the same 0.5-beat duration, so nothing varies in length. Ids run from 1 to
// 65536 layer by layer, 4096 to a layer, which the benchmarks below rely on when they name notes
// by id.
lp::Looper loaded(Host& host) {
  return vorn_bench::looper::loaded(host, vorn_bench::looper::loop_of(vorn_bench::looper::layers_of(16, 0.5)));
}

// Command building and resetting stay outside the clock; the timed part is the whole operation,
// from its start until the host has answered its last request.
void edit_notes(benchmark::State& state) {
  Host host;
  const lp::Looper looper = loaded(host);
  std::vector<lp::NoteEdit> edits;
  // A stride of 16 gives ids 1, 17, 33 up to 65521. That is 256 edits in each of the 16 layers, so
  // no layer escapes the edit.
  for (std::size_t i = 0; i < 4096; ++i)
    edits.push_back(lp::NoteEdit{static_cast<double>(1 + i * 16), lp::NoteChange{std::nullopt, std::nullopt, std::nullopt, 0.5}});
  std::vector<double> times;
  std::size_t snapshots = 0, publishes = 0, rounds = 0;
  for (auto _ : state) {
    // Alternates 0.25 and 0.5, starting from the fixture's 0.7, so each round really changes every
    // edited note. A constant value would leave nothing to change from the second round on.
    const double velocity = rounds % 2 ? 0.5 : 0.25;
    for (lp::NoteEdit& e : edits) e.change.velocity = velocity;
    lp::Command command = lp::Command::EditNotes{edits};
    const std::uint64_t revision = looper.state().use()->revisions[0];
    // Emptied each round, as is the publish count, so both counters show what a single command
    // caused and not a running total.
    looper.state().use()->undo.clear();
    host.publishes = 0;
    const auto t0 = Clock::now();
    host.run(looper.begin_at(std::move(command)));
    times.push_back(seconds_since(t0));
    snapshots = looper.state().use()->undo.size();
    publishes = host.publishes;
    benchmark::DoNotOptimize(revision);
    ++rounds;
  }
  // median reads the middle element, so an empty list must not reach it.
  if (times.empty()) return;
  state.counters["median_ms"] = median(times) * 1e3;
  state.counters["bound_ms"] = 25;
  state.counters["snapshots"] = static_cast<double>(snapshots);
  state.counters["publishes"] = static_cast<double>(publishes);
}
BENCHMARK(edit_notes)->Name("looper_edit/edit_notes/4096_of_65536")->Unit(benchmark::kMillisecond)->Iterations(40);

// Lays 1000 four-beat layers end to end over beats 0 to 4000, mixing plain layers, take groups and
// repeated layers.
void regions(benchmark::State& state) {
  Host host;
  lp::Settings settings;
  const lp::Looper looper = lp::Looper::create(settings);
  {
    auto s = looper.state().use();
    s->length = 4096;
    double id = 1;
    for (std::size_t l = 0; l < 1000; ++l) {
      lf::Layer y;
      y.track = static_cast<double>(l % 6);
      const double start = static_cast<double>((l * 4) % 4000);
      y.span = lf::Span{start, start + 4};
      // The first four of every ten layers are takes 1 to 4 of one group, and only take 1 is
      // active. Layer 23, for example, is take 4 of group 3 and inactive.
      if (l % 10 < 4) {
        y.group = static_cast<double>(1 + l / 10);
        y.take = static_cast<double>(1 + l % 10);
        y.active = l % 10 == 0;
      }
      // Every seventh layer has a loop end 12 beats after its start, three times its own span.
      if (l % 7 == 0) y.loop_end = start + 12;
      for (std::size_t n = 0; n < 16; ++n)
        y.notes.push_back(lf::LoopNote{id++, start + 0.25 * static_cast<double>(n), 0.25, 60, 0.7, std::nullopt});
      s->layers.push_back(std::move(y));
    }
    s->transport = lp::Transport::paused();
  }
  std::vector<double> times;
  std::size_t listed = 0;
  for (auto _ : state) {
    // Done before the clock starts, so the time is that of building the list and not of dropping
    // the old one.
    looper.state().use()->invalidate();
    const auto t0 = Clock::now();
    lp::Operation op = looper.begin_at(lp::Command::Regions{});
    // Driven by hand because Host::run discards the final outcome, and the response is needed to
    // count the regions.
    lp::Outcome o = op.advance(std::nullopt);
    while (const lp::Effect* e = o.effect()) o = op.advance(host.answer(*e));
    times.push_back(seconds_since(t0));
    if (auto* f = std::get_if<lp::Outcome::Finished>(&o.kind))
      listed = std::get<lp::Response::Regions>(f->response.kind).regions.size();
  }
  if (times.empty()) return;
  state.counters["median_ms"] = median(times) * 1e3;
  state.counters["bound_ms"] = 5;
  state.counters["regions"] = static_cast<double>(listed);
}
BENCHMARK(regions)->Name("looper_edit/regions/1000_layers")->Unit(benchmark::kMillisecond)->Iterations(200);

void undo_redo(benchmark::State& state) {
  Host host;
  const lp::Looper looper = loaded(host);
  // Gives Undo a step to take back. Redo puts the edit back, so every round begins from the same
  // state.
  host.run(looper.begin_at(lp::Command::EditNote{1, lp::NoteChange{std::nullopt, std::nullopt, std::nullopt, 0.2}}));
  std::vector<double> ours, peer;
  bool peer_first = true;
  for (auto _ : state) {
    const auto run_ours = [&] {
      const auto t0 = Clock::now();
      host.run(looper.begin_at(lp::Command::Undo{}));
      host.run(looper.begin_at(lp::Command::Redo{}));
      ours.push_back(seconds_since(t0));
    };
    const auto run_peer = [&] {
      // The handle is taken before the clock starts, so only the save and the rebuild count.
      auto s = looper.state().use();
      const auto t0 = Clock::now();
      lp::Saved saved = s->save();
      s->rebuild();
      peer.push_back(seconds_since(t0));
      benchmark::DoNotOptimize(saved.layers.data());
    };
    // Swapping the order each round keeps warm caches or a drifting machine from favouring one
    // side.
    if (peer_first) {
      run_peer();
      run_ours();
    } else {
      run_ours();
      run_peer();
    }
    peer_first = !peer_first;
  }
  if (ours.empty()) return;
  const double o = median(ours), p = median(peer);
  state.counters["ours_ms"] = o * 1e3;
  state.counters["peer_ms"] = p * 1e3;
  state.counters["ratio"] = o / p;
  state.counters["bound_ratio"] = 2;
  state.counters["undo_left"] = static_cast<double>(looper.state().use()->undo.size());
}
BENCHMARK(undo_redo)->Name("looper_edit/undo_redo/65536_notes_vs_save_rebuild")->Unit(benchmark::kMillisecond)->Iterations(60);

void read_action(benchmark::State& state) {
  std::string text = R"({"kind":"edit","edits":[)";
  for (std::size_t i = 0; i < 65536; ++i) {
    if (i) text += ',';
    // The beat is a whole number with .25 appended as text: i = 4001 gives id 4002 and beat 1.25.
    text += R"({"id":)" + std::to_string(i + 1) + R"(,"beat":)" + std::to_string(i % 4000) + R"(.25,"velocity":0.5})";
  }
  text += "]}";
  std::vector<double> ours, after_parse, peer;
  std::size_t edits = 0;
  bool peer_first = true;
  for (auto _ : state) {
    const auto run_ours = [&] {
      const auto t0 = Clock::now();
      auto value = json::parse(text);
      // Splits the time: ours runs from t0 and includes the parse, after_parse runs from here and
      // covers only reading and checking.
      const auto t1 = Clock::now();
      auto action = tn::wire::TimelineAction::read(*value);
      auto checked = tn::wire::note_action(std::move(*action));
      ours.push_back(seconds_since(t0));
      after_parse.push_back(seconds_since(t1));
      // Counted after both times are taken; std::get throws if the action was not read as an Edit.
      edits = std::get<tn::commands::NoteAction::Edit>(checked->kind).edits.size();
    };
    const auto run_peer = [&] {
      const auto t0 = Clock::now();
      auto value = json::parse(text);
      peer.push_back(seconds_since(t0));
      benchmark::DoNotOptimize(value->size());
    };
    if (peer_first) {
      run_peer();
      run_ours();
    } else {
      run_ours();
      run_peer();
    }
    peer_first = !peer_first;
  }
  if (ours.empty()) return;
  const double o = median(ours), a = median(after_parse), p = median(peer);
  state.counters["ours_ms"] = o * 1e3;
  state.counters["peer_ms"] = p * 1e3;
  // If the parse took 10 ms and reading and checking 4 ms more, ratio would be 1.4 and
  // ratio_after_parse 0.4. The bound applies to the first.
  state.counters["ratio"] = o / p;
  state.counters["ratio_after_parse"] = a / p;
  state.counters["bound_ratio"] = 1.5;
  state.counters["edits"] = static_cast<double>(edits);
}
BENCHMARK(read_action)->Name("looper_edit/timeline_action/65536_edits_vs_json_parse")->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
