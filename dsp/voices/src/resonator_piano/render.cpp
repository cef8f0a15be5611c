// Frame rendering of resonator piano voices: the piano voice renders in
// chunks, cut short wherever a cut, a damper release or a bend must land on
// its exact frame. The frame path keeps up to 32 frames in the slot's buffer;
// the block path renders its chunks straight into the block, as long as the
// voice's state allows (up to its next cull), and filters them in one pass.
// The voice gives the same frames however its run is cut into chunks.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "base/src/invariant.h"
#include "base/src/process_spec.h"
#include "base/src/target_clones.h"
#include "dsp/blocks/src/biquad_pair.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "dsp/voices/src/resonator_piano/engaged.h"
#include "dsp/voices/src/resonator_piano/render.h"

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

// The bend's read on a 32nd frame: a new value reaches the voice there.
[[gnu::always_inline]] inline void bend_at(ModalVoice& v, resonator_voice::Slot& entry, std::uint64_t n,
                                           double r) noexcept {
  ResonatorPart& part = *v.resonator;
  const float b = v.modes[0].pitch.value_moving(n, r) / 100.0f;
  if (!(b == part.bend)) {
    part.bend = b;
    entry.bend(b);
  }
}

// Whether every later read of the bend gives the value the voice has.
bool steady_bend(const ModalVoice& v) noexcept {
  const Target& pitch = v.modes[0].pitch;
  return !pitch.moving && !pitch.pending && pitch.value / 100.0f == v.resonator->bend;
}

// What lands on frame n before it renders: the cut, the damper landing and
// the bend.
[[gnu::always_inline]] inline void piano_events(ModalVoice& v, resonator_voice::Slot& entry, std::uint64_t n,
                                                bool pedal_down, double r) noexcept {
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
  if (n % chunk == 0) bend_at(v, entry, n, r);
}

// A voice that may raise or take a damper event or a fold on frame n (one a
// coupled renderer has not vouched for) renders that frame on its own.
bool single_frame(const ResonatorPart& part, const resonator_voice::Slot& entry, std::uint64_t n) noexcept {
  return n >= entry.quiet_end && (part.damper_owner != 0 || (part.has_followers && n % chunk == 0));
}

// The frame the chunk from frame n must stop before: the 32nd frame, the
// block's end, the cut and the damper landing.
std::uint64_t chunk_end(const ModalVoice& v, const resonator_voice::Slot& entry, std::uint64_t n, bool pedal_down,
                        std::uint64_t block_end) noexcept {
  const ResonatorPart& part = *v.resonator;
  std::uint64_t e = std::min(block_end, n / chunk * chunk + chunk);
  if (!part.absorbed) e = std::min(e, v.modes[0].end_frame);
  if (!pedal_down && part.damper_owner == 0 && !part.landed && part.damper_frame > n) {
    e = std::min(e, part.damper_frame);
  }
  if (single_frame(part, entry, n)) e = n + 1;
  return e;
}

// Rendered frames through the slot's output filters, then the envelope and
// level, into `out`: the filter bits are the buffer's, the products the
// frame path's.
template <bool Lowpass, bool Shelf>
void filter_scaled(resonator_voice::Slot& entry, const float* left, const float* right, const float* envelope,
                   const float* gain, vorn_base::Frame* out, std::size_t count) noexcept {
  biquad::BiquadPair lowpass(entry.lowpass), shelf(entry.low_shelf);
  for (std::size_t i = 0; i < count; ++i) {
    Pair x = {static_cast<double>(left[i]), static_cast<double>(right[i])};
    if constexpr (Lowpass) x = lowpass.process(x);
    if constexpr (Shelf) x = shelf.process(x);
    const float l = static_cast<float>(x[0]), rr = static_cast<float>(x[1]);
    out[i] = vorn_base::Frame{l * envelope[i] * gain[i], rr * envelope[i] * gain[i]};
  }
  if constexpr (Lowpass) lowpass.store(entry.lowpass);
  if constexpr (Shelf) shelf.store(entry.low_shelf);
}

