// The prepared-block path (track jobs on worker threads, then cached frames)
// must hand the sink exactly what the live path hands it, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <tuple>
#include <memory>
#include <vector>

#include "test-support/src/fork_join.h"
#include "base/src/seed.h"
#include "dsp/engine/src/track_render/cache.h"
#include "dsp/engine/src/track_render/job.h"
#include "dsp/engine/src/track_render/coupled_piano.h"
#include "dsp/engine/tests/engine_render_support.h"
#include "test-support/src/engine/engine_start_support.h"
#include "test-support/src/engine/engine_voices.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp {
namespace {

using render_test::RecordingSink;
using start_test::note;
constexpr std::uint8_t ok = status_success;

// What happens to the engine before a block: starts and releases, the same
// for both paths.
using Script = std::function<void(InstrumentEngine&, std::uint64_t clock)>;

struct World {
  std::unique_ptr<InstrumentEngine> engine = start_test::engine();
  resonator_piano::Tables tables = start_test::piano_tables();
};

// A random voice set: plain sine voices on every track and several buses,
// drum hits, and resonator piano voices, some on a repeated key so that they
// follow each other's dampers; releases land at block boundaries.
void prepare(InstrumentEngine& e) {
  ASSERT_EQ(e.prepare_routing(6), ok);
  ASSERT_EQ(e.prepare_percussion_voices(), ok);
  ASSERT_EQ(e.prepare_resonator_voices(), ok);
}

void build(World& w, std::uint64_t seed) {
  InstrumentEngine& e = *w.engine;
  prepare(e);
  vorn_base::XorShift32 r{static_cast<std::uint32_t>(seed) | 1u};
  auto uniform = [&](std::uint32_t n) { return r.next() % n; };
  const resonator_voice::ResonatorProfile piano;
  const std::uint32_t voices = 6 + uniform(10);
  for (std::uint32_t id = 1; id <= voices; ++id) {
    const double onset = static_cast<double>(uniform(2400)) / e.rate();
    const std::uint64_t track = uniform(7);  // 6: no track
    const std::uint64_t bus = uniform(4);
    switch (uniform(4)) {
      case 0:
        ASSERT_EQ(vorn_dsp::to_status(e.start_percussion(id, note(36.0 + uniform(12), onset), start_test::drum(), vorn_base::TrackIndex{track % 6}, bus)), ok);
        break;
      case 1:
        // Middle C again and again: followers and leaders.
        ASSERT_EQ(vorn_dsp::to_status(e.start_resonator(id, note(60.0, onset), piano, w.tables, vorn_base::TrackIndex{0}, 0)), ok);
        break;
      default: {
        instrument::InstrumentProfile p = modal_test::sine_profile();
        p.modes[0].lfo_depth = 0.3f;
        ASSERT_EQ(vorn_dsp::to_status(e.start_profile(id, note(40.0 + uniform(40), onset, 0.4), p, vorn_base::TrackIndex{track % 6}, bus)), ok);
      }
    }
  }
  // A motor on bus 1 and one on track 2, so that the block clocks matter.
  e.motor(1) = BusMotor{0.1, 5.0, 0.8f, true};
  e.motor(21 + 2) = BusMotor{0.6, 3.0, 0.5f, true};
}

Script releases(std::uint64_t seed) {
  return [seed](InstrumentEngine& e, std::uint64_t clock) {
    // Every voice gets released somewhere in the first 3000 frames.
    for (std::uint32_t id = 1; id <= 16; ++id) {
      const std::uint64_t at = (vorn_base::splitmix64(seed * 131 + id) % 3000);
      if (at >= clock && at < clock + 256) {
        steer::ReleaseVoice c{id, std::nullopt};
        e.command(c);  // an unknown id is refused: fine
      }
    }
  };
}

// How the blocks are rendered: frame by frame with no block announced, the
// live path's own blocks on the calling thread, or track jobs on the workers.
// The block calls hand the sink whole blocks of each voice's frames.
enum class Path { Frames, LiveBlocks, Workers, BlockCalls, WorkerBlockCalls };

// Renders `total` frames in blocks, through the workers of `pool` on that path.
struct Stats {
  std::size_t prepared = 0;    // blocks rendered by jobs
  std::size_t on_workers = 0;  // jobs the worker threads completed
  std::size_t heavy = 0;       // prepared blocks whose coupling was too heavy for the jobs
  std::size_t sink_blocks = 0;  // blocks of frames the sink was handed
  std::size_t longest_other = 0;  // the most frames an open strings bank or destination handed on at once
};

std::vector<render_test::SinkFrame> render(World& w, const Script& script, std::uint64_t seed,
                                           vorn_test::ForkJoinPool* pool, std::size_t total, Stats& stats,
                                           Path path) {
  InstrumentEngine& e = *w.engine;
  RecordingSink sink(1u << 18);
  track_render::TrackBlockCache cache;
  std::optional<track_render::PoolRunner<vorn_test::ForkJoinPool>> runner;
  if (path == Path::Workers || path == Path::WorkerBlockCalls) runner.emplace(*pool);
  const bool block_calls = path == Path::BlockCalls || path == Path::WorkerBlockCalls;
  vorn_base::XorShift32 sizes{static_cast<std::uint32_t>(seed * 7 + 3)};
  while (e.clock() < total) {
    // Block sizes 31 to 256: a 31-frame block is always rendered live.
    const std::size_t frames = 31 + sizes.next() % 226;
    script(e, e.clock());
    if (path != Path::Frames) e.set_block_end_mark(e.clock() + frames);
    std::size_t groups = 0;
    {
      vorn_test::NoAllocScope guard;
      if (runner) {
        const bool heavy = coupled_piano::Coupling::read(e, e.clock() + frames).heavy;
        std::size_t completed = 0;
        groups = e.prepare_track_block_with_limit(cache, frames, pool->helper_count() + 1, completed, *runner);
        stats.on_workers += completed;
        if (groups > 0 && heavy) ++stats.heavy;
        if (frames < 32) {
          EXPECT_EQ(groups, 0u) << "a 31-frame block is never prepared";
        }
      }
      if (block_calls) {
        const Result<> r = groups > 0 ? e.render_cached_routed_block(cache, sink) : e.render_routed_block(sink, frames);
        if (!r) {
          ADD_FAILURE() << "block at " << e.clock() << ": " << message(r.error());
          return sink.frames;
        }
      }
      for (std::size_t f = 0; f < frames && !block_calls; ++f) {
        sink.clock = e.clock();
        const Result<> r = groups > 0 ? e.render_cached_routed_voices(cache, sink) : e.render_routed_voices(sink);
        if (path == Path::LiveBlocks && f == 0 && e.frames_rendered_ahead() > 0) ++stats.prepared;
        if (!r) {
          ADD_FAILURE() << "frame " << e.clock() << ": " << message(r.error());
          return sink.frames;
        }
      }
      e.finish_routed_block();
    }
    if (groups > 0) ++stats.prepared;
  }
  EXPECT_FALSE(sink.overflowed);
  stats.sink_blocks = sink.blocks;
  stats.longest_other = sink.longest_other;
  return block_calls ? render_test::as_buses_hear(sink.frames) : sink.frames;
}

class EnginePathsOnWorkers : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EnginePathsOnWorkers, PreparedBlocksDeliverExactlyTheLiveFrames) {
  const std::size_t workers = GetParam();
  vorn_test::ForkJoinPool pool(workers, "vorn-render-");
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    World live, cached;
    build(live, seed);
    build(cached, seed);
    if (HasFatalFailure()) return;
    Stats unused, stats;
    const auto a = render(live, releases(seed), seed, nullptr, 3000, unused, Path::Frames);
    const auto b = render(cached, releases(seed), seed, &pool, 3000, stats, Path::Workers);
    EXPECT_GT(stats.prepared, 0u) << "seed " << seed << ": no block was prepared";
    EXPECT_GT(stats.on_workers, 0u) << "seed " << seed << ": the workers rendered no job";
    ASSERT_TRUE(a == b) << workers << " workers, seed " << seed << ": "
                        << render_test::describe_difference(a, b);
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, EnginePathsOnWorkers, ::testing::Values(1, 3, 7));

