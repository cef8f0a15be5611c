// Live plans on the audio thread: plan packets, outcome batches, custom
// voice starts, live controls, legato, and the organ drawbars and motors
// that bus chains set in the engine.
#include <cmath>
#include <limits>

#include "audio-render/src/output/mix_stage.h"
#include "audio-render/src/renderer/renderer.h"
#include "dsp/engine/src/engine.h"
#include "instrument/src/live/plan.h"

namespace vorn_audio_render {

namespace {


// Plan polling may retire a whole batch.
constexpr std::size_t poll_headroom = custom::outcome_capacity;
constexpr std::size_t last_motor_bus = vorn_dsp::mixer::bus_count - 1;  // 26

// Any slot outside the range becomes plan_slots, one past the last. The comparison is made on 64
// bits, before the cast, because a slot of 2^32 would otherwise be cut down to 0 and reach a real
// plan.
std::uint32_t plan_slot_of(std::uint64_t slot) noexcept {
  return slot < live::plan_slots ? static_cast<std::uint32_t>(slot) : live::plan_slots;
}


}  // namespace

void Renderer::overflow(live::Outcome&& outcome) noexcept {
  fail(fault::full);
  if (auto* installed = std::get_if<live::Installed>(&outcome)) {
    retire_chain(std::move(installed->chain));
  } else if (auto* retired = std::get_if<live::Retired>(&outcome)) {
    retire(std::move(*retired));
  }
}

void Renderer::apply_plan_outcomes(custom::Outcomes& outcomes) noexcept {
  // A freed bus is deactivated.
  if (mix_stage_ && !outcomes.empty()) mix_stage_->forget_activated();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    std::visit(
        [this](auto& o) {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, live::Installed>) {
            // Whatever chain configure_bus hands back goes to retire_chain, on success and on
            // refusal alike, so no chain is left to be destroyed when this visit ends on the audio
            // thread.
            auto [result, back] = mixer_->configure_bus(o.bus, o.profile, std::move(o.chain));
            retire_chain(std::move(back));
            if (!result) fail(fault::rejected);
            // The range test comes first because it guards the bus lookup beside it. A bus that is
            // already active is not warmed again.
            if (o.bus < vorn_dsp::mixer::bus_count && !mixer_->bus(o.bus).active) mixer_->warm(o.bus);
            acknowledge(ack::Plan{custom::Bound{o.bus}, {o.slot, o.id}, frame()});
          } else if constexpr (std::is_same_v<O, live::Waiting>) {
            acknowledge(ack::Plan{custom::Pending{}, {o.slot, o.id}, frame()});
          } else if constexpr (std::is_same_v<O, live::Removed>) {
            acknowledge(ack::Plan{custom::Removed{}, {o.slot, o.id}, frame()});
          } else if constexpr (std::is_same_v<O, live::Rejected>) {
            acknowledge(ack::Plan{custom::Refused{o.error}, {o.slot, o.id}, frame()});
          } else if constexpr (std::is_same_v<O, live::BusFreed>) {
            // The bus is deactivated before its chain is taken out, and the chain then takes the
            // same retire path as a replaced one.
            if (!mixer_->deactivate(o.bus)) fail(fault::rejected);
            if (o.bus < vorn_dsp::mixer::bus_count) retire_chain(mixer_->take_chain(o.bus));
          } else {
            retire(std::move(o));
          }
        },
        outcomes.at(i));
  }
  outcomes.clear();
}

void Renderer::install_plan(PlanBox plan) noexcept {
  if (!plan) return;
  custom::Outcomes outcomes = batch();
  plans_->install(*engine_, std::move(plan), outcomes);
  apply_plan_outcomes(outcomes);
}

