#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/src/pitch.h"
#include "dsp/voices/src/bowed/bowed.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/signals.h"

namespace vorn_dsp {
namespace {

using modal_test::AllTables;
using modal_test::build;

instrument::InstrumentProfile decaying_sines() {
  instrument::InstrumentProfile p;
  for (std::size_t i = 0; i < 11; ++i) {
    const double k = static_cast<double>(i + 1);
    p.modes[i] = {k * 1.007, 0.4 / k, i % 3 == 0 ? 0.004 : 0.0, 0.3 + 0.2 * k, 0.0, 0.05 * k, 0.0f,
                  instrument::computed_sine, static_cast<std::uint8_t>(i == 10 ? 1 : 0)};
  }
  p.modes[4].decay = std::numeric_limits<double>::infinity();
  p.mode_mask = 0x7ff;
  p.attack = 0.002;
  p.release = 0.2;
  p.lowpass_cutoff = 9000.0;
  p.lowpass_q = 1.5;
  return p;
}

instrument::InstrumentProfile detuned_tables() {
  instrument::InstrumentProfile p;
  const std::array<std::uint8_t, 3> waves{2, 1, 3};
  for (std::size_t i = 0; i < 3; ++i) {
    p.modes[i] = {1.0 + 0.5 * static_cast<double>(i), 0.3, 0.0, instrument::ModeSpec{}.decay,
                  -7.0 + 7.0 * static_cast<double>(i), 0.13 * static_cast<double>(i), 0.0f, waves[i], 0};
  }
  p.mode_mask = 0x7;
  p.attack = 0.003;
  p.release = 0.25;
  p.lowpass_cutoff = 7000.0;
  p.lowpass_q = 1.0;
  return p;
}

struct Case {
  const char* name;
  instrument::InstrumentProfile profile;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"decaying sine modes", decaying_sines()});
  c.push_back({"table modes", detuned_tables()});
  auto shaped = decaying_sines();
  shaped.pan = -0.4f;
  shaped.tremolo = instrument::Tremolo{5.5, 0.8, 0.2};
  shaped.cutoff_sweep = instrument::CutoffSweep{0.15, 3.0, 6000.0f, 900.0f};
  shaped.onset_noise = instrument::OnsetNoise{0.3f, 2500.0f, 0.02f};
  shaped.darkening = 0.8;
  c.push_back({"pan, tremolo, sweep, onset noise, darkening", shaped});
  // Four modes through the lowpass after a short knock: the batches filter
  // their sums once the knock has faded.
  auto struck = decaying_sines();
  struck.mode_mask = 0xf;
  struck.onset_noise = instrument::OnsetNoise{0.08f, 3200.0f, 0.01f};
  c.push_back({"four modes after a knock", struck});
  auto filtered = detuned_tables();
  synth::Settings ladder;
  ladder.cutoff = 900.0f;
  ladder.octaves = 3.0f;
  ladder.resonance = 1.5f;
  ladder.filter_decay = 0.3f;
  ladder.filter_sustain = 0.4f;
  filtered.ladder = ladder;
  filtered.drift = instrument::Drift{4.0, 3.0};
  c.push_back({"ladder and drift", filtered});
  return c;
}

// What the engine does to a voice between blocks, at the first block
// boundary at or after each of these frames.
void act(ModalVoice& v, std::size_t step, std::uint64_t n, double rate) {
  const double now = static_cast<double>(n) / rate;
  switch (step) {
    case 0: v.volume(n, 0.5, rate); break;
    case 1:  // one mode stopped
      v.modes[2].sounding = false;
      v.modes[2].end_frame = n;
      break;
    case 2: v.pitch_bend(n, 0.4, rate); break;
    case 3:  // a legato glide
      v.glide_target = 35.0f;
      v.glide_coefficient = 1.0f;  // one that lands at once
      break;
    case 4: v.release_note(now, now); break;
    default: break;
  }
}
constexpr std::array<std::uint64_t, 5> events{2000, 3050, 4100, 6000, 9000};

