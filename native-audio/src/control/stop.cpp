// The end of the host's musical life: `stop`, the drain checks that tell a
// session when nothing it asked of the renderer is still out, the recovery
// after the device and its renderer are gone, and the counts the session
// report carries.
//
// The audio-track, drum-pad and track-sound hosts take their own part
// in each of these once they are hosted here; until then each has nothing to
// stop, nothing outstanding and nothing to give back, and the steps that
// belong to them are marked where they go.
#include <algorithm>
#include <utility>
#include <vector>

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace json = vorn_base::json;

namespace {

// Keeps the first refusal of a run of steps that all run.
struct FirstRefusal {
  Result<> result;
  void note(Result<> step) {
    if (result && !step) result = std::move(step);
  }
};

}  // namespace

Result<> Host::stop(const char* reason) {
  disable_audio_tap();
  port_.shared()->metering.exchange(false, std::memory_order_acq_rel);
  meter_.reset();
  if (stopped()) return {};

  FirstRefusal first;
  // The live sound reaches the document while the loop is still open.
  first.note(sound_document_now());
  if (loop_ && !loop_stopped_) {
    loop_stopped_ = true;
    // The stop's refusal comes before the final operation's; both responses go unread.
    FirstRefusal looper;
    looper.note(vorn_base::without_value(loop_command(vorn_core::looper::Command::Stop{})));
    looper.note(vorn_base::without_value(run_loop(vorn_core::looper::Command::Dispose{})));
    if (!looper.result) first.result = std::move(looper.result);
  }
  // The audio tracks finish their takes, stop their clips and close the input.
  if (audio_tracks_) audio_tracks_->stop_all();
  first.note(vorn_base::without_value(click_command(vorn_core::click_controller::command::Set{false})));
  instruments_.selection.dispose();

  stop_reason_ = reason;

  // A score that already finished has nothing left to stop, and keeps showing so.
  if (demo_.state() != vorn_core::demo::State::Finished) first.note(sequence(vorn_core::demo::Halt{}));
  first.note(cancel_source("demo", now()));
  first.note(bus_command(vorn_core::note_bus::ReleaseAll{false}));
  bus_.note_bus->unsubscribe(1);

  // A score that ended by itself lets its notes ring out.
  if (std::string_view(reason) != "finished") {
    std::vector<std::uint32_t> live;
    for (std::uint32_t id = 1; id <= session_->last_voice_id() && live.size() < session_->live_voices(); ++id) {
      if (session_->get(id)) live.push_back(id);
    }
    for (const std::uint32_t id : live) first.note(voice_command(id, vorn_audio_control::session::VoiceRequest::stop()));
  }

  // Every library version goes back; its piano samples follow newest first,
  // and a full port keeps the rest queued.
  close_library();
  close_drum_samples();
  first.note(close_piano());
  first.note(collect_piano());
  return first.result;
}