// Every voice family, with organ destinations, open strings, tonewheels,
// drawbar overrides, motors and bus scopes.
void build_families(World& w, std::uint32_t seed, engine_test::VoiceSet& set) {
  InstrumentEngine& e = *w.engine;
  const engine_test::Prepared p = engine_test::prepare_engine(e);
  ASSERT_TRUE(p.ok()) << p.step << ": " << static_cast<int>(p.status);
  set = engine_test::random_voice_set(e, seed, 24, 1500);
  for (const engine_test::StartedVoice& v : set.voices) {
    ASSERT_EQ(v.status, ok) << engine_test::sound_name(v.sound) << " voice " << v.id;
  }
  e.motor(engine_test::plain_bus) = BusMotor{0.25, 6.0, 0.7f, true};
  e.motor(21 + 4) = BusMotor{0.0, 2.5, 0.4f, true};
  ASSERT_EQ(e.set_track_drawbars(1, std::array<float, 9>{1, 0.5f, 0.8f, 0, 1, 0.3f, 0, 0.2f, 1}), ok);
  ASSERT_EQ(e.set_track_drawbars(3, std::array<float, 9>{0.1f, 1, 0, 0, 0.7f, 0, 1, 0, 0}), ok);
}

// The families' voice set of `seed` rendered on `path`, the pedal down for a
// while: lifted dampers, ringing tines, open strings.
std::vector<render_test::SinkFrame> render_families(std::uint32_t seed, vorn_test::ForkJoinPool* pool, Path path,
                                                    Stats& stats) {
  World w;
  engine_test::VoiceSet set;
  build_families(w, seed, set);
  if (::testing::Test::HasFatalFailure()) return {};
  const Script send = [&set](InstrumentEngine& e, std::uint64_t clock) {
    e.set_sustain(clock >= 600 && clock < 1500);
    set.send_due(e, clock + 256);
  };
  return render(w, send, seed, pool, 2400, stats, path);
}

