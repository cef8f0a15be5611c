// The audio thread's handling of the command ring's packets.
#include <cmath>
#include <limits>
#include <optional>

#include "audio-render/src/output/mix_stage.h"
#include "audio-render/src/play/play.h"
#include "audio-render/src/renderer/renderer.h"
#include "dsp/engine/src/engine.h"
#include "instrument/src/builtins/builtins.h"

namespace vorn_audio_render {

namespace {

namespace builtins = vorn_instrument::builtins;
using vorn_dsp::Error;
using vorn_dsp::status_success;
using vorn_dsp::mixer::ChainPtr;
using vorn_dsp::mixer::RackPlace;

// The places of the fader's and the master's racks after the track racks.
constexpr std::size_t fader_rack = tracks;
// `chain_ids_.rack` is indexed with these places, so it needs `tracks + 2` entries.
constexpr std::size_t master_rack = tracks + 1;

// Packets that may retire something wait for this many free retired places.
constexpr std::size_t retire_headroom = 5;

bool ok(std::uint8_t status) noexcept { return status == status_success; }

// Voice commands and the pedal reach the mixer only through a start, which
// waits for the blocks out itself where it must (start_activate, bus_note);
// any other packet may change or deactivate a bus.
bool voice_only(const queued::Packet& packet) noexcept {
  // A packet kind missing from this list makes `commands` settle the mix stage first, which costs
  // time but keeps the order. Listing a kind that can deactivate a bus would let `start_activate`
  // trust an activation that no longer holds.
  return std::holds_alternative<queued::Voice>(packet) || std::holds_alternative<queued::TimedVoice>(packet) ||
         std::holds_alternative<packet::Sustain>(packet);
}

// A track rack names one of the track buses.
bool rack_known(const RackPlace& place) noexcept { return place.kind != RackPlace::Kind::Track || place.track < tracks; }

// Returns a track number unchecked, so callers test `rack_known` first; otherwise a track beyond
// the last one would land on the fader's or master's place, or past the end.
std::size_t rack_slot(const RackPlace& place) noexcept {
  switch (place.kind) {
    case RackPlace::Kind::Track: return place.track;
    case RackPlace::Kind::Fader: return fader_rack;
    case RackPlace::Kind::Master: return master_rack;
  }
  // Reached only by a value outside the three kinds.
  return master_rack;
}

}  // namespace

// Runs queued packets in order until the ring is empty or one has to wait. A waiting packet stays
// at the front and holds back those behind it, so the host's order survives a pause of any length.
void Renderer::commands() noexcept {
  // A sample left over from an earlier call goes out before any new packet is applied; if the
  // returned ring is still full, this call does nothing else.
  if (pending_returned_) {
    if (!push_returned(*pending_returned_)) return;
    pending_returned_.reset();
  }
  // The bound keeps one call finite even if the host goes on pushing while the ring is being
  // drained.
  for (std::size_t n = 0; n < command_capacity; ++n) {
    // A sample parked by a refused publish holds back the rest of the ring.
    if (pending_returned_) return;
    queued::Packet* packet = rings_.commands.front();
    if (packet == nullptr) return;
    // Checked before the packet is touched, so that what it replaces has somewhere to go; the
    // audio thread must not free it. Until the host drains the retired ring, this packet and those
    // after it wait.
    if (may_retire(*packet) && rings_.retired.available() < retire_headroom) return;
    // A packet that may reach the mixer waits for the blocks the mix stage
    // holds, so that it lands between the same two blocks as it would.
    if (mix_stage_ && !voice_only(*packet)) {
      // The packet may deactivate a bus, so remembered activations are dropped even when no blocks
      // are held and nothing needs settling.
      mix_stage_->forget_activated();
      if (mix_stage_->held()) settle_mix();
    }
    // Handled in place: every owned object is moved on, so dropping the
    // packet's remains frees nothing.
    apply(*packet);
    // Only after `apply`, which works on the packet where it lies in the ring.
    rings_.commands.drop_front();
  }
}

void Renderer::apply(queued::Packet& packet) noexcept {
  // Visits by mutable reference, so the handlers can move chains, plans and samples out of the
  // packet.
  std::visit(
      [this](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, queued::Voice>) {
          // The queued form is turned back into the full command through the ring. `std::nullopt`
          // marks it as untimed, which skips the time checks in `start_voice`.
          voice(rings_.commands.command(p.command), std::nullopt);
        } else if constexpr (std::is_same_v<P, queued::TimedVoice>) {
          const packet::TimedVoice& timed = rings_.commands.timed(p);
          voice(timed.command, timed.time);
        } else if constexpr (std::is_same_v<P, packet::Organ>) {
          organ(p.settings);
        } else if constexpr (std::is_same_v<P, packet::Sustain>) {
          engine_->set_sustain(p.down);
        } else if constexpr (std::is_same_v<P, queued::Mixer>) {
          mixer_command(rings_.commands.command(p.command));
        } else if constexpr (std::is_same_v<P, packet::PublishPianoSample>) {
          publish_sample(std::move(p.sample));
        } else if constexpr (std::is_same_v<P, packet::EvictPianoSample>) {
          sample_request(p.token, SampleOperation::Evict);
        } else if constexpr (std::is_same_v<P, packet::RetirePianoSample>) {
          sample_request(p.token, SampleOperation::Retire);
        } else if constexpr (std::is_same_v<P, packet::InstallPlan>) {
          install_plan(std::move(p.plan));
        } else if constexpr (std::is_same_v<P, packet::RemovePlan>) {
          remove_plan(p.slot);
        } else if constexpr (std::is_same_v<P, packet::Environment>) {
          environment(p);
        } else if constexpr (std::is_same_v<P, queued::Live>) {
          live(rings_.commands.live(p));
        } else if constexpr (std::is_same_v<P, queued::Legato>) {
          legato(rings_.commands.legato(p));
        } else if constexpr (std::is_same_v<P, packet::TrackSound>) {
          track_sound(p);
        } else if constexpr (std::is_same_v<P, packet::VolumeProgram>) {
          // The replaced program is retired rather than destroyed here, since freeing memory does
          // not belong on the audio thread.
          auto replaced = mixer_->set_volume_program(std::move(p.program));
          if (replaced) retire(retired_program(std::move(replaced)));
        } else if constexpr (std::is_same_v<P, packet::Rack>) {
          rack(p);
        }
      },
      packet);
}

