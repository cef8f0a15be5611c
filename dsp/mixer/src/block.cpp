#include "dsp/mixer/src/block.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/src/unset.h"

namespace vorn_dsp::mixer::block {

std::unique_ptr<BlockMix> BlockMix::create() {
  auto b = std::make_unique<BlockMix>();
  b->records.resize(bus_count);
  return b;
}

Result<void> BlockMix::add(std::size_t slot, std::size_t bus, Frame x) noexcept {
  const auto f = static_cast<std::size_t>(captured);
  Frame& p = records[bus].pads[slot][f];
  const Frame y = mixer::add(p, x);
  if (!std::isfinite(y[0]) || !std::isfinite(y[1])) return std::unexpected(Error::InvalidParameter);
  p = y;
  if (non_zero(x)) frame_masks[slot][f] |= std::uint32_t{1} << bus;
  return {};
}

namespace {

// A lane vector of W frames side by side: two in the baseline build, four
// where AVX2 holds them in one register. Vectors go by reference only, as a
// 32-byte vector by value changes the baseline's ABI.
template <std::size_t W>
struct Lanes;
template <>
struct Lanes<2> {
  using F = float __attribute__((vector_size(16)));
  using U = std::uint32_t __attribute__((vector_size(16)));
  using I = std::int32_t __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
  using F = float __attribute__((vector_size(32)));
  using U = std::uint32_t __attribute__((vector_size(32)));
  using I = std::int32_t __attribute__((vector_size(32)));
};
using Bits = Lanes<2>::U;
constexpr std::uint32_t exponent = 0x7f800000u;

template <typename V>
void load(V& v, const void* f) noexcept {
  std::memcpy(&v, f, sizeof v);
}

template <typename V>
void store(void* f, const V& v) noexcept {
  std::memcpy(f, &v, sizeof v);
}

// The magnitude plus one exponent step carries into the sign bit exactly for
// ±inf and NaN; or-ing these keeps the chain between steps one instruction.
// The wide lanes fold into the narrow ones, so one reading serves both.
template <std::size_t W>
void carry(typename Lanes<W>::U& bad, const typename Lanes<W>::F& v) noexcept {
  typename Lanes<W>::U b;
  std::memcpy(&b, &v, sizeof b);
  bad |= (b & 0x7fffffffu) + 0x00800000u;
}

template <std::size_t W>
void fold(Bits& bad, const typename Lanes<W>::U& wide) noexcept {
  for (std::size_t k = 0; k < W; k += 2) {
    Bits half;
    std::memcpy(&half, reinterpret_cast<const char*>(&wide) + k * 8, sizeof half);
    bad |= half;
  }
}

std::uint32_t carried(const Bits& b) noexcept { return (b[0] | b[1] | b[2] | b[3]) >> 31; }

std::uint32_t non_finite(float x) noexcept {
  return static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(x) & exponent) == exponent);
}

// Steps of 2W frames from `i`; returns where they stop.
template <std::size_t W>
[[gnu::always_inline]] inline std::size_t check_steps(const Frame* f, std::size_t i, std::size_t n, Bits& bad) noexcept {
  using L = Lanes<W>;
  typename L::U acc{};
  for (; i + 2 * W <= n; i += 2 * W) {
    typename L::F a, b;
    load(a, f + i);
    load(b, f + i + W);
    typename L::U both{};
    carry<W>(both, a);
    carry<W>(both, b);
    acc |= both;
  }
  fold<W>(bad, acc);
  return i;
}

std::uint32_t check_tail(const Frame* f, std::size_t i, std::size_t n, const Bits& bad) noexcept {
  std::uint32_t tail = 0;
  for (; i < n; ++i) tail |= non_finite(f[i].left) | non_finite(f[i].right);
  return carried(bad) | tail;
}

