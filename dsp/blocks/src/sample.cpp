#include "dsp/blocks/src/sample.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/src/frame_of.h"
#include "base/src/saturate.h"

namespace vorn_dsp::sample {

namespace {

using Two = double __attribute__((vector_size(16)));
using TwoFloats = float __attribute__((vector_size(8)));
using TwoInts = std::int32_t __attribute__((vector_size(8)));

constexpr double two_to_64 = 18446744073709551616.0;
// The smallest double that rounds to infinity in single precision (the
// largest float plus half its last place); below it the ratio stays finite.
constexpr double max_single_ratio = 0x1.ffffffp127;

bool rate_ok(double rate) noexcept { return std::isfinite(rate) && rate >= min_rate && rate <= max_rate; }

bool all_finite(std::span<const float> xs) noexcept {
  bool ok = true;
  for (float x : xs) ok &= std::isfinite(x);
  return ok;
}

double onset_of(double rate, std::span<const float> left, std::optional<std::span<const float>> right) noexcept {
  const std::size_t window = std::min(vorn_base::to_usize(std::floor(0.5 * rate)), left.size());
  auto level = [&](std::size_t i) noexcept {
    const float l = std::fabs(left[i]);
    return right ? std::max(l, std::fabs((*right)[i])) : l;
  };
  float peak = 0.0f;
  for (std::size_t i = 0; i < window; ++i) peak = std::max(peak, level(i));
  if (!(peak > 0.0f)) return 0.0;
  const float threshold = peak * 0.05f;
  for (std::size_t i = 0; i < window; ++i) {
    if (level(i) >= threshold) return static_cast<double>(i) / rate;
  }
  return 0.0;  // unreachable: the peak itself reaches the threshold
}

// Linear read at `position` (0 ≤ position < frames); past the last of several
// frames the slope of the last two carries on.
float read(std::span<const float> x, std::size_t i, double u) noexcept {
  const std::size_t n = x.size();
  const double xi = static_cast<double>(x[i]);
  if (i + 1 == n && i > 0) return static_cast<float>(xi + u * (xi - static_cast<double>(x[i - 1])));
  const double next = static_cast<double>(x[std::min(i + 1, n - 1)]);
  return static_cast<float>(next * u + (1.0 - u) * xi);
}

// read() before the last frame (0 <= p < frames - 1 < max_frames, so the
// conversions are exact): both channels of a frame side by side, in read()'s
// order of operations.
[[gnu::always_inline]] inline TwoFloats read_stereo(const float* xl, const float* xr, double p) noexcept {
  const std::int32_t i = static_cast<std::int32_t>(p);
  const double u = p - static_cast<double>(i);
  const Two x{static_cast<double>(xl[i]), static_cast<double>(xr[i])};
  const Two next{static_cast<double>(xl[i + 1]), static_cast<double>(xr[i + 1])};
  return __builtin_convertvector(next * u + (1.0 - u) * x, TwoFloats);
}

// The same for a mono sample, two frames side by side.
[[gnu::always_inline]] inline TwoFloats read_mono_pair(const float* x, const Two& pos) noexcept {
  const TwoInts i = __builtin_convertvector(pos, TwoInts);
  const Two u = pos - __builtin_convertvector(i, Two);
  const Two a{static_cast<double>(x[i[0]]), static_cast<double>(x[i[1]])};
  const Two next{static_cast<double>(x[i[0] + 1]), static_cast<double>(x[i[1] + 1])};
  return __builtin_convertvector(next * u + (1.0 - u) * a, TwoFloats);
}

[[gnu::always_inline]] inline float read_mono(const float* x, double p) noexcept {
  const std::int32_t i = static_cast<std::int32_t>(p);
  const double u = p - static_cast<double>(i);
  return static_cast<float>(static_cast<double>(x[i + 1]) * u + (1.0 - u) * static_cast<double>(x[i]));
}

}  // namespace

Result<Pcm> Pcm::create(double rate, std::vector<float> left, std::optional<std::vector<float>> right) {
  if (!rate_ok(rate)) return std::unexpected(Error::InvalidSampleRate);
  if (left.empty() || left.size() > max_frames) return std::unexpected(Error::InvalidParameter);
  if (right && right->size() != left.size()) return std::unexpected(Error::InvalidParameter);
  if (!all_finite(left)) return std::unexpected(Error::InvalidParameter);
  if (right && !all_finite(*right)) return std::unexpected(Error::InvalidParameter);
  std::optional<std::span<const float>> r;
  if (right) r = std::span<const float>(*right);
  const double onset = onset_of(rate, left, r);
  return Pcm(rate, std::move(left), std::move(right), onset);
}

Result<Source> Source::create(Shape shape, std::uint64_t now, SourceStart s,
                              const vorn_base::ProcessSpec& output) noexcept {
  const double output_rate = output.rate;
  if (!rate_ok(shape.rate) || !rate_ok(output_rate)) return std::unexpected(Error::InvalidSampleRate);
  if (shape.frames < 1 || shape.frames > max_frames || shape.channels < 1 || shape.channels > 2) {
    return std::unexpected(Error::InvalidParameter);
  }
  const bool finite = std::isfinite(s.start) && std::isfinite(s.offset) && std::isfinite(s.ratio);
  if (!finite || s.offset < 0.0 || s.ratio < 0.0 || !(s.ratio < max_single_ratio) ||
      !(s.start * output_rate < two_to_64)) {
    return std::unexpected(Error::InvalidParameter);
  }
  if (static_cast<double>(now) / output_rate > s.start) return std::unexpected(Error::StartInPast);

  Source src;
  src.shape_ = shape;
  src.output_rate_ = output_rate;
  src.start_frame_ = vorn_base::frame_of(s.start, output_rate);
  src.start_fraction_ = s.start * output_rate - static_cast<double>(src.start_frame_);
  src.ratio_ = static_cast<float>(s.ratio);
  const double length = static_cast<double>(shape.frames) / shape.rate;
  src.position_ = std::min(s.offset, length) * shape.rate;
  if (src.ratio_ == 1.0f) src.position_ = std::round(std::round(src.position_ * 1024.0) / 1024.0);
  src.clock_ = now;
  return src;
}

// One frame of a source that has not finished, clock included.
[[gnu::always_inline]] inline void Source::advance(std::span<const float> xl, std::optional<std::span<const float>> xr,
                                                   float& l, float& r) noexcept {
  const double frames = static_cast<double>(shape_.frames);
  l = 0.0f;
  r = 0.0f;
  if (clock_ >= stop_frame_) {
    finished_ = true;
    ended_at_ = clock_;
  } else if (clock_ >= start_frame_) {
    if (clock_ % 128 == 0 || !started_) {
      const float d = detune_.value(clock_ & ~std::uint64_t{127}, output_rate_);
      step_ = std::min(static_cast<double>(ratio_) * (shape_.rate / output_rate_) *
                           std::exp2(static_cast<double>(d) / 1200.0),
                       1024.0);
    }
    if (!(clock_ == start_frame_ && start_fraction_ > 0.0)) {
      if (!started_) {
        position_ += (start_fraction_ > 0.0 ? 1.0 - start_fraction_ : -start_fraction_) * step_;
        started_ = true;
      }
      if (position_ >= frames) {
        finished_ = true;
        ended_at_ = clock_;
      } else {
        const std::size_t i = vorn_base::to_usize(position_);
        const double u = position_ - static_cast<double>(i);
        l = read(xl, i, u);
        r = xr ? read(*xr, i, u) : l;
        position_ += step_;
        if (position_ >= frames) {
          finished_ = true;
          ended_at_ = clock_ + 1;
        }
      }
    }
  }
  ++clock_;
}

// Plain frames after the start, before the stop and the next step update,
// reading before the last frame: what advance() does for them, without its
// checks. Returns the frames written. The positions are one serial sum; far
// from the end each frame is read as its position comes, the reads filling
// the sum's wait, and near it the positions come first with their checks.
template <bool Stereo>
std::size_t Source::run(const float* xl, const float* xr, float* left, float* right, std::size_t count) noexcept {
  const std::uint64_t end = std::min({clock_ + count, (clock_ | 127) + 1, stop_frame_});
  const double last = static_cast<double>(shape_.frames - 1);
  const double frames = static_cast<double>(shape_.frames);
  const double step = step_;
  // A run never crosses a step update, so it holds at most 128 frames.
  const std::size_t room = static_cast<std::size_t>(end - clock_);
  double p = position_;
  // Far enough from the end that no sum of this run can reach the last frame
  // (each rounds by less than 2^-28 here), the checks can wait.
  if (p + static_cast<double>(room) * step + 0.001 < last) {
    if constexpr (Stereo) {
      for (std::size_t j = 0; j < room; ++j) {
        const TwoFloats y = read_stereo(xl, xr, p);
        p += step;
        left[j] = y[0];
        right[j] = y[1];
      }
    } else {
      std::size_t j = 0;
      for (; j + 2 <= room; j += 2) {
        const double q = p + step;
        const TwoFloats y = read_mono_pair(xl, Two{p, q});
        p = q + step;
        left[j] = right[j] = y[0];
        left[j + 1] = right[j + 1] = y[1];
      }
      for (; j < room; ++j) {
        left[j] = right[j] = read_mono(xl, p);
        p += step;
      }
    }
    position_ = p;
    clock_ += room;
    return room;
  }
  double at[128];
  std::size_t k = 0;
  while (k < room && p < last) {
    at[k] = p;
    p += step;
    ++k;
    if (p >= frames) {
      finished_ = true;
      ended_at_ = clock_ + k;
      break;
    }
  }
  if constexpr (Stereo) {
    for (std::size_t j = 0; j < k; ++j) {
      const TwoFloats y = read_stereo(xl, xr, at[j]);
      left[j] = y[0];
      right[j] = y[1];
    }
  } else {
    std::size_t j = 0;
    for (; j + 2 <= k; j += 2) {
      const TwoFloats y = read_mono_pair(xl, Two{at[j], at[j + 1]});
      left[j] = right[j] = y[0];
      left[j + 1] = right[j + 1] = y[1];
    }
    for (; j < k; ++j) left[j] = right[j] = read_mono(xl, at[j]);
  }
  position_ = p;
  clock_ += k;
  return k;
}

Result<> Source::process(const Pcm& pcm, std::span<float> left, std::span<float> right) noexcept {
  if (left.size() != right.size()) return std::unexpected(Error::UnequalChannels);
  if (pcm.shape() != shape_) return std::unexpected(Error::InvalidParameter);
  const std::uint64_t n = left.size();
  if (n > std::numeric_limits<std::uint64_t>::max() - clock_) return std::unexpected(Error::InvalidParameter);
  if (n == 0) return {};

  const std::span<const float> xl = pcm.left();
  const std::optional<std::span<const float>> xr = pcm.right();
  std::size_t k = 0;
  while (k < left.size() && !finished_) {
    if (started_ && clock_ >= start_frame_ && (clock_ & 127) != 0) {
      k += xr ? run<true>(xl.data(), xr->data(), left.data() + k, right.data() + k, left.size() - k)
              : run<false>(xl.data(), xl.data(), left.data() + k, right.data() + k, left.size() - k);
    }
    // The frame a run stops before: a step update, the start or stop, the last frame.
    if (k < left.size() && !finished_) {
      advance(xl, xr, left[k], right[k]);
      ++k;
    }
  }
  if (k < left.size()) {
    std::fill(left.begin() + static_cast<std::ptrdiff_t>(k), left.end(), 0.0f);
    std::fill(right.begin() + static_cast<std::ptrdiff_t>(k), right.end(), 0.0f);
    clock_ += left.size() - k;
  }
  return {};
}

Result<> Source::process_one(const Pcm& pcm, float& left, float& right) noexcept {
  if (pcm.shape() != shape_) return std::unexpected(Error::InvalidParameter);
  if (clock_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(Error::InvalidParameter);
  if (finished_) {
    left = right = 0.0f;
    ++clock_;
    return {};
  }
  advance(pcm.left(), pcm.right(), left, right);
  return {};
}

Result<> Source::set_stop(double seconds) noexcept {
  if (!std::isfinite(seconds) || seconds < 0.0 || !(seconds * output_rate_ < two_to_64)) {
    return std::unexpected(Error::InvalidParameter);
  }
  if (!finished_) stop_frame_ = vorn_base::frame_of(seconds, output_rate_);
  return {};
}

}  // namespace vorn_dsp::sample
