// ALSA output through alsa-lib. Devices are the PCMs alsa-lib's name hints
// list for playback (at most 128), as "alsa:" + the PCM name, shown by the
// first line of their description; the default output is "alsa:" + the
// default PCM ("default", or the test PCM `VORN_AUDIO_OUTPUT` names) when
// it opens. Only those PCMs are ever opened.
//
// A stream is a `vorn-alsa` thread that fills one period for each blocking
// write, two periods buffered. PCMs without a clock of their own (`null`,
// `file`) would take writes as fast as they come: they are paced like the
// virtual device. Write errors become stream errors: an underrun re-prepares
// and reports "Xrun"; a suspend resumes as "Xrun", else "StreamInvalidated";
// a vanished device is "DeviceNotAvailable"; anything else "BackendError".
// After a failure the stream calls back no more.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/src/audio/device.h"
#include "platform/src/scheduling.h"

namespace vorn_platform::audio {

inline constexpr std::size_t max_alsa_devices = 128;

class AlsaBackend final : public Backend {
 public:
  explicit AlsaBackend(std::string default_pcm = "default", const SchedulingCalls& scheduling = system_scheduling());

  vorn_base::Result<std::vector<std::shared_ptr<Device>>> devices() override;
  std::shared_ptr<Device> default_output() override;
  std::shared_ptr<Device> find(std::string_view id) override;

  // Whether the PCM opens for playback (it is closed again at once).
  static bool opens(const std::string& pcm);

 private:
  std::string default_pcm_;
  const SchedulingCalls& scheduling_;
};

}  // namespace vorn_platform::audio
