// The tine (electric piano) voice family: the per-note profile, the
// engine-wide bank with one delay line per voice slot, the per-voice state
// with its release, pedal and felt ring, and the per-frame renderer.
//
// The engine builds the Bank once, before rendering starts (the only
// allocation: hammer samples, curve, kernel, sine table, delay lines). While
// voices render the bank is read-only apart from the delay lines, each of
// which belongs to one voice slot. A State lives in its voice slot, is used by
// the one thread rendering that slot, and never allocates; Tables::render runs
// once per frame per sounding voice, or Tables::render_run once per run of
// its frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/src/process_spec.h"
#include "base/src/frame.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/voices/src/blocks.h"
#include "dsp/blocks/src/error.h"
#include "dsp/blocks/src/scope.h"
#include "dsp/blocks/src/target.h"
#include "dsp/blocks/src/waveform.h"
#include "dsp/blocks/src/waveshaper.h"

namespace vorn_dsp::rhodes {

using blocks::FilterSpec;
using blocks::NoiseBurst;
using blocks::Stages;

inline constexpr std::size_t quantum = 128;
inline constexpr std::size_t source_count = 6;
// The longest delay time plus modulation a profile may ask for.
inline constexpr double max_delay_seconds = 0.05;
// A release never starts earlier than this after the onset.
inline constexpr double min_release_delay = 0.003;
// Releases shorter than this are stops: no ring, no damper.
inline constexpr double min_ring_release = 0.012;

// Source slots of a tine voice.
enum SourceSlot : std::size_t { Tone = 0, Carrier = 1, Modulator = 2, Bell = 3, Hammer = 4, Tonebar = 5 };

struct ToneBar {
  Stages level{};
  double ratio = 1.0;  // set on the generic source; not read by rendering
};

// How long the damper's felt takes to settle onto the tine at the key-up.
inline constexpr double damper_settle_seconds = 0.004;

struct Damper {
  FilterSpec bandpass{};
  float level = 0.0f;
};

enum class Pickup : std::uint8_t { Flux = 0, Emf = 1, None = 2 };

struct TineProfile {
  NoiseBurst hammer{};  // random must be Host
  std::optional<std::size_t> delay_modulator;
  std::optional<std::size_t> pan_modulator;
  std::optional<ToneBar> tonebar;
  std::optional<Damper> damper;
  double attack = 0.001;
  double release = 0.1;
  std::array<double, 4> ratios{1.0, 1.0, 1.0, 1.0};  // carrier, modulator, tone, bell
  Stages tone_level{};
  Stages carrier_level{};
  Stages bell_level{};
  float index_from = 1.0f;
  float index_to = 1.0f;
  std::array<double, 2> index_end{0.0, 0.0};
  FilterSpec hammer_bandpass{};
  FilterSpec highpass{};
  FilterSpec low_shelf{};
  FilterSpec high_shelf{};
  FilterSpec lowpass{};
  scope::ScopeProfile modulators{};
  float pickup_offset = 0.5f;
  float pickup_reed = 0.0f;
  Pickup pickup = Pickup::None;
  float level = 1.0f;
  float hammer_level = 0.0f;
  float drive = 1.0f;
  float gain = 1.0f;
  float delay_time = 0.0f;
  float delay_mix = 0.0f;
  float pan = 0.0f;
  float lift = 0.0f;

  bool valid() const noexcept;
  // Seconds after the onset until the ringing tine is 100 dB below its first
  // target, plus 0.25 s; none when the felt lands fully (lift ≤ 0).
  std::optional<double> ring_seconds() const noexcept;
};

// One voice slot's delay line; reset when a voice is admitted to the slot so
// no voice hears its predecessor's echo.
class Delay {
 public:
  // ceil(rate · 0.05) + 128 zeroed samples.
  static Delay create(const vorn_base::ProcessSpec& spec);

  void reset() noexcept;
  std::span<const float> buffer() const noexcept { return buffer_; }
  std::size_t position() const noexcept { return position_; }
  float rate() const noexcept { return rate_; }

