/*
 * Answers one poll of the preparation wait by walking the host's state in a fixed order: drum kit,
 * pad samples, track sounds, racks, the listed instruments, then the audio takes. The first item
 * still on its way ends the pass with false, and the first refusal met ends it with a sentence, so
 * a later refusal goes unreported until what comes before it has settled. Nothing is remembered
 * between calls.
 */
#include "native-audio/src/bounce/prepare.h"

#include <algorithm>
#include <variant>

#include "dsp/blocks/src/error.h"
#include "native-audio/src/bounce/takes.h"
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::bounce::prepare {

namespace custom = vorn_audio_render::custom;

vorn_base::Result<bool> ready(control::Host& host, const std::vector<std::string>& ids) {
  const auto& drums = host.drums();
  if (drums.kit_failure) return std::unexpected("The song's drum kit cannot play: " + drums.kit_failure->error);
  if (drums.kit) {
    const auto outcome = host.plan_outcome(*drums.kit);
    if (outcome) {
      if (const auto* refused = std::get_if<custom::Refused>(&*outcome))
        return std::unexpected("The song's drum kit cannot play: " + vorn_dsp::to_string(refused->error));
    }
    // Only `Refused` is final. No outcome yet, or one that is neither refused nor bound, means ask
    // again on the next poll.
    if (!outcome || !std::holds_alternative<custom::Bound>(*outcome)) return false;
  }
  // Pad samples: no import still running, and every sample the kit names
  // decoded and handed over, or failed (its pads then play the kit's own
  // sound).
  const auto& samples = host.drum_samples();
  if (!samples.imports.empty()) return false;
  if (const auto document = host.loop_document(); document && document->drums) {
    for (const auto& wanted : document->drums->samples) {
      const auto slot = samples.slots.find(wanted.hash);
      if (slot == samples.slots.end()) return false;
      if (std::holds_alternative<control::drum_samples::slot::Loading>(slot->second) ||
          std::holds_alternative<control::drum_samples::slot::Decoded>(slot->second))
        return false;
    }
  }
  VORN_TRY(settled, host.track_sounds_settled());
  if (!settled) return false;
  if (!host.racks_settled()) return false;
  for (const std::string& id : ids) {
    const auto outcome = host.plan_outcome(id);
    if (outcome) {
      if (const auto* refused = std::get_if<custom::Refused>(&*outcome))
        return std::unexpected("The song's instrument " + id + " cannot play: " + vorn_dsp::to_string(refused->error));
    }
    if (!outcome || !std::holds_alternative<custom::Bound>(*outcome)) return false;
  }
  const auto tracks = host.audio_tracks_snapshot();
  // Without a snapshot the takes are not examined at all, and the song counts as ready.
  if (!tracks) return true;
  using State = control::audio_tracks::Take::State;
  for (const std::string& id : takes::playing_takes(host.loop_document().get())) {
    const auto view = std::find_if(tracks->takes.begin(), tracks->takes.end(), [&](const auto& v) { return v.id == id; });
    if (view == tracks->takes.end()) return false;
    // A missing take counts as settled, so it cannot hold the bounce up. A `Ready` take that is
    // not loaded falls through to the budget test below.
    if (view->state == State::Missing || (view->state == State::Ready && view->loaded)) continue;
    if (view->over_budget) return std::unexpected(std::string(no_memory_text));
    return false;
  }
  return true;
}

}  // namespace vorn_native_audio::bounce::prepare