// Voice commands.

void Renderer::voice(const voice::Command& received, std::optional<double> timed) noexcept {
  // Starts go to `start_voice` and everything else to `steer`, but only if the addressed slot is
  // still held by the owner named in the command. Each command gets one `ack::Voice`, whatever its
  // outcome.
  const voice::Address address = voice::address_of(received);
  const bool start = voice::is_start(received);
  Applied applied = Applied::Ok;
  if (start) {
    // A copy, because `start_voice` may move the note's onset.
    voice::Command command = received;
    applied = start_voice(command, timed);
  } else if (timed || address.slot < 1 || address.slot > vorn_dsp::topology::slots) {
    // A time is accepted only with a start. Slots count from 1 while `voices_` counts from 0, so
    // the range must be checked before the lookup below.
    applied = Applied::Rejected;
  } else if (!voices_[address.slot - 1].holds(address)) {
    // The slot is free or has passed to another owner, so the command must not touch the voice
    // there now. This raises no fault, unlike a rejection.
    applied = Applied::Stale;
  } else {
    applied = steer(received);
  }
  acknowledge(ack::Voice{frame(), address, voice::kind_of(received), applied});
  // A failed start leaves no entry in `voices_`, so its end is reported at once, right after its
  // acknowledgement. A stale outcome counts as a failed start only for a custom voice.
  const bool custom = std::holds_alternative<voice::StartCustom>(received);
  if (start && (applied == Applied::Rejected || (applied == Applied::Stale && custom)))
    acknowledge(ack::Ended{address.slot, address.owner, frame()});
  if (applied == Applied::Rejected) fail(fault::rejected);
}

