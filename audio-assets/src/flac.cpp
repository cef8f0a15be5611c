/*
 * Turns FLAC bytes held in memory into one or two float channels at a requested rate. Size and
 * metadata layout are checked before libFLAC sees a byte; then the decoder pulls input and
 * delivers frames through callbacks that share one Client, which holds the read position, the
 * declared format and the output. The metadata pass must come first, because the format it stores
 * sets the scales and the frame count that on_write depends on. Callbacks record a failure or
 * surplus audio, and the decode loop turns that into the returned error. Resampling runs only when
 * the rates differ.
 */
#include "audio-assets/src/flac.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "audio-assets/src/resample.h"

namespace vorn_audio_assets {

namespace {

using Kind = Error::Kind;

// Applied to the requested rate and to the stream's own, so their quotient is finite and lies
// between 1/48 and 48.
bool rate_in_range(double rate) { return std::isfinite(rate) && rate >= 8000.0 && rate <= 384000.0; }

// The metadata blocks must lie inside the data, the first one a 34-byte
// STREAMINFO, before the decoder is given the bytes.
bool metadata_sound(std::span<const std::uint8_t> bytes) {
  // Bytes up to index 7 are read here without a size check: the caller has already required
  // min_encoded_bytes.
  if (std::memcmp(bytes.data(), "fLaC", 4) != 0) return false;
  auto block_length = [&](std::size_t at) {
    return (std::size_t{bytes[at + 1]} << 16) | (std::size_t{bytes[at + 2]} << 8) | std::size_t{bytes[at + 3]};
  };
  if ((bytes[4] & 0x7f) != 0 || block_length(4) != 34) return false;
  std::size_t at = 4;
  // `at` never passes the end, since each length is checked before it is added, so the
  // subtractions cannot wrap. With STREAMINFO as the sole block, `at` goes from 4 to 4 + 4 + 34 =
  // 42 and the last-block bit ends the walk.
  for (;;) {
    if (bytes.size() - at < 4) return false;
    const std::uint8_t header = bytes[at];
    if ((header & 0x7f) == 127) return false;
    const std::size_t length = block_length(at);
    if (bytes.size() - at - 4 < length) return false;
    at += 4 + length;
    if ((header & 0x80) != 0) return true;
  }
}

// The decoder's client: feeds it the bytes and collects what it reports.
struct Client {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;

  bool have_info = false;
  unsigned channels = 0;
  unsigned bits = 0;
  unsigned rate = 0;
  std::uint64_t total = 0;

  bool collecting = false;
  std::uint64_t wanted = 0;
  std::uint64_t got = 0;
  bool surplus = false;  // the decoder yielded audio beyond the declared frames
  std::optional<std::string> error;
  float negative_scale = 0.0f;
  float positive_scale = 0.0f;
  std::vector<float> out[2];

