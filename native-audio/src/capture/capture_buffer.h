// The host's capture of the mix before the monitor mute, for the session
// report and the level readout: either a full recording of bounded length or
// a recent window of 2,048 frames, with running statistics over every frame
// it was given (frame counter, skipped frames, peak, sum of squares, FNV-1a).
//
// Control thread only. Both modes reserve their memory when created; a push
// in window mode never allocates. A refused push leaves the buffer as it was,
// apart from the window's skip accounting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio-render/src/rings/pcm.h"
#include "base/src/frame.h"
#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_native_audio::audio_send {
class Control;
}

namespace vorn_native_audio::capture {

inline constexpr std::size_t window_frames = 2048;
inline constexpr std::size_t block_limit = 256;
inline constexpr std::size_t rms_frames = 512;

class CaptureBuffer {
 public:
  // Full mode holds at most `max_frames`; window mode ignores it.
  static vorn_base::Result<CaptureBuffer> create(bool full, std::uint64_t max_frames);

  // One rendered block; refusals name what was wrong with it.
  vorn_base::Result<> push(const vorn_audio_render::Pcm& block);

  // retention, observedFrames, skippedFrames, retainedFrames, retainedStartFrame, peak, rms, fnv1a64.
  vorn_base::json::Value stats() const;
  // The RMS of (L + R) / 2 over the newest 512 frames held, always divided by 512.
  float recent_mono_rms() const noexcept;
  // The largest magnitude of either channel over the newest 512 frames held,
  // non-numbers skipped; 0 when it holds nothing.
  float recent_peak() const noexcept;
  // The recording, or the window oldest first; the statistics stay.
  std::vector<vorn_base::Frame> take_frames();

  bool full() const noexcept { return full_; }
  std::uint64_t max_frames() const noexcept { return max_frames_; }
  std::uint64_t next_frame() const noexcept { return next_frame_; }
  std::uint64_t skipped() const noexcept { return skipped_; }
  std::size_t held() const noexcept { return full_ ? recording_.size() : window_count_; }
  double peak() const noexcept { return peak_; }
  double rms() const noexcept;
  std::uint64_t hash() const noexcept { return hash_; }

 private:
  CaptureBuffer(bool full, std::uint64_t max_frames) noexcept : full_(full), max_frames_(max_frames) {}
  // The `age`-th newest frame of the window or recording, 0 newest.
  vorn_base::Frame newest(std::size_t age) const noexcept;

  bool full_ = false;
  std::uint64_t max_frames_ = 0;
  std::vector<vorn_base::Frame> recording_;
  std::vector<vorn_base::Frame> window_;  // a ring of `window_frames`
  std::size_t window_head_ = 0;           // oldest frame
  std::size_t window_count_ = 0;
  std::uint64_t next_frame_ = 0;
  std::uint64_t skipped_ = 0;
  double peak_ = 0.0;
  double sum_squares_ = 0.0;
  std::uint64_t hash_;
};

// 16 lowercase hexadecimal digits.
std::string hash_text(std::uint64_t hash);
// The 64-bit FNV-1a of the frames' bytes, left then right, little-endian f32.
std::uint64_t fnv1a64_frames(const std::vector<vorn_base::Frame>& frames) noexcept;

// One block the renderer handed over: into the capture, then, if the capture
// took it, to the Link audio tap. The capture's refusal is the answer and the
// tap never sees that block.
vorn_base::Result<> take_block(CaptureBuffer& capture, audio_send::Control* tap, const vorn_audio_render::Pcm& block);

}  // namespace vorn_native_audio::capture
