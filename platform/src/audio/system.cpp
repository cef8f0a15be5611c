/*
 * Reads the environment once and builds the matching backend; `choose_backend` decides from its
 * arguments alone, and the function-local statics hold the results for the rest of the run.
 */
#include "platform/src/audio/system.h"

#include <cstdlib>

#include "platform/src/audio/alsa_backend.h"

namespace vorn_platform::audio {

namespace {

bool alsa_default_opens() { return AlsaBackend::opens("default"); }

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

// "alsa:null" gives the PCM "null" without probing. A bare "alsa:" is 5 characters long and, like
// unset or unknown values, falls through to the probe.
BackendChoice choose_backend(std::optional<std::string_view> output, bool (*default_opens)()) {
  if (output == "virtual") return {};
  if (output && output->size() > 5 && output->starts_with("alsa:")) {
    return {BackendChoice::Kind::Alsa, std::string(output->substr(5))};
  }
  if (default_opens()) return {BackendChoice::Kind::Alsa, "default"};
  return {};
}

const BackendChoice& system_choice() {
  // Initialised once even when threads race here; later changes to the variable have no effect.
  static const BackendChoice choice = choose_backend(variable("VORN_AUDIO_OUTPUT"), alsa_default_opens);
  return choice;
}

const std::optional<std::string>& virtual_sink_path() {
  static const std::optional<std::string> path = [] () -> std::optional<std::string> {
    auto v = variable("VORN_VIRTUAL_OUTPUT_WAV");
    if (!v || v->empty()) return std::nullopt;
    return std::string(*v);
  }();
  return path;
}

// `sink` is dropped unused when the choice is ALSA.
std::shared_ptr<Backend> system_backend(SinkOpener sink) {
  const BackendChoice& choice = system_choice();
  if (choice.kind == BackendChoice::Kind::Alsa) return std::make_shared<AlsaBackend>(choice.default_pcm);
  return std::make_shared<VirtualBackend>(std::move(sink));
}

}  // namespace vorn_platform::audio
