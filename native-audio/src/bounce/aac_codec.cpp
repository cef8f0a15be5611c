/*
 * Wraps one libavcodec AAC encoder context with a single frame and a single packet that are reused
 * for the whole stream. `open` configures the codec and sizes the frame once, then `send` splits
 * interleaved samples into the frame's two planes and stamps them with a running position. Callers
 * alternate `send` with `receive`, then call `send_end` and `receive` once more to collect the
 * tail.
 */
#include "native-audio/src/bounce/aac_codec.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <cmath>

namespace vorn_native_audio::bounce::aac {
namespace {

constexpr int codec_channels = 2;
constexpr int frame_frames = 1024;
constexpr std::int64_t codec_bit_rate = 256000;

float finite_or_zero(float sample) noexcept { return std::isfinite(sample) ? sample : 0.0f; }

// Every failure comes back as a value; libav's own remarks ("Qavg", the
// extension warning) would only clutter the program's standard error.
void quiet_libav() {
  // The static's initialiser runs once, even with several threads opening codecs. The log level it
  // sets is global to libavutil, so it covers the whole process.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
}

}  // namespace

std::expected<Codec, Codec::Failure> Codec::open(std::uint32_t sample_rate, bool global_header) {
  quiet_libav();
  Codec codec;
  const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
  if (encoder == nullptr) return std::unexpected(Failure{Step::find, AVERROR_ENCODER_NOT_FOUND});
  codec.context_ = avcodec_alloc_context3(encoder);
  codec.frame_ = av_frame_alloc();
  codec.packet_ = av_packet_alloc();
  // An early return destroys `codec`, whose destructor frees whichever of the three were
  // allocated.
  if (codec.context_ == nullptr || codec.frame_ == nullptr || codec.packet_ == nullptr) {
    return std::unexpected(Failure{Step::find, AVERROR(ENOMEM)});
  }
  AVCodecContext& c = *codec.context_;
  c.sample_fmt = AV_SAMPLE_FMT_FLTP;
  c.sample_rate = static_cast<int>(sample_rate);
  c.bit_rate = codec_bit_rate;
  c.profile = FF_PROFILE_AAC_LOW;
  // One tick is one sample frame, which is why `send` can advance the timestamp by its frame
  // count.
  c.time_base = AVRational{1, static_cast<int>(sample_rate)};
  av_channel_layout_default(&c.ch_layout, codec_channels);
  if (global_header) c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int status = avcodec_open2(&c, encoder, nullptr); status < 0) {
    return std::unexpected(Failure{Step::open, status});
  }
  codec.frame_->format = AV_SAMPLE_FMT_FLTP;
  codec.frame_->nb_samples = frame_frames;
  codec.frame_->sample_rate = c.sample_rate;
  if (int status = av_channel_layout_copy(&codec.frame_->ch_layout, &c.ch_layout); status < 0) {
    return std::unexpected(Failure{Step::frame, status});
  }
  if (const int status = av_frame_get_buffer(codec.frame_, 0); status < 0) {
    return std::unexpected(Failure{Step::frame, status});
  }
  return codec;
}

Codec& Codec::operator=(Codec&& other) noexcept {
  if (this != &other) {
    this->~Codec();
    context_ = std::exchange(other.context_, nullptr);
    frame_ = std::exchange(other.frame_, nullptr);
    packet_ = std::exchange(other.packet_, nullptr);
    next_pts_ = other.next_pts_;
  }
  return *this;
}

// libav's free functions accept null, so a moved-from or half-opened codec passes through here
// without effect.
Codec::~Codec() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

int Codec::send(std::span<const float> interleaved) {
  // The encoder may still hold the previous frame's buffer.
  if (const int status = av_frame_make_writable(frame_); status < 0) return status;
  const auto frames = static_cast<int>(interleaved.size() / codec_channels);
  auto* left = reinterpret_cast<float*>(frame_->data[0]);
  auto* right = reinterpret_cast<float*>(frame_->data[1]);
  for (int i = 0; i < frames; ++i) {
    left[i] = finite_or_zero(interleaved[2 * static_cast<std::size_t>(i)]);
    right[i] = finite_or_zero(interleaved[2 * static_cast<std::size_t>(i) + 1]);
  }
  // A final piece of 600 floats gives 300 frames, so the frame is cut to 300 and the next
  // timestamp moves by 300.
  frame_->nb_samples = frames;
  frame_->pts = next_pts_;
  next_pts_ += frames;
  return avcodec_send_frame(context_, frame_);
}

// A null frame starts the flush; `receive` then runs until AVERROR_EOF, which it reports as 0.
int Codec::send_end() { return avcodec_send_frame(context_, nullptr); }

}  // namespace vorn_native_audio::bounce::aac