// Block calls against frames one at a time, bit for bit, for voices through
// every voice-level stage, blocks of several lengths across the control
// grid, an onset inside the first block and an end inside a later one.
TEST(ModalVoiceBlock, BlocksSoundAsFramesOneAtATime) {
  constexpr std::uint64_t frames = 27000;
  for (const double rate : {44100.0, 48000.0}) {
    const AllTables all(rate);
    const RenderContext& ctx = all.ctx;
    for (const Case& c : cases()) {
      for (const std::size_t length : {std::size_t{1}, std::size_t{32}, std::size_t{77}, std::size_t{128},
                                       std::size_t{256}}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", rate " << rate << ", blocks of " << length);
        const double onset = 100.3 / rate;
        ModalVoice by_frame = build(c.profile, 52.0, onset, rate);
        ModalVoice by_block = build(c.profile, 52.0, onset, rate);
        std::vector<float> want;
        std::vector<float> got;
        std::vector<vorn_base::Frame> out(length);
        std::size_t next_event = 0;
        std::size_t taken = 0;
        bool ended_together = true;
        for (std::uint64_t first = 0; first < frames; first += length) {
          while (next_event < events.size() && events[next_event] <= first) {
            act(by_frame, next_event, first, rate);
            act(by_block, next_event, first, rate);
            ++next_event;
          }
          for (std::uint64_t n = first; n < first + length; ++n) {
            const vorn_base::Frame f = by_frame.sample(n, ctx);
            want.insert(want.end(), {f.left, f.right});
          }
          bool took = false;
          {
            const vorn_test::NoAllocScope no_allocation;
            took = by_block.render_block(first, out, ctx);
          }
          if (!took) {
            for (std::size_t k = 0; k < length; ++k) out[k] = by_block.sample(first + k, ctx);
          }
          taken += took ? 1 : 0;
          for (const vorn_base::Frame f : out) got.insert(got.end(), {f.left, f.right});
          ended_together = ended_together && by_frame.ended() == by_block.ended();
        }
        EXPECT_GT(taken, frames / length / 2) << "blocks the voice took at once";
        EXPECT_TRUE(ended_together);
        EXPECT_TRUE(by_block.ended());
        const auto diff = vorn_test::first_difference<float>(want, got);
        EXPECT_FALSE(diff) << "first difference at frame " << *diff / 2;
      }
    }
  }
}

