/*
 * Turns an audio file into two things: a float WAV in the store, named by the hash of its bytes,
 * and audio at the engine's rate. `import` reads the source, decodes it by its first bytes, trims
 * it, encodes it, hashes the encoded bytes, writes the file if the store lacks it, and converts
 * the same audio for the engine. `load` takes the short way back: stored file, the same `decode`,
 * the same `to_engine`. Trimming has to come before encoding, since the hash and the size limit
 * both apply to the encoded result. Failures travel as sentences meant for the player.
 */
#include "native-audio/src/drum_sample/samples.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <system_error>

#include "audio-assets/src/aiff.h"
#include "audio-assets/src/error.h"
#include "audio-assets/src/flac.h"
#include "audio-assets/src/wav.h"
#include "base/src/bounded_read.h"
#include "base/src/os_error.h"
#include "base/src/unicode.h"
#include "core/src/drum_machine/kit.h"
#include "dsp/blocks/src/error.h"
#include "instrument/src/library/write.h"
#include "native-audio/src/audio_input/resample.h"
#include "vorn-file/src/hash.h"

namespace vorn_native_audio::drum_sample {
namespace {

static_assert(std::endian::native == std::endian::little, "the stored WAV is written in the machine's byte order");

// Both limits are inclusive. `max_stored_bytes` in the header is worked out from the same 384 kHz,
// so a higher maximum here needs a larger cap there, or `load` would refuse files that `import`
// had written.
constexpr std::uint32_t min_rate = 8'000;
constexpr std::uint32_t max_rate = 384'000;

std::string cannot_read(std::string_view why) { return "That file can't be read (" + std::string(why) + ")."; }

std::string channel_count(std::size_t channels) {
  return "That file has " + std::to_string(channels) + " channels. A pad takes mono or stereo.";
}

std::string rate_outside(std::uint32_t rate) {
  return "That file's sample rate (" + std::to_string(rate) + " Hz) is outside what a pad plays (8 to 384 kHz).";
}

std::string refused_format(std::string_view label) {
  return std::string(label) + " files can't go on a pad. Use a WAV, AIFF or FLAC file.";
}

// The size test comes first, so a file shorter than the magic is simply no match and nothing past
// its end is read.
bool starts(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// Sample c of frame f sits at f * channels + c. The division drops an incomplete last frame: 7
// stereo values give 3 frames. The channel test must stay ahead of it, because a count of zero
// would divide by zero.
std::expected<Audio, std::string> split(std::vector<float> interleaved, std::uint16_t channels, std::uint32_t rate) {
  if (channels != 1 && channels != 2) return std::unexpected(channel_count(channels));
  Audio audio;
  audio.rate = rate;
  audio.channels.resize(channels);
  const std::size_t frames = interleaved.size() / channels;
  for (std::size_t c = 0; c < channels; ++c) {
    auto& channel = audio.channels[c];
    channel.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) channel[f] = interleaved[f * channels + c];
  }
  return checked(std::move(audio));
}

std::expected<Audio, std::string> decode_flac(std::span<const std::uint8_t> bytes) {
  // A FLAC stream opens with the 4-byte marker, a 4-byte block header and 34 bytes of STREAMINFO,
  // 42 in all. With fewer, the rate bytes read next might not exist.
  if (bytes.size() <= 41) return std::unexpected(cannot_read("the FLAC file is cut short"));
  // The rate is a 20-bit big-endian field: two whole bytes and the upper half of a third. Bytes 0A
  // C4 4x give 0xA000 | 0xC40 | 0x4 = 0xAC44, or 44,100 Hz.
  const std::uint32_t rate = std::uint32_t{bytes[18]} << 12 | std::uint32_t{bytes[19]} << 4 | bytes[20] >> 4;
  // The decoder refuses such target rates with an error of its own; the
  // player is told what a pad plays instead.
  if (rate < min_rate || rate > max_rate) return std::unexpected(rate_outside(rate));
  // The target rate is the file's own, so the audio stays at its source rate for the store;
  // `to_engine` converts later.
  auto decoded = vorn_audio_assets::decode_flac(bytes, static_cast<double>(rate));
  if (!decoded) return std::unexpected(cannot_read("FLAC: " + vorn_audio_assets::debug_string(decoded.error())));
  Audio audio;
  audio.rate = rate;
  const auto left = decoded->left();
  audio.channels.emplace_back(left.begin(), left.end());
  if (const auto right = decoded->right()) audio.channels.emplace_back(right->begin(), right->end());
  return checked(std::move(audio));
}

// The last component of a path as the user sees it ("Kick.wav" of
// "/x/Kick.wav", "drums" of "/x/drums/").
std::optional<std::string> last_component(const std::filesystem::path& path) {
  // With a trailing slash `filename()` is empty, so the parent's last component is taken instead.
  // The root is its own parent; the comparison keeps it out and it ends as no name.
  std::filesystem::path name = path.filename();
  if (name.empty() && path.has_parent_path() && path.parent_path() != path) name = path.parent_path().filename();
  const std::string text = name.string();
  if (text.empty() || text == "." || text == ".." || text == "/") return std::nullopt;
  return text;
}

// "Sample" stands in when the path has no usable last component, when that component is not valid
// UTF-8, or when `sample_name` yields nothing. Import therefore has a name for its messages
// whatever the path.
std::string display_name(const std::filesystem::path& source) {
  const auto component = last_component(source);
  if (!component || !vorn_base::unicode::is_valid_utf8(*component)) return "Sample";
  return vorn_core::drum_machine::sample_name(*component).value_or("Sample");
}

std::string system_text(const vorn_instrument::library::IoError& failure) {
  return failure.error != 0 ? vorn_base::os_error_text(failure.error) : failure.message;
}

}  // namespace

// The file's extension plays no part. Formats that are recognised but not supported get a message
// naming them, and anything else falls through to the general one at the end.
std::expected<Audio, std::string> decode(std::span<const std::uint8_t> bytes) {
  if (starts(bytes, "FORM")) {
    auto parsed = vorn_audio_assets::aiff::parse(bytes);
    if (!parsed) return std::unexpected(cannot_read(parsed.error().message));
    return split(std::move(parsed->samples), parsed->channels, parsed->sample_rate);
  }
  if (starts(bytes, "fLaC")) return decode_flac(bytes);
  if (starts(bytes, "RIFF")) {
    auto parsed = vorn_audio_assets::wav::parse(bytes);
    if (!parsed) return std::unexpected(cannot_read(parsed.error().message));
    return split(std::move(parsed->samples), parsed->channels, parsed->sample_rate);
  }
  if (starts(bytes, "ID3")) return std::unexpected(refused_format("MP3"));
  // An MP3 without an ID3 tag starts straight with a frame, whose sync is eleven set bits: FF,
  // then a byte of at least E0, such as FF FB.
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] >= 0xE0) return std::unexpected(refused_format("MP3"));
  // In MP4-family files the first four bytes hold the size of the opening box, so its type is
  // found at offset 4.
  if (bytes.size() >= 8 && std::memcmp(bytes.data() + 4, "ftyp", 4) == 0) {
    return std::unexpected(refused_format("M4A or AAC"));
  }
  if (starts(bytes, "OggS")) return std::unexpected(refused_format("Ogg"));
  if (starts(bytes, "caff")) return std::unexpected(refused_format("CAF"));
  return std::unexpected("That isn't an audio file a pad can play. Use a WAV, AIFF or FLAC file.");
}

