/*
 * Changes the mixer's strips, keeping the state in `mixer_` in step with what is sent to the audio
 * side. Each change is checked, sent, stored and then counted in the settings revision, so a
 * refused send leaves `mixer_` as it was. Changes that alter nothing return early, without a send
 * or a new revision. Metering and spectrum requests bypass this path and go through the port's
 * shared atomics.
 */
#include "native-audio/src/control/mixer_host.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "audio-render/src/mixer/setup.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace ar = vorn_audio_render;
namespace mixer = vorn_core::mixer;

namespace mixer_host {

// Converts decibels to a linear gain: 0 dB gives 1 and -20 dB gives 0.1. The negated test makes
// NaN silent too, along with anything at or below the minimum level.
double level_gain(double db) noexcept {
  if (!(db > mixer::min_level)) return 0.0;
  return std::pow(10.0, db / 20.0);
}

}  // namespace mixer_host

namespace {

ar::mixing::Strips strips_of(const mixer::MixerState& state) {
  const auto parameters = ar::mixer::strip_parameters(state.strips());
  ar::mixing::Strips strips;
  for (std::size_t i = 0; i < parameters.size(); ++i) strips.strips[i] = parameters[i];
  strips.count = static_cast<std::uint8_t>(parameters.size());
  strips.seconds = mixer_host::glide_seconds;
  return strips;
}

bool same_mixer(const mixer::MixerState& a, const mixer::MixerState& b) {
  return a.shape().count == b.shape().count && a.strips() == b.strips();
}

std::string failure_text(const mixer::Failure& failure) { return "Mixer: " + mixer::debug_text(failure); }

}  // namespace

Result<> Host::raise_settings_revision() {
  // Refuses at the maximum, since wrapping to 0 would make a new revision look older than the
  // last.
  if (settings_revision_ == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string(acks::revision_exhausted));
  ++settings_revision_;
  return {};
}

Result<> Host::resend_strips() {
  if (!strips_to_resend_) return {};
  mixer::MixerState back = std::move(*strips_to_resend_);
  strips_to_resend_.reset();
  const ar::mixing::Strips strips = strips_of(mixer_);
  // Sends the current `mixer_`, not the state that was waiting. If the port doesn't take it, that
  // state is put back for another try and the call still succeeds; otherwise it joins
  // `pending_strips_`.
  if (!port_.commands().mixer(strips)) {
    std::array<vorn_dsp::strip::Parameters, 7> kept{};
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = strips.strips[i];
    last_strips_ = kept;
    strips_to_resend_ = std::move(back);
    return {};
  }
  ++commands_sent_;
  sent(acks::Mixer{strips, false});
  pending_strips_.push_back(std::move(back));
  return {};
}

Result<> Host::set_mixer(std::uint32_t strip, std::uint32_t control, double value) {
  if (stopped()) return std::unexpected(std::string(session_closed));
  // Checked before the cast to `mixer::Key` further down.
  if (control > 4) return std::unexpected(std::string(mixer_host::invalid_control));
  const auto change = mixer::strip_change(mixer_, strip, static_cast<mixer::Key>(control), value);
  if (std::holds_alternative<mixer::Invalid>(change)) return std::unexpected(std::string(mixer_host::invalid_control));
  if (const auto* failure = std::get_if<mixer::Failure>(&change)) return std::unexpected(failure_text(*failure));
  if (std::holds_alternative<mixer::Unchanged>(change)) return {};
  const auto& accepted = std::get<mixer::MixerChange>(change);
  // The level is stored in decibels but sent as a gain; other controls are sent as they are.
  const double sent_value =
      accepted.key == mixer::Key::Level ? mixer_host::level_gain(accepted.value) : accepted.value;
  if (auto r = send_mixer(ar::mixing::Strip{accepted.index, control, sent_value, mixer_host::glide_seconds}); !r)
    return r;
  if (auto kept = mixer_.keep(accepted); !kept) return std::unexpected(failure_text(kept.error()));
  return raise_settings_revision();
}

Result<> Host::reset_mixer(std::optional<std::uint32_t> strip) {
  if (stopped()) return std::unexpected(std::string(session_closed));
  if (strip && *strip > mixer_host::master) return std::unexpected(std::string(mixer_host::invalid_channel));
  // The reset is tried on a copy, so a failure or a refused send leaves the live state untouched.
  mixer::MixerState copy = mixer_;
  std::optional<std::string> name;
  if (strip) name = mixer_.shape().name(*strip);
  if (auto reset = copy.reset(name ? std::optional<std::string_view>(*name) : std::nullopt); !reset)
    return std::unexpected(failure_text(reset.error()));
  if (same_mixer(copy, mixer_)) return {};
  if (auto r = send_mixer(strips_of(copy)); !r) return r;
  mixer_ = std::move(copy);
  return raise_settings_revision();
}

Result<> Host::restore_mixer(const mixer::MixerState& saved) {
  if (saved.shape().count != mixer_.shape().count) return std::unexpected(std::string(mixer_host::incompatible_shape));
  if (same_mixer(saved, mixer_)) return {};
  if (auto r = send_mixer(strips_of(saved)); !r) return r;
  mixer_ = saved;
  return raise_settings_revision();
}

void Host::set_metering(bool on) {
  const bool wanted = on && !stopped();
  const bool was = port_.shared()->metering.exchange(wanted, std::memory_order_acq_rel);
  if (!wanted) {
    meter_.reset();
    return;
  }
  // The meter restarts from the current position only when metering goes from off to on; asking
  // again while it is on disturbs nothing.
  if (!was) {
    meter_.reset();
    last_meter_frame_ = port_.shared()->position.load(std::memory_order_acquire);
  }
}

void Host::set_spectrum(bool on, std::uint32_t strip) {
  // A strip out of range switches the spectrum off.
  port_.shared()->spectrum_request.store(ar::mixer::spectrum_request(on && strip < mixer_host::strip_count, strip),
                                         std::memory_order_release);
}

}  // namespace vorn_native_audio::control