// A bowed voice in blocks against frames one at a time, each with its own
// section, bit for bit: the level moving, a bend, a release whose ring ends
// inside a later block; every voice-level stage, with an onset noise that
// must be spent first; and one with a mode of its own, which only the frame
// path mixes.
TEST(ModalVoiceBlock, BowedBlocksSoundAsFramesOneAtATime) {
  constexpr std::uint64_t frames = 30000;
  bowed::Profile section;
  section.players = 2;
  section.position = 0.12f;
  section.speed = 0.3f;
  section.attack = 0.04f;
  section.depth = 10.0f;
  section.delay = 0.05f;
  section.detune = 6.0f;
  section.stagger = 0.01f;
  section.noise = 0.2f;
  section.loss = 0.03f;
  section.level = 0.6f;
  section.release = 0.1f;
  instrument::InstrumentProfile plain;
  plain.bowed = section;
  plain.attack = 0.01;
  plain.release = 0.2;
  plain.lowpass_cutoff = 12000.0;
  instrument::InstrumentProfile shaped = plain;
  shaped.pan = 0.3f;
  shaped.tremolo = instrument::Tremolo{5.5, 0.8, 0.2};
  shaped.cutoff_sweep = instrument::CutoffSweep{0.15, 3.0, 6000.0f, 900.0f};
  shaped.onset_noise = instrument::OnsetNoise{0.3f, 2500.0f, 0.004f};
  shaped.darkening = 0.8;
  synth::Settings ladder;
  ladder.cutoff = 2000.0f;
  ladder.octaves = 2.0f;
  ladder.resonance = 1.0f;
  instrument::InstrumentProfile laddered = plain;
  laddered.ladder = ladder;
  instrument::InstrumentProfile with_mode = plain;
  with_mode.modes[0] = instrument::ModeSpec{1.0, 0.2, 0.003, std::numeric_limits<double>::infinity(), 0.0, 0.0, 0.0f,
                                            instrument::computed_sine, 0};
  with_mode.mode_mask = 0x1;
  struct BowedCase {
    const char* name;
    instrument::InstrumentProfile profile;
    bool blocks;  // whether the block path may take it
  };
  const std::vector<BowedCase> bowed_cases{{"plain", plain, true},
                                           {"pan, tremolo, sweep, onset noise, darkening", shaped, true},
                                           {"ladder", laddered, true},
                                           {"a mode of its own", with_mode, false}};
  for (const double rate : {44100.0, 48000.0}) {
    const AllTables all(rate);
    const vorn_base::ProcessSpec spec{rate};
    for (const BowedCase& c : bowed_cases) {
      for (const std::size_t length : {std::size_t{1}, std::size_t{77}, std::size_t{128}, std::size_t{256}}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", rate " << rate << ", blocks of " << length);
        constexpr double note = 57.0;
        const double onset = 100.3 / rate;
        ModalVoice by_frame = build(c.profile, note, onset, rate);
        ModalVoice by_block = build(c.profile, note, onset, rate);
        bowed::Section frame_section(spec);
        bowed::Section block_section(spec);
        frame_section.start(*c.profile.bowed, vorn_base::hz_of_note(note), onset);
        block_section.start(*c.profile.bowed, vorn_base::hz_of_note(note), onset);
        RenderContext frame_ctx = all.ctx;
        RenderContext block_ctx = all.ctx;
        frame_ctx.bowed = &frame_section;
        block_ctx.bowed = &block_section;
        const auto between = [&](ModalVoice& v, std::uint64_t first, std::uint64_t last) {
          const double now = static_cast<double>(first) / rate;
          const auto crosses = [&](std::uint64_t at) { return first <= at && at < last; };
          if (crosses(3000)) v.volume(first, 0.5, rate);
          if (crosses(8000)) v.pitch_bend(first, 0.4, rate);
          if (crosses(16000)) v.release_note(now, now);
        };
        std::vector<float> want;
        std::vector<float> got;
        std::vector<vorn_base::Frame> out(length);
        std::size_t taken = 0;
        bool ended_together = true;
        for (std::uint64_t first = 0; first < frames; first += length) {
          between(by_frame, first, first + length);
          between(by_block, first, first + length);
          for (std::uint64_t n = first; n < first + length; ++n) {
            const vorn_base::Frame f = by_frame.sample(n, frame_ctx);
            want.insert(want.end(), {f.left, f.right});
          }
          bool took = false;
          {
            const vorn_test::NoAllocScope no_allocation;
            took = by_block.render_block(first, out, block_ctx);
          }
          if (!took) {
            for (std::size_t k = 0; k < length; ++k) out[k] = by_block.sample(first + k, block_ctx);
          }
          taken += took ? 1 : 0;
          for (const vorn_base::Frame f : out) got.insert(got.end(), {f.left, f.right});
          ended_together = ended_together && by_frame.ended() == by_block.ended();
        }
        if (c.blocks) {
          EXPECT_GT(taken, frames / length / 2) << "blocks the voice took at once";
        } else {
          EXPECT_EQ(taken, 0u) << "blocks the voice took at once";
        }
        EXPECT_TRUE(ended_together);
        EXPECT_TRUE(by_block.ended());
        float peak = 0.0f;
        for (const float x : want) peak = std::max(peak, std::fabs(x));
        EXPECT_GT(peak, 1e-3f) << "a bowed voice that sounds";
        const auto diff = vorn_test::first_difference<float>(want, got);
        EXPECT_FALSE(diff) << "first difference at frame " << *diff / 2;
      }
    }
  }
}