void filter_out(resonator_voice::Slot& entry, const float* left, const float* right, const float* envelope,
                const float* gain, vorn_base::Frame* out, std::size_t count) noexcept {
  if (entry.has_lowpass && entry.has_low_shelf) {
    filter_scaled<true, true>(entry, left, right, envelope, gain, out, count);
  } else if (entry.has_lowpass) {
    filter_scaled<true, false>(entry, left, right, envelope, gain, out, count);
  } else if (entry.has_low_shelf) {
    filter_scaled<false, true>(entry, left, right, envelope, gain, out, count);
  } else {
    filter_scaled<false, false>(entry, left, right, envelope, gain, out, count);
  }
}

// The piano voice's frame n from the slot, before the envelope and level:
// the cut, the damper landing and the bend land on their frames first.
[[gnu::always_inline]] inline vorn_base::Frame piano_pair(ModalVoice& v, resonator_voice::Slot& entry, std::uint64_t n,
                                                          bool pedal_down, std::uint64_t block_end, double r) noexcept {
  piano_events(v, entry, n, pedal_down, r);
  if (entry.next < entry.buffered && entry.buffer_start + entry.next == n) return entry.buffer[entry.next++];
  fill_chunk(*v.resonator, entry, n, chunk_end(v, entry, n, pedal_down, block_end));
  return entry.buffer[0];
}

constexpr std::size_t most = vorn_base::ProcessSpec::engine_block;

// A block's frames that wait for the filters, with their envelope and level.
struct Held {
  alignas(32) std::array<float, most> left;
  alignas(32) std::array<float, most> right;
  std::array<float, most> envelope;
  std::array<float, most> gain;
};

// The frames that sound, the first `ending`, of which those from `unfiltered`
// on still wait for the filters.
struct Run {
  std::size_t ending = 0;
  std::size_t unfiltered = 0;
};

