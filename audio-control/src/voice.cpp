#include "audio-control/src/voice.h"

#include <algorithm>

#include "audio-control/src/owner.h"
#include "audio-render/src/renderer/instruments.h"
#include "dsp/voices/src/rhodes/rhodes.h"

namespace vorn_audio_control {
namespace {

using vorn_dsp::Error;
using session::VoiceEffect;
using session::VoiceReply;
using session::VoiceRequest;
using EffectKind = VoiceEffect::Kind;
using vorn_dsp::family::Kind;
namespace rv = vorn_audio_render::voice;

bool valid_slot(std::uint32_t slot) noexcept { return slot >= 1 && slot <= slot_count; }

double at_least_zero(double t) noexcept { return std::max(t, 0.0); }  // NaN passes to be refused

suite::ControlRequest stock_request(const VoiceRequest& r) noexcept {
  using R = suite::ControlRequest;
  switch (r.kind) {
    case VoiceRequest::Kind::Start: return R::begin();
    case VoiceRequest::Kind::Release: return R::release(r.number);
    case VoiceRequest::Kind::Stop: return R::stop();
    case VoiceRequest::Kind::Value: return R::bend(r.number.value_or(0.0));
    case VoiceRequest::Kind::Signal: return R::level(r.number.value_or(0.0));
    case VoiceRequest::Kind::TimerDue: return R::end();
  }
  return R::begin();
}

}  // namespace

std::expected<PreparedVoice, Error> Voice::prepare(double rate, std::uint32_t slot, std::uint32_t generation,
                                                   std::optional<std::uint32_t> instrument,
                                                   const vorn_dsp::VoiceParams& note, std::uint64_t destination,
                                                   std::uint8_t registration, bool first_key) {
  if (!valid_slot(slot) || destination >= destination_count || generation == 0)
    return std::unexpected(Error::InvalidParameter);
  const std::optional<std::uint64_t> owner = next_owner();
  if (!owner) return std::unexpected(Error::Capacity);
  const auto tables = vorn_audio_render::instruments();
  if (!tables) return std::unexpected(Error::NotPrepared);
  const vorn_instrument::builtins::Builtins& builtins = tables->get();
  const std::size_t number = instrument.value_or(0);
  if (number >= builtins.instruments.size()) return std::unexpected(Error::InvalidParameter);

  const auto profile = builtins.envelope(number, note, registration, first_key, rate);
  if (!profile) return std::unexpected(profile.error());
  const auto& compiled = builtins.instruments[number];
  const Kind kind = compiled.family();

  std::optional<double> ring;
  double profile_value = 0.0;
  if (kind == Kind::Rhodes) {
    const auto tine = compiled.tine_profile(note, builtins.defaults[number], rate);
    if (!tine) return std::unexpected(tine.error());
    ring = tine->ring_seconds();
    profile_value = tine->release;
  }

  const rv::Address address{slot, generation};
  rv::Command start;
  if (kind == Kind::Organ) {
    start = rv::StartOrgan{address, vorn_base::TrackIndex{destination}, registration, first_key, note};
  } else {
    const auto path = kind == Kind::Piano ? rv::StartBuiltin::Path::Sampled : rv::StartBuiltin::Path::Compiled;
    start = rv::StartBuiltin{address, vorn_base::TrackIndex{destination}, static_cast<std::uint32_t>(number), path,
                             note};
  }
  return PreparedVoice{build(*owner, slot, generation, instrument, kind, note.onset, ring, *profile, profile_value,
                             destination, instrument ? static_cast<std::uint8_t>(*instrument) : no_pad),
                       start};
}

std::expected<PreparedVoice, Error> Voice::prepare_pad(
    double rate, std::uint32_t slot, std::uint32_t generation,
    const vorn_instrument::compile::CompiledInstrument& instrument, const vorn_dsp::VoiceParams& note,
    const vorn_instrument::compile::percussion::HitAdjustments& sources, std::uint8_t pad, std::uint64_t plan_slot,
    std::uint64_t plan_id, const vorn_instrument::compile::ControlValues& controls, std::uint64_t destination) {
  if (!valid_slot(slot) || pad >= pad_count || generation == 0 || destination >= destination_count)
    return std::unexpected(Error::InvalidParameter);
  const std::optional<std::uint64_t> owner = next_owner();
  if (!owner) return std::unexpected(Error::Capacity);
  const Kind kind = instrument.family();
  if (const auto* organ = std::get_if<vorn_instrument::compile::tonewheel::Plan>(&instrument.plan);
      organ != nullptr && organ->cabinet) {
    return std::unexpected(Error::InvalidParameter);
  }
  const auto profile = instrument.voice_envelope(note, controls, rate, true);
  if (!profile) return std::unexpected(profile.error());

  std::optional<double> ring;
  double profile_value = 0.0;
  if (kind == Kind::Rhodes) {
    const auto tine = instrument.tine_profile(note, controls, rate);
    if (!tine) return std::unexpected(tine.error());
    ring = tine->ring_seconds();
    profile_value = tine->release;
  }

  auto path = rv::StartCustom::Path::Compiled;
  if (kind == Kind::Piano) {
    path = rv::StartCustom::Path::Sampled;
  } else if (kind == Kind::Percussion) {
    path = rv::StartCustom::Path::Hit;
  }
  return PreparedVoice{build(*owner, slot, generation, std::nullopt, kind, note.onset, ring, *profile, profile_value,
                             destination, pad),
                       rv::StartCustom{{slot, generation}, vorn_base::TrackIndex{destination}, path, plan_slot,
                                       plan_id, note, controls, sources}};
}

std::expected<PreparedVoice, Error> Voice::prepare_custom(
    double rate, std::uint32_t slot, std::uint32_t generation,
    const vorn_instrument::compile::CompiledInstrument& instrument, const vorn_dsp::VoiceParams& note,
    std::uint8_t pad, std::uint64_t plan_slot, std::uint64_t plan_id,
    const vorn_instrument::compile::ControlValues& controls, std::uint64_t destination) {
  return prepare_pad(rate, slot, generation, instrument, note, {}, pad, plan_slot, plan_id, controls, destination);
}

Voice Voice::build(std::uint64_t owner, std::uint32_t slot, std::uint32_t generation,
                   std::optional<std::uint32_t> instrument, Kind kind, double start_time,
                   std::optional<double> ring_seconds, const vorn_dsp::instrument::InstrumentProfile& profile,
                   double profile_value, std::uint64_t destination, std::uint8_t pad) {
  Voice v;
  v.organ_key = instrument.has_value() && kind == Kind::Organ;
  v.destination = destination;
  if (kind == Kind::Rhodes) {
    rhodes::Control c;
    c.ring_known = ring_seconds.has_value();
    c.ring_seconds = ring_seconds.value_or(0.0);
    c.profile_value = profile_value;
    v.control = c;
  } else {
    suite::Control c;
    c.control.onset = start_time;
    c.control.attack = profile.attack;
    c.control.peak = profile.peak;
    c.control.release = profile.release;
    // An organ key is given back before the voice reports its end.
    c.control.returns_lease = v.organ_key;
    v.control = std::move(c);
  }
  v.owner = owner;
  v.slot = slot;
  v.generation = generation;
  for (std::size_t k = 0; k < suite::source_count; ++k) v.detunes[k] = profile.source_detune(k).value_or(0.0);
  v.source_mask = profile.mode_mask;
  v.attached_mask = kind == Kind::Piano ? 0 : profile.mode_mask;
  v.kind = kind;
  v.pad = pad;
  return v;
}

bool Voice::held() const noexcept {
  if (const auto* s = std::get_if<suite::Control>(&control)) return s->release_state() == 0;
  return std::get<rhodes::Control>(control).held_note();
}

std::expected<void, Error> Voice::attach_prepared_sources(std::uint32_t mask) noexcept {
  if (kind != Kind::Piano || !held() || mask != source_mask) return std::unexpected(Error::InvalidParameter);
  attached_mask = mask;
  return {};
}

VoiceOperation Voice::begin(const VoiceRequest& request) const noexcept {
  VoiceOperation op;
  op.request = request;
  op.owner = owner;
  op.slot = slot;
  op.generation = generation;
  op.phase = 0;
  if (const auto* tine = std::get_if<rhodes::Control>(&control)) {
    std::optional<std::uint8_t> input;
    switch (request.kind) {
      case VoiceRequest::Kind::Start: break;
      case VoiceRequest::Kind::Release: input = 0; break;
      case VoiceRequest::Kind::Stop: input = 1; break;
      case VoiceRequest::Kind::Value: input = 2; break;
      case VoiceRequest::Kind::Signal: input = 3; break;
      case VoiceRequest::Kind::TimerDue: input = 4; break;
    }
    if (input) {
      const bool numbered = request.kind == VoiceRequest::Kind::Release || request.kind == VoiceRequest::Kind::Value ||
                            request.kind == VoiceRequest::Kind::Signal;
      rhodes::Step& step = op.step.emplace<rhodes::Step>(*input, numbered ? request.number : std::nullopt);
      step.released_before = tine->released;
      step.stopped_before = tine->stopped;
    }
  } else {
    op.step.emplace<suite::Step>(stock_request(request));
  }
  return op;
}

VoiceEffect Voice::advance(VoiceOperation& op, const VoiceReply& reply) noexcept {
  VoiceEffect out;
  advance(op, reply, out);
  return out;
}

void Voice::advance(VoiceOperation& op, const VoiceReply& reply, VoiceEffect& out) noexcept {
  if (op.owner != owner || op.slot != slot || op.generation != generation) return out.set(EffectKind::Stale);
  if (reply.kind == VoiceReply::Kind::Cancel && op.phase != 4) {
    op.phase = 5;
    return out.set(EffectKind::Refused);
  }
  const bool release = op.request.kind == VoiceRequest::Kind::Release;
  const bool stop = op.request.kind == VoiceRequest::Kind::Stop;
  if (reply.kind != VoiceReply::Kind::None) {
    switch (op.phase) {
      case 2:
        if (reply.kind != VoiceReply::Kind::Number) return out.set(EffectKind::InvalidReply);
        op.phase = 3;
        return stop ? out.set_at(EffectKind::OrganStopAt, slot, generation, reply.number)
                    : out.set_at(EffectKind::OrganReleaseAt, slot, generation, at_least_zero(reply.number));
      case 4: break;
      case 5: return out.set(EffectKind::Done);
      default: return out.set(EffectKind::InvalidReply);
    }
  } else {
    switch (op.phase) {
      case 0:
        op.phase = 1;
        if (release || stop || op.request.kind == VoiceRequest::Kind::TimerDue)
          return out.set(EffectKind::CancelPendingSources);
        [[fallthrough]];
      case 1:
        op.phase = 4;
        if (organ_key && release && op.request.number) {
          op.phase = 3;
          return out.set_at(EffectKind::OrganReleaseAt, slot, generation, at_least_zero(*op.request.number));
        }
        if (organ_key && (release || stop)) {
          op.phase = 2;
          return out.set(EffectKind::Now);
        }
        break;
      case 2: return out.set(EffectKind::InvalidReply);
      case 3: op.phase = 4; break;
      case 4: break;
      default: return out.set(EffectKind::Done);
    }
  }

  // The control's step.
  if (auto* s = std::get_if<suite::Step>(&op.step); s != nullptr && !is_rhodes()) {
    suite::advance(out, std::get<suite::Control>(control), *s, reply, slot, generation, attached_mask, detunes);
  } else if (auto* t = std::get_if<rhodes::Step>(&op.step); t != nullptr && is_rhodes()) {
    auto& c = std::get<rhodes::Control>(control);
    rhodes::advance(out, c, *t, reply, slot, generation, c.profile_value, c.ring_seconds, c.ring_known);
  } else {
    op.phase = 5;
    return out.set(std::holds_alternative<std::monostate>(op.step) ? EffectKind::Done : EffectKind::InvalidReply);
  }
  if (out.kind == EffectKind::Done || out.kind == EffectKind::Refused) op.phase = 5;
}

void Voice::cancel(VoiceOperation& op) noexcept {
  if (op.owner != owner || op.slot != slot || op.generation != generation) return;
  op.phase = 5;
  if (auto* s = std::get_if<suite::Step>(&op.step); s != nullptr && !is_rhodes()) {
    suite::cancel(std::get<suite::Control>(control), *s);
  } else if (auto* t = std::get_if<rhodes::Step>(&op.step); t != nullptr && is_rhodes()) {
    rhodes::cancel(std::get<rhodes::Control>(control), *t);
  }
}

}  // namespace vorn_audio_control
