/*
 * Takes rendered stereo blocks in frame order, checks a block completely before storing any of it,
 * then folds its frames into the peak, the sum of squares and the hash. The frames themselves go
 * into a growing recording or a ring that keeps the newest ones. The level readouts walk backwards
 * from the newest frame in either store, while the statistics run on from block to block and
 * outlive the frames. Blocks must arrive in order, because the next expected frame number is the
 * buffer's only notion of position.
 */
#include "native-audio/src/capture/capture_buffer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "base/src/fnv1a.h"
#include "native-audio/src/audio_send/tap.h"

namespace vorn_native_audio::capture {

namespace {

// Takes the bytes by shifting, lowest first, so the hash does not depend on the host's byte order:
// 1.0f is 0x3F800000 and feeds 00, 00, 80, 3F. It works on bits, so 0.0 and -0.0 hash differently.
std::uint64_t fold(std::uint64_t hash, float sample) noexcept {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(sample);
  for (int i = 0; i < 4; ++i) {
    hash ^= bits & 0xFFu;
    hash *= vorn_base::fnv1a64_prime;
    bits >>= 8;
  }
  return hash;
}

std::unexpected<std::string> refuse(const char* text) { return std::unexpected(std::string(text)); }

}  // namespace

vorn_base::Result<CaptureBuffer> CaptureBuffer::create(bool full, std::uint64_t max_frames) {
  CaptureBuffer out(full, max_frames);
  out.hash_ = vorn_base::fnv1a64_basis;
  try {
    if (full) {
      // Tested before the cast below, which could shorten the count where size_t is narrower. The
      // throw lands in this function's own catch and becomes an ordinary refusal.
      if (max_frames > out.recording_.max_size()) throw std::length_error("cannot create std::vector larger than max_size()");
      out.recording_.reserve(static_cast<std::size_t>(max_frames));
    } else {
      // Resized rather than reserved, because push writes the ring by index.
      out.window_.resize(window_frames);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(full ? "Capture allocation: " : "Monitor allocation: ") + e.what());
  }
  return out;
}

vorn_base::Result<> CaptureBuffer::push(const vorn_audio_render::Pcm& block) {
  const std::uint64_t s = block.start_frame;
  const std::uint64_t f = block.frames;
  // A window may jump forward: when frame 256 is expected and the block starts at 1024, 768 frames
  // count as skipped. A block that starts too early is still refused below, in both modes.
  if (!full_ && s > next_frame_) {
    skipped_ += s - next_frame_;
    next_frame_ = s;
  }
  if (s != next_frame_) return refuse("PCM capture has a gap or overlap.");
  if (f < 1 || f > block_limit) return refuse("Invalid PCM block length.");
  // Compares by subtraction, since s + f itself could wrap; next_frame_ = s + f below relies on
  // this.
  if (s > std::numeric_limits<std::uint64_t>::max() - f) return refuse("PCM frame counter exhausted.");
  // The size is compared first so that the subtraction cannot wrap. With a limit of 1000 and 900
  // held, 100 frames fit and 101 are refused whole.
  if (full_ && (recording_.size() > max_frames_ || f > max_frames_ - recording_.size()))
    return refuse("PCM capture reached --max-seconds.");
  const float* left = block.samples.data();
  // The channels lie one after the other, and the right one starts at 256 however few frames the
  // block has.
  const float* right = block.samples.data() + block_limit;
  for (std::size_t i = 0; i < f; ++i)
    if (!std::isfinite(left[i])) return refuse("PCM capture contains nonfinite samples.");
  for (std::size_t i = 0; i < f; ++i)
    if (!std::isfinite(right[i])) return refuse("PCM capture contains nonfinite samples.");
  for (std::size_t i = 0; i < f; ++i) {
    const vorn_base::Frame x{left[i], right[i]};
    const double l = x.left;
    const double r = x.right;
    peak_ = std::max({peak_, std::fabs(l), std::fabs(r)});
    sum_squares_ += l * l + r * r;
    hash_ = fold(fold(hash_, x.left), x.right);
    if (full_) {
      recording_.push_back(x);
    } else if (window_count_ < window_frames) {
      window_[(window_head_ + window_count_++) % window_frames] = x;
    } else {
      // The ring is full, so the newest frame replaces the oldest and the head moves to the next
      // oldest. Until then the head stays at 0.
      window_[window_head_] = x;
      window_head_ = (window_head_ + 1) % window_frames;
    }
  }
  next_frame_ = s + f;
  return {};
}

double CaptureBuffer::rms() const noexcept {
  // Two samples a frame, over the whole timeline, so skipped frames weigh as silence. The floor of
  // 1 gives 0 before the first frame instead of 0 / 0.
  const double n = std::max(1.0, 2.0 * static_cast<double>(next_frame_));
  return std::sqrt(sum_squares_ / n);
}

vorn_base::json::Value CaptureBuffer::stats() const {
  vorn_base::json::Value out = vorn_base::json::Value::object();
  out["retention"] = full_ ? "full" : "recent-window";
  out["observedFrames"] = next_frame_;
  out["skippedFrames"] = skipped_;
  out["retainedFrames"] = static_cast<std::uint64_t>(held());
  out["retainedStartFrame"] = next_frame_ - held();
  out["peak"] = peak_;
  out["rms"] = rms();
  out["fnv1a64"] = hash_text(hash_);
  return out;
}

vorn_base::Frame CaptureBuffer::newest(std::size_t age) const noexcept {
  if (full_) return recording_[recording_.size() - 1 - age];
  // `age` must be below held(), or the subtraction wraps. In a full ring with its head at 5, age 0
  // gives (5 + 2047) % 2048 = 4, the slot just before the head.
  return window_[(window_head_ + window_count_ - 1 - age) % window_frames];
}

float CaptureBuffer::recent_mono_rms() const noexcept {
  const std::size_t n = std::min(held(), rms_frames);
  double sum = 0.0;
  for (std::size_t age = 0; age < n; ++age) {
    const vorn_base::Frame x = newest(age);
    const double m = (static_cast<double>(x.left) + static_cast<double>(x.right)) * 0.5;
    sum += m * m;
  }
  // The fixed divisor treats missing frames as silence: 128 held frames at a constant 1.0 read as
  // sqrt(128 / 512) = 0.5.
  return static_cast<float>(std::sqrt(sum / static_cast<double>(rms_frames)));
}

float CaptureBuffer::recent_peak() const noexcept {
  const std::size_t n = std::min(held(), rms_frames);
  float peak = 0.0f;
  for (std::size_t age = 0; age < n; ++age) {
    const vorn_base::Frame x = newest(age);
    for (const float v : {x.left, x.right})
      if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
  }
  return peak;
}

std::vector<vorn_base::Frame> CaptureBuffer::take_frames() {
  if (full_) return std::exchange(recording_, {});
  std::vector<vorn_base::Frame> out;
  out.reserve(window_count_);
  for (std::size_t i = 0; i < window_count_; ++i) out.push_back(window_[(window_head_ + i) % window_frames]);
  window_head_ = 0;
  window_count_ = 0;
  return out;
}

std::string hash_text(std::uint64_t hash) {
  // 16 digits and the terminator; the format pads with leading zeros.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Same basis and same fold as push, so an untaken full recording hashes to the value of hash().
std::uint64_t fnv1a64_frames(const std::vector<vorn_base::Frame>& frames) noexcept {
  std::uint64_t hash = vorn_base::fnv1a64_basis;
  for (const vorn_base::Frame& x : frames) hash = fold(fold(hash, x.left), x.right);
  return hash;
}

vorn_base::Result<> take_block(CaptureBuffer& capture, audio_send::Control* tap,
                               const vorn_audio_render::Pcm& block) {
  if (auto taken = capture.push(block); !taken) return taken;
  if (tap != nullptr) tap->push(block);
  return {};
}

}  // namespace vorn_native_audio::capture