  // Writes x, reads `samples` behind it (linear, wrapping), advances.
  float process(float x, double samples) noexcept;

  Delay(Delay&&) noexcept = default;
  Delay& operator=(Delay&&) noexcept = default;
  Delay(const Delay&) = delete;
  Delay& operator=(const Delay&) = delete;

 private:
  Delay() = default;
  std::vector<float> buffer_;
  std::size_t position_ = 0;
  float rate_ = 0.0f;
};

// What the renderer reads and writes of one of the generic voice's source
// slots.
struct Source {
  double frequency = 0.0;                     // base, Hz
  Target detune = Target::at_rest(0.0f);      // cents
  std::uint64_t stop_frame = std::numeric_limits<std::uint64_t>::max();
  bool stopped = false;
  bool enabled = true;
  double initial_phase = 0.0;  // cycles, 0 … 1
  waveform::Oscillator oscillator{};
  bool phase_initialized = false;
};

// One exponential glide's pow(q, x), q = to / from, which the glide's
// arithmetic fixes for every frame, taken as exp(x · ln q) with q and ln q
// kept while the glide's ends hold. That comes within a few parts in 10^15
// of the pow (10^13 for the steepest glide it takes); where every value inside a margin far wider than both errors
// rounds to one float, that float is the pow's, and only a frame whose level
// lies near a rounding edge (a few in 10^4) calls pow itself. The bits
// are those of the pow in every case.
struct Glide {
  double from = std::numeric_limits<double>::quiet_NaN();
  double to = std::numeric_limits<double>::quiet_NaN();
  double q = std::numeric_limits<double>::quiet_NaN();
  double log_q = std::numeric_limits<double>::quiet_NaN();

  // Keeps q and ln q for these ends.
  void aim(double from, double to) noexcept;
  // static_cast<float>(from * std::pow(to / from, x)).
  float level(double from, double to, double x) noexcept;
  // static_cast<float>((from * std::pow(to / from, x)) * by).
  float scaled(double from, double to, double x, double by) noexcept;
};

// Stages::level_at(t), its pow through `glide`.
float level_at(const Stages& stages, Glide& glide, double t) noexcept;
// level_at(stages, glide, t[k]) for k < n, with the same bits and the same
// glide after: where a run's frames share a stage, their exponentials four
// to a vector.
void levels_at(const Stages& stages, Glide& glide, const double* t, std::size_t n, float* level) noexcept;

class State;

// A frame's render up to the shaper's input, and what its rest reads.
struct FrameStart {
  double time = 0.0;          // the frame's engine time
  std::uint64_t quantum = 0;  // the first frame of its quantum
  float x = 0.0f;             // the shaper's input
  float envelope = 0.0f;
  bool shapes = false;  // the shaper's gate is open
};

// What a run of one voice's frames tells the voice that holds it.
class RunHooks {
 public:
  // Right after frame n's ring has stepped, for each frame whose tine has
  // rung out (State::rung_out), ahead of the next frame.
  virtual void rung_out(std::uint64_t n) noexcept = 0;

 protected:
  ~RunHooks() = default;
};

// The bank's read-only view for one frame's render. `hammer` may be replaced
// by the prepared burst of the voice's bus.
struct Tables {
  const waveform::WaveTable* sine = nullptr;
  std::span<const float> hammer;
  const waveshaper::Curve* curve = nullptr;
  const waveshaper::Kernel2x* kernel = nullptr;

  // One stereo frame of the voice at engine frame `frame`. `modulators`
  // gives the instrument modulators' values (none reads 0); `voice_level` is
  // the voice's level target's current value.
  vorn_base::Frame render(Delay& delay, State& state, std::uint64_t frame,
                              std::span<Source, source_count> sources, const scope::Read* modulators,
                              float voice_level) const noexcept;