// sample_resonator_block but for the filters of its last chunks, rendered
// straight into the block: those frames wait in `held` for them.
Run run_block(ModalVoice& v, resonator_voice::Slot& entry, std::uint64_t first, std::span<vorn_base::Frame> out,
              bool pedal_down, std::uint64_t block_end, double r, Held& held) noexcept {
  VORN_INVARIANT(out.size() <= most, "a resonator block longer than the engine's");
  if (v.state == VoiceState::Ended) return {};
  const std::size_t frames = out.size();
  const auto time = [&](std::size_t f) { return static_cast<double>(first + f) / r; };
  // The frame path's first frame at or past the end time: its times rise
  // with the frame, so halving finds it without a division per frame.
  std::size_t low = 0, high = frames;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (time(mid) >= v.end_time) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  const std::size_t ending = low;
  const std::size_t from =
      v.onset_frame <= first ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(v.onset_frame - first, ending));
  for (std::size_t f = 0; f < from; ++f) out[f] = vorn_base::Frame{};
  if (from == ending) {
    if (ending < frames) v.state = VoiceState::Ended;
    return {ending, ending};
  }
  // Past the onset without a resonator: that frame and the rest give none,
  // and the frame path says what becomes of the voice.
  if (!v.resonator) return {from, from};
  VORN_INVARIANT(entry.voice, "resonator slot without its piano voice");
  ResonatorPart& part = *v.resonator;
  const std::size_t run = ending - from;
  // The envelope and level read no state the pairs change, so they are read
  // first, over the run; a resting level reads the same at every frame, and
  // one read leaves it where reading each frame would. Only the frames from
  // `from` to `ending` are written and read.
  std::array<float, most>& envelope = held.envelope;
  std::array<float, most>& gain = held.gain;
  v.envelope_frames(first + from, r, std::span(envelope).subspan(from, run));
  if (!v.level.moving && !v.level.pending) {
    std::fill_n(gain.begin() + static_cast<std::ptrdiff_t>(from), run, v.level.value_moving(first + ending - 1, r));
  } else {
    for (std::size_t f = from; f < ending; ++f) gain[f] = v.level.value_moving(first + f, r);
  }
  // Chunks rendered here rather than through the slot's buffer, not yet
  // through the filters: frames [unfiltered, f). The filters run over them
  // in one pass, before any chunk that goes through the buffer.
  std::array<float, most>& raw_left = held.left;
  std::array<float, most>& raw_right = held.right;
  std::size_t unfiltered = from;
  const auto flush = [&](std::size_t to) {
    if (to > unfiltered) {
      filter_out(entry, raw_left.data() + unfiltered, raw_right.data() + unfiltered, envelope.data() + unfiltered,
                 gain.data() + unfiltered, out.data() + unfiltered, to - unfiltered);
    }
    unfiltered = to;
  };
  const auto scaled = [&](vorn_base::Frame p, std::size_t f) {
    return vorn_base::Frame{p.left * envelope[f] * gain[f], p.right * envelope[f] * gain[f]};
  };
  resonator_piano::Voice& piano = *entry.voice;
  const std::uint64_t stop = first + ending;
  for (std::size_t f = from; f < ending;) {
    const std::uint64_t n = first + f;
    piano_events(v, entry, n, pedal_down, r);
    // Up to the next frame where the cut, the damper or the bend could land.
    std::uint64_t limit = std::min(stop, n / chunk * chunk + chunk);
    if (!part.absorbed) limit = std::min(limit, v.modes[0].end_frame);
    if (!pedal_down && part.damper_owner == 0 && !part.landed) limit = std::min(limit, part.damper_frame);
    if (entry.next < entry.buffered && entry.buffer_start + entry.next == n) {
      // The frame path only reads the buffer on up to there.
      flush(f);
      limit = std::min<std::uint64_t>(limit, entry.buffer_start + entry.buffered);
      out[f] = scaled(entry.buffer[entry.next++], f);
      ++f;
      while (first + f < limit) {
        out[f] = scaled(entry.buffer[entry.next++], f);
        ++f;
      }
      unfiltered = f;
      continue;
    }
    const std::uint64_t e = chunk_end(v, entry, n, pedal_down, block_end);
    if (e > stop) {
      // A chunk that reaches past the run goes through the buffer, as the
      // frame path's would, so that its frames wait there for the next call.
      flush(f);
      fill_chunk(part, entry, n, e);
      out[f] = scaled(entry.buffer[0], f);
      ++f;
      if (entry.buffered > 1 && entry.buffer_start + entry.next == first + f) {
        limit = std::min<std::uint64_t>(limit, entry.buffer_start + entry.buffered);
        while (first + f < limit) {
          out[f] = scaled(entry.buffer[entry.next++], f);
          ++f;
        }
      }
      unfiltered = f;
      continue;
    }
    // The chunk rendered straight into the run. Where the bend rests at the
    // value the voice has, its reads on the chunk's 32nd frames change
    // nothing, so the chunk need not stop at them.
    std::uint64_t last = e;
    if (e == n / chunk * chunk + chunk && e < stop && steady_bend(v) &&
        ((part.damper_owner == 0 && !part.has_followers) || stop <= entry.quiet_end)) {
      last = stop;
      if (!part.absorbed) last = std::min(last, v.modes[0].end_frame);
      if (!pedal_down && part.damper_owner == 0 && !part.landed && part.damper_frame > n) {
        last = std::min(last, part.damper_frame);
      }
      last = std::min(last, block_end);
    }
    std::uint64_t count = std::max<std::uint64_t>(last - n, 1);
    count = std::min<std::uint64_t>(count, cull_period - part.cull_frames % cull_period);
    if (piano.active()) {
      piano.next_frames(raw_left.data() + f, count, raw_right.data() + f, count);
    } else {
      std::fill_n(raw_left.data() + f, count, 0.0f);
      std::fill_n(raw_right.data() + f, count, 0.0f);
      piano.rest_frames(count);
    }
    part.cull_frames += static_cast<std::uint32_t>(count);
    if (part.cull_frames >= cull_period) part.cull_frames = 0;
    // Nothing waits in the buffer; the voice itself says whether it is active.
    entry.invalidate();
    // The bend's reads on the 32nd frames inside the chunk, as the frame
    // path makes them: they leave the resting pitch where it would be.
    for (std::uint64_t k = (n / chunk + 1) * chunk; k < n + count; k += chunk) bend_at(v, entry, k, r);
    f += static_cast<std::size_t>(count);
  }
  if (ending < frames) v.state = VoiceState::Ended;
  return {ending, unfiltered};
}

// One voice's frames waiting for its filters.
struct Waiting {
  resonator_voice::Slot* entry = nullptr;
  const float* left = nullptr;
  const float* right = nullptr;
  const float* envelope = nullptr;
  const float* gain = nullptr;
  vorn_base::Frame* out = nullptr;
  std::size_t count = 0;
};

unsigned filter_kind(const resonator_voice::Slot& entry) noexcept {
  return (entry.has_lowpass ? 2u : 0u) | (entry.has_low_shelf ? 1u : 0u);
}

