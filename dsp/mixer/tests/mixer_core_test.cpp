/*
 * Drives a whole Mixer one frame at a time and checks its refusals, latency figures, chain drains
 * and exact output bits. A typical test builds a mixer with make(), activates a track on a bus,
 * adds a frame for that pair and calls process_with_monitor, which returns one frame of output.
 * Activation has to come before sound, because a non-silent frame for an inactive pair is refused.
 * Chains are prepared outside and moved in; the calls that install one return a result together
 * with any chain handed back to the caller. The closing tests compare runs bit by bit, so they
 * fail on changes far too small to hear.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "dsp/chain/src/chain.h"
#include "dsp/mixer/src/mixer.h"
#include "test-support/src/workers.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp::mixer {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Builds the reverb for one sample rate. A mixer refuses a room whose rate differs from that of
// its mix, so the rate given here has to match mix.spec.rate unless the refusal itself is under
// test.
convolver::Convolver room(double rate) {
  auto impulse = convolver::Impulse::room(true, rate);
  auto prepared = convolver::Prepared::create(std::move(*impulse));
  vorn_test::TestWorkers workers;
  return std::move(*convolver::Convolver::create(std::move(*prepared), &workers));
}

// Six strips make track indices 0 to 5 valid. Meters and the spectrum also accept index 6 as one
// further source after the tracks, which is why the out-of-range cases below use 7 for them but 6
// for set_strip.
Mix six_tracks(double rate = 48000.0) {
  Mix m;
  m.spec.rate = rate;
  m.strips.assign(6, strip::Parameters{1.0, 0.0, 0.0, 0.0, 0.0});
  m.volume = 0.85;
  m.reverb = 0.35;
  return m;
}

// All nine entries carry the same compressor. A test that needs one to differ edits that entry
// before building the mixer, as the bit-exact tests do with the lowpass of p[0].
std::array<BusProfile, 9> profiles() {
  std::array<BusProfile, 9> p{};
  for (auto& b : p) b.compressor = compressor::Settings{-12.0f, 6.0f, 3.0f, 0.003f, 0.25f};
  return p;
}

// The room is created at the mix's own rate, so a caller can change the rate without causing a
// mismatch. The check is EXPECT and not ASSERT because gtest's fatal assertions only compile in
// functions returning void.
Mixer make(const Mix& mix = six_tracks(), bool align = true, bool limiter = true, MixOptions options = {}) {
  auto m = Mixer::with_mix(mix, room(mix.spec.rate), profiles(), align, limiter, options);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

// The smallest useful chain: a single gain block. The rate must be that of the mixer receiving it,
// since a chain prepared for 44.1 kHz is refused by a 48 kHz mixer.
ChainPtr gain_chain(double rate = 48000.0) {
  std::vector<chain::BlockSpec> blocks;
  blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Gain{}}, chain::Field::Attitude));
  auto c = chain::Chain::prepare(chain::ChainSpec{std::move(blocks), 1}, {rate});
  EXPECT_TRUE(c.has_value());
  return std::make_unique<chain::Chain>(std::move(*c));
}

TEST(MixerConstruction, RefusesBadMixes) {
  struct Case {
    const char* name;
    Mix mix;
    double room_rate;
    MixOptions options;
  };
  // Each case departs from a valid setup in one respect, so a refusal can be put down to that
  // respect alone.
  Mix none = six_tracks();
  none.strips.clear();
  Mix loud = six_tracks();
  loud.volume = 1.5;
  Mix negative = six_tracks();
  negative.reverb = -0.1;
  Mix nan_volume = six_tracks();
  nan_volume.volume = nan;
  Mix other_rate = six_tracks(44100.0);
  MixOptions solo;
  // With six tracks, 7 lies beyond the tracks and also beyond the extra index 6 that other calls
  // accept.
  solo.solo_track = 7;
  const Case cases[] = {
      {"no strips", none, 48000.0, {}},   {"volume 1.5", loud, 48000.0, {}},
      {"reverb -0.1", negative, 48000.0, {}}, {"NaN volume", nan_volume, 48000.0, {}},
      {"room 48k for 44.1k", other_rate, 48000.0, {}}, {"solo beyond tracks", six_tracks(), 48000.0, solo},
  };
  for (const Case& c : cases) {
    auto m = Mixer::with_mix(c.mix, room(c.room_rate), profiles(), true, true, c.options);
    // This check is fatal because error() may only be read when there is no value.
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error(), Error::InvalidParameter) << c.name;
  }
  // The volume range includes both of its ends: 0.0 and 1.0 build a mixer, while 1.5 above does
  // not.
  for (const double v : {0.0, 1.0}) {
    Mix edge = six_tracks();
    edge.volume = v;
    EXPECT_TRUE(Mixer::with_mix(edge, room(48000.0), profiles(), true, true, {}).has_value()) << v;
  }
}

TEST(MixerConstruction, PinnedFigures) {
  Mixer m = make();
  // 1.1220185 is 10^(1/20), a gain of 1 dB. It goes with the limiter: with the limiter off, the
  // drive is exactly 1.
  EXPECT_EQ(m.drive(), 1.1220185f);
  EXPECT_EQ(make(six_tracks(), true, false).drive(), 1.0f);
  // At 48 kHz these are times: 960 frames are 20 ms, and 2400 frames are 50 ms.
  EXPECT_EQ(m.crossfade_frames(), 960u);
  EXPECT_EQ(m.release_frames(), 2400u);
  EXPECT_EQ(m.latency_cap(), 2400u);
  EXPECT_EQ(make(six_tracks(), true, false).stage_latency(), 192u);
  // Without the limiter the latency is a fixed number of frames, 192 at both 48 kHz and 8 kHz.
  // With it the figure follows the rate: 63 frames at 48 kHz but 60 at 44.1 kHz.
  EXPECT_EQ(output_latency_frames(false, 48000.0), 192u);
  EXPECT_EQ(output_latency_frames(false, 8000.0), 192u);
  EXPECT_EQ(output_latency_frames(true, 48000.0), 63u);
  EXPECT_EQ(output_latency_frames(true, 44100.0), 60u);
}

TEST(MixerConstruction, BeatGrid) {
  auto g = BeatGrid::create(48000.0, 120.0, 0.0);
  ASSERT_TRUE(g);
  // One minute is 48000 * 60 = 2880000 frames, and 120 beats share it, which leaves 24000 frames
  // for each.
  EXPECT_EQ(g->frames_per_beat, 24000.0);
  // Tempo is limited at both ends: 19.9 is too slow, 400.0 is still accepted and 400.1 is not. A
  // NaN in the last argument is refused as well.
  EXPECT_FALSE(BeatGrid::create(48000.0, 19.9, 0.0));
  EXPECT_FALSE(BeatGrid::create(48000.0, 400.1, 0.0));
  EXPECT_TRUE(BeatGrid::create(48000.0, 400.0, 0.0));
  EXPECT_FALSE(BeatGrid::create(48000.0, 120.0, nan));
}

TEST(MixerInputs, AddActivateDeactivate) {
  Mixer m = make();
  // Track 0 is not active on bus 12 yet. Sound is refused there, but the silent frame on the next
  // line is accepted, so a caller may keep feeding silence to an inactive pair.
  EXPECT_EQ(m.add(0, 12, {0.5f, 0.0f}).error(), Error::NotPrepared);
  EXPECT_TRUE(m.add(0, 12, {0.0f, 0.0f}).has_value());
  EXPECT_EQ(m.add(0, 3, {0.0f, 0.0f}).error(), Error::NotPrepared);
  // Bus indices end at 26. An index out of range gives InvalidParameter, whereas a valid index
  // that cannot take the frame gives NotPrepared.
  EXPECT_EQ(m.add(0, 27, {0.0f, 0.0f}).error(), Error::InvalidParameter);
  EXPECT_EQ(m.add(7, 0, {0.0f, 0.0f}).error(), Error::InvalidParameter);
  ASSERT_TRUE(m.activate(1, 12).has_value());
  // Activating the same pair twice succeeds and changes nothing: the bus still lists one source,
  // so the track is not summed twice.
  ASSERT_TRUE(m.activate(1, 12).has_value());
  EXPECT_EQ(m.bus(12).sources.size(), 1u);
  EXPECT_EQ(m.add(1, 12, {static_cast<float>(nan), 0.0f}).error(), Error::InvalidParameter);
  // Frames added to a pair before processing accumulate. One maximum float is still finite, but a
  // second one would push the sum to infinity, so the second add is refused although its own value
  // is finite.
  const float big = std::numeric_limits<float>::max();
  ASSERT_TRUE(m.add(1, 12, {big, 0.0f}).has_value());
  EXPECT_EQ(m.add(1, 12, {big, 0.0f}).error(), Error::InvalidParameter);
  // No frame has been processed so far, yet the mixer already counts as started.
  EXPECT_TRUE(m.started());
  EXPECT_EQ(m.deactivate(5).error(), Error::InvalidParameter);
  EXPECT_EQ(m.deactivate(27).error(), Error::InvalidParameter);
  // Bus 13 was not activated, and deactivating it still succeeds. Bus 5 above is within range too
  // but is refused, so being a valid index is not enough here.
  EXPECT_TRUE(m.deactivate(13).has_value());
  EXPECT_TRUE(m.deactivate(12).has_value());
  EXPECT_TRUE(m.order().empty());
}

TEST(MixerLatency, AlignClearLeavesLatencyAtBase) {
  Mixer m = make(six_tracks(), false, true);
  m.warm(0);
  EXPECT_EQ(m.monitor_latency(), m.base_latency() + m.stage_latency());
}

TEST(MixerLatency, PadsAlignToTheLongestPath) {
  Mixer m = make();
  ASSERT_TRUE(m.activate(0, 0).has_value());
  ASSERT_TRUE(m.activate(0, 10).has_value());
  // Bus 10 has the longest path, made up of its compressor's lookahead, and so sets the aligned
  // latency. The pad of bus 0 makes up the difference, which keeps pad plus path equal on both
  // buses.
  const std::uint64_t own = m.bus(10).compressor->lookahead();
  EXPECT_EQ(m.aligned_latency(), own);
  for (std::size_t b : {0u, 10u}) EXPECT_EQ(m.bus_pad(b).delay + m.path_latency(b), m.aligned_latency()) << b;
}

TEST(MixerSettings, VolumeMuteReverb) {
  Mixer m = make();
  m.set_muted(true);
  // Setting the volume while muted stores 0.5 but leaves the ramp heading for 0. Unmuting then
  // aims at the stored value, so a change made during the mute is not lost.
  ASSERT_TRUE(m.set_volume(0.5).has_value());
  EXPECT_EQ(m.volume(), 0.5);
  EXPECT_EQ(m.gain_ramp().goal, 0.0f);
  m.set_muted(false);
  EXPECT_EQ(m.gain_ramp().goal, 0.5f);
  EXPECT_TRUE(m.set_reverb(1.0).has_value());
  // A send of 1 is fully wet: the dry goal falls to 0 as the wet goal rises to 1. There is no
  // tolerance above that, and 1.0000001 is refused.
  EXPECT_EQ(m.dry_ramp().goal, 0.0f);
  EXPECT_EQ(m.wet_ramp().goal, 1.0f);
  EXPECT_EQ(m.set_reverb(1.0000001).error(), Error::InvalidParameter);
  EXPECT_EQ(m.set_volume(nan).error(), Error::InvalidParameter);
}

TEST(MixerSettings, StripRefusals) {
  Mixer m = make();
  EXPECT_EQ(m.set_strip(6, 1, 0.2, 0.01).error(), Error::InvalidParameter);
  EXPECT_EQ(m.set_strip(0, 0, -0.01, 0.01).error(), Error::InvalidParameter);
  EXPECT_EQ(m.set_strip(0, 0, 0.5, 0.0).error(), Error::InvalidParameter);
  EXPECT_TRUE(m.set_strip(0, 1, 0.2, 0.01).has_value());
  // set_strips wants one set more than there are tracks, so six are refused as the wrong number.
  // With the seventh the size is right, and the next refusal has another cause: the mixer has
  // started by then.
  std::vector<strip::Parameters> sets(6, strip::Parameters{});
  EXPECT_EQ(m.set_strips(sets, true, 0.01).error(), Error::InvalidParameter);
  sets.push_back(strip::Parameters{});
  ASSERT_TRUE(m.activate(0, 0).has_value());
  ASSERT_TRUE(m.add(0, 0, {0.1f, 0.1f}).has_value());
  EXPECT_EQ(m.set_strips(sets, true, 0.01).error(), Error::PreparationAfterStart);
}

TEST(MixerSettings, BusChainsAndBatches) {
  Mixer m = make();
  // On refusal the chain comes back as the second member, so the caller still owns it. On success
  // that member would hold a chain that was replaced, and it is empty for bus 12 below because
  // there was none.
  auto [r8, back8] = m.configure_bus(8, BusProfile{}, gain_chain());
  EXPECT_EQ(r8.error(), Error::InvalidParameter);
  EXPECT_TRUE(back8);
  auto [r27, back27] = m.set_sound(27, BusProfile{}, gain_chain());
  EXPECT_EQ(r27.error(), Error::InvalidParameter);
  EXPECT_TRUE(back27);
  auto [ok, old] = m.configure_bus(12, BusProfile{}, gain_chain());
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(old);
  static_assert(batch_capacity == 12, "a parameter batch carries at most 12 values");
  Batch batch;
  batch.entries[0] = {0, 0.5f};
  // 999 names no parameter of a one-block chain. With a count of 2 that entry spoils the batch;
  // with a count of 1 it lies past the end, is not looked at, and the batch passes.
  batch.entries[1] = {999, 0.5f};
  batch.count = 2;
  EXPECT_EQ(m.set_chain_params(12, batch).error(), Error::InvalidParameter);
  batch.count = 1;
  EXPECT_TRUE(m.set_chain_params(12, batch).has_value());
  // A count past the capacity is refused whole, not clamped to it.
  batch.entries[1] = {0, 0.25f};
  // Both filled entries now name a known parameter with a finite value, so the refusal can only
  // come from the count.
  for (const std::uint8_t count : {std::uint8_t{13}, std::uint8_t{200}}) {
    batch.count = count;
    const auto refused = m.set_chain_params(12, batch);
    ASSERT_FALSE(refused.has_value()) << int{count};
    EXPECT_EQ(message(refused.error()), "voice parameters must be finite");
  }
  EXPECT_EQ(m.set_rack(RackPlace::on_track(6), nullptr).first.error(), Error::InvalidParameter);
  // The batch still carries the count of 200 from the loop, yet the error is NotPrepared: a rack
  // without a chain is reported ahead of a bad count.
  EXPECT_EQ(m.set_rack_params(RackPlace::master(), batch).error(), Error::NotPrepared);
  std::array<float, lane_count> lanes{1, 1, 1, 1, 1, 1, 1, 1.01f};
  EXPECT_EQ(m.set_volume_lanes(lanes).error(), Error::InvalidParameter);
  // The last lane asked for 1.01 and still has a target of 1, so the refused call left it
  // untouched.
  for (std::size_t k = 0; k < lane_count; ++k) EXPECT_EQ(m.volumes().lanes[k].target, 1.0f);
  EXPECT_EQ(batch_capacity, 12u);
}

TEST(MixerSettings, EnvironmentFadesTheRoomOutWhileAudioIsInFlight) {
  Mixer m = make();
  ASSERT_TRUE(m.activate(0, 0).has_value());
  // The sound and the processed frame matter: they put audio in flight, so what is replaced next
  // has to fade out instead of simply being dropped.
  ASSERT_TRUE(m.add(0, 0, {0.5f, 0.5f}).has_value());
  ASSERT_TRUE(m.process_with_monitor({}, {}, {}));
  auto [ok, old] = m.set_environment(gain_chain());
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(old);
  EXPECT_EQ(m.draining(), 1u) << "the room fade counts as a drain";
  auto [again, first] = m.set_environment(gain_chain());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(first) << "the first environment chain drains";
  EXPECT_EQ(m.draining(), 2u);
  // The rate check applies to environment chains too, and it holds while earlier ones are still
  // draining.
  EXPECT_EQ(m.set_environment(gain_chain(44100.0)).first.error(), Error::InvalidParameter);
}

TEST(MixerSettings, ASendAtZeroFeedsTheRoomNothing) {
  // A burst passes while the send is 0 (the mixer's latency and a margin);
  // raising it afterwards brings no tail of it, where a room fed all along would ring on for seconds.
  for (const double at_first : {0.0, 0.35}) {
    Mix mix = six_tracks();
    mix.reverb = at_first;
    Mixer m = make(mix);
    ASSERT_TRUE(m.activate(0, 0).has_value());
    float late = 0.0f;
    // One second at 48 kHz. The burst lasts 10 ms, the send rises at 250 ms, and listening starts
    // at 625 ms, well after the change has settled.
    for (std::size_t n = 0; n < 48000; ++n) {
      if (n < 480) {
        ASSERT_TRUE(m.add(0, 0, {0.5f * std::sin(0.05f * static_cast<float>(n)), 0.0f}).has_value());
      }
      if (n == 12000) {
        ASSERT_TRUE(m.set_reverb(0.5).has_value());
      }
      const auto out = m.process_with_monitor({}, {}, {});
      ASSERT_TRUE(out);
      if (n >= 30000) late = std::max({late, std::fabs(out->output[0]), std::fabs(out->output[1])});
    }
    if (at_first == 0.0) {
      // Exact equality is intended. A room that was fed even faintly would leave small non-zero
      // samples here.
      EXPECT_EQ(late, 0.0f);
    } else {
      EXPECT_GT(late, 1e-5f) << "the room fed at 0.35 rings on";
    }
  }
}

TEST(MixerSettings, FaderRefusals) {
  Mixer m = make();
  // Each refused call spoils one argument of a call that would otherwise pass: the bus, a negative
  // third value, a fourth value of 1.5, and a last value of 0. Bus 3 has no active track, so a
  // fader can be set ahead of activation.
  EXPECT_EQ(m.set_bus_fader(true, 27, 1.0, 0.0, 0.01).error(), Error::InvalidParameter);
  EXPECT_EQ(m.set_bus_fader(true, 3, -1.0, 0.0, 0.01).error(), Error::InvalidParameter);
  EXPECT_EQ(m.set_bus_fader(true, 3, 1.0, 1.5, 0.01).error(), Error::InvalidParameter);
  EXPECT_EQ(m.set_bus_fader(true, 3, 1.0, 0.0, 0.0).error(), Error::InvalidParameter);
  EXPECT_TRUE(m.set_bus_fader(true, 3, 0.5, 0.0, 0.01).has_value());
}

TEST(MixerSettings, NoteHintsMergeAfterThirtyTwo) {
  Notes n;
  // Hints at frames 0, 100 and so on up to 3100 fill the list. The next one, at 1005, finds no
  // room and joins the nearest, index 10 at frame 1000. That hint keeps its frame but takes the
  // velocity 0.9.
  for (std::uint64_t i = 0; i < 32; ++i) n.record(100 * i, 0.1f);
  n.record(1005, 0.9f);
  EXPECT_EQ(n.count, 32u);
  EXPECT_EQ(n.hints[10].frame, 1000u);
  EXPECT_EQ(n.hints[10].velocity, 0.9f);
}

TEST(MixerStages, MonitorGuardFigures) {
  // The second value is the recovery step per frame for a time constant of 80 ms: 0.08 * 48000 =
  // 3840 frames, and 1 - exp(-1/3840) is about 0.00026.
  MonitorGuard g{1.0, 1.0 - std::exp(-1.0 / (0.08 * 48000.0))};
  const Frame out = g.process({0.9f, 0.9f}, {}, {0.5f, 0.5f}, 1.0f);
  EXPECT_NEAR(out[0], 0.99f, 1e-6f);
  // The scale drops within a single frame: 0.8222222 * 0.9 = 0.74 is left of the first input, and
  // the frame passed third supplies the remaining 0.25 of the 0.99.
  EXPECT_NEAR(g.scale, 0.8222222, 1e-6);
  const Frame next = g.process({0.9f, 0.9f}, {}, {}, 1.0f);
  // Recovery is gradual. The distance to full scale is 0.1777778, and 0.00026 of it is added per
  // frame, giving 0.8222222 + 0.0000463 = 0.8222685.
  EXPECT_NEAR(g.scale, 0.8222685, 1e-6);
  EXPECT_NEAR(next[0], 0.740, 1e-3);
  // With nothing in the third frame, the guard leaves even 1.5 alone, so it does not act as a
  // limiter for the mix by itself.
  MonitorGuard quiet{1.0, 0.0};
  EXPECT_EQ(quiet.process({1.5f, 1.5f}, {}, {}, 1.0f)[0], 1.5f);
}

TEST(MixerStages, FaderPan) {
  BusFader f;
  f.pan = Target::at_rest(0.5f);
  const Frame y = f.process({1.0f, 0.25f}, 0, 48000.0);
  // A pan of 0.5 turns the left channel by 45 degrees: it keeps cos 45° = 0.7071 of itself and
  // sends sin 45° = 0.7071 to the right. The right channel's own 0.25 stays at full level, so the
  // sides are folded together and not just rebalanced.
  EXPECT_NEAR(y[0], 0.7071068f, 1e-6f);
  EXPECT_NEAR(y[1], 0.25f + 0.7071068f, 1e-6f);
  BusFader neutral;
  // A fader at rest has to return the exact input, hence the comparison without tolerance.
  EXPECT_EQ(neutral.process({0.3f, -0.2f}, 0, 48000.0), (Frame{0.3f, -0.2f}));
}

TEST(MixerStages, RackWithoutChainPassesThrough) {
  Rack r;
  // The slots are all empty, so neither a live chain nor a draining one can add to the frame. The
  // 960 and 2400 passed below are the crossfade and release lengths of a 48 kHz mixer.
  std::array<Drain, drain_count> slots{};
  EXPECT_EQ(run_rack(r, slots, 0, 0, {0.25f, 0.5f}, 960, 2400, 1000, 10).frame, (Frame{0.25f, 0.5f}));
}

TEST(MixerDrains, SlotChoiceAndEviction) {
  Mixer m = make();
  ASSERT_TRUE(m.activate(0, 12).has_value());
  // Eight pushes fill the slots in order with serials 1 to 8, and nothing is handed back while a
  // slot is free.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(m.push_drain({DrainKind::Bus, 12}, gain_chain(), false, false, 1.0f));
  EXPECT_EQ(m.drain(0).serial, 1u);
  // The ninth push finds no free slot. It takes over slot 0, which holds the oldest serial, and
  // the chain that was there goes back to the caller.
  auto evicted = m.push_drain({DrainKind::Bus, 12}, gain_chain(), false, false, 1.0f);
  EXPECT_TRUE(evicted);
  EXPECT_EQ(m.drain(0).serial, 9u);
}

// Four limiters: a latency longer than any bus compressor's lookahead.
ChainPtr limiter_chain() {
  std::vector<chain::BlockSpec> blocks;
  for (int i = 0; i < 4; ++i)
    blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Limiter{}}, chain::Field::Attitude));
  auto c = chain::Chain::prepare(chain::ChainSpec{std::move(blocks), 1}, {48000.0});
  return std::make_unique<chain::Chain>(std::move(*c));
}

TEST(MixerLatency, ChainLatencyPadsEveryOtherBus) {
  Mixer m = make();
  ASSERT_TRUE(m.activate(0, 0).has_value());
  ASSERT_TRUE(m.activate(1, 10).has_value());
  auto chain = limiter_chain();
  // The latency has to be read here, because the chain is moved into the mixer below and the
  // pointer is empty afterwards.
  const std::uint64_t l = chain->latency();
  // Guards the premise of the test: if the limiter chain became shorter than the compressor paths,
  // bus 12 would no longer set the aligned latency.
  ASSERT_GT(l, 288u);
  ASSERT_TRUE(m.configure_bus(12, BusProfile{}, std::move(chain)).first.has_value());
  ASSERT_TRUE(m.activate(2, 12).has_value());
  EXPECT_EQ(m.aligned_latency(), m.path_latency(12));
  EXPECT_EQ(m.bus_pad(12).delay, 0u);
  for (std::size_t b : {0u, 10u})
    EXPECT_EQ(m.bus_pad(b).delay, m.aligned_latency() - m.path_latency(b)) << "bus " << b;
  // The two pads differ by exactly the stage latency: the output pad includes it and the monitor
  // pad does not.
  EXPECT_EQ(m.output_pad().delay, m.aligned_latency() + m.stage_latency());
  EXPECT_EQ(m.monitor_pad().delay, m.aligned_latency());
}

TEST(MixerLatency, AlignedLatencyStopsAtTheCap) {
  // 24 amp blocks of 128 frames: 3072 frames, past the 2400-frame cap at 48 kHz.
  std::vector<chain::BlockSpec> blocks;
  for (int i = 0; i < 24; ++i)
    blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Amp{}}, chain::Field::Attitude));
  auto c = chain::Chain::prepare(chain::ChainSpec{std::move(blocks), 1}, {48000.0});
  ASSERT_TRUE(c.has_value());
  ASSERT_GE(c->latency(), 3000u);
  Mixer m = make();
  EXPECT_EQ(m.latency_cap(), 2400u);
  ASSERT_TRUE(m.activate(0, 0).has_value());
  ASSERT_TRUE(m.configure_bus(12, BusProfile{}, std::make_unique<chain::Chain>(std::move(*c))).first.has_value());
  ASSERT_TRUE(m.activate(1, 12).has_value());
  EXPECT_GT(m.path_latency(12), 2400u);
  EXPECT_EQ(m.aligned_latency(), 2400u);
  // Aligned minus path latency would be below zero here, and in unsigned arithmetic it would wrap
  // to a huge delay. The pad is 0 instead, so bus 12 arrives later than the others, which line up
  // at 2400.
  EXPECT_EQ(m.bus_pad(12).delay, 0u);
  EXPECT_EQ(m.bus_pad(0).delay, 2400u - m.path_latency(0));
}

TEST(MixerDrains, ForcedFadeAndNaturalEnd) {
  Mixer m = make();
  ASSERT_TRUE(m.activate(0, 12).has_value());
  for (int i = 0; i < 5; ++i) (void)m.push_drain({DrainKind::Bus, 12}, nullptr, false, false, 1.0f);
  for (std::uint32_t n = 0; n < m.crossfade_frames(); ++n) ASSERT_TRUE(m.process_with_monitor({}, {}, {}));
  // Chain-less drains end once their input fade and pad tail have passed.
  EXPECT_EQ(m.drain(0).state, DrainState::Free) << "a drain without a chain frees its slot";
  for (int i = 0; i < 5; ++i) (void)m.push_drain({DrainKind::Bus, 12}, gain_chain(), false, false, 1.0f);
  // Two frames more than the crossfade, so that the input fades of these five drains are over and
  // they are ringing freely before the next push.
  for (std::uint32_t n = 0; n < m.crossfade_frames() + 2; ++n) ASSERT_TRUE(m.process_with_monitor({}, {}, {}));
  (void)m.push_drain({DrainKind::Bus, 12}, gain_chain(), false, false, 1.0f);
  // The pushes are numbered across the whole test: 1 to 5 had no chain and are gone, 6 to 10 ring
  // freely, and 11 has just arrived. That last push puts one drain, number 6, into its release
  // fade, and output_left shows the full 2400 frames because nothing has been processed since.
  std::size_t forced = 0;
  std::uint64_t forced_serial = 0;
  for (std::size_t i = 0; i < drain_count; ++i)
    if (m.drain(i).state == DrainState::Draining && m.drain(i).output_left > 0) {
      ++forced;
      forced_serial = m.drain(i).serial;
      EXPECT_EQ(m.drain(i).output_left, m.release_frames());
    }
  EXPECT_EQ(forced, 1u);
  EXPECT_EQ(forced_serial, 6u) << "the oldest freely ringing drain fades";
}

TEST(MixerDrains, TakeDrainedInSlotOrder) {
  Mixer m = make();
  ASSERT_TRUE(m.activate(0, 12).has_value());
  std::array<const chain::Chain*, 8> held{};
  for (std::size_t i = 0; i < 8; ++i) {
    auto c = gain_chain();
    // Ownership moves to the mixer on the next line. The raw pointer is kept only to compare
    // identity later.
    held[i] = c.get();
    (void)m.push_drain({DrainKind::Bus, 12}, std::move(c), false, false, 1.0f);
  }
  EXPECT_EQ(m.draining(), 8u);
  // Removing the bus's only source ends its drains at once, without fading. Their chains wait in
  // the mixer until take_drained hands them out one per call, lowest slot first.
  ASSERT_TRUE(m.deactivate(12).has_value());
  EXPECT_EQ(m.draining(), 0u);
  EXPECT_EQ(m.take_drained().get(), held[0]);
  EXPECT_EQ(m.take_drained().get(), held[1]);
}

TEST(MixerDrains, ReplacedChainCrossfadesFromSlotZero) {
  Mixer m = make();
  ASSERT_TRUE(m.configure_bus(12, BusProfile{}, gain_chain()).first.has_value());
  ASSERT_TRUE(m.activate(0, 12).has_value());
  ASSERT_TRUE(m.add(0, 12, {0.5f, 0.5f}).has_value());
  ASSERT_TRUE(m.process_with_monitor({}, {}, {}));
  auto [ok, back] = m.set_sound(12, BusProfile{}, gain_chain());
  ASSERT_TRUE(ok.has_value());
  // The old chain is not returned here, because it has to keep sounding: it moves to a drain slot
  // and fades over the 960-frame crossfade.
  EXPECT_FALSE(back);
  EXPECT_EQ(m.drain(0).state, DrainState::Draining);
  EXPECT_EQ(m.drain(0).input_left, 960u);
  EXPECT_EQ(m.drain(0).level, 1.0f);
  // The mask holds one bit per bus, so bus 12 shows as bit 12.
  EXPECT_NE(m.drain_mask() & (1u << 12), 0u);
}

TEST(MixerSpectrum, SourceRulesAndSilence) {
  Mixer m = make();
  m.set_spectrum(true, 7);
  EXPECT_FALSE(m.take_spectrum()) << "a source beyond the tracks switches the tap off";
  m.set_spectrum(true, 6);
  for (int n = 0; n < 64; ++n) ASSERT_TRUE(m.process_with_monitor({}, {}, {}));
  m.set_spectrum(true, 6);  // same source: keeps accumulating
  auto s = m.take_spectrum();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->source, 6u);
  // Silence reads as a floor of -120 and not as minus infinity, unlike the meters.
  for (float v : s->bands) EXPECT_EQ(v, -120.0f);
  EXPECT_FALSE(m.take_spectrum()) << "nothing accumulated since";
}

TEST(MixerMeters, FreshAndOutOfRange) {
  Mixer m = make();
  auto r = m.meter(0);
  ASSERT_TRUE(r);
  // A meter that has seen nothing still gives a reading, minus infinity. Only an index out of
  // range, such as 7, gives none.
  EXPECT_EQ(r->peak, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(r->rms, -std::numeric_limits<double>::infinity());
  EXPECT_FALSE(m.meter(7));
  meter::Meter half;
  half.on = true;
  for (std::size_t i = 0; i < meter::ring_size; ++i)
    half.write(0.5f * static_cast<float>(std::sin(static_cast<double>(i) * 2.0 * 3.141592653589793 / 8.0)));
  // The sine has 8 samples per cycle, so sample 2 falls exactly on the crest of 0.5, and 20 *
  // log10(0.5) = -6.02 dB.
  EXPECT_NEAR(half.reading().peak, -6.02, 0.05);
}

TEST(MixerProcessing, RefusesNonFiniteInput) {
  Mixer m = make();
  const std::uint64_t before = m.clock();
  EXPECT_EQ(m.process_with_monitor({}, {static_cast<float>(nan), 0.0f}, {}).error(), Error::InvalidParameter);
  // A refused frame does not advance time, so the caller can go on from the same clock position.
  EXPECT_EQ(m.clock(), before);
}

TEST(MixerProcessing, DriveIntoLimiterAndOfflineLatency) {
  // Without align and without master processing the output is the mix delayed
  // by the stage latency; an impulse must arrive exactly then.
  MixOptions options;
  options.master_processing = false;
  options.as_heard = false;
  Mix mix = six_tracks();
  mix.volume = 1.0;
  Mixer m = make(mix, false, false, options);
  ASSERT_TRUE(m.activate(0, 10).has_value());
  std::vector<float> out;
  for (int n = 0; n < 1000; ++n) {
    if (n == 0) {
      ASSERT_TRUE(m.add(0, 10, {0.5f, 0.5f}).has_value());
    }
    auto r = m.process_with_monitor({}, {}, {});
    ASSERT_TRUE(r);
    out.push_back(r->output[0]);
  }
  // Starting from the size makes a run without any output fail below, since 1000 then stands in
  // place of a real position.
  std::size_t first = out.size();
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] != 0.0f) {
      first = i;
      break;
    }
  // The compressor delays its bus by its lookahead even with alignment and master processing off,
  // so that delay adds to the stage latency.
  EXPECT_EQ(first, m.stage_latency() + m.bus(10).compressor->lookahead()) << "first non-zero frame";
}

TEST(MixerProcessing, AlignedPathsArriveTogether) {
  // Every path (plain bus, bus with a long chain, track rack) must deliver an
  // impulse at the same frame: the aligned latency plus the limiter's.
  const std::pair<std::size_t, std::size_t> paths[] = {{0, 0}, {1, 12}, {2, 21}};
  for (const auto& [track, bus] : paths) {
    // Each path gets a fresh mixer, so no tail of an earlier impulse can be taken for this one.
    // The whole setup is repeated in each, since all three paths together decide the aligned
    // latency.
    MixOptions options;
    options.as_heard = false;
    Mix mix = six_tracks();
    mix.volume = 1.0;
    Mixer m = make(mix, true, true, options);
    ASSERT_TRUE(m.configure_bus(12, BusProfile{}, limiter_chain()).first.has_value());
    ASSERT_TRUE(m.configure_bus(21, BusProfile{}, nullptr).first.has_value());
    ASSERT_TRUE(m.set_rack(RackPlace::on_track(2), gain_chain()).first.has_value());
    ASSERT_TRUE(m.activate(0, 0).has_value());
    ASSERT_TRUE(m.activate(1, 12).has_value());
    ASSERT_TRUE(m.activate(2, 21).has_value());
    // Read after the last configuration and activation, because either can change the longest
    // path.
    const std::uint64_t expected = m.aligned_latency() + m.stage_latency();
    // Latency changes crossfade; let them settle first.
    for (std::uint32_t n = 0; n < m.crossfade_frames(); ++n) ASSERT_TRUE(m.process_with_monitor({}, {}, {}));
    // If nothing arrives this stays 0, which cannot equal the expected frame because the limiter
    // chain alone delays by more than 288.
    std::size_t first = 0;
    for (std::size_t n = 0; n < 2000; ++n) {
      if (n == 0) {
        ASSERT_TRUE(m.add(track, bus, {0.5f, 0.5f}).has_value());
      }
      auto r = m.process_with_monitor({}, {}, {});
      ASSERT_TRUE(r);
      if (non_zero(r->output)) {
        first = n;
        break;
      }
    }
    EXPECT_EQ(first, expected) << "track " << track << " on bus " << bus;
  }
}

TEST(MixerProcessing, IdleBusChainWakesOnANoteHint) {
  // The low rate keeps the wait short: four seconds are 32000 frames here and would be 192000 at
  // 48 kHz.
  Mixer m = make(six_tracks(8000.0));
  ASSERT_TRUE(m.configure_bus(12, BusProfile{}, gain_chain(8000.0)).first.has_value());
  ASSERT_TRUE(m.activate(0, 12).has_value());
  const std::uint64_t limit = 4 * 8000 + m.bus(12).chain->tail();
  // The loop includes the limit itself, so limit + 1 silent frames pass, and the counter shows
  // that it goes on past the point where the chain idles.
  for (std::uint64_t n = 0; n <= limit; ++n) ASSERT_TRUE(m.process_with_monitor({}, {}, {}));
  EXPECT_EQ(m.bus(12).idle_frames, limit + 1) << "silent frames counted past the idle limit";
  // A hint at the current clock falls due in the very next frame. No sound is added, so the hint
  // alone resets the idle counter, and it is used up in doing so.
  m.note_on(12, m.clock(), 0.7f);
  ASSERT_TRUE(m.process_with_monitor({}, {}, {}));
  EXPECT_EQ(m.bus(12).idle_frames, 0u) << "a note hint falling due wakes the chain";
  EXPECT_EQ(m.bus(12).notes.count, 0u);
}

TEST(MixerProcessing, BusHeadLowpassKeepsTheLowsAndCutsTheHighs) {
  // The level of a tone through bus 12 with this head filter, after it settles.
  const auto level = [](std::optional<double> cutoff, double hz) {
    Mix mix = six_tracks();
    mix.reverb = 0.0;
    Mixer m = make(mix, false, false);
    BusProfile profile;
    profile.lowpass = cutoff;
    EXPECT_TRUE(m.configure_bus(12, profile, nullptr).first.has_value());
    EXPECT_TRUE(m.activate(0, 12).has_value());
    double sum = 0.0;
    for (int n = 0; n < 9600; ++n) {
      const float v = 0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * n / 48000.0));
      EXPECT_TRUE(m.add(0, 12, {v, v}).has_value());
      const auto r = m.process_with_monitor({}, {}, {});
      // The first 100 ms are left out while filter and compressor settle. The 4800 frames kept
      // hold 800 whole cycles at 8 kHz and 25 at 250 Hz, so no partial cycle distorts the level.
      if (r && n >= 4800) sum += static_cast<double>(r->main[0]) * r->main[0];
    }
    return std::sqrt(sum / 4800.0);
  };
  // Dividing by the level without a filter cancels the volume and the other stages. 8 kHz is two
  // octaves above the cutoff, where a first-order lowpass would still pass about 0.24, so the
  // limit of 0.1 demands a steeper one.
  const double high = level(2000.0, 8000.0) / level(std::nullopt, 8000.0);
  const double low = level(2000.0, 250.0) / level(std::nullopt, 250.0);
  EXPECT_LT(high, 0.1) << "8 kHz through a 2 kHz bus keeps " << high << " of its level";
  EXPECT_GT(low, 0.95) << "250 Hz through a 2 kHz bus keeps " << low << " of its level";
}

TEST(MixerProcessing, SoloKeepsOnlyTheTrack) {
  MixOptions solo;
  solo.solo_track = 1;
  solo.as_heard = false;
  Mixer m = make(six_tracks(), false, false, solo);
  ASSERT_TRUE(m.activate(0, 10).has_value());
  // Bus 11 is shared by tracks 0 and 1, so it still carries the solo track, while bus 10 has
  // nothing to contribute.
  ASSERT_TRUE(m.activate(0, 11).has_value());
  ASSERT_TRUE(m.activate(1, 11).has_value());
  m.set_meter_on(0, true);
  double only0 = 0.0;
  for (int n = 0; n < 2048; ++n) {
    ASSERT_TRUE(m.add(0, 10, {0.25f, 0.25f}).has_value());
    auto r = m.process_with_monitor({0.5f, 0.5f}, {}, {});
    // Summing magnitudes keeps positive and negative samples from cancelling, so a total of 0
    // means each frame was silent.
    only0 += std::fabs(r->main[0]);
  }
  EXPECT_EQ(only0, 0.0) << "bus 10 (track 0 only) and the monitor must not reach the mix";
  EXPECT_GT(m.meter(0)->peak, -20.0) << "track 0's meter still shows its audio";
}

TEST(MixerProcessing, RunsWithoutAllocating) {
  Mixer m = make();
  ASSERT_TRUE(m.activate(0, 0).has_value());
  ASSERT_TRUE(m.activate(1, 12).has_value());
  auto [ok, old] = m.configure_bus(12, BusProfile{}, gain_chain());
  ASSERT_TRUE(ok.has_value());
  m.set_spectrum(true, 6);
  // Chains and activation are set up beforehand, since only the per-frame calls are held to this
  // rule. Their results are discarded and not asserted inside the guarded block.
  VORN_EXPECT_NO_ALLOC({
    for (int n = 0; n < 512; ++n) {
      const float v = 0.3f * static_cast<float>(std::sin(0.05 * n));
      (void)m.add(0, 0, {v, v});
      (void)m.add(1, 12, {v, -v});
      (void)m.process_with_monitor({}, {}, {});
    }
  });
  EXPECT_TRUE(m.take_spectrum().has_value());
}

TEST(MixerProcessing, NonFiniteOutputBecomesSilenceAndIsCounted) {
  MixOptions options;
  options.master_processing = false;
  options.as_heard = false;
  Mixer m = make(six_tracks(), false, false, options);
  ASSERT_TRUE(m.activate(0, 10).has_value());
  // A volume lane program that yields NaN stands in for a chain gone wrong.
  auto program = std::make_unique<VolumeProgram>();
  program->lanes[7] = {{0.0, nan}};
  (void)m.set_volume_program(std::move(program));
  for (int n = 0; n < 300; ++n) {
    ASSERT_TRUE(m.add(0, 10, {0.5f, 0.5f}).has_value());
    auto r = m.process_with_monitor({}, {}, {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::isfinite(r->output[0]) && std::isfinite(r->output[1])) << n;
  }
  // Shows that the NaN really reached the output stage. Without this, the finite checks above
  // would also pass if the lane had no effect on bus 10.
  EXPECT_GT(m.nonfinite_samples(), 0u);
}


// Silence, sound on a track bus and on a chained bus, a gap long enough for
// the chain to idle and the strips, compressors and pads to rest, a reverb
// send and sound again: the mix keeps the bits of running every stage
// (pinned from a build that did), meters and spectrum included.
TEST(MixerProcessing, SilenceGapsKeepTheBitsOfRunningEveryStage) {
  for (const bool limiter : {false, true}) {
    Mix mix = six_tracks();
    mix.reverb = 0.0;
    mix.strips[0] = strip::Parameters{0.8, 0.3, 3.0, -2.0, 1.5};
    mix.master = strip::Parameters{0.9, 0.0, -1.0, 0.5, 2.0};
    auto p = profiles();
    p[0].lowpass = 9000.0;
    auto built = Mixer::with_mix(mix, room(mix.spec.rate), p, true, limiter, {});
    ASSERT_TRUE(built.has_value());
    Mixer& m = *built;
    ASSERT_TRUE(m.activate(0, 0).has_value());
    ASSERT_TRUE(m.activate(1, 10).has_value());
    ASSERT_TRUE(m.configure_bus(10, BusProfile{}, gain_chain()).first.has_value());
    m.set_meter_on(0, true);
    m.set_meter_on(6, true);
    m.set_spectrum(true, 6);
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Each value is mixed into the running hash, so the order counts as well: two swapped frames
    // change the result just as a single flipped bit does.
    auto put = [&](std::uint64_t v) {
      hash ^= v;
      hash *= 0x100000001b3ull;
    };
    // The gap from 22000 to 250000 is 228000 frames, or 4.75 s. That exceeds the four seconds
    // after which a silent chain may idle, so the second sound has to wake stages that were at
    // rest.
    for (int n = 0; n < 260000; ++n) {
      if (n == 230000) {
        ASSERT_TRUE(m.set_reverb(0.25).has_value());
      }
      if ((n >= 20000 && n < 22000) || (n >= 250000 && n < 251000)) {
        const float v = 0.4f * static_cast<float>(std::sin(0.03 * n));
        ASSERT_TRUE(m.add(0, 0, {v, 0.5f * v}).has_value());
        ASSERT_TRUE(m.add(1, 10, {-v, v}).has_value());
      }
      const auto r = m.process_with_monitor({}, {}, {});
      ASSERT_TRUE(r);
      // A frame is two floats and fits one 64-bit value. Hashing the bits also tells -0 from +0,
      // which a numeric comparison would treat as equal.
      put(std::bit_cast<std::uint64_t>(r->main));
      put(std::bit_cast<std::uint64_t>(r->output));
      if (n % 2048 == 2047) {
        const auto level = m.meter(0);
        ASSERT_TRUE(level);
        put(std::bit_cast<std::uint64_t>(level->rms));
        if (const auto sp = m.take_spectrum())
          for (const float b : sp->bands) put(std::bit_cast<std::uint32_t>(b));
      }
    }
    put(m.busy_until());
    // A mismatch prints the new hash in hex, the form of the pinned values. Any change to the
    // sound moves it, including an intended one.
    EXPECT_EQ(hash, limiter ? 0x212189e11b3322acull : 0x08a5a7ab2dc109a1ull) << limiter << " " << std::hex << hash;
  }
}

// A frame with no input through resting stages takes the quiet path; a
// twin fed a post input of -0 (heard the same, but never quiet) takes the
// whole path every frame. Sound, rests long enough for every stage to
// settle, glides, a room send, a new bus, a beat grid and a volume lane
// in the gaps, beside a chained bus: both give the same bits on every frame.
TEST(MixerProcessing, QuietFramesKeepTheBitsOfTheWholePath) {
  struct Case {
    bool align;
    bool limiter;
  };
  for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}}) {
    Mix mix = six_tracks();
    mix.reverb = 0.0;
    mix.strips[0] = strip::Parameters{0.8, 0.3, 3.0, -2.0, 1.5};
    mix.master = strip::Parameters{0.9, 0.0, -1.0, 0.5, 2.0};
    auto p = profiles();
    p[0].lowpass = 9000.0;
    std::array<std::optional<Mixer>, 2> twins;
    for (auto& t : twins) {
      auto built = Mixer::with_mix(mix, room(mix.spec.rate), p, c.align, c.limiter, {});
      ASSERT_TRUE(built.has_value());
      t.emplace(std::move(*built));
      ASSERT_TRUE(t->activate(0, 0).has_value());
      // A chained bus whose chain has a block past the room: once its tail
      // is over, its frames are quiet too.
      ASSERT_TRUE(t->activate(1, 10).has_value());
      std::vector<chain::BlockSpec> blocks;
      blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Gain{}}, chain::Field::Attitude));
      blocks.push_back(chain::BlockSpec::make(chain::Kind{chain::Kind::Gain{}}, chain::Field::Environment));
      auto chain = chain::Chain::prepare(chain::ChainSpec{std::move(blocks), 1}, {mix.spec.rate});
      ASSERT_TRUE(chain.has_value());
      ASSERT_TRUE(t->configure_bus(10, BusProfile{}, std::make_unique<chain::Chain>(std::move(*chain))).first.has_value());
    }
    // Adding -0 leaves a value's bits as they are, even those of +0, so this input can hold the
    // twin on the whole path without altering what is compared.
    const Frame whole{-0.0f, -0.0f};
    for (int n = 0; n < 200000; ++n) {
      // Both twins receive the same changes and sound for a frame before either one processes it.
      // The changes fall between the bursts, when the first twin may be on the quiet path and has
      // to leave it correctly.
      for (std::size_t k = 0; k < 2; ++k) {
        Mixer& m = *twins[k];
        if (n == 60000) {
          ASSERT_TRUE(m.set_volume(0.5).has_value());
        }
        if (n == 70000) {
          ASSERT_TRUE(m.set_reverb(0.3).has_value());
        }
        if (n == 110000) {
          ASSERT_TRUE(m.set_reverb(0.0).has_value());
        }
        if (n == 120000) {
          ASSERT_TRUE(m.activate(2, 22).has_value());
        }
        if (n == 125000) m.set_beat_grid(BeatGrid::create(48000.0, 120.0, 0.0), 125100.0);
        if (n == 130000) {
          std::array<float, lane_count> lanes{};
          lanes.fill(0.7f);
          ASSERT_TRUE(m.set_volume_lanes(lanes).has_value());
        }
        const bool sound = (n >= 1000 && n < 3000) || (n >= 90000 && n < 90500) || (n >= 150000 && n < 150300);
        if (sound) {
          const float v = 0.4f * static_cast<float>(std::sin(0.03 * n));
          ASSERT_TRUE(m.add(0, 0, {v, 0.5f * v}).has_value());
          ASSERT_TRUE(m.add(1, 10, {0.5f * v, -v}).has_value());
          // Track 2 joins bus 22 only at frame 120000, so the two earlier bursts must skip it or
          // the add would be refused.
          if (n >= 150000) {
          ASSERT_TRUE(m.add(2, 22, {-v, v}).has_value());
        }
        }
      }
      const auto a = twins[0]->process_with_monitor({}, {}, {});
      const auto b = twins[1]->process_with_monitor({}, {}, whole);
      ASSERT_TRUE(a && b);
      // Comparing each frame, and not a hash at the end, makes a failure name the first frame
      // where the two paths part.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a->main), std::bit_cast<std::uint64_t>(b->main)) << "frame " << n;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a->output), std::bit_cast<std::uint64_t>(b->output)) << "frame " << n;
    }
    EXPECT_EQ(twins[0]->busy_until(), twins[1]->busy_until());
    EXPECT_EQ(twins[0]->take_limiter_floor(), twins[1]->take_limiter_floor());
    // A ring of silence sounds the same from any position: the positions too.
    for (const std::size_t bus : {0u, 22u}) EXPECT_EQ(twins[0]->bus_pad(bus).write, twins[1]->bus_pad(bus).write);
    EXPECT_EQ(twins[0]->output_pad().write, twins[1]->output_pad().write);
    EXPECT_EQ(twins[0]->monitor_pad().write, twins[1]->monitor_pad().write);
    // Confirms that the second twin did not take the quiet path even once. Otherwise the test
    // could compare that path with itself and pass.
    EXPECT_EQ(twins[1]->quiet_frames(), 0u);
    // Most of the song is rest.
    EXPECT_GT(twins[0]->quiet_frames(), 150000u) << c.align << c.limiter;
  }
}

}  // namespace
}  // namespace vorn_dsp::mixer
