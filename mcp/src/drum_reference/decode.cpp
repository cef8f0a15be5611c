// libav behind the excerpt: a custom AVIOContext over the caller's bytes,
// the first audio stream, its decoder, and swresample to 22050 Hz float.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "mcp/src/drum_reference/decode.h"

namespace vorn_mcp::drum_reference::decode {

namespace {

using Frames = std::vector<vorn_base::Frame>;

// The demuxers of audio files users give; playlists, concat lists and
// image or subtitle formats stay closed.
constexpr const char* audio_demuxers =
    "wav,w64,mp3,flac,aiff,ogg,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac,ac3,eac3,caf,wv,ape,tta,au,voc,dsf,"
    "mpc,mpc8,amr,gsm,truehd,dts,shn,tak,alac";

// Where the decoder's bytes come from: a descriptor, or memory.
struct Source {
  // Zero or above selects the descriptor, -1 the bytes. Neither is owned: nothing here closes the
  // descriptor or copies the span, so both must last until run returns.
  int fd = -1;
  std::span<const std::uint8_t> bytes;
  // The read position, kept here for both kinds of source. A seek may leave it past the size.
  std::int64_t at = 0;
  std::int64_t size = 0;
};

// libav's read callback: returns the number of bytes placed in the buffer, which may be fewer than
// asked for. The end must be reported as AVERROR_EOF, not as zero.
int read_packet(void* opaque, std::uint8_t* buffer, int size) {
  auto& s = *static_cast<Source*>(opaque);
  if (s.fd >= 0) {
    for (;;) {
      // pread takes its offset from the Source, so the descriptor's own position plays no part. A
      // call interrupted by a signal is repeated.
      const ssize_t n = ::pread(s.fd, buffer, static_cast<std::size_t>(size), s.at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      if (n == 0) return AVERROR_EOF;
      s.at += n;
      return static_cast<int>(n);
    }
  }
  // Negative after a seek past the end, which counts as the end too.
  const std::int64_t left = s.size - s.at;
  if (left <= 0) return AVERROR_EOF;
  const auto n = static_cast<int>(std::min<std::int64_t>(left, size));
  std::memcpy(buffer, s.bytes.data() + s.at, static_cast<std::size_t>(n));
  s.at += n;
  return n;
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  auto& s = *static_cast<Source*>(opaque);
  std::int64_t to = 0;
  // AVSEEK_FORCE is only a flag on top of whence and would hide the case if left in. AVSEEK_SIZE
  // asks for the length and must not move the position.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return s.size;
    case SEEK_SET: to = offset; break;
    case SEEK_CUR: to = s.at + offset; break;
    case SEEK_END: to = s.size + offset; break;
    default: return AVERROR(EINVAL);
  }
  // Only a place before the start is refused. One past the end is accepted, and the next read
  // reports the end.
  if (to < 0) return AVERROR(EINVAL);
  s.at = to;
  return to;
}

// Nothing libav reads may open another file or a URL.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// libav's own words for its status; a raw code tells a person nothing.
std::string failed(const char* step, int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // av_strerror returns a negative status for a code it has no description of, even though it
  // writes a generic text; that text is replaced.
  if (av_strerror(status, text, sizeof text) < 0 || text[0] == '\0')
    std::snprintf(text, sizeof text, "unknown decoder failure");
  return std::string("Could not ") + step + " the reference audio (" + text + ").";
}

// The rates a recording can have, as the lab's own reader takes them;
// refused before the resampler or any buffer is sized by them.
std::optional<std::string> rate_refused(int sample_rate) {
  // A set value is the refusal and nullopt means accepted. Both limits are included: 8000 and
  // 384000 pass, 7999 does not.
  if (sample_rate <= 0) return "Invalid sample rate in reference audio.";
  if (sample_rate < 8000 || sample_rate > 384000)
    return "Reference audio sample rate " + std::to_string(sample_rate) + " Hz is outside 8-384 kHz.";
  return std::nullopt;
}

// Owns the I/O context and its buffer. avio_context_free leaves the buffer alone, so it goes
// first, and through io->buffer, because libav may have swapped the one it was given for another.
struct Io {
  AVIOContext* io = nullptr;
  ~Io() {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct Format {
  AVFormatContext* ctx = nullptr;
  ~Format() { avformat_close_input(&ctx); }
};
struct Codec {
  AVCodecContext* ctx = nullptr;
  ~Codec() { avcodec_free_context(&ctx); }
};
struct Resampler {
  SwrContext* ctx = nullptr;
  ~Resampler() { swr_free(&ctx); }
};
// The allocation may fail and leave null, so run tests the packet and the frame before using them.
struct Packet {
  AVPacket* p = av_packet_alloc();
  ~Packet() { av_packet_free(&p); }
};
struct Decoded {
  AVFrame* f = av_frame_alloc();
  ~Decoded() { av_frame_free(&f); }
};

// Frames of the file at its own rate, saturated where a start is absurd.
std::int64_t frame_at(double seconds, double rate) {
  // 1.5 s at 44100 Hz is frame 66150. The test is written negated so that NaN saturates as well,
  // and its limit lies below 2^63, so the cast below stays in range. A negative start becomes
  // frame 0.
  const double frame = std::round(seconds * rate);
  if (!(frame < 9.0e18)) return std::numeric_limits<std::int64_t>::max();
  return frame > 0.0 ? static_cast<std::int64_t>(frame) : 0;
}

// Collects resampled stereo frames up to the wanted count. Decoded frames must be pushed in file
// order, then one null push empties the resampler if there is still room, and take ends its use.
// It holds only a reference to the Resampler, which must outlive it.
class Excerpt {
 public:
  Excerpt(Resampler& swr, int channels, std::size_t wanted) : swr_(swr), channels_(channels), wanted_(wanted) {
    // Reserves at most 120 s of output up front, so a huge or saturated count does not claim its
    // memory before anything is decoded. A longer excerpt grows as it fills.
    out_.reserve(std::min<std::size_t>(wanted, std::size_t{rate} * 120));
  }

  bool full() const { return out_.size() >= wanted_; }

  // `count` input samples of `frame` from `skip` on, or the resampler's
  // rest when `frame` is null.
  int push(const AVFrame* frame, int skip) {
    int count = 0;
    if (frame) {
      count = frame->nb_samples - skip;
      const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format));
      const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format));
      const int in_channels = frame->ch_layout.nb_channels;
      // Planar audio has one pointer per channel, interleaved audio a single one whose step covers
      // all channels. Skipping 100 samples of 16-bit stereo moves each of two planes by 200 bytes,
      // or the single one by 400.
      planes_.assign(static_cast<std::size_t>(planar ? in_channels : 1), nullptr);
      for (std::size_t c = 0; c < planes_.size(); ++c)
        planes_[c] = frame->extended_data[c] + static_cast<std::ptrdiff_t>(skip) * bytes * (planar ? 1 : in_channels);
    }
    // The estimate is an upper bound that includes what the resampler still holds from earlier
    // calls, so one convert call can deliver everything.
    const int room = swr_get_out_samples(swr_.ctx, count) + 32;
    buffer_.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(channels_));
    std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(buffer_.data())};
    const int got = swr_convert(swr_.ctx, out, room, frame ? planes_.data() : nullptr, count);
    if (got < 0) return got;
    // Frames beyond the wanted count are dropped here, which makes the excerpt end exactly on it.
    for (int i = 0; i < got && !full(); ++i) {
      const float l = buffer_[static_cast<std::size_t>(i * channels_)];
      // The last channel of the group: with two channels the right one, with one the same sample
      // as the left, so mono comes out equal on both sides.
      const float r = buffer_[static_cast<std::size_t>(i * channels_ + channels_ - 1)];
      out_.push_back({l, r});
    }
    return 0;
  }

  Frames take() { return std::move(out_); }

 private:
  Resampler& swr_;
  int channels_;
  std::size_t wanted_;
  std::vector<float> buffer_;
  std::vector<const std::uint8_t*> planes_;
  Frames out_;
};

