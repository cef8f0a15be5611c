// The sampled voice rendered a block at a time must give the very bits it gives
// frame by frame. The scripts below cross every per-block control step, a
// fractional start, stops, glides, a release with its fade and noises, the
// last-frame read and the filters ringing out after the samples end. Each
// script's hash was taken from the frame-by-frame renderer before the block
// path existed.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "dsp/voices/src/piano/piano.h"
#include "test-support/src/alloc_guard.h"

using vorn_dsp::piano::Key;
using vorn_dsp::piano::SampledProfile;
using vorn_dsp::piano::State;
using vorn_dsp::piano::VoiceSource;
using vorn_dsp::piano::resources::Bank;
using vorn_dsp::piano::resources::PreparedSample;
using vorn_dsp::piano::resources::SampleToken;

namespace {

constexpr double rate = 48000.0;
using Voice = std::array<VoiceSource, 2>;

// The amplitude falls by exp(-t / 4000) and is still about 0.61 of its start after 2000 frames.
// The recordings thus end on an audible level, and a wrong read of the last frame changes the
// hash.
std::vector<float> tone(std::size_t n, double cycles, float amplitude, double phase = 0.0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    v[i] = amplitude * static_cast<float>(std::exp(-t / 4000.0) *
                                          std::sin(2.0 * std::numbers::pi * cycles * t + phase));
  }
  return v;
}

// Key 60 in layers 7 (mono, 2000 frames at 44.1 kHz) and 11 (stereo, 3000
// frames at 48 kHz).
Bank bank() {
  Bank b = Bank::create();
  auto soft = vorn_dsp::sample::Pcm::create(44100.0, tone(2000, 0.011, 0.5f));
  auto loud = vorn_dsp::sample::Pcm::create(rate, tone(3000, 0.013, 0.4f), tone(3000, 0.007, 0.3f, 0.4));
  // A function that returns a value cannot use gtest's ASSERT macros, so a broken fixture ends the
  // process here.
  if (!soft || !loud) std::abort();
  if (!b.install(PreparedSample{std::move(*soft), SampleToken{1, 1}, Key{60, 7}})) std::abort();
  if (!b.install(PreparedSample{std::move(*loud), SampleToken{1, 2}, Key{60, 11}})) std::abort();
  return b;
}

// The two layers were recorded at different rates, 44.1 and 48 kHz, so one profile makes its
// sources step through their frames at two different ratios.
SampledProfile two_layers() {
  SampledProfile p;
  p.layers = {{{0.7, 7}, {0.3, 11}}};
  p.layer_count = 2;
  p.root = 60;
  p.cutoff = 9000.0;
  p.lowpass_q = 0.5;
  p.shelf_hz = 300.0;
  p.shelf_gain_db = 3.0;
  return p;
}

// An action applied just before the given frame is rendered. Events in a script must be in
// ascending order and lie within its length: run() fires one only when its frame equals the
// current one, and computes the distance to the next with unsigned numbers.
struct Event {
  std::size_t frame;
  std::function<void(State&, Voice&)> act;
};

// The note time is in seconds, and the hash covers exactly `frames` frames at 48 kHz. Changing a
// field other than the name calls for a new hash.
struct Script {
  const char* name;
  SampledProfile profile;
  double note_time;
  std::vector<Event> events;
  std::size_t frames;
  std::uint64_t hash;
};

