// The head of a planned mix block run in passes (queue_block) against the
// frame head, with the same guard: every sample and the mixer's state.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dsp/chain/src/chain.h"
#include "dsp/mixer/src/mixer.h"
#include "test-support/src/workers.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp::mixer {
namespace {

convolver::Convolver room(double rate) {
  auto impulse = convolver::Impulse::room(true, rate);
  auto prepared = convolver::Prepared::create(std::move(*impulse));
  vorn_test::TestWorkers workers;
  return std::move(*convolver::Convolver::create(std::move(*prepared), &workers));
}

ChainPtr make_chain(chain::Kind kind) {
  std::vector<chain::BlockSpec> b;
  b.push_back(chain::BlockSpec::make(std::move(kind), chain::Field::Attitude));
  auto c = chain::Chain::prepare(chain::ChainSpec{std::move(b), 7}, {48000.0});
  EXPECT_TRUE(c.has_value());
  return std::make_unique<chain::Chain>(std::move(*c));
}

struct Config {
  const char* name;
  bool align;
  bool limiter;  // the limiter takes the frame head throughout
  bool keyed;    // unkeyed, the order is rebuilt inside blocks the passes take
  bool meters;   // the strip meters and the master's
};

// Four tracks: two sharing an instrument bus, a bus with a gain chain, a bus
// whose compressor is keyed by track 1, and a direct input.
Mixer build(const Config& c) {
  Mix mix;
  mix.spec.rate = 48000.0;
  mix.strips.assign(4, strip::Parameters{0.8, 0.1, 1.0, -2.0, 0.5});
  mix.master = strip::Parameters{0.9, 0.0, 2.0, -1.0, 0.5};
  mix.volume = 0.85;
  mix.reverb = 0.3;
  std::array<BusProfile, 9> profiles{};
  for (auto& p : profiles) p.compressor = compressor::Settings{-18.0f, 6.0f, 4.0f, 0.003f, 0.25f};
  profiles[1].lowpass = 3000.0;
  auto made = Mixer::with_mix(mix, room(48000.0), profiles, c.align, c.limiter, {});
  EXPECT_TRUE(made.has_value());
  Mixer m = std::move(*made);
  EXPECT_TRUE(m.activate(0, 0).has_value());
  EXPECT_TRUE(m.activate(1, 1).has_value());
  EXPECT_TRUE(m.activate(2, 1).has_value());
  EXPECT_TRUE(m.configure_bus(12, BusProfile{}, make_chain(chain::Kind{chain::Kind::Gain{}})).first.has_value());
  EXPECT_TRUE(m.activate(2, 12).has_value());
  EXPECT_TRUE(m.activate(3, 12).has_value());
  const auto key = c.keyed ? chain::dynamics::KeySource::track_key(1) : chain::dynamics::KeySource::own();
  EXPECT_TRUE(m.configure_bus(13, BusProfile{}, make_chain(chain::Kind{chain::Kind::Compressor{key, 0}}))
                  .first.has_value());
  EXPECT_TRUE(m.activate(3, 13).has_value());
  EXPECT_TRUE(m.activate(4, 0).has_value());
  for (std::size_t i = 0; c.meters && i <= 4; ++i) m.set_meter_on(i, true);
  return m;
}

struct Route {
  std::size_t track;
  std::size_t bus;
};
constexpr std::array<Route, 7> routes{{{0, 0}, {1, 1}, {2, 1}, {2, 12}, {3, 12}, {3, 13}, {4, 0}}};
constexpr std::size_t total = 30000;

// Each route sounds in stretches with gaps that start and stop inside blocks
// (marks expire, the order changes), loud enough to press the compressors,
// and everything falls silent for the last third so the mix comes to rest.
Frame track_in(std::size_t n, std::size_t k) {
  if (n >= 20000 || ((n + 700 * k) / 2600) % 3 == 2) return {};
  const double t = static_cast<double>(n);
  const float a = static_cast<float>(std::sin(0.013 * t * static_cast<double>(k + 1)));
  return {0.9f * a, -0.7f * a};
}

struct Outside {
  Frame monitor{};
  Frame click{};
  Frame post{};
};

Outside outside_in(std::size_t n) {
  Outside o;
  const float s = static_cast<float>(std::sin(0.021 * static_cast<double>(n)));
  if (n >= 1000 && n < 6000) o.monitor = {0.5f * s, 0.4f * s};
  if (n % 4000 < 50) o.click = {0.3f, 0.3f};
  if (n >= 2000 && n < 4000) o.post = {0.1f * s, -0.1f * s};
  return o;
}

// Commands land between blocks, at the first block boundary after their
// frame, the same for every twin.
void commands(Mixer& m, std::size_t first, std::size_t end) {
  const auto at = [&](std::size_t f) { return f >= first && f < end; };
  if (at(3000)) {
    EXPECT_TRUE(m.set_strip(4, 0, 0.6, 0.05).has_value());  // master level
    EXPECT_TRUE(m.set_strip(4, 3, 4.0, 0.02).has_value());  // master eq
  }
  if (at(5000)) {
    EXPECT_TRUE(m.set_strip(1, 1, -0.7, 0.03).has_value());
  }
  if (at(7000)) {
    EXPECT_TRUE(m.set_volume(0.5).has_value());
  }
  if (at(9000)) {
    EXPECT_TRUE(m.set_reverb(0.0).has_value());  // the room empties and rests
  }
  if (at(15000)) {
    EXPECT_TRUE(m.set_reverb(0.4).has_value());
  }
  if (at(18000)) {
    std::array<float, lane_count> lanes{};
    lanes.fill(0.7f);
    EXPECT_TRUE(m.set_volume_lanes(lanes).has_value());
  }
}

std::string state_of(const Mixer& m) {
  std::string s;
  const auto put = [&s](std::uint64_t v) { s += std::to_string(v) + ' '; };
  const auto target = [&](const Target& t) {
    put(std::bit_cast<std::uint32_t>(t.value));
    put(t.last_frame);
    put(t.moving);
    put(t.cached);
    put(t.pending);
  };
  const auto pad = [&](const Pad& p) {
    put(p.write);
    put(p.delay);
    put(p.zeros);
    put(p.ramp_left);
  };
  put(m.clock());
  put(m.busy_until());
  put(m.started());
  put(m.dropped_keys());
  put(m.nonfinite_samples());
  put(m.quiet_frames());
  put(m.queued_frames());
  for (std::size_t t = 0; t < 8; ++t) put(m.track_mask(t));
  s += "| ";
  for (const auto b : m.process_order()) put(b);
  s += "| ";
  target(m.gain_ramp());
  target(m.dry_ramp());
  target(m.wet_ramp());
  put(std::bit_cast<std::uint64_t>(m.monitor_guard().scale));
  pad(m.output_pad());
  pad(m.monitor_pad());
  for (std::size_t b = 0; b < bus_count; ++b) pad(m.bus_pad(b));
  for (std::size_t i = 0; i <= 4; ++i) {
    const meter::Reading r = *m.meter(i);
    put(std::bit_cast<std::uint64_t>(r.peak));
    put(std::bit_cast<std::uint64_t>(r.rms));
  }
  return s;
}

struct Twin {
  explicit Twin(Mixer mixer) : m(std::move(mixer)) {}
  Mixer m;
  std::vector<Processed> out;
  std::size_t blocks = 0;
};

void feed(Mixer& m, std::size_t n) {
  for (std::size_t k = 0; k < routes.size(); ++k) (void)m.add(routes[k].track, routes[k].bus, track_in(n, k));
}

// One block of `len` frames from `first`, captured and planned where the
// mixer takes it, queued through queue_block.
void run_block(Twin& t, std::size_t first, std::size_t len) {
  block::InlineRunner runner;
  std::vector<Frame> monitor(len), click(len), post(len);
  for (std::size_t f = 0; f < len; ++f) {
    const Outside o = outside_in(first + f);
    monitor[f] = o.monitor;
    click[f] = o.click;
    post[f] = o.post;
  }
  if (t.m.begin_mix_block(len)) {
    ++t.blocks;
    for (std::size_t f = 0; f < len; ++f) {
      feed(t.m, first + f);
      t.m.next_mix_input_frame();
    }
    std::uint64_t stats = 0;
    t.m.prepare_mix_block(runner, stats);
    VORN_EXPECT_NO_ALLOC({ ASSERT_TRUE(t.m.queue_block(len, monitor, click, post).has_value()); });
  } else {
    for (std::size_t f = 0; f < len; ++f) {
      feed(t.m, first + f);
      ASSERT_TRUE(t.m.queue_frame(monitor[f], click[f], post[f]).has_value());
    }
  }
  for (const Processed& p : t.m.take_frames()) t.out.push_back(p);
}

// The passes' output and main against `process_with_monitor`'s, and their
// output against the frame head's, bit for bit.
void expect_same_frames(const std::vector<Processed>& expected, const Twin& frame_head, const Twin& passes) {
  ASSERT_EQ(expected.size(), passes.out.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(expected[i].output), std::bit_cast<std::uint64_t>(passes.out[i].output))
        << "first difference at frame " << i << ": " << passes.out[i].output[0] << " against "
        << expected[i].output[0];
    ASSERT_EQ(std::bit_cast<std::uint64_t>(expected[i].main), std::bit_cast<std::uint64_t>(passes.out[i].main))
        << "main, first difference at frame " << i;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(frame_head.out[i].output),
              std::bit_cast<std::uint64_t>(passes.out[i].output))
        << "against the frame head, first difference at frame " << i;
  }
}

