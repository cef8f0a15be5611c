// Zero-latency convolution of a stereo signal with a stereo impulse response,
// one frame per call: the left input with the response's left channel, the
// right input with its right channel.
//
// The first 128 frames of the response run as a direct (time-domain) head; the
// rest is cut into partition groups of growing block size, each convolved in
// the frequency domain and overlap-added into an output ring far enough ahead
// that no latency is added. The long group spreads its spectral work over its
// block, a share every 128 frames, so no single frame carries a whole burst.
//
// Where the long group has time to spare before its output is due and the
// owner gives the convolver a worker (dsp/blocks/src/worker.h), that thread
// computes it instead: when a block ends, the
// processing thread transforms it and posts it; the worker sums the
// partitions, transforms back and marks the block done; at the frame where the
// spread work would have finished, the processing thread adds the worker's
// output into the ring. Of a block the worker has not finished by then, the
// processing thread keeps the parts the worker finished and computes the rest
// there and then (what the worker still does for it is dropped). Either way
// the sums are the same, in the same order, and are added to the ring at the
// same frame, so the output never depends on timing.
//
// The worker holds only the few input slots it reads next; the processing
// thread keeps spare slots beyond those its own blocks need, so it can always
// transform a new block into one the worker does not hold, however late the
// worker is.
//
// Threads: Impulse, Prepared and Convolver::create run on a preparing thread
// and allocate; create starts the worker and destruction joins it. The
// finished Convolver moves to the audio thread (or a mix worker) and is used by
// one thread at a time; process and reset never allocate, lock, fail or wait
// for the worker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/src/frame.h"
#include "dsp/blocks/src/error.h"
#include "dsp/blocks/src/fft.h"
#include "dsp/blocks/src/worker.h"

namespace vorn_dsp::convolver {

using vorn_base::Frame;

// Longest response accepted, in frames.
inline constexpr std::size_t max_frames = 1'048'576;
// Frames of the response convolved directly.
inline constexpr std::size_t head_frames = 128;
// The rate the synthetic room's recipe is written at.
inline constexpr double room_reference_rate = 48000.0;

class Impulse {
 public:
  // Left (and optionally right) samples at a rate of 8000 to 384000 Hz. A mono
  // response plays the same channel on both sides. With normalisation the gain
  // brings the response's rms to a fixed loudness (-58 dB at 44.1 kHz, scaled
  // by 44100 / rate).
  static Result<Impulse> create(std::span<const float> left, std::optional<std::span<const float>> right,
                                bool normalise, double rate);
  // The synthetic 2.4 s room: seeded noise in two decaying bands after a 16 ms
  // pre-delay, with four early reflections per side. Its recipe is written at
  // `room_reference_rate`; at any other rate it is the same noise,
  // interpolated at that rate's frames, so it sounds the same (the same
  // response at every pitch, decay and, normalised, the same loudness).
  static Result<Impulse> room(bool normalise, double rate);

  std::span<const Frame> frames() const noexcept { return frames_; }
  // The rate rounded to single precision.
  double rate() const noexcept { return rate_; }
  std::uint8_t channels() const noexcept { return channels_; }
  float gain() const noexcept { return gain_; }

 private:
  std::vector<Frame> frames_;
  double rate_ = 0.0;
  std::uint8_t channels_ = 1;
  float gain_ = 1.0f;
};

// One partition group of a prepared response: `blocks` blocks of `block`
// frames from response frame `start` on, each held as the half spectrum
// (block + 1 bins) of its zero-padded 2 * block transform, scaled so that the
// convolver's unscaled inverse lands on the right level.
struct Kernel {
  std::size_t block = 0;
  std::size_t start = 0;
  std::size_t blocks = 0;
  // Per block, per channel: bins real parts, then bins imaginary parts.
  std::vector<float> spectra;
  // Per block, per channel: whether that block holds any non-zero sample.
  std::vector<std::uint8_t> nonzero;
  fft::Plan plan;  // size 2 * block, forward and inverse

  std::size_t bins() const noexcept { return block + 1; }
  const float* spectrum(std::size_t b, std::size_t channel) const noexcept {
    return spectra.data() + (2 * b + channel) * 2 * bins();
  }
};

class Prepared {
 public:
  // InvalidParameter when a spectrum is not finite; Capacity when memory runs
  // out.
  static Result<Prepared> create(Impulse impulse);

  Prepared(Prepared&&) noexcept = default;
  Prepared& operator=(Prepared&&) noexcept = default;
  Prepared& operator=(const Prepared&) = delete;
  // The same response again, bit for bit, for a process that keeps one to
  // start many convolvers from. The spectra and the response are shared, not
  // copied: nothing writes them once prepared. Capacity when memory runs out.
  Result<Prepared> copy() const;

