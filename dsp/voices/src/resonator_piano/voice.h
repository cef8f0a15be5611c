// One synthesized piano note.
//
// Up to 320 decaying complex oscillators (the strings of a key's partials and
// its body modes), up to four longitudinal resonators driven by the squared
// string motion, a strike knock and a damper thump, and the felt damper. The
// strike turns a key of the tables, a velocity and three playing parameters into
// modes; rendering walks the modes in groups of eight with only multiplications
// and additions per mode and frame. Fixed size: created once per pool slot at
// preparation, nothing allocates afterwards. Used only by the thread that
// renders its track; the tables are shared read-only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/src/process_spec.h"
#include "dsp/blocks/src/error.h"
#include "dsp/voices/src/resonator_piano/knock.h"
#include "dsp/voices/src/resonator_piano/tables.h"

namespace vorn_dsp::resonator_piano {

struct PlayingParameters {
  float hardness = 0.0f;  // -4 to 4
  float felt = 0.0f;      // 0 to 1
  float centre = 0.0f;    // Hz below which the image is pulled to the middle, 0 to 500
};

// What `absorb` merged.
struct AbsorbCounts {
  std::uint32_t exact = 0;
  std::uint32_t appended = 0;
  std::uint32_t by_angle = 0;
  std::uint32_t longitudinal = 0;
  std::uint32_t knock = 0;
};

class Voice {
 public:
  static constexpr std::size_t max_modes = 320;
  static constexpr std::size_t max_longitudinal = 4;

  static Result<Voice> make(const vorn_base::ProcessSpec& spec);

  // Strikes the key; returns whether the voice sounds.
  bool start_with(const Tables& tables, std::uint8_t midi, const PlayingParameters& params,
                  std::optional<std::uint32_t> seed, float velocity) noexcept;
  void bend(float semitones) noexcept;
  AbsorbCounts absorb(Voice& other, float gain) noexcept;

  // Clears both buffers over the shorter length and renders into them; culls
  // every 128 frames.
  void next_frames(float* left, std::size_t left_length, float* right, std::size_t right_length) noexcept;
  // What `next_frames` does to a voice that is not active: its output is
  // zeros and only the cull counter moves.
  void rest_frames(std::size_t frames) noexcept {
    cull_counter_ += static_cast<std::uint32_t>(frames);
    if (cull_counter_ >= 128) cull_counter_ = 0;
    run_deferred(frames);
  }
  // Adds the shorter length of frames to both buffers.
  void render_add_stereo(float* left, std::size_t left_length, float* right, std::size_t right_length) noexcept;

  // At the key release: the plain damper's T60 (keys without damper data) and
  // the damper lift (0 falls fully, 1 stays off the strings).
  void release_lifted(float plain_t60, float lift) noexcept;
  void relift() noexcept;
  // The same at a frame `frames` on from the next one rendered (0: now),
  // for a key whose next strike is scheduled ahead of the frames rendered:
  // its dampers lift when that key goes down, not when it was scheduled.
  // A release or a relift given at once replaces whatever waits.
  void release_after(std::uint32_t frames, float plain_t60, float lift) noexcept;
  void relift_after(std::uint32_t frames) noexcept;
  void set_felt_share(float share) noexcept;
  void cull() noexcept;
  // Empties the voice: no modes, both knock banks empty, damper state cleared.
  void silence() noexcept;

  // Live modes, or a knock bank that sounds.
  bool active() const noexcept { return mode_count_ > 0 || knock_.sounding() || thump_.sounding(); }
  // Every mode scheduled at the strike has arrived and finished its attack.
  bool onset_complete() const noexcept { return initial_delay_ == 0 && rising_cursor_ >= pending_count_; }

  std::size_t mode_count() const noexcept { return mode_count_; }
  double rate() const noexcept { return rate_; }
  void set_cull_threshold(float t) noexcept { cull_threshold_ = t; }
  float cull_threshold() const noexcept { return cull_threshold_; }
  float bend_ratio() const noexcept { return bend_ratio_; }
  std::uint32_t initial_delay() const noexcept { return initial_delay_; }
  bool released() const noexcept { return damper_.released; }
  bool landing() const noexcept { return damper_.landing; }

