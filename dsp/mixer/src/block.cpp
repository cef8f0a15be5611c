#include "dsp/mixer/src/block.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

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

// Two frames side by side in one lane vector.
using Lanes = float __attribute__((vector_size(16)));
using Bits = std::uint32_t __attribute__((vector_size(16)));
using Masks = std::int32_t __attribute__((vector_size(16)));
constexpr std::uint32_t exponent = 0x7f800000u;

Lanes load(const Frame* f) noexcept {
  Lanes v;
  std::memcpy(&v, f, sizeof v);
  return v;
}

void store(Frame* f, const Lanes& v) noexcept { std::memcpy(static_cast<void*>(f), &v, sizeof v); }

// The magnitude plus one exponent step carries into the sign bit exactly for
// ±inf and NaN; or-ing these keeps the chain between steps one instruction.
Bits carry(const Lanes& v) noexcept { return (std::bit_cast<Bits>(v) & 0x7fffffffu) + 0x00800000u; }
bool carried(const Bits& b) noexcept { return ((b[0] | b[1] | b[2] | b[3]) & 0x80000000u) != 0; }

std::uint32_t non_finite(float x) noexcept {
  return static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(x) & exponent) == exponent);
}

}  // namespace

bool finite(std::span<const Frame> x) noexcept {
  const Frame* f = x.data();
  const std::size_t n = x.size();
  Bits bad{};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) bad |= carry(load(f + i)) | carry(load(f + i + 2));
  std::uint32_t tail = 0;
  for (; i < n; ++i) tail |= non_finite(f[i].left) | non_finite(f[i].right);
  return !carried(bad) && tail == 0;
}

Result<void> BlockMix::add_block(std::size_t slot, std::size_t bus, std::size_t first,
                                std::span<const Frame> x) noexcept {
  Frame* p = records[bus].pads[slot].data() + first;
  const Frame* in = x.data();
  std::uint32_t* mask = frame_masks[slot].data() + first;
  const std::size_t n = x.size();
  const std::uint32_t bit = std::uint32_t{1} << bus;
  // The sums, their finiteness and the input masks in one pass, four frames
  // a step; a frame sounds when either side is not 0.
  const Masks bits = Masks{} + static_cast<std::int32_t>(bit);
  Bits bad{};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Lanes x0 = load(in + i);
    const Lanes x1 = load(in + i + 2);
    const Lanes s0 = load(p + i) + x0;
    const Lanes s1 = load(p + i + 2) + x1;
    store(p + i, s0);
    store(p + i + 2, s1);
    bad |= carry(s0) | carry(s1);
    const Masks z0 = x0 != Lanes{};
    const Masks z1 = x1 != Lanes{};
    const Masks sounds = __builtin_shufflevector(z0, z1, 0, 2, 4, 6) | __builtin_shufflevector(z0, z1, 1, 3, 5, 7);
    Masks m;
    std::memcpy(&m, mask + i, sizeof m);
    m |= sounds & bits;
    std::memcpy(mask + i, &m, sizeof m);
  }
  std::uint32_t tail = 0;
  for (; i < n; ++i) {
    const float l = p[i].left + in[i].left;
    const float r = p[i].right + in[i].right;
    p[i].left = l;
    p[i].right = r;
    tail |= non_finite(l) | non_finite(r);
    if (in[i].left != 0.0f || in[i].right != 0.0f) mask[i] |= bit;
  }
  if (tail != 0 || carried(bad)) return std::unexpected(Error::InvalidParameter);
  return {};
}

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
    strip::Strip& st = *strips[s];
    auto& pad = rec.pads[s];
    for (std::size_t i = 0; i < n; ++i) pad[i] = scale(st.process(pad[i]), ctx.volumes->factor(s, ctx.start + i));
  }
  constexpr std::size_t key_slots = 6;
  const std::size_t nkeys = std::min<std::size_t>(ctx.tracks, key_slots);
  const bool keyed = plan.has_key && plan.key_track < nkeys;
  // The chain runs a block at a time over each run of frames it is not idle
  // in; what it reads of each frame is kept here first. Idling depends only on
  // the input and the chain's tail, which holds through a block.
  std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block> chain_io;
  std::array<std::array<vorn_base::Frame, key_slots>, vorn_base::ProcessSpec::engine_block> key_frames;
  std::array<chain::dynamics::KeyInputs, vorn_base::ProcessSpec::engine_block> key_inputs;
  std::array<bool, vorn_base::ProcessSpec::engine_block> runs;
  for (std::size_t i = 0; i < n; ++i) {
    Frame o{};
    for (const std::uint32_t s : b.sources)
      if (!(ctx.solo_track && heard && s != *ctx.solo_track)) o = mixer::add(o, rec.pads[s][i]);
    const HeadPair h = b.render_head(o, ctx.align);
    BlockEntry& e = rec.entries[i];
    e.input = o;
    e.head0 = h.compressed_path;
    e.head1 = h.other;
    if (!plan.chain_in_job) continue;
    const float wake = b.notes.collect(ctx.start + i);
    const Frame x = h.compressed_path;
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
  if (plan.chain_in_job) {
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
  if (rack) {
    for (std::size_t i = 0; i < n; ++i) {
      const BlockEntry& e = rec.entries[i];
      const Frame rack_in = plan.chain_in_job ? e.chain_out : e.head0;
      rec.entries[i].rack_out = run_rack(*rack, {}, 0, 0, rack_in, 0, 0, 0, ctx.idle_limit).frame;
    }
  }
}

}  // namespace vorn_dsp::mixer::block