  // The first head_length() frames of the response, times the gain.
  std::span<const Frame> head() const noexcept { return head_; }
  std::size_t head_length() const noexcept { return head_.size(); }
  bool head_left() const noexcept { return head_left_; }
  bool head_right() const noexcept { return head_right_; }
  // The non-silent groups, in order of start.
  std::span<const Kernel> groups() const noexcept {
    return body_ ? std::span<const Kernel>(body_->groups) : std::span<const Kernel>{};
  }
  const Impulse& impulse() const noexcept;
  // The output ring's size (a power of two; 1 without groups).
  std::size_t ring_length() const noexcept { return ring_length_; }
  // Frames after which an input frame no longer reaches the output.
  std::uint64_t tail() const noexcept { return tail_; }

 private:
  friend class Convolver;
  Prepared() = default;
  // Private: copies are made on purpose, through copy().
  Prepared(const Prepared&) = default;

  // What copies share: megabytes for a long room, read-only once made, so a
  // kept room starts each convolver without copying it or faulting in fresh pages.
  struct Body {
    std::vector<Kernel> groups;
    Impulse impulse;
  };

  std::vector<Frame> head_;
  std::shared_ptr<const Body> body_;
  std::size_t ring_length_ = 1;
  std::uint64_t tail_ = 0;
  bool head_left_ = false;
  bool head_right_ = false;
};

// The running state of one group. Its input blocks are read from the
// convolver's shared input ring when they end.
struct Stage {
  std::size_t current = 0;  // slot the next block is transformed into
  std::size_t last = 0;     // slot of the last completed block
  std::size_t progress = 0; // partitions done for the last completed block
  std::size_t share = 0;    // partitions per 128-frame step
  std::uint64_t output = 0; // ring frame the pending block's output starts at
  std::size_t due = 0;      // 128-frame steps after a block's end when its output is added
  std::size_t steps = 0;    // steps since the last block's end
  bool active = false;
  std::array<bool, 2> content{};  // the accumulators hold products
  // Per slot, per channel: half spectrum re, im. With a worker there are
  // spare slots beyond the blocks, so that a block never needs one the worker
  // still reads, and the worker's index names each block's slot.
  std::vector<float> slots;
  std::vector<std::uint8_t> slot_nonzero;  // per slot, per channel
  std::vector<float> accumulator; // per channel: half spectrum re, im
  std::vector<float> work;        // 2L real, then 2L imaginary
  std::vector<float> scratch;
};

class TailWorker;

class Convolver {
 public:
  // Capacity when memory runs out. The long group runs on a worker from
  // `workers` where its output is due at least one step after its block
  // ends; without workers, or where none can be had or started, the
  // processing thread spreads it over the block.
  static Result<Convolver> create(Prepared prepared, Workers* workers);

  Convolver(Convolver&&) noexcept;
  Convolver& operator=(Convolver&&) noexcept;
  Convolver(const Convolver&) = delete;
  Convolver& operator=(const Convolver&) = delete;
  ~Convolver();

  // The next output frame for input frame x.
  Frame process(Frame x) noexcept;
  // Silence, as if new.
  void reset() noexcept;

  // Frames processed since creation or the last reset.
  std::uint64_t frame() const noexcept { return counter_; }
  double rate() const noexcept { return prepared_.impulse().rate(); }
  std::uint64_t tail() const noexcept { return prepared_.tail(); }
  const Prepared& prepared() const noexcept { return prepared_; }

  // Whether a worker thread computes the long group.
  bool has_worker() const noexcept { return worker_ != nullptr; }
  // Blocks of the long group the processing thread computed because the
  // worker had not finished them in time, since creation.
  std::uint64_t late_blocks() const noexcept { return late_blocks_; }
  // While held, the worker stops in the block it reads, holding the input
  // slots it reads next, as if it had lost its core (for tests).
  void hold_worker(bool hold) noexcept;

 private:
  Convolver() = default;
  void run_stage(std::size_t index) noexcept;
  void finish_stage(std::size_t index) noexcept;
  void run_tail(std::size_t index) noexcept;
  void transform_block(Stage& st, const Kernel& g, std::size_t slot) noexcept;

  // First, so that moving a convolver onto another stops that one's worker
  // before the state it reads goes; the destructor stops it before any member
  // goes.
  std::unique_ptr<TailWorker> worker_;
  Prepared prepared_;
  std::vector<Stage> stages_;
  // Head taps reversed, (left, right) interleaved, in double precision.
  std::vector<double> head_taps_;
  // Input history of the head, held twice over so any 128-frame window is
  // contiguous: (left, right) interleaved.
  std::vector<double> history_;
  std::vector<float> ring_;  // ring length left values, then as many right ones
  // The last frames of input, as long as the longest block: left, then right.
  std::vector<float> input_;
  std::size_t input_length_ = 1;
  // Per channel, 1 + the last frame with a non-zero sample (0: none yet).
  std::array<std::uint64_t, 2> last_sound_{};
  std::uint64_t counter_ = 0;
  // With a worker: the sequence number of the last block of the long group
  // (counted on across resets, so a late worker's block is never mistaken
  // for a new one) and that of the first block since the last reset.
  std::uint64_t sequence_ = 0;
  std::uint64_t first_block_ = 1;
  std::uint64_t late_blocks_ = 0;
  bool head_on_ = false;
};

}  // namespace vorn_dsp::convolver