Applied Renderer::steer(const voice::Command& command) noexcept {
  // The slot number doubles as the engine's voice id. The caller has already checked that the
  // address holds the slot.
  const std::uint32_t id = voice::address_of(command).slot;
  bool accepted = false;
  if (const auto* bend = std::get_if<voice::Bend>(&command)) {
    accepted = ok(engine_->command(vorn_dsp::steer::BendVoice{id, bend->value}));
    // Sources are attached only after the engine took the bend and when at least one of the two is
    // present; a failure here turns the whole command into a rejection.
    if (accepted && (bend->sources[0] || bend->sources[1]))
      accepted = engine_->attach_piano_sources(id, bend->sources).has_value();
  } else if (const auto* release = std::get_if<voice::Release>(&command)) {
    accepted = ok(engine_->render_command(id, vorn_dsp::render::ReleaseEnvelope{release->time, release->level,
                                                                               release->seconds}));
  } else if (const auto* render = std::get_if<voice::Render>(&command)) {
    accepted = ok(engine_->render_command(id, render->command));
  }
  // A command of a kind not handled above leaves `accepted` false and is rejected.
  return accepted ? Applied::Ok : Applied::Rejected;
}

// Checks the slot and times, starts the voice on the engine and only then records it in `voices_`.
// An early return therefore leaves the slot free for another start.
Applied Renderer::start_voice(voice::Command& command, std::optional<double> timed) noexcept {
  const voice::Address address = voice::address_of(command);
  if (address.slot < 1 || address.slot > vorn_dsp::topology::slots) return Applied::Rejected;
  const std::size_t index = address.slot - 1;
  const double now = engine_->now();
  // A start never replaces a voice: the slot has to be free first, even for the same owner.
  if (voices_[index].state != VoiceEntry::State::Free) return Applied::Rejected;
  // Only the start kinds come here, and each has a note.
  vorn_dsp::VoiceParams& note = *voice::note_of(command);
  // A timed start needs its time at or before now and its onset at or after that time. At now =
  // 10.0, time 9.9 with onset 10.2 passes, time 10.1 is refused, and time 9.9 with onset 9.8 is
  // refused. The negated form also refuses NaN. It has to run before the onset is moved below,
  // which could hide an onset earlier than the time.
  if (timed && !(*timed <= now && *timed <= note.onset)) return Applied::Rejected;
  // A late note is played from now instead of being dropped: onset 9.95 at now = 10.0 becomes
  // 10.0. `note` refers into `command`, so the start below sees the new onset. The counter is only
  // a tally, hence the relaxed order.
  if (now > note.onset) {
    shared_->late_voices.fetch_add(1, std::memory_order_relaxed);
    note.onset = now;
  }
  const Applied applied = std::visit(
      [this](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, voice::StartBuiltin>) {
          return builtin_start(c);
        } else if constexpr (std::is_same_v<C, voice::StartOrgan>) {
          return organ_start(c);
        } else if constexpr (std::is_same_v<C, voice::StartCustom>) {
          return custom_voice_start(c);
        } else {
          return Applied::Rejected;
        }
      },
      command);
  if (applied != Applied::Ok) return applied;
  if (timed) {
    // A timed start is confirmed on the engine: the slot must hold a voice that has not ended, is
    // sounding, and whose onset is not before the given time. An onset equal to the time passes.
    const auto slot = engine_->slot_of(address.slot);
    const bool fresh = slot && !engine_->voice(*slot).ended() && engine_->voice(*slot).state == vorn_dsp::VoiceState::Sounding &&
                       !(engine_->voice(*slot).onset < *timed);
    if (!fresh) {
      // The voice has no entry in `voices_` yet, so it is ended here before the start is reported
      // as rejected.
      engine_->render_command(address.slot, vorn_dsp::render::EndVoiceNow{});
      return Applied::Rejected;
    }
  }
  // From here on, commands with this slot and owner pass the `holds` test in `voice`.
  voices_[index] = VoiceEntry{VoiceEntry::State::Started, address.slot, address.owner};
  sounding_[index] = false;
  started_route(index, command);
  return Applied::Ok;
}