TEST(MixerHeadBlock, PassesKeepTheFrameHeadsBitsAndState) {
  for (const Config& c : {Config{"aligned", true, false, true, false}, Config{"unaligned", false, false, true, true},
                          Config{"unkeyed", true, false, false, true}, Config{"limiter", true, true, true, false}})
    for (const std::size_t length : {std::size_t{32}, std::size_t{77}, std::size_t{128}, std::size_t{256}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", blocks of " << length);
      Mixer plain = build(c);
      Twin frame_head(build(c));
      Twin passes(build(c));
      frame_head.m.enable_block_mix();
      passes.m.enable_block_mix();
      frame_head.m.set_head_block(false);
      std::vector<Processed> expected;
      for (std::size_t first = 0; first < total; first += length) {
        const std::size_t len = std::min(length, total - first);
        commands(plain, first, first + len);
        commands(frame_head.m, first, first + len);
        commands(passes.m, first, first + len);
        for (std::size_t f = 0; f < len; ++f) {
          feed(plain, first + f);
          const Outside o = outside_in(first + f);
          expected.push_back(*plain.process_with_monitor(o.monitor, o.click, o.post));
        }
        run_block(frame_head, first, len);
        run_block(passes, first, len);
        ASSERT_EQ(state_of(frame_head.m), state_of(passes.m)) << "after the block at " << first;
      }
      EXPECT_EQ(frame_head.m.head_block_frames(), 0u);
      if (c.limiter) {
        EXPECT_EQ(passes.m.head_block_frames(), 0u);
      } else {
        EXPECT_GT(passes.m.head_block_frames(), total / 3);
      }
      EXPECT_GT(passes.blocks, total / length / 2);
      expect_same_frames(expected, frame_head, passes);
    }
}

