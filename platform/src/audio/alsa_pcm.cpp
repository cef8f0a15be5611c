/*
 * Narrows an ALSA hardware configuration space, installs one shape in it and turns the name hints
 * into a filtered list. The caller fills a parameter block, reads it with `space_of`, has
 * `install` fix it on the PCM, and only then calls `prepare_clockless`, since alsa-lib prepares
 * only a configured PCM. alsa-lib's negative codes travel as sentences, except in `resume`, which
 * returns the code itself.
 */
#include "platform/src/audio/alsa_pcm.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/src/audio/pacer.h"
#include "platform/src/clock.h"

namespace vorn_platform::alsa {

std::uint32_t to_u32(snd_pcm_uframes_t frames) noexcept {
  return static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(frames, 0xFFFF'FFFFu));
}

// Each query runs only if the one before it succeeded, so `e` keeps the first failure. Channels
// and rates are required; a PCM that cannot answer for its periods still succeeds, with `periods`
// empty.
vorn_base::Result<Space> space_of(const HwParams& hw) {
  Space out;
  int dir = 0;
  int e = snd_pcm_hw_params_get_channels_min(hw.get(), &out.min_channels);
  if (e >= 0) e = snd_pcm_hw_params_get_channels_max(hw.get(), &out.max_channels);
  if (e >= 0) e = snd_pcm_hw_params_get_rate_min(hw.get(), &out.min_rate, &dir);
  if (e >= 0) e = snd_pcm_hw_params_get_rate_max(hw.get(), &out.max_rate, &dir);
  if (e < 0) return std::unexpected(failure(e));
  snd_pcm_uframes_t lo = 0;
  snd_pcm_uframes_t hi = 0;
  if (snd_pcm_hw_params_get_period_size_min(hw.get(), &lo, &dir) >= 0 &&
      snd_pcm_hw_params_get_period_size_max(hw.get(), &hi, &dir) >= 0) {
    out.periods = audio::BufferRange{std::max<std::uint32_t>(to_u32(lo), 1), to_u32(hi)};
  }
  return out;
}

// The inner min keeps the result within 16 bits and the outer max keeps the upper bound from
// falling below the lower one, which std::clamp requires. A space of 1 to 1 gives 1, 2 to 8 gives
// 2, and 4 to 8 gives 4.
std::uint16_t default_channels(const Space& space) noexcept {
  return static_cast<std::uint16_t>(std::clamp<unsigned>(
      2, space.min_channels, std::max(space.min_channels, std::min(space.max_channels, 0xFFFFu))));
}

std::uint32_t default_rate(const Space& space) noexcept {
  return std::clamp<std::uint32_t>(48'000, space.min_rate, std::max(space.min_rate, space.max_rate));
}

// Each setter narrows `hw` further, so the block is used up by one attempt and must hold a full
// space on entry.
vorn_base::Result<snd_pcm_uframes_t> install(const Pcm& pcm, const HwParams& hw, const Shape& shape) {
  snd_pcm_t* p = pcm.get();
  const auto refused = [] { return std::unexpected(std::string(audio::config_not_supported)); };
  int e = snd_pcm_hw_params_set_access(p, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
  if (e >= 0) e = snd_pcm_hw_params_set_format(p, hw.get(), shape.format);
  if (e >= 0) e = snd_pcm_hw_params_set_channels(p, hw.get(), shape.channels);
  if (e >= 0) e = snd_pcm_hw_params_set_rate(p, hw.get(), shape.rate, 0);
  if (e < 0) return refused();
  snd_pcm_uframes_t period = shape.buffer_frames.value_or(shape.default_period);
  int dir = 0;
  // A requested size must be met exactly; the default may move to the nearest one the PCM has.
  e = shape.buffer_frames ? snd_pcm_hw_params_set_period_size(p, hw.get(), period, 0)
                          : snd_pcm_hw_params_set_period_size_near(p, hw.get(), &period, &dir);
  if (e < 0) return refused();
  unsigned count = shape.periods;
  dir = 0;
  if ((e = snd_pcm_hw_params_set_periods_near(p, hw.get(), &count, &dir)) < 0) return std::unexpected(failure(e));
  if ((e = snd_pcm_hw_params(p, hw.get())) < 0) return std::unexpected(failure(e));
  // Read back because the near search may have settled on another size than `default_period`;
  // callers must size their buffers by this value.
  if ((e = snd_pcm_hw_params_get_period_size(hw.get(), &period, &dir)) < 0) return std::unexpected(failure(e));
  if (period == 0) return refused();
  return period;
}

vorn_base::Result<bool> prepare_clockless(const Pcm& pcm) {
  int e = 0;
  if ((e = snd_pcm_nonblock(pcm.get(), 0)) < 0) return std::unexpected(failure(e));
  if ((e = snd_pcm_prepare(pcm.get())) < 0) return std::unexpected(failure(e));
  const snd_pcm_type_t type = snd_pcm_type(pcm.get());
  return type == SND_PCM_TYPE_NULL || type == SND_PCM_TYPE_FILE;
}

// Setting `stop` ends the retries, and the answer is then still -EAGAIN.
int resume(const Pcm& pcm, const std::atomic<bool>& stop) noexcept {
  int e = 0;
  while ((e = snd_pcm_resume(pcm.get())) == -EAGAIN && !stop.load(std::memory_order_acquire)) {
    audio::sleep_until(monotonic_ns() + 1'000'000);
  }
  return e;
}

vorn_base::Result<std::vector<Hint>> hints(std::string_view direction, std::size_t most) {
  mute_lib();
  void** hints = nullptr;
  const int e = snd_device_name_hint(-1, "pcm", &hints);
  if (e < 0) return std::unexpected(failure(e));
  std::vector<Hint> out;
  // The list ends with a null pointer. Only accepted hints count towards `most`; those of the
  // other direction are passed over.
  for (void** h = hints; *h != nullptr && out.size() < most; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* desc = snd_device_name_get_hint(*h, "DESC");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    if (name != nullptr && (ioid == nullptr || std::string_view(ioid) == direction)) {
      std::string display = desc != nullptr ? std::string(desc) : std::string(name);
      display = display.substr(0, display.find('\n'));
      out.push_back({name, std::move(display)});
    }
    // alsa-lib allocates these strings for the caller, so they are freed for skipped hints too;
    // free accepts the null ones.
    std::free(name);
    std::free(desc);
    std::free(ioid);
  }
  snd_device_name_free_hint(hints);
  return out;
}

std::optional<Hint> hint_named(std::string_view pcm, std::string_view direction, std::size_t most) {
  auto listed = hints(direction, most);
  if (!listed) return std::nullopt;
  for (auto& h : *listed) {
    if (h.name == pcm) return std::move(h);
  }
  return std::nullopt;
}

std::string display_of(const std::string& pcm, std::string_view direction, std::size_t most) {
  std::string display = pcm;
  if (auto listed = hints(direction, most)) {
    for (const auto& h : *listed) {
      if (h.name == pcm) display = h.display;
    }
  }
  return display;
}

}  // namespace vorn_platform::alsa
