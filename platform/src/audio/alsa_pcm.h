// The alsa-lib handles both ALSA backends (output and capture) hold: an open
// PCM and its hardware parameters, each freed with its owner, and the opening
// and configuration steps they share. Errors are alsa-lib's own sentences.
#pragma once

#include <alsa/asoundlib.h>

#include <mutex>
#include <string>
#include <utility>

#include "base/src/result.h"

namespace vorn_platform::alsa {

// alsa-lib prints its own diagnostics on stderr; ours travel as error values.
inline void quiet(const char*, int, const char*, int, const char*, ...) {}

inline void mute_lib() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(quiet); });
}

inline std::string failure(int code) { return snd_strerror(code); }

class Pcm {
 public:
  Pcm() = default;
  explicit Pcm(snd_pcm_t* pcm) noexcept : pcm_(pcm) {}
  Pcm(Pcm&& other) noexcept : pcm_(std::exchange(other.pcm_, nullptr)) {}
  Pcm& operator=(Pcm&&) = delete;
  ~Pcm() {
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
  }
  snd_pcm_t* get() const noexcept { return pcm_; }

 private:
  snd_pcm_t* pcm_ = nullptr;
};

class HwParams {
 public:
  HwParams() { snd_pcm_hw_params_malloc(&params_); }
  ~HwParams() { snd_pcm_hw_params_free(params_); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
  snd_pcm_hw_params_t* get() const noexcept { return params_; }

 private:
  snd_pcm_hw_params_t* params_ = nullptr;
};

// Not blocking while opening: a busy device answers at once instead of
// holding the worker that asked.
inline vorn_base::Result<Pcm> open(const std::string& name, snd_pcm_stream_t stream) {
  mute_lib();
  snd_pcm_t* pcm = nullptr;
  const int e = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
  if (e < 0) return std::unexpected(failure(e));
  return Pcm(pcm);
}

// The full configuration space of the PCM, without resampling.
inline vorn_base::Result<void> any(const Pcm& pcm, const HwParams& hw) {
  int e = snd_pcm_hw_params_any(pcm.get(), hw.get());
  if (e >= 0) e = snd_pcm_hw_params_set_rate_resample(pcm.get(), hw.get(), 0);
  if (e < 0) return std::unexpected(failure(e));
  return {};
}

}  // namespace vorn_platform::alsa
