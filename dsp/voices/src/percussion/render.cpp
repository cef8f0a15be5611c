// Frame rendering of drum hits: the pad voice of the percussion pool shaped
// by the hit's cut, choke, envelope and level.
#include <algorithm>
#include <array>

#include "base/src/frame_of.h"
#include "base/src/process_spec.h"
#include "dsp/voices/src/modal/modal_voice.h"

namespace vorn_dsp {

namespace {

// The recording a sample hit reads, found through the bank; none for a
// synthesized hit.
const sample::Pcm* hit_pcm(const PercussionPart& hit, const piano::resources::Bank* bank) noexcept {
  if (hit.drum_sample && bank != nullptr) {
    if (const auto* slot = bank->get_token(*hit.drum_sample); slot != nullptr && slot->sample) {
      return &slot->sample->pcm;
    }
  }
  return nullptr;
}

}  // namespace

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
  const vorn_base::Frame out = pad.render(hit_pcm(hit, bank));
  // The struck pad has finished (its length, silence, a choke or a cut): the
  // voice ends with this frame and gives its slot back.
  if (hit.struck && pad.ended()) state = VoiceState::Ended;
  const float e = envelope_sample(t);
  const float lvl = level.value_moving(frame, r);
  return vorn_base::Frame{out.left * lvl * e, out.right * lvl * e};
}

std::size_t ModalVoice::sample_percussion_block(percussion_voice::PercussionVoice& pad,
                                                const piano::resources::Bank* bank, std::uint64_t first,
                                                std::span<vorn_base::Frame> out, double r) noexcept {
  constexpr std::size_t most = vorn_base::ProcessSpec::engine_block;
  const std::size_t n = std::min(out.size(), most);
  if (state == VoiceState::Ended || !percussion || percussion->cancelled) return 0;
  PercussionPart& hit = *percussion;
  // The bank does not change while a block renders.
  const sample::Pcm* pcm = hit_pcm(hit, bank);
  const auto before_end = [&](std::size_t k) { return static_cast<double>(first + k) / r < end_time; };
  std::size_t k = 0;
  while (k < n && first + k < onset_frame && before_end(k)) out[k++] = vorn_base::Frame{};
  std::array<float, most> envelope;
  while (k < n && state != VoiceState::Ended) {
    const std::uint64_t frame = first + k;
    if (!before_end(k)) break;
    if (!hit.cut_done && frame >= modes[0].end_frame) {
      hit.cut_done = true;
      pad.clear();
    }
    if (!hit.choke_done && frame >= hit.choke_frame) {
      hit.choke_done = true;
      if (!pad.ended()) pad.choke();
    }
    // A run up to the next frame at which the frame path's checks can act:
    // the end time (which only falls once), the cut and the choke.
    std::uint64_t stop = first + n;
    if (!hit.cut_done) stop = std::min(stop, std::max(modes[0].end_frame, frame + 1));
    if (!hit.choke_done) stop = std::min(stop, std::max(hit.choke_frame, frame + 1));
    auto m = static_cast<std::size_t>(stop - frame);
    if (!before_end(k + m - 1)) {
      std::size_t lo = k;  // sounds
      std::size_t hi = k + m - 1;  // does not
      while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (before_end(mid) ? lo : hi) = mid;
      }
      m = hi - k;
    }
    const std::span<vorn_base::Frame> run = out.subspan(k, m);
    const std::size_t rendered = pad.render_run(pcm, run, hit.struck);
    if (hit.struck && pad.ended()) state = VoiceState::Ended;
    const std::span<float> e(envelope.data(), rendered);
    envelope_frames(frame, r, e);
    if (!level.moving && !level.pending) {
      const float lvl = level.value_moving(frame + rendered - 1, r);
      for (std::size_t j = 0; j < rendered; ++j) run[j] = {run[j].left * lvl * e[j], run[j].right * lvl * e[j]};
    } else {
      for (std::size_t j = 0; j < rendered; ++j) {
        const float lvl = level.value_moving(frame + j, r);
        run[j] = {run[j].left * lvl * e[j], run[j].right * lvl * e[j]};
      }
    }
    k += rendered;
  }
  return k;
}

}  // namespace vorn_dsp
