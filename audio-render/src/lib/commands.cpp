// The audio thread's handling of the command ring's packets.
#include <cmath>
#include <limits>

#include "audio-render/src/lib/renderer.h"

namespace vorn_audio_render {

namespace {

using vorn_dsp::Error;
using vorn_dsp::status_success;
using vorn_dsp::mixer::ChainPtr;
using vorn_dsp::mixer::RackPlace;

// Packets that may retire something wait for this many free retired places.
constexpr std::size_t retire_headroom = 5;

bool ok(std::uint8_t status) noexcept { return status == status_success; }

vorn_dsp::VoiceCommand engine_command(vorn_dsp::VoiceCommand::Kind kind, std::uint32_t id, double value = 0.0) noexcept {
  vorn_dsp::VoiceCommand c;
  c.kind = kind;
  c.id = id;
  c.value = value;
  return c;
}

// The index is checked and used for kind 0 only; for the fader and the master it is ignored, so
// any value passes.
std::optional<RackPlace> rack_place(std::uint64_t strip_kind, std::uint64_t index) noexcept {
  switch (strip_kind) {
    case 0:
      if (index >= tracks) return std::nullopt;
      return RackPlace::on_track(static_cast<std::uint32_t>(index));
    case 1: return RackPlace::fader();
    case 2: return RackPlace::master();
    default: return std::nullopt;
  }
}

// Gives the place's position in chain_ids_.rack: a track uses its own number, with the fader at 6
// and the master at 7. The code that stores an id and the code that compares it must both go
// through here.
std::size_t rack_slot(const RackPlace& place) noexcept {
  switch (place.kind) {
    case RackPlace::Kind::Track: return place.track;
    case RackPlace::Kind::Fader: return 6;
    case RackPlace::Kind::Master: return 7;
  }
  return 7;
}

}  // namespace

// Takes packets strictly in ring order and stops early when the ring is empty, when a returned
// sample is still waiting for room, or when the next packet might retire more than the retired
// ring can take. Whatever is left waits for the next call.
void Renderer::commands() noexcept {
  if (pending_returned_) {
    if (!push_returned(*pending_returned_)) return;
    pending_returned_.reset();
  }
  // The count bounds the work of one call, so a host that keeps pushing while the ring is drained
  // cannot hold the audio thread in this loop.
  for (std::size_t n = 0; n < command_capacity; ++n) {
    // A sample parked by a refused publish holds back the rest of the ring.
    if (pending_returned_) return;
    Packet* packet = rings_.commands.front();
    if (packet == nullptr) return;
    // The packet stays at the front, so those behind it wait too and the order of commands is
    // kept. With 4 places free it waits, with 5 it goes ahead.
    if (packet_kind::may_retire(packet->index()) && rings_.retired.available() < retire_headroom) return;
    // Handled in place: every owned object is moved on, so dropping the
    // packet's remains frees nothing.
    apply(*packet);
    // The place is given up only after apply() has finished, because apply() works on a reference
    // into the ring.
    rings_.commands.drop_front();
  }
}

void Renderer::apply(Packet& packet) noexcept {
  std::visit(
      [this](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, packet::Voice>) {
          voice(p.command, std::nullopt);
        } else if constexpr (std::is_same_v<P, packet::TimedVoice>) {
          voice(p.command, p.time);
        } else if constexpr (std::is_same_v<P, packet::Organ>) {
          organ(p.settings);
        } else if constexpr (std::is_same_v<P, packet::Sustain>) {
          engine_->set_sustain(p.down);
        } else if constexpr (std::is_same_v<P, packet::Mixer>) {
          mixer_command(p.command);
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
        } else if constexpr (std::is_same_v<P, packet::Live>) {
          live(p);
        } else if constexpr (std::is_same_v<P, packet::Legato>) {
          legato(p);
        } else if constexpr (std::is_same_v<P, packet::TrackSound>) {
          track_sound(p);
        } else if constexpr (std::is_same_v<P, packet::VolumeProgram>) {
          // The mixer returns the program it no longer uses, which is retired if there is one.
          auto replaced = mixer_->set_volume_program(std::move(p.program));
          if (replaced) retire(retired_program(std::move(replaced)));
        } else if constexpr (std::is_same_v<P, packet::Rack>) {
          rack(p);
        }
      },
      packet);
}

// Voice commands.

