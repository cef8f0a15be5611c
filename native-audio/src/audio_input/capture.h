// The capture side of audio input: the processor that the input callback (or
// the file-fed input thread) runs on each device buffer, the rings it feeds
// and the state it shares.
//
// Threads: one capture thread at a time owns the `InputProcessor` and is the
// producer of the record ring (blocks for the take writer) and the monitor
// ring (frames for the output callback's resampler). `process_at` takes no
// lock, allocates nothing and makes no system call; blocks are fixed records
// written in place in the record ring. The processor travels between the control
// thread and an input stream through `lend`: the stream's `InputLease` pushes
// it back through a one-place ring when the stream goes, and the control side
// takes it with `InputReturned::reclaim_within`.
//
// `InputShared` is written field by field by the threads its comments name;
// plain settings are single relaxed words read once per buffer, counters are
// atomic read-modify-writes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio-render/src/rings/ring.h"
#include "base/src/frame.h"
#include "base/src/realtime.h"
#include "base/src/result.h"
#include "native-audio/src/audio_input/clock.h"

namespace vorn_native_audio::audio_input::capture {

namespace ring = vorn_audio_render::ring;

inline constexpr std::size_t block_frames = 256;
inline constexpr std::size_t record_ring_blocks = 1024;
inline constexpr std::size_t monitor_ring_frames = 32'768;
// The 32-bit float nearest -0.1 dBFS: a sample at or above it counts as clipping.
inline constexpr float clip_threshold = 0.98855311f;
inline constexpr std::size_t tracks = 6;

struct InputShared {
  clock::CaptureStamp stamp;                          // capture side
  std::atomic<std::uint64_t> starts_requested{0};     // host, before each start command
  std::atomic<std::uint64_t> starts_handled{0};       // take writer
  std::atomic<std::uint64_t> epoch{0};                // host, once per opened stream
  std::atomic<std::uint64_t> captured{0};             // capture side: position after the latest buffer
  std::atomic<std::uint64_t> dropped_frames{0};       // capture side: frames the record ring refused
  std::atomic<std::uint64_t> monitor_overflows{0};    // capture side: buffers the monitor ring cut short
  std::atomic<std::uint64_t> bad_buffers{0};          // capture side: not a whole number of frames
  std::atomic<std::uint64_t> overruns{0};             // the input stream's error callback
  std::array<std::atomic<std::uint32_t>, 2> peaks{};  // float bit patterns; capture raises, tick swaps with 0
  std::atomic<std::uint64_t> switch_ns{0};            // host: when `next_channel` takes effect
  std::atomic<std::uint64_t> clip_count{0};           // capture side
  std::atomic<std::uint64_t> last_clip{0};            // capture side: onset position + 1, 0 for none
  std::array<std::atomic<float>, tracks> gains{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};  // host
  std::atomic<std::uint32_t> sample_rate{48'000};     // host
  std::atomic<std::uint32_t> channels{2};             // host
  std::atomic<std::uint32_t> max_callback_frames{0};  // capture raises; host resets per stream
  std::atomic<std::uint32_t> channel{0};              // host; capture side when a switch lands
  std::atomic<std::int32_t> next_channel{-1};         // host; capture side clears it
  std::atomic<bool> recording{false};                 // take writer
  std::atomic<bool> monitoring{false};                // host
  std::atomic<bool> input_failed{false};              // error callback sets, host clears
};

// One chunk of captured frames on its way to the take writer.
struct Block {
  std::array<vorn_base::Frame, block_frames> frames{};  // only the first `len` are meaningful
  std::uint64_t position = 0;  // capture position of the first frame
  std::uint64_t time = 0;      // the buffer's capture instant plus this chunk's offset, ns
  std::uint32_t epoch = 0;
  std::uint16_t len = 0;
};

class InputProcessor {
 public:
  InputProcessor(ring::Producer<Block> blocks, ring::Producer<vorn_base::Frame> monitor,
                 std::shared_ptr<InputShared> shared) noexcept;
  InputProcessor(InputProcessor&&) noexcept = default;
  InputProcessor& operator=(InputProcessor&&) noexcept = default;
  InputProcessor(const InputProcessor&) = delete;
  InputProcessor& operator=(const InputProcessor&) = delete;

  // Set by the host each time it opens a stream for this processor.
  void serve(std::uint32_t sample_rate, std::uint32_t epoch) noexcept;

  // One interleaved device buffer of `channels` channels captured at
  // `capture_ns` (0 when the device reports none), processed at `now_ns`.
  void process_at(std::span<const float> samples, std::size_t channels, std::uint64_t capture_ns,
                  std::uint64_t now_ns) noexcept VORN_NONBLOCKING;
  void process_at(std::span<const std::int32_t> samples, std::size_t channels,
                  std::uint64_t capture_ns, std::uint64_t now_ns) noexcept VORN_NONBLOCKING;
  void process_at(std::span<const std::int16_t> samples, std::size_t channels,
                  std::uint64_t capture_ns, std::uint64_t now_ns) noexcept VORN_NONBLOCKING;
  void process_at(std::span<const std::uint16_t> samples, std::size_t channels,
                  std::uint64_t capture_ns, std::uint64_t now_ns) noexcept VORN_NONBLOCKING;

  std::uint64_t position() const noexcept { return position_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::uint32_t epoch() const noexcept { return epoch_; }
  const std::shared_ptr<InputShared>& shared() const noexcept { return shared_; }

 private:
  template <class Sample>
  void process(std::span<const Sample> samples, std::size_t channels, std::uint64_t capture_ns,
               std::uint64_t now_ns) noexcept;

  ring::Producer<Block> blocks_;
  ring::Producer<vorn_base::Frame> monitor_;
  std::shared_ptr<InputShared> shared_;
  Block block_;
  std::uint64_t position_ = 0;
  std::uint32_t sample_rate_ = 48'000;
  std::uint32_t epoch_ = 0;
  bool clipping_ = false;
};

struct InputRings {
  InputProcessor processor;
  ring::Consumer<Block> record;
  ring::Consumer<vorn_base::Frame> monitor;
  std::shared_ptr<InputShared> shared;
};

// The capture plumbing of one output device session. Fixes the clock's epoch.
InputRings input_rings();

// The processor while an input stream holds it. Dropping the lease sends the
// processor back (or drops it when the return ring has no room).
class InputLease {
 public:
  InputLease(ring::Producer<InputProcessor> back, InputProcessor processor) noexcept;
  InputLease(InputLease&& other) noexcept;
  InputLease& operator=(InputLease&&) = delete;
  InputLease(const InputLease&) = delete;
  InputLease& operator=(const InputLease&) = delete;
  ~InputLease();

  // The lent processor; null once given back.
  InputProcessor* processor() noexcept { return processor_ ? &*processor_ : nullptr; }

 private:
  ring::Producer<InputProcessor> back_;
  std::optional<InputProcessor> processor_;
};

class InputReturned {
 public:
  explicit InputReturned(ring::Consumer<InputProcessor> back) noexcept : back_(std::move(back)) {}

  // The processor once the lease gave it back, waiting at most `timeout`;
  // answers at once when the lease is already gone.
  vorn_base::Result<InputProcessor> reclaim_within(std::chrono::milliseconds timeout);

 private:
  ring::Consumer<InputProcessor> back_;
};

struct Lent {
  InputLease lease;
  InputReturned returned;
};

Lent lend(InputProcessor processor);

}  // namespace vorn_native_audio::audio_input::capture