// Voices of every filter kind side by side in 2V lanes of doubles, voice i's
// left in lane 2i and its right in 2i + 1. A lane whose voice lacks a
// section takes that section's input by a blend, so any voices share one
// pass; each lane does BiquadPair::process's operations in its order, and
// the envelope and level multiply after, as filter_scaled's do.
template <std::size_t V>
struct FilterLanes;
template <>
struct FilterLanes<2> {
  typedef double Wide __attribute__((vector_size(32)));
  typedef float Narrow __attribute__((vector_size(16)));
  typedef long long Bits __attribute__((vector_size(32)));
};
template <>
struct FilterLanes<4> {
  typedef double Wide __attribute__((vector_size(64)));
  typedef float Narrow __attribute__((vector_size(32)));
  typedef long long Bits __attribute__((vector_size(64)));
};

template <std::size_t L>
constexpr biquad::Lanes<L> resting_lanes{};

// The first `n` of `w` (2 ≤ n ≤ V) over their first `count` frames; lanes
// past them read zeros and are never stored. A section none of them has is
// left out, as its blend would pass every lane's input.
template <std::size_t V, bool Lowpass = true, bool Shelf = true>
[[gnu::always_inline]] inline void lanes_pass(const Waiting* w, std::size_t n, std::size_t count) noexcept {
  using Wide = typename FilterLanes<V>::Wide;
  using Narrow = typename FilterLanes<V>::Narrow;
  using Bits = typename FilterLanes<V>::Bits;
  constexpr std::size_t L = 2 * V;
  static constexpr std::array<float, most> zeros{};
  // A lane without its section keeps zeros, whose outputs the blend passes
  // over and which are never stored back. Copied from a constant rather than
  // constructed: clang leaves the constructor undefined when a cloned
  // function is its only caller.
  biquad::Lanes<L> lp = resting_lanes<L>, sh = resting_lanes<L>;
  alignas(64) long long lp_on[L] = {}, sh_on[L] = {};
  const float* in[L];
  vorn_base::Frame* out[V];
  for (std::size_t i = 0; i < V; ++i) {
    const bool real = i < n;
    const resonator_voice::Slot* entry = real ? w[i].entry : nullptr;
    for (std::size_t c = 0; c < 2; ++c) {
      if (real && entry->has_lowpass) {
        lp.load(2 * i + c, entry->lowpass[c]);
        lp_on[2 * i + c] = -1;
      }
      if (real && entry->has_low_shelf) {
        sh.load(2 * i + c, entry->low_shelf[c]);
        sh_on[2 * i + c] = -1;
      }
    }
    in[2 * i] = real ? w[i].left : zeros.data();
    in[2 * i + 1] = real ? w[i].right : zeros.data();
    out[i] = real ? w[i].out : nullptr;
  }
  // By memcpy into named values: no helper returns a vector, whose ABI
  // differs between the builds.
  const auto get = [](Wide& v, const double* p) noexcept { std::memcpy(&v, p, sizeof v); };
  const auto put = [](double* p, const Wide& v) noexcept { std::memcpy(p, &v, sizeof v); };
  Wide lb0, lb1, lb2, la1, la2, lx1, lx2, ly1, ly2, sb0, sb1, sb2, sa1, sa2, sx1, sx2, sy1, sy2;
  get(lb0, lp.b0), get(lb1, lp.b1), get(lb2, lp.b2), get(la1, lp.a1), get(la2, lp.a2);
  get(lx1, lp.x1), get(lx2, lp.x2), get(ly1, lp.y1), get(ly2, lp.y2);
  get(sb0, sh.b0), get(sb1, sh.b1), get(sb2, sh.b2), get(sa1, sh.a1), get(sa2, sh.a2);
  get(sx1, sh.x1), get(sx2, sh.x2), get(sy1, sh.y1), get(sy2, sh.y2);
  Bits lon, son;
  std::memcpy(&lon, lp_on, sizeof lon);
  std::memcpy(&son, sh_on, sizeof son);
  for (std::size_t k = 0; k < count; ++k) {
    Narrow xf;
    for (std::size_t l = 0; l < L; ++l) xf[l] = in[l][k];
    const Wide x = __builtin_convertvector(xf, Wide);
    Wide u = x;
    if constexpr (Lowpass) {
      const Wide y = lb0 * x + lb1 * lx1 + lb2 * lx2 - la1 * ly1 - la2 * ly2;
      lx2 = lx1;
      lx1 = x;
      ly2 = ly1;
      ly1 = y;
      u = __builtin_bit_cast(Wide, (__builtin_bit_cast(Bits, y) & lon) | (__builtin_bit_cast(Bits, x) & ~lon));
    }
    Wide o = u;
    if constexpr (Shelf) {
      const Wide z = sb0 * u + sb1 * sx1 + sb2 * sx2 - sa1 * sy1 - sa2 * sy2;
      sx2 = sx1;
      sx1 = u;
      sy2 = sy1;
      sy1 = z;
      o = __builtin_bit_cast(Wide, (__builtin_bit_cast(Bits, z) & son) | (__builtin_bit_cast(Bits, u) & ~son));
    }
    const Narrow of = __builtin_convertvector(o, Narrow);
    for (std::size_t i = 0; i < V; ++i) {
      if (i < n) out[i][k] = vorn_base::Frame{of[2 * i], of[2 * i + 1]};
    }
  }
  put(lp.x1, lx1), put(lp.x2, lx2), put(lp.y1, ly1), put(lp.y2, ly2);
  put(sh.x1, sx1), put(sh.x2, sx2), put(sh.y1, sy1), put(sh.y2, sy2);
  for (std::size_t i = 0; i < n; ++i) {
    resonator_voice::Slot& entry = *w[i].entry;
    for (std::size_t c = 0; c < 2; ++c) {
      if (entry.has_lowpass) lp.store(2 * i + c, entry.lowpass[c]);
      if (entry.has_low_shelf) sh.store(2 * i + c, entry.low_shelf[c]);
    }
    vorn_base::Frame* const o = w[i].out;
    const float* const e = w[i].envelope;
    const float* const g = w[i].gain;
    for (std::size_t k = 0; k < count; ++k) o[k] = vorn_base::Frame{o[k].left * e[k] * g[k], o[k].right * e[k] * g[k]};
  }
}

