/*
 * Encodes stereo float frames to AAC and passes each packet to the caller's sink. `create` opens
 * the codec, `write` copies frames into a buffer and lets `drain` encode what is ready, and
 * `finish` encodes the rest and ends the stream. `Input` holds the codec and the buffer between
 * calls. `finish` must be the last call, since it releases that state.
 */
#include "native-audio/src/bounce/aac.h"

#include <algorithm>
#include <string>

#include "native-audio/src/bounce/aac_codec.h"

namespace vorn_native_audio::bounce::aac {
namespace {

constexpr std::size_t stereo = 2;

// The AAC sampling frequencies by their index in an AudioSpecificConfig.
constexpr std::array<std::uint32_t, 12> frequencies{96000, 88200, 64000, 48000, 44100, 32000,
                                                    24000, 22050, 16000, 12000, 11025, 8000};

std::unexpected<std::string> encoder_failure(const char* stage, int status) {
  return std::unexpected("The film's sound encoder could not " + std::string(stage) + " (error " + std::to_string(status) + ").");
}

}  // namespace

// The frames not yet handed to the codec: `samples` interleaved, of which the
// first `consumed` frames are already encoded.
struct AacEncoder::Input {
  aac::Codec codec;
  std::vector<float> samples;
  std::size_t consumed = 0;
  bool finishing = false;

  std::size_t available() const noexcept { return samples.size() / stereo - consumed; }
};

std::optional<std::array<std::uint8_t, 2>> audio_specific_config(std::uint32_t sample_rate) {
  const auto* at = std::ranges::find(frequencies, sample_rate);
  if (at == frequencies.end()) return std::nullopt;
  const auto index = static_cast<unsigned>(at - frequencies.begin());
  constexpr unsigned object_type = 2;  // AAC LC
  constexpr unsigned channels = 2;
  // Five bits of object type, four of frequency index and four of channel count, with three zero
  // bits at the end. For 48000 Hz the index is 3, which gives 0x1190 and the bytes 0x11 and 0x90.
  const unsigned bits = object_type << 11 | index << 7 | channels << 3;
  return std::array{static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits & 0xFF)};
}

vorn_base::Result<AacEncoder> AacEncoder::create(std::uint32_t sample_rate) {
  if (sample_rate > 48000 || !audio_specific_config(sample_rate)) {
    return std::unexpected("A film's sound is 44.1 or 48 kHz, not " + std::to_string(sample_rate) + " Hz.");
  }
  auto opened = aac::Codec::open(sample_rate, false);
  if (!opened) {
    const auto [step, status] = opened.error();
    return encoder_failure(step == aac::Codec::Step::find   ? "start"
                           : step == aac::Codec::Step::open ? "set its bit rate"
                                                            : "size its packets",
                           status);
  }
  // Read while `opened` still holds the codec, which is moved into `Input` further down.
  const int padding = opened->context()->initial_padding;
  if (padding < 0) return encoder_failure("read its priming", AVERROR(EINVAL));
  auto input = std::make_unique<Input>(Input{*std::move(opened), {}, 0, false});
  return AacEncoder(std::move(input), sample_rate, static_cast<std::uint32_t>(padding));
}

AacEncoder::AacEncoder(std::unique_ptr<Input> input, std::uint32_t sample_rate, std::uint32_t priming)
    : input_(std::move(input)), sample_rate_(sample_rate), priming_(priming) {}
// Defaulted here, where `Input` is a complete type, because the owning pointer must be able to
// destroy it.
AacEncoder::AacEncoder(AacEncoder&&) noexcept = default;
AacEncoder& AacEncoder::operator=(AacEncoder&&) noexcept = default;
AacEncoder::~AacEncoder() = default;

vorn_base::Result<void> AacEncoder::write(vorn_base::ConstFrames frames, const PacketSink& sink) {
  frames_written_ += frames.size();
  Input& in = *input_;
  const auto* first = reinterpret_cast<const float*>(frames.data());
  // The frames are copied, so the caller's buffer need not outlive the call.
  in.samples.insert(in.samples.end(), first, first + frames.size() * stereo);
  if (auto drained = drain(sink); !drained) return drained;
  // Encoded frames are removed once enough have piled up, so the remaining samples are not shifted
  // on every write.
  if (in.consumed > compact_frames) {
    in.samples.erase(in.samples.begin(), in.samples.begin() + static_cast<std::ptrdiff_t>(in.consumed * stereo));
    in.consumed = 0;
  }
  return {};
}

vorn_base::Result<void> AacEncoder::drain(const PacketSink& sink) {
  Input& in = *input_;
  std::string sink_failure;
  bool sink_failed = false;
  const auto deliver = [&] {
    return in.codec.receive([&](const AVPacket& packet) {
      // The codec's callback can return just a status number, so the sink's own error is kept
      // aside and AVERROR_EXIT stops the receiving. `outcome` looks at `sink_failed` first, and
      // the caller gets the sink's error instead of that number.
      if (auto taken = sink(std::span(packet.data, static_cast<std::size_t>(packet.size))); !taken) {
        sink_failure = std::move(taken).error();
        sink_failed = true;
        return AVERROR_EXIT;
      }
      return 0;
    });
  };
  const auto outcome = [&](int status) -> vorn_base::Result<void> {
    if (sink_failed) return std::unexpected(std::move(sink_failure));
    if (status < 0) return encoder_failure("encode the song", status);
    return {};
  };
  // While writing, a remainder shorter than `drain_frames` waits for more input. When finishing,
  // the loop runs until nothing is left, so the last chunk may be short.
  while (in.available() >= drain_frames || (in.finishing && in.available() > 0)) {
    const std::size_t n = std::min<std::size_t>(in.available(), packet_frames);
    const float* from = in.samples.data() + in.consumed * stereo;
    int status = in.codec.send(std::span(from, n * stereo));
    // Advanced before the status is checked, so a chunk that failed is not sent twice.
    in.consumed += n;
    if (status >= 0) status = deliver();
    if (status < 0) return outcome(status);
  }
  if (in.finishing) {
    // Sent after the last samples; the receive that follows collects the packets the codec still
    // held back.
    int status = in.codec.send_end();
    if (status >= 0) status = deliver();
    if (status < 0) return outcome(status);
  }
  return {};
}

vorn_base::Result<void> AacEncoder::finish(const PacketSink& sink) && {
  input_->finishing = true;
  auto drained = drain(sink);
  // Released on failure as well, so the encoder is spent whatever `drain` returned.
  input_.reset();
  return drained;
}

}  // namespace vorn_native_audio::bounce::aac
