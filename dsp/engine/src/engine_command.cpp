// Voice commands and render commands, addressed by voice id. Lookups find
// ended voices too; a command then acts on the ended voice's data, which is
// harmless. Audio thread, between blocks; nothing here allocates.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include "dsp/engine/src/engine.h"
#include "dsp/voices/src/profile_check.h"

namespace vorn_dsp {

namespace {

constexpr std::uint8_t ok = status_success;

std::uint8_t status(Error e) noexcept { return to_status(e); }

// Whether x rounds to a finite single-precision value; the comparison avoids
// converting an out-of-range double.
bool finite_as_f32(double x) noexcept {
  // Halfway between the largest float and 2^128; ties round to infinity.
  constexpr double limit = 0x1.ffffffp127;
  return std::isfinite(x) && std::fabs(x) < limit;
}

// A level a command may set: within ±max_voice_level.
bool voice_level(double x) noexcept { return std::fabs(x) <= instrument::max_voice_level; }

bool all_finite(double a, double b, double c) noexcept { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

// A glide time usable by a Target: positive, and neither 0 nor infinite in
// single precision.
bool glide_seconds(double seconds) noexcept {
  if (!(seconds > 0.0) || !finite_as_f32(seconds)) return false;
  return static_cast<float>(seconds) != 0.0f;
}

bool mode_enabled(const ModalVoice& v, std::uint64_t mode) noexcept {
  return mode < instrument::mode_count && v.modes[mode].active;
}

}  // namespace

std::uint8_t InstrumentEngine::command(const VoiceCommand& command) noexcept {
  expect_between_blocks();
  reclaim_ended();
  if (const auto* speed = std::get_if<steer::OrganSpeed>(&command)) {
    if (!destinations_) return status(Error::NotPrepared);
    return to_status(destinations_->speed(speed->setting));
  }
  if (const auto* chorus = std::get_if<steer::OrganChorus>(&command)) {
    if (!destinations_) return status(Error::NotPrepared);
    return to_status(destinations_->chorus(chorus->setting));
  }
  const Result<std::size_t> slot = slot_of(voice_of(command).value_or(0));
  if (!slot) return status(slot.error());
  return voice_command(*slot, command);
}

std::uint8_t InstrumentEngine::voice_command(std::size_t slot, const VoiceCommand& command) noexcept {
  ModalVoice& v = slots_[slot].voice;
  const double t = now();
  return std::visit(
      [&](const auto& c) -> std::uint8_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, steer::ReleaseVoice>) {
          if (c.time && !std::isfinite(*c.time)) return status(Error::InvalidParameter);
          v.release_note(c.time.value_or(t), t);
          return ok;
        } else if constexpr (std::is_same_v<C, steer::StopVoice>) {
          v.stop(t);
          return ok;
        } else if constexpr (std::is_same_v<C, steer::BendVoice>) {
          if (!std::isfinite(c.value)) return status(Error::InvalidParameter);
          if (!v.piano) {
            v.pitch_bend(clock_, c.value, rate_);
            return ok;
          }
          if (v.state != VoiceState::Sounding) return ok;
          const double bend = std::clamp(c.value, -2.0, 2.0);
          if (Result<> r = v.piano->bend(bend); !r) return status(r.error());
          v.bend = bend;
          return ok;
        } else if constexpr (std::is_same_v<C, steer::VoiceVolume>) {
          if (!voice_level(c.value)) return status(Error::InvalidParameter);
          v.volume(clock_, c.value, rate_);
          return ok;
        } else if constexpr (std::is_same_v<C, steer::EndVoice>) {
          v.state = VoiceState::Ended;
          return ok;
        } else if constexpr (std::is_same_v<C, steer::LegatoNote>) {
          if (!std::isfinite(c.note) || !v.ladder) return status(Error::InvalidParameter);
          // Relative to the started note, so repeated legato notes do not drift.
          const double cents = (c.note - v.ladder->legato_base) * 100.0;
          // A finite but huge note would glide to an infinite pitch.
          if (!finite_as_f32(cents)) return status(Error::InvalidParameter);
          v.glide_target = static_cast<float>(cents);
          const double glide = std::max(static_cast<double>(v.ladder->glide_seconds), 0.001);
          v.glide_coefficient = static_cast<float>(1.0 - std::exp(-1.0 / (rate_ * glide / 3.0)));
          return ok;
        } else if constexpr (std::is_same_v<C, steer::LiveControls>) {
          const vorn_dsp::LiveControls& live = c.live;
          // The values are checked whatever the voice plays: a NaN sent to a
          // family without live controls is refused, not passed over.
          if (live.ladder.mask != 0 && !synth::playable(live.ladder)) return status(Error::InvalidParameter);
          const auto bad = [&](std::uint8_t bit, float x) { return (live.bowed_mask & bit) != 0 && !std::isfinite(x); };
          if (live.apply_bowed && (bad(bowed::live_speed, live.bowed.speed) ||
                                   bad(bowed::live_pressure, live.bowed.pressure) ||
                                   bad(bowed::live_position, live.bowed.position))) {
            return status(Error::InvalidParameter);
          }
          if (v.ladder && live.ladder.mask != 0) v.ladder->set_live(live.ladder);
          if (v.bowed_voice && live.apply_bowed && bowed_ && slot < bowed_->size()) {
            if (Result<> r = (*bowed_)[slot].set_live(live.bowed, live.bowed_mask); !r) return status(r.error());
          }
          return ok;
        } else {
          // The organ kinds address no voice.
          return status(Error::InvalidParameter);
        }
      },
      command);
}