// The sums, their finiteness and the input masks in one pass; a frame sounds
// when either side is not 0.
template <std::size_t W>
[[gnu::always_inline]] inline std::size_t add_steps(Frame* p, const Frame* in, std::uint32_t* mask, std::size_t i,
                                                    std::size_t n, std::uint32_t bit, Bits& bad) noexcept {
  using L = Lanes<W>;
  const typename L::I bits = typename L::I{} + static_cast<std::int32_t>(bit);
  typename L::U acc{};
  for (; i + 2 * W <= n; i += 2 * W) {
    typename L::F x0, x1, s0, s1;
    load(x0, in + i);
    load(x1, in + i + W);
    load(s0, p + i);
    load(s1, p + i + W);
    s0 += x0;
    s1 += x1;
    store(p + i, s0);
    store(p + i + W, s1);
    typename L::U both{};
    carry<W>(both, s0);
    carry<W>(both, s1);
    acc |= both;
    const typename L::I z0 = x0 != typename L::F{};
    const typename L::I z1 = x1 != typename L::F{};
    typename L::I sounds;
    if constexpr (W == 2)
      sounds = __builtin_shufflevector(z0, z1, 0, 2, 4, 6) | __builtin_shufflevector(z0, z1, 1, 3, 5, 7);
    else
      sounds = __builtin_shufflevector(z0, z1, 0, 2, 4, 6, 8, 10, 12, 14) |
               __builtin_shufflevector(z0, z1, 1, 3, 5, 7, 9, 11, 13, 15);
    typename L::I m;
    load(m, mask + i);
    m |= sounds & bits;
    store(mask + i, m);
  }
  fold<W>(bad, acc);
  return i;
}

std::uint32_t add_tail(Frame* p, const Frame* in, std::uint32_t* mask, std::size_t i, std::size_t n,
                       std::uint32_t bit, const Bits& bad) noexcept {
  std::uint32_t tail = 0;
  for (; i < n; ++i) {
    const float l = p[i].left + in[i].left;
    const float r = p[i].right + in[i].right;
    p[i].left = l;
    p[i].right = r;
    tail |= non_finite(l) | non_finite(r);
    if (in[i].left != 0.0f || in[i].right != 0.0f) mask[i] |= bit;
  }
  return carried(bad) | tail;
}

// Both return 1 when a sample (of the input, of the sums) is not finite.
std::uint32_t any_non_finite(const Frame* f, std::size_t n) noexcept {
  Bits bad{};
  return check_tail(f, check_steps<2>(f, 0, n, bad), n, bad);
}

std::uint32_t add_frames(Frame* p, const Frame* in, std::uint32_t* mask, std::size_t n, std::uint32_t bit) noexcept {
  Bits bad{};
  return add_tail(p, in, mask, add_steps<2>(p, in, mask, 0, n, bit, bad), n, bit, bad);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] std::uint32_t any_non_finite_avx2(const Frame* f, std::size_t n) noexcept {
  Bits bad{};
  return check_tail(f, check_steps<2>(f, check_steps<4>(f, 0, n, bad), n, bad), n, bad);
}

[[gnu::target("avx2")]] std::uint32_t add_frames_avx2(Frame* p, const Frame* in, std::uint32_t* mask, std::size_t n,
                                                      std::uint32_t bit) noexcept {
  Bits bad{};
  const std::size_t wide = add_steps<4>(p, in, mask, 0, n, bit, bad);
  return add_tail(p, in, mask, add_steps<2>(p, in, mask, wide, n, bit, bad), n, bit, bad);
}

// Asked per call (one load): spans shorter than a wide step stay narrow.
bool avx2() noexcept { return __builtin_cpu_supports("avx2"); }
#endif

}  // namespace

bool finite(std::span<const Frame> x) noexcept {
#if defined(__x86_64__)
  if (x.size() >= 8 && avx2()) return any_non_finite_avx2(x.data(), x.size()) == 0;
#endif
  return any_non_finite(x.data(), x.size()) == 0;
}

