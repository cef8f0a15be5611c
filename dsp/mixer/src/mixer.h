// The block mixer: sums rendered track audio through per-track channel strips
// into 27 buses, runs each bus through its head, chain and rack, adds the
// environment, aligns every path's latency with delay pads and ends in the
// master strip, room blend, master rack, limiter (or output guard) and the
// monitor guard, with meters and a spectrum tap.
//
// Threads: `with_mix` allocates everything, away from or before the audio
// thread. Every other call runs on the audio thread only (no locks) and
// allocates nothing, except `activate`, which builds a channel strip by value.
// Replaced chains are handed back (or drained and then handed back) so that
// the caller frees them off the audio thread.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/src/process_spec.h"
#include "dsp/chain/src/chain.h"
#include "dsp/chain/src/limiter.h"
#include "dsp/blocks/src/convolver.h"
#include "dsp/blocks/src/error.h"
#include "dsp/mixer/src/meter.h"
#include "dsp/mixer/src/block.h"
#include "dsp/mixer/src/parts.h"
#include "dsp/blocks/src/spectrum.h"
#include "dsp/blocks/src/strip.h"
#include "dsp/blocks/src/waveshaper.h"
#include "dsp/mixer/src/batch.h"

namespace vorn_dsp::mixer {

// +1 dB into the master limiter.
inline constexpr float drive_gain = 1.1220185f;

struct Mix {
  std::array<strip::Band, 3> bands{};
  std::vector<strip::Parameters> strips;
  vorn_base::ProcessSpec spec;
  std::uint64_t clock = 0;
  strip::Parameters master{};
  double volume = 1.0;
  bool muted = false;
  double reverb = 0.0;
};

struct MixOptions {
  std::optional<std::size_t> solo_track;
  bool master_processing = true;
  bool as_heard = true;
};

struct Spectrum {
  std::size_t source = 0;
  std::array<float, spectrum::band_count> bands{};
};

struct Processed {
  Frame main{};
  Frame output{};
};

struct RoomFade {
  bool active = false;
  std::uint64_t frames = 0;
  float level = 0.0f;
  std::uint32_t left = 0;
};

struct Track {
  std::array<std::optional<strip::Strip>, bus_count> strips;
  strip::Parameters params;
  std::array<Frame, bus_count> sums{};
  Frame total{};
};

// The frames of latency the device output adds after the mix.
std::uint64_t output_latency_frames(bool device, double rate) noexcept;

// The frames the head has run and the guard has yet to: what the guard
// stage carries from one thread to the other.
struct GuardQueue {
  std::array<Frame, vorn_base::ProcessSpec::engine_block> drive{};  // the guard's input, then its output
  std::array<Frame, vorn_base::ProcessSpec::engine_block> click{};
  std::array<Frame, vorn_base::ProcessSpec::engine_block> post{};
  std::array<Processed, vorn_base::ProcessSpec::engine_block> done{};
  std::uint64_t first_clock = 0;  // the clock of frame 0; the rest follow it
  std::size_t queued = 0;
  std::size_t settled = 0;  // frames of the queue through the guard
};

// Whoever runs the guard on a thread of its own: `join` returns once every
// queue handed to it has been through the guard.
class GuardStage {
 public:
  virtual void join() noexcept = 0;

 protected:
  ~GuardStage() = default;
};

class Mixer {
 public:
  static Result<Mixer> with_mix(const Mix& mix, convolver::Convolver room, const std::array<BusProfile, 9>& profiles,
                                bool align, bool limiter, const MixOptions& options);
  Mixer(Mixer&&) noexcept = default;
  Mixer& operator=(Mixer&&) noexcept = default;
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Inputs.
  Result<void> add(std::size_t track, std::size_t bus, Frame x) noexcept;
  // Adds `x` to the block being captured at its frames `first` onwards, as
  // that many calls of `add` would; refused outside a capture.
  Result<void> add_block(std::size_t track, std::size_t bus, std::size_t first, std::span<const Frame> x) noexcept;
  // Precondition, checked in every build: bus < bus_count.
  void warm(std::size_t bus) noexcept;
  Result<void> activate(std::size_t track, std::size_t bus) noexcept;
  Result<void> deactivate(std::size_t bus) noexcept;

  // Latency.
  // Precondition, checked in every build: bus < bus_count.
  std::uint64_t path_latency(std::size_t bus) const noexcept;
  void realign() noexcept;
  void reorder() noexcept;
  std::uint64_t monitor_latency() const noexcept;