  float convert(FLAC__int32 s) const {
    return static_cast<float>(s) * (s < 0 ? negative_scale : positive_scale);
  }
};

FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* size, void* data) {
  auto& c = *static_cast<Client*>(data);
  const std::size_t left = c.bytes.size() - c.position;
  if (left == 0 || *size == 0) {
    *size = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  const std::size_t n = std::min(left, *size);
  std::memcpy(buffer, c.bytes.data() + c.position, n);
  c.position += n;
  *size = n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__bool on_eof(const FLAC__StreamDecoder*, void* data) {
  const auto& c = *static_cast<const Client*>(data);
  return c.position >= c.bytes.size();
}

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* data) {
  auto& c = *static_cast<Client*>(data);
  if (!c.collecting) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  // A frame whose geometry differs from STREAMINFO would be scaled wrongly or
  // read channels that do not exist.
  if (frame->header.channels != c.channels || frame->header.bits_per_sample != c.bits) {
    if (!c.error) c.error = "frame geometry differs from STREAMINFO";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const std::uint64_t room = c.wanted - c.got;
  // Both channels take the same number of samples, so they stay equal in length. With 100 frames
  // still wanted and a block of 4096, 100 are stored and the rest marks the stream as surplus.
  const std::uint64_t take = std::min<std::uint64_t>(room, frame->header.blocksize);
  for (unsigned ch = 0; ch < c.channels; ++ch) {
    const FLAC__int32* src = buffer[ch];
    std::vector<float>& dst = c.out[ch];
    const std::size_t at = dst.size();
    dst.resize(at + take);
    float* out = dst.data() + at;
    for (std::uint64_t i = 0; i < take; ++i) out[i] = c.convert(src[i]);
  }
  c.got += take;
  if (take < frame->header.blocksize) {
    c.surplus = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* data) {
  auto& c = *static_cast<Client*>(data);
  if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  const auto& info = metadata->data.stream_info;
  c.have_info = true;
  c.channels = info.channels;
  c.bits = info.bits_per_sample;
  c.rate = info.sample_rate;
  c.total = info.total_samples;
}

// libFLAC can report an error here and still carry on decoding, so the message is stored and the
// decode loop tests it after each step, whatever the step returned.
void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
  auto& c = *static_cast<Client*>(data);
  if (!c.error) c.error = FLAC__StreamDecoderErrorStatusString[status];
}

struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

// Prefers the message a callback stored; without one, the decoder's own state is the only
// explanation left.
Error decode_error(const Client& c, const FLAC__StreamDecoder* decoder) {
  if (c.error) return Error::decode(*c.error);
  return Error::decode(FLAC__stream_decoder_get_resolved_state_string(decoder));
}

struct Channels {
  std::vector<float> left;
  std::optional<std::vector<float>> right;
};

Result<Channels> decode_channels(std::span<const std::uint8_t> bytes, double target_rate) {
  if (!rate_in_range(target_rate)) return std::unexpected(Error::of(Kind::SampleRate));
  if (bytes.size() < min_encoded_bytes || bytes.size() > max_encoded_bytes) {
    return std::unexpected(Error::of(Kind::EncodedSize));
  }
  if (!metadata_sound(bytes)) return std::unexpected(Error::of(Kind::Metadata));

  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> decoder(FLAC__stream_decoder_new());
  if (!decoder) return std::unexpected(Error::decode("decoder could not be created"));
  Client c;
  c.bytes = bytes;
  // No seek, tell or length callbacks: the stream is read once, front to back. &c comes back to
  // each callback as its `data` pointer.
  const auto init = FLAC__stream_decoder_init_stream(decoder.get(), on_read, nullptr, nullptr, nullptr, on_eof,
                                                     on_write, on_metadata, on_error, &c);
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    return std::unexpected(Error::decode(FLAC__StreamDecoderInitStatusString[init]));
  }
  if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder.get()) || c.error) {
    return std::unexpected(decode_error(c, decoder.get()));
  }
  if (!c.have_info) return std::unexpected(Error::of(Kind::Metadata));

  // At most two channels, which is also the size of `Client::out` that on_write indexes.
  if (c.channels < 1 || c.channels > 2 || c.bits < 4 || c.bits > 24) {
    return std::unexpected(Error::of(Kind::UnsupportedFormat));
  }
  const double source_rate = static_cast<double>(c.rate);
  if (!rate_in_range(source_rate)) return std::unexpected(Error::of(Kind::UnsupportedFormat));

  // Zero means the encoder left the length unknown; the decode below needs an exact count to check
  // against.
  if (c.total == 0) return std::unexpected(Error::of(Kind::Metadata));
  if (c.total > max_frames) return std::unexpected(Error::of(Kind::Capacity));
  const double ratio = source_rate / target_rate;
  const double resampled = std::floor(static_cast<double>(c.total) / ratio);
  // The resampled length has its own limit: 8,000,000 frames at 44,100 Hz pass the check above but
  // would become about 8.7 million at 48,000 Hz and are refused.
  if (!(resampled >= 1.0 && resampled <= static_cast<double>(max_frames))) {
    return std::unexpected(Error::of(Kind::Capacity));
  }