Applied Renderer::builtin_start(const voice::StartBuiltin& command) noexcept {
  // The null test has to come first, and `builtin_voice` relies on it when it dereferences
  // `builtins_`.
  if (builtins_ == nullptr || command.instrument >= builtins_->instruments.size()) return Applied::Rejected;
  // Any path other than `Sampled` plays the compiled form.
  const builtins::StartPath path = command.path == voice::StartBuiltin::Path::Sampled
                                       ? builtins::StartPath{builtins::SampledPiano{}}
                                       : builtins::StartPath{builtins::Compiled{}};
  return builtin_voice(command.voice, command.track, command.instrument, command.note, path);
}

Applied Renderer::organ_start(const voice::StartOrgan& command) noexcept {
  if (builtins_ == nullptr || command.registration >= builtins_->organ_registrations.size())
    return Applied::Rejected;
  // The organ has a fixed built-in number; what varies is the registration, checked above against
  // the list it indexes.
  return builtin_voice(command.voice, command.track, builtins::organ, command.note,
                       builtins::Organ{command.registration, command.first_key});
}

Applied Renderer::builtin_voice(const voice::Address& voice, vorn_base::TrackIndex track, std::size_t instrument,
                                const vorn_dsp::VoiceParams& note, const builtins::StartPath& path) noexcept {
  // A track equal to `tracks` is let through: it names no track bus, so the voice plays but the
  // note feed below is skipped for it.
  if (track.value > tracks) return Applied::Rejected;
  // The engine start comes first, so a refusal here leaves nothing to undo; the activation after
  // it has to end the voice if it fails.
  if (!play::start(*engine_, *builtins_, voice.slot, instrument, note, path, track)) return Applied::Rejected;
  if (!start_activate(track, instrument)) {
    // An untracked voice would hold its slot against the next start.
    engine_->render_command(voice.slot, vorn_dsp::render::EndVoiceNow{});
    return Applied::Rejected;
  }
  // The bounds test guards the index into `track_flags_`. With the feed on, the track bus's own
  // chain also hears of the note, at the onset already corrected for lateness.
  if (track.value < tracks && track_flags_[track.value].note_feed)
    bus_note(first_track_bus + track.value, start_frame(note.onset), static_cast<float>(note.velocity));
  return Applied::Ok;
}

vorn_dsp::Result<void> Renderer::start_activate(vorn_base::TrackIndex track, std::size_t bus) noexcept {
  // Once activated for the track, a bus stays so until a packet or plan
  // outcome that might deactivate it (which forgets it), and activating it
  // again changes nothing in the mixer the mix stage may be mixing with.
  // The mixer and the mix stage key their tracks by the plain number.
  if (mix_stage_ && mix_stage_->activated(track.value, bus)) return {};
  // `activate` changes the mixer, so the blocks the mix stage holds must be finished first. The
  // remembered case above skips this wait.
  if (mix_stage_) settle_mix();
  auto active = mixer_->activate(track.value, bus);
  // Only a success is remembered, so a failed activation is tried again at the next start.
  if (active && mix_stage_) mix_stage_->remember_activated(track.value, bus);
  return active;
}

void Renderer::bus_note(std::size_t bus, std::uint64_t frame, float velocity) noexcept {
  // A note lands in the bus's chain before the block recorded next is
  // mixed and after the blocks before it, whichever thread mixes them: the
  // stage sends it just before it mixes that block, and any settle first.
  if (mix_stage_ && staging_ && mix_stage_->defer_note(bus, frame, velocity)) return;
  // Reached without a mix stage, outside staging, or when the stage did not take the note.
  // Settling first keeps the note behind the blocks already recorded.
  if (mix_stage_) settle_mix();
  mixer_->note_on(bus, frame, velocity);
}