class EnginePathsFamilies : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EnginePathsFamilies, EveryFamilySoundsTheSameOnBothPaths) {
  const std::size_t workers = GetParam();
  vorn_test::ForkJoinPool pool(workers, "vorn-render-");
  // One voice set per worker count keeps the test cheap under ThreadSanitizer.
  for (const std::uint32_t seed : {static_cast<std::uint32_t>(10 + workers)}) {
    Stats unused, stats;
    const auto a = render_families(seed, nullptr, Path::Frames, unused);
    const auto b = render_families(seed, &pool, Path::Workers, stats);
    if (HasFatalFailure()) return;
    EXPECT_GT(stats.prepared, 0u) << "seed " << seed;
    std::array<bool, topology::slots + 1> heard{};
    std::size_t others = 0;
    for (const auto& f : a) {
      if (f.kind == SourceKind::Other) ++others;
      if (f.kind == SourceKind::Voice && f.voice <= topology::slots && f.frame.left != 0.0f) heard[f.voice] = true;
    }
    EXPECT_GT(others, 0u) << "the organ destinations and open strings should sound";
    EXPECT_GE(std::count(heard.begin(), heard.end(), true), 18) << "most of the 24 voices should sound";
    ASSERT_TRUE(a == b) << workers << " workers, seed " << seed << ": " << render_test::describe_difference(a, b);
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, EnginePathsFamilies, ::testing::Values(1, 3, 7));

// A chord of tine voices at mixed keys and velocities, struck inside blocks
// (half of them while others sound, each in the block it is sent in), some
// released while the pedal is down and some after it lifts: the jobs' runs
// of frames give the frame path's bits.
std::vector<render_test::SinkFrame> render_tines(vorn_test::ForkJoinPool* pool, Path path, Stats& stats) {
  World w;
  InstrumentEngine& e = *w.engine;
  const engine_test::Prepared p = engine_test::prepare_engine(e);
  EXPECT_TRUE(p.ok()) << p.step << ": " << static_cast<int>(p.status);
  static constexpr std::array<double, 7> keys = {40.0, 47.0, 55.0, 62.0, 67.0, 76.0, 88.0};
  const auto strike = [](InstrumentEngine& e, std::uint32_t id, double frame) {
    EXPECT_EQ(engine_test::start_tine(e, id, keys[id % keys.size()], frame / e.rate(), id % 3, engine_test::tine_bus,
                                      0.2 + 0.055 * id),
              ok);
  };
  for (std::uint32_t id = 1; id <= 7; ++id) strike(e, id, 137.0 * id + 0.37);
  auto struck = std::make_shared<std::array<bool, 15>>();
  const Script send = [strike, struck](InstrumentEngine& e, std::uint64_t clock) {
    for (std::uint32_t id = 8; id <= 14; ++id) {
      if ((*struck)[id] || clock < 500 * (id - 7)) continue;
      (*struck)[id] = true;
      strike(e, id, static_cast<double>(clock) + 11.0 * id + 0.61);
    }
    e.set_sustain(clock >= 1500 && clock < 4000);
    for (std::uint32_t id = 1; id <= 14; id += 2) {
      const std::uint64_t at = 1000 + 331 * id;
      if (at >= clock && at < clock + 256) e.command(steer::ReleaseVoice{id, std::nullopt});
    }
  };
  return render(w, send, 5, pool, 9000, stats, path);
}

TEST(EnginePaths, TineChordsSoundTheSameOnEveryPath) {
  vorn_test::ForkJoinPool pool(3, "vorn-render-");
  Stats unused, live, workers;
  const auto frames = render_tines(nullptr, Path::Frames, unused);
  const auto blocks = render_tines(nullptr, Path::LiveBlocks, live);
  const auto jobs = render_tines(&pool, Path::Workers, workers);
  if (HasFatalFailure()) return;
  EXPECT_GT(live.prepared, 0u);
  EXPECT_GT(workers.prepared, 0u);
  std::array<bool, 15> heard{};
  for (const auto& f : frames)
    if (f.kind == SourceKind::Voice && f.voice < heard.size() && f.frame.left != 0.0f) heard[f.voice] = true;
  EXPECT_EQ(std::count(heard.begin() + 1, heard.end(), true), 14) << "every voice of the chord should sound";
  ASSERT_TRUE(frames == blocks) << render_test::describe_difference(frames, blocks);
  ASSERT_TRUE(frames == jobs) << render_test::describe_difference(frames, jobs);
}

// Twenty piano voices on one key make the coupling too heavy for the jobs:
// they render live on the audio thread while the jobs render the rest.
void build_heavy(World& w) {
  InstrumentEngine& e = *w.engine;
  prepare(e);
  const resonator_voice::ResonatorProfile piano;
  for (std::uint32_t id = 1; id <= 20; ++id) {
    ASSERT_EQ(vorn_dsp::to_status(e.start_resonator(id, note(60.0, 0.001 * id), piano, w.tables, vorn_base::TrackIndex{0}, 0)), ok);
  }
  for (std::uint32_t id = 21; id <= 32; ++id) {
    ASSERT_EQ(vorn_dsp::to_status(e.start_profile(id, note(50.0 + id, 0.0, 0.3), modal_test::sine_profile(), vorn_base::TrackIndex{id % 3}, 0)), ok);
  }
}

TEST(EnginePaths, HeavyCouplingRendersThePianoVoicesLiveBesideTheJobs) {
  vorn_test::ForkJoinPool pool(3, "vorn-render-");
  World live, cached;
  build_heavy(live);
  build_heavy(cached);
  if (HasFatalFailure()) return;
  Stats unused, stats;
  // The newest voice leads the other nineteen; its release makes the block heavy.
  const Script release_leader = [](InstrumentEngine& e, std::uint64_t clock) {
    if (clock <= 600 && 600 < clock + 256) {
      steer::ReleaseVoice c{20, 600.0 / e.rate()};
      EXPECT_EQ(e.command(c), ok);
    }
  };
  const auto a = render(live, release_leader, 5, nullptr, 2000, unused, Path::Frames);
  const auto b = render(cached, release_leader, 5, &pool, 2000, stats, Path::Workers);
  EXPECT_GT(stats.heavy, 0u) << "no prepared block had a heavy coupling";
  ASSERT_TRUE(a == b) << render_test::describe_difference(a, b);

  // The live path's own blocks leave the coupled voices frame by frame too.
  World own;
  build_heavy(own);
  Stats blocks;
  const auto c = render(own, release_leader, 5, nullptr, 2000, blocks, Path::LiveBlocks);
  EXPECT_GT(blocks.prepared, 0u);
  ASSERT_TRUE(a == c) << render_test::describe_difference(a, c);
}

// Counts the frames handed on.
class CountingSink final : public FrameSink {
 public:
  std::size_t frames = 0;
  void frame(SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame) noexcept override { ++frames; }
};

// Piano voices whose sound has run out, leaders and the followers on their
// key alike, leave the start order: an engine they have all left is quiet.
TEST(EnginePaths, SpentPianoVoicesLeaveTheEngineQuiet) {
  World w;
  InstrumentEngine& e = *w.engine;
  prepare(e);
  if (HasFatalFailure()) return;
  const resonator_voice::ResonatorProfile piano;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    ASSERT_EQ(vorn_dsp::to_status(e.start_resonator(id, note(60.0, 0.001 * id), piano, w.tables, vorn_base::TrackIndex{0}, 0)), ok);
  }
  CountingSink sink;
  const auto block = [&] {
    e.set_block_end_mark(e.clock() + 256);
    for (std::size_t f = 0; f < 256; ++f) ASSERT_TRUE(e.render_routed_voices(sink));
    e.finish_routed_block();
  };
  block();
  EXPECT_FALSE(e.quiet());
  for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(e.command(steer::ReleaseVoice{id, std::nullopt}), ok);
  while (!e.quiet() && e.now() < 20.0) block();
  ASSERT_TRUE(e.quiet()) << "voices still in the order: " << e.order_size();
  EXPECT_FALSE(e.any_live());
  EXPECT_GT(sink.frames, 0u);
  const std::size_t heard = sink.frames;
  for (int k = 0; k < 20; ++k) block();
  EXPECT_EQ(sink.frames, heard) << "a quiet engine handed on frames";
}