void Renderer::remove_plan(std::uint64_t plan_slot) noexcept {
  custom::Outcomes outcomes = batch();
  plans_->remove(plan_slot_of(plan_slot), outcomes);
  // Removing from a slot that yields no outcome is still answered, with id 0 and the slot number
  // as the host sent it, not the value clamped by plan_slot_of.
  if (outcomes.empty()) acknowledge(ack::Plan{custom::Removed{}, custom::PlanKey{plan_slot, 0}, frame()});
  apply_plan_outcomes(outcomes);
}

void Renderer::poll_plans() noexcept {
  // With even one place fewer free than a full batch of 84, the poll is put off to a later call;
  // plans_ is not touched, so nothing it would have reported is lost.
  if (rings_.retired.available() < poll_headroom) return;
  custom::Outcomes outcomes = batch();
  plans_->poll(*engine_, outcomes);
  apply_plan_outcomes(outcomes);
}

// Finds a bus only while the plan installed in the slot has the very id asked for. A caller
// holding the id of a replaced plan gets nothing, which mixer_apply answers as Stale.
std::optional<std::size_t> Renderer::plan_bus(std::uint64_t plan_slot, std::uint64_t id) const noexcept {
  const std::uint32_t slot = plan_slot_of(plan_slot);
  const live::Plan* plan = plans_->installed(slot);
  if (plan == nullptr || plan->id != id) return std::nullopt;
  const auto bus = plans_->bus_of(slot);
  if (!bus || *bus >= vorn_dsp::mixer::bus_count) return std::nullopt;
  return static_cast<std::size_t>(*bus);
}

vorn_dsp::Result<> Renderer::start_custom(const voice::StartCustom& c) noexcept {
  // A track equal to tracks is let through; it fails the stricter test below, so that voice sends
  // its note to the plan's bus alone.
  if (c.track.value > tracks) return std::unexpected(vorn_dsp::Error::InvalidParameter);
  const std::uint32_t slot = plan_slot_of(c.plan_slot);
  if (auto started = plans_->start_adjusted(*engine_, c.voice.slot, slot, c.plan_id, c.note, c.controls, c.hit,
                                            c.path == voice::StartCustom::Path::Sampled, c.track);
      !started)
    return started;
  const auto bus = plans_->bus_of(slot);
  VORN_INVARIANT(bus.has_value(), "a plan that started a voice is bound");
  if (auto active = start_activate(c.track, *bus); !active) {
    // An untracked voice would hold its slot against the next start.
    engine_->render_command(c.voice.slot, vorn_dsp::render::EndVoiceNow{});
    return active;
  }
  const std::uint64_t at = start_frame(c.note.onset);
  const auto velocity = static_cast<float>(c.note.velocity);
  if (c.track.value < tracks && track_flags_[c.track.value].note_feed)
    bus_note(first_track_bus + c.track.value, at, velocity);
  bus_note(*bus, at, velocity);
  return {};
}

// The cause is sorted out after the failure: if the slot is empty or holds another id, say 8 where
// the command names 7, the start is Stale. With the right plan in place it is Rejected.
Applied Renderer::custom_voice_start(const voice::StartCustom& command) noexcept {
  if (start_custom(command)) return Applied::Ok;
  const live::Plan* plan = plans_->installed(plan_slot_of(command.plan_slot));
  return plan == nullptr || plan->id != command.plan_id ? Applied::Stale : Applied::Rejected;
}

void Renderer::live(const packet::Live& p) noexcept {
  const live::Plan* plan = p.plan_slot < live::plan_slots ? plans_->installed(plan_slot_of(p.plan_slot)) : nullptr;
  for (std::size_t i = 0; i < voices_.size(); ++i) {
    const CustomRecord& record = custom_[i];
    if (!voices_[i].started() || !record.custom || record.plan_slot != p.plan_slot || record.track != p.track)
      continue;
    // A voice started under another version of the plan is passed over, because its record.start
    // belongs to that version's instrument.
    if (plan == nullptr || plan->id != record.plan_id) continue;
    auto values = plan->instrument.live_values(record.start, p.controls, engine_->rate());
    // The result has two layers. An outer error is a fault, while an inner empty value means there
    // is nothing to send for this voice.
    if (!values) {
      fail(fault::rejected);
      continue;
    }
    if (!*values) continue;
    if (engine_->command((*values)->command(voices_[i].slot)) != vorn_dsp::status_success) fail(fault::rejected);
  }
}