// `side` rendered side by side through `render_blocks` in blocks of
// `length` against `alone` frame by frame, both acted on by `between` before
// each block: every voice's frames and end the same, bit for bit. The count
// of blocks the voices took side by side.
template <typename Between>
std::size_t expect_side_by_side_as_alone(std::vector<ModalVoice>& alone, std::vector<ModalVoice>& side,
                                         std::uint64_t frames, std::size_t length, const RenderContext& ctx,
                                         Between between) {
  const std::size_t count = alone.size();
  std::vector<std::vector<float>> want(count), got(count);
  std::vector<std::vector<vorn_base::Frame>> outs(count, std::vector<vorn_base::Frame>(length));
  std::vector<ModalVoice::BlockTask> tasks(count);
  std::size_t taken = 0;
  for (std::uint64_t first = 0; first < frames; first += length) {
    between(first);
    for (std::size_t i = 0; i < count; ++i) {
      for (std::uint64_t n = first; n < first + length; ++n) {
        const vorn_base::Frame f = alone[i].sample(n, ctx);
        want[i].insert(want[i].end(), {f.left, f.right});
      }
      tasks[i] = ModalVoice::BlockTask{&side[i], vorn_base::Frames(outs[i].data(), length), &ctx};
    }
    {
      const vorn_test::NoAllocScope no_allocation;
      ModalVoice::render_blocks(first, tasks);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!tasks[i].rendered) {
        for (std::size_t k = 0; k < length; ++k) outs[i][k] = side[i].sample(first + k, ctx);
      }
      taken += tasks[i].rendered ? 1 : 0;
      for (const vorn_base::Frame f : outs[i]) got[i].insert(got[i].end(), {f.left, f.right});
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(alone[i].ended(), side[i].ended()) << "voice " << i;
    const auto diff = vorn_test::first_difference<float>(want[i], got[i]);
    EXPECT_FALSE(diff) << "voice " << i << ": first difference at frame " << *diff / 2;
  }
  return taken;
}

// Voices rendered side by side against each alone frame by frame, bit for
// bit: more voices than one pass takes, four-lane ones that pair and one
// left over, wider ones, table modes, a mode turning backwards, a ladder, a
// sweep and onset noise that keep their batches unfiltered, onsets inside a
// block and late, ends inside a later one.
TEST(ModalVoiceBlock, VoicesSideBySideSoundAsEachAlone) {
  constexpr std::uint64_t frames = 14000;
  constexpr double rate = 48000.0;
  const AllTables all(rate);
  const RenderContext& ctx = all.ctx;
  std::vector<instrument::InstrumentProfile> profiles;
  for (const Case& c : cases()) profiles.push_back(c.profile);
  auto four = decaying_sines();
  four.mode_mask = 0xf;
  profiles.push_back(four);
  auto three = decaying_sines();
  three.mode_mask = 0x7;
  three.lowpass_cutoff = 4000.0;
  profiles.push_back(three);
  auto six = decaying_sines();
  six.mode_mask = 0x3f;
  profiles.push_back(six);
  // A mode of negative frequency, whose phase runs down through zero.
  auto backward = four;
  backward.modes[1].ratio = -backward.modes[1].ratio;
  profiles.push_back(backward);
  struct Voice {
    std::size_t profile;
    double note;
    double onset;  // frames
  };
  const std::vector<Voice> plan{{5, 52.0, 100.3},  {5, 59.0, 130.0},  {6, 64.0, 2.7},    {3, 48.0, 700.5},
                                {0, 55.0, 100.3},  {1, 57.0, 40.0},   {5, 66.0, 3000.5}, {7, 50.0, 9.0},
                                {2, 61.0, 100.3},  {4, 45.0, 260.0},  {6, 71.0, 1300.2}, {5, 40.0, 0.0},
                                {8, 53.0, 100.3},  {5, 62.0, 20.0},   {8, 58.0, 900.7},  {6, 43.0, 100.3}};
  for (const std::size_t length : {std::size_t{77}, std::size_t{128}, std::size_t{256}}) {
    SCOPED_TRACE(::testing::Message() << "blocks of " << length);
    std::vector<ModalVoice> alone;
    std::vector<ModalVoice> side;
    for (const Voice& v : plan) {
      alone.push_back(build(profiles[v.profile], v.note, v.onset / rate, rate));
      side.push_back(build(profiles[v.profile], v.note, v.onset / rate, rate));
    }
    const std::size_t count = plan.size();
    std::size_t next_event = 0;
    const std::size_t taken = expect_side_by_side_as_alone(alone, side, frames, length, ctx, [&](std::uint64_t first) {
      while (next_event < events.size() && events[next_event] / 2 <= first) {
        for (std::size_t i = 0; i < count; ++i) {
          // The voices take the events at different blocks.
          if ((i + next_event) % 3 == 0) continue;
          act(alone[i], next_event, first, rate);
          act(side[i], next_event, first, rate);
        }
        ++next_event;
      }
    });
    EXPECT_GT(taken, count * (frames / length) / 2) << "blocks the voices took at once";
  }
}

