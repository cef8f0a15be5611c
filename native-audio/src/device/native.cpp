#include "native-audio/src/device/native.h"

#include <algorithm>
#include <bit>

#include "native-audio/src/audio_input/wav.h"
#include "platform/src/audio/system.h"

namespace vorn_native_audio::device {

namespace audio = vorn_platform::audio;

namespace {

bool playable(audio::SampleFormat f) noexcept {
  return f == audio::SampleFormat::I16 || f == audio::SampleFormat::U16 || f == audio::SampleFormat::F32;
}

// Writes the virtual device's buffers into a float WAV file, made complete
// when the last stream of the device is gone. Its header is rewritten every
// quarter second of sound (the device plays in real time), so a process
// killed at any moment leaves a file whose header covers all but the last
// quarter second and the unwritten buffer.
class WavSink final : public audio::Sink {
 public:
  explicit WavSink(audio_input::wav::WavWriter writer) : writer_(std::move(writer)) {}
  ~WavSink() override { (void)writer_.finish(); }
  void write(std::span<const float> samples, std::uint16_t) noexcept override {
    if (failed_) return;
    failed_ = !writer_.write_frames(samples).has_value();
    if (!failed_ && writer_.since_patch() >= writer_.sample_rate() / 4) failed_ = !writer_.patch().has_value();
  }

 private:
  audio_input::wav::WavWriter writer_;
  bool failed_ = false;
};

}  // namespace

audio::SinkOpener wav_sink(std::filesystem::path path) {
  return [file = std::move(path)](std::uint32_t rate,
                                  std::uint16_t channels) -> vorn_base::Result<std::unique_ptr<audio::Sink>> {
    // A file from an earlier run is written over: the sink is the one file
    // of this run, written in place.
    auto writer = audio_input::wav::WavWriter::replace(file, rate, channels);
    if (!writer) return std::unexpected("The virtual output cannot write its WAV file: " + writer.error());
    return std::make_unique<WavSink>(std::move(*writer));
  };
}

std::shared_ptr<audio::Backend> system_layer() {
  audio::SinkOpener sink;
  if (const auto& path = audio::virtual_sink_path()) sink = wav_sink(*path);
  return audio::system_backend(std::move(sink));
}

vorn_base::Result<ChosenConfig> choose_config(const audio::Device& device, std::uint32_t rate) {
  auto dflt = device.default_output_config();
  if (!dflt) return std::unexpected("Output configuration: " + dflt.error());
  ChosenConfig chosen;
  if (dflt->rate == rate && playable(dflt->format)) {
    chosen = {dflt->channels, dflt->format, dflt->buffer};
  } else {
    auto configs = device.output_configs();
    if (!configs) return std::unexpected("Output configurations: " + configs.error());
    auto match = std::find_if(configs->begin(), configs->end(), [&](const audio::OutputConfig& c) {
      return c.channels >= 1 && c.channels <= 32 && playable(c.format) && c.min_rate <= rate && rate <= c.max_rate;
    });
    if (match == configs->end()) return std::unexpected(std::string(no_session_rate));
    chosen = {match->channels, match->format, match->buffer};
  }
  if (chosen.channels < 1 || chosen.channels > 32) return std::unexpected(std::string(unsupported_channels));
  return chosen;
}

vorn_base::Result<std::vector<OutputDevice>> output_devices(audio::Backend& layer) {
  const auto fallback = layer.default_output();
  const std::optional<std::string> default_id =
      fallback != nullptr ? std::optional<std::string>(fallback->id()) : std::nullopt;
  auto devices = layer.devices();
  if (!devices) return std::unexpected("List audio outputs: " + devices.error());
  std::vector<OutputDevice> out;
  std::size_t kept = 0;
  for (const auto& d : *devices) {
    if (!d->supports_output()) continue;
    if (++kept > max_output_devices) break;
    const std::string& id = d->id();
    if (id.empty() || id.size() > audio::max_id_bytes) continue;
    out.push_back({id, d->name(), default_id == id});
  }
  return out;
}

}  // namespace vorn_native_audio::device
