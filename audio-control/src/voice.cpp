/*
 * Builds a voice's control record together with the renderer command that starts it, and runs
 * requests on voices already started. The prepare functions check their input, take an owner id,
 * work out the envelope and hand the record to `build`, which picks the tine or the stock control
 * by family. For a request, `run` opens the matching control with `begin`, settles pending sources
 * and the organ key with the host, and then lets the suite or rhodes side run to the end. A
 * failure that asks for it is rolled back through `cancel`.
 */
#include "audio-control/src/voice.h"

#include <algorithm>
#include <cmath>

#include "audio-control/src/cell.h"
#include "audio-control/src/owner.h"
#include "audio-render/src/renderer/instruments.h"
#include "dsp/voices/src/rhodes/rhodes.h"
#include "instrument/src/builtins/builtins.h"
#include "instrument/src/compile/instrument.h"

namespace vorn_audio_control {
namespace {

using vorn_dsp::Error;
using session::Link;
using session::Result;
using session::Task;
using session::VoiceEffect;
using session::VoiceRequest;
namespace effect = session::effect;
using vorn_dsp::family::Kind;
namespace rv = vorn_audio_render::voice;

// Slots count from 1, so 0 is refused.
bool valid_slot(std::uint32_t slot) noexcept { return slot >= 1 && slot <= slot_count; }

// `std::max` returns its first argument unless that is less than the second: -0.5 becomes 0, while
// NaN and -0 come back unchanged. With the arguments swapped NaN would turn into 0 and slip past
// `organ_time`.
double at_least_zero(double t) noexcept { return std::max(t, 0.0); }  // NaN passes to be refused

// A release hands its number on as an optional, so the control can tell a missing time from time
// 0. A bend or level without a number counts as 0.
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

std::expected<PreparedVoice, Error> Voice::prepare(const vorn_base::ProcessSpec& spec, std::uint32_t slot, std::uint32_t generation,
                                                   std::optional<std::uint32_t> instrument,
                                                   const vorn_dsp::VoiceParams& note, vorn_base::TrackIndex destination,
                                                   std::uint8_t registration, bool first_key) {
  // Checked before an owner id is taken, so a refused parameter uses none up. Generation 0 is
  // refused as well; `Session::reserve` starts at 1.
  if (!valid_slot(slot) || destination.value >= destination_count || generation == 0)
    return std::unexpected(Error::InvalidParameter);
  // Owner, slot and generation together are what `same_voice` compares when a request comes back
  // from a wait.
  const std::optional<std::uint64_t> owner = next_owner();
  if (!owner) return std::unexpected(Error::Capacity);
  const auto tables = vorn_audio_render::instruments();
  if (!tables) return std::unexpected(Error::NotPrepared);
  const vorn_instrument::builtins::Builtins& builtins = tables->get();
  // Without an instrument the voice plays built-in 0, but the record below still gets none, and
  // with it `no_pad`.
  const std::size_t number = instrument.value_or(0);
  if (number >= builtins.instruments.size()) return std::unexpected(Error::InvalidParameter);

  const auto profile = builtins.envelope(number, note, registration, first_key, spec.rate);
  if (!profile) return std::unexpected(profile.error());
  const auto& compiled = builtins.instruments[number];
  const Kind kind = compiled.family();

  // Just tines have a ring time and a profile value; other families pass none and 0 to `build`.
  std::optional<double> ring;
  double profile_value = 0.0;
  if (kind == Kind::Rhodes) {
    const auto tine = compiled.tine_profile(note, builtins.defaults[number], spec.rate);
    if (!tine) return std::unexpected(tine.error());
    ring = tine->ring_seconds();
    profile_value = tine->release;
  }

  const rv::Address address{slot, generation};
  rv::Command start;
  // An organ start carries the registration and the first-key mark. The other families start by
  // instrument number, with Piano on the sampled path and the rest compiled.
  if (kind == Kind::Organ) {
    start = rv::StartOrgan{address, destination, registration, first_key, note};
  } else {
    const auto path = kind == Kind::Piano ? rv::StartBuiltin::Path::Sampled : rv::StartBuiltin::Path::Compiled;
    start = rv::StartBuiltin{address, destination, static_cast<std::uint32_t>(number), path,
                             note};
  }
  return PreparedVoice{build(*owner, slot, generation, instrument, kind, note.onset, ring, *profile, profile_value,
                             destination, instrument ? static_cast<std::uint8_t>(*instrument) : no_pad),
                       start};
}

std::expected<PreparedVoice, Error> Voice::prepare_pad(
    const vorn_base::ProcessSpec& spec, std::uint32_t slot, std::uint32_t generation,
    const vorn_instrument::compile::CompiledInstrument& instrument, const vorn_dsp::VoiceParams& note,
    const vorn_instrument::compile::percussion::HitAdjustments& sources, std::uint8_t pad, std::uint64_t plan_slot,
    std::uint64_t plan_id, const vorn_instrument::compile::ControlValues& controls, vorn_base::TrackIndex destination) {
  if (!valid_slot(slot) || pad >= pad_count || generation == 0 || destination.value >= destination_count)
    return std::unexpected(Error::InvalidParameter);
  const std::optional<std::uint64_t> owner = next_owner();
  if (!owner) return std::unexpected(Error::Capacity);
  const Kind kind = instrument.family();
  // A tonewheel plan with a cabinet can't be played from a pad; one without passes.
  if (const auto* organ = std::get_if<vorn_instrument::compile::tonewheel::Plan>(&instrument.plan);
      organ != nullptr && organ->cabinet) {
    return std::unexpected(Error::InvalidParameter);
  }
  const auto profile = instrument.voice_envelope(note, controls, spec.rate, true);
  if (!profile) return std::unexpected(profile.error());

  std::optional<double> ring;
  double profile_value = 0.0;
  if (kind == Kind::Rhodes) {
    const auto tine = instrument.tine_profile(note, controls, spec.rate);
    if (!tine) return std::unexpected(tine.error());
    ring = tine->ring_seconds();
    profile_value = tine->release;
  }

  auto path = rv::StartCustom::Path::Compiled;
  // Piano plays samples and Percussion a hit; the other families, tines included, use the compiled
  // path.
  if (kind == Kind::Piano) {
    path = rv::StartCustom::Path::Sampled;
  } else if (kind == Kind::Percussion) {
    path = rv::StartCustom::Path::Hit;
  }
  // The record gets no instrument, so `build` leaves `organ_key` false even for an organ plan: its
  // release and stop send no organ effects, and its control returns no lease.
  return PreparedVoice{build(*owner, slot, generation, std::nullopt, kind, note.onset, ring, *profile, profile_value,
                             destination, pad),
                       rv::StartCustom{{slot, generation}, destination, path, plan_slot,
                                       plan_id, note, controls, sources}};
}

std::expected<PreparedVoice, Error> Voice::prepare_custom(
    const vorn_base::ProcessSpec& spec, std::uint32_t slot, std::uint32_t generation,
    const vorn_instrument::compile::CompiledInstrument& instrument, const vorn_dsp::VoiceParams& note,
    std::uint8_t pad, std::uint64_t plan_slot, std::uint64_t plan_id,
    const vorn_instrument::compile::ControlValues& controls, vorn_base::TrackIndex destination) {
  // The empty braces stand for the source adjustments, which this kind of start leaves at their
  // defaults.
  return prepare_pad(spec, slot, generation, instrument, note, {}, pad, plan_slot, plan_id, controls, destination);
}

Voice Voice::build(std::uint64_t owner, std::uint32_t slot, std::uint32_t generation,
                   std::optional<std::uint32_t> instrument, Kind kind, double start_time,
                   std::optional<double> ring_seconds, const vorn_dsp::instrument::InstrumentProfile& profile,
                   double profile_value, vorn_base::TrackIndex destination, std::uint8_t pad) {
  Voice v;
  // True for built-in organ voices alone; `run` reads it to decide whether a release or stop also
  // goes to the organ.
  v.organ_key = instrument.has_value() && kind == Kind::Organ;
  v.destination = destination;
  if (kind == Kind::Rhodes) {
    rhodes::Control c;
    // The flag is kept apart from the number, so a ring time of 0 isn't taken for a missing one.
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
    c.control.release_curve = profile.release_curve;
    // An organ key is given back before the voice reports its end.
    c.control.returns_lease = v.organ_key;
    v.control = std::move(c);
  }
  v.owner = owner;
  v.slot = slot;
  v.generation = generation;
  // Sources without a detune get 0, so the suite side can answer for all 11 without a further
  // check.
  for (std::size_t k = 0; k < suite::source_count; ++k) v.detunes[k] = profile.source_detune(k).value_or(0.0);
  v.source_mask = profile.mode_mask;
  // A Piano voice starts with no source attached and gets them through `attach_prepared_sources`;
  // the other families have theirs from the start.
  v.attached_mask = kind == Kind::Piano ? 0 : profile.mode_mask;
  v.kind = kind;
  v.pad = pad;
  return v;
}

// A tine voice remembers just its latest timer, where id 0 means none, so asking for 0 must not
// match the initial record. A stock voice searches its list up to `timer_count`; entries past that
// are leftovers. An unknown id gives none.
std::optional<double> Voice::timer_due(session::TimerId id) const noexcept {
  if (const auto* t = std::get_if<rhodes::Control>(&control)) {
    if (t->timer == id && id != 0) return t->timer_due;
    return std::nullopt;
  }
  const auto* s = std::get_if<suite::Control>(&control);
  if (s == nullptr) return std::nullopt;
  for (std::uint8_t i = 0; i < s->timer_count; ++i)
    if (s->timers[i].id == id) return s->timers[i].due;
  return std::nullopt;
}

// Held means that neither a release nor a stop has begun: phase 0 for a stock voice, both marks
// clear for a tine.
bool Voice::held() const noexcept {
  if (const auto* s = std::get_if<suite::Control>(&control)) return s->release_state() == 0;
  return std::get<rhodes::Control>(control).held_note();
}

// The mask must name exactly the planned sources: with 0b111 planned, 0b011 is refused and nothing
// changes. Repeating the right mask while the voice is held succeeds again. A voice past its hold
// takes no sources.
std::expected<void, Error> Voice::attach_prepared_sources(std::uint32_t mask) noexcept {
  if (kind != Kind::Piano || !held() || mask != source_mask) return std::unexpected(Error::InvalidParameter);
  attached_mask = mask;
  return {};
}

namespace {

// One request's control in progress: nothing (a tine Start), a stock
// control's operation or a tine control's request.
using Running = std::variant<std::monostate, suite::ControlOperation, rhodes::Request>;

// Opens the control without stepping it, so the voice is still unchanged when this returns. A tine
// Start has no control program and gives the empty state, which `run` ends early.
Running begin(const Voice& voice, const VoiceRequest& request) noexcept {
  if (voice.is_rhodes()) {
    const auto& tine = std::get<rhodes::Control>(voice.control);
    std::optional<std::uint8_t> input;
    switch (request.kind) {
      case VoiceRequest::Kind::Start: break;
      case VoiceRequest::Kind::Release: input = 0; break;
      case VoiceRequest::Kind::Stop: input = 1; break;
      case VoiceRequest::Kind::Value: input = 2; break;
      case VoiceRequest::Kind::Signal: input = 3; break;
      case VoiceRequest::Kind::TimerDue: input = 4; break;
    }
    if (!input) return std::monostate{};
    // A number sent along with a Stop or TimerDue is dropped here.
    const bool numbered = request.kind == VoiceRequest::Kind::Release || request.kind == VoiceRequest::Kind::Value ||
                          request.kind == VoiceRequest::Kind::Signal;
    Running running(std::in_place_type<rhodes::Request>, *input, numbered ? request.number : std::nullopt);
    auto& r = std::get<rhodes::Request>(running);
    // Taken before the control can set the marks, since `rhodes::cancel` puts back these values.
    r.released_before = tine.released;
    r.stopped_before = tine.stopped;
    return running;
  }
  return suite::ControlOperation(stock_request(request));
}

// The session's rollback: when the cell still holds the voice the request
// began on, a release the request had begun is undone.
void cancel(const session::Link& link, const session::detail::Cell& cell, Running& running) noexcept {
  const session::detail::Borrow write(cell, true);
  Voice& v = write.voice();
  // If another voice has moved into the cell, its marks are not this request's to undo.
  if (!link.same_voice(v.owner, v.slot, v.generation)) return;
  // Both the request and the voice must be of the same family; otherwise `std::get` would throw,
  // which ends the program in a noexcept function.
  if (auto* s = std::get_if<suite::ControlOperation>(&running); s != nullptr && !v.is_rhodes()) {
    suite::cancel(std::get<suite::Control>(v.control), *s);
  } else if (auto* t = std::get_if<rhodes::Request>(&running); t != nullptr && v.is_rhodes()) {
    rhodes::cancel(std::get<rhodes::Control>(v.control), *t);
  }
}

// The organ key refuses a time that is not finite or below zero (-0 passes).
bool organ_time(double t) noexcept { return std::isfinite(t) && !(t < 0.0); }

}  // namespace

// One frame for the voice's own steps and its control's: a request runs
// through a nested step per layer otherwise, and a full tick runs 96 of them.
Task<Result<bool>> run(Link& link, const session::detail::Cell& cell, const VoiceRequest& request) {
  // The lambda ends the borrow before the first wait, while the control itself lives on in this
  // frame.
  Running running = [&] {
    const session::detail::Borrow read(cell, false);
    return begin(read.voice(), request);
  }();
  const bool release = request.kind == VoiceRequest::Kind::Release;
  const bool stop = request.kind == VoiceRequest::Kind::Stop;
  // These requests first have the host cancel the voice's pending sources. That comes before any
  // organ or control step, so a failure here leaves the renderer without a command from this
  // request.
  if (release || stop || request.kind == VoiceRequest::Kind::TimerDue) {
    session::Ask asked(link, effect::CancelPendingSources{link.voice_id});
    VORN_CO_TRY(answer, co_await asked);
    // The host's text goes into the sentence for the user. A reply that is neither Failed nor Done
    // doesn't fit the question and is refused.
    if (auto* failure = std::get_if<session::reply::Failed>(&answer)) {
      cancel(link, cell, running);
      co_return session::failed("Piano cache: " + failure->text);
    }
    if (!std::holds_alternative<session::reply::Done>(answer)) co_return session::refused();
  }
  bool organ_key = false;
  {
    const session::detail::Borrow read(cell, false);
    organ_key = read.voice().organ_key;
  }
  // The organ is told before the control takes its first step.
  if (organ_key && (release || stop)) {
    // A release at a given time ends the key then, else now; a stop keeps
    // the time as it is, a release starts no earlier than 0.
    double time = 0.0;
    // A release at -0.25 ends the key at 0, and one without a number asks the host for the time. A
    // stop asks too, even when the request carries a number.
    if (release && request.number) {
      time = at_least_zero(*request.number);
    } else {
      session::Ask asked(link, effect::Now{});
      VORN_CO_TRY(now, session::time_of(co_await asked));
      time = stop ? now : at_least_zero(now);
    }
    // With the host's time at -0.1 a stop fails here, while a release has been raised to 0 and
    // passes. NaN and infinity fail for both, before the organ effect is sent.
    if (!organ_time(time)) {
      cancel(link, cell, running);
      co_return session::failed(stop ? "Organ stop failed: Time" : "Organ release failed: Time");
    }
    session::Ask asked(link, stop ? VoiceEffect(effect::OrganStop{link.slot, link.generation, time})
                                  : VoiceEffect(effect::OrganRelease{link.slot, link.generation, time}));
    VORN_CO_CHECK(session::carried(co_await asked));
  }

  bool rhodes = false;
  {
    const session::detail::Borrow read(cell, false);
    const Voice& v = read.voice();
    // The waits above gave the host time to change the cell, so the voice is checked again before
    // its control runs.
    if (!link.same_voice(v.owner, v.slot, v.generation)) co_return session::refused();
    rhodes = v.is_rhodes();
  }
  // A tine Start is done at this point, with the voice still live. The check above comes first, so
  // a stale voice is refused even for a Start.
  if (std::holds_alternative<std::monostate>(running)) co_return false;
  auto* s = std::get_if<suite::ControlOperation>(&running);
  auto* t = std::get_if<rhodes::Request>(&running);
  // Equal sides mean a mismatch: a stock operation on a tine voice (true, true) or a tine request
  // on a stock voice (false, false).
  if ((s != nullptr) == rhodes) co_return session::refused();  // the cell changed family meanwhile
  Result<bool> result = false;
  if (s != nullptr) {
    result = co_await suite::run(link, cell, *s);
  } else {
    result = co_await rhodes::run(link, cell, *t);
  }
  // Only errors marked for undo roll the release back; after the others the voice stays as the
  // steps so far left it.
  if (!result && result.error().undo) cancel(link, cell, running);
  co_return result;
}

}  // namespace vorn_audio_control