// Two voices' filters in four lanes of one AVX2 register a value, voice 0's
// left in lane 0 and its right in 1, voice 1's in 2 and 3, as lanes_pass<2>
// holds them: each lane takes BiquadPair::process's operations in its order.
struct PairLanes {
  using Wide = FilterLanes<2>::Wide;
  using Narrow = FilterLanes<2>::Narrow;
  using Bits = FilterLanes<2>::Bits;
  Wide lb0, lb1, lb2, la1, la2, lx1, lx2, ly1, ly2, sb0, sb1, sb2, sa1, sa2, sx1, sx2, sy1, sy2;
  Bits lon, son;
  const float* in[4];
  vorn_base::Frame* out[2];
};

// A lane without its section keeps zeros, whose outputs the blend passes
// over and which are never stored back.
[[gnu::always_inline]] inline void load_pair(const Waiting* w, PairLanes& p) noexcept {
  p.lb0 = p.lb1 = p.lb2 = p.la1 = p.la2 = p.lx1 = p.lx2 = p.ly1 = p.ly2 = PairLanes::Wide{};
  p.sb0 = p.sb1 = p.sb2 = p.sa1 = p.sa2 = p.sx1 = p.sx2 = p.sy1 = p.sy2 = PairLanes::Wide{};
  p.lon = p.son = PairLanes::Bits{};
  for (std::size_t i = 0; i < 2; ++i) {
    const resonator_voice::Slot& entry = *w[i].entry;
    for (std::size_t c = 0; c < 2; ++c) {
      const std::size_t l = 2 * i + c;
      if (entry.has_lowpass) {
        const biquad::Biquad& q = entry.lowpass[c];
        p.lb0[l] = q.coefficients.b0, p.lb1[l] = q.coefficients.b1, p.lb2[l] = q.coefficients.b2;
        p.la1[l] = q.coefficients.a1, p.la2[l] = q.coefficients.a2;
        p.lx1[l] = q.x1, p.lx2[l] = q.x2, p.ly1[l] = q.y1, p.ly2[l] = q.y2;
        p.lon[l] = -1;
      }
      if (entry.has_low_shelf) {
        const biquad::Biquad& q = entry.low_shelf[c];
        p.sb0[l] = q.coefficients.b0, p.sb1[l] = q.coefficients.b1, p.sb2[l] = q.coefficients.b2;
        p.sa1[l] = q.coefficients.a1, p.sa2[l] = q.coefficients.a2;
        p.sx1[l] = q.x1, p.sx2[l] = q.x2, p.sy1[l] = q.y1, p.sy2[l] = q.y2;
        p.son[l] = -1;
      }
    }
    p.in[2 * i] = w[i].left;
    p.in[2 * i + 1] = w[i].right;
    p.out[i] = w[i].out;
  }
}

