// The render state of one drum hit and the engine-wide pool of them.
//
// A PercussionVoice synthesizes a pad (body, noise bursts, metal, click,
// drive) or reads a recorded pad sample at twice the output rate, and
// decimates to the output rate through a half-band filter built with the
// voice. Pool::create allocates every voice (and the shared sample kernel)
// once, while the engine is prepared. Everything else — starting a hit,
// rendering frames, the queries — runs on the thread rendering the voice,
// allocates nothing and takes no lock. One thread uses a voice at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/error.h"
#include "dsp/voices/src/percussion/percussion.h"
#include "dsp/voices/src/percussion/percussion_sample.h"
#include "dsp/blocks/src/sample.h"

namespace vorn_dsp::percussion_voice {

using percussion::PadParams;
using percussion::SampleParams;
using percussion_sample::Svf;

// The description of one percussion voice that the engine starts.
struct PercussionProfile {
  double attack = 0.000001;  // seconds, the voice envelope's linear attack
  double level = 1.0;        // the envelope's peak
  double release = 15.0;     // seconds
  double velocity = 1.0;     // 0..1
  std::optional<PadParams> pad;
  std::optional<SampleParams> sample;  // needs a pad too
  std::uint8_t key = 0;                // seeds the hit's variation
  std::uint8_t choke = 0;              // choke group, 0 for none

  bool valid() const noexcept;
};

// A filter that a layer may leave out.
struct Stage {
  std::uint32_t on = 0;
  Svf filter;
};

// One mode of the body: a decaying phasor excited by the strike.
struct Mode {
  float re = 0.0f;
  float im = 0.0f;
  float decay = 0.0f;  // per-frame factor
  float amplitude = 0.0f;
  float ratio = 1.0f;  // to the fundamental
  float cos = 1.0f;    // rotation per frame
  float sin = 0.0f;
};

// Silence thresholds of the renderer.
inline constexpr float silence = 0.0000032f;
inline constexpr std::size_t ring_size = 128;
inline constexpr std::size_t half_band_taps = 63;
// Output frames a synthesized hit renders at a time, ahead of the frames
// asked for; the renderer's settle and silence checks fall on its ends.
inline constexpr std::size_t chunk_frames = 64;

// The per-frame factor that falls 60 dB in `seconds` at `rate`.
float decay_coefficient(double seconds, double rate) noexcept;
// x·(x² + 27)/(9·x² + 27) after clamping x to −3..3.
inline float soft_clip(float x) noexcept {
  x = std::clamp(x, -3.0f, 3.0f);
  return x * (x * x + 27.0f) / (9.0f * x * x + 27.0f);
}

struct PercussionVoice {
  // InvalidSampleRate outside 8000..384000 Hz.
  static Result<PercussionVoice> create(const vorn_base::ProcessSpec& spec);

  // A synthesized hit; false (and the voice silent) for invalid parameters or
  // a velocity that is not finite.
  bool start(const PadParams& pad, std::uint32_t seed, float velocity) noexcept;
  // A sample hit of a sample `frames` long; false for out-of-range sample
  // parameters, a sample shorter than 2 frames or a refused start.
  bool start_sample(const PadParams& pad, const SampleParams& sample, std::uint64_t frames, bool stereo,
                    std::uint32_t seed, float velocity) noexcept;
  // Forgets the hit: not started, no tails, no last outputs.
  void clear() noexcept;

  // One output frame. A sample hit reads `pcm` (found through the bank by
  // the caller; nothing is read when it is null or of another length).
  vorn_base::Frame render(const sample::Pcm* pcm) noexcept;
  // Up to `out.size()` frames of `render` into `out`, the same frames bit for
  // bit; with `to_end`, the run stops after the frame that ends the voice.
  // The frames rendered.
  std::size_t render_run(const sample::Pcm* pcm, std::span<vorn_base::Frame> out, bool to_end) noexcept;
  // Starts the 4 ms choke fade.
  void choke() noexcept { choking = true; }
  // Whether the voice has finished (maximum length, silence or choke).
  bool ended() const noexcept { return !started || finished; }

  // An upper estimate of the remaining output amplitude.
  float remaining() const noexcept;
  // Render units, for balancing voices over worker threads.
  std::uint16_t render_cost() const noexcept;