// Opens the source, picks the first audio stream, seeks to the start, then decodes and resamples
// until enough frames are collected or the file ends. A file that ends early gives a shorter
// excerpt, and a start past the end may give an empty one, neither being an error.
std::expected<Frames, std::string> run(Source& source, double start, double seconds) {
  // The worker's stderr carries its progress lines: libav's remarks stay off it.
  static const bool quiet = [] {
    // The level holds for the whole process, so setting it once through the static is enough.
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  // Rounded up, so a part of a frame counts as a whole one: 0.0001 s at 22050 Hz is 2.205 and asks
  // for 3. NaN and negative lengths become zero below, and huge ones saturate because the cast
  // would be undefined.
  const double wanted_frames = std::ceil(seconds * rate);
  const std::size_t wanted = !(wanted_frames > 0.0) ? 0
                             : wanted_frames >= 9.0e18 ? std::numeric_limits<std::size_t>::max()
                                                       : static_cast<std::size_t>(wanted_frames);
  constexpr int io_size = 1 << 16;
  Io io;
  // Has to come from av_malloc, since libav may free or replace the buffer itself.
  auto* buffer = static_cast<unsigned char*>(av_malloc(io_size));
  if (!buffer) return std::unexpected(failed("open", AVERROR(ENOMEM)));
  io.io = avio_alloc_context(buffer, io_size, 0, &source, read_packet, nullptr, seek);
  if (!io.io) {
    // Io frees the buffer only through a context, so without one it must be freed by hand.
    av_free(buffer);
    return std::unexpected(failed("open", AVERROR(ENOMEM)));
  }
  // Declared after io on purpose: destructors run in reverse, and the demuxer must be closed while
  // its I/O context still exists.
  Format format;
  format.ctx = avformat_alloc_context();
  if (!format.ctx) return std::unexpected(failed("open", AVERROR(ENOMEM)));
  format.ctx->pb = io.io;
  // Tells libav that pb belongs to the caller, so closing the input leaves it for Io to free.
  format.ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  format.ctx->io_open = refuse_open;
  // libav frees both lists together with the context, so they must be its own allocations and not
  // literals.
  format.ctx->format_whitelist = av_strdup(audio_demuxers);
  format.ctx->protocol_whitelist = av_strdup("none");
  // Freed by libav on failure.
  if (int status = avformat_open_input(&format.ctx, "", nullptr, nullptr); status < 0)
    return std::unexpected(failed("open", status));
  // A header that already states an impossible rate stops here, before the
  // probe decodes anything at it.
  for (unsigned i = 0; i < format.ctx->nb_streams; ++i) {
    const AVCodecParameters* given = format.ctx->streams[i]->codecpar;
    if (given->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    // Zero means the header has not told the rate yet; the check after the probe covers that case.
    if (given->sample_rate != 0)
      if (auto refused = rate_refused(given->sample_rate)) return std::unexpected(std::move(*refused));
    break;
  }
  if (int status = avformat_find_stream_info(format.ctx, nullptr); status < 0)
    return std::unexpected(failed("inspect", status));

  // Searched again because probing can add streams that the header did not announce.
  const AVStream* stream = nullptr;
  for (unsigned i = 0; i < format.ctx->nb_streams && !stream; ++i)
    if (format.ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream = format.ctx->streams[i];
  if (!stream) return std::unexpected(std::string("Invalid stream description in reference audio."));
  const AVCodecParameters* par = stream->codecpar;
  if (auto refused = rate_refused(par->sample_rate)) return std::unexpected(std::move(*refused));
  const double file_rate = par->sample_rate;

  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder) return std::unexpected(failed("convert", AVERROR_DECODER_NOT_FOUND));
  Codec codec;
  codec.ctx = avcodec_alloc_context3(decoder);
  if (!codec.ctx) return std::unexpected(failed("convert", AVERROR(ENOMEM)));
  if (int status = avcodec_parameters_to_context(codec.ctx, par); status < 0)
    return std::unexpected(failed("convert", status));
  codec.ctx->thread_count = 1;
  if (int status = avcodec_open2(codec.ctx, decoder, nullptr); status < 0)
    return std::unexpected(failed("convert", status));

  const int in_channels = std::max(codec.ctx->ch_layout.nb_channels, 1);
  // Mono stays mono, and anything wider is mixed to stereo by the resampler.
  const int channels = in_channels == 1 ? 1 : 2;
  AVChannelLayout in_layout{};
  // Without a named channel order the resampler cannot tell how to mix, so the usual layout for
  // that count is assumed.
  if (codec.ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || codec.ctx->ch_layout.nb_channels == 0) {
    av_channel_layout_default(&in_layout, in_channels);
  } else if (int status = av_channel_layout_copy(&in_layout, &codec.ctx->ch_layout); status < 0) {
    return std::unexpected(failed("convert", status));
  }
  AVChannelLayout out_layout{};
  av_channel_layout_default(&out_layout, channels);
  Resampler swr;
  int status = swr_alloc_set_opts2(&swr.ctx, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(rate), &in_layout,
                                   codec.ctx->sample_fmt, codec.ctx->sample_rate, 0, nullptr);
  // The resampler keeps its own copies, so both layouts are released before the status is looked
  // at, on success and failure alike.
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  if (status < 0) return std::unexpected(failed("convert", status));
  if (status = swr_init(swr.ctx); status < 0) return std::unexpected(failed("convert", status));

  // A seek lands on a key point at or before the start; what comes before the
  // start's frame is dropped, so the excerpt begins on it.
  const std::int64_t target = start > 0.0 ? frame_at(start, file_rate) : 0;
  if (target > 0) {
    const AVRational file_base{1, par->sample_rate};
    // From file frames to the stream's own time units, rounded down so the seek never aims past
    // the target: frame 100 at 44100 Hz is 2.27 ms, stamp 2 in a 1/1000 base. PASS_MINMAX keeps
    // the extreme values as they are.
    const std::int64_t stamp = target == std::numeric_limits<std::int64_t>::max()
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : av_rescale_q_rnd(target, file_base, stream->time_base,
                                                      static_cast<AVRounding>(AV_ROUND_DOWN | AV_ROUND_PASS_MINMAX));
    if (stamp == std::numeric_limits<std::int64_t>::max()) return Frames{};
    if (status = av_seek_frame(format.ctx, stream->index, stamp, AVSEEK_FLAG_BACKWARD); status < 0) {
      // Past the end of a stream that knows its length there is nothing to read.
      if (stream->duration != AV_NOPTS_VALUE && stamp >= stream->duration) return Frames{};
      return std::unexpected(failed("seek in", status));
    }
    // After a seek the decoder must forget its state before it gets packets from the new place.
    avcodec_flush_buffers(codec.ctx);
  }

  Excerpt out(swr, channels, wanted);
  Packet packet;
  Decoded frame;
  if (!packet.p || !frame.f) return std::unexpected(failed("read", AVERROR(ENOMEM)));
  // The file-rate frame the next decoded sample stands for, when known.
  std::optional<std::int64_t> position = target > 0 ? std::nullopt : std::optional<std::int64_t>(0);
  // Set once the demuxer is at its end. The null packet then asks the decoder for the frames it
  // still holds and is sent a single time, as no more reading follows.
  bool draining = false;
  while (!out.full()) {
    if (!draining) {
      status = av_read_frame(format.ctx, packet.p);
      if (status == AVERROR_EOF) {
        draining = true;
        status = avcodec_send_packet(codec.ctx, nullptr);
      } else if (status < 0) {
        return std::unexpected(failed("read", status));
      } else if (packet.p->stream_index != stream->index) {
        av_packet_unref(packet.p);
        continue;
      } else {
        status = avcodec_send_packet(codec.ctx, packet.p);
        // The decoder holds its own reference to what it needs, so the packet can be released at
        // once and reused for the next read.
        av_packet_unref(packet.p);
        // A damaged packet is skipped, as players do.
        if (status == AVERROR_INVALIDDATA) continue;
      }
      if (status < 0 && status != AVERROR(EAGAIN) && status != AVERROR_EOF)
        return std::unexpected(failed("read", status));
    }
    bool ended = false;
    // One packet may give several frames or none, so frames are fetched until the decoder asks for
    // more input.
    while (!out.full()) {
      status = avcodec_receive_frame(codec.ctx, frame.f);
      // While draining no further packet will come, so these statuses have to end the loop too;
      // otherwise the outer loop would go round without progress.
      if (status == AVERROR_EOF || (draining && (status == AVERROR(EAGAIN) || status == AVERROR_INVALIDDATA))) {
        ended = true;
        break;
      }
      // A frame that does not decode is skipped, as players do.
      if (status == AVERROR(EAGAIN) || status == AVERROR_INVALIDDATA) break;
      if (status < 0) return std::unexpected(failed("read", status));
      // The resampler was set up for one channel count, sample format and rate, and push hands it
      // the frame's planes as they are.
      if (frame.f->ch_layout.nb_channels != in_channels || frame.f->format != codec.ctx->sample_fmt ||
          frame.f->sample_rate != codec.ctx->sample_rate) {
        // A stream that changes shape midway is not one recording.
        av_frame_unref(frame.f);
        return std::unexpected(failed("read", AVERROR_INVALIDDATA));
      }
      // After a seek only the first frame's timestamp tells where decoding landed. Without one it
      // is taken to be at the target, so nothing is skipped. Later positions come from counting
      // samples, not from timestamps.
      if (!position) {
        const std::int64_t pts = frame.f->best_effort_timestamp;
        position = pts == AV_NOPTS_VALUE ? target
                                         : av_rescale_q(pts, stream->time_base, AVRational{1, par->sample_rate});
      }
      const std::int64_t first = *position;
      *position += frame.f->nb_samples;
      int skip = 0;
      // With the target at 66150, a frame of 1024 samples starting at 65536 loses its first 614
      // and passes on 410. A frame wholly before the target is skipped in full and never pushed.
      if (first < target) skip = static_cast<int>(std::min<std::int64_t>(target - first, frame.f->nb_samples));
      if (skip < frame.f->nb_samples) {
        if (status = out.push(frame.f, skip); status < 0) return std::unexpected(failed("convert", status));
      }
      av_frame_unref(frame.f);
    }
    if (ended) break;
  }
  // The file ended first: the resampler still holds the last samples, and a null push brings them
  // out.
  if (!out.full()) {
    if (status = out.push(nullptr, 0); status < 0) return std::unexpected(failed("convert", status));
  }
  return out.take();
}

}  // namespace

std::expected<Frames, std::string> excerpt(int fd, double start, double seconds) {
  Source source;
  source.fd = fd;
  // Moves the descriptor's own position to the end, which the caller will notice if it reads on
  // from there. Where the length cannot be told it counts as 0.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  source.size = end < 0 ? 0 : end;
  return run(source, start, seconds);
}

std::expected<Frames, std::string> excerpt(std::span<const std::uint8_t> bytes, double start, double seconds) {
  Source source;
  // fd keeps its -1, which sends the reads to memory. The span is needed only during the call, as
  // the returned frames are new data.
  source.bytes = bytes;
  source.size = static_cast<std::int64_t>(bytes.size());
  return run(source, start, seconds);
}

}  // namespace vorn_mcp::drum_reference::decode
