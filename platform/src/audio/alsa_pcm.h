// The alsa-lib handles both ALSA backends (output and capture) hold: an open
// PCM and its parameter blocks, each freed with its owner, and the steps
// they share: opening, reading and installing a configuration, recovering
// from a suspend, and listing the PCMs of one direction. Errors are
// alsa-lib's own sentences.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.h"
#include "platform/src/audio/device.h"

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

// A parameter block of alsa-lib (hardware or software), freed with its owner.
template <class T, int (*make)(T**), void (*release)(T*)>
class Params {
 public:
  Params() { make(&params_); }
  ~Params() { release(params_); }
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;
  T* get() const noexcept { return params_; }

 private:
  T* params_ = nullptr;
};
using HwParams = Params<snd_pcm_hw_params_t, snd_pcm_hw_params_malloc, snd_pcm_hw_params_free>;
using SwParams = Params<snd_pcm_sw_params_t, snd_pcm_sw_params_malloc, snd_pcm_sw_params_free>;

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

std::uint32_t to_u32(snd_pcm_uframes_t frames) noexcept;

// What the configuration space allows of channels, rates and period sizes (a
// PCM that cannot tell its periods has none).
struct Space {
  unsigned min_channels = 0;
  unsigned max_channels = 0;
  unsigned min_rate = 0;
  unsigned max_rate = 0;
  std::optional<audio::BufferRange> periods;
};
vorn_base::Result<Space> space_of(const HwParams& hw);

// Stereo at 48 kHz where the space allows, else the nearest it does.
std::uint16_t default_channels(const Space& space) noexcept;
std::uint32_t default_rate(const Space& space) noexcept;

// What a stream asks of the PCM; no buffer frames takes the period nearest
// `default_period`.
struct Shape {
  snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT_LE;
  unsigned channels = 2;
  unsigned rate = 48'000;
  std::optional<std::uint32_t> buffer_frames;
  std::uint32_t default_period = 512;
  unsigned periods = 2;
};

// Installs interleaved access and the shape on the PCM; the period it got.
// A shape the PCM refuses is `config_not_supported`.
vorn_base::Result<snd_pcm_uframes_t> install(const Pcm& pcm, const HwParams& hw, const Shape& shape);

// Makes the configured PCM block and prepares it; whether it is one without
// a clock of its own (`null`, `file`), which takes or gives frames as fast
// as they are asked for and so wants pacing.
vorn_base::Result<bool> prepare_clockless(const Pcm& pcm);

// Resumes a suspended PCM, retrying every millisecond while it is busy and
// `stop` is not set; alsa-lib's last answer.
int resume(const Pcm& pcm, const std::atomic<bool>& stop) noexcept;

// A PCM as the name hints list it: its name and the first line of its description.
struct Hint {
  std::string name;
  std::string display;
};

// The PCMs listed for `direction` ("Output" or "Input"; a hint with no
// direction serves both), `most` of them at the most.
vorn_base::Result<std::vector<Hint>> hints(std::string_view direction, std::size_t most);

// The listed PCM of this name, if any.
std::optional<Hint> hint_named(std::string_view pcm, std::string_view direction, std::size_t most);

// How the PCM is shown: its listed description, else its name.
std::string display_of(const std::string& pcm, std::string_view direction, std::size_t most);

}  // namespace vorn_platform::alsa