  // The most frames render_run takes.
  static constexpr std::size_t run = waveshaper::Shaper2x::max_run;
  // Frames first, first + 1, … of one voice into `out` (at most `run`), each
  // the bits render gives it with voice level levels[i] (one a frame of
  // `out`): every frame's first half up to the shaper's input, then the
  // shaper over the run, then every frame's second half, so that each stage's
  // frames overlap where one frame alone is a single chain of dependent
  // steps. A frame's second half reads nothing a later frame's first half
  // writes.
  void render_run(Delay& delay, State& state, std::uint64_t first, std::span<Source, source_count> sources,
                  const scope::Read* modulators, std::span<const float> levels, RunHooks& hooks,
                  std::span<vorn_base::Frame> out) const noexcept;

 private:
  FrameStart start(State& state, std::uint64_t frame, std::span<Source, source_count> sources) const noexcept;
  vorn_base::Frame finish(Delay& delay, State& state, const FrameStart& start, std::uint64_t frame, float shaped,
                          const scope::Read* modulators, float voice_level) const noexcept;
};

class Bank {
 public:
  // Fails with InvalidSampleRate outside 8000 ... 384000 Hz,
  // with InvalidParameter for a burst that is not host noise or is invalid
  // and for host noise that does not fit it, or with the sine table's error.
  static Result<Bank> create(std::size_t slots, std::span<const double> host, const NoiseBurst& hammer,
                             const vorn_base::ProcessSpec& spec);

  Tables tables() const noexcept { return {&sine_, samples_, &curve_, &kernel_}; }
  const NoiseBurst& hammer() const noexcept { return hammer_; }
  std::span<const float> samples() const noexcept { return samples_; }
  const waveshaper::Curve& curve() const noexcept { return curve_; }
  const waveshaper::Kernel2x& kernel() const noexcept { return kernel_; }
  const waveform::WaveTable& sine() const noexcept { return sine_; }
  std::size_t slots() const noexcept { return delays_.size(); }
  Delay& delay(std::size_t slot) noexcept { return delays_[slot]; }

  Bank(Bank&&) noexcept = default;
  Bank& operator=(Bank&&) noexcept = default;
  Bank(const Bank&) = delete;
  Bank& operator=(const Bank&) = delete;

 private:
  Bank(NoiseBurst hammer, std::vector<float> samples, waveshaper::Curve curve, waveshaper::Kernel2x kernel,
       std::vector<Delay> delays, waveform::WaveTable sine);

  NoiseBurst hammer_;
  std::vector<float> samples_;
  waveshaper::Curve curve_;
  waveshaper::Kernel2x kernel_;
  std::vector<Delay> delays_;
  waveform::WaveTable sine_;
};

enum class RingMode : std::uint8_t { Pedal = 0, Felt = 1, None = 2 };

// A stage that skips whole silent quanta once its input and its tail have
// died away.
struct Gate {
  std::optional<std::uint64_t> quantum;  // the quantum start it was evaluated for
  double last_active = -std::numeric_limits<double>::infinity();
  double hold = 0.0;
  bool active = false;
  bool input = false;

  // Re-evaluated for a new quantum starting at q or when the input changes.
  bool update(std::uint64_t q, bool in, double rate) noexcept;
};

struct ReleaseSegment {
  double start = 0.0;
  double end = 0.0;
  float level = 1.0f;
};

struct DetuneCache {
  bool valid = false;
  float cents = 0.0f;
  bool flag = false;
  float ratio = 1.0f;
};

// The per-voice state. Fields are public: the generic voice reads the flags
// and records a stop through stop().
class State {
 public:
  // Builds the voice's filters at the rate; returns the first biquad error.
  static Result<State> create(double note, double velocity, double onset, const TineProfile& profile,
                              const vorn_base::ProcessSpec& spec, double parameter_time) noexcept;