// Organ settings.

void Renderer::organ(const OrganSettings& settings) noexcept {
  // The time must lie between 0 and now, and at least one of speed and chorus must change; a
  // request that changes nothing is rejected.
  bool accepted = std::isfinite(settings.time) && settings.time >= 0.0 && settings.time <= engine_->now() &&
                  !(settings.speed == organ_unchanged && settings.chorus == organ_unchanged);
  if (accepted && settings.speed != organ_unchanged)
    accepted = ok(engine_->command(vorn_dsp::steer::OrganSpeed{settings.speed}));
  // Sent only if the speed, when given, was accepted, so a refused speed leaves the chorus as it
  // was.
  if (accepted && settings.chorus != organ_unchanged)
    accepted = ok(engine_->command(vorn_dsp::steer::OrganChorus{settings.chorus}));
  const Applied applied = accepted ? Applied::Ok : Applied::Rejected;
  acknowledge(ack::Organ{frame(), settings.time, settings.speed, settings.chorus, applied});
  if (!accepted) fail(fault::rejected);
}

// Mixer commands.

void Renderer::mixer_command(const mixing::Command& command) noexcept {
  const Applied applied = mixer_apply(command);
  acknowledge(ack::Mixer{mixing::kind_of(command), frame(), applied});
  // Refused `Strips` are still acknowledged as rejected but raise no fault.
  if (applied == Applied::Rejected && !std::holds_alternative<mixing::Strips>(command)) fail(fault::rejected);
}

