// Each group transforms both channels of a block at once: left in the real
// part, right in the imaginary part of one complex transform. The two real
// spectra are then split apart (bins 0 to L of each), multiplied and summed
// per channel, and joined again so one inverse transform yields both outputs.
// Half spectra halve the multiply-add work of the full complex form.
//
// Scaling: the split leaves each input spectrum doubled, so kernel spectra are
// stored divided by 4L (the 1 / 2L of the unscaled inverse and the 1/2 of the
// split); powers of two, so the scaling itself is exact.
#include "dsp/blocks/src/convolver.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <vector>

#include "base/src/invariant.h"
#include "base/src/lanes.h"
#include "base/src/saturate.h"
#include "base/src/target_clones.h"
#include "base/src/thread_name.h"

namespace vorn_dsp::convolver {
namespace {

struct Layout {
  std::size_t start;
  std::size_t block;
  std::size_t max_blocks;
};

constexpr std::array<Layout, 5> layouts{{
    {128, 128, 1},
    {256, 256, 1},
    {512, 512, 1},
    {1024, 1024, 3},
    {4096, 2048, max_frames},
}};

constexpr std::size_t step_frames = 128;

template <typename T>
bool allocate(std::vector<T>& v, std::size_t n) noexcept {
  try {
    v.assign(n, T{});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool all_finite(std::span<const float> v) noexcept {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// acc += x[0] h[0] + x[1] h[1] + ... over n complex values in split form
// (imaginary parts `stride` values after the real ones), the products added
// one after another (the same bits as one call per pair).
template <std::size_t Pairs>
[[gnu::always_inline]] inline void multiply_add(float* __restrict acc_re, float* __restrict acc_im,
                                                const float* const* x, const float* const* h, std::size_t n,
                                                std::size_t stride) noexcept {
  const float* __restrict xr[Pairs];
  const float* __restrict xi[Pairs];
  const float* __restrict hr[Pairs];
  const float* __restrict hi[Pairs];
  for (std::size_t p = 0; p < Pairs; ++p) {
    xr[p] = x[p];
    xi[p] = x[p] + stride;
    hr[p] = h[p];
    hi[p] = h[p] + stride;
  }
  for (std::size_t k = 0; k < n; ++k) {
    float re = acc_re[k], im = acc_im[k];
    for (std::size_t p = 0; p < Pairs; ++p) {
      const float a = xr[p][k], b = xi[p][k], c = hr[p][k], d = hi[p][k];
      re += a * c - b * d;
      im += a * d + b * c;
    }
    acc_re[k] = re;
    acc_im[k] = im;
  }
}

VORN_TARGET_CLONES void multiply_add_1(float* acc_re, float* acc_im, const float* const* x, const float* const* h,
                                       std::size_t n, std::size_t stride) noexcept {
  multiply_add<1>(acc_re, acc_im, x, h, n, stride);
}
VORN_TARGET_CLONES void multiply_add_2(float* acc_re, float* acc_im, const float* const* x, const float* const* h,
                                       std::size_t n, std::size_t stride) noexcept {
  multiply_add<2>(acc_re, acc_im, x, h, n, stride);
}
VORN_TARGET_CLONES void multiply_add_4(float* acc_re, float* acc_im, const float* const* x, const float* const* h,
                                       std::size_t n, std::size_t stride) noexcept {
  multiply_add<4>(acc_re, acc_im, x, h, n, stride);
}

// Sums `count` spectrum products into one accumulator, four at a time.
void multiply_add_all(float* acc, const float* const* x, const float* const* h, std::size_t count, std::size_t n,
                      std::size_t stride) noexcept {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) multiply_add_4(acc, acc + stride, x + i, h + i, n, stride);
  if (i + 2 <= count) {
    multiply_add_2(acc, acc + stride, x + i, h + i, n, stride);
    i += 2;
  }
  if (i < count) multiply_add_1(acc, acc + stride, x + i, h + i, n, stride);
}

// From z = fft(l + i r) of size 2L, twice the half spectra of l and r (bins 0
// to L): 2 L[k] = z[k] + conj(z[2L - k]), 2 R[k] = -i (z[k] - conj(z[2L - k])).
VORN_TARGET_CLONES void split(const float* __restrict zr, const float* __restrict zi,
                                                     std::size_t half, float* __restrict lr, float* __restrict li,
                                                     float* __restrict rr, float* __restrict ri) noexcept {
  const std::size_t n = 2 * half;
  lr[0] = zr[0] + zr[0];
  li[0] = 0.0f;
  rr[0] = zi[0] + zi[0];
  ri[0] = 0.0f;
  for (std::size_t k = 1; k <= half; ++k) {
    const float ar = zr[k], ai = zi[k], br = zr[n - k], bi = zi[n - k];
    lr[k] = ar + br;
    li[k] = ai - bi;
    rr[k] = ai + bi;
    ri[k] = br - ar;
  }
}

// The full spectrum of l + i r from the half spectra a (of l) and b (of r).
VORN_TARGET_CLONES void join(const float* __restrict ar, const float* __restrict ai,
                                                    const float* __restrict br, const float* __restrict bi,
                                                    std::size_t half, float* __restrict zr,
                                                    float* __restrict zi) noexcept {
  const std::size_t n = 2 * half;
  for (std::size_t k = 0; k <= half; ++k) {
    zr[k] = ar[k] - bi[k];
    zi[k] = ai[k] + br[k];
  }
  for (std::size_t k = 1; k < half; ++k) {
    zr[n - k] = ar[k] + bi[k];
    zi[n - k] = br[k] - ai[k];
  }
}

struct Pair {
  double left;
  double right;
};

// Dot product of interleaved (left, right) taps and history; eight running
// sums in a fixed order, so any vector width gives the same bits.
VORN_TARGET_CLONES Pair head_dot(const double* __restrict taps,
                                                        const double* __restrict history, std::size_t n) noexcept {
  double acc[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) acc[k] += taps[i + k] * history[i + k];
  }
  for (; i < n; i += 2) {
    acc[0] += taps[i] * history[i];
    acc[1] += taps[i + 1] * history[i + 1];
  }
  return {(acc[0] + acc[2]) + (acc[4] + acc[6]), (acc[1] + acc[3]) + (acc[5] + acc[7])};
}

// ring[(pos + j) mod size] += v[j]; size is a power of two.
void overlap_add(float* __restrict ring, std::size_t size, std::size_t pos, const float* __restrict v,
                 std::size_t n) noexcept {
  const std::size_t first = std::min(n, size - pos);
  for (std::size_t j = 0; j < first; ++j) ring[pos + j] += v[j];
  for (std::size_t j = first; j < n; ++j) ring[j - first] += v[j];
}

// Gathers the partitions of one block in a fixed order and sums them in that
// order, eight pointers at a time, over n bins (imaginary parts `stride` on).
class Gather {
 public:
  Gather(float* acc, std::size_t n, std::size_t stride) noexcept : acc_(acc), n_(n), stride_(stride) {}
  void add(const float* x, const float* h) noexcept {
    x_[count_] = x;
    h_[count_] = h;
    if (++count_ == x_.size()) flush();
  }
  void flush() noexcept {
    multiply_add_all(acc_, x_.data(), h_.data(), count_, n_, stride_);
    count_ = 0;
  }

 private:
  std::array<const float*, 8> x_{}, h_{};
  std::size_t count_ = 0;
  float* acc_;
  std::size_t n_;
  std::size_t stride_;
};

// The long group's block `sequence` with a worker is summed in units, each
// one channel over one range of bins (every bin's sum is its own, so units
// can be done by either thread), and then finished: joined and transformed
// back. Each block's spectrum lies in a slot that the index (block sequence
// number modulo its length) names, with its channels' sound; blocks before
// `first` count as silent.
constexpr std::size_t tail_ranges = 8;
constexpr std::size_t tail_units = 2 * tail_ranges;
// Partitions read under one pin by the worker, and so the slots a stalled
// worker can keep from reuse.
constexpr std::size_t pin_partitions = 4;
constexpr std::size_t spare_slots = pin_partitions;
constexpr std::uint64_t pin_lane = 0xffff;
constexpr std::uint64_t no_pin = ~std::uint64_t{0};

// An index entry: slot << 2 | right sounds << 1 | left sounds.
using Entry = std::uint32_t;

// For the processing thread, which owns every slot it reads.
struct Unpinned {
  bool operator()(const std::size_t*, std::size_t, std::uint64_t) const noexcept { return true; }
};

struct TailBlock {
  const Kernel& g;
  const float* slots;
  const std::atomic<Entry>* index;
  std::size_t index_length;
  std::uint64_t sequence;
  std::uint64_t first;

  std::size_t partitions() const noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(g.blocks, sequence - first + 1));
  }
  Entry entry(std::size_t k) const noexcept {
    return index[static_cast<std::size_t>((sequence - k) % index_length)].load(std::memory_order_acquire);
  }
  bool sounds(Entry e, std::size_t k, std::size_t c) const noexcept {
    return (e >> c & 1u) != 0 && g.nonzero[2 * k + c] != 0;
  }