  // decimator
  std::array<float, ring_size> ring_left{};  // or mono
  std::array<float, ring_size> ring_right{};
  std::array<float, 16> odd_taps{};  // taps k = 1, 3, ..., 31
  std::uint64_t ring_write = 0;
  // A synthesized hit's decimator input split by parity: the last 16 even
  // and 32 odd frames of the chunk before, then the chunk's.
  std::array<float, 16 + chunk_frames> even_frames{};
  std::array<float, 32 + chunk_frames> odd_frames{};
  // the chunk's output-rate frames before the output stage, and the next one
  std::array<float, chunk_frames> chunk{};
  std::uint32_t chunk_next = chunk_frames;
  // noise bursts
  std::array<std::uint32_t, 8> burst_onsets{};
  // metal high band: fourth-order highpass as two stages
  std::array<Svf, 2> metal_highpass{};
  // strike pulse: rotation and phasor of its raised cosine
  float strike_cos = 1.0f, strike_sin = 0.0f, strike_re = 1.0f, strike_im = 0.0f;
  // metal oscillators
  std::uint64_t metal_count = 0;
  // cycles; lanes past the sixth only pad the vectors
  std::array<float, 8> metal_phase{};
  std::array<float, 8> metal_increment{};
  // metal low band
  Svf metal_low_highpass;
  Svf metal_low_bandpass;
  // click rotation
  float click_sin = 0.0f, click_cos = 1.0f;
  // sample pan balance and equal-power pan
  float balance_left = 1.0f, balance_right = 1.0f;
  float pan_cos = 0.7071f, pan_sin = 0.7071f;
  percussion_sample::SampleBody sample;
  // rates
  float rate = 0.0f, synthesis_rate = 0.0f, centre_tap = 0.5f;
  // hit clock, in synthesis frames
  std::uint32_t clock = 0, max_frames = 0;
  // body: the fundamental and two partials
  std::array<Mode, 3> modes{};
  float increment = 0.0f;  // radians per frame
  float sweep = 0.0f;      // semitones
  float sweep_coefficient = 0.0f;
  // The sweep's rotations of the sounding modes for up to sweep_plans
  // periods, each from an exact anchor; the frames planned and those left.
  static constexpr std::size_t sweep_period = 32;
  static constexpr std::size_t sweep_plans = 4;
  std::array<std::array<float, sweep_period * sweep_plans>, 3> sweep_cos{}, sweep_sin{};
  std::uint32_t sweep_anchor = 0, sweep_planned = 0;
  // strike length
  std::uint32_t strike_frames = 1;
  float strike_step = 0.5f;
  // noise
  std::uint32_t noise_state = 1;
  float noise_amplitude = 0.0f, wires = 0.0f, noise_envelope = 0.0f, attack_step = 1.0f;
  float last_burst_decay = 0.0f, burst_decay = 0.0f;
  // metal levels
  float high_amplitude = 0.0f, high_envelope = 0.0f, high_decay = 0.0f;
  float low_amplitude = 0.0f, low_envelope = 0.0f, low_decay = 0.0f;
  // click
  float click_re = 0.0f, click_im = 0.0f, click_decay = 0.0f, click_tone = 0.0f, click_noise = 0.0f,
        click_envelope = 0.0f;
  // tails (a mono voice uses the right ones)
  float tail_left = 0.0f, tail_right = 0.0f, last_left = 0.0f, last_right = 0.0f;
  std::uint32_t flush = 0;  // synthesis frames kept after a sample reader stops
  // drive
  float drive_gain = 1.0f, drive_bias = 0.0f, clipped_bias = 0.0f, normalisation = 1.0f;
  bool driven = false;  // drive above 0: the soft clip runs, and a sample runs at twice the rate
  // output
  std::array<float, 2> dc_input{}, dc_output{};
  float dc_pole = 0.0f, level = 0.0f, choke_gain = 1.0f, choke_step = 0.0f, tail_coefficient = 0.0f;
  // filters
  Stage noise_highpass, noise_bandpass, noise_lowpass, metal_bandpass;
  std::array<Stage, 2> output_highpass{};  // per channel, at the output rate
  // flags and counts
  std::uint8_t burst_count = 0, burst_index = 0;
  bool started = false, has_body = false, sweep_finished = true, has_noise = false, attack_phase = false,
       has_metal = false, has_click = false, sample_mode = false;
  // renderer state
  std::uint64_t frames = 0;  // output frames rendered since the start
  bool choking = false, finished = false;

  // Frames at the synthesis rate from the clock on, before drive and
  // decimation (at most 2·chunk_frames); the caller counts the clock.
  void synthesize(std::span<float> out) noexcept;
  float synthesize() noexcept {
    float x = 0.0f;
    synthesize({&x, 1});
    return x;
  }

 private:
  void plan_sweep(std::size_t periods) noexcept;
  void settle() noexcept;
  void render_chunk() noexcept;
  void run_filters(const float* noise_in, std::size_t n, float* high, float* low, float* noisy) noexcept;
  vorn_base::Frame drive(vorn_base::Frame x) const noexcept;
  float decimate(const std::array<float, ring_size>& ring) const noexcept;
  template <bool synthesized>
  vorn_base::Frame render_frame(const sample::Pcm* pcm) noexcept;
};

// What a sample hit needs of its sample besides the data.
struct SampleHit {
  const SampleParams* params = nullptr;
  std::uint64_t frames = 0;
  bool stereo = false;
};

class Pool {
 public:
  // InvalidSampleRate as the voice; allocates every voice.
  static Result<Pool> create(std::size_t voices, const vorn_base::ProcessSpec& spec);

  // Counts a hit, keeps the earliest onset and returns the hit's admission number.
  std::uint64_t admit(std::uint64_t onset) noexcept;
  // Starts the slot's voice: nothing more without a pad, a synthesized hit
  // without a sample, else a sample hit. A slot past the end is the caller's
  // bookkeeping slip: debug builds stop on it; release builds ignore the call
  // and count it in start_faults().
  void start(std::size_t slot, const PadParams* pad, std::optional<SampleHit> sample, std::uint32_t seed,
             float velocity) noexcept;

  PercussionVoice& voice(std::size_t slot) noexcept { return voices_[slot]; }
  const PercussionVoice& voice(std::size_t slot) const noexcept { return voices_[slot]; }
  std::size_t size() const noexcept { return voices_.size(); }
  std::uint64_t admitted() const noexcept { return admitted_; }
  std::uint64_t earliest_onset() const noexcept { return earliest_; }
  std::uint64_t start_faults() const noexcept { return start_faults_; }

 private:
  std::vector<PercussionVoice> voices_;
  std::uint64_t admitted_ = 0;
  std::uint64_t earliest_ = UINT64_MAX;
  std::uint64_t start_faults_ = 0;
};

}  // namespace vorn_dsp::percussion_voice
