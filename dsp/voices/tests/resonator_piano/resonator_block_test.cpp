// The block form of a resonator voice's frames against the frame path, bit
// for bit, over whatever can land inside a block.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "dsp/voices/src/resonator_piano/render.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/voices/voice_fixtures.h"

namespace vorn_dsp {
namespace {

namespace rv = resonator_voice;

constexpr double rate = 48000.0;

struct Key {
  resonator_piano::Tables tables;
  rv::Pool pool;
  ModalVoice voice;
};

// The fixture's key with its partials panned apart, so that its channels
// differ and a slip between them shows.
resonator_piano::Tables stereo_tables() {
  resonator_piano::Key k = voice_fixture::middle_c();
  k.knock.modes = {{700.0f, -20.0f, 0.05f, 1.0f}};
  k.knock.noise = {{3000.0f, -30.0f, 0.02f, 1.0f}};
  k.knock.pulse_s = 0.002f;
  for (std::size_t i = 0; i < k.partials.size(); ++i) {
    resonator_piano::PartialPan pan;
    pan.entries[0] = {-1.0f - 2.0f * static_cast<float>(i), 0.3f, -4.0f + static_cast<float>(i), -0.2f};
    k.image.partials.push_back(pan);
  }
  auto t = resonator_piano::Tables::make({k}, 0.5f);
  EXPECT_TRUE(t);
  return std::move(*t);
}

Key key(double onset, bool filtered, bool shelf = true, double tilt = 0.0, bool stereo = false,
        bool lowpass = true) {
  auto pool = rv::Pool::make(1, vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(pool);
  Key k{stereo ? stereo_tables() : voice_fixture::middle_c_tables(true), std::move(*pool),
        modal_test::build(modal_test::sine_profile(), 60.0, onset, rate, ResonatorFamily{0.3f, 0.0f})};
  rv::Chain chain;
  if (filtered) {
    rv::ResonatorProfile profile;
    if (lowpass) profile.lowpass = rv::Lowpass{3000.0 + 700.0 * tilt, 0.7};
    if (shelf) profile.low_shelf = rv::LowShelf{200.0 + 50.0 * tilt, 0.7, 4.0 - 2.0 * tilt};
    auto made = rv::Chain::make(profile, vorn_base::ProcessSpec{rate});
    EXPECT_TRUE(made);
    chain = *made;
  }
  EXPECT_TRUE(k.pool.start(0, k.tables, 60, 1, 0.8f, 0.0f, 0.0f, 0.0f, chain));
  return k;
}

bool same_bits(const vorn_base::Frame& a, const vorn_base::Frame& b) {
  return std::bit_cast<std::uint32_t>(a.left) == std::bit_cast<std::uint32_t>(b.left) &&
         std::bit_cast<std::uint32_t>(a.right) == std::bit_cast<std::uint32_t>(b.right);
}

// The frames of one block, and whether a frame falls in them.
struct Span {
  std::uint64_t start, end;
  bool has(std::uint64_t n) const { return start <= n && n < end; }
};

// What happens to both voices before a block: an event due inside it is
// given at its start, to both paths alike.
using Script = std::function<void(Key&, Span, bool& pedal)>;

struct Case {
  const char* name;
  double onset;
  bool filtered;
  std::uint64_t frames;
  Script script;
  bool ends = false;
};

// The block path against the frame path twice over: once with the block's
// end (its chunks read through the slot's buffer), once a frame at a time,
// each frame its own chunk, the plainest form.
void run(const Case& c, std::size_t block) {
  SCOPED_TRACE(testing::Message() << c.name << ", blocks of " << block);
  Key a = key(c.onset, c.filtered), b = key(c.onset, c.filtered), s = key(c.onset, c.filtered);
  bool pedal_a = false, pedal_b = false, pedal_s = false;
  std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block> out{};
  std::uint64_t sounded = 0;
  for (std::uint64_t start = 0; start < c.frames; start += block) {
    const std::uint64_t end = start + block;
    c.script(a, {start, end}, pedal_a);
    c.script(b, {start, end}, pedal_b);
    c.script(s, {start, end}, pedal_s);
    const std::size_t got = b.voice.sample_resonator_block(b.pool.slot(0), start, std::span(out).first(block),
                                                           pedal_b, end, rate);
    if (got > 0) b.voice.resonator->take_event();
    for (std::size_t f = 0; f < block; ++f) {
      const std::optional<vorn_base::Frame> want =
          a.voice.sample_resonator(a.pool.slot(0), start + f, pedal_a, end, rate);
      if (want) a.voice.resonator->take_event();
      const std::optional<vorn_base::Frame> single =
          s.voice.sample_resonator(s.pool.slot(0), start + f, pedal_s, start + f + 1, rate);
      if (single) s.voice.resonator->take_event();
      ASSERT_EQ(want.has_value(), f < got) << "frame " << start + f;
      ASSERT_EQ(single.has_value(), f < got) << "frame " << start + f << ", frame by frame";
      if (want) {
        ASSERT_TRUE(same_bits(*want, out[f])) << "frame " << start + f << ": " << want->left << " " << want->right
                                              << " against " << out[f].left << " " << out[f].right;
        ASSERT_TRUE(same_bits(*single, out[f])) << "frame " << start + f << ", frame by frame: " << single->left
                                                << " " << single->right << " against " << out[f].left << " "
                                                << out[f].right;
        sounded += want->left != 0.0f ? 1 : 0;
      }
    }
    ASSERT_EQ(a.voice.state, b.voice.state) << "after the block at " << start;
    ASSERT_EQ(s.voice.state, b.voice.state) << "after the block at " << start;
    ASSERT_EQ(a.voice.resonator->pending, b.voice.resonator->pending);
    ASSERT_EQ(a.pool.slot(0).is_active(), b.pool.slot(0).is_active()) << "after the block at " << start;
  }
  EXPECT_GT(sounded, 0u) << "the case must sound to prove anything";
  EXPECT_EQ(a.voice.ended(), c.ends) << "the case must end where it says it does";
}

TEST(ResonatorBlock, GivesTheFramePathsFramesBitForBit) {
  const Script nothing = [](Key&, Span, bool&) {};
  // The release lands inside a block, the damper frame not on a chunk.
  const Script release = [](Key& k, Span n, bool&) {
    if (n.has(4096)) k.voice.release_note(4200.0 / rate, 4096.0 / rate);
  };
  // Pedal down over the release, lifted later inside the run.
  const Script pedal = [](Key& k, Span n, bool& down) {
    if (n.has(0)) down = true;
    if (n.has(1024)) k.voice.release_note(1100.0 / rate, 1024.0 / rate);
    if (n.end > 6000) down = false;
  };
  const Script bend = [](Key& k, Span n, bool&) {
    if (n.has(2000)) k.voice.pitch_bend(2011, 1.5, rate);
    if (n.has(5000)) k.voice.pitch_bend(5003, -0.5, rate);
  };
  // A long glide of the pitch, read on every 32nd frame for many blocks.
  const Script glide = [](Key& k, Span n, bool&) {
    if (n.has(700)) k.voice.modes[0].pitch.set(733, 150.0, 0.08, rate);
  };
  const Script volume = [](Key& k, Span n, bool&) {
    if (n.has(1500)) k.voice.volume(1513, 0.25, rate);
  };
  // The voice's end falls inside a block; the frames after give none.
  const Script ends = [](Key& k, Span n, bool&) {
    if (n.has(3000)) k.voice.end_time = 3333.5 / rate;
  };
  // The cut of the mode's end, inside a block and away from a chunk edge.
  const Script cut = [](Key& k, Span n, bool&) {
    if (n.has(2048)) k.voice.modes[0].end_frame = 2100 + 17;
  };
  const Script follower = [](Key& k, Span n, bool&) {
    if (n.has(0)) k.voice.resonator->damper_owner = 5;
  };
  const Script leader = [](Key& k, Span n, bool&) {
    if (n.has(0)) k.voice.resonator->has_followers = true;
    if (n.has(3000)) k.voice.release_note(3100.0 / rate, 3000.0 / rate);
  };
  const Case cases[] = {
      {"held", 0.0, true, 12000, nothing},
      {"held, unfiltered", 0.0, false, 6000, nothing},
      {"onset inside a block", 1000.5 / rate, true, 6000, nothing},
      {"release", 0.0, true, 12000, release},
      {"release, unfiltered", 0.0, false, 12000, release},
      {"pedal", 0.0, true, 12000, pedal},
      {"bend", 0.0, true, 8000, bend},
      {"glide", 0.0, true, 8000, glide},
      {"volume", 0.0, true, 6000, volume},
      {"end", 0.0, true, 5000, ends, true},
      {"cut", 0.0, true, 5000, cut},
      {"follower", 0.0, true, 3000, follower},
      {"leader", 0.0, true, 6000, leader},
  };
  for (const Case& c : cases) {
    for (const std::size_t block : std::array<std::size_t, 6>{1, 32, 77, 100, 128, 256}) run(c, block);
  }
}

// Voices side by side against each rendered alone: filters of every kind,
// each voice its own coefficients, onsets, releases and ends inside blocks,
// so that the lanes run over frames some voices do not wait with.
TEST(ResonatorBlock, VoicesSideBySideGiveEachVoicesOwnFrames) {
  struct Voicing {
    double onset;
    bool lowpass, shelf;
    double release;  // frame, 0 none
    double end;      // frame, 0 none
  };
  using Set = std::array<Voicing, 4>;
  const Set mixed = {{
      {0.0, true, true, 0.0, 0.0},
      {300.5 / rate, true, true, 2222.0, 0.0},
      {0.0, true, false, 0.0, 3333.5},
      {1000.0 / rate, false, false, 1500.0, 0.0},
  }};
  // One kind: every lane filtered, voices starting and ending mid-block.
  const Set alike = {{
      {0.0, true, true, 0.0, 4100.5},
      {131.0 / rate, true, true, 0.0, 0.0},
      {0.0, true, true, 1777.0, 0.0},
      {2050.5 / rate, true, true, 0.0, 2999.0},
  }};
  // One section a voice: the first two a low-pass alone, the last two a
  // shelf alone, so that each pair's lanes leave out the other section.
  const Set single = {{
      {0.0, true, false, 0.0, 0.0},
      {131.0 / rate, true, false, 1777.0, 0.0},
      {0.0, false, true, 0.0, 0.0},
      {2050.5 / rate, false, true, 0.0, 2999.0},
  }};
  // Sections by voice on the timings of `single`: two pairs with the same
  // sections run side by side, with a blend where one voice of each lacks
  // one, and pairs that differ run one after the other.
  const auto sections = [&](const std::array<std::array<bool, 2>, 4>& on) {
    Set set = single;
    for (std::size_t i = 0; i < 4; ++i) set[i].lowpass = on[i][0], set[i].shelf = on[i][1];
    return set;
  };
  constexpr bool y = true, n = false;
  const std::pair<const char*, Set> sets[] = {
      {"mixed", mixed},
      {"alike", alike},
      {"single", single},
      {"low-pass lacking", sections({{{y, y}, {n, y}, {y, y}, {n, y}}})},
      {"shelf lacking", sections({{{y, y}, {y, n}, {y, y}, {y, n}}})},
      {"one section each", sections({{{y, n}, {n, y}, {y, n}, {n, y}}})},
      {"low-passes", sections({{{y, n}, {y, n}, {y, n}, {y, n}}})},
      {"shelves", sections({{{n, y}, {n, y}, {n, y}, {n, y}}})},
  };
  for (const auto& [name, set] : sets) {
    const Set* const voicings = &set;
    for (const std::size_t count : std::array<std::size_t, 4>{1, 2, 3, 4}) {
      for (const std::size_t block : std::array<std::size_t, 4>{1, 32, 77, 256}) {
        SCOPED_TRACE(testing::Message() << name << ", " << count
                                        << " voices, blocks of " << block);
        std::vector<Key> alone, together;
        for (std::size_t i = 0; i < count; ++i) {
          const Voicing& w = (*voicings)[i];
          const double tilt = static_cast<double>(i);
          // Every other voice in stereo, its channels apart.
          const bool stereo = i % 2 == 1;
          const bool filtered = w.lowpass || w.shelf;
          alone.push_back(key(w.onset, filtered, w.shelf, tilt, stereo, w.lowpass));
          together.push_back(key(w.onset, filtered, w.shelf, tilt, stereo, w.lowpass));
        }
        std::array<std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block>, 4> want{}, got{};
        for (std::uint64_t start = 0; start < 6000; start += block) {
          const std::uint64_t end = start + block;
          std::array<rv::BlockTask, 4> tasks{};
          for (std::size_t i = 0; i < count; ++i) {
            const Voicing& w = (*voicings)[i];
            for (Key* k : {&alone[i], &together[i]}) {
              const Span span{start, end};
              // Each voice its own level, one of them gliding.
              if (span.has(0)) k->voice.volume(0, 0.3 + 0.2 * static_cast<double>(i), rate);
              if (i == 1 && span.has(900)) k->voice.volume(900, 0.9, rate);
              if (w.release > 0.0 && span.has(static_cast<std::uint64_t>(w.release)))
                k->voice.release_note((w.release + 40.0) / rate, w.release / rate);
              if (w.end > 0.0 && span.has(static_cast<std::uint64_t>(w.end))) k->voice.end_time = w.end / rate;
            }
            tasks[i] =
                rv::BlockTask{&together[i].voice, &together[i].pool.slot(0), std::span(got[i]).first(block), 0};
          }
          rv::render_blocks(start, false, end, rate, std::span(tasks).first(count));
          for (std::size_t i = 0; i < count; ++i) {
            const std::size_t n = alone[i].voice.sample_resonator_block(
                alone[i].pool.slot(0), start, std::span(want[i]).first(block), false, end, rate);
            if (n > 0) alone[i].voice.resonator->take_event();
            if (tasks[i].sounding > 0) together[i].voice.resonator->take_event();
            ASSERT_EQ(tasks[i].sounding, n) << "voice " << i << ", block at " << start;
            for (std::size_t f = 0; f < n; ++f) {
              ASSERT_TRUE(same_bits(want[i][f], got[i][f]))
                  << "voice " << i << ", frame " << start + f << ": " << want[i][f].left << " " << want[i][f].right
                  << " against " << got[i][f].left << " " << got[i][f].right;
            }
            ASSERT_EQ(alone[i].voice.state, together[i].voice.state);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn_dsp