  // Bins [from, to) of unit u's channel.
  std::size_t range_width() const noexcept { return ((g.bins() + tail_ranges - 1) / tail_ranges + 7) / 8 * 8; }
  std::size_t from(std::size_t u) const noexcept { return std::min(g.bins(), u % tail_ranges * range_width()); }
  std::size_t to(std::size_t u) const noexcept { return std::min(g.bins(), from(u) + range_width()); }

  // Per channel whether any partition adds products.
  std::array<bool, 2> content() const noexcept {
    std::array<bool, 2> on{};
    for (std::size_t k = 0; k < partitions(); ++k) {
      const Entry e = entry(k);
      on[0] = on[0] || sounds(e, k, 0), on[1] = on[1] || sounds(e, k, 1);
    }
    return on;
  }

  // Unit u into acc (4 (L + 1) values: per channel re, then im), a few
  // partitions at a time, each few read only once `pin` (given their slots
  // and the oldest one's sequence) allows it. False when it refused.
  template <typename Pin>
  bool sum(std::size_t u, float* acc, Pin&& pin) const noexcept {
    const std::size_t bins = g.bins(), c = u / tail_ranges, a = from(u), n = to(u) - a;
    if (n == 0) return true;
    float* re = acc + 2 * c * bins + a;
    std::fill(re, re + n, 0.0f);
    std::fill(re + bins, re + bins + n, 0.0f);
    Gather gather(re, n, bins);
    const std::size_t count = partitions();
    for (std::size_t k0 = 0; k0 < count; k0 += pin_partitions) {
      const std::size_t k1 = std::min(count, k0 + pin_partitions);
      std::array<Entry, pin_partitions> e{};
      std::array<std::size_t, pin_partitions> slot{};
      for (std::size_t k = k0; k < k1; ++k) e[k - k0] = entry(k), slot[k - k0] = e[k - k0] >> 2;
      if (!pin(slot.data(), k1 - k0, sequence - (k1 - 1))) return false;
      for (std::size_t k = k0; k < k1; ++k) {
        if (sounds(e[k - k0], k, c)) gather.add(slots + (slot[k - k0] * 4 + 2 * c) * bins + a, g.spectrum(k, c) + a);
      }
      // The products are added one after another, so flushing here keeps
      // the sums' bits.
      gather.flush();
    }
    return true;
  }
  void copy(std::size_t u, const float* from_acc, float* acc) const noexcept {
    const std::size_t bins = g.bins(), at = 2 * (u / tail_ranges) * bins + from(u), n = to(u) - from(u);
    std::memcpy(acc + at, from_acc + at, n * sizeof(float));
    std::memcpy(acc + at + bins, from_acc + at + bins, n * sizeof(float));
  }
  // Joined and transformed back into work (2L real, then 2L imaginary).
  void finish(const float* acc, std::array<bool, 2> on, float* work, float* scratch) const noexcept {
    if (!on[0] && !on[1]) return;
    const std::size_t bins = g.bins();
    join(acc, acc + bins, acc + 2 * bins, acc + 3 * bins, g.block, work, work + 2 * g.block);
    g.plan.inverse(work, work + 2 * g.block, scratch);
  }
};

constexpr std::uint64_t unit_bits = 16;
constexpr std::uint64_t unit_mask = (std::uint64_t{1} << unit_bits) - 1;
// A block's claim once the processing thread has taken it from the worker.
constexpr std::uint64_t taken = unit_mask;
constexpr std::uint64_t mark(std::uint64_t sequence, std::uint64_t units) noexcept {
  return sequence << unit_bits | units;
}

}  // namespace

// The long group's worker. The processing thread writes a block's input slot
// and posts the block (its claim at unit 0); the worker claims the block's
// units one after another (the claim counts up), sums each into its own
// accumulator and counts it finished, the last unit being the finish. When the
// block's output is due the processing thread takes the claim: it keeps the
// units the worker finished and does the rest itself (so a unit the worker is
// still in is done again, and the worker's late result is never used).
//
// Slots: the processing thread keeps the last `blocks` blocks' slots; the
// worker pins the few slots it reads next (`pin`), then checks that their
// blocks are still kept (`written`) and reads them only then. Each side
// publishes before it looks at the other, so a new block never takes a
// pinned slot, and a block takes one of the spare slots beyond the kept ones
// that no pin holds: the processing thread never waits for the worker.
class TailWorker {
 public:
  TailWorker(std::size_t stage, const Kernel& kernel, const Stage& st, std::unique_ptr<Worker> thread) noexcept
      : stage_(stage), kernel_(kernel), st_(st), thread_(std::move(thread)) {}
  ~TailWorker() {
    if (running_) {
      stop_.store(true, std::memory_order_release);
      thread_->signal();
      thread_->join();
    }
  }
  TailWorker(const TailWorker&) = delete;
  TailWorker& operator=(const TailWorker&) = delete;