// Positions matter: SideBySideGivesEachVoiceItsOwnBits picks scripts by index, so inserting one in
// the middle changes its groups.
std::vector<Script> scripts() {
  SampledProfile mechanics = two_layers();
  mechanics.hammer = {0.05, 2500.0, 1.2, 0.004};
  mechanics.damper_noise = {0.02, 800.0, 0.9, 0.01};
  mechanics.damper = 0.01;
  mechanics.width = 0.6;
  mechanics.pan = 0.3;
  mechanics.seed = 77;
  SampledProfile stereo = two_layers();
  stereo.layer_count = 1;
  stereo.layers[0] = {1.0, 11};
  // At this speed the 3000 frames are used up after about 2190 output frames. The script renders
  // 6000, so more than half of it checks what follows the end of the samples.
  stereo.speed = 1.37f;
  stereo.offset = 0.001;
  // Copied after the changes above, so it keeps the single layer and the offset. The low cutoff
  // with a high Q makes the filter ring on: the stop comes at frame 2100 and the script runs to
  // 8000.
  SampledProfile mono = stereo;
  mono.layers[0] = {0.9, 7};
  mono.speed = 0.61f;
  mono.cutoff = 400.0;
  mono.lowpass_q = 12.0;
  // Builds an action that sets a stop time, in seconds, for one source. Index and time are
  // captured by value, since the action runs long after this call has returned.
  auto stop = [](std::size_t i, double at) { return [=](State&, Voice& v) { v[i].stop = at; }; };
  // Most events fall off multiples of 128, which forces short blocks, while the unmuting at 640
  // lies on one. Times such as 1500.5 / rate fall between two frames, so the block renderer must
  // round them just as the single-frame one does.
  return {
      {"two layers with glides and a stop",
       two_layers(),
       0.0,
       {{300, [](State& s, Voice&) { ASSERT_TRUE(s.detune(0, 35.0, 0.01)); }},
        {777, [](State& s, Voice&) { ASSERT_TRUE(s.bend(-1.5)); }},
        {901, stop(1, 1500.5 / rate)},
        {1300, [](State& s, Voice&) { ASSERT_TRUE(s.detune(1, 10.0, 0.002)); }}},
       5000,
       0x17f6a31cadb841fd},
      {"mechanics from a fractional start",
       mechanics,
       100.37 / rate,
       {{1000, [](State& s, Voice&) { s.key_up(1234.5 / rate); }}},
       4000,
       0x10800a7345075def},
      {"mechanics held past the hammer's noise",
       mechanics,
       0.0,
       {{2700, [](State& s, Voice&) { s.key_up(2900.3 / rate); }}},
       5000,
       0x4e5d9358591d1da2},
      {"a muted layer, then unmuted",
       two_layers(),
       0.0,
       {{0, [](State&, Voice& v) { v[0].enabled = false; }}, {640, [](State&, Voice& v) { v[0].enabled = true; }}},
       2500,
       0x99778741c54962ad},
      {"stereo read past its end at a ratio", stereo, 3.0 / rate, {}, 6000, 0x98e123888b27c72c},
      {"mono ringing out", mono, 0.0, {{2000, stop(0, 2100.0 / rate)}}, 8000, 0x129db6ef9c75c7a9},
  };
}

// One step of the hash for one sample. The running value goes in and comes out, so callers choose
// the start value and the order, which is left before right.
std::uint64_t fnv(std::uint64_t h, float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  for (int k = 0; k < 4; ++k) {
    h ^= (bits >> (8 * k)) & 0xffu;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Renders the script `block` frames at a time (0: one sample() call a frame),
// cutting blocks at the events.
std::uint64_t run(const Script& sc, std::size_t block, Voice& v, State*& out, std::vector<State>& keep) {
  const Bank b = bank();
  auto made = State::with_profile(b, 0, sc.profile, vorn_base::ProcessSpec{rate}, sc.note_time);
  EXPECT_TRUE(made);
  // The state lives in `keep`, and `out` points into it. The caller must hold on to `keep` and not
  // resize it while using the pointer.
  keep.assign(1, *made);
  State& s = keep[0];
  out = &s;
  // At least one element is needed even for block 0, where each frame is stored in l[0] and r[0].
  std::vector<float> l(std::max<std::size_t>(block, 1)), r(l.size());
  std::uint64_t h = 0xcbf29ce484222325ull;
  std::size_t f = 0, next = 0;
  while (f < sc.frames) {
    while (next < sc.events.size() && sc.events[next].frame == f) sc.events[next++].act(s, v);
    std::size_t n = sc.frames - f;
    // Ends the block at the next event. With an event at 300 and blocks of 128 the lengths are
    // 128, 128 and 44; then the event fires and the next block starts at frame 300.
    if (next < sc.events.size()) n = std::min(n, sc.events[next].frame - f);
    if (block == 0) {
      n = 1;
      const auto frame = s.sample(b, v);
      EXPECT_TRUE(frame);
      l[0] = frame->left;
      r[0] = frame->right;
    } else {
      n = std::min(n, block);
      // Only the render call is guarded, as the script's actions and the buffers above may
      // allocate.
      VORN_EXPECT_NO_ALLOC(EXPECT_TRUE(s.render(b, v, std::span(l).first(n), std::span(r).first(n))));
    }
    for (std::size_t k = 0; k < n; ++k) h = fnv(fnv(h, l[k]), r[k]);
    f += n;
  }
  return h;
}

}  // namespace

TEST(PianoBlocks, EveryBlockSizeGivesTheFrameByFrameBits) {
  for (const Script& sc : scripts()) {
    Voice ref_voice;
    State* ref = nullptr;
    std::vector<State> keep_ref;
    const std::uint64_t want = run(sc, 0, ref_voice, ref, keep_ref);
    EXPECT_EQ(want, sc.hash) << sc.name << std::hex << " 0x" << want;
    // 127, 128 and 129 lie around a power of two, and 1 and 7 cut very often. A size of 1 is not
    // the same as the reference's 0: it still goes through render(), while 0 calls sample().
    for (std::size_t block : {1u, 2u, 7u, 127u, 128u, 129u, 256u, 1000u}) {
      Voice v;
      State* s = nullptr;
      std::vector<State> keep;
      EXPECT_EQ(run(sc, block, v, s, keep), want) << sc.name << ", blocks of " << block;
      // Equal sound is not enough: clocks, end times, the noise seed and the filter flags must
      // agree too, or the voice would drift apart from the reference in a later block.
      for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(v[i].ended, ref_voice[i].ended) << sc.name << " " << i;
        // This must stop the test on a mismatch, because the lines below read both sources after
        // testing only one of them.
        ASSERT_EQ(s->sources()[i].has_value(), ref->sources()[i].has_value());
        if (s->sources()[i]) {
          EXPECT_EQ(s->sources()[i]->source.clock(), ref->sources()[i]->source.clock());
          EXPECT_EQ(s->sources()[i]->source.ended_at(), ref->sources()[i]->source.ended_at());
        }
      }
      EXPECT_EQ(s->noise_seed(), ref->noise_seed()) << sc.name << ", blocks of " << block;
      EXPECT_EQ(s->ended(), ref->ended()) << sc.name;
      EXPECT_EQ(s->lowpass_active(), ref->lowpass_active()) << sc.name;
      EXPECT_EQ(s->shelf_active(), ref->shelf_active()) << sc.name;
    }
  }
}

