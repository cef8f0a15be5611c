/*
 * Feeds a decoded WAV file to an input processor in fixed chunks, on a time line derived from the
 * output's clock anchor. `create` checks the file and fixes the timing, then `spawn_virtual_input`
 * moves the input and the lease into a thread that polls the anchor and calls `pull_until`. The
 * first pull fixes the origin from which chunk times are computed. `VirtualHandle` shares the stop
 * flag, origin and result slot with that thread, and joins it before reading the result.
 */
#include "native-audio/src/audio_input/virtual_input.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "base/src/thread_name.h"
#include "platform/src/audio/pacer.h"
#include "platform/src/clock.h"

namespace vorn_native_audio::audio_input::virtual_input {

namespace {

// The whole text must be one finite number: "5ms", " 5" and "nan" give none. Refusing NaN here
// matters because `std::clamp` in the callers would not bound it.
std::optional<double> number(std::optional<std::string_view> text) noexcept {
  if (!text) return std::nullopt;
  const std::string_view t = *text;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::uint64_t latency_from(std::optional<std::string_view> text) noexcept {
  // "7.5" gives 7,500,000 ns and "900" is held to 500 ms, or 500,000,000 ns.
  const double ms = std::clamp(number(text).value_or(5.0), 0.0, 500.0);
  return static_cast<std::uint64_t>(ms * 1'000'000.0);
}

double ppm_from(std::optional<std::string_view> text) noexcept {
  return std::clamp(number(text).value_or(0.0), -1'000.0, 1'000.0);
}

vorn_base::Result<VirtualInput> VirtualInput::create(vorn_audio_assets::wav::Wav wav, const VirtualConfig& config) {
  if (wav.channels == 0 || wav.channels > max_channels || wav.sample_rate == 0) {
    return std::unexpected(std::string("A virtual input needs 1 to 8 channels and a sample rate."));
  }
  // Dividing the sample count, rather than multiplying the frames by the channels, keeps a huge
  // frame count from overflowing past this check.
  if (wav.frames > wav.samples.size() / wav.channels) {
    return std::unexpected(std::string("Virtual input samples are shorter than their frame count."));
  }
  // This bound keeps the factor in `frame_ns_` between 0.9 and 1.1, so a frame's duration stays
  // positive.
  if (!std::isfinite(config.ppm) || std::abs(config.ppm) >= 100'000.0) {
    return std::unexpected(std::string("Virtual input clock error is out of range."));
  }
  VirtualInput v;
  v.samples_ = std::move(wav.samples);
  v.frames_ = wav.frames;
  v.sample_rate_ = wav.sample_rate;
  v.channels_ = wav.channels;
  // A chunk of 0 becomes 1, without which the loop in `pull_until` would not advance.
  v.chunk_ = std::clamp<std::uint64_t>(config.chunk, 1, max_chunk);
  v.scratch_.assign(v.chunk_ * v.channels_, 0.0f);
  v.latency_ns_ = static_cast<double>(config.latency_ns);
  // A positive `ppm` lengthens each frame: at 48,000 Hz, 100 ppm turns 20,833.33 ns into about
  // 20,835.42 ns.
  v.frame_ns_ = (1.0 + config.ppm * 1e-6) * 1e9 / static_cast<double>(v.sample_rate_);
  return v;
}

void VirtualInput::pull_until(std::uint64_t now_ns, capture::InputProcessor& processor) noexcept {
  const double now = static_cast<double>(now_ns);
  if (!origin_) origin_ = now;
  const double o = *origin_;
  const double c = static_cast<double>(chunk_);
  // A chunk is due once its last frame plus the latency has passed. At 48,000 Hz with 256 frames
  // and 5 ms, the first is due 255 × 20,833.33 + 5,000,000 = 10,312,500 ns after the origin. A
  // late call delivers several chunks in one go.
  while (now >= (static_cast<double>(next_frame_) + c - 1.0) * frame_ns_ + o + latency_ns_) {
    for (std::uint64_t j = 0; j < chunk_; ++j) {
      const std::uint64_t f = next_frame_ + j;
      float* out = scratch_.data() + j * channels_;
      if (f < frames_) {
        std::copy_n(samples_.data() + f * channels_, channels_, out);
      } else {
        // Past the file's end the input goes on as silence until it is stopped.
        std::fill_n(out, channels_, 0.0f);
      }
    }
    // The stamp is that of the chunk's first frame, computed from the origin each time so that
    // rounding does not add up. The bounds below matter because converting an out-of-range double
    // to an integer is undefined.
    const double at = std::round(static_cast<double>(next_frame_) * frame_ns_ + o);
    const std::uint64_t stamp = at <= 0.0                                                  ? 0
                                : at >= 18'446'744'073'709'551'615.0                       ? ~std::uint64_t{0}
                                                                                            : static_cast<std::uint64_t>(at);
    processor.process_at(std::span<const float>(scratch_), channels_, stamp, clock::mono_ns());
    next_frame_ += chunk_;
  }
}

VirtualHandle::VirtualHandle(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const Origin> origin,
                             std::thread thread, std::shared_ptr<std::optional<VirtualInput>> result) noexcept
    : stop_(std::move(stop)), origin_(std::move(origin)), thread_(std::move(thread)), result_(std::move(result)) {}

std::optional<VirtualHandle::Began> VirtualHandle::began() const noexcept {
  if (!origin_) return std::nullopt;
  // This acquire pairs with the thread's release store, so an instant seen here comes with its
  // anchor.
  const std::uint64_t at = origin_->ns.load(std::memory_order_acquire);
  if (at == no_origin) return std::nullopt;
  const auto anchor = origin_->anchor.read();
  if (!anchor) return std::nullopt;
  return Began{at, *anchor};
}

// The running thread has to be joined first, since assigning over a joinable `std::thread` ends
// the program.
VirtualHandle& VirtualHandle::operator=(VirtualHandle&& other) noexcept {
  if (this != &other) {
    (void)stop();
    stop_ = std::move(other.stop_);
    origin_ = std::move(other.origin_);
    thread_ = std::move(other.thread_);
    result_ = std::move(other.result_);
  }
  return *this;
}

VirtualHandle::~VirtualHandle() { (void)stop(); }

std::optional<VirtualInput> VirtualHandle::stop() {
  // A moved-from handle also returns here, before its null `stop_` could be used.
  if (!thread_.joinable()) return std::nullopt;
  stop_->store(true, std::memory_order_release);
  thread_.join();
  // The join has ended the thread's writes, so the slot is read without a lock.
  std::optional<VirtualInput> out = std::move(*result_);
  result_->reset();
  return out;
}

vorn_base::Result<VirtualHandle> spawn_virtual_input(VirtualInput input, capture::InputLease lease,
                                                     std::shared_ptr<const clock::AnchorCell> anchor) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto origin = std::make_shared<VirtualHandle::Origin>();
  auto result = std::make_shared<std::optional<VirtualInput>>();
  try {
    std::thread thread([stop, origin, result, anchor = std::move(anchor), input = std::move(input),
                        lease = std::move(lease)]() mutable {
      vorn_base::set_current_thread_name("vorn-virtual-input");
      bool fault = false;
      while (!stop->load(std::memory_order_acquire)) {
        // Until an anchor exists the loop just sleeps, and the origin stays unset.
        if (const auto a = anchor->read()) {
          const std::uint64_t t = clock::mono_ns();
          std::uint64_t now = a->callback_ns;
          // Carries the anchor's callback time forward by the monotonic time since: callback
          // 1,000, anchor 400 and now 450 give 1,050. The sum saturates, and a reading older than
          // the anchor uses the callback time as it is.
          if (t >= a->mono_ns) {
            const std::uint64_t d = t - a->mono_ns;
            now = d > std::numeric_limits<std::uint64_t>::max() - a->callback_ns ? ~std::uint64_t{0}
                                                                                  : a->callback_ns + d;
          }
          capture::InputProcessor* p = lease.processor();
          if (p == nullptr) {
            fault = true;
            break;
          }
          input.pull_until(now, *p);
          if (origin->ns.load(std::memory_order_relaxed) == VirtualHandle::no_origin && input.origin()) {
            // The anchor goes in before the instant, whose release store publishes both. Capping
            // the instant one below `no_origin` keeps it distinct from the unset value.
            origin->anchor.store(*a);
            // The first pull's `now` itself, a whole number.
            origin->ns.store(std::min(now, VirtualHandle::no_origin - 1), std::memory_order_release);
          }
        }
        vorn_platform::audio::sleep_until(vorn_platform::monotonic_ns() + 2'000'000);
      }
      {
        // The lease hands the processor back as it goes.
        capture::InputLease gone = std::move(lease);
      }
      // Filled after the lease is gone, so whoever gets the input back from `stop` finds the
      // processor already returned.
      if (!fault) result->emplace(std::move(input));
    });
    return VirtualHandle(std::move(stop), std::move(origin), std::move(thread), std::move(result));
  } catch (const std::system_error& e) {
    return std::unexpected("Start virtual input: " + std::string(e.what()));
  }
}

}  // namespace vorn_native_audio::audio_input::virtual_input