  // Negative values scale by 2^(1-b) so the most negative maps to -1; positive
  // ones of 16 bits or fewer by 2^(16-b)/32767 so the largest maps to +1.
  c.negative_scale = std::ldexp(1.0f, 1 - static_cast<int>(c.bits));
  // At 16 bits 32767 becomes 1; at 8 bits 127 becomes 127 * 256 / 32767, about 0.992. Above 16
  // bits both signs share one scale and the top value stays just under 1.
  c.positive_scale = c.bits <= 16 ? std::ldexp(1.0f, 16 - static_cast<int>(c.bits)) * (1.0f / 32767.0f)
                                  : c.negative_scale;
  c.collecting = true;
  c.wanted = c.total;
  // Grown as frames arrive: a damaged header may declare far more than the
  // bytes hold.
  for (unsigned ch = 0; ch < c.channels; ++ch) c.out[ch].reserve(std::min<std::uint64_t>(c.total, 1u << 16));

  while (c.got < c.wanted) {
    // At end of stream process_single succeeds without delivering anything, so this test is what
    // stops the loop when fewer frames arrive than were declared.
    if (FLAC__stream_decoder_get_state(decoder.get()) == FLAC__STREAM_DECODER_END_OF_STREAM) {
      return std::unexpected(Error::of(Kind::Metadata));
    }
    const bool ok = FLAC__stream_decoder_process_single(decoder.get());
    if (c.error) return std::unexpected(decode_error(c, decoder.get()));
    // Tested before `ok`: surplus audio aborts the decoder, so `ok` is false then too, and testing
    // it first would report a decoder state instead of the Metadata error.
    if (c.surplus) return std::unexpected(Error::of(Kind::Metadata));
    if (!ok) return std::unexpected(decode_error(c, decoder.get()));
  }
  // The stream must end here.
  while (FLAC__stream_decoder_get_state(decoder.get()) != FLAC__STREAM_DECODER_END_OF_STREAM) {
    // Room is then 0, so on_write stores nothing and flags any frame that carries samples.
    c.wanted = c.got;  // any further sample is surplus
    const bool ok = FLAC__stream_decoder_process_single(decoder.get());
    if (c.error) return std::unexpected(decode_error(c, decoder.get()));
    if (c.surplus) return std::unexpected(Error::of(Kind::Metadata));
    if (!ok) return std::unexpected(decode_error(c, decoder.get()));
  }
  decoder.reset();

  Channels result;
  const bool stereo = c.channels == 2;
  if (source_rate == target_rate) {
    result.left = std::move(c.out[0]);
    if (stereo) result.right = std::move(c.out[1]);
    return result;
  }
  auto left = resample::channel(c.out[0], ratio);
  if (!left) return std::unexpected(left.error());
  result.left = std::move(*left);
  c.out[0] = {};
  if (stereo) {
    auto right = resample::channel(c.out[1], ratio);
    if (!right) return std::unexpected(right.error());
    result.right = std::move(*right);
  }
  return result;
}

}  // namespace

Result<vorn_dsp::sample::Pcm> decode_flac(std::span<const std::uint8_t> bytes, double target_rate) {
  auto channels = decode_channels(bytes, target_rate);
  if (!channels) return std::unexpected(channels.error());
  auto pcm = vorn_dsp::sample::Pcm::create(target_rate, std::move(channels->left), std::move(channels->right));
  if (!pcm) return std::unexpected(Error::from_pcm(pcm.error()));
  return std::move(*pcm);
}

std::optional<StreamLength> stream_length(std::span<const std::uint8_t> head) {
  if (head.size() < 26) return std::nullopt;
  const std::uint8_t* b = head.data();
  StreamLength length;
  // The rate is 20 bits across three bytes: 0x0A, 0xC4 and a high nibble of 4 make 0x0AC44, 44,100
  // Hz.
  length.rate = std::uint32_t{b[18]} << 12 | std::uint32_t{b[19]} << 4 | std::uint32_t{b[20]} >> 4;
  // The frame count is 36 bits: the low nibble of byte 21 supplies the top four, the next four
  // bytes the rest.
  length.frames = std::uint64_t{b[21] & 0x0Fu} << 32 | std::uint64_t{b[22]} << 24 | std::uint64_t{b[23]} << 16 |
                  std::uint64_t{b[24]} << 8 | b[25];
  return length;
}

}  // namespace vorn_audio_assets