// A renderer prepares more organ destinations and open strings banks (here
// 5 + 4) than a block can hold back frames for (8); while few are in use, block calls
// still hand on whole blocks, and the buses hear what frame by frame gives.
TEST(EnginePaths, BlockCallsCountOnlyTheSourcesInUse) {
  const auto with_destinations = [](World& w) {
    ASSERT_EQ(w.engine->prepare_organ_with(std::nullopt), ok);
    ASSERT_EQ(w.engine->prepare_organ_destinations_with(5, voice_fixture::rotary(), 7), ok);
    build(w, 2);
  };
  World frames, blocks;
  with_destinations(frames);
  with_destinations(blocks);
  if (HasFatalFailure()) return;
  Stats unused, stats;
  const auto a = render_test::as_buses_hear(render(frames, releases(2), 2, nullptr, 3000, unused, Path::Frames));
  const auto b = render(blocks, releases(2), 2, nullptr, 3000, stats, Path::BlockCalls);
  EXPECT_GT(stats.sink_blocks, 0u) << "every block went frame by frame";
  ASSERT_TRUE(a == b) << render_test::describe_difference(a, b);
}

// Announced blocks on the live path render every voice a block at a time on
// the calling thread, and hand the sink what frame-by-frame rendering hands it.
TEST(EnginePaths, LiveBlocksDeliverExactlyTheFrameByFrameFrames) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    World frames, blocks;
    build(frames, seed);
    build(blocks, seed);
    if (HasFatalFailure()) return;
    Stats unused, stats;
    const auto a = render(frames, releases(seed), seed, nullptr, 3000, unused, Path::Frames);
    const auto b = render(blocks, releases(seed), seed, nullptr, 3000, stats, Path::LiveBlocks);
    EXPECT_GT(stats.prepared, 0u) << "seed " << seed << ": no block was rendered ahead";
    ASSERT_TRUE(a == b) << "seed " << seed << ": " << render_test::describe_difference(a, b);
  }
  Stats unused, stats;
  const auto a = render_families(12, nullptr, Path::Frames, unused);
  const auto b = render_families(12, nullptr, Path::LiveBlocks, stats);
  if (HasFatalFailure()) return;
  EXPECT_GT(stats.prepared, 0u);
  ASSERT_TRUE(a == b) << "families: " << render_test::describe_difference(a, b);
}

