// ALSA capture through alsa-lib. Devices are the PCMs alsa-lib's name hints
// list for capture (no IOID, or "Input"; at most 128), as "alsa:" + the PCM
// name, shown by the first line of their description; the default input is
// "alsa:" + the default PCM when it opens for capture. Only those PCMs are
// ever opened: any other text, such as a `file:` definition written into a
// page's device id, is no device at all.
//
// A stream is a `vorn-alsa-in` thread that reads one period per blocking
// `snd_pcm_readi` and stamps it on CLOCK_MONOTONIC from the PCM's timestamp
// (`snd_pcm_htimestamp`), or from the clock when the PCM keeps none. PCMs
// without a clock of their own (`null`, `file`) would be read as fast as the
// thread runs: they are paced like the output. Read errors become stream
// errors as `read_fault` says; after a failure the stream calls back no more.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/src/audio_input/device.h"

namespace vorn_platform::audio_input {

inline constexpr std::size_t max_alsa_devices = 128;

// What a failed read means: its error kind and whether reading goes on
// (after re-preparing the PCM).
struct ReadFault {
  ErrorKind kind = ErrorKind::BackendError;
  bool goes_on = false;
  friend bool operator==(const ReadFault&, const ReadFault&) = default;
};
// For a negative alsa-lib code: -EPIPE an overrun (goes on), -ESTRPIPE a
// suspend (resumed, goes on), -ENODEV, -EBADFD and -EIO a lost device,
// -EACCES refused permission, anything else a back-end error.
ReadFault read_fault(int code) noexcept;

class AlsaBackend final : public Backend {
 public:
  explicit AlsaBackend(std::string default_pcm = "default");

  vorn_base::Result<std::vector<std::shared_ptr<Device>>> devices() override;
  std::shared_ptr<Device> default_input() override;
  std::shared_ptr<Device> find(std::string_view id) override;

  // Whether the PCM opens for capture (it is closed again at once).
  static bool opens(const std::string& pcm);

 private:
  std::string default_pcm_;
};

}  // namespace vorn_platform::audio_input