  // False when memory or the thread cannot be had.
  bool start(std::size_t slot_count) noexcept {
    slot_count_ = slot_count;
    VORN_INVARIANT(slot_count < pin_lane, "convolver slots fit a pin");
    if (!allocate(accumulator_, 4 * kernel_.bins()) || !allocate(work_, 4 * kernel_.block) ||
        !allocate(scratch_, kernel_.plan.scratch_size()) || !allocate(free_, slot_count)) {
      return false;
    }
    index_ = std::unique_ptr<std::atomic<Entry>[]>(new (std::nothrow) std::atomic<Entry>[slot_count]);
    if (!index_) return false;
    for (std::size_t i = 0; i < slot_count; ++i) {
      index_[i].store(0, std::memory_order_relaxed);
      free_[i] = static_cast<std::uint16_t>(i);
    }
    free_count_ = slot_count;
    running_ = thread_->start([](void* self) noexcept { static_cast<TailWorker*>(self)->run(); }, this);
    return running_;
  }

  std::size_t stage() const noexcept { return stage_; }

  // Processing thread: the slot block `sequence` is transformed into. The
  // block `blocks` earlier is no longer kept, so with the spares one more
  // slot than a pin holds is free; the last one no pin holds is taken.
  std::size_t take_slot(std::uint64_t sequence) noexcept {
    const std::uint64_t kept = kernel_.blocks;
    if (sequence > kept) free_[free_count_++] = static_cast<std::uint16_t>(entry(sequence - kept) >> 2);
    written_.store(sequence, std::memory_order_seq_cst);
    const std::uint64_t pinned = pin_.load(std::memory_order_seq_cst);
    std::size_t i = free_count_;
    for (;;) {
      VORN_INVARIANT(i > 0, "a convolver slot no pin holds");
      --i;
      bool held = false;
      for (std::size_t lane = 0; lane < pin_partitions; ++lane) held = held || (pinned >> (16 * lane) & pin_lane) == free_[i];
      if (!held) break;
    }
    const std::size_t slot = free_[i];
    free_[i] = free_[--free_count_];
    return slot;
  }

  // Processing thread: block `sequence` is in `slot`; blocks before `first`
  // count as silent.
  void post(std::uint64_t sequence, std::size_t slot, std::array<bool, 2> sound, std::uint64_t first) noexcept {
    index_[sequence % slot_count_].store(
        static_cast<Entry>(slot << 2 | std::size_t{sound[1]} << 1 | std::size_t{sound[0]}), std::memory_order_release);
    first_.store(first, std::memory_order_relaxed);
    claim_.store(mark(sequence, 0), std::memory_order_seq_cst);
    thread_->signal();
  }

  TailBlock block(const float* slots, std::uint64_t sequence, std::uint64_t first) const noexcept {
    return {kernel_, slots, index_.get(), slot_count_, sequence, first};
  }

  // Processing thread: block `sequence`'s output, taken from the worker, with
  // what the worker did not finish computed here into acc and work. True when
  // the worker had finished it all.
  bool collect(const TailBlock& block, float* acc, float*& work, float* scratch) noexcept {
    claim_.store(mark(block.sequence, taken), std::memory_order_seq_cst);
    const std::uint64_t f = finished_.load(std::memory_order_acquire);
    const std::uint64_t done = f >> unit_bits == block.sequence ? f & unit_mask : 0;
    if (done > tail_units) {
      work = work_.data();
      return true;
    }
    for (std::size_t u = 0; u < tail_units; ++u) {
      if (u < done)
        block.copy(u, accumulator_.data(), acc);
      else
        block.sum(u, acc, Unpinned{});
    }
    block.finish(acc, block.content(), work, scratch);
    return false;
  }

  // Processing thread: the posted block may no longer be worked on.
  void drop(std::uint64_t sequence) noexcept { claim_.store(mark(sequence, taken), std::memory_order_seq_cst); }

  // While on, the worker takes no new blocks, and stops in the one it is
  // reading with its next slots pinned, as a worker that lost its core would.
  void hold(bool on) noexcept {
    hold_.store(on, std::memory_order_release);
    if (!on) thread_->signal();
  }

 private:
  Entry entry(std::uint64_t sequence) const noexcept {
    return index_[sequence % slot_count_].load(std::memory_order_relaxed);
  }

  // Worker: pins `count` slots, the oldest holding block `oldest`; true when
  // they may be read (their blocks are still kept).
  bool pin(const std::size_t* slot, std::size_t count, std::uint64_t oldest) noexcept {
    std::uint64_t v = no_pin;
    for (std::size_t lane = 0; lane < count; ++lane) {
      v = (v & ~(pin_lane << (16 * lane))) | std::uint64_t{slot[lane]} << (16 * lane);
    }
    pin_.store(v, std::memory_order_seq_cst);
    if (oldest + kernel_.blocks <= written_.load(std::memory_order_seq_cst)) return false;
    while (hold_.load(std::memory_order_acquire)) {
      if (stop_.load(std::memory_order_acquire)) return false;
      thread_->wait();
    }
    return true;
  }

  void run() noexcept {
    vorn_base::set_current_thread_name("vorn-convolver");
    bool watch = false;
    for (;;) {
      // A stop's signal may have been taken by a hold.
      if (stop_.load(std::memory_order_acquire)) return;
      // Watching a while before sleeping pays only where the next block comes
      // sooner than a wake-up would take; where the last one came later (at
      // real-time pace, or beside other work that runs between blocks), the
      // watch would only take the core from that work.
      const auto idle = std::chrono::steady_clock::now();
      if (watch)
        thread_->wait_watching();
      else
        thread_->wait();
      watch = std::chrono::steady_clock::now() - idle < std::chrono::nanoseconds(thread_->wake_up_ns());
      if (stop_.load(std::memory_order_acquire)) return;
      const std::uint64_t posted = claim_.load(std::memory_order_acquire);
      if ((posted & unit_mask) != 0) continue;
      const std::uint64_t sequence = posted >> unit_bits;
      const TailBlock block = this->block(st_.slots.data(), sequence, first_.load(std::memory_order_relaxed));
      const auto pinned = [this](const std::size_t* slot, std::size_t count, std::uint64_t oldest) {
        return pin(slot, count, oldest);
      };
      for (std::uint64_t u = 0; u <= tail_units; ++u) {
        std::uint64_t expected = mark(sequence, u);
        if (!claim_.compare_exchange_strong(expected, mark(sequence, u + 1), std::memory_order_seq_cst)) break;
        if (u < tail_units) {
          if (!block.sum(u, accumulator_.data(), pinned)) break;
        } else {
          block.finish(accumulator_.data(), block.content(), work_.data(), scratch_.data());
        }
        finished_.store(mark(sequence, u + 1), std::memory_order_release);
      }
      pin_.store(no_pin, std::memory_order_seq_cst);
    }
  }