// Offline (one bus is worth a block), chains running on silence take the
// block before any bus has a source: a pre-roll with a chain of saturation,
// reverb and noise (which sounds on silence) and a keyed compressor, both
// on buses with no source, then the first notes arriving at a block
// boundary, a note's wake on the chain, and the mix falling silent.
Mixer build_pre_roll(bool align) {
  Mix mix;
  mix.spec.rate = 48000.0;
  mix.strips.assign(2, strip::Parameters{0.8, 0.1, 1.0, -2.0, 0.5});
  mix.reverb = 0.3;
  std::array<BusProfile, 9> profiles{};
  auto made = Mixer::with_mix(mix, room(48000.0), profiles, align, false, {});
  EXPECT_TRUE(made.has_value());
  Mixer m = std::move(*made);
  std::vector<chain::BlockSpec> blocks;
  blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Saturation{2, 1}}, chain::Field::Attitude));
  blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Reverb{}}, chain::Field::Attitude));
  // A hiss that does not wait for the input: the silent pre-roll sounds.
  auto hiss = chain::BlockSpec::with(chain::BlockSpec::make(chain::Kind{chain::Kind::NoiseFloor{}}, chain::Field::Attitude),
                                     "hiss_db", std::nullopt, -70.0);
  EXPECT_TRUE(hiss.has_value());
  hiss = chain::BlockSpec::with(std::move(*hiss), "follow", std::nullopt, 0.0);
  EXPECT_TRUE(hiss.has_value());
  blocks.push_back(std::move(*hiss));
  auto c = chain::Chain::prepare(chain::ChainSpec{std::move(blocks), 7}, {48000.0});
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(m.configure_bus(12, BusProfile{}, std::make_unique<chain::Chain>(std::move(*c))).first.has_value());
  const auto key = chain::dynamics::KeySource::track_key(0);
  EXPECT_TRUE(m.configure_bus(13, BusProfile{}, make_chain(chain::Kind{chain::Kind::Compressor{key, 0}}))
                  .first.has_value());
  m.warm(12);
  m.warm(13);
  m.set_block_mix_lone_bus(true);
  return m;
}

