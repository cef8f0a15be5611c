// The output device layer the program plays through, chosen once per run:
// `VORN_AUDIO_OUTPUT` may name "virtual", or "alsa:" and a PCM that then
// plays as ALSA's default (test PCMs such as "alsa:null" come only this way);
// otherwise ALSA when its "default" PCM opens, else the virtual device.
// `VORN_VIRTUAL_OUTPUT_WAV` names the virtual device's sink file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/audio/device.h"
#include "platform/src/audio/virtual_backend.h"

namespace vorn_platform::audio {

struct BackendChoice {
  enum class Kind : std::uint8_t { Virtual, Alsa } kind = Kind::Virtual;
  std::string default_pcm;  // ALSA's default PCM
  friend bool operator==(const BackendChoice&, const BackendChoice&) = default;
};

// The choice for the variable's value; `default_opens` is asked only when needed.
BackendChoice choose_backend(std::optional<std::string_view> output, bool (*default_opens)());

// What the environment asks for, read on the first call.
const BackendChoice& system_choice();
// The sink file the environment names, read on the first call; none when unset or empty.
const std::optional<std::string>& virtual_sink_path();

// A new backend of the system choice; the virtual one opens its sink with `sink`.
std::shared_ptr<Backend> system_backend(SinkOpener sink = {});

}  // namespace vorn_platform::audio