  const std::size_t stage_;
  const Kernel& kernel_;
  const Stage& st_;
  std::size_t slot_count_ = 0;
  std::atomic<std::uint64_t> claim_{mark(0, taken)};
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<std::uint64_t> first_{1};
  // The last block posted, and the slots the worker reads or is about to.
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> pin_{no_pin};
  std::atomic<bool> hold_{false};
  std::atomic<bool> stop_{false};
  // Per block sequence modulo the slot count: its entry.
  std::unique_ptr<std::atomic<Entry>[]> index_;
  // The processing thread's: slots kept for no block.
  std::vector<std::uint16_t> free_;
  std::size_t free_count_ = 0;
  // The worker's own; the processing thread reads a unit's part of them once
  // `finished` counts it.
  std::vector<float> accumulator_, work_, scratch_;
  // The owner's thread and its wake-up: one signal per post (and per release
  // of a hold); the worker finds any signal for a block already taken stale,
  // and a held one goes back to sleep.
  std::unique_ptr<Worker> thread_;
  bool running_ = false;
};

// ---------------------------------------------------------------------------
// Impulse

Result<Impulse> Impulse::create(std::span<const float> left, std::optional<std::span<const float>> right,
                                bool normalise, double rate) {
  if (!(rate >= 8000.0 && rate <= 384000.0)) return std::unexpected(Error::InvalidParameter);
  if (left.empty() || left.size() > max_frames || !all_finite(left)) return std::unexpected(Error::InvalidParameter);
  if (right && (right->size() != left.size() || !all_finite(*right))) return std::unexpected(Error::InvalidParameter);

  Impulse impulse;
  if (!allocate(impulse.frames_, left.size())) return std::unexpected(Error::Capacity);
  const std::span<const float> r = right ? *right : left;
  for (std::size_t n = 0; n < left.size(); ++n) impulse.frames_[n] = {left[n], r[n]};
  impulse.channels_ = right ? 2 : 1;
  impulse.rate_ = static_cast<double>(static_cast<float>(rate));
  impulse.gain_ = 1.0f;
  if (normalise) {
    double e = 0.0;
    for (const float v : left) e += static_cast<double>(v) * v;
    if (right) {
      for (const float v : *right) e += static_cast<double>(v) * v;
    }
    const double rms = std::sqrt(e / (static_cast<double>(impulse.channels_) * static_cast<double>(left.size())));
    impulse.gain_ = static_cast<float>(std::pow(10.0, -2.9) * (44100.0 / impulse.rate_) / std::max(rms, 0.000125));
  }
  return impulse;
}

namespace {

// The room's two noise bands as its recipe writes them, frame by frame at
// 48 kHz: the bright part (the noise minus its smoothed self) and the band
// part (the smoothed noise minus its slower smoothing), zero before the
// pre-delay. One generator runs through the left channel and on into the right.
// Each frame holds its four values together (left bright, left band, right
// bright, right band), as the interpolation reads them.
struct RoomNoise {
  std::vector<double> lanes;
  std::size_t frames() const noexcept { return lanes.size() / 4; }
  const double* at(std::size_t n) const noexcept { return lanes.data() + 4 * n; }
};

bool room_noise(RoomNoise& out, std::size_t pre, std::size_t count) noexcept {
  if (!allocate(out.lanes, 4 * count)) return false;
  std::uint32_t s = 127;
  for (std::size_t c = 0; c < 2; ++c) {
    double m = 0.0, h = 0.0;
    for (std::size_t n = pre; n < count; ++n) {
      s = s * 1664525u + 1013904223u;
      const double noise = static_cast<double>(s) * (1.0 / 2147483648.0) - 1.0;
      m = m + (noise - m) * 0.19;
      h = h + (m - h) * 0.004;
      out.lanes[4 * n + 2 * c] = noise - m;
      out.lanes[4 * n + 2 * c + 1] = m - h;
    }
  }
  return true;
}

using vorn_base::FourDoubles;

// Positions interpolated together: their taps overlap almost wholly, so each
// frame of the bands is loaded once for all of them, and their sums form
// independent chains the processor overlaps.
constexpr std::size_t room_group = 4;

// The four sequences' values at each position of a group.
struct RoomSums {
  FourDoubles at[room_group];
};

// The four sequences' sums of `room_group` positions over the frames from
// `lanes` on: position g's weight for frame j at weights[g * stride + j], zero
// outside its own taps. Each sum takes its terms in frame order, one lane per
// sequence.
VORN_TARGET_CLONES void room_sums(const double* lanes, const double* weights, std::size_t stride, std::size_t width,
                                  RoomSums& out) noexcept {
  FourDoubles s[room_group]{};
  for (std::size_t j = 0; j < width; ++j) {
    FourDoubles v;
    std::memcpy(&v, lanes + 4 * j, sizeof v);
#pragma GCC unroll 4
    for (std::size_t g = 0; g < room_group; ++g) s[g] += v * weights[g * stride + j];
  }
  for (std::size_t g = 0; g < room_group; ++g) out.at[g] = s[g];
}

// `count` weights along one row of the table: value + slope × f, in order.
VORN_TARGET_CLONES void room_row(const double* value, const double* slope, double f, std::size_t count,
                                 double* out) noexcept {
  for (std::size_t j = 0; j < count; ++j) out[j] = value[j] + slope[j] * f;
}

// The same, written back to front (the taps before a position, whose
// distances grow toward the start).
VORN_TARGET_CLONES void room_row_reversed(const double* value, const double* slope, double f, std::size_t count,
                                          double* out) noexcept {
  for (std::size_t j = 0; j < count; ++j) out[count - 1 - j] = value[j] + slope[j] * f;
}

// Band-limited interpolation of the 48 kHz bands at another rate: a
// Blackman-windowed sinc, cut a little below the lower of the two Nyquist
// frequencies, read from a table with linear steps between its points. A tap
// at distance d weighs table[i] + (table[i + 1] − table[i]) · f, where i and f
// are the whole and fractional parts of d · 256.
//
// The room's positions lie far from the bands' start (at least 762 frames in,
// beyond twice the widest reach of the taps), so every distance k − at is
// exact: on each side of a position the table point steps by exactly 256 from
// tap to tap and the fraction f stays the same. The table is therefore held
// by rows of points 256 apart (point i at row i mod 256, column i / 256, with
// its step to the next point beside it), and one position's weights on a side
// are one stretch of a row, the very values the lookup per tap gives.
//
// Where the frame step is a multiple of 1/64 (96 kHz: 1/2, 8 kHz: 6), every
// position is exact and repeats its fraction every `period` frames, a whole
// number of source frames on: a group of positions then reads the same
// weights as the group `period` frames before it, one table kept per phase.
// Other steps (44.1 kHz: 160/147, rounded) move each period's positions by a
// rounding and keep to the rows.
class RoomResampler {
 public:
  bool prepare(double rate, const RoomNoise& noise) noexcept {
    noise_ = &noise;
    step_ = room_reference_rate / rate;
    cutoff_ = 0.95 * std::min(1.0, rate / room_reference_rate);
    half_ = 48.0 / cutoff_;
    const auto points = static_cast<std::size_t>(std::ceil(half_ * steps)) + 2;
    std::vector<double> table;
    if (!allocate(table, points)) return false;
    for (std::size_t i = 0; i < points; ++i) {
      const double d = static_cast<double>(i) / steps;
      if (d >= half_) break;
      const double x = std::numbers::pi * cutoff_ * d;
      const double sinc = i == 0 ? 1.0 : std::sin(x) / x;
      const double w = std::numbers::pi * d / half_;
      table[i] = cutoff_ * sinc * (0.42 + 0.5 * std::cos(w) + 0.08 * std::cos(2.0 * w));
    }
    columns_ = points / row_count + 1;
    if (!allocate(value_, row_count * columns_) || !allocate(slope_, row_count * columns_)) return false;
    for (std::size_t i = 0; i + 1 < points; ++i) {
      const std::size_t at = (i % row_count) * columns_ + i / row_count;
      value_[at] = table[i];
      slope_[at] = table[i + 1] - table[i];
    }
    // Each position's taps span under 2 · half frames; the group's spread
    // adds its positions' distance.
    stride_ = static_cast<std::size_t>(2.0 * half_ + static_cast<double>(room_group) * step_) + 4;
    if (!allocate(weights_, room_group * stride_)) return false;
    for (std::size_t p = 1; p <= max_period; p *= 2) {
      const double frames = step_ * static_cast<double>(p);
      if (frames == std::floor(frames)) {
        period_ = p;
        period_frames_ = static_cast<std::size_t>(frames);
        break;
      }
    }
    return period_ == 0 ||
           (allocate(phases_, period_) && allocate(phase_weights_, period_ * room_group * stride_));
  }