  // Settings.
  Result<void> set_volume(double volume) noexcept;
  void set_muted(bool muted) noexcept;
  Result<void> set_reverb(double amount) noexcept;
  Result<void> set_strip(std::size_t index, std::size_t parameter, double value, double seconds) noexcept;
  Result<void> set_strips(std::span<const strip::Parameters> sets, bool rebuild, double seconds) noexcept;
  // A refused chain comes back with the error; a replaced one on success.
  std::pair<Result<void>, ChainPtr> configure_bus(std::size_t bus, const BusProfile& profile, ChainPtr chain) noexcept;
  std::pair<Result<void>, ChainPtr> set_sound(std::size_t bus, const BusProfile& profile, ChainPtr chain) noexcept;
  ChainPtr take_chain(std::size_t bus) noexcept;
  bool has_environment() const noexcept { return environment_ != nullptr; }
  bool has_rack(RackPlace place) const noexcept {
    const auto r = rack_index(place);
    return r && racks_[*r].chain != nullptr;
  }
  Result<void> set_bus_fader(bool on, std::size_t bus, double level, double pan, double seconds) noexcept;
  std::pair<Result<void>, ChainPtr> set_environment(ChainPtr chain) noexcept;
  std::pair<Result<void>, ChainPtr> set_rack(RackPlace place, ChainPtr chain) noexcept;
  Result<void> set_rack_params(RackPlace place, const Batch& batch) noexcept;
  Result<void> set_chain_params(std::size_t bus, const Batch& batch) noexcept;
  Result<void> set_environment_params(const Batch& batch) noexcept;
  Result<void> set_rack_enabled(RackPlace place, std::size_t block, bool on) noexcept;
  Result<void> set_volume_lanes(const std::array<float, lane_count>& values) noexcept;
  std::unique_ptr<VolumeProgram> set_volume_program(std::unique_ptr<VolumeProgram> program) noexcept;
  void note_on(std::size_t bus, std::uint64_t frame, float velocity) noexcept;
  std::array<std::array<double, 8>, rack_count> rack_reductions_db() const noexcept;
  void set_beat_grid(std::optional<BeatGrid> grid, double next_tick) noexcept {
    beat_grid_ = grid;
    next_tick_ = next_tick;
  }

  // Processing.
  // One frame through the whole mix; frames queued before it are settled first.
  Result<Processed> process_with_monitor(Frame monitor, Frame click, Frame post) noexcept;

  // Frames mixed up to the output guard now and through it a block at a
  // time: `queue_frame` runs a frame's mix as process_with_monitor does and
  // moves the clock, but leaves the guard and what follows it (the monitor
  // guard, the gain at that frame's clock, the non-finite count) to
  // `take_frames`, which runs them over every queued frame at once and hands
  // the frames back in order. The bits are process_with_monitor's. Between
  // the two the gain ramp, monitor guard and non-finite count lag the clock;
  // the setters that touch them settle the queue first. The limiter, the
  // path without master processing and quiet frames (whose guard input
  // rests) run through at once, after what waits. Refused when
  // queue_capacity frames wait; the span holds until the next queue_frame.
  static constexpr std::size_t queue_capacity = vorn_base::ProcessSpec::engine_block;
  Result<void> queue_frame(Frame monitor, Frame click, Frame post) noexcept;
  std::span<const Processed> take_frames() noexcept;
  std::size_t queued_frames() const noexcept { return queue_->queued; }
  // Off, queued frames run the guard one by one as they come: the plain form
  // the block form is measured and tested against.
  void set_guard_block(bool on) noexcept { guard_block_ = on; }
  // `n` frames as that many calls of queue_frame (an empty span reads as
  // frames of 0), with the same bits and state. Inside a planned mix block
  // whose buses, chains and master need nothing frame by frame (no drain,
  // rack, fader, environment chain, solo or spectrum), the head runs
  // over the frames in passes, split where the bus order changes; anything
  // else runs frame by frame. On an error, the frames before the refused one
  // stay queued.
  Result<void> queue_block(std::size_t n, std::span<const Frame> monitor, std::span<const Frame> click,
                           std::span<const Frame> post) noexcept;
  // The guard as a stage of its own. `hand_out` swaps the queue of frames
  // the head ran (none of them through the guard yet) for `empty`, and the
  // guard's own state (its filters, the gain ramp, the monitor guard, the
  // non-finite count) goes with it: from then on only `guard`, on the
  // stage's thread, touches that state, in the order the queues were handed
  // out, while the head runs on. Any call here that needs the guard's state
  // joins the stage first, so the bits are those of take_frames; so does
  // `reclaim_guard`, after which the read-outs of that state hold again.
  void set_guard_stage(GuardStage* stage) noexcept { stage_ = stage; }
  bool can_hand_out() const noexcept {
    return stage_ != nullptr && guards_output() && queue_->queued != 0 && queue_->settled == 0;
  }
  // Precondition, checked in every build: can_hand_out(), and `empty` holds no frame.
  std::unique_ptr<GuardQueue> hand_out(std::unique_ptr<GuardQueue> empty) noexcept;
  void guard(GuardQueue& q) noexcept { settle_run(q); }
  void reclaim_guard() noexcept {
    if (!guard_away_) return;
    stage_->join();
    guard_away_ = false;
  }
  // Off, queue_block runs every frame through the frame head: the plain form
  // the passes are tested and measured against.
  void set_head_block(bool on) noexcept { head_block_ = on; }
  // Frames queue_block ran through the passes.
  std::uint64_t head_block_frames() const noexcept { return head_block_frames_; }

