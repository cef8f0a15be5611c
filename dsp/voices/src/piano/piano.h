// The sampled voice family: the per-note profile and the per-voice state that
// plays up to two velocity layers of a recording from the render-side sample
// bank, with its low-pass and low shelf and the optional mechanics (hammer
// noise, damper noise and damping fade, width and pan).
//
// Everything here runs on the render thread that owns the engine and its
// bank. A State has a fixed size, lives in a voice slot and never allocates
// or frees: it holds counted references on the bank's slots (retain/release)
// and reads their data by token. attach and bend work on copies and leave the
// state unchanged on error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "base/src/process_spec.h"
#include "base/src/frame.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/blocks/src/error.h"
#include "dsp/blocks/src/piano/key.h"
#include "dsp/blocks/src/piano/resources.h"
#include "dsp/blocks/src/sample.h"

namespace vorn_dsp::piano {

struct Layer {
  double gain = 1.0;        // crossfade weight
  std::uint8_t layer = 3;   // velocity layer of the key

  friend bool operator==(const Layer&, const Layer&) = default;
};

// A band-passed noise burst.
struct NoiseBand {
  double level = 0.0;
  double hz = 1000.0;
  double q = 0.7;
  double decay = 0.01;  // seconds, time constant

  friend bool operator==(const NoiseBand&, const NoiseBand&) = default;
};

struct SampledProfile {
  std::array<Layer, 2> layers{};
  std::size_t layer_count = 1;
  double attack = 0.001;
  double level = 1.0;
  double release = 0.3;
  double cutoff = 20000.0;  // Hz
  double shelf_gain_db = 0.0;
  float speed = 1.0f;
  std::uint8_t root = 0;
  double lowpass_q = 0.0;
  double shelf_hz = 200.0;
  double shelf_q = 0.7;  // validated; the shelf uses slope 1
  double offset = 0.0;   // seconds skipped at each sample's start
  NoiseBand hammer;
  NoiseBand damper_noise;
  double damper = 0.0;  // seconds; 0: no damping fade
  double width = 1.0;
  double pan = 0.0;
  double align = 0.0;  // seconds before the recorded onset to start reading
  std::uint32_t seed = 0;

  bool valid() const noexcept;
  // Off only when every mechanical value is neutral, by exact comparison.
  bool mechanics_on() const noexcept;
};

enum class Mechanics : std::uint8_t { Ready, Released, Off };

struct LayerSource {
  sample::Source source;
  resources::SampleToken token;
  double stop_seen = std::numeric_limits<double>::infinity();
  float gain = 0.0f;
};

struct NoiseBandState {
  biquad::Biquad band;  // band-pass, 0 dB peak
  float smooth = 0.0f;
  float smooth_coef = 0.0f;
  float level = 0.0f;
  float decay_step = 0.0f;
  float envelope = 0.0f;
  bool fired = false;
};

// What the engine's generic voice shares with the state for each of its
// first two sources.
struct VoiceSource {
  double stop = std::numeric_limits<double>::infinity();  // seconds
  bool enabled = true;
  bool ended = false;  // written by the state
};

class State {
 public:
  // A silent, unattached state.
  static Result<State> pending_profile(const SampledProfile& profile, const vorn_base::ProcessSpec& spec,
                                       double note_time) noexcept;
  // Attaches the resident samples of the profile's key; NotPrepared when a
  // layer's key is invalid or not indexed.
  static Result<State> with_profile(const resources::Bank& bank, std::uint64_t frame, const SampledProfile& profile,
                                    const vorn_base::ProcessSpec& spec, double note_time) noexcept;

  // A new, attached state; a late attach starts the samples now, from their
  // beginning. This state is left unchanged.
  Result<State> attach(const resources::Bank& bank, std::uint64_t frame,
                       std::array<std::optional<resources::SampleToken>, 2> tokens,
                       const vorn_base::ProcessSpec& spec, double bend) const noexcept;
  Result<> retain(resources::Bank& bank) noexcept;
  void release(resources::Bank& bank) noexcept;
  Result<> bend(double semitones) noexcept;
  Result<> detune(std::size_t index, double cents, double seconds) noexcept;
  // The key went up: Ready becomes Released at `time` (only a finite time).
  void key_up(double time) noexcept;

  // One output frame.
  Result<vorn_base::Frame> sample(const resources::Bank& bank, std::array<VoiceSource, 2>& voice) noexcept;
  // One frame per element of the two equal buffers: the frames that as many
  // sample() calls give, bit for bit. The stops and enables in `voice` hold
  // for the whole block; on an error nothing has been rendered.
  Result<> render(const resources::Bank& bank, std::array<VoiceSource, 2>& voice, std::span<float> left,
                  std::span<float> right) noexcept;
  bool ended() const noexcept;

