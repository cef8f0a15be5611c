// The prepared-block path (track jobs on worker threads, then cached frames)
// must hand the sink exactly what the live path hands it, bit for bit.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/src/fork_join.h"
#include "base/src/seed.h"
#include "dsp/src/track_render/cache.h"
#include "dsp/src/track_render/job.h"
#include "dsp/tests/engine_render_support.h"
#include "dsp/tests/engine_start_support.h"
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
void build(World& w, std::uint64_t seed) {
  InstrumentEngine& e = *w.engine;
  ASSERT_EQ(e.prepare_routing(6), ok);
  ASSERT_EQ(e.prepare_percussion_voices(), ok);
  ASSERT_EQ(e.prepare_resonator_voices(), ok);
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
        ASSERT_EQ(e.start_percussion(id, note(36.0 + uniform(12), onset), start_test::drum(), track % 6, bus), ok);
        break;
      case 1:
        // Middle C again and again: followers and leaders.
        ASSERT_EQ(e.start_resonator(id, note(60.0, onset), piano, w.tables, 0, 0), ok);
        break;
      default: {
        instrument::InstrumentProfile p = modal_test::sine_profile();
        p.modes[0].lfo_depth = 0.3f;
        ASSERT_EQ(e.start_profile(id, note(40.0 + uniform(40), onset, 0.4), p, track % 6, bus), ok);
      }
    }
  }
}

Script releases(std::uint64_t seed) {
  return [seed](InstrumentEngine& e, std::uint64_t clock) {
    // Every voice gets released somewhere in the first 3000 frames.
    for (std::uint32_t id = 1; id <= 16; ++id) {
      const std::uint64_t at = (vorn_base::splitmix64(seed * 131 + id) % 3000);
      if (at >= clock && at < clock + 256) {
        VoiceCommand c;
        c.kind = VoiceCommand::Kind::ReleaseVoice;
        c.id = id;
        e.command(c);  // an unknown id is refused: fine
      }
    }
  };
}

// Renders `total` frames in blocks, through the workers when `pool` is given.
std::vector<render_test::SinkFrame> render(World& w, std::uint64_t seed, vorn_base::ForkJoinPool* pool,
                                           std::size_t total, std::size_t& prepared, std::size_t& on_workers) {
  InstrumentEngine& e = *w.engine;
  RecordingSink sink(1u << 18);
  track_render::TrackBlockCache cache;
  std::optional<track_render::PoolRunner<vorn_base::ForkJoinPool>> runner;
  if (pool != nullptr) runner.emplace(*pool);
  const Script script = releases(seed);
  vorn_base::XorShift32 sizes{static_cast<std::uint32_t>(seed * 7 + 3)};
  prepared = 0;
  on_workers = 0;
  while (e.clock() < total) {
    // Block sizes 31 to 256: a 31-frame block is always rendered live.
    const std::size_t frames = 31 + sizes.next() % 226;
    script(e, e.clock());
    e.set_block_end_mark(e.clock() + frames);
    std::size_t groups = 0;
    {
      vorn_test::NoAllocScope guard;
      if (runner) {
        std::size_t completed = 0;
        groups = e.prepare_track_block_with_limit(cache, frames, pool->helper_count() + 1, completed, *runner);
        on_workers += completed;
        if (frames < 32) {
          EXPECT_EQ(groups, 0u) << "a 31-frame block is never prepared";
        }
      }
      for (std::size_t f = 0; f < frames; ++f) {
        sink.clock = e.clock();
        const Result<> r = groups > 0 ? e.render_cached_routed_voices(cache, sink) : e.render_routed_voices(sink);
        if (!r) {
          ADD_FAILURE() << "frame " << e.clock() << ": " << message(r.error());
          return sink.frames;
        }
      }
      e.finish_routed_block();
    }
    if (groups > 0) ++prepared;
  }
  EXPECT_FALSE(sink.overflowed);
  return sink.frames;
}

TEST(EnginePaths, PreparedBlocksOnWorkersDeliverExactlyTheLiveFrames) {
  for (std::size_t workers : {1u, 3u, 7u}) {
    vorn_base::ForkJoinPool pool(workers, "vorn-render-");
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      World live, cached;
      build(live, seed);
      build(cached, seed);
      if (HasFatalFailure()) return;
      std::size_t unused = 0, prepared = 0, on_workers = 0;
      const auto a = render(live, seed, nullptr, 3000, unused, unused);
      const auto b = render(cached, seed, &pool, 3000, prepared, on_workers);
      EXPECT_GT(prepared, 0u) << "seed " << seed << ": no block was prepared";
      EXPECT_GT(on_workers, 0u) << "seed " << seed << ": the workers rendered no job";
      ASSERT_TRUE(a == b) << workers << " workers, seed " << seed << ": "
                          << render_test::describe_difference(a, b);
    }
  }
}

}  // namespace
}  // namespace vorn_dsp