[[gnu::always_inline]] inline void store_pair(const Waiting* w, const PairLanes& p, std::size_t count) noexcept {
  for (std::size_t i = 0; i < 2; ++i) {
    resonator_voice::Slot& entry = *w[i].entry;
    for (std::size_t c = 0; c < 2; ++c) {
      const std::size_t l = 2 * i + c;
      if (entry.has_lowpass) {
        biquad::Biquad& q = entry.lowpass[c];
        q.x1 = p.lx1[l], q.x2 = p.lx2[l], q.y1 = p.ly1[l], q.y2 = p.ly2[l];
      }
      if (entry.has_low_shelf) {
        biquad::Biquad& q = entry.low_shelf[c];
        q.x1 = p.sx1[l], q.x2 = p.sx2[l], q.y1 = p.sy1[l], q.y2 = p.sy2[l];
      }
    }
    vorn_base::Frame* const o = w[i].out;
    const float* const e = w[i].envelope;
    const float* const g = w[i].gain;
    for (std::size_t k = 0; k < count; ++k) o[k] = vorn_base::Frame{o[k].left * e[k] * g[k], o[k].right * e[k] * g[k]};
  }
}

// One frame of a pair's four lanes through its sections; a lane without a
// section takes its input by a blend, as in lanes_pass.
template <bool Lowpass, bool Shelf, bool LowpassAll, bool ShelfAll>
[[gnu::always_inline]] inline void pair_frame(PairLanes& p, const PairLanes::Wide& x,
                                              PairLanes::Wide& result) noexcept {
  using Wide = PairLanes::Wide;
  using Bits = PairLanes::Bits;
  Wide u = x;
  if constexpr (Lowpass) {
    const Wide y = p.lb0 * x + p.lb1 * p.lx1 + p.lb2 * p.lx2 - p.la1 * p.ly1 - p.la2 * p.ly2;
    p.lx2 = p.lx1;
    p.lx1 = x;
    p.ly2 = p.ly1;
    p.ly1 = y;
    if constexpr (LowpassAll) {
      u = y;
    } else {
      u = __builtin_bit_cast(Wide, (__builtin_bit_cast(Bits, y) & p.lon) | (__builtin_bit_cast(Bits, x) & ~p.lon));
    }
  }
  Wide o = u;
  if constexpr (Shelf) {
    const Wide z = p.sb0 * u + p.sb1 * p.sx1 + p.sb2 * p.sx2 - p.sa1 * p.sy1 - p.sa2 * p.sy2;
    p.sx2 = p.sx1;
    p.sx1 = u;
    p.sy2 = p.sy1;
    p.sy1 = z;
    if constexpr (ShelfAll) {
      o = z;
    } else {
      o = __builtin_bit_cast(Wide, (__builtin_bit_cast(Bits, z) & p.son) | (__builtin_bit_cast(Bits, u) & ~p.son));
    }
  }
  result = o;
}