// Block calls hand each bus the same frames in the same order as frame-by-frame
// rendering, whichever path rendered the voices: plain voices, every family
// with organ destinations and open strings, and coupled piano voices that
// render frame by frame inside the block.
class EnginePathsBlockCalls : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EnginePathsBlockCalls, BusesHearExactlyTheFrameByFrameFrames) {
  const std::size_t workers = GetParam();
  vorn_test::ForkJoinPool pool(workers, "vorn-render-");
  vorn_test::ForkJoinPool* on = workers > 0 ? &pool : nullptr;
  const Path path = workers > 0 ? Path::WorkerBlockCalls : Path::BlockCalls;
  for (std::uint64_t seed : {1u, 2u}) {
    World frames, blocks;
    build(frames, seed);
    build(blocks, seed);
    if (HasFatalFailure()) return;
    Stats unused, stats;
    const auto a = render_test::as_buses_hear(render(frames, releases(seed), seed, nullptr, 3000, unused, Path::Frames));
    const auto b = render(blocks, releases(seed), seed, on, 3000, stats, path);
    EXPECT_GT(stats.sink_blocks, 0u) << "seed " << seed;
    ASSERT_TRUE(a == b) << "seed " << seed << ": " << render_test::describe_difference(a, b);
  }
  {
    Stats unused, stats;
    const auto a = render_test::as_buses_hear(render_families(13, nullptr, Path::Frames, unused));
    const auto b = render_families(13, on, path, stats);
    if (HasFatalFailure()) return;
    EXPECT_GT(stats.sink_blocks, 0u);
    ASSERT_TRUE(a == b) << "families: " << render_test::describe_difference(a, b);
  }
  const Script release_leader = [](InstrumentEngine& e, std::uint64_t clock) {
    if (clock <= 600 && 600 < clock + 256) {
      steer::ReleaseVoice c{20, 600.0 / e.rate()};
      EXPECT_EQ(e.command(c), ok);
    }
  };
  World frames, blocks;
  build_heavy(frames);
  build_heavy(blocks);
  if (HasFatalFailure()) return;
  Stats unused, stats;
  const auto a = render_test::as_buses_hear(render(frames, release_leader, 5, nullptr, 2000, unused, Path::Frames));
  const auto b = render(blocks, release_leader, 5, on, 2000, stats, path);
  EXPECT_GT(stats.sink_blocks, 0u);
  ASSERT_TRUE(a == b) << "coupled: " << render_test::describe_difference(a, b);
}