  // Per-mode views for tests and diagnostics.
  float pole_re(std::size_t m) const noexcept { return pole_re_[m]; }
  float pole_im(std::size_t m) const noexcept { return pole_im_[m]; }
  float free_radius(std::size_t m) const noexcept { return free_radius_[m]; }
  float damper_rate(std::size_t m) const noexcept { return damper_rate_[m]; }
  std::uint32_t onset(std::size_t m) const noexcept { return onset_[m]; }
  std::uint32_t rise(std::size_t m) const noexcept { return rise_[m]; }
  float angle(std::size_t m) const noexcept { return angle_[m]; }
  float current_radius(std::size_t m) const noexcept { return current_radius_[m]; }
  // Left and right amplitudes (re, im, re, im) waiting for the mode's onset.
  const std::array<float, 4>& pending_amplitude(std::size_t m) const noexcept { return pending_[m]; }
  const KnockBank& knock() const noexcept { return knock_; }
  const KnockBank& thump() const noexcept { return thump_; }
  KnockBank& knock() noexcept { return knock_; }
  KnockBank& thump() noexcept { return thump_; }

 private:
  struct Longitudinal {
    float pole_re = 0.0f, pole_im = 0.0f, gain = 0.0f;
    float l_re = 0.0f, l_im = 0.0f, r_re = 0.0f, r_im = 0.0f;
  };

  struct DamperState {
    bool present = false, damped = false, released = false, landing = false, partial_lift = false;
    std::uint32_t delay_frames = 0;
    std::uint32_t steps = 1;  // L
    std::uint32_t delay_countdown = 0;
    std::uint32_t steps_remaining = 0;
    std::uint32_t landing_counter = 0;
    float buzz = 0.0f;
    float release_l = 0.0f, release_r = 0.0f, inverse_l = 0.0f, inverse_r = 0.0f;
    float previous_l = 0.0f, previous_r = 0.0f;
    float target_share = 1.0f;
    float lift = 0.0f;
    float thump_share = 1.0f;
    float excursion_scale = 0.0f;
    std::uint32_t lift_counter = 0;
  };

  // A release and a relift still to come, frames from the next one rendered
  // (0: none waits); the release comes first when both are due together.
  struct Deferred {
    std::uint32_t release = 0, relift = 0;
    float plain_t60 = 0.0f, lift = 0.0f;
  };

  Voice() = default;

  void land_dampers(float plain_t60, float lift) noexcept;
  void lift_dampers() noexcept;
  // Counts `frames` rendered off what waits, landing or lifting as it falls due.
  void run_deferred(std::size_t frames) noexcept;
  // Frames [from, to) of the modes and both banks.
  void render_span(float* left, float* right, std::size_t from, std::size_t to) noexcept;

  template <bool Stereo>
  void render_modes(float* left, float* right, std::size_t from, std::size_t frames) noexcept;
  template <std::size_t N, bool Stereo>
  void ring_longitudinal(const float* drive_l, const float* drive_r, std::size_t count, float* long_l,
                         float* long_r) noexcept;
  void attack_step() noexcept;
  float half_lift_share(float lift) const noexcept;
  // Summed squared amplitudes of the left and right mode states.
  std::pair<double, double> energy() const noexcept;
  void zero_modes(std::size_t from, std::size_t to) noexcept;
  void copy_mode(std::size_t to, std::size_t from) noexcept;
  void clear_modes() noexcept;

  double rate_ = 48000.0;
  std::size_t mode_count_ = 0;
  alignas(32) std::array<float, max_modes> l_re_{}, l_im_{}, r_re_{}, r_im_{};
  alignas(32) std::array<float, max_modes> pole_re_{}, pole_im_{};
  alignas(32) std::array<float, max_modes> weight_{};
  alignas(32) std::array<float, max_modes> landing_step_{}, damper_rate_{};
  alignas(32) std::array<float, max_modes> free_radius_{}, current_radius_{};
  alignas(32) std::array<float, max_modes> angle_{}, cos_{}, sin_{};
  std::array<std::uint32_t, max_modes> onset_{}, rise_{};
  std::array<std::array<float, 4>, max_modes> pending_{};
  std::array<std::uint16_t, max_modes> order_{};
  std::size_t pending_count_ = 0, started_count_ = 0, rising_cursor_ = 0;
  std::uint32_t elapsed_ = 0;
  std::uint32_t initial_delay_ = 0;

  std::array<Longitudinal, max_longitudinal> longitudinal_{};
  std::size_t longitudinal_count_ = 0;
  float previous_ql_ = 0.0f, previous_qr_ = 0.0f;
  float out_gain_l_ = 1.0f, out_gain_r_ = 1.0f;

  KnockBank knock_, thump_;
  bool has_image_ = false;
  float bend_ratio_ = 1.0f;
  float cull_threshold_ = 1e-14f;
  std::uint32_t cull_counter_ = 0;
  bool inside_next_ = false;
  DamperState damper_;
  Deferred deferred_;
};

}  // namespace vorn_dsp::resonator_piano