json::Value Host::cleanup() {
  const auto& shared = *port_.shared();
  std::uint64_t organ_keys = 0;
  for (std::uint32_t slot = 1; slot <= session_voices; ++slot) organ_keys += organ_keys_.entry(slot).held ? 1 : 0;
  json::Value visual = nullptr;
  if (visuals_) {
    json::Value undelivered = nullptr;
    if (const auto& e = visuals_->undelivered()) {
      undelivered = json::Value{{"sequence", e->sequence},
                                {"audioFrame", e->frame},
                                {"controlSeconds", e->time},
                                {"kind", std::string(name(e->kind))}};
    }
    visual = json::Value{{"published", visuals_->published()},
                         {"dropped", visuals_->dropped()},
                         {"resetPending", visuals_->reset_pending()},
                         {"fault", visuals_->fault() ? json::Value(std::string(*visuals_->fault())) : json::Value()},
                         {"resolvedLights", visuals_->lights().size()},
                         {"undelivered", std::move(undelivered)}};
  }
  json::Value piano = piano_report();
  return json::Value{{"queued", transport_.size()},
                     {"callbacks", scheduled_.size()},
                     {"timers", timers_.entries().size()},
                     {"heldVoices", bus_.note_bus->held_voices()},
                     {"logicalVoices", session_->live_voices()},
                     {"releasingVoices", bus_.released_voices.size()},
                     {"organKeys", organ_keys},
                     {"lights", bus_.lit_pitches.size()},
                     {"leases", session_->held_leases()},
                     {"renderVoices", shared.active_voices.load(std::memory_order_acquire)},
                     {"refusedVoiceStarts", bus_.refused_voice_starts},
                     {"stoppedReleaseTails", bus_.stopped_release_tails},
                     {"rendererAlive", shared.alive.load(std::memory_order_acquire)},
                     {"mixerTailFrames", shared.tail_frames.load(std::memory_order_acquire)},
                     {"allocatedVoices", session_->allocated_voices()},
                     {"logicalEnded", session_->logical_ended()},
                     {"renderRetired", session_->render_retired()},
                     {"forcedLeaseTeardown", session_->forced_lease_teardown()},
                     {"commandsSent", commands_sent_},
                     {"commandsAcknowledged", commands_acknowledged_},
                     {"metersRequested", shared.metering.load(std::memory_order_acquire)},
                     {"click", click_host_.cleanup()},
                     {"piano", piano},
                     {"visualEvents", std::move(visual)}};
}

bool Host::drained_but_tails() noexcept {
  if (!stopped()) return false;
  if (!transport_.empty() || !scheduled_.empty() || !timers_.empty() || !bus_.held_voice_timers.empty() ||
      bus_.note_bus->held_voices() != 0)
    return false;
  if (session_->live_voices() != 0 || !bus_.released_voices.empty()) return false;
  for (std::uint32_t slot = 1; slot <= session_voices; ++slot) {
    if (organ_keys_.entry(slot).held) return false;
  }
  if (!bus_.lit_pitches.empty()) return false;
  for (std::uint32_t slot = 1; slot <= session_voices; ++slot) {
    if (session_->lease(slot).held ||
        session_->ticket(slot).state != vorn_audio_control::session::Ticket::State::Free) {
      return false;
    }
  }
  const auto& shared = *port_.shared();
  if (commands_sent_ != commands_acknowledged_ || shared.active_voices.load(std::memory_order_acquire) != 0) {
    return false;
  }
  if (!click_host_.drained() || !piano_drained() || port_.commands().piano_sample_credits() != 0) return false;
  return shared.draining.load(std::memory_order_acquire) == 0;
}

bool Host::drained() noexcept {
  return drained_but_tails() && port_.shared()->tail_frames.load(std::memory_order_acquire) == 0;
}

Result<> Host::after_device_drop() {
  const auto& shared = *port_.shared();
  if (shared.alive.load(std::memory_order_acquire))
    return std::unexpected(std::string("Device retained its renderer after drop."));
  if (drained()) return {};
  // The renderer's samples went with it.
  drop_library();
  forget_drum_samples();
  drop_piano_after_device();
  session_->after_renderer_drop();
  bus_.released_voices.clear();
  click_host_.after_device_drop();
  for (std::uint32_t slot = 1; slot <= session_voices; ++slot) organ_keys_.entry(slot) = {};
  timers_ = {};
  bus_.voice_timers.clear();
  bus_.held_voice_timers.clear();
  scheduled_.clear();
  bus_.lit_pitches.clear();
  transport_ = vorn_core::transport::TransportQueue();
  bus_.note_bus = std::make_unique<vorn_core::note_bus::NoteBus>(32);
  expression_.drop_notes();
  if (visuals_) visuals_->forget_sounding();
  return {};
}

json::Value Host::trace_stats() const {
  return json::Value{{"bounded", interactive_},
                     {"limit", interactive_ ? json::Value(trace_bound) : json::Value()},
                     {"eventRows", events_.total},
                     {"retainedEvents", events_.rows.size()},
                     {"commandRows", commands_.total},
                     {"retainedCommands", commands_.rows.size()}};
}

}  // namespace vorn_native_audio::control