void Renderer::voice(const VoiceCommand& received, std::optional<double> timed) noexcept {
  // start_voice may write a later start time into this copy. The acknowledgement carries the
  // untouched original, so the host sees the command as it sent it.
  VoiceCommand command = received;
  const bool start = voice_kind::is_start(command.kind);
  Applied applied = Applied::Ok;
  // Only a start may carry a time; any other command with one is rejected, as is one whose slot is
  // outside 1 to topology::slots.
  if (start) {
    applied = start_voice(command, timed);
  } else if (timed || command.slot < 1 || command.slot > vorn_dsp::topology::slots) {
    applied = Applied::Rejected;
  } else {
    const VoiceEntry& entry = voices_[command.slot - 1];
    // Slots are reused, so the owner must match as well. A release meant for an earlier voice is
    // answered Stale and does not reach the one that now holds the slot.
    if (entry.state != 1 || entry.slot != command.slot || entry.owner != command.owner) {
      applied = Applied::Stale;
    } else {
      const std::uint32_t id = command.slot;
      bool accepted = false;
      switch (command.kind) {
        case voice_kind::bend: {
          accepted = ok(engine_->command(engine_command(vorn_dsp::VoiceCommand::Kind::BendVoice, id, command.value)));
          // Sources are attached only after the bend was accepted and only if at least one is
          // given. If attaching fails the command is Rejected, though the bend itself has already
          // been applied.
          if (accepted && (command.sources[0] || command.sources[1]))
            accepted = engine_->attach_piano_sources(id, command.sources).has_value();
          break;
        }
        case voice_kind::release: {
          vorn_dsp::RenderCommand release{vorn_dsp::RenderCommand::Kind::ReleaseEnvelope, 0, command.release_time,
                                          command.release_level, command.release_duration};
          accepted = ok(engine_->render_command(id, release));
          break;
        }
        case voice_kind::render: accepted = ok(engine_->render_command(id, command.render)); break;
        default: accepted = false; break;
      }
      applied = accepted ? Applied::Ok : Applied::Rejected;
    }
  }
  acknowledge(ack::Voice{frame(), received, applied});
  // A start that failed leaves no voice to end later, so its end is reported right after its
  // acknowledgement. A Stale answer to a bend or release sends no Ended, since that command
  // started nothing.
  if (start && (applied == Applied::Rejected || (applied == Applied::Stale && voice_kind::is_custom(command.kind))))
    acknowledge(ack::Ended{command.slot, command.owner});
  // Stale is not a fault: it is the ordinary answer to a command that arrives after its voice or
  // plan has gone.
  if (applied == Applied::Rejected) fail(fault::rejected);
}

// Slot, occupancy and time are all checked before the engine is asked for a voice, and the voice
// table is written only after everything has succeeded, so a refused start leaves the table entry
// free.
Applied Renderer::start_voice(VoiceCommand& command, std::optional<double> timed) noexcept {
  if (command.slot < 1 || command.slot > vorn_dsp::topology::slots) return Applied::Rejected;
  const std::size_t index = command.slot - 1;
  const double now = engine_->now();
  if (voices_[index].state != 0) return Applied::Rejected;
  // The stated time may lie neither in the future nor after the start. Writing the test as a
  // negated "within range" also turns away NaN, for which each comparison is false.
  if (timed && !(*timed <= now && *timed <= command.start_time())) return Applied::Rejected;
  // A late start is counted and played from now instead of being dropped. With now at 2.0, a timed
  // start with time 1.9 and start 1.95 passes the test above and is moved to 2.0.
  if (now > command.start_time()) {
    shared_->late_voices.fetch_add(1, std::memory_order_relaxed);
    command.start.values[2] = now;
  }
  Applied applied = voice_kind::is_custom(command.kind) ? custom_voice_start(command) : builtin_start(command);
  if (applied != Applied::Ok) return applied;
  if (timed) {
    // A timed start is checked against the engine afterwards: the voice must be present, not
    // ended, still in state 0, and must not begin before the stated time. Otherwise it is ended at
    // once, so that no voice sounds without an entry in voices_.
    const auto slot = engine_->slot_of(command.slot);
    const bool fresh = slot && !engine_->voice(*slot).ended() && engine_->voice(*slot).state == 0 &&
                       !(engine_->voice(*slot).onset < *timed);
    if (!fresh) {
      engine_->render_command(command.slot, {vorn_dsp::RenderCommand::Kind::EndVoiceNow, 0, 0.0, 0.0, 0.0});
      return Applied::Rejected;
    }
  }
  // From here on, commands that name this slot and owner reach the voice.
  voices_[index] = VoiceEntry{1, command.slot, command.owner};
  sounding_[index] = false;
  started_route(index, command);
  return Applied::Ok;
}