INSTANTIATE_TEST_SUITE_P(Workers, EnginePathsBlockCalls, ::testing::Values(0, 1, 3, 7));

// Piano voices feeding three open strings banks, two of them on track 0:
// the pedal goes down and up between refresh points, the first bank's notes
// are released under it, stopped to fall silent inside a block and ended,
// and that bank falls idle while the others ring on. A bank goes to a new
// track and bus once the banks before it sound, so later voices start later.
void build_strings(World& w) {
  InstrumentEngine& e = *w.engine;
  prepare(e);
  for (std::uint32_t id = 1; id <= 3; ++id) {
    const double key = std::array{48.0, 55.0, 64.0}[id - 1];
    ASSERT_EQ(vorn_dsp::to_status(e.start_resonator(id, note(key, 0.001 * id), engine_test::resonator_profile(0.5),
                                engine_test::resonator_tables(), vorn_base::TrackIndex{0}, 0)),
              ok);
  }
}

// Each event once, in the first block that may hold its frame.
Script strings_script() {
  return [fired = std::make_shared<std::array<bool, 16>>()](InstrumentEngine& e, std::uint64_t clock) {
    std::size_t event = 0;
    const auto due = [&](std::uint64_t at) {
      bool& f = (*fired)[event++];
      const bool now = !f && at < clock + 256;
      f = f || now;
      return now;
    };
    const auto start = [&](std::uint32_t id, double key, std::uint64_t track, std::uint64_t bus) {
      EXPECT_EQ(vorn_dsp::to_status(e.start_resonator(id, note(key, e.now()), engine_test::resonator_profile(0.3 + 0.1 * id),
                                  engine_test::resonator_tables(), vorn_base::TrackIndex{track}, bus)),
                ok);
    };
    const auto release = [&](std::uint32_t id, std::uint64_t at) {
      EXPECT_EQ(e.command(steer::ReleaseVoice{id, static_cast<double>(at) / e.rate()}), ok);
    };
    e.set_sustain(clock >= 700 && clock < 1900);
    if (due(300)) {
      start(4, 60.0, 1, 0);
      start(5, 67.0, 1, 0);
    }
    if (due(600)) start(6, 52.0, 0, 2);
    for (std::uint32_t id = 1; id <= 3; ++id) {
      if (due(1000 + 10 * id)) release(id, 1000 + 10 * id);
    }
    if (due(2500)) release(6, 2500);
    for (std::uint32_t id = 1; id <= 3; ++id) {
      if (due(2600)) {
        EXPECT_EQ(e.command(steer::StopVoice{id}), ok);
      }
      if (due(3200)) {
        EXPECT_EQ(e.command(steer::EndVoice{id}), ok);
      }
    }
  };
}