  // One state's block in a batch rendered side by side.
  struct BlockTask {
    State* state = nullptr;
    std::array<VoiceSource, 2>* voice = nullptr;
    float* left = nullptr;
    float* right = nullptr;
    bool rendered = false;  // set by render_side_by_side
  };
  static constexpr std::size_t side_by_side = 4;
  // Up to side_by_side states' next `frames` frames, each the frames its own
  // render gives, bit for bit: the states whose filters both run share one
  // set of lanes. A task is taken (rendered) when its state is attached and
  // playing, its block opens and its clock is the first taken one's; the
  // rest are left untouched for render.
  static void render_side_by_side(const resources::Bank& bank, std::span<BlockTask> tasks,
                                  std::size_t frames) noexcept;

  bool attached() const noexcept { return attached_; }
  bool retained() const noexcept { return retained_; }
  Mechanics mechanics() const noexcept { return mechanics_; }
  double release_time() const noexcept { return release_time_; }
  const std::array<std::optional<LayerSource>, 2>& sources() const noexcept { return sources_; }
  std::array<float, 2> pan_gains() const noexcept { return pan_gains_; }
  std::uint32_t noise_seed() const noexcept { return noise_seed_; }
  float release_gain() const noexcept { return release_gain_; }
  float release_step() const noexcept { return release_step_; }
  const NoiseBandState& hammer() const noexcept { return hammer_; }
  const NoiseBandState& damper_noise() const noexcept { return damper_noise_; }
  std::size_t channels() const noexcept { return channels_; }
  double lowpass_tail() const noexcept { return lowpass_tail_; }
  bool lowpass_active() const noexcept { return lowpass_active_; }
  bool shelf_active() const noexcept { return shelf_active_; }
  const std::array<biquad::Biquad, 2>& lowpass() const noexcept { return lowpass_; }

 private:
  State() = default;
  std::array<std::optional<resources::SampleToken>, 2> tokens() const noexcept;
  std::uint64_t clock() const noexcept;
  Result<> open_block(const resources::Bank& bank, std::array<VoiceSource, 2>& voice, std::size_t n,
                      std::array<const sample::Pcm*, 2>& pcms) noexcept;
  void control_step(std::uint64_t e, const std::array<VoiceSource, 2>& voice,
                    const std::array<const sample::Pcm*, 2>& pcms) noexcept;
  void chunk(std::uint64_t e, std::array<VoiceSource, 2>& voice, const std::array<const sample::Pcm*, 2>& pcms,
             float* out_l, float* out_r, std::size_t m) noexcept;
  void mechanics_frame(std::uint64_t frame, float& left, float& right) noexcept;
  void spread(float& left, float& right) const noexcept;
  void mechanics(std::uint64_t e, float* left, float* right, std::size_t m) noexcept;
  void chunk_fused(std::uint64_t e, std::array<VoiceSource, 2>& voice, const std::array<const sample::Pcm*, 2>& pcms,
                   float* out_l, float* out_r, std::size_t m) noexcept;
  // One control step's frames of each layer.
  struct Layers {
    float left[2][128];
    float right[2][128];
  };
  void read_layers(std::array<VoiceSource, 2>& voice, const std::array<const sample::Pcm*, 2>& pcms, Layers& layers,
                   std::size_t m) noexcept;
  using Mixed = float[2][128];
  void mix_chunk(std::uint64_t e, std::array<VoiceSource, 2>& voice, const std::array<const sample::Pcm*, 2>& pcms,
                 Mixed& mixed, std::size_t m) noexcept;
  void filter_chunk(const Mixed& mixed, float* out_l, float* out_r, std::size_t m) noexcept;
  void spread_chunk(float* out_l, float* out_r, std::size_t m) const noexcept;
  template <bool Lowpass, bool Shelf>
  void filter(const float* in_l, const float* in_r, float* out_l, float* out_r, std::size_t m) noexcept;

  std::array<std::optional<LayerSource>, 2> sources_;
  Mechanics mechanics_ = Mechanics::Off;
  double release_time_ = 0.0;
  NoiseBandState hammer_;
  NoiseBandState damper_noise_;
  double rate_ = 0.0;
  std::array<float, 2> pan_gains_{1.0f, 1.0f};
  std::uint32_t noise_seed_ = 1;
  float release_gain_ = 1.0f;
  float release_step_ = 1.0f;
  float width_ = 1.0f;
  double lowpass_tail_ = 0.0;
  double shelf_tail_ = 0.0;
  std::uint64_t lowpass_until_ = 0;
  std::uint64_t shelf_until_ = 0;
  bool lowpass_active_ = true;
  bool shelf_active_ = true;
  SampledProfile profile_;
  double note_time_ = 0.0;
  std::array<biquad::Biquad, 2> lowpass_{};
  std::array<biquad::Biquad, 2> shelf_{};
  std::size_t channels_ = 1;
  double align_ = 0.0;
  bool attached_ = false;
  bool retained_ = false;
};

}  // namespace vorn_dsp::piano