Applied Renderer::builtin_start(const VoiceCommand& command) noexcept {
  if (command.track > tracks || builtins_ == nullptr || command.instrument >= 9) return Applied::Rejected;
  std::size_t instrument = command.instrument;
  // The organ starts with its registration; the others name their path.
  std::uint8_t mode = vorn_instrument::builtins::start_compiled;
  bool first_key = true;
  // For most kinds the mode names the start path, but the organ uses the same field for its
  // registration. builtin_first ignores the instrument number in the command and takes 0.
  switch (command.kind) {
    case voice_kind::builtin_first: instrument = 0; break;
    case voice_kind::builtin_piano: mode = vorn_instrument::builtins::start_sampled; break;
    case voice_kind::organ:
      instrument = vorn_instrument::builtins::organ;
      // A registration this high would be indistinguishable from the start path modes that share
      // the field.
      if (command.registration >= vorn_instrument::builtins::start_compiled) return Applied::Rejected;
      mode = static_cast<std::uint8_t>(command.registration);
      first_key = command.registration_set;
      break;
    default: break;
  }
  if (!builtins_->start(*engine_, command.slot, instrument, command.start, mode, first_key, command.track))
    return Applied::Rejected;
  // Activation follows the start, so its failure has to undo a voice that already exists.
  if (!mixer_->activate(command.track, instrument)) {
    // An untracked voice would hold its slot against the next start.
    engine_->render_command(command.slot, {vorn_dsp::RenderCommand::Kind::EndVoiceNow, 0, 0.0, 0.0, 0.0});
    return Applied::Rejected;
  }
  if (command.track < tracks && track_flags_[command.track].note_feed)
    mixer_->note_on(first_track_bus + command.track, start_frame(command.start_time()),
                    static_cast<float>(command.velocity()));
  return Applied::Ok;
}

// Organ settings.

void Renderer::organ(const OrganSettings& settings) noexcept {
  // The time must be finite and not ahead of the engine's clock, and at least one of the two
  // settings must change; a command that changes nothing is rejected.
  bool accepted = std::isfinite(settings.time) && settings.time >= 0.0 && settings.time <= engine_->now() &&
                  !(settings.speed == organ_unchanged && settings.chorus == organ_unchanged);
  // Speed goes first, and if it is refused chorus is not sent. If only chorus is refused, the new
  // speed stays in force although the whole command is answered Rejected.
  if (accepted && settings.speed != organ_unchanged)
    accepted = ok(engine_->command(engine_command(vorn_dsp::VoiceCommand::Kind::OrganSpeed, settings.speed)));
  if (accepted && settings.chorus != organ_unchanged)
    accepted = ok(engine_->command(engine_command(vorn_dsp::VoiceCommand::Kind::OrganChorus, settings.chorus)));
  const Applied applied = accepted ? Applied::Ok : Applied::Rejected;
  acknowledge(ack::Organ{frame(), settings.time, settings.speed, settings.chorus, applied});
  if (!accepted) fail(fault::rejected);
}

// Mixer commands.

void Renderer::mixer_command(const MixerCommand& command) noexcept {
  const Applied applied = mixer_apply(command);
  acknowledge(ack::Mixer{command, frame(), applied});
  // Refused strips are acknowledged as Rejected like the rest but raise no fault.
  if (applied == Applied::Rejected && command.kind != MixerCommand::Strips) fail(fault::rejected);
}