  // The four sequences (two bands, two channels) at the frames n0 .. n0 +
  // used − 1 of the room, each the sum over its taps in frame order.
  RoomSums group(std::size_t n0, std::size_t used) noexcept {
    Phase* phase = period_ != 0 && used == room_group ? &phases_[n0 % period_] : nullptr;
    RoomSums sums{};
    double* kept = phase ? phase_weights_.data() + (n0 % period_) * room_group * stride_ : nullptr;
    if (phase && phase->ready) {
      const std::size_t low = phase->low + (n0 - phase->n0) / period_ * period_frames_;
      if (low + phase->width <= noise_->frames()) {
        room_sums(noise_->at(low), kept, stride_, phase->width, sums);
        return sums;
      }
    }
    std::array<double, room_group> at{};
    for (std::size_t g = 0; g < used; ++g) at[g] = static_cast<double>(n0 + g) * step_;
    const auto [low, width, whole] = weigh(at, used);
    if (width == 0) return sums;
    room_sums(noise_->at(low), weights_.data(), stride_, width, sums);
    // Only a group whose taps all lie inside the bands stands for its phase.
    if (phase && !phase->ready && whole) {
      std::copy(weights_.begin(), weights_.end(), kept);
      *phase = {true, n0, low, width};
    }
    return sums;
  }

  struct Layout {
    std::size_t low, width;
    bool whole;  // no position's taps cut short by the bands' end
  };

  // The weights of source positions `at[0 .. used)` into `weights_`, position
  // g's for frame low + j at g · stride + j.
  Layout weigh(const std::array<double, room_group>& at, std::size_t used) noexcept {
    std::array<Taps, room_group> taps{};
    std::size_t low = noise_->frames(), high = 0;
    bool whole = true;
    for (std::size_t g = 0; g < used; ++g) {
      taps[g] = taps_of(at[g]);
      low = std::min(low, taps[g].first);
      high = std::max(high, taps[g].end);
      whole = whole && !taps[g].cut;
    }
    if (high <= low) return {low, 0, whole};
    VORN_INVARIANT(high - low <= stride_, "a group's taps outgrow the room's weights");
    // A position's weights outside its own taps are zero: its sum starts at
    // +0, stays +0 over zero terms (+0 plus ±0 is +0) and is never −0
    // after, so those terms leave every bit of it as its own taps give it.
    std::fill(weights_.begin(), weights_.end(), 0.0);
    for (std::size_t g = 0; g < used; ++g) {
      const Taps& t = taps[g];
      double* w = weights_.data() + g * stride_;
      if (t.centre < t.end) row(static_cast<double>(t.centre) - at[g], t.end - t.centre, false, w + (t.centre - low));
      if (t.first < t.centre) {
        row(at[g] - static_cast<double>(t.centre - 1), t.centre - t.first, true, w + (t.first - low));
      }
    }
    return {low, high - low, whole};
  }

 private:
  static constexpr double steps = 256.0;
  static constexpr std::size_t row_count = 256;
  static constexpr std::size_t max_period = 64;

  // The group that first stood for a phase: its first frame, and the span
  // of the bands it read.
  struct Phase {
    bool ready = false;
    std::size_t n0 = 0, low = 0, width = 0;
  };

  // The frames a position reads, [first, end): those whose distance from it
  // is under `half`; `centre` is the first at or after it.
  struct Taps {
    std::size_t first = 0, centre = 0, end = 0;
    bool cut = false;
  };

  Taps taps_of(double at) const noexcept {
    VORN_INVARIANT(at >= 2.0 * half_, "a room position lies within the taps' reach of the bands' start");
    const auto within = [&](std::size_t k) { return std::abs(static_cast<double>(k) - at) < half_; };
    Taps t;
    t.centre = static_cast<std::size_t>(std::ceil(at));
    t.first = static_cast<std::size_t>(std::ceil(at - half_));
    while (!within(t.first)) ++t.first;
    std::size_t last = std::max(t.centre, static_cast<std::size_t>(std::floor(at + half_)));
    while (last > t.centre && !within(last)) --last;
    while (within(last + 1)) ++last;
    const std::size_t end = within(last) ? last + 1 : last;
    t.end = std::min(end, noise_->frames());
    t.cut = end > t.end;
    t.centre = std::min(t.centre, t.end);
    return t;
  }