class EnginePathsOpenStrings : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EnginePathsOpenStrings, BanksInRunsSoundAsFrameByFrame) {
  const std::size_t workers = GetParam();
  vorn_test::ForkJoinPool pool(workers, "vorn-render-");
  World frames, blocks;
  build_strings(frames);
  build_strings(blocks);
  if (HasFatalFailure()) return;
  constexpr std::uint64_t total = 20000;
  Stats unused, stats;
  const auto a = render_test::as_buses_hear(render(frames, strings_script(), 9, nullptr, total, unused, Path::Frames));
  const auto b = render(blocks, strings_script(), 9, workers > 0 ? &pool : nullptr, total, stats,
                        workers > 0 ? Path::WorkerBlockCalls : Path::BlockCalls);
  EXPECT_GT(stats.longest_other, 1u) << "no bank handed on a run";
  ASSERT_TRUE(a == b) << workers << " workers: " << render_test::describe_difference(a, b);

  // The first bank fell idle after its voices ended, the third after its
  // voice, released at 2500, ran out and ended; the second sounds on.
  const auto last = [&](std::uint64_t track, std::uint64_t bus) {
    std::uint64_t at = 0;
    for (const auto& f : a) {
      if (f.kind == SourceKind::Other && f.track == track && f.bus == bus) at = std::max(at, f.clock);
    }
    return at;
  };
  const std::uint64_t end = std::ranges::max(a, {}, &render_test::SinkFrame::clock).clock;
  EXPECT_GT(last(0, 0), 3200u);
  EXPECT_LT(last(0, 0), end - 1000);
  EXPECT_EQ(last(1, 0), end);
  EXPECT_GT(last(0, 2), 3200u);
  EXPECT_LT(last(0, 2), end);
}

INSTANTIATE_TEST_SUITE_P(Workers, EnginePathsOpenStrings, ::testing::Values(0, 3));

// A voice changed inside a block already rendered ahead would be heard late
// or not at all: that is a broken invariant, not a quiet mistake.
TEST(EnginePathsDeathTest, ChangingAVoiceInsideARenderedBlockIsBroken) {
  World w;
  build(w, 1);
  if (HasFatalFailure()) return;
  InstrumentEngine& e = *w.engine;
  render_test::RecordingSink sink(1024);
  e.set_block_end_mark(e.clock() + 64);
  ASSERT_TRUE(e.render_routed_voices(sink));
  EXPECT_EQ(e.frames_rendered_ahead(), 63u);
  steer::ReleaseVoice c{1, std::nullopt};
  EXPECT_DEATH(e.command(c), "inside a block");
  EXPECT_DEATH(e.set_sustain(true), "inside a block");
  for (int f = 1; f < 64; ++f) ASSERT_TRUE(e.render_routed_voices(sink));
  EXPECT_EQ(e.frames_rendered_ahead(), 0u);
  EXPECT_EQ(e.command(c), ok);  // between blocks again

  // A block left partway ends with finish_routed_block.
  e.set_block_end_mark(e.clock() + 64);
  for (int f = 0; f < 10; ++f) ASSERT_TRUE(e.render_routed_voices(sink));
  EXPECT_EQ(e.frames_rendered_ahead(), 54u);
  e.finish_routed_block();
  EXPECT_EQ(e.frames_rendered_ahead(), 0u);
  c.id = 2;
  EXPECT_EQ(e.command(c), ok);
  ASSERT_TRUE(e.render_routed_voices(sink));  // frame by frame: no block announced from here
  EXPECT_EQ(e.frames_rendered_ahead(), 0u);
}

}  // namespace
}  // namespace vorn_dsp
