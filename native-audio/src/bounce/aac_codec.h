// libavcodec's `aac` encoder as the film's sound track and the M4A file both
// drive it: stereo LC at 256 kbit/s, fed frames of up to 1024 interleaved
// float frames, each sample NaN or infinite taken as 0 (the encoder refuses a
// frame holding one). Statuses are libav's AVERROR values. One thread.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

namespace vorn_native_audio::bounce::aac {

class Codec {
 public:
  // Which step of opening failed, so each caller names it in its own words.
  enum class Step { find, open, frame };
  struct Failure {
    Step step;
    int status;
  };

  // `global_header` puts the configuration in the codec's extradata, as a
  // muxer needs it.
  static std::expected<Codec, Failure> open(std::uint32_t sample_rate, bool global_header);

  Codec(Codec&& other) noexcept
      : context_(std::exchange(other.context_, nullptr)),
        frame_(std::exchange(other.frame_, nullptr)),
        packet_(std::exchange(other.packet_, nullptr)),
        next_pts_(other.next_pts_) {}
  Codec& operator=(Codec&& other) noexcept;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  ~Codec();

  // Encodes `interleaved` (left, right, …), at most 1024 frames; a shorter
  // piece may only be the last.
  int send(std::span<const float> interleaved);
  // No more frames: the encoder gives out its tail.
  int send_end();

  // Hands each packet ready to `take` (which returns 0 or a status that
  // stops the loop); 0 once the encoder wants more input or has ended.
  template <class Take>
  int receive(Take&& take) {
    for (;;) {
      const int status = avcodec_receive_packet(context_, packet_);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
      if (status < 0) return status;
      const int taken = take(*packet_);
      av_packet_unref(packet_);
      if (taken != 0) return taken;
    }
  }

  AVCodecContext* context() const noexcept { return context_; }

 private:
  Codec() = default;

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::int64_t next_pts_ = 0;
};

}  // namespace vorn_native_audio::bounce::aac