// Voices of nine to eleven modes (twelve lanes) side by side against each
// alone frame by frame, bit for bit: groups in which two, three and four of
// them wait together, beside four-lane ones, at different keys and onsets,
// each released at its own frame inside a block; blocks that follow the
// control grid and blocks that do not.
TEST(ModalVoiceBlock, WideVoicesSideBySideSoundAsEachAlone) {
  constexpr std::uint64_t frames = 16000;
  constexpr double rate = 48000.0;
  const AllTables all(rate);
  const RenderContext& ctx = all.ctx;
  const auto with_modes = [](std::uint16_t mask) {
    instrument::InstrumentProfile p = decaying_sines();
    p.mode_mask = mask;
    return p;
  };
  struct Voice {
    std::uint16_t modes;
    double note;
    double onset;    // frames
    double release;  // frames
  };
  // Render passes take four voices at a time: three wide ones and a
  // four-lane one, four wide ones, then two wide ones apart.
  const std::vector<Voice> plan{{0x7ff, 52.0, 10.3, 6100.4},  {0x1ff, 57.0, 40.0, 8000.0},
                                {0x00f, 45.0, 3.0, 7000.2},   {0x3ff, 64.0, 0.0, 5000.7},
                                {0x7ff, 60.0, 300.5, 9300.1}, {0x7ff, 48.0, 20.0, 4200.9},
                                {0x3ff, 71.0, 130.0, 10100.0}, {0x1ff, 40.0, 7.5, 6600.3},
                                {0x7ff, 55.0, 60.0, 3900.6},  {0x00f, 62.0, 1.0, 9900.5},
                                {0x00f, 50.0, 90.0, 8200.0},  {0x3ff, 66.0, 2.0, 8800.8}};
  for (const std::size_t length : {std::size_t{77}, std::size_t{128}, std::size_t{256}}) {
    SCOPED_TRACE(::testing::Message() << "blocks of " << length);
    std::vector<ModalVoice> alone;
    std::vector<ModalVoice> side;
    for (const Voice& v : plan) {
      alone.push_back(build(with_modes(v.modes), v.note, v.onset / rate, rate));
      side.push_back(build(with_modes(v.modes), v.note, v.onset / rate, rate));
    }
    const std::size_t count = plan.size();
    std::vector<bool> released(count, false);
    const std::size_t taken = expect_side_by_side_as_alone(alone, side, frames, length, ctx, [&](std::uint64_t first) {
      const double now = static_cast<double>(first) / rate;
      for (std::size_t i = 0; i < count; ++i) {
        if (released[i] || plan[i].release >= static_cast<double>(first + length)) continue;
        alone[i].release_note(plan[i].release / rate, now);
        side[i].release_note(plan[i].release / rate, now);
        released[i] = true;
      }
    });
    EXPECT_GT(taken, count * (frames / length) * 3 / 4) << "blocks the voices took at once";
  }
}