// Stale means the command names a chain, plan or track that is not in place; Rejected means its
// values or its target were refused. Only the second can raise a fault in mixer_command.
Applied Renderer::mixer_apply(const MixerCommand& c) noexcept {
  auto result = [](const auto& r) { return r ? Applied::Ok : Applied::Rejected; };
  auto unit = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; };
  switch (c.kind) {
    case MixerCommand::VolumeLanes: return result(mixer_->set_volume_lanes(c.lanes));
    case MixerCommand::VolumeReverb: {
      // Both values are tested before either is set, so an invalid reverb cannot leave the volume
      // changed on its own.
      if (!unit(c.volume) || !unit(c.reverb)) return Applied::Rejected;
      if (!mixer_->set_volume(c.volume)) return Applied::Rejected;
      return result(mixer_->set_reverb(c.reverb));
    }
    case MixerCommand::Warm:
      if (c.bus >= vorn_dsp::mixer::bus_count) return Applied::Rejected;
      mixer_->warm(c.bus);
      return Applied::Ok;
    case MixerCommand::Strips: {
      // The count must be checked before the span is formed, which would otherwise reach past the
      // array.
      if (c.strip_count > c.strips.size()) return Applied::Rejected;
      return result(mixer_->set_strips(std::span(c.strips.data(), c.strip_count), c.rebuild, c.seconds));
    }
    case MixerCommand::Strip: return result(mixer_->set_strip(c.strip, c.parameter, c.value, c.seconds));
    case MixerCommand::PlanChainParams: {
      const auto bus = plan_bus(c.plan_slot, c.plan_id);
      if (!bus || !mixer_->bus(*bus).chain) return Applied::Stale;
      return result(mixer_->set_chain_params(*bus, c.batch));
    }
    case MixerCommand::EnvironmentParams:
      // The id ties the batch to the chain it was written for; after a new chain is installed,
      // parameters still on their way for the old one fall out here.
      if (!mixer_->has_environment() || c.chain_id != chain_ids_.environment) return Applied::Stale;
      return result(mixer_->set_environment_params(c.batch));
    case MixerCommand::TrackChainParams: {
      if (c.track >= tracks) return Applied::Stale;
      const std::size_t bus = first_track_bus + c.track;
      if (!mixer_->bus(bus).chain || c.chain_id != chain_ids_.track[c.track]) return Applied::Stale;
      return result(mixer_->set_chain_params(bus, c.batch));
    }
    case MixerCommand::BeatGrid: {
      if (c.clear_grid) {
        mixer_->set_beat_grid(std::nullopt, 0.0);
        return Applied::Ok;
      }
      if (!std::isfinite(c.origin) || !std::isfinite(c.period) || !(c.period >= 1.0)) return Applied::Rejected;
      const double now = static_cast<double>(mixer_->clock());
      double next = c.origin;
      // Finds the first beat at or after now. With origin 1000, period 480 and now 2000, 1000 /
      // 480 rounds up to 3 and gives 2440; at 1960, exactly on a beat, it gives 1960. An origin
      // still ahead is itself the next beat.
      if (now > c.origin) next = c.origin + std::ceil((now - c.origin) / c.period) * c.period;
      mixer_->set_beat_grid(vorn_dsp::mixer::BeatGrid{c.period, c.origin}, next);
      return Applied::Ok;
    }
    case MixerCommand::ActivateTrack: {
      if (c.track >= tracks) return Applied::Rejected;
      TrackFlags& flags = track_flags_[c.track];
      // Repeating the command is harmless: once the flag is set it answers Ok without calling the
      // mixer.
      if (flags.activated) return Applied::Ok;
      if (!mixer_->activate(c.track, first_track_bus + c.track)) return Applied::Rejected;
      flags.activated = true;
      return Applied::Ok;
    }
    case MixerCommand::BusFader: {
      std::uint64_t bus = c.bus;
      if (c.plan_bus) {
        const auto found = plan_bus(c.plan_slot, c.plan_id);
        if (!found) return Applied::Stale;
        bus = *found;
      }
      return result(mixer_->set_bus_fader(c.on, bus, c.level, c.pan, 0.007));
    }
    case MixerCommand::RackParams:
    case MixerCommand::RackEnabled: {
      const auto place = rack_place(c.strip_kind, c.index);
      // An unknown place, a place without a rack and a rack with another id all end as Stale, so
      // parameters for a replaced rack do not reach its successor.
      if (!place || !mixer_->has_rack(*place) || chain_ids_.rack[rack_slot(*place)] != c.chain_id)
        return Applied::Stale;
      if (c.kind == MixerCommand::RackParams) return result(mixer_->set_rack_params(*place, c.batch));
      return result(mixer_->set_rack_enabled(*place, c.block, c.enabled));
    }
    default: return Applied::Rejected;  // 9, 11, 15 and unknown kinds
  }
}