Result<void> BlockMix::add_block(std::size_t slot, std::size_t bus, std::size_t first,
                                std::span<const Frame> x) noexcept {
  Frame* p = records[bus].pads[slot].data() + first;
  std::uint32_t* mask = frame_masks[slot].data() + first;
  const std::uint32_t bit = std::uint32_t{1} << bus;
#if defined(__x86_64__)
  const std::uint32_t bad =
      x.size() >= 8 && avx2() ? add_frames_avx2(p, x.data(), mask, x.size(), bit)
                              : add_frames(p, x.data(), mask, x.size(), bit);
#else
  const std::uint32_t bad = add_frames(p, x.data(), mask, x.size(), bit);
#endif
  if (bad != 0) return std::unexpected(Error::InvalidParameter);
  return {};
}

namespace {

// Whether every frame of the block leaves the bus's chain idle: no note hint
// falls due, each head frame is silent, and the bus was already silent past
// the chain's tail, so that each frame's count keeps it there.
bool stays_idle(const Bus& b, const JobContext& ctx, std::span<const HeadPair> heads) noexcept {
  const std::uint64_t limit = sat_add(ctx.idle_limit, b.chain->tail());
  if (limit == std::numeric_limits<std::uint64_t>::max() || b.idle_frames < limit || heads.empty() ||
      b.notes.earliest <= ctx.start + heads.size() - 1)
    return false;
  unsigned silent = 1;
  for (const HeadPair& h : heads)
    silent &= unsigned{std::fabs(h.compressed_path[0]) < 1e-10f} & unsigned{std::fabs(h.compressed_path[1]) < 1e-10f};
  return silent != 0;
}

bool silent_entries(const BusBlock& rec, std::size_t n, bool chained) noexcept {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const BlockEntry& e = rec.entries[i];
    bits |= std::bit_cast<std::uint64_t>(e.input) | std::bit_cast<std::uint64_t>(chained ? e.chain_out : e.head0);
  }
  return bits == 0;
}

}  // namespace