constexpr std::size_t pre_roll = 4800;
constexpr std::size_t pre_roll_total = 16000;

// The notes land at the first block boundary from the end of the pre-roll.
void pre_roll_commands(Mixer& m, std::size_t first, std::size_t end) {
  if (first >= pre_roll && first - pre_roll < end - first) {
    EXPECT_TRUE(m.activate(0, 12).has_value());
    EXPECT_TRUE(m.activate(1, 13).has_value());
    m.note_on(12, first + 40, 0.8f);
  }
}

void pre_roll_feed(Mixer& m, std::size_t n) {
  if (n < pre_roll || n >= 11000) return;
  const float a = static_cast<float>(std::sin(0.011 * static_cast<double>(n)));
  (void)m.add(0, 12, {0.8f * a, -0.6f * a});
  (void)m.add(1, 13, {0.5f * a, 0.5f * a});
}

TEST(MixerHeadBlock, ChainsOnSilenceBeforeAnySourceTakeTheBlock) {
  for (const bool align : {true, false})
    for (const std::size_t length : {std::size_t{32}, std::size_t{77}, std::size_t{256}}) {
      SCOPED_TRACE(::testing::Message() << (align ? "aligned" : "unaligned") << ", blocks of " << length);
      Mixer plain = build_pre_roll(align);
      Twin frame_head(build_pre_roll(align));
      Twin passes(build_pre_roll(align));
      frame_head.m.enable_block_mix();
      passes.m.enable_block_mix();
      frame_head.m.set_head_block(false);
      block::InlineRunner runner;
      std::vector<Processed> expected;
      std::uint64_t pre_roll_frames = 0;
      for (std::size_t first = 0; first < pre_roll_total; first += length) {
        const std::size_t len = std::min(length, pre_roll_total - first);
        pre_roll_commands(plain, first, first + len);
        for (std::size_t f = 0; f < len; ++f) {
          pre_roll_feed(plain, first + f);
          expected.push_back(*plain.process_with_monitor({}, {}, {}));
        }
        for (Twin* t : {&frame_head, &passes}) {
          pre_roll_commands(t->m, first, first + len);
          if (t->m.begin_mix_block(len)) {
            ++t->blocks;
            for (std::size_t f = 0; f < len; ++f) {
              pre_roll_feed(t->m, first + f);
              t->m.next_mix_input_frame();
            }
            std::uint64_t stats = 0;
            t->m.prepare_mix_block(runner, stats);
            VORN_EXPECT_NO_ALLOC({ ASSERT_TRUE(t->m.queue_block(len, {}, {}, {}).has_value()); });
          } else {
            for (std::size_t f = 0; f < len; ++f) {
              pre_roll_feed(t->m, first + f);
              ASSERT_TRUE(t->m.queue_frame({}, {}, {}).has_value());
            }
          }
          for (const Processed& p : t->m.take_frames()) t->out.push_back(p);
        }
        ASSERT_EQ(state_of(frame_head.m), state_of(passes.m)) << "after the block at " << first;
        if (first + len <= pre_roll) pre_roll_frames = passes.m.head_block_frames();
      }
      // Every pre-roll block but a short last one runs in passes.
      EXPECT_GE(pre_roll_frames + length, pre_roll);
      expect_same_frames(expected, frame_head, passes);
      bool sounded = false;
      for (std::size_t i = 0; i < pre_roll && i < expected.size(); ++i) sounded = sounded || non_zero(expected[i].main);
      EXPECT_TRUE(sounded) << "the noise floor sounds in the pre-roll";
    }
}