// The channel count is tested first, which makes `channels[0]` valid below. Only that channel's
// length is looked at, in line with the rule that all channels are equally long.
std::expected<Audio, std::string> checked(Audio audio) {
  if (audio.channels.size() != 1 && audio.channels.size() != 2) {
    return std::unexpected(channel_count(audio.channels.size()));
  }
  if (audio.rate < min_rate || audio.rate > max_rate) return std::unexpected(rate_outside(audio.rate));
  if (audio.channels[0].size() < 2) return std::unexpected("That file has no sound in it.");
  return audio;
}

bool trim(Audio& audio) {
  // This pass covers the whole audio even when nothing is cut, so a NaN or infinity reaches
  // neither the stored file nor the engine, whatever the return value.
  for (auto& channel : audio.channels) {
    for (float& sample : channel) {
      if (!std::isfinite(sample)) sample = 0.0f;
    }
  }
  if (audio.channels.empty()) return false;
  // At 48 kHz the limit is 720,000 frames. Audio of exactly that length is left as it is and
  // reported as not cut.
  const auto limit = static_cast<std::size_t>(length_limit_seconds * static_cast<double>(audio.rate));
  if (audio.channels[0].size() <= limit) return false;
  // The fade is 480 frames at 48 kHz. Indexing from `limit - fade` relies on a rate that `checked`
  // accepted: even at 8 kHz, 80 fade frames fit easily into 120,000.
  const std::size_t fade = std::max<std::size_t>(static_cast<std::size_t>(audio.rate * 0.01), 1);
  for (auto& channel : audio.channels) {
    channel.resize(std::min(channel.size(), limit));
    if (channel.size() < limit) continue;
    for (std::size_t i = 0; i < fade; ++i) {
      // Half a cosine falling from just under 1 to 0. With 480 frames, i = 239 gives cos(pi/2) and
      // a gain of 0.5, and i = 479 gives cos(pi) and exactly the zero the cut needs to end without
      // a click.
      const double gain =
          (std::cos(static_cast<double>(i + 1) / static_cast<double>(fade) * std::numbers::pi) + 1.0) * 0.5;
      float& sample = channel[limit - fade + i];
      sample = static_cast<float>(static_cast<double>(sample) * gain);
    }
  }
  return true;
}

