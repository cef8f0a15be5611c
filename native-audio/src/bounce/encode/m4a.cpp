/*
 * Feeds the song piece by piece through an optional resampler into `pending`, cuts that into
 * 1024-frame codec frames, and muxes the resulting packets through libav callbacks onto a
 * descriptor opened here. `State` owns the descriptor and the libav objects, so an early return
 * anywhere in `create` releases whatever exists by then. `create` must succeed before `write`, and
 * `close` drains each stage in the order the samples pass through it before writing the trailer.
 * After an error from `write` some samples may have been encoded already, so the file can only be
 * abandoned.
 */
#include "native-audio/src/bounce/encode/m4a.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <optional>
#include <vector>

#include "native-audio/src/bounce/aac_codec.h"

namespace vorn_native_audio::bounce::encode::m4a {
namespace {

constexpr std::size_t stereo = 2;
constexpr std::size_t codec_frames = 1024;
constexpr int io_buffer_bytes = 1 << 16;

std::unexpected<std::string> failure(const char* stage, int status) {
  return std::unexpected("The M4A encoder could not " + std::string(stage) + " (error " + std::to_string(status) + ").");
}

// libav's output: our descriptor, written and sought by position.
int write_to(void* opaque, std::uint8_t* bytes, int size) {
  const int fd = *static_cast<int*>(opaque);
  int left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, static_cast<std::size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR(EIO);
    bytes += n;
    left -= static_cast<int>(n);
  }
  return size;
}

std::int64_t seek_in(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  // libav asks for the file's size through the same callback; that query must not move the
  // position. The force flag is a hint that `lseek` would not understand, so it is masked off in
  // both uses.
  if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) {
    struct stat status{};
    if (::fstat(fd, &status) != 0) return AVERROR(errno);
    return status.st_size;
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

}  // namespace

// Lives on the heap behind a `unique_ptr` because the I/O context keeps the address of `fd`:
// moving an `M4aFile` moves just the pointer, and that address stays valid.
struct M4aFile::State {
  int fd = -1;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  SwrContext* resampler = nullptr;
  std::optional<aac::Codec> codec;
  std::vector<float> piece;      // one piece of the song, non-finite samples zeroed
  std::vector<float> resampled;  // that piece at 48 kHz
  std::vector<float> pending;    // frames not yet a whole codec frame

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // `pb` is detached first since the I/O context belongs to this struct and not to the format
  // context. Its buffer is freed through `io->buffer`, as libav may have replaced the one first
  // allocated, and freeing the context does not free it.
  ~State() {
    swr_free(&resampler);
    codec.reset();
    if (format != nullptr) {
      format->pb = nullptr;
      avformat_free_context(format);
    }
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
    if (fd >= 0) ::close(fd);
  }

  int mux(AVPacket& packet) {
    packet.stream_index = 0;
    // Packets carry times in the codec's time base, while the muxer expects the stream's, which
    // writing the header may have changed.
    av_packet_rescale_ts(&packet, codec->context()->time_base, format->streams[0]->time_base);
    return av_write_frame(format, &packet);
  }

  // With 5000 frames waiting, four codec frames are sent and 904 frames stay for the next call.
  // The consumed samples are erased once at the end, so the remainder is moved only once.
  int encode_whole_frames() {
    std::size_t at = 0;
    while (pending.size() - at >= codec_frames * stereo) {
      int status = codec->send(std::span(pending).subspan(at, codec_frames * stereo));
      if (status >= 0) status = codec->receive([this](AVPacket& packet) { return mux(packet); });
      if (status < 0) return status;
      at += codec_frames * stereo;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    return 0;
  }

  // Runs the resampler over `frames` interleaved samples at `from` (null:
  // its own tail) and appends what it gives to `pending`.
  int resample(const float* from, int frames) {
    // An upper bound that includes samples the resampler still holds; `made` is the true count,
    // and only that many frames are appended.
    const int room = swr_get_out_samples(resampler, frames);
    if (room < 0) return room;
    resampled.resize(static_cast<std::size_t>(room) * stereo);
    auto* out = reinterpret_cast<std::uint8_t*>(resampled.data());
    const auto* in = reinterpret_cast<const std::uint8_t*>(from);
    const int made = swr_convert(resampler, &out, room, from == nullptr ? nullptr : &in, frames);
    if (made < 0) return made;
    pending.insert(pending.end(), resampled.begin(), resampled.begin() + made * static_cast<std::ptrdiff_t>(stereo));
    return 0;
  }
};

M4aFile::M4aFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here and not in the class because `unique_ptr` needs
// the complete `State` to destroy it.
M4aFile::M4aFile(M4aFile&&) noexcept = default;
M4aFile& M4aFile::operator=(M4aFile&&) noexcept = default;
M4aFile::~M4aFile() = default;

vorn_base::Result<M4aFile> M4aFile::create(const std::filesystem::path& path, std::uint32_t sample_rate) {
  // `c_str()` would end at an embedded NUL and open a different, shorter path.
  if (path.native().find('\0') != std::string::npos || path.empty()) {
    return std::unexpected(std::string("The M4A file's path is invalid."));
  }
  auto state = std::make_unique<State>();
  State& s = *state;
  const std::uint32_t file_rate = std::min(sample_rate, highest_rate);

  s.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (s.fd < 0) return failure("create the file", AVERROR(errno));
  if (int status = avformat_alloc_output_context2(&s.format, nullptr, "ipod", nullptr); status < 0) {
    return failure("create the file", status);
  }
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(io_buffer_bytes));
  // The context takes over the buffer only on success, so the failure branch frees it; freeing
  // null does nothing.
  if (buffer != nullptr) s.io = avio_alloc_context(buffer, io_buffer_bytes, 1, &s.fd, nullptr, write_to, seek_in);
  if (s.io == nullptr) {
    av_free(buffer);
    return failure("create the file", AVERROR(ENOMEM));
  }
  s.io->seekable = AVIO_SEEKABLE_NORMAL;
  s.format->pb = s.io;
  s.format->flags |= AVFMT_FLAG_CUSTOM_IO;

