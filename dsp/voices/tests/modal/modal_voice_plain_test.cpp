#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "dsp/voices/src/modal/modal_voice.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"
#include "test-support/src/voices/modal_voice_support.h"

namespace vorn_dsp {
namespace {

using modal_test::AllTables;
using modal_test::build;

// Four sine modes struck with a knock, their decays short enough that the
// upper ones reach their floor while the note sounds and all of them end
// inside a block after the release.
instrument::InstrumentProfile struck_glass() {
  instrument::InstrumentProfile p;
  constexpr std::array<double, 4> ratios{1.0, 2.756, 5.404, 8.933};
  constexpr std::array<double, 4> levels{0.575, 0.25, 0.13, 0.07};
  constexpr std::array<double, 4> decays{0.9, 0.31, 0.17, 0.093};
  for (std::size_t i = 0; i < 4; ++i) {
    p.modes[i] = {ratios[i], levels[i], 0.0, decays[i], 0.0, 0.0, 0.0f, instrument::computed_sine, 0};
  }
  p.mode_mask = 0xf;
  p.peak = 0.16;
  p.attack = 0.016;
  p.release = 0.11;
  p.lowpass_cutoff = 2093.0;
  p.lowpass_q = 0.707;
  p.pan = 0.2f;
  p.onset_noise = instrument::OnsetNoise{0.04f, 3200.0f, 0.01f};
  return p;
}

struct Case {
  const char* name;
  instrument::InstrumentProfile profile;
  // A pitch bend early on, which moves every mode's pitch for some 10 000
  // frames before the plans resume.
  bool bends = false;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"struck glass", struck_glass()});
  c.push_back({"struck glass, bent", struck_glass(), true});
  // Phases anchored at the note's block, so that its modes' pitches freeze
  // there.
  auto anchored = struck_glass();
  anchored.profile_anchor = true;
  c.push_back({"struck glass, phases anchored", anchored});
  // Eight lanes: a mode with an attack, one that never decays, a silent
  // one, and a release mode whose decay counts from the release and floors
  // after it.
  auto wide = struck_glass();
  for (std::size_t i = 4; i < 8; ++i) {
    const double k = static_cast<double>(i + 1);
    wide.modes[i] = {k * 1.31, 0.05, 0.0, 0.05 * k, 0.0, 0.1 * k, 0.0f, instrument::computed_sine, 0};
  }
  wide.modes[4].attack = 0.01;
  wide.modes[5].decay = std::numeric_limits<double>::infinity();
  wide.modes[6].level = 0.0;
  wide.modes[7] = {3.1, 0.2, 0.0, 0.04, 0.0, 0.0, 0.0f, instrument::computed_sine, 1};
  wide.mode_mask = 0xff;
  c.push_back({"eight lanes with attack, hold, silence and a release mode", wide});
  // Table modes beside sine modes that floor: their plans keep whole.
  auto tables = struck_glass();
  tables.modes[0].waveform = 2;
  tables.modes[1].waveform = 1;
  c.push_back({"table modes", tables});
  auto drifting = struck_glass();
  drifting.drift = instrument::Drift{4.0, 3.0};
  c.push_back({"drift", drifting});
  return c;
}

// What the engine does between blocks, at the first block boundary at or
// after each of these frames: the top mode's pitch moving alone (which
// alone holds the refreshes off), a glide still moving across refreshes,
// then one that lands at once, modes stopped, the release.
void act(ModalVoice& v, std::size_t step, std::uint64_t n, double rate) {
  const double now = static_cast<double>(n) / rate;
  switch (step) {
    case 0:
      v.modes[3].pitch.set(n, 40.0, 0.025, rate);
      v.modes[3].modulated = true;
      break;
    case 1:
      v.glide_target = -35.0f;
      v.glide_coefficient = 0.01f;
      break;
    case 2:
      v.glide_target = -20.0f;
      v.glide_coefficient = 1.0f;
      break;
    case 3:  // one mode stopped, another to end while the note sounds
      v.modes[2].sounding = false;
      v.modes[2].end_frame = n;
      v.modes[0].end_frame = n + 300;
      break;
    case 4: v.release_note(now, now); break;
    default: break;
  }
}
constexpr std::array<std::uint64_t, 5> events{1500, 2500, 3000, 5000, 9100};
constexpr std::uint64_t bend_at = 200;

// Where a control block ends, a batch leaves each sounding lane's phasor and
// running decay where the frame path leaves them, bit for bit: the output,
// rounded to floats, would hide a last-bit slip for a long time. The first
// lane that differs, if any.
std::optional<std::size_t> lanes_differ(const ModalVoice& want, const ModalVoice& got, std::uint64_t next) {
  const ModeLanes& a = want.lanes;
  const ModeLanes& b = got.lanes;
  const auto same = [](double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); };
  for (std::size_t i = 0; i < instrument::mode_count; ++i) {
    const Mode& m = want.modes[i];
    if (!m.active || !m.sounding || m.ended || !a.phasor_ready[i]) continue;
    bool ok = same(a.phase[i], b.phase[i]) && same(a.cos[i], b.cos[i]) && same(a.sin[i], b.sin[i]);
    if (a.amp_frame[i] == next) ok = ok && b.amp_frame[i] == next && same(a.amp[i], b.amp[i]);
    if (!ok) return i;
  }
  return std::nullopt;
}