std::string encode(const Audio& audio) {
  const std::size_t channels = audio.channels.size();
  const std::size_t frames = channels == 0 ? 0 : audio.channels[0].size();
  // The WAV size fields are 32 bits wide. Audio that went through `checked` and `trim` has at most
  // 46,080,000 data bytes, far within that range.
  const auto data_bytes = static_cast<std::uint32_t>(frames * channels * 4);
  std::string out;
  // Every byte is written below, so the buffer is never cleared first: a
  // 15 s stereo sample is 11.5 MB.
  out.resize_and_overwrite(44 + std::size_t{data_bytes}, [&](char* at, std::size_t size) {
    // Each helper copies its bytes and moves `at` on, so the order of the calls is the file
    // layout. After the thirteen header fields `at` stands at byte 44, where the samples begin.
    const auto put32 = [&at](std::uint32_t v) { at = static_cast<char*>(std::memcpy(at, &v, 4)) + 4; };
    const auto put16 = [&at](std::uint16_t v) { at = static_cast<char*>(std::memcpy(at, &v, 2)) + 2; };
    const auto text = [&at](const char* t) { at = static_cast<char*>(std::memcpy(at, t, 4)) + 4; };
    text("RIFF");
    // The RIFF size leaves out its own 8 leading bytes. Two stereo frames are 16 data bytes, so
    // the field says 52 and the file has 60.
    put32(data_bytes + 36);
    text("WAVE");
    text("fmt ");
    put32(16);
    // Format tag 3 is IEEE float in WAV, which goes with the 32 bits per sample written further
    // down.
    put16(3);
    put16(static_cast<std::uint16_t>(channels));
    put32(audio.rate);
    put32(audio.rate * static_cast<std::uint32_t>(channels) * 4);
    put16(static_cast<std::uint16_t>(channels * 4));
    put16(32);
    text("data");
    put32(data_bytes);
    for (std::size_t c = 0; c < channels; ++c) {
      const std::vector<float>& channel = audio.channels[c];
      // Channel 0 sets the frame count. A shorter channel is filled up with zeros, because bytes
      // left unwritten in this buffer would be indeterminate, and the hash with them.
      const std::size_t have = std::min(channel.size(), frames);
      char* sample = at + c * 4;
      for (std::size_t f = 0; f < frames; ++f, sample += channels * 4) {
        const float value = f < have ? channel[f] : 0.0f;
        std::memcpy(sample, &value, 4);
      }
    }
    return size;
  });
  return out;
}

std::expected<vorn_dsp::sample::Pcm, std::string> to_engine(const Audio& audio, std::uint32_t engine_rate) {
  // Works on a copy, so the caller's audio stays intact; the overload below may empty what it is
  // given.
  return to_engine(Audio(audio), engine_rate);
}

