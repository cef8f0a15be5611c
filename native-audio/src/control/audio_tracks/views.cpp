// What the page and the exporter see of the audio tracks: a self-contained
// copy taken on the control thread, and each take's waveform summary.
#include <algorithm>
#include <cmath>

#include "audio-render/src/mixer/setup.h"
#include "native-audio/src/control/audio_tracks/audio_tracks.h"

namespace vorn_native_audio::control::audio_tracks {

namespace {

// The first frame of bin `b`: the least i with floor(i / per_bin) >= b,
// found from b × per_bin and settled against the division itself, so that
// every frame lands in the bin the division gives it.
std::size_t first_of(std::size_t b, double per_bin, std::size_t frames) {
  const auto bin_of = [&](std::size_t i) { return static_cast<std::size_t>(std::floor(static_cast<double>(i) / per_bin)); };
  auto i = static_cast<std::size_t>(std::ceil(static_cast<double>(b) * per_bin));
  while (i > 0 && bin_of(i - 1) >= b) --i;
  while (i < frames && bin_of(i) < b) ++i;
  return std::min(i, frames);
}

// Lowest and highest frame value over frames [first, last), from the
// values already in `lo` and `hi`. Eight lanes apart keep the compares
// independent; NaN fails both compares, so it never enters a lane and the
// lanes merge in any order to what one pass would give.
template <std::size_t C>
void fold(const float* x, std::size_t first, std::size_t last, float& lo, float& hi) {
  constexpr std::size_t lanes = 8;
  float l[lanes];
  float h[lanes];
  for (std::size_t k = 0; k < lanes; ++k) {
    l[k] = lo;
    h[k] = hi;
  }
  std::size_t i = first;
  for (; i + lanes <= last; i += lanes) {
    for (std::size_t k = 0; k < lanes; ++k) {
      const float* f = x + (i + k) * C;
      float v = f[0];
      if constexpr (C == 2) v = (f[0] + f[1]) * 0.5f;  // ÷ 2 exactly
      l[k] = v < l[k] ? v : l[k];
      h[k] = v > h[k] ? v : h[k];
    }
  }
  for (; i < last; ++i) {
    const float* f = x + i * C;
    float v = f[0];
    if constexpr (C == 2) v = (f[0] + f[1]) * 0.5f;
    l[0] = v < l[0] ? v : l[0];
    h[0] = v > h[0] ? v : h[0];
  }
  for (std::size_t k = 0; k < lanes; ++k) {
    lo = l[k] < lo ? l[k] : lo;
    hi = h[k] > hi ? h[k] : hi;
  }
}

void fold_any(const float* x, std::size_t c, std::size_t first, std::size_t last, float& lo, float& hi) {
  const float scale = static_cast<float>(c);
  for (std::size_t i = first; i < last; ++i) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < c; ++k) sum += x[i * c + k];
    const float v = sum / scale;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
}

}  // namespace

Peaks peaks(std::span<const float> samples, std::uint16_t channels, std::uint32_t rate) {
  const std::size_t c = channels == 0 ? 1 : channels;
  const std::size_t frames = samples.size() / c;
  // Fractional on purpose: at 44.1 kHz a bin is 220.5 frames, so there are
  // exactly 200 bins a second at every rate.
  const double per_bin = std::max(static_cast<double>(rate) / 200.0, 1.0);
  const auto bins = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) / per_bin));
  std::vector<float> lo(bins, 0.0f);
  std::vector<float> hi(bins, 0.0f);
  std::size_t first = 0;
  for (std::size_t b = 0; b < bins; ++b) {
    // The last bin takes every frame left, as min(floor(i / f), bins - 1) does.
    const std::size_t last = b + 1 == bins ? frames : first_of(b + 1, per_bin, frames);
    if (c == 1) {
      fold<1>(samples.data(), first, last, lo[b], hi[b]);
    } else if (c == 2) {
      fold<2>(samples.data(), first, last, lo[b], hi[b]);
    } else {
      fold_any(samples.data(), c, first, last, lo[b], hi[b]);
    }
    first = last;
  }
  Peaks out;
  out.min = std::make_shared<const std::vector<float>>(std::move(lo));
  out.max = std::make_shared<const std::vector<float>>(std::move(hi));
  out.bins_per_second = static_cast<double>(rate) / per_bin;
  out.seconds = static_cast<double>(frames) / static_cast<double>(rate);
  return out;
}

std::optional<Peaks> AudioTracks::peaks(const std::string& id) const {
  const auto it = takes_.find(id);
  if (it == takes_.end()) return std::nullopt;
  return it->second.peaks;
}

