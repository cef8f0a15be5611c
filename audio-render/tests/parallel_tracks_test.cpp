// Engine track blocks rendered through the helper threads must hand the sink
// exactly what the engine's serial path hands it, bit for bit, and neither
// the audio thread nor a helper may allocate doing it.
#include "audio-render/src/parallel_tracks.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <optional>
#include <vector>

#include "audio-render/tests/track_workers/workers_support.h"
#include "base/src/denormals.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/engine/engine_voices.h"

namespace vorn_audio_render {
namespace {

namespace et = vorn_dsp::engine_test;
using vorn_dsp::InstrumentEngine;

constexpr std::size_t block = 256, blocks = 12;

struct Render {
  std::vector<et::RecordingSink::Entry> entries;
  std::size_t prepared = 0;  // blocks that went through the track jobs
  std::size_t by_helpers = 0;
};

// A seeded set of every voice family, 12 blocks, serially or through the
// parallel tracks. The audio thread flushes denormals, as the helpers do.
Render play(ParallelTracks* parallel) {
  Render out;
  auto e = vorn_dsp::engine_fixture::make_engine();
  if (const et::Prepared p = et::prepare_engine(*e); !p.ok()) {
    ADD_FAILURE() << "engine preparation refused at " << p.step;
    return out;
  }
  et::VoiceSet set = et::random_voice_set(*e, 23, 60, 4 * block);
  EXPECT_TRUE(set.all_started());
  et::RecordingSink sink(block * blocks * 80);
  vorn_base::denormals::Scope flush;
  VORN_EXPECT_NO_ALLOC({
    for (std::size_t b = 0; b < blocks; ++b) {
      EXPECT_EQ(set.send_due(*e, e->clock() + block), vorn_dsp::status_success);
      std::size_t groups = 0, completed = 0;
      if (parallel) {
        groups = e->prepare_track_block_with_limit(parallel->cache(), block,
                                                   parallel->workers().helper_count() + 1, completed,
                                                   parallel->runner());
        out.prepared += groups > 0 ? 1 : 0;
        out.by_helpers += completed;
      }
      for (std::size_t f = 0; f < block; ++f) {
        const auto r = groups > 0 ? e->render_cached_routed_voices(parallel->cache(), sink)
                                  : e->render_routed_voices(sink);
        EXPECT_TRUE(r.has_value()) << "block " << b << " frame " << f;
      }
      e->finish_routed_block();
    }
  });
  EXPECT_LT(sink.entries().size(), block * blocks * 80) << "the recording filled up";
  out.entries.assign(sink.entries().begin(), sink.entries().end());
  return out;
}

// The first entry at which two recordings differ in any bit.
std::optional<std::size_t> first_difference(const std::vector<et::RecordingSink::Entry>& a,
                                            const std::vector<et::RecordingSink::Entry>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.kind != y.kind || x.voice != y.voice || x.track != y.track || x.bus != y.bus ||
        std::bit_cast<std::uint32_t>(x.frame.left) != std::bit_cast<std::uint32_t>(y.frame.left) ||
        std::bit_cast<std::uint32_t>(x.frame.right) != std::bit_cast<std::uint32_t>(y.frame.right)) {
      return i;
    }
  }
  if (a.size() != b.size()) return n;
  return std::nullopt;
}

TEST(ParallelTracks, EngineBlocksOnTheHelpersMatchTheSerialPath) {
  const Render serial = play(nullptr);
  ASSERT_FALSE(serial.entries.empty());
  for (const std::size_t helpers : {1u, 3u, 7u}) {
    auto parallel = ParallelTracks::make(track_workers::TrackWorkers::start(helpers, true, 48000));
    ASSERT_TRUE(parallel);
    ASSERT_EQ(parallel->workers().helper_count(), helpers);
    const Render r = play(parallel.get());
    EXPECT_EQ(r.prepared, blocks) << helpers << " helpers";
    EXPECT_GT(r.by_helpers, 0u) << helpers << " helpers";
    const auto d = first_difference(serial.entries, r.entries);
    EXPECT_FALSE(d) << helpers << " helpers: first difference at entry " << *d << " of " << serial.entries.size();
  }
}

TEST(ParallelTracks, APoolWithoutAllowedHelpersIsNotInstalled) {
  EXPECT_FALSE(ParallelTracks::make(track_workers::TrackWorkers::start(0, true, 48000)));
  // Helpers exist, but the workgroup leaves room for the audio thread alone.
  auto workers = track_workers::TrackWorkers::start(2, true, 48000);
  workers.control()->bind(std::make_shared<track_workers::test::FakeWorkgroup>(1));
  EXPECT_FALSE(ParallelTracks::make(std::move(workers)));
}

}  // namespace
}  // namespace vorn_audio_render