std::uint8_t InstrumentEngine::render_command(std::uint32_t id, const RenderCommand& command) noexcept {
  expect_between_blocks();
  reclaim_ended();
  const Result<std::size_t> slot = slot_of(id);
  if (!slot) return status(slot.error());
  ModalVoice& v = slots_[*slot].voice;
  const double t = now();
  // A mode's end, at a time or now. A sampled voice's modes stand for its
  // samples, which a pending voice lacks.
  const auto end_mode = [&](std::uint64_t mode, std::optional<double> at) -> std::uint8_t {
    if (v.piano && !v.piano->attached()) return status(Error::InvalidParameter);
    if (at && (!std::isfinite(*at) || *at < 0.0)) return status(Error::InvalidParameter);
    if (!mode_enabled(v, mode)) return status(Error::InvalidParameter);
    Mode& m = v.modes[mode];
    double time = t;
    std::uint64_t frame = clock_;
    if (at) {
      time = v.tine ? v.tine->state.deferred_stop(*at) : *at;
      frame = frame_at(time);
    } else {
      m.sounding = false;
    }
    m.end_time = time;
    m.end_frame = frame;
    if (v.tine && mode < rhodes::source_count) v.tine->sources[mode].stop_frame = frame;
    return ok;
  };
  // A pitch or level target: reached over a usable glide, from a start not in the future.
  const auto target_ok = [&](double value, double start, double seconds) {
    return all_finite(value, start, seconds) && glide_seconds(seconds) && start >= 0.0 && start <= t &&
           finite_as_f32(value);
  };
  return std::visit(
      [&](const auto& c) -> std::uint8_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, render::TineEnvelope>) {
          constexpr double smallest_level = 0x1p-150;  // below it a level rounds to 0 as f32
          if (!all_finite(c.start, c.level, c.seconds) || c.start < 0.0 || c.seconds < 0.0 || !voice_level(c.level) ||
              !(c.level > smallest_level) || !v.tine) {
            return status(Error::InvalidParameter);
          }
          v.tine->state.apply_envelope(c.start, c.level, c.seconds, t);
          return ok;
        } else if constexpr (std::is_same_v<C, render::ReleaseEnvelope>) {
          if (!all_finite(c.at, c.level, c.seconds) || v.tine || c.at < 0.0 || c.seconds < 0.0 || !voice_level(c.level)) {
            return status(Error::InvalidParameter);
          }
          return release_envelope(v, c.at, c.level, c.seconds);
        } else if constexpr (std::is_same_v<C, render::SetModePitch>) {
          if (!target_ok(c.value, c.start, c.seconds) || (v.tine && c.mode > 3)) return status(Error::InvalidParameter);
          return set_mode_pitch(v, c.mode, c.value, c.seconds);
        } else if constexpr (std::is_same_v<C, render::SetLevel>) {
          if (!target_ok(c.value, c.start, c.seconds) || !voice_level(c.value)) return status(Error::InvalidParameter);
          v.level.set(clock_, c.value, c.seconds, rate_);
          return ok;
        } else if constexpr (std::is_same_v<C, render::SetModeEnd>) {
          return end_mode(c.mode, c.time);
        } else if constexpr (std::is_same_v<C, render::StopModeNow>) {
          return end_mode(c.mode, std::nullopt);
        } else {
          static_assert(std::is_same_v<C, render::EndVoiceNow>);
          v.state = VoiceState::Ended;
          return ok;
        }
      },
      command);
}

std::uint8_t InstrumentEngine::release_envelope(ModalVoice& v, double at, double level, double seconds) noexcept {
  const double t = now();
  const double from = std::max(at, t);
  if (v.percussion || v.resonator) {
    if (v.resonator) v.resonator->damper_frame = std::min(v.resonator->damper_frame, frame_at(from));
    if (!v.ended()) v.state = VoiceState::Released;
    // Such voices keep their own release unless the envelope is shorter.
    if (v.release > seconds) v.apply_envelope(at, level, seconds, t);
    return ok;
  }
  v.apply_envelope(at, level, seconds, t);
  if (v.piano) {
    // Only the first finite key-up counts.
    if (std::isfinite(from)) v.piano->key_up(from);
    if (!v.ended()) v.state = VoiceState::Released;
  }
  return ok;
}

std::uint8_t InstrumentEngine::set_mode_pitch(ModalVoice& v, std::uint64_t mode, double value,
                                              double seconds) noexcept {
  if (v.piano) return to_status(v.piano->detune(static_cast<std::size_t>(mode), value, seconds));
  if (v.strings && mode == thump_mode) {
    if (!mode_enabled(v, mode)) return status(Error::InvalidParameter);
    v.modes[mode].pitch.set_k(clock_, value, seconds, rate_);
    return ok;
  }
  if (!mode_enabled(v, mode)) return status(Error::InvalidParameter);
  const bool follows_filter = v.organ && v.organ->click_filter && v.organ->profile.click &&
                              v.organ->profile.click->source == mode;
  Target& pitch = v.modes[mode].pitch;
  if (follows_filter) {
    pitch.set_k(clock_, value, seconds, rate_);
  } else {
    pitch.set(clock_, value, seconds, rate_);
  }
  if (v.tine) {
    // The tine renderer reads its sources' detune; the sine partial follows the tone.
    v.tine->sources[mode].detune.set(clock_, value, seconds, rate_);
    if (mode == rhodes::Tone && v.modes[rhodes::Tonebar].active) {
      v.modes[rhodes::Tonebar].pitch.set(clock_, value, seconds, rate_);
      v.tine->sources[rhodes::Tonebar].detune.set(clock_, value, seconds, rate_);
    }
  }
  return ok;
}

}  // namespace vorn_dsp