  // `count` weights from the tap at distance `nearest` outward, written in
  // frame order from `out` on (back to front for the taps before a position).
  void row(double nearest, std::size_t count, bool reversed, double* out) const noexcept {
    const double x = nearest * steps;
    const auto i = static_cast<std::size_t>(x);
    const double f = x - static_cast<double>(i);
    const std::size_t at = (i % row_count) * columns_ + i / row_count;
    VORN_INVARIANT(i / row_count + count <= columns_, "a room tap lies past the table");
    if (reversed) {
      room_row_reversed(value_.data() + at, slope_.data() + at, f, count, out);
    } else {
      room_row(value_.data() + at, slope_.data() + at, f, count, out);
    }
  }

  const RoomNoise* noise_ = nullptr;
  double step_ = 1.0;
  double cutoff_ = 1.0;
  double half_ = 48.0;
  std::size_t columns_ = 0, stride_ = 0;
  std::vector<double> value_, slope_, weights_;
  // With a period: its length in room frames and in band frames, and per
  // phase its group and weights.
  std::size_t period_ = 0, period_frames_ = 0;
  std::vector<Phase> phases_;
  std::vector<double> phase_weights_;
};

}  // namespace

Result<Impulse> Impulse::room(bool normalise, double rate) {
  // The room is built at the single-precision rate, so that is what is
  // checked (a rate far outside has no float to round to and is refused first).
  if (!(rate > 4000.0 && rate < 768000.0)) return std::unexpected(Error::InvalidParameter);
  const double r = static_cast<double>(static_cast<float>(rate));
  if (!(r >= 8000.0 && r <= 384000.0)) return std::unexpected(Error::InvalidParameter);
  const std::size_t pre = vorn_base::to_usize(std::floor(0.016 * r));
  const std::size_t count = vorn_base::to_usize(std::floor(2.4 * r));

  // The recipe's noise is written frame by frame at 48 kHz. Drawn afresh at
  // another rate it would be another noise, whose response at any one pitch
  // lies several dB from the 48 kHz room's (a held tone then rings louder or
  // softer by the export's rate). So every rate hears the same noise: the
  // 48 kHz bands, interpolated at this rate's frames, then shaped by the same
  // envelopes in seconds. Each sample scales by 48000 / R so that the
  // response keeps its transfer function (a response sampled R / 48000 times
  // as densely sums that many more taps). At 48 kHz the bands are taken as
  // they are and the room is the recipe to the bit.
  const bool reference = r == room_reference_rate;
  RoomNoise source;
  const std::size_t source_pre = vorn_base::to_usize(std::floor(0.016 * room_reference_rate));
  const std::size_t source_count = vorn_base::to_usize(std::floor(2.4 * room_reference_rate));
  if (!room_noise(source, source_pre, source_count)) return std::unexpected(Error::Capacity);
  RoomResampler resampler;
  if (!reference && !resampler.prepare(r, source)) return std::unexpected(Error::Capacity);
  const double level = reference ? 1.0 : room_reference_rate / r;

  std::array<std::vector<float>, 2> channel;
  if (!allocate(channel[0], count) || !allocate(channel[1], count)) return std::unexpected(Error::Capacity);
  for (std::size_t n0 = pre; n0 < count; n0 += room_group) {
    const std::size_t used = std::min(room_group, count - n0);
    RoomSums bands{};
    if (reference) {
      for (std::size_t g = 0; g < used; ++g) std::memcpy(&bands.at[g], source.at(n0 + g), sizeof bands.at[g]);
    } else {
      bands = resampler.group(n0, used);
    }
    for (std::size_t g = 0; g < used; ++g) {
      const std::size_t n = n0 + g;
      const double t = static_cast<double>(n) / r - 0.016;
      const double fade = std::min(t / 0.03, 1.0), bright = std::exp(-7.0 * t), band = std::exp(-3.6 * t);
      for (std::size_t c = 0; c < 2; ++c) {
        const FourDoubles& b = bands.at[g];
        channel[c][n] = static_cast<float>(fade * (b[2 * c] * 0.15 * bright + b[2 * c + 1] * band) * level);
      }
    }
  }
  for (std::size_t c = 0; c < 2; ++c) {
    // A reflection is one frame whatever the rate, and passes its level
    // through unchanged: it takes no rate factor.
    const double offset = c == 0 ? 0.0 : 0.003;
    constexpr std::array<std::array<double, 2>, 4> reflections{{{0.027, 0.12}, {0.041, 0.06}, {0.067, 0.04}, {0.093, 0.03}}};
    for (const auto& [at, gain] : reflections) {
      const std::size_t n = vorn_base::to_usize(std::floor((offset + at) * r));
      if (n < count) channel[c][n] = static_cast<float>(static_cast<double>(channel[c][n]) + gain);
    }
  }
  if (!normalise || reference) return create(channel[0], std::span<const float>(channel[1]), normalise, r);
  // Normalised by its own rms, the room would count noise the 48 kHz room
  // does not have (above 24 kHz) or lacks: it takes the 48 kHz room's gain,
  // which its samples already match. That gain is a constant of the recipe,
  // so it is measured once (a build of the 48 kHz room costs as much again
  // as the rest) and kept; builds racing to measure it store the same value.
  static std::atomic<float> reference_gain{0.0f};
  float gain = reference_gain.load(std::memory_order_relaxed);
  if (gain == 0.0f) {
    auto measure = room(true, room_reference_rate);
    if (!measure) return std::unexpected(measure.error());
    gain = measure->gain_;
    reference_gain.store(gain, std::memory_order_relaxed);
  }
  auto impulse = create(channel[0], std::span<const float>(channel[1]), false, r);
  if (impulse) impulse->gain_ = gain;
  return impulse;
}

// ---------------------------------------------------------------------------
// Prepared

const Impulse& Prepared::impulse() const noexcept {
  static const Impulse none;
  return body_ ? body_->impulse : none;
}

