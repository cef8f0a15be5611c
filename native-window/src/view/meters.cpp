#include "native-window/src/view/meters.h"

#include "audio-render/src/rings/pcm.h"
#include "native-window/src/session/status.h"

namespace vorn_native_window::view {

std::optional<Meters> meters(const session::Status& status) {
  if (!status.host) return std::nullopt;
  const auto& host = *status.host;
  Meters out{.audio_seconds = host.audio_seconds, .peak = host.peak, .rms = host.rms, .block = std::nullopt};
  if (!host.meter || host.meter->status == vorn_audio_render::Pcm::no_meters) return out;
  const auto& m = host.meter->meters;
  MeterBlock& block = out.block.emplace();
  for (const auto& s : m.strips) block.strips.push_back({s.peak, s.rms});
  block.drums = {m.fader.peak, m.fader.rms};
  block.reduction = m.reduction;
  block.racks = m.racks;
  if (host.meter->status == vorn_audio_render::Pcm::meters_and_spectrum) {
    block.spectrum = Spectrum{.strip = m.spectrum_source, .bands = {m.spectrum.begin(), m.spectrum.end()}};
  }
  return out;
}

}  // namespace vorn_native_window::view
