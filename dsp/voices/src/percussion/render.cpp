// Frame rendering of drum hits: the pad voice of the percussion pool shaped
// by the hit's cut, choke, envelope and level.
#include "base/src/frame_of.h"
#include "dsp/voices/src/modal/modal_voice.h"

namespace vorn_dsp {

std::optional<vorn_base::Frame> ModalVoice::sample_percussion(percussion_voice::PercussionVoice& pad,
                                                    const piano::resources::Bank* bank, std::uint64_t frame,
                                                    double r) noexcept {
  if (state == VoiceState::Ended) return std::nullopt;
  const double t = static_cast<double>(frame) / r;
  if (t >= end_time || (percussion && percussion->cancelled)) {
    state = VoiceState::Ended;
    return std::nullopt;
  }
  if (frame < onset_frame) return vorn_base::Frame{};
  if (!percussion) return std::nullopt;
  PercussionPart& hit = *percussion;
  if (!hit.cut_done && frame >= modes[0].end_frame) {
    hit.cut_done = true;
    pad.clear();
  }
  if (!hit.choke_done && frame >= hit.choke_frame) {
    hit.choke_done = true;
    if (!pad.ended()) pad.choke();
  }
  const sample::Pcm* pcm = nullptr;
  if (hit.drum_sample && bank != nullptr) {
    if (const auto* slot = bank->get_token(*hit.drum_sample); slot != nullptr && slot->sample) {
      pcm = &slot->sample->pcm;
    }
  }
  const vorn_base::Frame out = pad.render(pcm);
  // The struck pad has finished (its length, silence, a choke or a cut): the
  // voice ends with this frame and gives its slot back.
  if (hit.struck && pad.ended()) state = VoiceState::Ended;
  const float e = envelope_sample(t);
  const float lvl = level.value_moving(frame, r);
  return vorn_base::Frame{out.left * lvl * e, out.right * lvl * e};
}

}  // namespace vorn_dsp