// The block in which a voice starts, and the silent ones before it, through
// the block path against frames one at a time, bit for bit: an onset at
// every offset within a block, on a frame and between frames, with the
// level at rest and moving before the onset; alone and side by side.
TEST(ModalVoiceBlock, FirstBlocksSoundAsFramesOneAtATime) {
  constexpr std::uint64_t frames = 1024;
  constexpr std::uint64_t offsets = 256;
  for (const double rate : {44100.0, 48000.0}) {
    const AllTables all(rate);
    const RenderContext& ctx = all.ctx;
    for (const Case& c : cases()) {
      SCOPED_TRACE(::testing::Message() << c.name << ", rate " << rate);
      // Onsets in the second 256-frame block: one block before them silent.
      const auto build_at = [&](std::uint64_t o) {
        const double onset = (256.0 + static_cast<double>(o) + (o % 2 == 0 ? 0.0 : 0.4)) / rate;
        ModalVoice v = build(c.profile, 50.0 + static_cast<double>(o % 13), onset, rate);
        if (o % 3 == 0) v.volume(0, 0.5, rate);
        return v;
      };
      std::vector<std::vector<vorn_base::Frame>> want(offsets);
      for (std::uint64_t o = 0; o < offsets; ++o) {
        ModalVoice v = build_at(o);
        for (std::uint64_t n = 0; n < frames; ++n) want[o].push_back(v.sample(n, ctx));
      }
      for (const std::size_t length : {std::size_t{1}, std::size_t{77}, std::size_t{256}}) {
        SCOPED_TRACE(::testing::Message() << "blocks of " << length);
        std::vector<ModalVoice> alone, side;
        for (std::uint64_t o = 0; o < offsets; ++o) {
          alone.push_back(build_at(o));
          side.push_back(build_at(o));
        }
        std::vector<std::vector<vorn_base::Frame>> alone_got(offsets), side_got(offsets);
        std::vector<std::vector<vorn_base::Frame>> outs(offsets, std::vector<vorn_base::Frame>(length));
        std::vector<vorn_base::Frame> out(length);
        std::vector<ModalVoice::BlockTask> tasks(offsets);
        for (std::uint64_t first = 0; first + length <= frames; first += length) {
          for (std::uint64_t o = 0; o < offsets; ++o) {
            bool took = false;
            {
              const vorn_test::NoAllocScope no_allocation;
              took = alone[o].render_block(first, out, ctx);
            }
            ASSERT_TRUE(took) << "offset " << o << ": block at " << first << " left to the frame path";
            alone_got[o].insert(alone_got[o].end(), out.begin(), out.end());
            tasks[o] = ModalVoice::BlockTask{&side[o], vorn_base::Frames(outs[o].data(), length), &ctx};
          }
          {
            const vorn_test::NoAllocScope no_allocation;
            ModalVoice::render_blocks(first, tasks);
          }
          for (std::uint64_t o = 0; o < offsets; ++o) {
            ASSERT_TRUE(tasks[o].rendered) << "offset " << o << ": block at " << first << " left side by side";
            side_got[o].insert(side_got[o].end(), outs[o].begin(), outs[o].end());
          }
        }
        const auto flat = [](const std::vector<vorn_base::Frame>& f, std::size_t count) {
          std::vector<float> x;
          for (std::size_t k = 0; k < count; ++k) x.insert(x.end(), {f[k].left, f[k].right});
          return x;
        };
        for (std::uint64_t o = 0; o < offsets; ++o) {
          const std::size_t count = alone_got[o].size();
          const std::vector<float> w = flat(want[o], count);
          const auto a = vorn_test::first_difference<float>(w, flat(alone_got[o], count));
          ASSERT_FALSE(a) << "offset " << o << " alone: first difference at frame " << *a / 2;
          const auto b = vorn_test::first_difference<float>(w, flat(side_got[o], count));
          ASSERT_FALSE(b) << "offset " << o << " side by side: first difference at frame " << *b / 2;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn_dsp