std::expected<vorn_dsp::sample::Pcm, std::string> to_engine(Audio&& audio, std::uint32_t engine_rate) {
  std::vector<std::vector<float>> channels;
  // At equal rates the buffers move straight through. Otherwise the channels are interleaved for
  // the resampler and separated again afterwards, which reads every channel up to the length of
  // the first.
  if (engine_rate == audio.rate) {
    channels = std::move(audio.channels);
  } else {
    const std::size_t count = audio.channels.size();
    const std::size_t frames = count == 0 ? 0 : audio.channels[0].size();
    std::vector<float> interleaved(frames * count);
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t c = 0; c < count; ++c) interleaved[f * count + c] = audio.channels[c][f];
    }
    // The ratio is engine rate over file rate, about 1.088 for a 44.1 kHz file on a 48 kHz engine.
    const auto resampled = audio_input::resample::resample_offline(
        interleaved, count, static_cast<double>(engine_rate) / static_cast<double>(audio.rate));
    channels.assign(count, {});
    if (count > 0) {
      const std::size_t out_frames = resampled.size() / count;
      for (std::size_t c = 0; c < count; ++c) {
        channels[c].reserve(out_frames);
        for (std::size_t f = 0; f < out_frames; ++f) channels[c].push_back(resampled[f * count + c]);
      }
    }
  }
  std::vector<float> left = channels.empty() ? std::vector<float>{} : std::move(channels[0]);
  std::optional<std::vector<float>> right;
  // For mono, `right` stays unset instead of becoming a copy of the left.
  if (channels.size() > 1) right = std::move(channels[1]);
  auto pcm = vorn_dsp::sample::Pcm::create(static_cast<double>(engine_rate), std::move(left), std::move(right));
  if (!pcm) {
    return std::unexpected("The sample could not be prepared (" + std::string(vorn_dsp::debug_name(pcm.error())) + ").");
  }
  return std::move(*pcm);
}

std::expected<Imported, std::string> import(const std::filesystem::path& source,
                                            const std::filesystem::path& samples, std::uint32_t engine_rate) {
  std::string name = display_name(source);
  // One bounded read stands for the size test and the read: a FIFO, a device
  // or a file grown past the cap since it was sized never holds the thread.
  auto bytes = vorn_base::read_bounded(source, max_source_bytes, vorn_base::Links::follow);
  if (!bytes) {
    if (bytes.error().kind == vorn_base::ReadFailure::Kind::too_large) {
      return std::unexpected(name + " is too large to read (over 1 GB).");
    }
    return std::unexpected(name + " can't be opened. It may have been moved or deleted.");
  }
  auto audio = decode(vorn_audio_assets::wav::bytes_of(*bytes));
  // The decoded audio owns its samples, so the source bytes, up to 1 GB, can go before encoding
  // needs memory of its own. `clear` alone would keep the capacity.
  bytes->clear();
  bytes->shrink_to_fit();
  if (!audio) return std::unexpected(name + ": " + audio.error());
  const bool trimmed = trim(*audio);
  const std::string stored = encode(*audio);
  // The hash covers the encoded bytes and not the source file, so a WAV and a FLAC that decode to
  // the same samples, rate and channels share one stored file.
  std::string hash = vorn_file::hash::sha256(stored);

  const std::filesystem::path target = samples / (hash + ".wav");
  std::error_code ec;
  // `symlink_status` does not follow links, so a link under this name counts as absent, as does a
  // failed query, and the file is then written.
  const bool existed = std::filesystem::is_regular_file(std::filesystem::symlink_status(target, ec));
  if (!existed) {
    std::filesystem::create_directories(samples, ec);
    if (ec) return std::unexpected("The sample could not be saved (" + vorn_base::os_error_text(ec.value()) + ").");
    if (auto written = vorn_instrument::library::write_atomic(target, stored); !written) {
      return std::unexpected("The sample could not be saved (" + system_text(written.error()) + ").");
    }
  }
  // By now the file is in the store, and it stays there even if this conversion fails.
  auto sample = to_engine(std::move(*audio), engine_rate);
  if (!sample) return std::unexpected(std::move(sample.error()));
  return Imported{std::move(hash), std::move(name), std::move(*sample), trimmed, existed};
}

std::expected<vorn_dsp::sample::Pcm, std::string> load(const std::filesystem::path& samples, std::string_view hash,
                                                       std::uint32_t engine_rate) {
  // The hash becomes part of a path below, so it is checked before anything touches the disk.
  if (!vorn_core::drum_machine::valid_sample_hash(hash)) return std::unexpected("Not a sample.");
  // A file larger than the store ever writes, or no regular file at all, was
  // not written by the store.
  auto bytes = vorn_base::read_bounded(samples / (std::string(hash) + ".wav"), max_stored_bytes,
                                       vorn_base::Links::follow);
  // Any failed read ends here with the same message, a file over the size cap included.
  if (!bytes) return std::unexpected("The sample's file is missing.");
  auto audio = decode(vorn_audio_assets::wav::bytes_of(*bytes));
  if (!audio) return std::unexpected(std::move(audio.error()));
  bytes->clear();
  bytes->shrink_to_fit();
  return to_engine(std::move(*audio), engine_rate);
}

}  // namespace vorn_native_audio::drum_sample