void Renderer::environment(packet::Environment& p) noexcept {
  auto [result, chain] = mixer_->set_environment(std::move(p.chain));
  // The id changes only when the mixer took the new chain. After a refusal the old id stays, so
  // parameter batches for the chain still in place keep matching.
  if (result) chain_ids_.environment = p.chain_id;
  retire_chain(std::move(chain));
  MixerCommand command;
  command.kind = MixerCommand::Environment;
  acknowledge(ack::Mixer{command, frame(), result ? Applied::Ok : Applied::Rejected});
}

void Renderer::track_sound(packet::TrackSound& p) noexcept {
  MixerCommand command;
  command.kind = MixerCommand::TrackSound;
  command.track = p.track;
  Applied applied = Applied::Rejected;
  if (p.track >= tracks) {
    // No bus will take this chain, so it is retired here instead of being freed along with the
    // packet.
    retire_chain(std::move(p.sound.chain));
  } else {
    const std::size_t bus = first_track_bus + p.track;
    auto [result, chain] = mixer_->set_sound(bus, p.sound.profile, std::move(p.sound.chain));
    retire_chain(std::move(chain));
    if (result) {
      chain_ids_.track[p.track] = p.sound.chain_id;
      TrackFlags& flags = track_flags_[p.track];
      applied = Applied::Ok;
      // There are three cases. Without a note feed both flags are cleared; a serial sound on an
      // inactive bus gets its feed without activation; any other sound must activate the bus, and
      // if that fails the feed stays off and the answer is Rejected, although the sound and its id
      // are already set.
      if (!p.sound.note_feed) {
        flags.note_feed = false;
        flags.serial = false;
      } else if (p.sound.serial && !mixer_->bus(bus).active) {
        flags.serial = true;
        flags.note_feed = true;
      } else {
        flags.serial = false;
        flags.note_feed = mixer_->activate(p.track, bus).has_value();
        if (!flags.note_feed) applied = Applied::Rejected;
      }
    }
  }
  acknowledge(ack::Mixer{command, frame(), applied});
}

void Renderer::rack(packet::Rack& p) noexcept {
  MixerCommand command;
  command.kind = MixerCommand::Rack;
  command.chain_id = p.chain_id;
  command.strip_kind = p.strip_kind;
  command.index = p.index;
  Applied applied = Applied::Rejected;
  if (const auto place = rack_place(p.strip_kind, p.index)) {
    auto [result, chain] = mixer_->set_rack(*place, std::move(p.chain));
    if (result) {
      chain_ids_.rack[rack_slot(*place)] = p.chain_id;
      applied = Applied::Ok;
    }
    // On success this is what the mixer gave back for the new chain, on failure what it returned
    // with the refusal; both leave by the same way.
    retire_chain(std::move(chain));
  } else {
    retire_chain(std::move(p.chain));
  }
  acknowledge(ack::Mixer{command, frame(), applied});
}

// Piano samples.

void Renderer::publish_sample(vorn_dsp::piano::resources::PreparedSample sample) noexcept {
  // Copied first because the sample may be moved into the bank below, while the acknowledgement
  // still needs its token.
  const auto token = sample.token;
  vorn_dsp::piano::resources::Bank* bank = engine_->piano_bank();
  Applied applied = Applied::Rejected;
  // A sample prepared for another rate is not offered to the bank; it is returned to the host like
  // one the bank refuses.
  if (bank != nullptr && sample.pcm.rate() == engine_->rate()) {
    auto installed = bank->install(std::move(sample));
    if (installed) {
      applied = Applied::Ok;
    } else {
      sample = std::move(installed.error().sample);
    }
  }
  acknowledge(ack::Sample{token.generation, token.slot, frame(), SampleOperation::Install, applied});
  if (applied == Applied::Ok) return;
  // If there is no room to return the sample, it is parked and commands() tries again on its next
  // call. Since no further packet is applied until then, at most one sample is ever parked.
  if (!push_returned(sample)) pending_returned_.emplace(std::move(sample));
}

void Renderer::sample_request(vorn_dsp::piano::resources::SampleToken token, SampleOperation operation) noexcept {
  vorn_dsp::piano::resources::Bank* bank = engine_->piano_bank();
  bool done = false;
  if (bank != nullptr)
    done = (operation == SampleOperation::Evict ? bank->evict(token) : bank->retire(token)).has_value();
  // A missing bank and a token the bank does not accept are both answered Stale, without a fault.
  acknowledge(ack::Sample{token.generation, token.slot, frame(), operation, done ? Applied::Ok : Applied::Stale});
}

}  // namespace vorn_audio_render