// A plan whose batch runs from the refresh frame that opens its block.
bool folded(const ModalVoice& v) {
  const ModeLanes& L = v.lanes;
  return L.steady_block != std::numeric_limits<std::uint64_t>::max() && L.steady_batched &&
         L.steady_first % 128 == 0;
}

// Voices through the planned paths (frame by frame, a block at a time and
// side by side) against the same voices rendered mode by mode with no plan
// at all, bit for bit: onsets inside a block, the floors and ends of modes
// inside a block, blocks of several lengths across the control grid.
TEST(ModalVoicePlain, PlannedPathsSoundAsModeByMode) {
  constexpr std::uint64_t frames = 24000;
  constexpr std::array<double, 3> onsets{100.3, 0.0, 1000.7};
  for (const double rate : {44100.0, 48000.0}) {
    const AllTables all(rate);
    const RenderContext& ctx = all.ctx;
    for (const Case& c : cases()) {
      for (const std::size_t length : {std::size_t{1}, std::size_t{77}, std::size_t{128}, std::size_t{256}}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", rate " << rate << ", blocks of " << length);
        std::vector<ModalVoice> plain, by_frame, by_block;
        for (std::size_t i = 0; i < onsets.size(); ++i) {
          const double note = 52.0 + 5.0 * static_cast<double>(i);
          plain.push_back(build(c.profile, note, onsets[i] / rate, rate));
          plain.back().plain_frames = true;
          by_frame.push_back(build(c.profile, note, onsets[i] / rate, rate));
          by_block.push_back(build(c.profile, note, onsets[i] / rate, rate));
        }
        const std::size_t count = onsets.size();
        std::vector<std::vector<float>> want(count), frame_got(count), block_got(count);
        std::vector<std::vector<vorn_base::Frame>> outs(count, std::vector<vorn_base::Frame>(length));
        std::vector<ModalVoice::BlockTask> tasks(count);
        std::size_t next_event = 0;
        std::size_t segmented = 0;
        std::size_t folds = 0;
        for (std::uint64_t first = 0; first < frames; first += length) {
          if (c.bends && first <= bend_at && bend_at < first + length) {
            for (std::vector<ModalVoice>* vs : {&plain, &by_frame, &by_block}) {
              for (ModalVoice& v : *vs) v.pitch_bend(first, 0.4, rate);
            }
          }
          while (next_event < events.size() && events[next_event] <= first) {
            for (std::size_t i = 0; i < count; ++i) {
              act(plain[i], next_event, first, rate);
              act(by_frame[i], next_event, first, rate);
              act(by_block[i], next_event, first, rate);
            }
            ++next_event;
          }
          for (std::size_t i = 0; i < count; ++i) {
            for (std::uint64_t n = first; n < first + length; ++n) {
              const vorn_base::Frame f = plain[i].sample(n, ctx);
              want[i].insert(want[i].end(), {f.left, f.right});
              const vorn_base::Frame g = by_frame[i].sample(n, ctx);
              frame_got[i].insert(frame_got[i].end(), {g.left, g.right});
              folds += folded(by_frame[i]) ? 1 : 0;
            }
            tasks[i] = ModalVoice::BlockTask{&by_block[i], vorn_base::Frames(outs[i].data(), length), &ctx};
          }
          {
            const vorn_test::NoAllocScope no_allocation;
            ModalVoice::render_blocks(first, tasks);
          }
          for (std::size_t i = 0; i < count; ++i) {
            if (!tasks[i].rendered) {
              for (std::size_t k = 0; k < length; ++k) outs[i][k] = by_block[i].sample(first + k, ctx);
            }
            for (const vorn_base::Frame f : outs[i]) block_got[i].insert(block_got[i].end(), {f.left, f.right});
            const ModeLanes& L = by_block[i].lanes;
            segmented += L.steady_switches != 0 && L.steady_block != std::numeric_limits<std::uint64_t>::max() ? 1 : 0;
            folds += folded(by_block[i]) ? 1 : 0;
            if ((first + length) % 128 == 0 && !plain[i].ended()) {
              const auto lane = lanes_differ(plain[i], by_block[i], first + length);
              ASSERT_FALSE(lane) << "voice " << i << " lane " << *lane << " after frame " << first + length;
            }
          }
        }
        if (c.profile.drift || c.profile.modes[0].waveform != instrument::computed_sine) {
          EXPECT_EQ(segmented, 0u) << "a plan in segments where none may be";
          EXPECT_EQ(folds, 0u) << "a refresh frame batched where it may not be";
        } else {
          EXPECT_GT(segmented, 0u) << "no plan ran in segments";
          EXPECT_GT(folds, 0u) << "no refresh frame ran as its batch's first";
        }
        for (std::size_t i = 0; i < count; ++i) {
          EXPECT_TRUE(plain[i].ended()) << "voice " << i;
          EXPECT_EQ(plain[i].ended(), by_block[i].ended()) << "voice " << i;
          const auto frame_diff = vorn_test::first_difference<float>(want[i], frame_got[i]);
          EXPECT_FALSE(frame_diff) << "voice " << i << " frame by frame: first difference at frame "
                                   << *frame_diff / 2;
          const auto block_diff = vorn_test::first_difference<float>(want[i], block_got[i]);
          EXPECT_FALSE(block_diff) << "voice " << i << " by blocks: first difference at frame " << *block_diff / 2;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorn_dsp