  // At 48 kHz or below `resampler` stays null, and `write` and `close` use that to choose their
  // path. A 96 kHz song is halved to 48 kHz; a 44.1 kHz song keeps its rate.
  if (sample_rate > highest_rate) {
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, stereo);
    int status = swr_alloc_set_opts2(&s.resampler, &layout, AV_SAMPLE_FMT_FLT, static_cast<int>(file_rate), &layout,
                                     AV_SAMPLE_FMT_FLT, static_cast<int>(sample_rate), 0, nullptr);
    if (status >= 0) status = swr_init(s.resampler);
    if (status < 0) return failure("take the song's samples", status);
  }

  auto codec = aac::Codec::open(file_rate, true);
  if (!codec) {
    return failure(codec.error().step == aac::Codec::Step::open ? "set its bit rate" : "find its converter",
                   codec.error().status);
  }
  s.codec.emplace(*std::move(codec));

  AVStream* stream = avformat_new_stream(s.format, nullptr);
  if (stream == nullptr) return failure("apply its bit rate", AVERROR(ENOMEM));
  // Needs the opened codec for its parameters, and must come before the header, which describes
  // the stream from them.
  if (int status = avcodec_parameters_from_context(stream->codecpar, s.codec->context()); status < 0) {
    return failure("apply its bit rate", status);
  }
  stream->time_base = s.codec->context()->time_base;
  if (int status = avformat_write_header(s.format, nullptr); status < 0) return failure("apply its bit rate", status);

  s.piece.reserve(piece_frames * stereo);
  // Room for one piece plus the unfinished codec frame left by the previous one.
  s.pending.reserve((piece_frames + codec_frames) * stereo);
  return M4aFile(std::move(state));
}

vorn_base::Result<void> M4aFile::write(vorn_base::ConstFrames frames) {
  State& s = *state_;
  while (!frames.empty()) {
    const auto piece = frames.first(std::min(frames.size(), piece_frames));
    frames = frames.subspan(piece.size());
    auto& into = s.resampler != nullptr ? s.piece : s.pending;
    if (s.resampler != nullptr) s.piece.clear();
    for (const auto& frame : piece) {
      into.push_back(std::isfinite(frame.left) ? frame.left : 0.0f);
      into.push_back(std::isfinite(frame.right) ? frame.right : 0.0f);
    }
    int status = 0;
    if (s.resampler != nullptr) status = s.resample(s.piece.data(), static_cast<int>(piece.size()));
    if (status >= 0) status = s.encode_whole_frames();
    // A failed write may be remembered in the I/O context without surfacing from the mux call, so
    // it is checked after each piece.
    if (status >= 0) status = s.io->error;
    if (status < 0) return failure("encode the song", status);
  }
  return {};
}

vorn_base::Result<void> M4aFile::close() && {
  State& s = *state_;
  int status = s.resampler != nullptr ? s.resample(nullptr, 0) : 0;
  if (status >= 0) status = s.encode_whole_frames();
  // Fewer than 1024 frames are left here; this short frame must be the last one sent before the
  // end is signalled.
  if (status >= 0 && !s.pending.empty()) status = s.codec->send(s.pending);
  if (status >= 0) status = s.codec->send_end();
  if (status >= 0) status = s.codec->receive([&s](AVPacket& packet) { return s.mux(packet); });
  if (status < 0) return failure("encode the song", status);
  status = av_write_trailer(s.format);
  if (status >= 0) {
    // The trailer may still sit in libav's buffer, so the error is read only after it has been
    // pushed out.
    avio_flush(s.io);
    status = s.io->error;
  }
  // The descriptor is set to -1 before closing so that the destructor cannot close it again, even
  // if this call fails. An interrupted close is not counted as a failure.
  if (status >= 0 && ::close(std::exchange(s.fd, -1)) != 0 && errno != EINTR) status = AVERROR(errno);
  state_.reset();
  if (status < 0) return failure("finish the file", status);
  return {};
}

}  // namespace vorn_native_audio::bounce::encode::m4a