// P pairs of voices over their first `count` frames, every pair with the
// same sections. Four frames at a time are read and written whole, their
// lanes turned into frames and back by shuffles; with two pairs, each
// frame's two recursions, which do not wait on each other, run side by side.
template <std::size_t P, bool Lowpass, bool Shelf, bool LowpassAll, bool ShelfAll>
[[gnu::always_inline]] inline void pairs_pass(const Waiting* w, std::size_t count) noexcept {
  using Narrow = PairLanes::Narrow;
  using Wide = PairLanes::Wide;
  PairLanes p[P];
  for (std::size_t q = 0; q < P; ++q) load_pair(w + 2 * q, p[q]);
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    Narrow of[P][4];
    Narrow f[P][4];
    for (std::size_t q = 0; q < P; ++q) {
      Narrow a, b, c, d;
      std::memcpy(&a, p[q].in[0] + k, sizeof a);
      std::memcpy(&b, p[q].in[1] + k, sizeof b);
      std::memcpy(&c, p[q].in[2] + k, sizeof c);
      std::memcpy(&d, p[q].in[3] + k, sizeof d);
      const Narrow t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
      const Narrow t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
      const Narrow t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
      const Narrow t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
      f[q][0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
      f[q][1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
      f[q][2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      f[q][3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      for (std::size_t q = 0; q < P; ++q) {
        Wide o;
        pair_frame<Lowpass, Shelf, LowpassAll, ShelfAll>(p[q], __builtin_convertvector(f[q][j], Wide), o);
        of[q][j] = __builtin_convertvector(o, Narrow);
      }
    }
    for (std::size_t q = 0; q < P; ++q) {
      const Narrow l0 = __builtin_shufflevector(of[q][0], of[q][1], 0, 1, 4, 5);
      const Narrow l1 = __builtin_shufflevector(of[q][2], of[q][3], 0, 1, 4, 5);
      const Narrow r0 = __builtin_shufflevector(of[q][0], of[q][1], 2, 3, 6, 7);
      const Narrow r1 = __builtin_shufflevector(of[q][2], of[q][3], 2, 3, 6, 7);
      std::memcpy(static_cast<void*>(p[q].out[0] + k), &l0, sizeof l0);
      std::memcpy(static_cast<void*>(p[q].out[0] + k + 2), &l1, sizeof l1);
      std::memcpy(static_cast<void*>(p[q].out[1] + k), &r0, sizeof r0);
      std::memcpy(static_cast<void*>(p[q].out[1] + k + 2), &r1, sizeof r1);
    }
  }
  for (; k < count; ++k) {
    for (std::size_t q = 0; q < P; ++q) {
      const Narrow x{p[q].in[0][k], p[q].in[1][k], p[q].in[2][k], p[q].in[3][k]};
      Wide o;
      pair_frame<Lowpass, Shelf, LowpassAll, ShelfAll>(p[q], __builtin_convertvector(x, Wide), o);
      const Narrow of = __builtin_convertvector(o, Narrow);
      p[q].out[0][k] = vorn_base::Frame{of[0], of[1]};
      p[q].out[1][k] = vorn_base::Frame{of[2], of[3]};
    }
  }
  for (std::size_t q = 0; q < P; ++q) store_pair(w + 2 * q, p[q], count);
}

// The sections of P pairs that share them: those either voice of a pair
// has, blended only where one of them lacks it.
template <std::size_t P>
[[gnu::always_inline]] inline void pairs_by_kind(const Waiting* w, unsigned any, unsigned both,
                                                 std::size_t count) noexcept {
  switch (any) {
    case 3:
      switch (both) {
        case 3: pairs_pass<P, true, true, true, true>(w, count); break;
        case 2: pairs_pass<P, true, true, true, false>(w, count); break;
        case 1: pairs_pass<P, true, true, false, true>(w, count); break;
        default: pairs_pass<P, true, true, false, false>(w, count); break;
      }
      break;
    // Neither voice is without filters, so both have the one section.
    case 2: pairs_pass<P, true, false, true, false>(w, count); break;
    default: pairs_pass<P, false, true, false, true>(w, count); break;
  }
}

template <std::size_t V>
VORN_AVX512 void filter_lanes(const Waiting* w, std::size_t n, std::size_t count) noexcept {
  lanes_pass<V>(w, n, count);
}

// Two filtered voices in four lanes, one AVX2 register a value, with the
// sections either of them has.
VORN_TARGET_CLONES void filter_pair(const Waiting* w, std::size_t count) noexcept {
  const unsigned a = filter_kind(*w[0].entry), b = filter_kind(*w[1].entry);
  pairs_by_kind<1>(w, a | b, a & b, count);
}

// Two pairs of filtered voices whose pairs have the same sections, side by
// side: false where they differ.
VORN_TARGET_CLONES bool filter_pairs(const Waiting* w, std::size_t count) noexcept {
  const unsigned a = filter_kind(*w[0].entry), b = filter_kind(*w[1].entry);
  const unsigned c = filter_kind(*w[2].entry), d = filter_kind(*w[3].entry);
  if ((a | b) != (c | d) || (a & b) != (c & d)) return false;
  pairs_by_kind<2>(w, a | b, a & b, count);
  return true;
}

const bool wide_filters = vorn_base::cpu_has_avx512f();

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
  // Only the frames the run leaves waiting are written and read.
  Held held;
  const Run run = run_block(*this, entry, first, out, pedal_down, block_end, r, held);
  if (run.ending > run.unfiltered) {
    const std::size_t u = run.unfiltered;
    filter_out(entry, held.left.data() + u, held.right.data() + u, held.envelope.data() + u, held.gain.data() + u,
               out.data() + u, run.ending - u);
  }
  return run.ending;
}

void ModalVoice::end_if_spent(const resonator_voice::Slot* entry, bool followed) noexcept {
  if (state == VoiceState::Ended) return;
  if (piano != nullptr) {
    if (piano->ended()) state = VoiceState::Ended;
    return;
  }
  if (!resonator || entry == nullptr || !entry->voice || followed) return;
  const ResonatorPart& part = *resonator;
  // A follower folded into its leader sounds on in the leader: held or not,
  // it ends once what it left in its own filters has died away.
  if (state == VoiceState::Sounding && !part.absorbed) return;
  if (part.pending || (part.kind != 0 && !part.absorbed) || entry->next < entry->buffered || entry->voice->active())
    return;
  // Filters at rest give nothing but zeros from the silent voice, so ending
  // here changes no sample.
  for (std::size_t c = 0; c < 2; ++c) {
    if (entry->has_lowpass && !entry->lowpass[c].faint()) return;
    if (entry->has_low_shelf && !entry->low_shelf[c].faint()) return;
  }
  state = VoiceState::Ended;
}

namespace resonator_voice {

void render_blocks(std::uint64_t first, bool pedal_down, std::uint64_t block_end, double rate,
                   std::span<BlockTask> tasks) noexcept {
  VORN_INVARIANT(tasks.size() <= side_by_side, "more resonator voices side by side than the lanes hold");
  // Only the frames each run leaves waiting are written and read.
  std::array<Held, side_by_side> held;
  std::array<Run, side_by_side> runs{};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    BlockTask& t = tasks[i];
    runs[i] = run_block(*t.voice, *t.entry, first, t.out, pedal_down, block_end, rate, held[i]);
    t.sounding = runs[i].ending;
  }
  // Every waiting voice in the lanes, over the frames all of them still
  // wait with, until one is left, which runs on its own. Without AVX-512 the
  // lanes hold two voices, or four as two pairs whose pairs have the same
  // sections, and a voice without filters takes none.
  std::array<Waiting, side_by_side> w{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const Run& run = runs[i];
    if (run.ending <= run.unfiltered) continue;
    const std::size_t u = run.unfiltered;
    const Waiting x{tasks[i].entry,          held[i].left.data() + u, held[i].right.data() + u,
                    held[i].envelope.data() + u, held[i].gain.data() + u, tasks[i].out.data() + u,
                    run.ending - u};
    if (!wide_filters && filter_kind(*x.entry) == 0) {
      filter_out(*x.entry, x.left, x.right, x.envelope, x.gain, x.out, x.count);
      continue;
    }
    w[n++] = x;
  }
  while (n > 1) {
    std::size_t lanes = wide_filters ? n : n == 4 ? 4 : 2;
    std::size_t common = w[0].count;
    for (std::size_t i = 1; i < lanes; ++i) common = std::min(common, w[i].count);
    if (!wide_filters) {
      if (lanes == 4 && !filter_pairs(w.data(), common)) {
        lanes = 2;
        common = std::min(w[0].count, w[1].count);
      }
      if (lanes == 2) filter_pair(w.data(), common);
    } else if (n == 2) {
      filter_lanes<2>(w.data(), n, common);
    } else {
      filter_lanes<4>(w.data(), n, common);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      Waiting x = w[i];
      if (i < lanes) {
        x.left += common, x.right += common, x.envelope += common, x.gain += common, x.out += common;
        x.count -= common;
      }
      if (x.count > 0) w[kept++] = x;
    }
    n = kept;
  }
  if (n == 1) filter_out(*w[0].entry, w[0].left, w[0].right, w[0].envelope, w[0].gain, w[0].out, w[0].count);
}

}  // namespace resonator_voice

}  // namespace vorn_dsp