// Offline, a bus whose sound has ended: its chain (eq, saturation,
// compressor, a short reverb) rings out with its first slots at rest, runs
// on until the bus has been silent past the idle limit and the chain's tail,
// then stays idle for whole blocks while the silent mix rests; a note's wake
// and new sound bring it back. Passes, frame head and frame path agree on
// every sample and on the state, the idle count included.
Mixer build_ring_out(bool align) {
  Mix mix;
  mix.spec.rate = 48000.0;
  mix.strips.assign(1, strip::Parameters{0.8, 0.1, 1.0, -2.0, 0.5});
  mix.master = strip::Parameters{0.9, 0.0, 2.0, -1.0, 0.5};
  mix.reverb = 0.3;
  std::array<BusProfile, 9> profiles{};
  auto made = Mixer::with_mix(mix, room(48000.0), profiles, align, false, {});
  EXPECT_TRUE(made.has_value());
  Mixer m = std::move(*made);
  std::vector<chain::BlockSpec> blocks;
  blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Eq{{chain::EqBand{}, chain::EqBand{}}}},
                                          chain::Field::Attitude));
  blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Saturation{2, 0}}, chain::Field::Attitude));
  blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Compressor{chain::dynamics::KeySource::own(), 1}},
                                          chain::Field::Attitude));
  auto reverb = chain::BlockSpec::with(chain::BlockSpec::make(chain::Kind{chain::Kind::Reverb{}}, chain::Field::Attitude),
                                       "decay", std::nullopt, 0.3);
  EXPECT_TRUE(reverb.has_value());
  blocks.push_back(std::move(*reverb));
  auto c = chain::Chain::prepare(chain::ChainSpec{std::move(blocks), 7}, {48000.0});
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(m.configure_bus(12, BusProfile{}, std::make_unique<chain::Chain>(std::move(*c))).first.has_value());
  EXPECT_TRUE(m.activate(0, 12).has_value());
  m.set_block_mix_lone_bus(true);
  return m;
}

constexpr std::size_t ring_out_total = 6 * 48000;
constexpr std::size_t back_at = ring_out_total - 24000;

void ring_out_feed(Mixer& m, std::size_t n) {
  if (n >= 6000 && n < back_at) return;
  if (n == back_at - 100) m.note_on(12, back_at, 0.7f);
  const float a = static_cast<float>(std::sin(0.013 * static_cast<double>(n)) * (n < 6000 ? 0.6 : 0.3));
  (void)m.add(0, 12, {a, -0.5f * a});
}