  // Block mixing.
  void enable_block_mix();
  // A block is mixed a block at a time from two sounding buses up (where
  // helpers can share it), or from one when `lone` is set (the renderer sets
  // it: the gain is the block delivery itself), where a chain still running
  // on a bus with no source yet (a render's pre-roll) is worth one too; the
  // bits are the same either way.
  void set_block_mix_lone_bus(bool lone) noexcept { block_mix_lone_bus_ = lone; }
  bool begin_mix_block(std::uint64_t frames) noexcept;
  void next_mix_input_frame() noexcept { ++block_mix_->captured; }
  void next_mix_input_frames(std::size_t n) noexcept { block_mix_->captured += n; }
  block::BlockPlan block_plan() noexcept;
  // Plans the captured block and runs its jobs; `statistics` gains the count
  // of jobs the workers completed.
  void prepare_mix_block(block::JobRunner& workers, std::uint64_t& statistics) noexcept;
  const block::BlockMix* block_mix() const noexcept { return block_mix_.get(); }

  // Drains, meters, spectrum.
  // Precondition, checked in every build: a bus place names a bus below
  // bus_count, a rack place a rack below rack_count.
  ChainPtr push_drain(DrainPlace place, ChainPtr chain, bool bypass, bool uncompressed, float level) noexcept;
  void refresh_drain_mask() noexcept;
  std::size_t draining() const noexcept;
  ChainPtr take_drained() noexcept;
  std::optional<meter::Reading> meter(std::size_t index) const noexcept;
  meter::Reading fader_meter() const noexcept { return fader_->meter.reading(); }
  void set_meter_on(std::size_t index, bool on) noexcept {
    if (index >= meters_.size()) return;
    meters_on_ = meters_on_ - (meters_[index].on ? 1 : 0) + (on ? 1 : 0);
    meters_[index].on = on;
  }
  void set_fader_meter_on(bool on) noexcept { fader_->meter.on = on; }
  // Empties the windows of the first `strips` strip meters and of the fader
  // meter, so that readings start afresh; false when there are fewer.
  bool clear_meters(std::size_t strips) noexcept {
    if (meters_.size() < strips) return false;
    for (std::size_t i = 0; i < strips; ++i) {
      meters_[i].ring.fill(0.0f);
      meters_[i].position = 0;
    }
    fader_->meter.ring.fill(0.0f);
    fader_->meter.position = 0;
    return true;
  }
  void set_spectrum(bool on, std::size_t source) noexcept;
  std::optional<Spectrum> take_spectrum() noexcept;