Result<Prepared> Prepared::create(Impulse impulse) {
  Prepared prepared;
  std::shared_ptr<Body> body;
  try {
    body = std::make_shared<Body>();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::Capacity);
  }
  const std::span<const Frame> frames = impulse.frames();
  const std::size_t count = frames.size();
  const float gain = impulse.gain();

  const std::size_t head_length = std::min(count, head_frames);
  if (!allocate(prepared.head_, head_length)) return std::unexpected(Error::Capacity);
  for (std::size_t i = 0; i < head_length; ++i) {
    prepared.head_[i] = {frames[i][0] * gain, frames[i][1] * gain};
    prepared.head_left_ = prepared.head_left_ || prepared.head_[i][0] != 0.0f;
    prepared.head_right_ = prepared.head_right_ || prepared.head_[i][1] != 0.0f;
  }
  std::uint64_t tail = head_length - 1;
  std::size_t reach = 0;

  try {
    body->groups.reserve(layouts.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::Capacity);
  }
  std::vector<float> zr, zi, scratch;
  for (const Layout& layout : layouts) {
    const std::size_t start = layout.start, block = layout.block;
    if (start >= count) break;
    const std::size_t blocks = std::min(layout.max_blocks, (count - start + block - 1) / block);
    const std::size_t end = std::min(start + blocks * block, count);
    const bool silent = std::all_of(frames.begin() + static_cast<std::ptrdiff_t>(start),
                                    frames.begin() + static_cast<std::ptrdiff_t>(end),
                                    [](const Frame& f) { return f[0] == 0.0f && f[1] == 0.0f; });
    if (silent) continue;

    const std::size_t size = 2 * block, bins = block + 1;
    auto plan = fft::Plan::create(size);
    if (!plan) return std::unexpected(plan.error());
    Kernel kernel{block, start, blocks, {}, {}, std::move(*plan)};
    if (!allocate(kernel.spectra, blocks * 4 * bins) || !allocate(kernel.nonzero, blocks * 2) ||
        !allocate(zr, size) || !allocate(zi, size) || !allocate(scratch, kernel.plan.scratch_size())) {
      return std::unexpected(Error::Capacity);
    }
    const float scale = 1.0f / static_cast<float>(4 * size);
    for (std::size_t b = 0; b < blocks; ++b) {
      std::fill(zr.begin(), zr.end(), 0.0f);
      std::fill(zi.begin(), zi.end(), 0.0f);
      const std::size_t from = start + b * block;
      const std::size_t to = std::min(from + block, count);
      for (std::size_t n = from; n < to; ++n) {
        zr[n - from] = frames[n][0] * gain;
        zi[n - from] = frames[n][1] * gain;
      }
      kernel.nonzero[2 * b] = std::any_of(zr.begin(), zr.end(), [](float v) { return v != 0.0f; });
      kernel.nonzero[2 * b + 1] = std::any_of(zi.begin(), zi.end(), [](float v) { return v != 0.0f; });
      kernel.plan.forward(zr.data(), zi.data(), scratch.data());
      float* left = kernel.spectra.data() + (2 * b) * 2 * bins;
      float* right = left + 2 * bins;
      split(zr.data(), zi.data(), block, left, left + bins, right, right + bins);
      for (std::size_t i = 0; i < 4 * bins; ++i) left[i] *= scale;
      if (!all_finite(std::span<const float>(left, 4 * bins))) return std::unexpected(Error::InvalidParameter);
    }
    tail = std::max<std::uint64_t>(tail, start + block * (blocks + 1) - 1);
    reach = std::max(reach, start + size);
    try {
      body->groups.push_back(std::move(kernel));
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::Capacity);
    }
  }
  prepared.ring_length_ = reach == 0 ? 1 : std::bit_floor(reach) << 1;
  prepared.tail_ = tail;
  body->impulse = std::move(impulse);
  prepared.body_ = std::move(body);
  return prepared;
}

Result<Prepared> Prepared::copy() const {
  try {
    return Prepared(*this);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::Capacity);
  }
}

// ---------------------------------------------------------------------------
// Convolver

Result<Convolver> Convolver::create(Prepared prepared, Workers* workers) {
  Convolver cv;
  cv.prepared_ = std::move(prepared);
  const Prepared& p = cv.prepared_;
  try {
    cv.stages_.resize(p.groups().size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::Capacity);
  }
  std::size_t worker_stage = p.groups().size();
  for (std::size_t i = 0; i < p.groups().size(); ++i) {
    const Kernel& g = p.groups()[i];
    Stage& st = cv.stages_[i];
    // Short groups finish at their block's end; the long one spreads its
    // partitions evenly over the 128-frame steps of its block.
    st.share = g.start < 2 * g.block ? g.blocks : (g.blocks + g.block / step_frames - 1) / (g.block / step_frames);
    st.due = (g.blocks + st.share - 1) / st.share - 1;
    const bool worker = workers != nullptr && st.due > 0;
    if (worker) worker_stage = i;
    const std::size_t slots = worker ? g.blocks + spare_slots : g.blocks;
    if (!allocate(st.slots, slots * 4 * g.bins()) || !allocate(st.slot_nonzero, 2 * slots) ||
        !allocate(st.accumulator, 4 * g.bins()) || !allocate(st.work, 4 * g.block) ||
        !allocate(st.scratch, g.plan.scratch_size())) {
      return std::unexpected(Error::Capacity);
    }
  }
  for (const Kernel& g : p.groups()) cv.input_length_ = std::max(cv.input_length_, g.block);
  const std::size_t hl = p.head_length();
  if (!allocate(cv.head_taps_, 2 * hl) || !allocate(cv.history_, 4 * head_frames) ||
      !allocate(cv.ring_, 2 * p.ring_length()) || !allocate(cv.input_, 2 * cv.input_length_)) {
    return std::unexpected(Error::Capacity);
  }
  for (std::size_t j = 0; j < hl; ++j) {
    cv.head_taps_[2 * j] = p.head()[hl - 1 - j][0];
    cv.head_taps_[2 * j + 1] = p.head()[hl - 1 - j][1];
  }
  cv.head_on_ = p.head_left() || p.head_right();
  if (worker_stage < p.groups().size()) {
    // The worker reads the kernel and the stage's slots through their heap
    // storage, which stays put when the convolver moves.
    const Kernel& g = p.groups()[worker_stage];
    if (auto thread = workers->make()) {
      auto worker = std::unique_ptr<TailWorker>(
          new (std::nothrow) TailWorker(worker_stage, g, cv.stages_[worker_stage], std::move(thread)));
      if (worker && worker->start(g.blocks + spare_slots)) cv.worker_ = std::move(worker);
    }
  }
  return cv;
}

Convolver::Convolver(Convolver&&) noexcept = default;
Convolver& Convolver::operator=(Convolver&&) noexcept = default;
Convolver::~Convolver() { worker_.reset(); }

void Convolver::hold_worker(bool hold) noexcept {
  if (worker_) worker_->hold(hold);
}

void Convolver::reset() noexcept {
  std::fill(history_.begin(), history_.end(), 0.0);
  std::fill(ring_.begin(), ring_.end(), 0.0f);
  std::fill(input_.begin(), input_.end(), 0.0f);
  last_sound_ = {};
  counter_ = 0;
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    Stage& st = stages_[i];
    st.current = 0;
    st.last = 0;
    st.progress = 0;
    st.output = 0;
    st.steps = 0;
    st.active = false;
    st.content = {};
    // The worker may still read its slots; blocks before the reset are
    // skipped by their sequence number instead.
    if (!worker_ || worker_->stage() != i) std::fill(st.slot_nonzero.begin(), st.slot_nonzero.end(), std::uint8_t{0});
  }
  if (worker_) {
    worker_->drop(sequence_);
    first_block_ = sequence_ + 1;
  }
}