TEST(MixerHeadBlock, ARingingOutChainAndTheRestingMixKeepTheBits) {
  for (const bool align : {true, false}) {
    SCOPED_TRACE(align ? "aligned" : "unaligned");
    constexpr std::size_t length = 256;
    Mixer plain = build_ring_out(align);
    Twin frame_head(build_ring_out(align));
    Twin passes(build_ring_out(align));
    frame_head.m.enable_block_mix();
    passes.m.enable_block_mix();
    frame_head.m.set_head_block(false);
    block::InlineRunner runner;
    std::vector<Processed> expected;
    bool idled = false;
    for (std::size_t first = 0; first < ring_out_total; first += length) {
      const std::size_t len = std::min(length, ring_out_total - first);
      for (std::size_t f = 0; f < len; ++f) {
        ring_out_feed(plain, first + f);
        expected.push_back(*plain.process_with_monitor({}, {}, {}));
      }
      for (Twin* t : {&frame_head, &passes}) {
        ASSERT_TRUE(t->m.begin_mix_block(len)) << first;
        ++t->blocks;
        for (std::size_t f = 0; f < len; ++f) {
          ring_out_feed(t->m, first + f);
          t->m.next_mix_input_frame();
        }
        std::uint64_t stats = 0;
        t->m.prepare_mix_block(runner, stats);
        VORN_EXPECT_NO_ALLOC({ ASSERT_TRUE(t->m.queue_block(len, {}, {}, {}).has_value()); });
        for (const Processed& p : t->m.take_frames()) t->out.push_back(p);
      }
      ASSERT_EQ(state_of(frame_head.m), state_of(passes.m)) << "after the block at " << first;
      ASSERT_EQ(plain.bus(12).idle_frames, passes.m.bus(12).idle_frames) << "after the block at " << first;
      ASSERT_EQ(frame_head.m.bus(12).idle_frames, passes.m.bus(12).idle_frames) << "after the block at " << first;
      idled = idled || passes.m.bus(12).idle_frames > 5 * 48000;
    }
    EXPECT_TRUE(idled) << "the chain stayed idle past its tail";
    EXPECT_GT(passes.m.bus(12).chain->slots()[0].idled, 0u);
    expect_same_frames(expected, frame_head, passes);
    bool back = false;
    for (std::size_t i = back_at; i < expected.size(); ++i) back = back || non_zero(expected[i].main);
    EXPECT_TRUE(back) << "the bus sounds again";
  }
}

// A refused frame inside a block is refused where the frame head refuses it,
// with the frames before it queued; spans of the wrong length are refused.
// The guard as a stage on a thread of its own: each block the head ran whole
// goes out to it, and the next block's head runs while it is busy. The
// frames, in order, and at the end the state are those of the guard in line,
// the volume change among the commands joining the stage on its own.
class ThreadStage final : public GuardStage {
 public:
  explicit ThreadStage(Mixer& m) : m_(m) {}
  void start(GuardQueue& q) {
    busy_ = &q;
    thread_ = std::thread([this, &q] { m_.guard(q); });
  }
  void join() noexcept override {
    if (thread_.joinable()) thread_.join();
  }
  // The frames of the block out, once through, then none is out.
  void deliver(std::vector<Processed>& out) {
    if (busy_ == nullptr) return;
    join();
    for (std::size_t i = 0; i < busy_->queued; ++i) out.push_back(busy_->done[i]);
    busy_->queued = 0;
    busy_ = nullptr;
  }

 private:
  Mixer& m_;
  GuardQueue* busy_ = nullptr;
  std::thread thread_;
};