TEST(PianoBlocks, AFailedBlockRendersNothing) {
  const Bank b = bank();
  auto s = State::with_profile(b, 0, two_layers(), vorn_base::ProcessSpec{rate}, 0.0);
  ASSERT_TRUE(s);
  Voice v;
  std::array<float, 64> l{}, r{};
  ASSERT_TRUE(s->render(b, v, l, r));
  // The second layer's bad stop is found before the first layer moves on.
  v[1].stop = -1.0;
  EXPECT_EQ(s->render(b, v, l, r), std::unexpected(vorn_dsp::Error::InvalidParameter));
  EXPECT_EQ(s->sample(b, v).error(), vorn_dsp::Error::InvalidParameter);
  // Both clocks still show the 64 frames of the one good block. Had the first layer moved before
  // the second was checked, the layers would be out of step from here on.
  EXPECT_EQ(s->sources()[0]->source.clock(), 64u);
  EXPECT_EQ(s->sources()[1]->source.clock(), 64u);
  // An infinite stop time means no stop, which makes the voice valid again. The next refusal can
  // then come only from the right channel being one frame short.
  v[1].stop = std::numeric_limits<double>::infinity();
  EXPECT_EQ(s->render(b, v, std::span(l), std::span(r).first(63)),
            std::unexpected(vorn_dsp::Error::UnequalChannels));
  EXPECT_EQ(s->sources()[0]->source.clock(), 64u);
  // After the refusals the voice carries on where it was: 64 + 64 = 128.
  ASSERT_TRUE(s->render(b, v, l, r));
  EXPECT_EQ(s->sources()[1]->source.clock(), 128u);
}

