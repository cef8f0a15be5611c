/*
 * Turns each device buffer into stereo float frames in chunks of at most 256 and hands them to the
 * take writer through one ring and to the monitor through another, keeping peaks, clip onsets and
 * loss counts in a shared block. The `process_at` overloads all forward to one template,
 * `process`, which leaves the sample work to `convert_frames`. `serve` has to run before a new
 * stream's first buffer, because block times are derived from its rate. The rest moves the
 * processor between owners: `lend` makes a one-place ring, the lease's destructor pushes the
 * processor into it and `reclaim_within` polls for it.
 */
#include "native-audio/src/audio_input/capture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>

namespace vorn_native_audio::audio_input::capture {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// An infinity let through would become the peak and count as clipping, so it turns into silence
// here.
inline float convert(float v) noexcept {
  // Exponent all ones: infinite or NaN. A bit test, so the loops vectorise.
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return (bits & 0x7f80'0000U) == 0x7f80'0000U ? 0.0f : v;
}
// The lowest 32-bit value gives exactly -1.0; the highest rounds up to 1.0 in the cast, because a
// float keeps 24 bits of precision.
inline float convert(std::int32_t v) noexcept { return static_cast<float>(v) * 0x1p-31f; }
inline float convert(std::int16_t v) noexcept { return static_cast<float>(v) * 0x1p-15f; }
// Unsigned samples are centred on 32768: that value becomes 0.0 and 0 becomes -1.0. The
// subtraction is signed so that the lower half can go negative.
inline float convert(std::uint16_t v) noexcept {
  return static_cast<float>(static_cast<std::int32_t>(v) - 32'768) * 0x1p-15f;
}

// An atomic maximum. A failed exchange reloads `seen`, so the loop ends either with `value` stored
// or with something at least as large already there. A plain store could overwrite a larger value
// written in between.
template <class T>
void raise_to(std::atomic<T>& cell, T value) noexcept {
  T seen = cell.load(std::memory_order_relaxed);
  while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Two frames per SSE register, from `in` to `dst` and, when `Both`, also to
// `also`: non-finite samples to 0, magnitudes to the peaks. Returns the
// samples done.
template <bool Both>
std::size_t convert_stereo(const float* in, float* dst, float* also, std::size_t samples, float& left,
                           float& right) noexcept {
  using Lanes = float __attribute__((vector_size(16)));
  using Mask = std::int32_t __attribute__((vector_size(16)));
  Lanes peak = {left, right, left, right};
  std::size_t k = 0;
  for (; k + 4 <= samples; k += 4) {
    Lanes v;
    std::memcpy(&v, in + k, sizeof v);
    const Mask bits = reinterpret_cast<Mask>(v);
    // The comparison sets all bits of a lane that holds an infinity or NaN, so masking with its
    // complement yields 0.0 without a branch.
    const Mask special = (bits & 0x7f80'0000) == 0x7f80'0000;
    v = reinterpret_cast<Lanes>(bits & ~special);
    std::memcpy(dst + k, &v, sizeof v);
    if constexpr (Both) std::memcpy(also + k, &v, sizeof v);
    // Clearing the sign bit gives the absolute value of all four lanes at once.
    const Lanes magnitude = reinterpret_cast<Lanes>(reinterpret_cast<Mask>(v) & 0x7fff'ffff);
    peak = peak > magnitude ? peak : magnitude;
  }
  left = std::max(peak[0], peak[2]);
  right = std::max(peak[1], peak[3]);
  return k;
}

// Converts `count` frames of `channels` interleaved samples, keeping channels
// `first` and `second`, into `out` and, when not null, `also` (the monitor
// ring's places, filled in the same pass rather than copied after), and
// raises the two peaks to the largest magnitudes converted. The common
// layouts take one pass in eight lanes (alternating left and right) that the
// compiler vectorises.
template <class Sample>
void convert_frames(const Sample* in, std::size_t channels, std::size_t first, std::size_t second,
                    vorn_base::Frame* out, vorn_base::Frame* also, std::size_t count, float& left,
                    float& right) noexcept {
  // Seeding the lanes with the caller's peaks lets a second call for the same chunk, after a
  // channel switch, extend the first call's result instead of replacing it.
  float lanes[8] = {left, right, left, right, left, right, left, right};
  float* dst = &out[0].left;
  std::size_t k = 0;
  if constexpr (std::is_same_v<Sample, float>) {
    if (channels == 2 && first == 0 && second == 1) {
      k = also != nullptr ? convert_stereo<true>(in, dst, &also[0].left, 2 * count, lanes[0], lanes[1])
                          : convert_stereo<false>(in, dst, nullptr, 2 * count, lanes[0], lanes[1]);
    }
  }
  // Remembers how far the register pass got, since that part of `also` is already filled. For 5
  // float stereo frames it does 8 of the 10 samples, the tail loop below does the last 2, and the
  // copy at the end moves just those 2. For integer samples and other layouts it is 0 and
  // everything is copied.
  const std::size_t vectored = k;
  if (channels == 2 && first == 0 && second == 1) {
    for (; k + 8 <= 2 * count; k += 8) {
      for (std::size_t j = 0; j < 8; ++j) {
        const float v = convert(in[k + j]);
        dst[k + j] = v;
        lanes[j] = std::max(lanes[j], std::fabs(v));
      }
    }
    for (; k < 2 * count; ++k) {
      const float v = convert(in[k]);
      dst[k] = v;
      lanes[k % 2] = std::max(lanes[k % 2], std::fabs(v));
    }
  } else {
    for (std::size_t f = 0; f < count; ++f) {
      // A mono buffer has one sample per frame, which goes to both sides; otherwise the chosen
      // pair is picked out of each interleaved frame.
      const Sample* frame = in + (channels == 1 ? f : f * channels);
      const float l = convert(frame[channels == 1 ? 0 : first]);
      const float r = channels == 1 ? l : convert(frame[second]);
      out[f] = {l, r};
      lanes[0] = std::max(lanes[0], std::fabs(l));
      lanes[1] = std::max(lanes[1], std::fabs(r));
    }
  }
  if (also != nullptr && vectored < 2 * count) {
    std::memcpy(&also[0].left + vectored, dst + vectored, (2 * count - vectored) * sizeof(float));
  }
  left = std::max(std::max(lanes[0], lanes[2]), std::max(lanes[4], lanes[6]));
  right = std::max(std::max(lanes[1], lanes[3]), std::max(lanes[5], lanes[7]));
}

// The frame of the buffer at which a pending switch lands: frames from the
// buffer's capture instant to the switch instant, or 0 when it is already past.
std::uint64_t switch_frame(std::uint64_t switch_ns, std::uint64_t capture_ns,
                           std::uint32_t rate) noexcept {
  // For example, a switch 1,000,000 ns ahead at 48,000 Hz lands 48 frames into the buffer. The
  // subtraction is guarded because an instant already past would wrap around to a huge distance.
  const std::uint64_t ahead = switch_ns > capture_ns ? switch_ns - capture_ns : 0;
  const double m = std::round(static_cast<double>(ahead) * static_cast<double>(rate) / 1e9);
  if (!(m > 0.0)) return 0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such distances are
  // capped, which puts them beyond the end of the buffer.
  if (m >= 18446744073709551616.0) return u64_max;
  return static_cast<std::uint64_t>(m);
}

}  // namespace

InputProcessor::InputProcessor(ring::Producer<Block> blocks, ring::Producer<vorn_base::Frame> monitor,
                               std::shared_ptr<InputShared> shared) noexcept
    : blocks_(std::move(blocks)), monitor_(std::move(monitor)), shared_(std::move(shared)) {}

// `position_` is left alone, so positions run on from one stream to the next and the epoch tells
// the streams apart. Clearing `clipping_` lets a clip at the very start of the new stream count as
// an onset even if the old one ended while clipping.
void InputProcessor::serve(std::uint32_t sample_rate, std::uint32_t epoch) noexcept {
  sample_rate_ = sample_rate;
  epoch_ = epoch;
  clipping_ = false;
}

template <class Sample>
void InputProcessor::process(std::span<const Sample> samples, std::size_t channels,
                             std::uint64_t capture_ns, std::uint64_t now_ns) noexcept {
  InputShared& s = *shared_;
  // The zero test has to come first, as it guards the remainder. A refused buffer is counted but
  // does not advance the position or touch the rings.
  if (channels == 0 || samples.size() % channels != 0) {
    s.bad_buffers.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::size_t frames = samples.size() / channels;
  if (frames == 0) return;
  const auto frames32 = static_cast<std::uint32_t>(std::min<std::size_t>(frames, u32_max));
  raise_to(s.max_callback_frames, frames32);
  // Stored before the position moves, so the stamp pairs the capture instant with the buffer's
  // first frame.
  s.stamp.store({position_, capture_ns, sample_rate_, frames32, now_ns});

  // Blocks also flow while a requested start is still unhandled, so the frames that arrive before
  // the take writer raises `recording` are already in the ring for it.
  const bool record = s.recording.load(std::memory_order_relaxed) ||
                      s.starts_requested.load(std::memory_order_acquire) >
                          s.starts_handled.load(std::memory_order_acquire);
  const bool monitor = s.monitoring.load(std::memory_order_relaxed);
  std::size_t channel = s.channel.load(std::memory_order_relaxed);
  // The channel is read with acquire before the switch time, so a host that stores the time first
  // and then releases the channel is seen with both. -1 means that no switch is pending.
  const std::int32_t pending = s.next_channel.load(std::memory_order_acquire);
  const std::uint32_t rate = std::max<std::uint32_t>(sample_rate_, 1);
  const std::uint64_t switch_at =
      pending == -1 ? u64_max
                    : switch_frame(s.switch_ns.load(std::memory_order_relaxed), capture_ns, rate);
  const bool switching = pending != -1;

  // A channel the device does not have falls back to 0, and a last channel without a neighbour is
  // used for both sides. With 4 channels, 1 gives the pair 1 and 2, while 3 gives 3 twice.
  auto pair_of = [channels](std::size_t ch, std::size_t& first, std::size_t& second) {
    first = ch < channels ? ch : 0;
    second = first + 1 < channels ? first + 1 : first;
  };
  std::size_t first = 0;
  std::size_t second = 0;
  pair_of(channel, first, second);

  float peak_left = 0.0f;
  float peak_right = 0.0f;
  bool overflow = false;
  std::uint64_t onsets = 0;
  std::uint64_t last_onset = 0;

  // A buffer of 600 frames becomes chunks of 256, 256 and 88.
  for (std::size_t start = 0, chunk = 0; start < frames; start += block_frames, ++chunk) {
    const std::size_t len = std::min(block_frames, frames - start);
    // A recorded chunk is converted straight into its place in the record
    // ring, saving a whole-block copy; the scratch block takes it otherwise.
    const std::span<Block> place = record ? blocks_.next_places(1) : std::span<Block>();
    // With no recording, or with a full record ring, the scratch block still receives the chunk,
    // because the clip scan and the monitor fallback below read from it.
    Block& block = place.empty() ? block_ : place.front();
    block.position = position_;
    std::uint64_t offset = 0;
    std::uint64_t time = u64_max;
    // The offset is computed from the chunk number rather than summed up, so rounding does not
    // build up. Chunk 3 at 48,000 Hz starts 768 frames in, which is 16,000,000 ns. On overflow the
    // time stays at the maximum.
    if (!__builtin_mul_overflow(static_cast<std::uint64_t>(chunk), block_frames * 1'000'000'000ULL,
                                &offset)) {
      offset /= rate;
      if (__builtin_add_overflow(capture_ns, offset, &time)) time = u64_max;
    }
    block.time = time;
    block.epoch = epoch_;
    block.len = static_cast<std::uint16_t>(len);

    // A switch inside this chunk splits its conversion in two.
    std::size_t split = len;
    // A switch that lies beyond this buffer matches no chunk and stays pending; its distance is
    // worked out again from the next buffer's capture time.
    if (switching && switch_at >= start && switch_at < start + len) split = switch_at - start;
    // Monitored frames go to their ring in the same pass when its free places
    // run on without a wrap; otherwise they are copied after, as many as fit.
    std::span<vorn_base::Frame> monitor_places;
    if (monitor) monitor_places = monitor_.next_places(len);
    vorn_base::Frame* const also = monitor_places.size() == len ? monitor_places.data() : nullptr;
    float chunk_left = 0.0f;
    float chunk_right = 0.0f;
    convert_frames(samples.data() + start * channels, channels, first, second, block.frames.data(), also,
                   split, chunk_left, chunk_right);
    if (split < len) {
      channel = static_cast<std::uint32_t>(pending);
      s.channel.store(static_cast<std::uint32_t>(pending), std::memory_order_relaxed);
      // The request is cleared only if it still holds the value that was applied, so a different
      // channel requested in the meantime is kept for a later buffer.
      std::int32_t expected = pending;
      s.next_channel.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
      pair_of(channel, first, second);
      convert_frames(samples.data() + (start + split) * channels, channels, first, second,
                     block.frames.data() + split, also != nullptr ? also + split : nullptr, len - split,
                     chunk_left, chunk_right);
    }
    peak_left = std::max(peak_left, chunk_left);
    peak_right = std::max(peak_right, chunk_right);
    // A chunk wholly below the threshold has no onset and ends unclipped.
    const bool any_clip = chunk_left >= clip_threshold || chunk_right >= clip_threshold;
    if (!any_clip) clipping_ = false;
    // Counts the starts of clipped runs, not clipped samples: levels 0.5, 0.99, 1.0, 0.2, 0.99
    // give two onsets. As `clipping_` outlives the call, a run that crosses a chunk or buffer
    // boundary counts once.
    for (std::size_t i = 0; any_clip && i < len; ++i) {
      const vorn_base::Frame f = block.frames[i];
      const bool clipping_now = std::fabs(f.left) >= clip_threshold || std::fabs(f.right) >= clip_threshold;
      if (clipping_now && !clipping_) {
        last_onset = position_ + i;
        ++onsets;
      }
      clipping_ = clipping_now;
    }

    if (also != nullptr) {
      monitor_.publish(len);
    } else if (monitor &&
               monitor_.push_some(std::span<const vorn_base::Frame>(block.frames.data(), len)) < len) {
      overflow = true;
    }
    // Publishing comes last because the scan and the monitor copy above still read the block, and
    // the consumer may take it as soon as it is published.
    if (!place.empty()) {
      blocks_.publish(1);
    } else if (record) {
      s.dropped_frames.fetch_add(len, std::memory_order_relaxed);
    }
    // The position advances for dropped chunks too, so a loss shows up as a gap between the
    // positions of recorded blocks.
    position_ += len;
  }

  if (overflow) s.monitor_overflows.fetch_add(1, std::memory_order_relaxed);
  if (onsets > 0) {
    s.last_clip.store(last_onset + 1, std::memory_order_relaxed);
    s.clip_count.fetch_add(onsets, std::memory_order_relaxed);
  }
  // Peaks are finite and not negative, and the bit patterns of such floats sort like integers, so
  // an integer maximum works: 0.5 is 0x3f000000 and 1.0 is 0x3f800000.
  raise_to(s.peaks[0], std::bit_cast<std::uint32_t>(peak_left));
  raise_to(s.peaks[1], std::bit_cast<std::uint32_t>(peak_right));
  // The release store comes after the stamps, counters and ring writes, so a thread that acquires
  // this position also sees what led up to it.
  s.captured.store(position_, std::memory_order_release);
}

void InputProcessor::process_at(std::span<const float> samples, std::size_t channels,
                                std::uint64_t capture_ns, std::uint64_t now_ns) noexcept {
  process(samples, channels, capture_ns, now_ns);
}
void InputProcessor::process_at(std::span<const std::int32_t> samples, std::size_t channels,
                                std::uint64_t capture_ns, std::uint64_t now_ns) noexcept {
  process(samples, channels, capture_ns, now_ns);
}
void InputProcessor::process_at(std::span<const std::int16_t> samples, std::size_t channels,
                                std::uint64_t capture_ns, std::uint64_t now_ns) noexcept {
  process(samples, channels, capture_ns, now_ns);
}
void InputProcessor::process_at(std::span<const std::uint16_t> samples, std::size_t channels,
                                std::uint64_t capture_ns, std::uint64_t now_ns) noexcept {
  process(samples, channels, capture_ns, now_ns);
}

InputRings input_rings() {
  (void)clock::epoch();
  auto record = ring::make<Block>(record_ring_blocks);
  auto monitor = ring::make<vorn_base::Frame>(monitor_ring_frames);
  auto shared = std::make_shared<InputShared>();
  return {InputProcessor(std::move(record.producer), std::move(monitor.producer), shared),
          std::move(record.consumer), std::move(monitor.consumer), shared};
}

InputLease::InputLease(ring::Producer<InputProcessor> back, InputProcessor processor) noexcept
    : back_(std::move(back)), processor_(std::move(processor)) {}

InputLease::InputLease(InputLease&& other) noexcept
    : back_(std::move(other.back_)), processor_(std::move(other.processor_)) {
  // Moving from an optional leaves it engaged with a hollow value. Without this reset the old
  // lease's destructor would push that hollow processor back too.
  other.processor_.reset();
}

// The push happens in the body, before the member `back_` is destroyed, so once the consumer sees
// the producer gone the push is already over. `reclaim_within` relies on this for its last look.
InputLease::~InputLease() {
  if (processor_ && back_.is_open()) {
    // With no room the processor goes with the lease.
    (void)back_.push(*processor_);
  }
  processor_.reset();
}

// Tries the ring before it looks at the clock, so even a zero timeout picks up a processor that is
// already waiting. It sleeps between tries and therefore does not belong on an audio thread.
vorn_base::Result<InputProcessor> InputReturned::reclaim_within(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto p = back_.pop()) return std::move(*p);
    if (back_.producer_gone()) {
      // The lease may have pushed just before it went.
      if (auto p = back_.pop()) return std::move(*p);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unexpected(std::string("The input stream did not return its processor."));
}

// One place is enough, since exactly one processor travels through this ring and the lease pushes
// it at most once.
Lent lend(InputProcessor processor) {
  auto back = ring::make<InputProcessor>(1);
  return {InputLease(std::move(back.producer), std::move(processor)),
          InputReturned(std::move(back.consumer))};
}

}  // namespace vorn_native_audio::audio_input::capture