// Commands aimed at a plan or chain are checked against its current identity first. `Stale` means
// the target has gone or changed; `Rejected` means the values or the mixer's answer were bad.
Applied Renderer::mixer_apply(const mixing::Command& command) noexcept {
  auto result = [](const auto& r) { return r ? Applied::Ok : Applied::Rejected; };
  // The finite test keeps NaN and infinities from reaching the mixer.
  auto unit = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; };
  return std::visit(
      [&](const auto& c) -> Applied {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, mixing::VolumeLanes>) {
          return result(mixer_->set_volume_lanes(c.lanes));
        } else if constexpr (std::is_same_v<C, mixing::VolumeReverb>) {
          // Both values are checked before either is set, so a reverb out of range cannot leave a
          // new volume behind.
          if (!unit(c.volume) || !unit(c.reverb)) return Applied::Rejected;
          if (!mixer_->set_volume(c.volume)) return Applied::Rejected;
          return result(mixer_->set_reverb(c.reverb));
        } else if constexpr (std::is_same_v<C, mixing::Warm>) {
          if (c.bus >= vorn_dsp::mixer::bus_count) return Applied::Rejected;
          mixer_->warm(c.bus);
          return Applied::Ok;
        } else if constexpr (std::is_same_v<C, mixing::Strips>) {
          // The count comes from the command and sizes the span below, so it must not exceed the
          // array.
          if (c.count > c.strips.size()) return Applied::Rejected;
          return result(mixer_->set_strips(std::span(c.strips.data(), c.count), c.rebuild, c.seconds));
        } else if constexpr (std::is_same_v<C, mixing::Strip>) {
          return result(mixer_->set_strip(c.strip, c.parameter, c.value, c.seconds));
        } else if constexpr (std::is_same_v<C, mixing::PlanChainParams>) {
          const auto bus = plan_bus(c.plan_slot, c.plan_id);
          if (!bus || !mixer_->bus(*bus).chain) return Applied::Stale;
          return result(mixer_->set_chain_params(*bus, c.batch));
        } else if constexpr (std::is_same_v<C, mixing::EnvironmentParams>) {
          // Parameters prepared for an environment chain that has since been replaced carry the
          // old id and are dropped rather than applied to its successor.
          if (!mixer_->has_environment() || c.chain_id != chain_ids_.environment) return Applied::Stale;
          return result(mixer_->set_environment_params(c.batch));
        } else if constexpr (std::is_same_v<C, mixing::TrackChainParams>) {
          // Needed before the track number indexes `chain_ids_.track` below.
          if (c.track.value >= tracks) return Applied::Stale;
          const std::size_t bus = first_track_bus + c.track.value;
          if (!mixer_->bus(bus).chain || c.chain_id != chain_ids_.track[c.track.value]) return Applied::Stale;
          return result(mixer_->set_chain_params(bus, c.batch));
        } else if constexpr (std::is_same_v<C, mixing::BeatGrid>) {
          if (c.clear) {
            mixer_->set_beat_grid(std::nullopt, 0.0);
            return Applied::Ok;
          }
          // Written as a negated comparison with a lower limit of 1, so the division below never
          // meets a zero, negative or tiny period.
          if (!std::isfinite(c.origin) || !std::isfinite(c.period) || !(c.period >= 1.0)) return Applied::Rejected;
          const double now = static_cast<double>(mixer_->clock());
          double next = c.origin;
          // Finds the first beat at or after now. With origin 1000, period 480 and now 2000, 1000
          // / 480 is about 2.08, rounded up to 3, giving 2440. At now 1960 the quotient is exactly
          // 2 and the beat is now itself. Before the origin, the next beat is the origin.
          if (now > c.origin) next = c.origin + std::ceil((now - c.origin) / c.period) * c.period;
          mixer_->set_beat_grid(vorn_dsp::mixer::BeatGrid{c.period, c.origin}, next);
          return Applied::Ok;
        } else if constexpr (std::is_same_v<C, mixing::ActivateTrack>) {
          if (c.track.value >= tracks) return Applied::Rejected;
          TrackFlags& flags = track_flags_[c.track.value];
          // A repeated request succeeds without going to the mixer again.
          if (flags.activated) return Applied::Ok;
          if (!mixer_->activate(c.track.value, first_track_bus + c.track.value)) return Applied::Rejected;
          flags.activated = true;
          return Applied::Ok;
        } else if constexpr (std::is_same_v<C, mixing::BusFader>) {
          std::uint64_t bus = c.bus;
          // A plan address takes precedence over `c.bus`, and the bus is looked up now because the
          // plan may have gone since the command was sent.
          if (c.plan) {
            const auto found = plan_bus(c.plan->plan_slot, c.plan->plan_id);
            if (!found) return Applied::Stale;
            bus = *found;
          }
          return result(mixer_->set_bus_fader(c.on, bus, c.level, c.pan, 0.007));
        } else if constexpr (std::is_same_v<C, mixing::RackParams> || std::is_same_v<C, mixing::RackEnabled>) {
          // `rack_known` must come first, as `rack_slot` passes the track number on unchecked as
          // an index. The id test keeps settings for a replaced rack off the new one.
          if (!rack_known(c.place) || !mixer_->has_rack(c.place) || chain_ids_.rack[rack_slot(c.place)] != c.chain_id)
            return Applied::Stale;
          if constexpr (std::is_same_v<C, mixing::RackParams>) {
            return result(mixer_->set_rack_params(c.place, c.batch));
          } else {
            return result(mixer_->set_rack_enabled(c.place, c.block, c.enabled));
          }
        }
      },
      command);
}

void Renderer::environment(packet::Environment& p) noexcept {
  auto [result, chain] = mixer_->set_environment(std::move(p.chain));
  // The id changes only with a successful swap; after a refusal, parameters addressed to the
  // earlier chain still match.
  if (result) chain_ids_.environment = p.chain_id;
  // Whatever chain the mixer hands back goes to the host to be freed, after a success and a
  // refusal alike.
  retire_chain(std::move(chain));
  acknowledge(ack::Mixer{mixing::Kind::Environment, frame(), result ? Applied::Ok : Applied::Rejected});
}