// Voices rendered side by side, their filters sharing lanes, each give the
// bits they give alone; blocks are cut at every voice's events.
TEST(PianoBlocks, SideBySideGivesEachVoiceItsOwnBits) {
  const std::vector<Script> all = scripts();
  const Bank b = bank();
  // Indices into scripts(). The groups mix one-layer and two-layer voices, different filters,
  // start times and lengths, and the last changes the order, so a voice's result may not depend on
  // its neighbours or its place.
  const std::vector<std::vector<std::size_t>> groups = {{0, 1, 2, 3}, {4, 5}, {1, 3, 5}, {2, 0, 4, 1}};
  for (const std::vector<std::size_t>& group : groups) {
    for (std::size_t block : {1u, 7u, 128u, 129u, 256u}) {
      const std::size_t n_voices = group.size();
      std::vector<State> states;
      std::vector<Voice> voices(n_voices);
      std::vector<std::uint64_t> h(n_voices, 0xcbf29ce484222325ull);
      std::vector<std::size_t> next(n_voices, 0);
      // 256 is the largest block size in the loop above; a larger one there needs larger buffers
      // here.
      std::vector<std::array<float, 256>> l(n_voices), r(n_voices);
      std::size_t total = 0;
      for (std::size_t g : group) {
        auto made = State::with_profile(b, 0, all[g].profile, vorn_base::ProcessSpec{rate}, all[g].note_time);
        ASSERT_TRUE(made);
        states.push_back(*made);
        total = std::max(total, all[g].frames);
      }
      std::size_t f = 0;
      while (f < total) {
        // Starts from the block size and is then cut to the nearest event of any voice. Events due
        // at this frame fire first, so each remaining distance is at least 1 and the loop moves
        // on.
        std::size_t n = std::min(total - f, block);
        for (std::size_t i = 0; i < n_voices; ++i) {
          const std::vector<Event>& ev = all[group[i]].events;
          while (next[i] < ev.size() && ev[next[i]].frame == f) ev[next[i]++].act(states[i], voices[i]);
          if (next[i] < ev.size()) n = std::min(n, ev[next[i]].frame - f);
        }
        // Rebuilt for each block outside the allocation guard. The tasks hold pointers into
        // `states` and `voices`, which no longer grow at this point.
        std::vector<State::BlockTask> tasks;
        for (std::size_t i = 0; i < n_voices; ++i)
          tasks.push_back(State::BlockTask{&states[i], &voices[i], l[i].data(), r[i].data()});
        VORN_EXPECT_NO_ALLOC(State::render_side_by_side(b, tasks, n));
        for (std::size_t i = 0; i < n_voices; ++i) {
          ASSERT_TRUE(tasks[i].rendered);
          // Shorter scripts keep rendering until the longest in the group is done, but their hash
          // stops at their own length. In the first group script 3 counts 2500 of 5000 frames.
          for (std::size_t k = 0; k < n && f + k < all[group[i]].frames; ++k) h[i] = fnv(fnv(h[i], l[i][k]), r[i][k]);
        }
        f += n;
      }
      for (std::size_t i = 0; i < n_voices; ++i)
        EXPECT_EQ(h[i], all[group[i]].hash) << all[group[i]].name << ", blocks of " << block;
    }
  }
}

// A voice on another clock, or not attached, is left for its own render.
TEST(PianoBlocks, SideBySideLeavesWhatItCannotTake) {
  const Bank b = bank();
  auto first = State::with_profile(b, 0, two_layers(), vorn_base::ProcessSpec{rate}, 0.0);
  auto late = State::with_profile(b, 0, two_layers(), vorn_base::ProcessSpec{rate}, 0.0);
  // This state is created without the bank, so it has no samples attached yet.
  auto pending = State::pending_profile(two_layers(), vorn_base::ProcessSpec{rate}, 0.0);
  ASSERT_TRUE(first && late && pending);
  std::array<Voice, 3> v;
  std::array<std::array<float, 64>, 3> l{}, r{};
  // Three frames put this voice's clock at 3 while the first one's is at 0, so the two cannot
  // share a block.
  ASSERT_TRUE(late->render(b, v[1], std::span(l[1]).first(3), std::span(r[1]).first(3)));
  std::array<State::BlockTask, 3> tasks{{{&*first, &v[0], l[0].data(), r[0].data()},
                                         {&*late, &v[1], l[1].data(), r[1].data()},
                                         {&*pending, &v[2], l[2].data(), r[2].data()}}};
  State::render_side_by_side(b, tasks, 64);
  // The flag tells the caller which voices still need their own render. A voice left out must not
  // have moved, which the clock of 3 confirms at the end.
  EXPECT_TRUE(tasks[0].rendered);
  EXPECT_FALSE(tasks[1].rendered);
  EXPECT_FALSE(tasks[2].rendered);
  EXPECT_EQ(first->sources()[0]->source.clock(), 64u);
  EXPECT_EQ(late->sources()[0]->source.clock(), 3u);
}
