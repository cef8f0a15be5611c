// Frame rendering of resonator piano voices: the piano voice renders in
// cached chunks of up to 32 frames, cut short wherever a cut, a damper
// release or a bend must land on its exact frame.
#include <algorithm>
#include <cmath>
#include <span>

#include "base/src/invariant.h"
#include "base/src/process_spec.h"
#include "base/src/target_clones.h"
#include "dsp/blocks/src/biquad_pair.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "dsp/voices/src/resonator_piano/engaged.h"

namespace vorn_dsp {
namespace {

constexpr std::uint32_t cull_period = 128;
constexpr std::uint64_t chunk = resonator_voice::Slot::buffer_frames;

using Pair = biquad::BiquadPair::Lanes;

// The chunk through the slot's output filters into its buffer.
template <bool Lowpass, bool Shelf>
void filter_pairs(resonator_voice::Slot& entry, const float* left, const float* right, std::size_t count) noexcept {
  biquad::BiquadPair lowpass(entry.lowpass), shelf(entry.low_shelf);
  for (std::size_t i = 0; i < count; ++i) {
    Pair x = {static_cast<double>(left[i]), static_cast<double>(right[i])};
    if constexpr (Lowpass) x = lowpass.process(x);
    if constexpr (Shelf) x = shelf.process(x);
    entry.buffer[i] = {static_cast<float>(x[0]), static_cast<float>(x[1])};
  }
  if constexpr (Lowpass) lowpass.store(entry.lowpass);
  if constexpr (Shelf) shelf.store(entry.low_shelf);
}

// Each frame's time, (first + f) / r, in lanes: below 2^53 the sum of the
// two parts is exact, so the quotient has the same bits as the plain form's.
VORN_TARGET_CLONES void times_of(std::uint64_t first, std::size_t from, std::size_t to, double r, double* out) noexcept {
  if (first + to < (std::uint64_t{1} << 53)) {
    const auto base = static_cast<double>(first);
    for (std::size_t f = from; f < to; ++f) out[f] = (base + static_cast<double>(static_cast<std::int32_t>(f))) / r;
    return;
  }
  for (std::size_t f = from; f < to; ++f) out[f] = static_cast<double>(first + f) / r;
}

// Renders the next chunk of the piano voice from frame n, `e` the frame it
// must stop before, through the slot's filters into its buffer.
void fill_chunk(ResonatorPart& part, resonator_voice::Slot& entry, std::uint64_t n, std::uint64_t e) noexcept {
  resonator_piano::Voice& piano = *entry.voice;
  std::uint64_t count = e > n ? e - n : 0;
  count = std::max<std::uint64_t>(count, 1);
  count = std::min<std::uint64_t>(count, cull_period - part.cull_frames % cull_period);
  count = std::min<std::uint64_t>(count, chunk);
  // Only the first `count` frames are written and read.
  std::array<float, chunk> left, right;
  const bool s0 = piano.active();
  if (s0) {
    piano.next_frames(left.data(), count, right.data(), count);
  } else {
    std::fill_n(left.data(), count, 0.0f);
    std::fill_n(right.data(), count, 0.0f);
    piano.rest_frames(count);
  }
  part.cull_frames += static_cast<std::uint32_t>(count);
  if (part.cull_frames >= cull_period) part.cull_frames = 0;
  const bool s1 = piano.active();
  if (entry.has_lowpass && entry.has_low_shelf) {
    filter_pairs<true, true>(entry, left.data(), right.data(), count);
  } else if (entry.has_lowpass) {
    filter_pairs<true, false>(entry, left.data(), right.data(), count);
  } else if (entry.has_low_shelf) {
    filter_pairs<false, true>(entry, left.data(), right.data(), count);
  } else {
    filter_pairs<false, false>(entry, left.data(), right.data(), count);
  }
  entry.buffer_start = n;
  entry.buffered = static_cast<std::uint8_t>(count);
  entry.next = 1;
  const auto c = static_cast<std::uint32_t>(count);
  std::uint32_t mask = s0 && c > 1 ? ((1u << (c - 1)) - 1u) : 0u;
  if (s1) mask |= 1u << (c - 1);
  entry.activity = mask;
}

// The piano voice's frame n from the slot, before the envelope and level:
// the cut, the damper landing and the bend land on their frames first.
[[gnu::always_inline]] inline vorn_base::Frame piano_pair(ModalVoice& v, resonator_voice::Slot& entry, std::uint64_t n,
                                                          bool pedal_down, std::uint64_t block_end, double r) noexcept {
  ResonatorPart& part = *v.resonator;
  if (!part.absorbed && n >= v.modes[0].end_frame) {
    entry.stop();
    part.cull_frames = 0;
    part.absorbed = true;
    part.kind = 1;
  }
  if (!pedal_down && part.damper_owner == 0 && !part.landed && n >= part.damper_frame) {
    entry.release(part.release_t60, part.release_lift);
    part.landed = true;
    part.pending = true;
  }
  if (n % chunk == 0) {
    const float b = v.modes[0].pitch.value_moving(n, r) / 100.0f;
    if (!(b == part.bend)) {
      part.bend = b;
      entry.bend(b);
    }
  }

  if (entry.next < entry.buffered && entry.buffer_start + entry.next == n) return entry.buffer[entry.next++];
  std::uint64_t e = std::min(block_end, n / chunk * chunk + chunk);
  if (!part.absorbed) e = std::min(e, v.modes[0].end_frame);
  if (!pedal_down && part.damper_owner == 0 && !part.landed && part.damper_frame > n) {
    e = std::min(e, part.damper_frame);
  }
  if (n >= entry.quiet_end && (part.damper_owner != 0 || (part.has_followers && n % chunk == 0))) e = n + 1;

  fill_chunk(part, entry, n, e);
  return entry.buffer[0];
}

}  // namespace

std::optional<vorn_base::Frame> ModalVoice::sample_resonator(resonator_voice::Slot& entry, std::uint64_t n, bool pedal_down,
                                                   std::uint64_t block_end, double r) noexcept {
  // Whether the voice gives a frame, written to `out`: the optional is made
  // once, at the end, so that it leaves in registers.
  vorn_base::Frame out;
  const auto frame = [&]() -> bool {
    if (state == VoiceState::Ended) return false;
    const double t = static_cast<double>(n) / r;
    if (t >= end_time) {
      state = VoiceState::Ended;
      return false;
    }
    if (n < onset_frame) {
      out = vorn_base::Frame{};
      return true;
    }
    if (!resonator) return false;
    VORN_INVARIANT(entry.voice, "resonator slot without its piano voice");
    const vorn_base::Frame pair = piano_pair(*this, entry, n, pedal_down, block_end, r);
    const float env = envelope_sample(t);
    const float lvl = level.value_moving(n, r);
    out = vorn_base::Frame{pair.left * env * lvl, pair.right * env * lvl};
    return true;
  };
  const bool sounds = frame();
  return resonator_piano::engaged(sounds, out);
}

std::size_t ModalVoice::sample_resonator_block(resonator_voice::Slot& entry, std::uint64_t first,
                                               std::span<vorn_base::Frame> out, bool pedal_down,
                                               std::uint64_t block_end, double r) noexcept {
  constexpr std::size_t most = vorn_base::ProcessSpec::engine_block;
  VORN_INVARIANT(out.size() <= most, "a resonator block longer than the engine's");
  if (state == VoiceState::Ended) return 0;
  const std::size_t frames = out.size();
  const auto time = [&](std::size_t f) { return static_cast<double>(first + f) / r; };
  // The frame path's first frame at or past the end time: its times rise
  // with the frame, so halving finds it without a division per frame.
  std::size_t low = 0, high = frames;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (time(mid) >= end_time) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  const std::size_t ending = low;
  const std::size_t from =
      onset_frame <= first ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(onset_frame - first, ending));
  for (std::size_t f = 0; f < from; ++f) out[f] = vorn_base::Frame{};
  if (from == ending) {
    if (ending < frames) state = VoiceState::Ended;
    return ending;
  }
  // Past the onset without a resonator: that frame and the rest give none,
  // and the frame path says what becomes of the voice.
  if (!resonator) return from;
  VORN_INVARIANT(entry.voice, "resonator slot without its piano voice");
  const ResonatorPart& part = *resonator;
  for (std::size_t f = from; f < ending;) {
    const std::uint64_t n = first + f;
    out[f++] = piano_pair(*this, entry, n, pedal_down, block_end, r);
    // Up to the next frame where the cut, the damper or the bend could land,
    // the frame path only reads the buffer on: those frames are copied.
    std::uint64_t limit = std::min(first + ending, n / chunk * chunk + chunk);
    if (!part.absorbed) limit = std::min(limit, modes[0].end_frame);
    if (!pedal_down && part.damper_owner == 0 && !part.landed) limit = std::min(limit, part.damper_frame);
    if (entry.buffer_start + entry.next != n + 1) continue;
    limit = std::min<std::uint64_t>(limit, entry.buffer_start + entry.buffered);
    while (first + f < limit) out[f++] = entry.buffer[entry.next++];
  }
  if (ending < frames) state = VoiceState::Ended;
  // The envelope and level read no state the pairs change, so they follow
  // the pairs over the run; the level still steps frame by frame in order.
  // Only the frames from `from` to `ending` are written and read.
  std::array<double, most> times;
  std::array<float, most> envelope;
  times_of(first, from, ending, r, times.data());
  const std::size_t run = ending - from;
  envelope_block(std::span<const double>(times).subspan(from, run), std::span(envelope).subspan(from, run));
  for (std::size_t f = from; f < ending; ++f) {
    const float env = envelope[f];
    const float lvl = level.value_moving(first + f, r);
    out[f] = vorn_base::Frame{out[f].left * env * lvl, out[f].right * env * lvl};
  }
  return ending;
}

void ModalVoice::end_if_spent(const resonator_voice::Slot* entry, bool followed) noexcept {
  if (state == VoiceState::Ended) return;
  if (piano != nullptr) {
    if (piano->ended()) state = VoiceState::Ended;
    return;
  }
  if (!resonator || entry == nullptr || !entry->voice || state == VoiceState::Sounding || followed) return;
  const ResonatorPart& part = *resonator;
  if (part.pending || part.kind != 0 || entry->next < entry->buffered || entry->voice->active()) return;
  // Filters at rest give nothing but zeros from the silent voice, so ending
  // here changes no sample.
  for (std::size_t c = 0; c < 2; ++c) {
    if (entry->has_lowpass && !entry->lowpass[c].faint()) return;
    if (entry->has_low_shelf && !entry->low_shelf[c].faint()) return;
  }
  state = VoiceState::Ended;
}

}  // namespace vorn_dsp