void Renderer::track_sound(packet::TrackSound& p) noexcept {
  Applied applied = Applied::Rejected;
  if (p.track.value >= tracks) {
    // Even for an unknown track the chain must be retired, or it would be destroyed on the audio
    // thread with the packet.
    retire_chain(std::move(p.sound.chain));
  } else {
    const std::size_t bus = first_track_bus + p.track.value;
    auto [result, chain] = mixer_->set_sound(bus, p.sound.profile, std::move(p.sound.chain));
    retire_chain(std::move(chain));
    if (result) {
      // Only `sound.chain` was moved out above, so the id and flags are still readable.
      chain_ids_.track[p.track.value] = p.sound.chain_id;
      TrackFlags& flags = track_flags_[p.track.value];
      applied = Applied::Ok;
      if (!p.sound.note_feed) {
        flags.note_feed = false;
        flags.serial = false;
      } else if (p.sound.serial && !mixer_->bus(bus).active) {
        flags.serial = true;
        flags.note_feed = true;
      } else {
        flags.serial = false;
        // The feed is on only if the bus could be activated. If not, the command is rejected
        // although the sound and its chain id are already in place.
        flags.note_feed = mixer_->activate(p.track.value, bus).has_value();
        if (!flags.note_feed) applied = Applied::Rejected;
      }
    }
  }
  acknowledge(ack::Mixer{mixing::Kind::TrackSound, frame(), applied});
}

void Renderer::rack(packet::Rack& p) noexcept {
  Applied applied = Applied::Rejected;
  // Guards the index from `rack_slot`; an unknown place still has its chain retired below.
  if (rack_known(p.place)) {
    auto [result, chain] = mixer_->set_rack(p.place, std::move(p.chain));
    if (result) {
      chain_ids_.rack[rack_slot(p.place)] = p.chain_id;
      applied = Applied::Ok;
    }
    retire_chain(std::move(chain));
  } else {
    retire_chain(std::move(p.chain));
  }
  acknowledge(ack::Mixer{mixing::Kind::Rack, frame(), applied});
}

// Piano samples.

void Renderer::publish_sample(vorn_dsp::piano::resources::PreparedSample sample) noexcept {
  // Copied before the sample is moved into the bank, as the acknowledgement needs it either way.
  const auto token = sample.token;
  vorn_dsp::piano::resources::Bank* bank = engine_->piano_bank();
  Applied applied = Applied::Rejected;
  // The rates must match exactly; nothing is resampled here.
  if (bank != nullptr && sample.pcm.rate() == engine_->rate()) {
    auto installed = bank->install(std::move(sample));
    if (installed) {
      applied = Applied::Ok;
    } else {
      // The bank gives a refused sample back inside its error, so there is an intact sample to
      // return to the host below.
      sample = std::move(installed.error().sample);
    }
  }
  acknowledge(ack::Sample{token.generation, token.slot, frame(), SampleOperation::Install, applied});
  if (applied == Applied::Ok) return;
  // With the returned ring full, the sample is parked instead of freed here. The single place is
  // enough because `commands` applies no further packet while it is taken.
  if (!push_returned(sample)) pending_returned_.emplace(std::move(sample));
}

void Renderer::sample_request(vorn_dsp::piano::resources::SampleToken token, SampleOperation operation) noexcept {
  vorn_dsp::piano::resources::Bank* bank = engine_->piano_bank();
  bool done = false;
  if (bank != nullptr)
    done = (operation == SampleOperation::Evict ? bank->evict(token) : bank->retire(token)).has_value();
  // A missing bank and a token the bank refuses are both reported as stale, without a fault. The
  // sample itself is not returned from here.
  acknowledge(ack::Sample{token.generation, token.slot, frame(), operation, done ? Applied::Ok : Applied::Stale});
}

}  // namespace vorn_audio_render
