#include "audio-render/src/mixer/setup.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "audio-render/src/workers/workers.h"
#include "base/src/invariant.h"
#include "dsp/blocks/src/compressor.h"
#include "dsp/blocks/src/convolver.h"
#include "dsp/blocks/src/error.h"

namespace vorn_audio_render::mixer {

namespace dm = vorn_dsp::mixer;
namespace strip = vorn_dsp::strip;

namespace {

// The default sound of a track bus, the same as an input chain's defaults.
constexpr dm::BusProfile track_sound{std::nullopt, 1.0, 1.0, {0.0f, 0.0f, 1.0f, 0.003f, 0.25f}};

constexpr strip::Parameters unity{1.0, 0.0, 0.0, 0.0, 0.0};

template <class T>
std::string text(const vorn_dsp::Result<T>& r) {
  return std::string(vorn_dsp::message(r.error()));
}

// The room's response and its spectra depend on the rate alone. A process
// that prepares many renderers (an offline render each) builds them once per
// rate and copies them after, which costs a small share of building them. A
// process that prepares one (a worker's render) keeps nothing: the room is
// kept from the second prepare at a rate on.
vorn_dsp::Result<vorn_dsp::convolver::Prepared> room(double rate) {
  namespace cv = vorn_dsp::convolver;
  struct Kept {
    double rate;
    std::unique_ptr<const cv::Prepared> room;  // null: built once, not kept
  };
  // Rates a process renders at are few; beyond these the oldest goes.
  constexpr std::size_t kept_rates = 4;
  static std::mutex guard;
  static std::vector<Kept> kept;
  const std::scoped_lock hold(guard);
  const auto seen = std::ranges::find(kept, rate, &Kept::rate);
  if (seen != kept.end() && seen->room) return seen->room->copy();
  auto impulse = cv::Impulse::room(true, rate);
  if (!impulse) return std::unexpected(impulse.error());
  auto prepared = cv::Prepared::create(std::move(*impulse));
  if (!prepared) return std::unexpected(prepared.error());
  try {
    if (seen == kept.end()) {
      if (kept.size() == kept_rates) kept.erase(kept.begin());
      kept.push_back({rate, nullptr});
      return prepared;
    }
    auto out = prepared->copy();
    if (!out) return prepared;
    seen->room = std::make_unique<const cv::Prepared>(std::move(*prepared));
    return out;
  } catch (const std::bad_alloc&) {
    // Nothing kept: a later prepare builds the room again.
    return prepared;
  }
}

}  // namespace

std::array<strip::Band, 3> strip_bands() {
  std::array<strip::Band, 3> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& band = vorn_core::mixer::bands[i];
    vorn_dsp::biquad::FilterType type{};
    if (band.kind == "lowshelf")
      type = vorn_dsp::biquad::FilterType::Lowshelf;
    else if (band.kind == "peaking")
      type = vorn_dsp::biquad::FilterType::Peaking;
    else if (band.kind == "highshelf")
      type = vorn_dsp::biquad::FilterType::Highshelf;
    else
      VORN_UNREACHABLE("Core mixer band");
    out[i] = strip::Band{band.frequency, band.q.value_or(1.0), type};
  }
  return out;
}

vorn_base::Result<dm::Mixer> prepare(const vorn_base::ProcessSpec& spec, std::uint64_t initial_frame,
                                     const BusProfiles& profiles, bool pads, bool limiter,
                                     const dm::MixOptions& routing) {
  namespace cv = vorn_dsp::convolver;
  auto prepared = room(spec.rate);
  if (!prepared) return std::unexpected(text(prepared));
  vorn_audio_render::Workers workers;
  auto room = cv::Convolver::create(std::move(*prepared), &workers);
  if (!room) return std::unexpected(text(room));

  dm::Mix mix;
  mix.bands = strip_bands();
  mix.volume = master_volume;
  mix.muted = true;
  mix.strips.assign(track_count, unity);
  mix.spec = spec;
  mix.clock = initial_frame;
  mix.master = unity;
  mix.reverb = reverb_send;
  auto built = dm::Mixer::with_mix(mix, std::move(*room), profiles, pads, limiter, routing);
  if (!built) return std::unexpected(text(built));

  for (std::size_t k = 0; k < track_count; ++k) {
    auto [ok, previous] = built->configure_bus(first_track_bus + k, track_sound, nullptr);
    if (!ok) return std::unexpected(text(ok));
  }
  // Built-in instrument 0 plays into input 0 from the first block on.
  built->warm(0);
  return std::move(*built);
}

std::array<strip::Parameters, 7> strip_parameters(std::span<const vorn_core::mixer::Strip> strips) {
  VORN_INVARIANT(strips.size() >= 7, "six track strips and the master");
  std::array<strip::Parameters, 7> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& s = strips[i];
    out[i] = strip::Parameters{s.level <= vorn_core::mixer::min_level ? 0.0 : std::pow(10.0, s.level / 20.0),
                               s.pan.value_or(0.0), s.low, s.mid, s.high};
  }
  return out;
}

std::uint64_t monitor_latency_frames(std::uint32_t sample_rate) noexcept {
  const double rate = static_cast<double>(sample_rate);
  const auto compressor = vorn_dsp::compressor::Compressor::make(track_sound.compressor, vorn_base::ProcessSpec{rate});
  if (!compressor) return 0;
  return compressor->lookahead() + dm::output_latency_frames(true, rate);
}

std::uint32_t spectrum_request(bool enabled, std::size_t output) noexcept {
  return enabled && output < 7 ? static_cast<std::uint32_t>(output) : spectrum_off;
}

}  // namespace vorn_audio_render::mixer
