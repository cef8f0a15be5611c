// The sound track of a film as AAC packets: a push encoder that takes stereo
// float frames as the song renders and hands finished packets to a sink, one
// by one, for the film's MP4 writer to store. Stereo AAC LC at 256 kbit/s,
// 1024 frames a packet, through libavcodec's own `aac` encoder.
//
// One export thread owns an encoder; nothing here is shared. `create`
// allocates the codec; `write` appends the slice and may allocate; the
// encoder keeps only the frames it has not consumed yet (it starts encoding
// once 2048 are waiting and drops consumed frames from the front past
// 65,536), so memory stays bounded for songs of any length. A NaN or an
// infinite sample is encoded as 0: the encoder refuses frames holding one,
// which would end the export.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/frame.h"
#include "base/src/result.h"

namespace vorn_native_audio::bounce::aac {

// Takes the bytes of one packet; a message from it ends the call that
// delivered the packet.
using PacketSink = std::function<vorn_base::Result<void>(std::span<const std::uint8_t>)>;

class AacEncoder {
 public:
  static constexpr std::uint32_t bit_rate = 256000;
  static constexpr std::uint32_t packet_frames = 1024;
  // Frames waiting before the encoder is fed.
  static constexpr std::size_t drain_frames = 2048;
  // Consumed frames piled up before they are removed from the front.
  static constexpr std::size_t compact_frames = 65536;
  // The largest AAC packet of two channels.
  static constexpr std::uint32_t packet_bound = 1536;

  // Refuses any rate that is not an AAC sampling frequency up to 48 kHz.
  static vorn_base::Result<AacEncoder> create(std::uint32_t sample_rate);

  AacEncoder(AacEncoder&&) noexcept;
  AacEncoder& operator=(AacEncoder&&) noexcept;
  ~AacEncoder();

  vorn_base::Result<void> write(vorn_base::ConstFrames frames, const PacketSink& sink);
  // Delivers every remaining packet, the encoder's tail included. The codec
  // is released whatever happens.
  vorn_base::Result<void> finish(const PacketSink& sink) &&;

  std::uint64_t frames_written() const noexcept { return frames_written_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::uint32_t largest_packet() const noexcept { return largest_packet_; }
  // The leading frames the encoder adds before the first real sample.
  std::uint32_t priming() const noexcept { return priming_; }

 private:
  struct Input;
  AacEncoder(std::unique_ptr<Input> input, std::uint32_t sample_rate, std::uint32_t priming);
  vorn_base::Result<void> drain(const PacketSink& sink);

  std::unique_ptr<Input> input_;
  std::uint64_t frames_written_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint32_t largest_packet_ = packet_bound;
  std::uint32_t priming_ = 0;
};

// The two bytes of an MPEG-4 AudioSpecificConfig for stereo AAC LC at the
// rate, or nothing for a rate AAC has no index for (7350 included).
std::optional<std::array<std::uint8_t, 2>> audio_specific_config(std::uint32_t sample_rate);

}  // namespace vorn_native_audio::bounce::aac
