// The loop's tempo lives in the host; the looper reads it through its Tempo
// effect. A change keeps a pending launch at the same musical distance.
#include <algorithm>
#include <cmath>
#include <string>

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

namespace lp = vorn_core::looper;

Result<> Host::set_loop_tempo(double bpm) {
  if (!std::isfinite(bpm) || bpm < 40.0 || bpm > 220.0) return std::unexpected(std::string("Invalid loop tempo."));
  if (!loop_) return std::unexpected(std::string("No native looper."));
  // The looper catches up to now at the old tempo first.
  if (loop_->publication && loop_->publication->phase >= lp::Phase::Playing) {
    VORN_TRY(caught_up, loop_command(lp::Command::Tick{}));
    (void)caught_up;
  }
  if (bpm != loop_->tempo) {
    const std::optional<double> launch = loop_->looper.pending_launch();
    std::optional<double> moved;
    if (launch) {
      // Measured from what is heard now: the output's latency and the
      // device's own delay stand between the audio clock and the ear.
      const double rate = static_cast<double>(std::max<std::uint32_t>(sample_rate_, 1));
      const double latency =
          static_cast<double>(port_.shared()->monitor_latency.load(std::memory_order_relaxed)) / rate;
      const double delay = loop_->output_delay();
      const double audible = now() - latency - delay;
      moved = audible + (*launch - audible) * loop_->tempo / bpm;
    }
    loop_->tempo = bpm;
    if (auto raised = raise_settings_revision(); !raised) return raised;
    if (moved) {
      const double earliest = now() + live_lead();
      const double at = std::isnan(*moved) || std::isnan(earliest) ? *moved : std::max(*moved, earliest);
      VORN_TRY(played, loop_command(lp::Command::PlayAt{at}));
      (void)played;
    }
  }
  return refresh_loop();
}

Result<> Host::change_loop_tempo(double bpm) {
  const double before = loop_ ? loop_->tempo : 0.0;
  const bool looper = loop_.has_value();
  if (auto set = set_loop_tempo(bpm); !set) return set;
  // Recorded audio keeps its own tempo: the change stands, with a word about it.
  if (looper && loop_ && before != bpm && audio_tracks_ && loop_->document && loop_->document->has_value()) {
    const auto& layers = (*loop_->document)->layers;
    if (std::any_of(layers.begin(), layers.end(), [](const auto& l) { return l.audio.has_value(); })) {
      audio_tracks_->refuse("Recorded audio keeps its own tempo, so it won't follow this change.");
    }
  }
  return {};
}

}  // namespace vorn_native_audio::control
