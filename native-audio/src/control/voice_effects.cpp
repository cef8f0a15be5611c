/*
 * Carries out what a voice session asks of the host. Each effect enters answer, which queues a
 * renderer command, reads a clock or a gain, or edits organ keys and timers, and hands back a
 * reply. A voice timer can be known in three places: the host's timer set, the voice's own list
 * and the held timers. start_timer fills the first two, voice_timer may add the third, and
 * clear_timer and ended clean up all three.
 */
#include "native-audio/src/control/voice_effects.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace ar = vorn_audio_render;
namespace fx = vorn_audio_control::session::effect;
namespace reply = vorn_audio_control::session::reply;
namespace json = vorn_base::json;

// Scales to 1..127: 0.5 gives 63.5 and rounds to 64, while 0 is raised to 1, since MIDI reads a
// note-on with velocity 0 as a release.
std::uint8_t velocity_byte(double velocity) noexcept {
  const double scaled = std::round(velocity * 127.0);
  return static_cast<std::uint8_t>(std::clamp(scaled, 1.0, 127.0));
}

vorn_audio_control::session::VoiceReply VoiceEffects::answer(const vorn_audio_control::session::VoiceEffect& effect) {
  if (const auto* c = std::get_if<fx::Command>(&effect)) {
    const ar::voice::Command command = c->queued();
    // A full queue is reported before the count and the bookkeeping in sent, so both cover only
    // commands the queue accepted.
    if (!host_.port_.commands().push(command)) return reply::Full{};
    ++host_.commands_sent_;
    host_.sent(command);
    return reply::Done{};
  }
  if (std::holds_alternative<fx::Now>(effect)) return reply::Time{host_.now()};
  if (const auto* r = std::get_if<fx::OrganRelease>(&effect)) {
    auto& key = host_.organ_keys_.entry(r->slot);
    if (r->slot >= 1 && r->slot <= session_voices && key.held && key.slot == r->slot && key.token == r->generation)
      key.end = std::min(key.end, std::max(key.start, r->time));
    return reply::Done{};
  }
  if (const auto* s = std::get_if<fx::OrganStop>(&effect)) {
    if (s->slot >= 1 && s->slot <= session_voices) {
      auto& key = host_.organ_keys_.entry(s->slot);
      // Unlike a release, a stop is not held to the start: with start 2.0 and a stop at 1.5 the
      // end becomes 1.5.
      if (key.held && key.slot == s->slot && key.token == s->generation) key.end = std::min(key.end, s->time);
    }
    return reply::Done{};
  }
  if (const auto* g = std::get_if<fx::RhodesGain>(&effect)) return reply::Gain{rhodes_gain(g->slot, g->generation)};
  if (const auto* t = std::get_if<fx::StartTimer>(&effect)) {
    auto id = start_timer(t->voice_id, t->delay_ms);
    if (!id) return reply::Failed{std::move(id.error())};
    return reply::Timer{*id};
  }
  if (const auto* t = std::get_if<fx::ClearTimer>(&effect)) {
    clear_timer(t->id, t->voice_id);
    return reply::Done{};
  }
  if (const auto* f = std::get_if<fx::ForgetOrganKey>(&effect)) {
    if (f->slot >= 1 && f->slot <= session_voices) {
      auto& key = host_.organ_keys_.entry(f->slot);
      // Wipes the key only while it still belongs to this generation, so a newer note in the same
      // slot survives.
      if (key.held && key.slot == f->slot && key.token == f->generation) key = {};
    }
    return reply::Done{};
  }
  if (const auto* e = std::get_if<fx::Ended>(&effect)) {
    ended(e->voice_id);
    return reply::Done{};
  }
  if (const auto* c = std::get_if<fx::CancelPendingSources>(&effect)) {
    // During a service pass the voice's wait is already given up.
    if (auto* piano = host_.piano_.get()) {
      if (auto cancelled = piano->pending.cancel(piano->cache, c->voice_id); !cancelled)
        return reply::Failed{std::string(vorn_audio_assets::cache::name(cancelled.error()))};
    }
    return reply::Done{};
  }
  return reply::Done{};
}

// When the renderer has no value, the event logs 1.0 as "initial-value" but the reply stays empty,
// leaving the fallback to the caller.
std::optional<float> VoiceEffects::rhodes_gain(std::uint32_t slot, std::uint32_t generation) {
  const std::optional<float> level = host_.port_.shared()->rhodes_output_value(slot, generation);
  host_.event(json::Value{{"kind", "rhodes-gain-read"},
                          {"slot", slot},
                          {"generation", generation},
                          {"origin", level ? "renderer" : "initial-value"},
                          {"value", level ? static_cast<double>(*level) : 1.0}});
  return level;
}

vorn_base::Result<std::uint32_t> VoiceEffects::start_timer(std::uint32_t voice, double delay_ms) {
  const double delay = delay_ms / 1000.0;
  // The negated comparisons reject NaN along with negatives, and the sum is checked because two
  // finite times can still overflow to infinity.
  if (!std::isfinite(host_.control_seconds_) || !(host_.control_seconds_ >= 0) || !std::isfinite(delay) ||
      !(delay >= 0) || !std::isfinite(host_.control_seconds_ + delay))
    return std::unexpected(std::string(vorn_core::timers::text(vorn_core::timers::Error::InvalidTime)));
  VORN_TRY(id, host_.timer(timer::Voice{voice}, delay));
  // Listed under the voice so that ended can remove timers that have not fired.
  host_.bus_.voice_timers[voice].push_back(id);
  return id;
}

void VoiceEffects::clear_timer(std::uint32_t id, std::uint32_t voice) {
  host_.timers_.remove(id);
  // A held timer has already been popped from the timer set, so removing it there is not enough to
  // keep it from firing.
  std::erase_if(host_.bus_.held_voice_timers, [&](const bus_host::HeldTimer& t) { return t.id == id; });
  if (const auto found = host_.bus_.voice_timers.find(voice); found != host_.bus_.voice_timers.end()) {
    std::erase(found->second, id);
    if (found->second.empty()) host_.bus_.voice_timers.erase(found);
  }
}

// Drops what the host still keeps for a finished voice, so no leftover timer sends it a command.
void VoiceEffects::ended(std::uint32_t voice) {
  std::erase_if(host_.bus_.held_voice_timers, [&](const bus_host::HeldTimer& t) { return t.voice == voice; });
  if (const auto found = host_.bus_.voice_timers.find(voice); found != host_.bus_.voice_timers.end()) {
    for (const std::uint32_t id : found->second) host_.timers_.remove(id);
    host_.bus_.voice_timers.erase(found);
  }
  std::erase(host_.bus_.released_voices, voice);
}

// Stops the demo first and then the click, while the host itself keeps running. On a host that has
// already stopped it succeeds without doing anything; if the demo's stop fails, the click is left
// as it was.
Result<> Host::stop_playback() {
  if (!interactive_) return std::unexpected(std::string("Nonterminal playback Stop requires an interactive host."));
  if (stopped()) return {};
  if (auto r = sequence(vorn_core::demo::Stop{false}); !r) return r;
  VORN_TRY(stopped_click, click_command(vorn_core::click_controller::command::Stop{}));
  (void)stopped_click;
  return {};
}

}  // namespace vorn_native_audio::control
