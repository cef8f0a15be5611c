// Decoded sample data and the player that reads it back at a pitch.
//
// Pcm is the one in-memory form of a decoded sample: checked when built,
// immutable afterwards and shared read-only by its users. Building one
// allocates (it owns the arrays it is given) and belongs off the audio thread.
//
// Source plays one Pcm from an offset, beginning at a time on the engine's
// frame clock, at a pitch ratio with a gliding detune. It never owns the Pcm:
// the caller hands the same Pcm to every process call and the source refuses
// one of another shape. Source::process runs on the audio path, allocates
// nothing and is meant to be called with buffers as short as one frame. One
// rendering thread owns each Source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/error.h"
#include "dsp/blocks/src/sample/target.h"

namespace vorn_dsp::sample {

inline constexpr double min_rate = 8000.0;
inline constexpr double max_rate = 384000.0;
inline constexpr std::size_t max_frames = 8'000'000;

// What a Source records of the Pcm it was made for.
struct Shape {
  double rate = 0.0;
  std::size_t frames = 0;
  std::size_t channels = 0;

  friend bool operator==(const Shape&, const Shape&) = default;
};

class Pcm {
 public:
  // Checks, in order: the rate (InvalidSampleRate), the length, the right
  // channel's length and every value's finiteness (InvalidParameter). The
  // arrays are released on refusal.
  static Result<Pcm> create(double rate, std::vector<float> left,
                            std::optional<std::vector<float>> right = std::nullopt);

  Pcm(Pcm&&) noexcept = default;
  Pcm& operator=(Pcm&&) noexcept = default;
  Pcm(const Pcm&) = delete;
  Pcm& operator=(const Pcm&) = delete;

  double rate() const noexcept { return rate_; }
  std::size_t frames() const noexcept { return left_.size(); }
  std::size_t channels() const noexcept { return right_ ? 2 : 1; }
  std::span<const float> left() const noexcept { return left_; }
  // Present exactly for a stereo sample.
  std::optional<std::span<const float>> right() const noexcept {
    if (!right_) return std::nullopt;
    return std::span<const float>(*right_);
  }
  // Seconds to the first frame reaching 5% of the first half second's peak.
  double onset() const noexcept { return onset_; }
  Shape shape() const noexcept { return {rate_, frames(), channels()}; }

 private:
  Pcm(double rate, std::vector<float> left, std::optional<std::vector<float>> right, double onset) noexcept
      : left_(std::move(left)), right_(std::move(right)), rate_(rate), onset_(onset) {}

  std::vector<float> left_;
  std::optional<std::vector<float>> right_;
  double rate_ = 0.0;
  double onset_ = 0.0;
};

struct SourceStart {
  double start = 0.0;   // seconds on the engine clock (clock frame ÷ output rate)
  double offset = 0.0;  // seconds into the sample
  double ratio = 1.0;   // pitch ratio; 1 plays at the sample's own pitch
};

class Source {
 public:
  // Plays at `output.rate`.
  static Result<Source> create(Shape shape, std::uint64_t now, SourceStart start,
                               const vorn_base::ProcessSpec& output) noexcept;

  // Writes one frame per element into both buffers (a mono sample writes the
  // same value to both) and advances the clock by their length.
  Result<> process(const Pcm& pcm, std::span<float> left, std::span<float> right) noexcept;
  // One frame: the same as process() with one-frame buffers, for callers
  // that render frame by frame.
  Result<> process_one(const Pcm& pcm, float& left, float& right) noexcept;

  // Stops the source at the clock frame of `seconds`; a finished source keeps
  // its stop frame.
  Result<> set_stop(double seconds) noexcept;

  bool finished() const noexcept { return finished_; }
  // The clock frame from which the source is silent, once finished.
  std::uint64_t ended_at() const noexcept { return ended_at_; }
  std::uint64_t clock() const noexcept { return clock_; }
  double output_rate() const noexcept { return output_rate_; }
  // Set it with this source's clock() and output_rate().
  target::Target& detune() noexcept { return detune_; }
  const target::Target& detune() const noexcept { return detune_; }

  const Shape& shape() const noexcept { return shape_; }
  std::uint64_t start_frame() const noexcept { return start_frame_; }
  double start_fraction() const noexcept { return start_fraction_; }
  double position() const noexcept { return position_; }
  double step() const noexcept { return step_; }
  std::uint64_t stop_frame() const noexcept { return stop_frame_; }
  float ratio() const noexcept { return ratio_; }
  bool started() const noexcept { return started_; }

 private:
  Source() = default;
  template <bool Stereo>
  std::size_t run(const float* xl, const float* xr, float* left, float* right, std::size_t count) noexcept;
  void advance(std::span<const float> xl, std::optional<std::span<const float>> xr, float& l, float& r) noexcept;

  target::Target detune_;
  Shape shape_;
  double output_rate_ = 0.0;
  double start_fraction_ = 0.0;
  double position_ = 0.0;
  double step_ = 0.0;
  std::uint64_t clock_ = 0;
  std::uint64_t start_frame_ = 0;
  std::uint64_t stop_frame_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t ended_at_ = 0;
  float ratio_ = 1.0f;
  bool finished_ = false;
  bool started_ = false;
};

}  // namespace vorn_dsp::sample