  // Read-outs.
  double rate() const noexcept { return spec_.rate; }
  std::uint64_t clock() const noexcept { return clock_; }
  std::uint64_t busy_until() const noexcept { return busy_until_; }
  bool started() const noexcept { return started_; }
  float drive() const noexcept { return drive_; }
  double take_limiter_floor() noexcept {
    const double f = limiter_floor_;
    limiter_floor_ = 1.0;
    return f;
  }
  std::uint64_t aligned_latency() const noexcept { return aligned_latency_; }
  std::uint64_t total_latency() const noexcept { return total_latency_; }
  std::uint64_t base_latency() const noexcept { return base_latency_; }
  std::uint64_t latency_cap() const noexcept { return latency_cap_; }
  std::uint64_t stage_latency() const noexcept { return stage_latency_; }
  std::uint32_t crossfade_frames() const noexcept { return crossfade_frames_; }
  std::uint32_t release_frames() const noexcept { return release_frames_; }
  std::uint64_t drain_mask() const noexcept { return drain_mask_; }
  std::uint32_t rack_mask() const noexcept { return rack_mask_; }
  std::uint32_t dropped_keys() const noexcept { return dropped_keys_; }
  // Output and monitor samples that were not finite and left the mixer as 0.
  std::uint64_t nonfinite_samples() const noexcept { return nonfinite_; }
  // Frames that took the quiet path: no input, nothing but resting stages.
  std::uint64_t quiet_frames() const noexcept { return quiet_frames_; }
  std::size_t track_count() const noexcept { return tracks_.size(); }
  const Bus& bus(std::size_t b) const noexcept { return buses_[b]; }
  const Pad& bus_pad(std::size_t b) const noexcept { return bus_pads_[b]; }
  const Pad& output_pad() const noexcept { return output_pad_; }
  const Pad& monitor_pad() const noexcept { return monitor_pad_; }
  const Drain& drain(std::size_t i) const noexcept { return drains_[i]; }
  std::span<const std::uint32_t> order() const noexcept { return {order_.data(), order_len_}; }
  std::span<const std::uint32_t> process_order() const noexcept { return {process_order_.data(), process_len_}; }
  const Target& gain_ramp() const noexcept { return gain_; }
  const Target& dry_ramp() const noexcept { return dry_; }
  const Target& wet_ramp() const noexcept { return wet_; }
  double volume() const noexcept { return volume_; }
  bool muted() const noexcept { return muted_; }
  const MonitorGuard& monitor_guard() const noexcept { return guard_; }
  const StripVolumes& volumes() const noexcept { return volumes_; }
  std::uint32_t track_mask(std::size_t t) const noexcept { return track_masks_[t]; }

 private:
  Mixer() = default;
  void raise(std::uint64_t until) noexcept {
    if (until > busy_until_) busy_until_ = until;
  }
  void mark_input(std::size_t track, std::size_t bus) noexcept { mark_input_at(track, bus, clock_); }
  void mark_input_at(std::size_t track, std::size_t bus, std::uint64_t clock) noexcept;
  // The block head: whether the next `n` frames may take it, the frame-wise
  // bookkeeping of one frame of the block (its marks, and on a 128-frame
  // step the expiry), and the passes over frames [first, end) of the span.
  bool head_block_ready(std::size_t n, std::span<const Frame> monitor, std::span<const Frame> click,
                        std::span<const Frame> post) const noexcept;
  void mark_block_frame(std::size_t bn, std::uint64_t clock) noexcept;
  // The marks of block frames [from, to] at once; false, with nothing
  // marked, where a frame gives a track a new bus.
  bool mark_block_run(std::size_t from, std::size_t to, std::uint64_t clock_of_0) noexcept;
  void expire_marks(std::uint64_t clock) noexcept;
  void head_passes(std::size_t first, std::size_t end, std::span<const Frame> monitor, std::span<const Frame> click,
                   std::span<const Frame> post) noexcept;
  bool in_mix_block() const noexcept {
    return block_mix_ && block_mix_->planned && !block_mix_->capturing && clock_ >= block_mix_->start &&
           clock_ - block_mix_->start < block_mix_->length;
  }
  // A frame with no input in, no block, no chain, rack, drain, fader, meter,
  // spectrum or tick, and no 128-frame step due.
  bool quiet_frame(Frame monitor, Frame click, Frame post) const noexcept;
  // A frame's mix up to the output guard's input; moves the clock.
  struct Head {
    Frame drive{};
    Frame click{};  // after the output pad
  };
  template <bool Quiet>
  Result<Head> run_head(Frame monitor, Frame click, Frame post) noexcept;
  [[gnu::always_inline]] inline Result<Head> head(Frame monitor, Frame click, Frame post) noexcept;
  bool guards_output() const noexcept { return options_.master_processing && !limiter_; }
  // The limiter or the pad that stands in for it, per frame.
  Frame master_out(Frame drive) noexcept;
  // What follows the guard, at the frame's own clock.
  [[gnu::always_inline]] inline Processed finish_frame(Frame out, Frame post, Frame click, std::uint64_t clock) noexcept;
  // Runs the guard and what follows it over the queued frames not yet run.
  void settle_queue() noexcept {
    reclaim_guard();
    if (queue_->settled != queue_->queued) settle_run(*queue_);
  }
  void settle_run(GuardQueue& q) noexcept;
  std::uint64_t rack_latency(std::size_t bus) const noexcept;
  std::uint64_t environment_latency() const noexcept;
  std::optional<std::size_t> rack_of_bus(std::size_t bus) const noexcept;
  bool rack_draining(std::size_t rack) const noexcept;
  float running_fade(DrainPlace place) const noexcept;
  void settle_switches(chain::Chain& c) const noexcept;
  void recompute_masks(std::size_t bus) noexcept;
  std::optional<std::size_t> rack_index(RackPlace place) const noexcept;
  Result<void> apply_batch(chain::Chain& c, const Batch& batch) noexcept;
  void glide(Target& t, double goal, double seconds) noexcept;
  Frame room_step(Frame e, float dry, float wet) noexcept {
    if (!options_.as_heard) return e;
    // A send at 0 feeds the room nothing: it is emptied once and rests until
    // the send rises again.
    if (wet == 0.0f && room_resting_) return {e[0] * dry, e[1] * dry};
    return room_run(e, dry, wet);
  }
  Frame room_run(Frame e, float dry, float wet) noexcept;