TEST(MixerHeadBlock, TheGuardOnAStageOfItsOwnKeepsTheBits) {
  for (const Config& c : {Config{"aligned", true, false, true, false}, Config{"unaligned", false, false, true, true}})
    for (const std::size_t length : {std::size_t{77}, std::size_t{256}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", blocks of " << length);
      Twin passes(build(c));
      Twin staged(build(c));
      passes.m.enable_block_mix();
      staged.m.enable_block_mix();
      ThreadStage stage(staged.m);
      staged.m.set_guard_stage(&stage);
      std::array<std::unique_ptr<GuardQueue>, 2> slots{std::make_unique<GuardQueue>(), std::make_unique<GuardQueue>()};
      std::size_t next = 0;
      std::size_t handed = 0;
      block::InlineRunner runner;
      for (std::size_t first = 0; first < total; first += length) {
        const std::size_t len = std::min(length, total - first);
        commands(passes.m, first, first + len);
        run_block(passes, first, len);
        commands(staged.m, first, first + len);
        std::vector<Frame> monitor(len), click(len), post(len);
        for (std::size_t f = 0; f < len; ++f) {
          const Outside o = outside_in(first + f);
          monitor[f] = o.monitor;
          click[f] = o.click;
          post[f] = o.post;
        }
        if (staged.m.begin_mix_block(len)) {
          for (std::size_t f = 0; f < len; ++f) {
            feed(staged.m, first + f);
            staged.m.next_mix_input_frame();
          }
          std::uint64_t stats = 0;
          staged.m.prepare_mix_block(runner, stats);
          ASSERT_TRUE(staged.m.queue_block(len, monitor, click, post).has_value());
        } else {
          for (std::size_t f = 0; f < len; ++f) {
            feed(staged.m, first + f);
            ASSERT_TRUE(staged.m.queue_frame(monitor[f], click[f], post[f]).has_value());
          }
        }
        if (staged.m.can_hand_out()) {
          stage.deliver(staged.out);
          slots[next] = staged.m.hand_out(std::move(slots[next]));
          stage.start(*slots[next]);
          next ^= 1;
          ++handed;
        } else {
          staged.m.reclaim_guard();
          stage.deliver(staged.out);
          for (const Processed& p : staged.m.take_frames()) staged.out.push_back(p);
        }
      }
      staged.m.reclaim_guard();
      stage.deliver(staged.out);
      EXPECT_GT(handed, total / length / 3);
      ASSERT_EQ(state_of(passes.m), state_of(staged.m));
      ASSERT_EQ(passes.out.size(), staged.out.size());
      for (std::size_t i = 0; i < passes.out.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(passes.out[i].output), std::bit_cast<std::uint64_t>(staged.out[i].output))
            << "first difference at frame " << i;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(passes.out[i].main), std::bit_cast<std::uint64_t>(staged.out[i].main))
            << "main, first difference at frame " << i;
      }
    }
}

TEST(MixerHeadBlock, RefusalsMatchTheFrameHead) {
  const Config c{"aligned", true, false, true, false};
  for (const bool passes : {false, true}) {
    Twin t(build(c));
    t.m.enable_block_mix();
    t.m.set_head_block(passes);
    for (std::size_t first = 0; first < 2048; first += 128) run_block(t, first, 128);
    ASSERT_TRUE(t.m.begin_mix_block(128));
    for (std::size_t f = 0; f < 128; ++f) {
      feed(t.m, 2048 + f);
      t.m.next_mix_input_frame();
    }
    std::uint64_t stats = 0;
    block::InlineRunner runner;
    t.m.prepare_mix_block(runner, stats);
    std::vector<Frame> post(128);
    std::vector<Frame> shorter(127);
    EXPECT_FALSE(t.m.queue_block(128, {}, shorter, {}).has_value());
    EXPECT_EQ(t.m.queued_frames(), 0u);
    post[40] = {std::numeric_limits<float>::infinity(), 0.0f};
    const auto r = t.m.queue_block(128, {}, {}, post);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::InvalidParameter);
    EXPECT_EQ(t.m.queued_frames(), 40u) << (passes ? "passes" : "frame head");
  }
}

}  // namespace
}  // namespace vorn_dsp::mixer
