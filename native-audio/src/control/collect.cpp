#include "native-audio/src/control/collect.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/src/invariant.h"
#include "dsp/blocks/src/click.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace ar = vorn_audio_render;
namespace json = vorn_base::json;
namespace route = vorn_dsp::click_route;

namespace collect {

std::string rejection_name(const route::Rejection& rejection) {
  if (rejection.kind == route::Rejection::Kind::StaleToken) return "StaleToken";
  return "Dsp(" + std::string(vorn_dsp::click::name(rejection.error)) + ")";
}

std::optional<std::string> click_report(ClickBook& book, const ar::click::ClickAck& ack) {
  if (const auto* refused = std::get_if<ar::click::ClickRejection>(&ack)) {
    ++book.acknowledged;
    // A cancel that found its click gone: the click had already ended.
    if (refused->command.kind == static_cast<std::uint64_t>(route::CommandKind::Cancel) &&
        refused->refusal == route::IngressError::StaleToken)
      return std::nullopt;
    return "Native click ingress refused: " + std::string(route::name(refused->refusal));
  }
  const auto& report = std::get<route::Report>(ack);
  switch (report.kind) {
    case 0:
    case 1:
    case 2:
    case 6:
      ++book.acknowledged;
      // A start the route refused never plays, so it never retires: its
      // lease comes back here.
      if (const std::uint32_t slot = report.command.id; report.kind <= 1 && slot >= 1 && slot <= click_slots) {
        auto& entry = book.slots[slot - 1];
        if (entry.occupied && entry.generation == report.command.token) {
          entry.occupied = false;
          book.pending.erase(slot);
        }
      }
      if (report.rejection.kind == route::Rejection::Kind::Dsp &&
          report.rejection.error == vorn_dsp::click::Error::MissedRenderDeadline)
        return std::nullopt;
      return "Native click render refused: " + rejection_name(report.rejection);
    case 3: return std::string("Native device click clock unexpectedly resumed.");
    case 5: ++book.acknowledged; return std::nullopt;
    case 7: {
      const std::uint32_t slot = report.id;
      if (slot < 1 || slot > click_slots) return std::nullopt;
      auto& entry = book.slots[slot - 1];
      if (!entry.occupied || entry.generation != report.token) return std::nullopt;
      entry.occupied = false;
      book.pending.erase(slot);
      ++book.retired;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

}  // namespace collect

namespace {

bool same_mixer(const vorn_core::mixer::MixerState& a, const vorn_core::mixer::MixerState& b) {
  return a.shape().count == b.shape().count && a.strips() == b.strips();
}

std::array<vorn_dsp::strip::Parameters, 7> first_seven(const ar::mixing::Strips& strips) {
  std::array<vorn_dsp::strip::Parameters, 7> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = strips.strips[i];
  return out;
}

}  // namespace

void Host::sent(const acks::Copy& copy) {
  // The renderer answers every command it takes, so more copies than both
  // rings hold means answers were lost.
  if (!outstanding_.push(copy)) {
    VORN_INVARIANT(port_.shared()->fault() == ar::fault::full, "a command copy waits for every command in flight");
    outstanding_.pop();
    (void)outstanding_.push(copy);
  }
}

void Host::record_command(const acks::Copy* copy, const ar::Ack& ack) {
  // A full bounded log only counts: the record is not built for nothing.
  if (!commands_.keeps(interactive_)) {
    ++commands_.total;
    return;
  }
  command(copy ? acks::record(*copy, ack) : json::Value{{"intent", nullptr}});
}

Result<> Host::collect() {
  // 1. Click reports: the last text of the ring is the one reported.
  std::optional<std::string> click_text;
  while (auto ack = click_.acks.pop()) {
    if (auto text = collect::click_report(click_host_.book, *ack)) click_text = std::move(text);
  }
  if (click_text) return std::unexpected(std::move(*click_text));

  // 2. Retired renderer objects are freed here, on this thread.
  (void)port_.collect_retired_plans();

  // 3. Acknowledgements.
  while (auto ack = port_.acks().pop()) {
    if (auto handled = acknowledge(*ack); !handled) return handled;
  }

  // 4. Rendered blocks.
  const bool metering = port_.shared()->metering.load(std::memory_order_acquire);
  while (const ar::Pcm* pcm = port_.capture().front()) {
    // A block the capture refuses fails the tick and never reaches the tap;
    // it is dropped all the same, so the next tick goes on with the next one.
    if (devices_.capture) {
      if (auto taken = capture::take_block(*devices_.capture, audio_send(), *pcm); !taken) {
        port_.capture().drop_front();
        devices_.capture_refused = true;
        return taken;
      }
    }
    if (metering && pcm->tag != ar::Pcm::no_meters && pcm->meters.frame > last_meter_frame_)
      meter_ = collect::MeterReading{pcm->meters, pcm->meters.frame, pcm->tag};
    port_.capture().drop_front();
  }

  // 5. The piano host's service pass, which also takes every returned
  // sample, the library's among them.
  if (auto served = collect_piano(); !served) return served;

  // 6. Piano samples to retire, newest first; a refusal waits for the next tick.
  flush_library_retirements();
  return {};
}

Result<> Host::acknowledge(const ar::Ack& ack) {
  if (acks::counted(ack)) {
    ++commands_acknowledged_;
    // The matched copy is read in place and leaves the queue once handled;
    // whatever the handling sends meanwhile queues behind it.
    const acks::Copy* copy = nullptr;
    struct Taken {
      acks::Outstanding& queue;
      bool matched = false;
      ~Taken() {
        if (matched) queue.pop();
      }
    } taken{outstanding_};
    while (const acks::Copy* front = outstanding_.front()) {
      if (acks::matches(*front, ack)) {
        copy = front;
        taken.matched = true;
        break;
      }
      // Only answers lost to a full ring leave older copies unanswered.
      VORN_INVARIANT(port_.shared()->fault() == ar::fault::full,
                     "an acknowledgement answers the oldest command in flight");
      outstanding_.pop();
    }
    VORN_INVARIANT(copy || port_.shared()->fault() == ar::fault::full, "an acknowledgement has its command's copy");
    if (const auto* voice = std::get_if<ar::ack::Voice>(&ack)) {
      const auto* voice_copy = copy ? std::get_if<ar::voice::Command>(copy) : nullptr;
      if (voice_copy != nullptr && acks::unexpected(*voice_copy))
        return std::unexpected(std::string(acks::unexpected_effect));
      record_command(copy, ack);
      if (voice->applied == ar::Applied::Rejected) return std::unexpected(std::string(acks::voice_rejected));
      return {};
    }
    record_command(copy, ack);
    if (const auto* mixer = std::get_if<ar::ack::Mixer>(&ack)) {
      if (mixer->kind != ar::mixing::Kind::Strips) {
        if (mixer->applied == ar::Applied::Rejected) return std::unexpected(std::string(acks::mixer_rejected));
        return {};
      }
      std::optional<vorn_core::mixer::MixerState> back;
      if (!pending_strips_.empty()) {
        back = std::move(pending_strips_.front());
        pending_strips_.erase(pending_strips_.begin());
      }
      if (mixer->applied != ar::Applied::Rejected) return {};
      const auto* filed = copy ? std::get_if<acks::Mixer>(copy) : nullptr;
      if (filed != nullptr && filed->initial) {
        event(json::Value{{"kind", "mixer-strips"}, {"refused", "initial"}, {"then", "glide"}});
        if (const auto* strips = std::get_if<ar::mixing::Strips>(&filed->command)) last_strips_ = first_seven(*strips);
        strips_to_resend_ = back ? std::move(*back) : mixer_;
        return resend_strips();
      }
      // A later strips command still in flight was built on top of this one:
      // it inherits the state to return to, and only the last refusal rolls
      // the mixer back, so host and renderer never disagree.
      if (!pending_strips_.empty()) {
        if (back) pending_strips_.front() = std::move(*back);
        return {};
      }
      if (back && !same_mixer(*back, mixer_)) {
        mixer_ = std::move(*back);
        if (settings_revision_ == std::numeric_limits<std::uint64_t>::max())
          return std::unexpected(std::string(acks::revision_exhausted));
        ++settings_revision_;
      }
      event(json::Value{{"kind", "mixer-strips"}, {"refused", "values"}, {"then", "kept"}});
      sound_notice_ = acks::mixer_kept;
      ++sound_notices_;
      return {};
    }
    if (const auto* organ = std::get_if<ar::ack::Organ>(&ack)) {
      if (organ->applied == ar::Applied::Rejected) return std::unexpected(std::string(acks::organ_rejected));
      return {};
    }
    // A piano sample the renderer retired while a library version still
    // lists it is on its way back: that version lost a recording.
    if (const auto* sample = std::get_if<ar::ack::Sample>(&ack);
        sample != nullptr && sample->operation == ar::SampleOperation::Retire && sample->applied == ar::Applied::Ok) {
      const library_host::SampleToken token{sample->generation, sample->slot};
      auto& returning = library_.returning;
      if (library_.used(token) && std::find(returning.begin(), returning.end(), token) == returning.end())
        returning.push_back(token);
    }
    return {};
  }
  if (const auto* ended = std::get_if<ar::ack::Ended>(&ack)) {
    // The voice's source ended, then its slot came back.
    if (ended->slot >= 1 && ended->slot <= session_voices) {
      const auto& ticket = session_->ticket(ended->slot);
      if (ticket.state == vorn_audio_control::session::Ticket::State::Committed &&
          ticket.generation == ended->owner) {
        const std::uint32_t voice = ticket.voice_id;
        event(json::Value{{"kind", "source-ended"},
                          {"voice", voice},
                          {"slot", ended->slot},
                          {"generation", ended->owner},
                          {"audioFrame", ended->frame}});
        if (auto r = voice_command(voice, vorn_audio_control::session::VoiceRequest::timer_due()); !r) return r;
        const auto& lease = session_->lease(ended->slot);
        const auto& after = session_->ticket(ended->slot);
        if (lease.held && lease.generation == ended->owner &&
            after.state == vorn_audio_control::session::Ticket::State::Committed && after.generation == ended->owner)
          session_->renderer_retired(ended->slot, ended->owner);
        auto& key = organ_keys_.entry(ended->slot);
        if (key.held && key.slot == ended->slot && key.token == ended->owner) key = {};
      }
    }
    return {};
  }
  if (const auto* plan = std::get_if<ar::ack::Plan>(&ack)) {
    plan_acknowledged(plan->key.slot, plan->key.id, plan->status, plan->frame);
    return {};
  }
  // A voice that began to sound is neither counted nor recorded.
  return {};
}

}  // namespace vorn_native_audio::control
