// Rendering a prepared bounce: the pre-roll, the song started a little after
// the frames already pulled, chunk after chunk into the sink, and after a
// whole song the release tail, held until it has been quiet for half a
// second or has run ten seconds (then faded to silence).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <utility>

#include "audio-render/src/renderer/shared.h"
#include "native-audio/src/bounce/bounce.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/render/renderer.h"

namespace vorn_native_audio::bounce {

namespace lp = vorn_core::looper;
using vorn_base::Frame;
using vorn_base::Result;

namespace {

// How far ahead of the frames already pulled the song starts: 576 frames at 48,000 Hz.
constexpr double start_lead_seconds = 0.012;
// Added to every device timestamp, so the first block pulled is stamped five seconds and not zero.
constexpr std::uint64_t device_offset_ns = 5'000'000'000;
// About -70 dB relative to full scale. A tail frame counts as loud when either channel exceeds it.
constexpr float silence = 0.00031622776f;
constexpr double progress_step = 0.01;

// Rounded to the nearest whole number, halves away from zero, as unsigned
// 64-bit with saturation.
std::uint64_t rounded(double v) noexcept {
  const double r = std::round(v);
  // Negated so that NaN lands here as well as zero and negative values.
  if (!(r > 0.0)) return 0;
  // The literal becomes 2^64 as a double. Converting a value that large to 64 bits is undefined,
  // so it saturates first.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::uint64_t floored(double v) noexcept {
  const double r = std::floor(v);
  if (!(r > 0.0)) return 0;
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// Starts from the peak passed in, so feeding each result into the next call gives the maximum over
// all chunks.
float loudest(std::span<const Frame> frames, float peak) noexcept {
  for (const Frame& f : frames) {
    // A NaN sample never raises the peak: the comparison is false for it.
    if (std::abs(f.left) > peak) peak = std::abs(f.left);
    if (std::abs(f.right) > peak) peak = std::abs(f.right);
  }
  return peak;
}

// Reports a fraction when it rose by a step, or first reached 1.
struct Reporter {
  const Progress& progress;
  double last = -1.0;
  void operator()(double fraction) {
    // Starting `last` at -1 lets a first report of 0 through. After 0.50, a 0.505 is withheld;
    // after 0.995, a 1.0 still passes although it rose by less than a step.
    if (fraction - last >= progress_step || (fraction >= 1.0 && last < 1.0)) {
      last = fraction;
      if (progress) progress(fraction);
    }
  }
};

}  // namespace

float Bounce::take_renderer_peak() noexcept {
  // Reads and resets in one atomic step, so a reading covers just the time since the previous
  // call. Zero bits are 0.0f. Both render loops call it once beforehand to throw away what the
  // pre-roll left.
  const std::uint32_t bits = renderer_->shared().peak_reduction.exchange(0, std::memory_order_acq_rel);
  return std::bit_cast<float>(bits);
}

Result<std::pair<std::uint64_t, std::uint64_t>> Bounce::play() {
  if (auto done = host_->loop_command(lp::Command::Play{}); !done) return std::unexpected(std::move(done).error());
  const double rate = sample_rate_;
  // The phase and snapshot tested below are read only after this pump, which runs the host at the
  // time of the frames pulled so far.
  if (auto done = host_->pump(static_cast<double>(pulled_) / rate); !done)
    return std::unexpected(std::move(done).error());
  if (!host_->loop() || !host_->loop()->snapshot) return std::unexpected(std::string(no_arrangement_text));
  if (host_->looper_phase() != lp::Phase::Playing) return std::unexpected(std::string(not_playing_text));
  const std::uint64_t start = rounded((static_cast<double>(pulled_) / rate + start_lead_seconds) * rate);
  // Frame numbers count from the start of the capture, pre-roll included. `base` is where beat 0
  // comes out, later than `start` by the renderer's latency.
  const std::uint64_t base = renderer_->shared().monitor_latency.load(std::memory_order_acquire) + start;
  const double frames_per_beat = 60.0 / bpm_ * rate;
  // At 120 bpm and 48,000 Hz a beat is 24,000 frames, so a range from beat 4 with an end at beat 8
  // gives `base` + 96,000 and `base` + 192,000.
  const std::uint64_t first = base + (range_start_ ? rounded(*range_start_ * frames_per_beat) : 0);
  const std::uint64_t end = base + rounded(end_beat_ * frames_per_beat);
  if (capture_) {
    capture_->started = true;
    capture_->start = start;
  }
  return std::pair{first, end};
}

Result<std::vector<Frame>> Bounce::pull(std::uint64_t frames) {
  if (stop_asked()) return std::unexpected(std::string(stopped_text));
  // Rounds up to whole 256-frame blocks: 1,000 becomes 1,024. A caller can therefore get more
  // frames than it asked for and must advance by the size returned.
  const std::uint64_t n = (frames + 255) / 256 * 256;
  // Two interleaved floats per frame. The buffer only grows, so equal chunks reuse it.
  if (scratch_.size() < 2 * n) scratch_.resize(2 * n, 0.0f);
  const double rate = sample_rate_;
  // One engine block per device call: the host starts a voice no sooner
  // than a device buffer ahead of the audio clock, and a 512-frame buffer
  // would push the song's first notes and hits 256 frames past their beat.
  for (std::uint64_t done = 0; done < n; done += 256) {
    // Worked out from the total each time, not summed block by block: 256 frames at 48,000 Hz last
    // 5,333,333.3 ns, and adding a rounded step would drift.
    const std::uint64_t at = rounded(static_cast<double>(pulled_) * 1e9 / rate) + device_offset_ns;
    renderer_->output_to_device_at(std::span(scratch_.data() + 2 * done, 2 * 256), 2, render::Timing{at, at});
    pulled_ += 256;
  }
  if (auto done = check_fault(); !done) return std::unexpected(std::move(done).error());
  if (auto done = host_->pump(static_cast<double>(pulled_) / rate); !done)
    return std::unexpected(std::move(done).error());
  // Checked again because the pump may itself bring a fault to light.
  if (auto done = check_fault(); !done) return std::unexpected(std::move(done).error());
  if (capture_) {
    while (auto event = capture_->receiver.try_recv()) capture_->take(*event);
  }
  return host_->capture().take_frames();
}

Result<void> Bounce::pre_roll() {
  const std::uint64_t pre = pre_roll_frames(sample_rate_);
  const std::uint64_t chunk = chunk_frames(sample_rate_);
  while (pulled_ < pre) {
    // The returned frames are dropped on purpose. They still advance the capture's numbering,
    // which the render loops read afterwards.
    if (auto done = pull(std::min(pre - pulled_, chunk)); !done) return std::unexpected(std::move(done).error());
  }
  return {};
}

Result<Rendered> Bounce::render(Bounce bounce, const Sink& sink, const Progress& progress) {
  std::vector<float> peaks;
  return bounce.render_in_place(sink, progress, peaks);
}

Result<Rendered> Bounce::render_in_place(const Sink& sink, const Progress& progress, std::vector<float>& peaks) {
  peaks.clear();
  if (auto done = pre_roll(); !done) return std::unexpected(std::move(done).error());
  auto played = play();
  if (!played) return std::unexpected(std::move(played).error());
  const auto [first, end] = *played;
  const double rate = sample_rate_;
  const std::uint64_t tail_limit = end + floored(tail_seconds_ * rate);
  const std::uint64_t hold = floored(0.5 * rate);
  const std::uint64_t chunk = chunk_frames(sample_rate_);
  // Starting at the song's end makes the half second of quiet count from there, even when the tail
  // is silent from its first frame.
  std::uint64_t last_loud = end;
  std::size_t kept = 0;
  Reporter report{progress};
  (void)take_renderer_peak();

  const double fade = 0.005 * rate;
  // A range that begins at beat 0 gets no fade-in, so its first attack stays whole; its end still
  // fades.
  const bool from_start = range_start_ && *range_start_ == 0.0;
  const auto gain = [&](std::uint64_t f) -> float {
    // Valid only for frames before `end`; at `end` or later the unsigned subtraction would wrap.
    const double to_end = static_cast<double>(end - 1 - f);
    const double d = from_start ? to_end : std::min(static_cast<double>(f - first), to_end);
    // A raised cosine over 5 ms. At 48,000 Hz `fade` is 240 frames: distance 0 gives 0, 120 gives
    // 0.5, and from 240 on the gain is 1.
    if (fade > d) return static_cast<float>(0.5 - 0.5 * std::cos(d * std::numbers::pi / fade));
    return 1.0f;
  };

  Rendered out;
  out.sample_rate = sample_rate_;
  std::vector<Frame> song_part, tail;
  song_part.reserve(chunk);
  // Read after the pre-roll, so it is the number of the first frame the next pull returns, in the
  // same count as `first` and `end`.
  std::uint64_t index = host_->capture().next_frame();
  std::uint64_t pos = index;
  const double progress_base = range_start_ ? 0.0 : static_cast<double>(first);
  const double total = static_cast<double>(end) - progress_base > 0.0 ? static_cast<double>(end) - progress_base : 1.0;
  for (;;) {
    auto frames = pull(chunk);
    if (!frames) return std::unexpected(std::move(frames).error());
    pos = index + frames->size();
    const float reading = take_renderer_peak();
    // Readings from pulls that end before the song begins are left out.
    if (pos > first) peaks.push_back(reading);
    song_part.clear();
    for (std::size_t i = 0; i < frames->size(); ++i) {
      const std::uint64_t f = index + i;
      if (f < first || f >= tail_limit) continue;
      Frame frame = (*frames)[i];
      if (f < end) {
        if (range_start_) {
          const float g = gain(f);
          frame = Frame{frame.left * g, frame.right * g};
        }
        song_part.push_back(frame);
      } else {
        tail.push_back(frame);
        if (std::max(std::abs(frame.left), std::abs(frame.right)) > silence) {
          last_loud = f + 1;
          // Length of the tail up to and including its last loud frame; the rest is cut if the
          // tail dies away.
          kept = tail.size();
        }
      }
    }
    if (!song_part.empty()) {
      out.peak = loudest(song_part, out.peak);
      if (auto sunk = sink(song_part); !sunk) return std::unexpected(std::move(sunk).error());
      out.frames += song_part.size();
    }
    report(std::min(1.0, std::max(0.0, static_cast<double>(pos) - progress_base) / total));
    index = pos;
    // While the song plays, `pos` is below `last_loud`, and the first test keeps the unsigned
    // difference from wrapping.
    const bool quiet_long_enough = pos >= last_loud && pos - last_loud >= hold;
    // Goes on below the tail limit while the song is unfinished or the quiet too short. With no
    // tail the limit equals `end`, so the loop stops there.
    if (!(pos < tail_limit && (pos < end || !quiet_long_enough))) break;
  }
  const bool still_sounding = !(pos >= last_loud && pos - last_loud >= hold);
  if (still_sounding) {
    const std::size_t n = std::min<std::size_t>(tail.size(), floored(0.05 * rate));
    for (std::size_t k = 1; k <= n; ++k) {
      // Fades the last 50 ms, or the whole tail if shorter. The last step, k = n, gives cos(pi) =
      // -1 and so exactly 0. An empty tail makes n 0 and skips the division.
      const float g = static_cast<float>((std::cos(static_cast<double>(k) * std::numbers::pi / static_cast<double>(n)) + 1.0) * 0.5);
      Frame& f = tail[tail.size() - n + (k - 1)];
      f = Frame{f.left * g, f.right * g};
    }
  } else {
    tail.resize(kept);
  }
  if (!tail.empty()) {
    out.peak = loudest(tail, out.peak);
    if (auto sunk = sink(tail); !sunk) return std::unexpected(std::move(sunk).error());
    out.frames += tail.size();
  }
  (void)host_->stop("bounce");
  // The song alone, whereas `frames` also counts the tail.
  out.song_frames = end - first;
  for (const float p : peaks)
    if (p > out.renderer_peak) out.renderer_peak = p;
  out.missing_takes = static_cast<std::uint32_t>(missing_.size());
  return out;
}

Result<Rendered> Bounce::render_exact(Bounce bounce, std::uint64_t count, const Sink& sink, const Progress& progress) {
  if (auto done = bounce.pre_roll(); !done) return std::unexpected(std::move(done).error());
  auto played = bounce.play();
  if (!played) return std::unexpected(std::move(played).error());
  const auto [first, end] = *played;
  // Set by `count` alone, not by the song's end, so the result may be shorter or longer than the
  // song. No fade is applied and no tail is trimmed.
  const std::uint64_t stop_frame = first + count;
  const std::uint64_t chunk = chunk_frames(bounce.sample_rate_);
  (void)bounce.take_renderer_peak();
  Rendered out;
  out.sample_rate = bounce.sample_rate_;
  Reporter report{progress};
  std::uint64_t index = bounce.host_->capture().next_frame();
  while (index < stop_frame) {
    auto frames = bounce.pull(chunk);
    if (!frames) return std::unexpected(std::move(frames).error());
    const float reading = bounce.take_renderer_peak();
    if (reading > out.renderer_peak) out.renderer_peak = reading;
    // Keeps the overlap of this pull with the wanted frames. With `index` 1,000, 1,024 frames
    // pulled and `first` 1,500, it passes on 1,500 to 2,024, from offset 500. A pull wholly before
    // `first` gives `to` <= `from` and is skipped.
    const std::uint64_t from = std::max(index, first);
    const std::uint64_t to = std::min(index + frames->size(), stop_frame);
    if (to > from) {
      const std::span<const Frame> part(frames->data() + (from - index), to - from);
      out.peak = loudest(part, out.peak);
      if (auto sunk = sink(part); !sunk) return std::unexpected(std::move(sunk).error());
      out.frames += part.size();
    }
    report(std::min(1.0, static_cast<double>(out.frames) / static_cast<double>(std::max<std::uint64_t>(count, 1))));
    index += frames->size();
  }
  (void)bounce.host_->stop("bounce");
  out.song_frames = end - first;
  out.missing_takes = static_cast<std::uint32_t>(bounce.missing_.size());
  return out;
}

}  // namespace vorn_native_audio::bounce