Frame Convolver::process(Frame x) noexcept {
  const std::size_t w = static_cast<std::size_t>(counter_ % head_frames);
  double* h = history_.data();
  h[2 * w] = h[2 * (w + head_frames)] = x[0];
  h[2 * w + 1] = h[2 * (w + head_frames) + 1] = x[1];
  const std::size_t in = static_cast<std::size_t>(counter_ & (input_length_ - 1));
  input_[in] = x[0];
  input_[input_length_ + in] = x[1];
  if (x[0] != 0.0f) last_sound_[0] = counter_ + 1;
  if (x[1] != 0.0f) last_sound_[1] = counter_ + 1;

  double yl = 0.0, yr = 0.0;
  if (head_on_) {
    const std::size_t hl = prepared_.head_length();
    const Pair y = head_dot(head_taps_.data(), h + 2 * (w + head_frames + 1 - hl), 2 * hl);
    if (prepared_.head_left()) yl = y.left;
    if (prepared_.head_right()) yr = y.right;
  }

  const std::size_t size = prepared_.ring_length();
  const std::size_t at = static_cast<std::size_t>(counter_ & (size - 1));
  const float ol = ring_[at], orr = ring_[size + at];
  ring_[at] = 0.0f;
  ring_[size + at] = 0.0f;

  // Every block of every group ends on a step, so the groups only run there.
  if (counter_ % step_frames == step_frames - 1) {
    for (std::size_t i = 0; i < stages_.size(); ++i) {
      if (worker_ && worker_->stage() == i)
        run_tail(i);
      else
        run_stage(i);
    }
  }

  ++counter_;
  return {static_cast<float>(yl + ol), static_cast<float>(yr + orr)};
}

void Convolver::run_stage(std::size_t index) noexcept {
  Stage& st = stages_[index];
  const Kernel& g = prepared_.groups()[index];
  const std::size_t block = g.block, bins = g.bins();

  if ((counter_ + 1) % block == 0) {
    const std::size_t slot = st.current;
    transform_block(st, g, slot);
    std::fill(st.accumulator.begin(), st.accumulator.end(), 0.0f);
    st.last = slot;
    st.progress = 0;
    st.output = counter_ + g.start - block + 1;
    st.active = true;
    st.content = {false, false};
    st.current = (slot + 1) % g.blocks;
  }

  if (!st.active) return;
  const std::size_t end = std::min(st.progress + st.share, g.blocks);
  for (std::size_t c = 0; c < 2; ++c) {
    Gather gather(st.accumulator.data() + 2 * c * bins, bins, bins);
    for (std::size_t k = st.progress; k < end; ++k) {
      const std::size_t slot = (st.last + g.blocks - k) % g.blocks;
      if (!st.slot_nonzero[2 * slot + c] || !g.nonzero[2 * k + c]) continue;
      gather.add(st.slots.data() + (slot * 4 + 2 * c) * bins, g.spectrum(k, c));
      st.content[c] = true;
    }
    gather.flush();
  }
  st.progress = end;
  if (st.progress == g.blocks) finish_stage(index);
}

// The block that ends at this frame, transformed into `slot` (when either
// channel sounds).
void Convolver::transform_block(Stage& st, const Kernel& g, std::size_t slot) noexcept {
  const std::size_t block = g.block, bins = g.bins();
  // The block is frames counter_ + 1 - block ... counter_, contiguous in the
  // input ring (its length is a multiple of every block size).
  const std::uint64_t first = counter_ + 1 - block;
  const std::array<bool, 2> sound = {last_sound_[0] > first, last_sound_[1] > first};
  st.slot_nonzero[2 * slot] = sound[0];
  st.slot_nonzero[2 * slot + 1] = sound[1];
  if (!sound[0] && !sound[1]) return;
  const std::size_t from = static_cast<std::size_t>(first & (input_length_ - 1));
  float* zr = st.work.data();
  float* zi = zr + 2 * block;
  std::memcpy(zr, input_.data() + from, block * sizeof(float));
  std::memset(zr + block, 0, block * sizeof(float));
  std::memcpy(zi, input_.data() + input_length_ + from, block * sizeof(float));
  std::memset(zi + block, 0, block * sizeof(float));
  g.plan.forward(zr, zi, st.scratch.data());
  float* out = st.slots.data() + slot * 4 * bins;
  split(zr, zi, block, out, out + bins, out + 2 * bins, out + 3 * bins);
}

// The long group with a worker: its block is posted when it ends and its
// output added `due` steps later, where the spread work would have finished.
void Convolver::run_tail(std::size_t index) noexcept {
  Stage& st = stages_[index];
  const Kernel& g = prepared_.groups()[index];
  TailWorker& worker = *worker_;
  if ((counter_ + 1) % g.block == 0) {
    const std::uint64_t sequence = ++sequence_;
    const std::size_t slot = worker.take_slot(sequence);
    transform_block(st, g, slot);
    st.output = counter_ + g.start - g.block + 1;
    st.steps = 0;
    st.active = true;
    worker.post(sequence, slot, {st.slot_nonzero[2 * slot] != 0, st.slot_nonzero[2 * slot + 1] != 0}, first_block_);
    return;
  }
  if (!st.active || ++st.steps < st.due) return;
  st.active = false;
  const TailBlock block = worker.block(st.slots.data(), sequence_, first_block_);
  const std::array<bool, 2> content = block.content();
  float* out = st.work.data();
  if (!worker.collect(block, st.accumulator.data(), out, st.scratch.data())) ++late_blocks_;
  const std::size_t ring = prepared_.ring_length(), size = 2 * g.block;
  const std::size_t pos = static_cast<std::size_t>(st.output & (ring - 1));
  if (content[0]) overlap_add(ring_.data(), ring, pos, out, size);
  if (content[1]) overlap_add(ring_.data() + ring, ring, pos, out + size, size);
}

void Convolver::finish_stage(std::size_t index) noexcept {
  Stage& st = stages_[index];
  const Kernel& g = prepared_.groups()[index];
  st.active = false;
  if (!st.content[0] && !st.content[1]) return;
  const std::size_t block = g.block, bins = g.bins(), size = 2 * block;
  float* zr = st.work.data();
  float* zi = zr + size;
  const float* acc = st.accumulator.data();
  join(acc, acc + bins, acc + 2 * bins, acc + 3 * bins, block, zr, zi);
  g.plan.inverse(zr, zi, st.scratch.data());
  const std::size_t ring = prepared_.ring_length();
  const std::size_t pos = static_cast<std::size_t>(st.output & (ring - 1));
  if (st.content[0]) overlap_add(ring_.data(), ring, pos, zr, size);
  if (st.content[1]) overlap_add(ring_.data() + ring, ring, pos, zi, size);
}

}  // namespace vorn_dsp::convolver
