// Drum pad samples: an audio file the player puts on a pad becomes a stored
// sample named by the SHA-256 of its stored bytes, and a stored sample loads
// back as engine audio at the engine's rate.
//
// The store keeps each sample once, as a float WAV at the source's own rate
// and channel count, at most 15 seconds long; conversion to the engine rate
// happens on every load, never on disk, so a change of device rate needs no
// new file. Every read of a file goes through a bounded read, so a FIFO, a
// device, a folder or an endless file under a given name answers at once.
//
// Free functions without shared state; blocking file work and decoding for
// the host's import and load threads, never the control or audio thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "dsp/blocks/src/sample.h"

namespace vorn_native_audio::drum_sample {

// The longest sample a pad keeps, in seconds.
inline constexpr double length_limit_seconds = 15.0;
// The largest source file an import reads.
inline constexpr std::uint64_t max_source_bytes = std::uint64_t{1} << 30;
// The largest file the store writes: 15 s of stereo float at 384 kHz.
inline constexpr std::uint64_t max_stored_bytes = 44 + 15ull * 384'000 * 2 * 4;

// Decoded audio between the steps: one list per channel, all of one length.
struct Audio {
  std::vector<std::vector<float>> channels;
  std::uint32_t rate = 0;
};

struct Imported {
  std::string hash;  // 64 lower-case hex digits of the stored bytes' SHA-256
  std::string name;  // the pad sample's display name
  vorn_dsp::sample::Pcm sample;  // at the engine rate
  bool trimmed = false;  // the source was longer than 15 s and was cut
  bool existed = false;  // the store held the file already; nothing was written
};

// The format by its first bytes, then the pad's checks.
std::expected<Audio, std::string> decode(std::span<const std::uint8_t> bytes);
// Mono or stereo, 8 to 384 kHz, at least two frames.
std::expected<Audio, std::string> checked(Audio audio);
// Zeroes every non-finite sample; cuts to 15 s with a 10 ms fade to zero.
// True when the audio was cut.
bool trim(Audio& audio);
// The stored file: a 44-byte float WAV header, then the frames.
std::string encode(const Audio& audio);
std::expected<vorn_dsp::sample::Pcm, std::string> to_engine(const Audio& audio, std::uint32_t engine_rate);
// The same, reusing the audio's buffers where no conversion is needed.
std::expected<vorn_dsp::sample::Pcm, std::string> to_engine(Audio&& audio, std::uint32_t engine_rate);

std::expected<Imported, std::string> import(const std::filesystem::path& source,
                                            const std::filesystem::path& samples, std::uint32_t engine_rate);
std::expected<vorn_dsp::sample::Pcm, std::string> load(const std::filesystem::path& samples, std::string_view hash,
                                                       std::uint32_t engine_rate);

}  // namespace vorn_native_audio::drum_sample