  // Returns true when pressing the pedal caught a release in progress.
  bool set_sustain(bool pedal, double time) noexcept;
  // The key up; returns the time the release starts.
  double release(double key_up, double now, double release_seconds) noexcept;
  // An envelope command: a release or a ring from `level`.
  void apply_envelope(double a, double level, double release_seconds, double b) noexcept;
  // When a stop requested at `a` takes effect: a ringing voice waits for its
  // ring to die away.
  double deferred_stop(double a) const noexcept;
  // The later of the tine's natural ring end and a + x.
  double ring_end(double a, double x) const noexcept;
  // The generic voice's stop at `now`: a 6 ms fall from the current envelope.
  void stop(double now) noexcept;

  // The tine's natural ring end on the engine clock; none for a tone without
  // stages.
  std::optional<double> natural_end() const noexcept;
  // When a ringing voice is finished: max(R, ring_start + release_seconds)
  // + 0.15; none outside a ring.
  std::optional<double> finish_time() const noexcept;
  // The output envelope at engine time t.
  float envelope(double t) const noexcept;
  // The same, its glides' pow through the state's own glides.
  float envelope_frame(double t) noexcept;

  TineProfile profile{};
  double onset = 0.0;
  double parameter_time = 0.0;
  double rate = 48000.0;

  // The onset on the frame grid.
  std::uint64_t onset_frame = 0;  // o
  std::uint64_t start_frame = 0;  // F, the first frame the oscillators sound
  double frac = 0.0;
  double start_distance = 0.0;  // δ

  std::optional<std::uint64_t> first_frame;
  bool rendered = false;

  bool pickup_on = false;
  float pickup_d = 0.0f;
  float pickup_h0 = 0.0f;
  float pickup_e = 0.0f;
  float pickup_h1 = 0.0f;
  float pickup_c = 0.0f;
  float pickup_reed = 0.0f;
  double emf_scale = 0.0;
  float emf_previous = 0.0f;

  std::array<float, quantum> fm_ring{};
  std::array<std::optional<std::uint64_t>, source_count> stopped_at{};
  std::array<DetuneCache, source_count> detune{};
  std::array<bool, source_count> timing_flag{};

  double hammer_position = 0.0;
  bool hammer_started = false;

  biquad::Biquad hammer_bandpass{};
  biquad::Biquad highpass{};
  biquad::Biquad low_shelf{};
  biquad::Biquad high_shelf{};
  biquad::Biquad lowpass{};
  std::array<biquad::Biquad, 2> damper_bandpass{};

  // Hammer bandpass, shaper, highpass, low shelf, high shelf, lowpass, delay.
  std::array<Gate, 7> gates{};

  waveshaper::Shaper2x shaper{};

  std::optional<ReleaseSegment> release_segment;

  RingMode ring_mode = RingMode::None;
  double ring_start = 0.0;
  double felt_gain = 1.0;
  double felt_step = 1.0;
  double felt_rate = 0.0;
  double release_seconds = 0.0;
  double tail_gain = 1.0;
  double fade_start = std::numeric_limits<double>::infinity();
  double fade_gain = 1.0;
  double fade_step = 1.0;
  float ring_level = 1.0f;
  std::uint32_t countdown = 0;

  double tail_decay = 1.0;
  float swing_scale = 0.0f;

  std::optional<double> damper_start;
  std::size_t damper_index = 0;

  float pan_position = std::numeric_limits<float>::quiet_NaN();
  double pan_cos = 1.0;
  double pan_sin = 0.0;

  // Tone, carrier and bell levels, the modulation index, the tonebar level, the envelope.
  std::array<Glide, 6> glides{};

  float last_envelope = 1.0f;
  float stop_level = 1.0f;

  bool pedal = false;
  bool stopped = false;
  bool rung_out = false;

  // The pickup's transfer function of a tine swing.
  float pickup_at(float x) const noexcept;

 private:
  template <typename Glide_>
  float envelope_with(double t, Glide_&& glide) const noexcept;
  void enter_ring(double s, float level, double r, RingMode mode) noexcept;
  void start_damper(double s) noexcept;
  // The ring decision of a key up or an envelope command; true when a ring was
  // entered.
  bool try_ring(double s, float level, double r) noexcept;
};

}  // namespace vorn_dsp::rhodes