void MixJob::render() noexcept {
  if (done) return;
  done = true;
  const JobContext& ctx = *context;
  Bus& b = *bus;
  BusBlock& rec = *record;
  const auto n = static_cast<std::size_t>(ctx.length);
  bool heard = !ctx.solo_track;
  if (ctx.solo_track)
    heard = std::find(b.sources.begin(), b.sources.end(), *ctx.solo_track) != b.sources.end();
  for (const std::uint32_t s : b.sources) {
    if (s >= 6 || !strips[s]) continue;
    auto& pad = rec.pads[s];
    strips[s]->process_block(std::span(pad).first(n));
    // A lane past its glide with no program reads its target on every frame
    // of the block.
    const Lane& lane = ctx.volumes->lanes[s];
    if (ctx.start >= lane.end && (!ctx.volumes->program || ctx.volumes->program->lanes[s].empty())) {
      const float g = ctx.volumes->factor(s, ctx.start);
      for (std::size_t i = 0; i < n; ++i) pad[i] = scale(pad[i], g);
    } else {
      for (std::size_t i = 0; i < n; ++i) pad[i] = scale(pad[i], ctx.volumes->factor(s, ctx.start + i));
    }
  }
  constexpr std::size_t key_slots = 6;
  const std::size_t nkeys = std::min<std::size_t>(ctx.tracks, key_slots);
  const bool keyed = plan.has_key && plan.key_track < nkeys;
  // The chain runs a block at a time over each run of frames it is not idle
  // in; what it reads of each frame is kept here first. Idling depends only on
  // the input and the chain's tail, which holds through a block.
  // Each frame of these is written before it is read; the frames' zero
  // defaults would otherwise clear all of them every block.
  constexpr std::size_t most = vorn_base::ProcessSpec::engine_block;
  vorn_base::Unset<std::array<vorn_base::Frame, most>> chain_io_at;
  vorn_base::Unset<std::array<std::array<vorn_base::Frame, key_slots>, most>> key_frames_at;
  vorn_base::Unset<std::array<chain::dynamics::KeyInputs, most>> key_inputs_at;
  auto& chain_io = chain_io_at.get();
  auto& key_frames = key_frames_at.get();
  auto& key_inputs = key_inputs_at.get();
  std::array<bool, most> runs;
  // Each frame's sum adds the sources in the same order as frame by frame.
  std::array<Frame, vorn_base::ProcessSpec::engine_block> sums;
  std::fill_n(sums.begin(), n, Frame{});
  for (const std::uint32_t s : b.sources)
    if (!(ctx.solo_track && heard && s != *ctx.solo_track)) {
      const auto& pad = rec.pads[s];
      for (std::size_t i = 0; i < n; ++i) sums[i] = mixer::add(sums[i], pad[i]);
    }
  std::array<HeadPair, vorn_base::ProcessSpec::engine_block> heads;
  b.render_head_block(std::span(sums).first(n), heads, ctx.align);
  for (std::size_t i = 0; i < n; ++i) {
    BlockEntry& e = rec.entries[i];
    e.input = sums[i];
    e.head0 = heads[i].compressed_path;
    e.head1 = heads[i].other;
  }
  // A chain kept idle through the whole block gives +0 at every frame and
  // only counts the frames, as the frame steps below would.
  const bool idle_block = plan.chain_in_job && stays_idle(b, ctx, std::span(heads).first(n));
  if (idle_block) {
    b.idle_frames = sat_add(b.idle_frames, n);
    for (std::size_t i = 0; i < n; ++i) rec.entries[i].chain_out = {};
  }
  for (std::size_t i = 0; i < n && plan.chain_in_job && !idle_block; ++i) {
    const float wake = b.notes.collect(ctx.start + i);
    const Frame x = heads[i].compressed_path;
    const bool silent = wake == 0.0f && std::fabs(x[0]) < 1e-10f && std::fabs(x[1]) < 1e-10f;
    bool run = true;
    if (silent) {
      if (b.idle_frames != std::numeric_limits<std::uint64_t>::max()) ++b.idle_frames;
      if (b.idle_frames > sat_add(ctx.idle_limit, b.chain->tail())) run = false;
    } else {
      b.idle_frames = 0;
    }
    runs[i] = run;
    chain_io[i] = to_chain(x);
    key_frames[i] = {};
    if (keyed) key_frames[i][plan.key_track] = to_chain(rec.key_input[i]);
    key_inputs[i] = chain::dynamics::KeyInputs{{key_frames[i].data(), nkeys}, wake, ctx.ticks[i]};
  }
  if (plan.chain_in_job && !idle_block) {
    for (std::size_t i = 0; i < n;) {
      std::size_t end = i + 1;
      while (end < n && runs[end] == runs[i]) ++end;
      if (runs[i]) {
        b.chain->process_block(std::span(chain_io).subspan(i, end - i),
                               std::span<const chain::dynamics::KeyInputs>(key_inputs).subspan(i, end - i));
        for (std::size_t j = i; j < end; ++j) rec.entries[j].chain_out = from_chain(chain_io[j]);
      } else {
        for (std::size_t j = i; j < end; ++j) rec.entries[j].chain_out = {};
      }
      i = end;
    }
  }
  rec.silent = silent_entries(rec, n, plan.chain_in_job);
  if (rack) {
    for (std::size_t i = 0; i < n; ++i) {
      const BlockEntry& e = rec.entries[i];
      const Frame rack_in = plan.chain_in_job ? e.chain_out : e.head0;
      rec.entries[i].rack_out = run_rack(*rack, {}, 0, 0, rack_in, 0, 0, 0, ctx.idle_limit).frame;
    }
  }
}

}  // namespace vorn_dsp::mixer::block