AudioTracksSnapshot AudioTracks::snapshot() const {
  AudioTracksSnapshot s;
  const std::optional<audio_input::clock::Anchor> anchor = anchor_->read();
  const std::optional<audio_input::clock::Stamp> stamp = input_->stamp.read();
  const bool open = input_open();
  if (anchor && stamp && open && stamp->sample_rate != 0) {
    const std::uint64_t later = stamp->mono_ns > anchor->mono_ns ? stamp->mono_ns - anchor->mono_ns : 0;
    std::uint64_t t = 0;
    if (__builtin_add_overflow(anchor->callback_ns, later, &t)) t = std::numeric_limits<std::uint64_t>::max();
    const double captured = static_cast<double>(stamp->frames) / static_cast<double>(stamp->sample_rate) * 1e9 +
                            static_cast<double>(stamp->capture_ns);
    s.input_ms = std::max((static_cast<double>(t) - captured) / 1e6, 0.0);
  }
  if (anchor) {
    s.output_ms = static_cast<double>(anchor->playback_ns > anchor->callback_ns
                                          ? anchor->playback_ns - anchor->callback_ns
                                          : 0) /
                  1e6;
  }
  if (open) {
    s.levels = levels_;
    s.holds = holds_;
    const std::uint32_t channels = input_->channels.load(std::memory_order_relaxed);
    std::uint32_t first = input_->channel.load(std::memory_order_relaxed);
    if (first >= channels) first = 0;
    s.pair = std::pair{first, first + 1 < channels ? first + 1 : first};
  }
  s.devices = devices_;
  for (const auto& [id, take] : takes_) {
    const double rate = take.sample_rate == 0 ? 1.0 : static_cast<double>(take.sample_rate);
    s.takes.push_back(TakeView{id, take.error, static_cast<double>(take.frames) / rate, take.peaks_revision,
                               take.sample_rate, take.channels, take.resident(), take.truncated,
                               std::holds_alternative<residency::OverBudget>(take.residency), take.state});
  }
  for (const RecoveredTake& r : recovered_) {
    if (r.settled) s.recovered.push_back(r);
  }
  s.device = device_;
  s.input_name = input_name_;
  s.error = input_error_;
  switch (notice_.kind) {
    case Notice::Kind::None: break;
    case Notice::Kind::Refused:
    case Notice::Kind::Message: s.notice = notice_.text; break;
    case Notice::Kind::Silent: s.notice = std::string(silent_text); break;
  }
  if (recording_) {
    s.recording = recording_->take;
  } else if (!finishing_.empty()) {
    s.recording = finishing_.back().take;
  }
  s.attitudes = attitude_names_;
  s.environments = environment_names_;
  s.input_rate = input_rate_;
  if (const auto* v = std::get_if<Virtual>(&stream_)) {
    // Through the anchor the input's first pull read, so the frame stays put
    // while later buffers' anchors jitter about the same line.
    if (const auto began = v->began()) {
      const double rate = static_cast<double>(std::max<std::uint32_t>(sample_rate_, 1));
      const double at = std::round(static_cast<double>(began->anchor.frame) +
                                   (static_cast<double>(began->origin_ns) - static_cast<double>(began->anchor.playback_ns)) *
                                       rate / 1e9);
      if (at >= 0.0 && at < 1.8e19) s.input_start_frame = static_cast<std::uint64_t>(at);
    }
  }
  s.inputs = inputs_;
  s.xruns = input_->overruns.load(std::memory_order_relaxed);
  s.dropped_frames = input_->dropped_frames.load(std::memory_order_relaxed);
  s.overs = input_->clip_count.load(std::memory_order_relaxed);
  std::uint64_t latency = output_latency_ ? output_latency_() : 0;
  if (latency == 0) latency = vorn_audio_render::mixer::monitor_latency_frames(sample_rate_);
  s.mixer_ms = static_cast<double>(latency) / static_cast<double>(std::max<std::uint32_t>(sample_rate_, 1)) * 1000.0;
  s.trim_ms = trim_ms_;
  for (std::size_t i = 0; i < audio_input::clips::slot_count; ++i) {
    const audio_input::clips::Slot& slot = clips_.slot(i);
    if (const auto* in = std::get_if<audio_input::clips::slot::Installed>(&slot)) s.loaded_bytes += in->bytes;
    if (const auto* r = std::get_if<audio_input::clips::slot::Releasing>(&slot)) s.loaded_bytes += r->bytes;
  }
  s.budget_bytes = clips_.budget();
  s.revision = revision_;
  s.input_channels = input_channels_;
  s.buffer = buffer_;
  s.audio = audio_;
  s.clipped = clipped_;
  s.input_clipped = input_clipped_;
  s.input_on = input_on_;
  s.open = open;
  s.virtual_input = virtual_input_;
  return s;
}

}  // namespace vorn_native_audio::control::audio_tracks