  vorn_base::ProcessSpec spec_;
  std::uint64_t clock_ = 0;
  bool align_ = false;
  MixOptions options_{};
  strip::Layout layout_{};

  std::vector<Track> tracks_;
  std::vector<Bus> buses_;
  std::array<std::uint32_t, bus_count> order_{};
  std::size_t order_len_ = 0;
  std::array<std::uint32_t, bus_count> process_order_{};
  std::size_t process_len_ = 0;
  bool order_dirty_ = true;
  std::uint32_t dropped_keys_ = 0;
  std::uint32_t chain_mask_ = 0;
  std::uint32_t switch_mask_ = 0;
  std::array<std::uint32_t, 8> track_masks_{};
  std::array<std::array<std::uint64_t, bus_count>, 8> track_marks_{};
  bool started_ = false;
  std::uint64_t busy_until_ = 0;

  std::optional<convolver::Convolver> room_;
  bool room_resting_ = false;  // emptied while the send is at 0
  bool block_mix_lone_bus_ = false;
  ChainPtr environment_;

  std::optional<strip::Strip> master_;
  strip::Parameters master_params_{};
  Target dry_;
  Target wet_;
  double volume_ = 1.0;
  bool muted_ = false;
  double reverb_ = 0.0;
  std::unique_ptr<chain::limiter::Limiter> limiter_;
  float drive_ = 1.0f;
  double limiter_floor_ = 1.0;
  std::unique_ptr<waveshaper::Curve> guard_curve_;
  std::unique_ptr<waveshaper::Kernel2x> guard_kernel_;
  std::unique_ptr<std::array<waveshaper::Shaper4x, 2>> guard_shaper_;
  // The output guard's state, which a guard stage's thread writes while the
  // head runs on: on cache lines of its own, so that neither thread's stores
  // take the other's lines away every block.
  alignas(64) Target gain_;
  MonitorGuard guard_;
  std::uint64_t nonfinite_ = 0;
  alignas(64) std::unique_ptr<GuardQueue> queue_;
  GuardStage* stage_ = nullptr;
  bool guard_away_ = false;  // the guard's state is the stage's until it joins
  bool guard_block_ = true;
  bool head_block_ = true;
  std::uint64_t head_block_frames_ = 0;
  RoomFade room_fade_;

  std::array<Rack, rack_count> racks_;
  std::unique_ptr<BusFader> fader_;
  std::optional<std::size_t> fader_bus_;
  std::uint32_t rack_mask_ = 0;

  std::array<Drain, drain_count> drains_;
  std::uint64_t drain_mask_ = 0;
  std::uint64_t drain_serial_ = 0;

  std::vector<Pad> bus_pads_;
  std::vector<Pad> drain_pads_;
  Pad output_pad_;
  Pad monitor_pad_;
  Pad limiter_pad_;
  std::uint64_t base_latency_ = 0;
  std::uint64_t aligned_latency_ = 0;
  std::uint64_t latency_cap_ = 0;
  std::uint64_t stage_latency_ = 0;
  std::uint64_t stage_reserve_ = 0;
  std::uint64_t tail_latency_ = 0;
  std::uint64_t total_latency_ = 0;
  std::size_t pad_capacity_ = 0;
  std::uint32_t crossfade_frames_ = 1;
  std::uint32_t release_frames_ = 1;
  std::uint64_t minute_frames_ = 0;
  std::uint64_t idle_limit_ = 0;

  std::vector<meter::Meter> meters_;
  std::size_t meters_on_ = 0;  // how many of meters_ are on: none costs no walk per frame
  std::unique_ptr<spectrum::Analyser> analyser_;
  bool spectrum_on_ = false;
  std::size_t spectrum_source_ = 0;
  StripVolumes volumes_;
  std::optional<BeatGrid> beat_grid_;
  double next_tick_ = 0.0;
  bool fed_ = false;  // a frame other than 0 came in since the last frame
  std::uint64_t quiet_frames_ = 0;
  std::unique_ptr<block::BlockMix> block_mix_;
  block::JobContext job_context_{};
};

}  // namespace vorn_dsp::mixer