void Renderer::legato(const packet::Legato& p) noexcept {
  if (p.slot < 1 || p.slot > vorn_dsp::topology::slots) return;
  const std::size_t i = p.slot - 1;
  if (!voices_[i].holds({p.slot, p.owner}) || !custom_[i].custom)
    return;
  CustomRecord& record = custom_[i];
  // The new key must be stored before the call below, which is given record.start; live() later
  // computes its values from the same record.
  record.key = p.key;
  record.start.note = p.key;
  if (!plans_->legato(*engine_, p.slot, plan_slot_of(record.plan_slot), record.plan_id, record.start, p.controls))
    fail(fault::rejected);
}


void Renderer::sync_drawbars() noexcept {
  // A bus with no chain, or a chain without a motor, has its engine motor reset to the default.
  // Invalid motor values raise a fault instead and leave the engine's previous motor as it was.
  auto store_motor = [this](std::size_t bus, const vorn_dsp::chain::Chain* chain) {
    vorn_dsp::BusMotor& motor = engine_->motor(bus);
    const auto found = chain != nullptr ? chain->bar_motor() : std::nullopt;
    if (!found) {
      motor = vorn_dsp::BusMotor{};
      return;
    }
    if (!custom::motor_valid(*found)) {
      fail(fault::rejected);
      return;
    }
    // Subtracting the floor keeps only the part of the phase within one turn: 2.75 becomes 0.75,
    // and -0.25 also becomes 0.75.
    motor = vorn_dsp::BusMotor{found->phase - std::floor(found->phase), found->rate,
                               static_cast<float>(found->depth), true};
  };

  for (std::uint32_t slot = 0; slot < live::plan_slots; ++slot) {
    const auto bound = plans_->bus_of(slot);
    if (!bound) continue;
    const std::uint64_t bus = *bound;
    // Checked before the bus number is used to index the mixer and the engine's motors.
    if (bus > last_motor_bus) {
      fail(fault::rejected);
      continue;
    }
    const vorn_dsp::chain::Chain* chain = mixer_->bus(bus).chain.get();
    if (chain != nullptr) {
      if (const auto levels = chain->drawbar_levels()) {
        if (!custom::drawbars_valid(*levels)) {
          fail(fault::rejected);
        } else if (vorn_dsp::BusDrawbars* drawbars = engine_->drawbars_mut(bus)) {
          // A voice counts as sounding only if it is on this bus, has not ended and has reached
          // its onset frame; one scheduled for later does not count.
          bool sounding = false;
          for (std::size_t s = 0; s < vorn_dsp::topology::slots && !sounding; ++s) {
            if (!engine_->occupied(s)) continue;
            const vorn_dsp::ModalVoice& v = engine_->voice(s);
            sounding = v.bus == bus && !v.ended() && engine_->clock() >= v.onset_frame;
          }
          drawbars->target = *levels;
          // With no voice sounding, or on first use, the current levels jump straight to the
          // target. While a voice sounds only the target moves, so the levels heard are not
          // switched abruptly here.
          if (!drawbars->active || !sounding) drawbars->current = *levels;
          drawbars->active = true;
        } else {
          fail(fault::rejected);
        }
      }
    }
    store_motor(bus, chain);
  }

  for (std::size_t track = 0; track < tracks; ++track) {
    const std::size_t bus = first_track_bus + track;
    // A track without a note feed is given a null chain on purpose, which makes store_motor reset
    // the motor left on its bus.
    const vorn_dsp::chain::Chain* chain = track_flags_[track].note_feed ? mixer_->bus(bus).chain.get() : nullptr;
    store_motor(bus, chain);
  }
}

}  // namespace vorn_audio_render
