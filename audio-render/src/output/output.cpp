// The block cycle: one output buffer cut into blocks of at most 256 frames.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "audio-render/src/input/input.h"
#include "audio-render/src/output/convert.h"
#include "audio-render/src/output/guard_stage.h"
#include "audio-render/src/output/mix_stage.h"
#include "audio-render/src/live/plans.h"
#include "audio-render/src/renderer/renderer.h"
#include "base/src/denormals.h"
#include "base/src/saturate.h"
#include "dsp/engine/src/engine.h"
#include "dsp/engine/src/track_render/cache.h"
#include "dsp/mixer/src/block.h"
#include "platform/src/scheduling.h"

namespace vorn_audio_render {

namespace {

using vorn_base::Frame;

// What a block's buffers hold; the blocks themselves are as long as the
// engine was prepared for, which is never longer.
constexpr std::size_t block_limit = vorn_base::ProcessSpec::engine_block;
constexpr std::size_t strip_meters = 7;
constexpr std::uint64_t channel_limit = std::uint64_t{1} << 56;

Frame scaled(Frame f, float g) noexcept { return {f.left * g, f.right * g}; }

Frame at(vorn_base::ConstFrames s, std::size_t j) noexcept { return s.empty() ? Frame{} : s[j]; }

// The render's peak reduction, raised to a block's where that is more.
void raise_peak(Shared& shared, float reduction) noexcept {
  if (!(reduction > 0.0f)) return;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(reduction);
  std::uint32_t seen = shared.peak_reduction.load(std::memory_order_relaxed);
  while (bits > seen && !shared.peak_reduction.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
}

// Takes every routed frame the engine renders and sends it to the voice's own
// input, its track bus, or across the two while a track's feed fades. Blocks
// of a voice's frames go to the mixer's capture a span at a time.
class RoutedSink final : public vorn_dsp::FrameSink {
 public:
  RoutedSink(vorn_dsp::mixer::Mixer& mixer, const vorn_dsp::InstrumentEngine& engine, std::span<float> note_routes,
             std::span<std::uint64_t> note_frames, std::span<float> track_routes, std::span<TrackFlags> flags,
             const std::array<bool, tracks>& feed, float step, std::uint64_t block_start,
             output::BlockRecord* record = nullptr) noexcept
      : mixer_(mixer), engine_(engine), note_routes_(note_routes), note_frames_(note_frames),
        track_routes_(track_routes), flags_(flags), feed_(feed), step_(step), block_start_(block_start),
        now_(block_start), record_(record) {}

  // The engine frame the next frames belong to.
  void at(std::uint64_t frame) noexcept { now_ = frame; }
  // While the mixer captures the block, single frames too go in at their own
  // frame: a block render hands on frame by frame whatever it cannot hand on
  // as spans, and the capture's own position stands still until it is done.
  void capture() noexcept { capturing_ = true; }

  void frame(vorn_dsp::SourceKind kind, std::uint32_t voice, std::uint64_t route, std::uint64_t bus,
             Frame x) noexcept override {
    if (capturing_) {
      block(kind, voice, route, bus, engine_.clock(), vorn_base::ConstFrames(&x, 1));
      return;
    }
    if (!ok_) return;
    if (route >= tracks) {
      keep(mixer_.add(route, bus, x));
      return;
    }
    float* p = fade(kind, voice, route, now_);
    if (p == nullptr || !activate(route, *p)) return;
    const std::size_t track_bus = first_track_bus + route;
    if (*p <= 0.0f) {
      keep(mixer_.add(route, bus, x));
    } else if (*p >= 1.0f) {
      keep(mixer_.add(route, track_bus, x));
    } else if (keep(mixer_.add(route, bus, scaled(x, 1.0f - *p)))) {
      keep(mixer_.add(route, track_bus, scaled(x, *p)));
    }
  }

  // Only while the mixer captures the block: its frames go there by offset.
  void block(vorn_dsp::SourceKind kind, std::uint32_t voice, std::uint64_t route, std::uint64_t bus,
             std::uint64_t first, vorn_base::ConstFrames x) noexcept override {
    if (!ok_ || x.empty()) return;
    if (x.size() > gains_.size()) {
      ok_ = false;
      return;
    }
    const auto offset = static_cast<std::size_t>(first - block_start_);
    if (route >= tracks) {
      keep(put(route, bus, offset, x));
      return;
    }
    // The route's gain frame by frame, then runs that go wholly to the bus,
    // wholly to the track bus, or across both, as single frames would.
    bool leans = false;
    for (std::size_t k = 0; k < x.size(); ++k) {
      const float* p = fade(kind, voice, route, first + k);
      if (p == nullptr) return;
      gains_[k] = *p;
      leans = leans || *p > 0.0f;
    }
    if (leans && !activate(route, 1.0f)) return;
    const std::size_t track_bus = first_track_bus + route;
    const auto side = [](float g) { return g <= 0.0f ? 0 : g >= 1.0f ? 2 : 1; };
    for (std::size_t i = 0; i < x.size() && ok_;) {
      const int s = side(gains_[i]);
      std::size_t j = i + 1;
      while (j < x.size() && side(gains_[j]) == s) ++j;
      const vorn_base::ConstFrames run = x.subspan(i, j - i);
      if (s == 0) {
        keep(put(route, bus, offset + i, run));
      } else if (s == 2) {
        keep(put(route, track_bus, offset + i, run));
      } else {
        for (std::size_t k = 0; k < run.size(); ++k) {
          bus_part_[k] = scaled(run[k], 1.0f - gains_[i + k]);
          track_part_[k] = scaled(run[k], gains_[i + k]);
        }
        if (keep(put(route, bus, offset + i, vorn_base::ConstFrames(bus_part_.data(), run.size()))))
          keep(put(route, track_bus, offset + i, vorn_base::ConstFrames(track_part_.data(), run.size())));
      }
      i = j;
    }
  }

  bool ok() const noexcept { return ok_; }

 private:
  // The mixer's capture takes the frames, or the block's record keeps them
  // for the mix stage in the order they came.
  vorn_dsp::Result<void> put(std::uint64_t route, std::uint64_t bus, std::size_t first,
                             vorn_base::ConstFrames x) noexcept {
    if (record_ == nullptr) return mixer_.add_block(route, bus, first, x);
    if (!record_->add(route, bus, first, x)) return std::unexpected(vorn_dsp::Error::Capacity);
    return {};
  }
  bool keep(const vorn_dsp::Result<void>& r) noexcept {
    if (!r) ok_ = false;
    return ok_;
  }

  // The source's route, stepped toward its track's feed: a voice's once per
  // frame, another source's once per call.
  float* fade(vorn_dsp::SourceKind kind, std::uint32_t voice, std::uint64_t route, std::uint64_t at) noexcept {
    float* p = nullptr;
    if (kind == vorn_dsp::SourceKind::Voice) {
      if (voice < 1 || voice > note_routes_.size()) {
        ok_ = false;
        return nullptr;
      }
      p = &note_routes_[voice - 1];
      std::uint64_t& stamp = note_frames_[voice - 1];
      if (stamp == at + 1) return p;
      stamp = at + 1;
    } else {
      p = &track_routes_[route];
    }
    *p = feed_[route] ? std::min(*p + step_, 1.0f) : std::max(*p - step_, 0.0f);
    return p;
  }
  // The track bus comes to life the first time the route leans on it.
  bool activate(std::uint64_t route, float p) noexcept {
    if (p > 0.0f && flags_[route].serial) {
      flags_[route].serial = false;
      return keep(mixer_.activate(route, first_track_bus + route));
    }
    return true;
  }

  vorn_dsp::mixer::Mixer& mixer_;
  const vorn_dsp::InstrumentEngine& engine_;
  std::span<float> note_routes_;
  std::span<std::uint64_t> note_frames_;
  std::span<float> track_routes_;
  std::span<TrackFlags> flags_;
  const std::array<bool, tracks>& feed_;
  float step_;
  std::uint64_t block_start_;
  std::uint64_t now_;
  output::BlockRecord* record_;
  bool ok_ = true;
  bool capturing_ = false;
  // Scratch for one call of block, written before it is read: a sink is
  // made every block, and zeroing these each time would cost more than the
  // routing of a held note.
  std::array<float, block_limit> gains_;
  std::array<Frame, block_limit> bus_part_;
  std::array<Frame, block_limit> track_part_;
};

}  // namespace

void Renderer::output_inner(std::span<float> buffer, std::size_t channels, const input::InputBuses& inputs,
                            bool always_write, bool clamp, bool audible) noexcept VORN_NONBLOCKING {
  render_buffer(buffer, channels, inputs, always_write, clamp, audible);
}

void Renderer::output_inner(std::span<std::int16_t> buffer, std::size_t channels, const input::InputBuses& inputs,
                            bool always_write, bool clamp, bool audible) noexcept VORN_NONBLOCKING {
  render_buffer(buffer, channels, inputs, always_write, clamp, audible);
}

void Renderer::output_inner(std::span<std::uint16_t> buffer, std::size_t channels, const input::InputBuses& inputs,
                            bool always_write, bool clamp, bool audible) noexcept VORN_NONBLOCKING {
  render_buffer(buffer, channels, inputs, always_write, clamp, audible);
}

void Renderer::output_inner(std::array<float, offline_samples>& buffer, std::size_t channels,
                            const input::InputBuses& inputs, bool always_write, bool clamp,
                            bool audible) noexcept VORN_NONBLOCKING {
  staging_ = (guard_stage_ || mix_stage_) && channels == 2;
  stage_write_ = always_write || audible;
  render_buffer(std::span<float>(buffer), channels, inputs, always_write, clamp, audible);
  staging_ = false;
}

template <class Sample>
void Renderer::render_buffer(std::span<Sample> buffer, std::size_t channels, const input::InputBuses& inputs,
                             bool always_write, bool clamp, bool audible) noexcept {
  // Every render shares one arithmetic, offline ones too.
  const vorn_base::denormals::Scope flush;
  using F = output::Format<Sample>;
  // Every sample the blocks do not write reads silence, written once.
  const auto silence = [&](std::size_t from, std::size_t to) {
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(from), buffer.begin() + static_cast<std::ptrdiff_t>(to),
              F::silence);
  };
  shared_->callbacks.fetch_add(1, std::memory_order_relaxed);
  if (channels == 0 || channels >= channel_limit || buffer.size() % channels != 0) {
    silence(0, buffer.size());
    fail(fault::buffer);
    return;
  }
  const std::size_t frames = buffer.size() / channels;
  if (!inputs.valid(frames)) {
    silence(0, buffer.size());
    fail(fault::inputs);
    return;
  }
  // Channels past the second are never written.
  if (channels > 2) silence(0, buffer.size());
  // The block writes the frames it reports before they are read.
  std::array<Frame, block_limit> out;
  const std::size_t block = engine_->spec().max_frames;
  for (std::size_t f0 = 0; f0 < frames; f0 += block) {
    const std::size_t n = std::min(block, frames - f0);
    const bool write = always_write || audible;
    const BlockEnd end = render_block(f0, n, inputs, audible, clamp, out);
    std::uint64_t nonzero = 0;
    const std::size_t written = write ? end.frames : 0;
    if (write) {
      for (std::size_t i = 0; i < end.frames; ++i) {
        Sample* s = buffer.data() + channels * (f0 + i);
        if (channels == 1) {
          const float x = (out[i].left + out[i].right) * 0.5f;
          s[0] = F::write(x);
          nonzero += F::nonzero(x);
        } else {
          s[0] = F::write(out[i].left);
          s[1] = F::write(out[i].right);
          nonzero += F::nonzero(out[i].left) + F::nonzero(out[i].right);
        }
      }
    }
    if (!end.complete) {
      silence(channels * (f0 + written), buffer.size());
      return;
    }
    silence(channels * (f0 + written), channels * (f0 + n));
    finish_block(n, nonzero);
  }
}

template void Renderer::render_buffer(std::span<float>, std::size_t, const input::InputBuses&, bool, bool,
                                      bool) noexcept;
template void Renderer::render_buffer(std::span<std::int16_t>, std::size_t, const input::InputBuses&, bool, bool,
                                      bool) noexcept;
template void Renderer::render_buffer(std::span<std::uint16_t>, std::size_t, const input::InputBuses&, bool, bool,
                                      bool) noexcept;

Renderer::BlockEnd Renderer::render_block(std::size_t f0, std::size_t n, const input::InputBuses& inputs,
                                          bool audible, bool clamp, std::array<Frame, block_limit>& out) noexcept {
  block_piped_ = false;
  if (mix_stage_ && staging_) return render_block_piped(f0, n, inputs, audible, clamp, out);
  if (shared_->failed()) return {};
  commands();
  poll_plans();
  collect_drained();
  sync_drawbars();
  return mix_block(f0, n, inputs, audible, clamp, out);
}

Renderer::BlockEnd Renderer::mix_block(std::size_t f0, std::size_t n, const input::InputBuses& inputs, bool audible,
                                       bool clamp, std::array<Frame, block_limit>& out) noexcept {
  if (shared_->failed()) return {};

  vorn_dsp::mixer::Mixer& mixer = *mixer_;
  const std::uint32_t spectrum = shared_->spectrum_request.load(std::memory_order_relaxed);
  const bool metering = shared_->metering.load(std::memory_order_relaxed);
  if (metering) {
    if (!meters_on_) {
      if (!mixer.clear_meters(strip_meters)) {
        fail(fault::rejected);
        return {};
      }
      for (std::size_t m = 0; m < strip_meters; ++m) mixer.set_meter_on(m, true);
      mixer.set_fader_meter_on(true);
      next_meter_frame_ = frame();
      reduction_hold_ = 0.0f;
    }
    meters_on_ = true;
    mixer.set_spectrum(spectrum < strip_meters, spectrum);
  } else {
    if (meters_on_) {
      for (std::size_t m = 0; m < strip_meters; ++m) mixer.set_meter_on(m, false);
      mixer.set_fader_meter_on(false);
    }
    meters_on_ = false;
    mixer.set_spectrum(false, spectrum);
  }

  const std::uint64_t start = frame();
  // The click route writes every frame of the block it is handed.
  std::array<float, block_limit> click_left;
  std::array<float, block_limit> click_right;
  Pcm& pcm = capture_;
  pcm.start_frame = start;
  pcm.frames = n;
  pcm.tag = Pcm::no_meters;
  bool clicks = false;
  if (click_) {
    click_->process(*shared_, start, std::span(click_left).first(n), std::span(click_right).first(n));
    if (shared_->failed()) return {};
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < n; ++i)
      bits |= std::bit_cast<std::uint32_t>(click_left[i]) | std::bit_cast<std::uint32_t>(click_right[i]);
    clicks = bits != 0;
  } else {
    std::fill_n(click_left.begin(), n, 0.0f);
    std::fill_n(click_right.begin(), n, 0.0f);
  }

  if (audible == mixer.muted()) mixer.set_muted(!audible);

  const float step = static_cast<float>(1.0 / (engine_->rate() * 0.02));
  std::array<bool, tracks> feed{};
  for (std::size_t k = 0; k < tracks; ++k) feed[k] = track_flags_[k].note_feed;
  engine_->set_block_end_mark(start + n);

  // The mixer captures the block and runs each bus's work for all of it at
  // once, on the helpers when there are any; a track bus that may come to
  // life mid-block keeps the block frame by frame.
  const bool helpers = workers_ && workers_->workers().helper_count() != 0;
  bool serial_risk = false;
  for (std::size_t k = 0; k < tracks; ++k)
    serial_risk = serial_risk || (track_flags_[k].serial && engine_->has_routed_voice(k));
  const bool parallel = !serial_risk && mixer.begin_mix_block(n);
  const bool cached = helpers && prepare_helper_block(n);

  RoutedSink sink(mixer, *engine_, note_routes_, note_route_frames_, track_routes_, track_flags_, feed, step, start);
  // The mixer runs each frame up to its output guard as it comes and the
  // guard over the block at the end: nothing mid-block reads or sets what
  // the guard and the stages after it touch, and a block never spans a
  // command, so the bits are those of frame by frame.
  const auto mix_step = [&](std::size_t i) {
    const std::size_t j = f0 + i;
    return mixer.queue_frame(at(inputs.mix_input, j), {click_left[i], click_right[i]}, at(inputs.monitor_input, j))
        .has_value();
  };
  // Hands on the frames mixed so far, which are the block's first ones; the
  // capture's samples after them read silence.
  const auto take_mixed = [&] {
    const auto mixed = mixer.take_frames();
    for (std::size_t i = 0; i < mixed.size(); ++i) {
      pcm.samples[i] = mixed[i].main.left;
      pcm.samples[block_limit + i] = mixed[i].main.right;
      Frame o = mixed[i].output;
      if (clamp) o = {std::clamp(o.left, -1.0f, 1.0f), std::clamp(o.right, -1.0f, 1.0f)};
      out[i] = o;
    }
    for (std::size_t i = mixed.size(); i < n; ++i) out[i] = Frame{};
    const std::size_t tail = block_limit - std::min(mixed.size(), block_limit);
    std::fill_n(pcm.samples.begin() + static_cast<std::ptrdiff_t>(block_limit - tail), tail, 0.0f);
    std::fill_n(pcm.samples.begin() + static_cast<std::ptrdiff_t>(2 * block_limit - tail), tail, 0.0f);
  };
  const auto refuse = [&](std::size_t i) {
    take_mixed();
    fail(fault::rejected);
    return BlockEnd{i, false};
  };

  // While the mixer captures the whole block, the engine hands it each
  // voice's frames a block at a time; otherwise frame by frame.
  if (parallel) {
    sink.capture();
    const auto rendered = cached ? engine_->render_cached_routed_block(workers_->cache(), sink)
                                 : engine_->render_routed_block(sink, n);
    if (!rendered || !sink.ok()) return refuse(0);
  }
  // An engine with nothing to hand on moves its clocks for the whole block
  // at once: no frame of it reaches the sink, so the order is free.
  const bool quiet = !parallel && !cached && engine_->quiet();
  if (quiet) engine_->advance_quiet(n);
  // A captured block with no track input to add has nothing to do frame by
  // frame but count the frames.
  bool inputs_on = false;
  for (std::size_t k = 0; k < tracks; ++k) inputs_on = inputs_on || track_flags_[k].activated;
  if (parallel && !inputs_on) mixer.next_mix_input_frames(n);
  for (std::size_t i = 0; i < n && (!parallel || inputs_on); ++i) {
    if (!parallel && !quiet) {
      sink.at(start + i);
      const auto rendered = cached ? engine_->render_cached_routed_voices(workers_->cache(), sink)
                                   : engine_->render_routed_voices(sink);
      if (!rendered || !sink.ok()) return refuse(i);
    }
    for (std::size_t k = 0; k < tracks; ++k) {
      if (!track_flags_[k].activated) continue;
      if (const auto x = inputs.track(k, f0 + i); x && !mixer.add(k, first_track_bus + k, *x)) return refuse(i);
    }
    if (parallel) {
      mixer.next_mix_input_frame();
    } else if (!mix_step(i)) {
      return refuse(i);
    }
  }
  if (parallel) {
    std::uint64_t completed = 0;
    if (helpers) {
      vorn_dsp::mixer::block::PoolRunner<track_workers::TrackWorkers> runner(workers_->workers());
      mixer.prepare_mix_block(runner, completed);
    } else {
      vorn_dsp::mixer::block::InlineRunner runner;
      mixer.prepare_mix_block(runner, completed);
    }
    shared_->mix_blocks.fetch_add(1, std::memory_order_relaxed);
    // The planned block's head runs over it in passes where the mixer can;
    // a refused frame leaves the ones before it queued.
    // A silent click goes in as no frames, which the mixer reads as +0.
    std::array<Frame, block_limit> click_frames;
    if (clicks)
      for (std::size_t i = 0; i < n; ++i) click_frames[i] = {click_left[i], click_right[i]};
    const auto part = [&](vorn_base::ConstFrames s) { return s.empty() ? s : s.subspan(f0, n); };
    const vorn_base::ConstFrames click_in = clicks ? vorn_base::ConstFrames(click_frames.data(), n) : vorn_base::ConstFrames{};
    if (!mixer.queue_block(n, part(inputs.mix_input), click_in, part(inputs.monitor_input)))
      return refuse(mixer.queued_frames());
  }
  // A block the head ran whole goes to the guard stage, which hands its
  // frames to the capture once through; the buffer reads silence.
  block_staged_ = parallel && staging_ && guard_stage_ && mixer.can_hand_out() && mixer.queued_frames() == n &&
                  guard_stage_->has_room();
  if (block_staged_) {
    output::GuardStage::Slot& slot = guard_stage_->next();
    slot.queue = mixer.hand_out(std::move(slot.queue));
    slot.clamp = clamp;
    slot.write = stage_write_;
    guard_stage_->submit();
    shared_->staged_blocks.fetch_add(1, std::memory_order_relaxed);
    std::fill_n(out.begin(), n, Frame{});
  } else {
    take_mixed();
  }

  const float r = output::reduction_db(mixer.take_limiter_floor());
  if (metering) {
    reduction_hold_ = std::max(reduction_hold_, r);
    const std::uint64_t now = frame();
    if (now >= next_meter_frame_) {
      Meters& m = pcm.meters;
      for (std::size_t s = 0; s < strip_meters; ++s) m.strips[s] = mixer.meter(s).value_or(vorn_dsp::meter::Reading{});
      m.fader = mixer.fader_meter();
      m.reduction = reduction_hold_;
      reduction_hold_ = 0.0f;
      const auto racks = mixer.rack_reductions_db();
      for (std::size_t p = 0; p < m.racks.size(); ++p)
        for (std::size_t b = 0; b < m.racks[p].size(); ++b) m.racks[p][b] = static_cast<float>(racks[p][b]);
      pcm.tag = Pcm::meters_only;
      if (const auto sp = mixer.take_spectrum()) {
        m.spectrum = sp->bands;
        m.spectrum_source = static_cast<std::uint8_t>(sp->source);
        pcm.tag = Pcm::meters_and_spectrum;
      }
      m.frame = now;
      const std::uint64_t skipped = (now - next_meter_frame_) / meter_interval_ + 1;
      const std::uint64_t ahead = skipped > std::numeric_limits<std::uint64_t>::max() / meter_interval_
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : skipped * meter_interval_;
      next_meter_frame_ = vorn_base::sat_add(next_meter_frame_, ahead);
    }
  }
  block_reduction_ = r;
  if (block_staged_) guard_stage_->newest().pcm = pcm;
  return {n, true};
}

bool Renderer::pipeable(const input::InputBuses& inputs) const noexcept {
  // Whatever would reach the mixer while the voices render, or needs it
  // frame by frame beside them, keeps the block here: a track bus that may
  // come to life mid-block, track inputs, the side inputs and the meters.
  for (const TrackFlags& f : track_flags_)
    if (f.serial || f.activated) return false;
  return inputs.mix_input.empty() && inputs.monitor_input.empty() &&
         !shared_->metering.load(std::memory_order_relaxed) && !meters_on_;
}

void Renderer::settle_mix() noexcept {
  // One wake-up for all of them, not one for each.
  if (mix_stage_->out() != 0) mix_stage_->await(mix_stage_->out());
  while (mix_stage_->out() != 0) deliver_mixed();
  // The notes kept for the next block reach the mixer before whatever
  // touches it next, as they would have when their starts came.
  mix_stage_->send_notes();
}

void Renderer::deliver_mixed() noexcept {
  output::MixStage& stage = *mix_stage_;
  output::MixStage::Slot& slot = stage.oldest();
  shared_->tail_frames.store(slot.tail, std::memory_order_relaxed);
  shared_->draining.store(slot.draining, std::memory_order_release);
  shared_->key_cycles.store(slot.dropped_keys, std::memory_order_release);
  raise_peak(*shared_, slot.reduction);
  if (slot.ok) {
    if (!rings_.capture.push(slot.pcm)) shared_->capture_dropped.fetch_add(slot.frames, std::memory_order_relaxed);
    if (slot.write) shared_->audible_samples.fetch_add(slot.nonzero, std::memory_order_relaxed);
  }
  stage.release();
  shared_->staged_waits.store(stage.waits(), std::memory_order_relaxed);
  shared_->mix_thread_guards.store(stage.guarded_on_mix_thread(), std::memory_order_relaxed);
}

bool Renderer::motors_idle() const noexcept {
  const auto idle = [](const vorn_dsp::chain::Chain* c) {
    if (c == nullptr) return true;
    if (c->drawbar_levels()) return false;
    for (const auto& s : c->slots())
      if (s.block.kind() == vorn_dsp::chain::KindId::Motor) return false;
    return true;
  };
  for (std::uint32_t slot = 0; slot < live::plan_slots; ++slot) {
    const auto bound = plans_->bus_of(slot);
    if (!bound) continue;
    if (*bound >= vorn_dsp::mixer::bus_count || !idle(mixer_->bus(*bound).chain.get())) return false;
  }
  for (std::size_t track = 0; track < tracks; ++track)
    if (track_flags_[track].note_feed && !idle(mixer_->bus(first_track_bus + track).chain.get())) return false;
  return true;
}

// The drawbar sync where no chain it reads has drawbars or a motor: each
// motor it would store reads as none.
void Renderer::rest_motors() noexcept {
  for (std::uint32_t slot = 0; slot < live::plan_slots; ++slot)
    if (const auto bound = plans_->bus_of(slot)) engine_->motor(*bound) = vorn_dsp::BusMotor{};
  for (std::size_t track = 0; track < tracks; ++track) engine_->motor(first_track_bus + track) = vorn_dsp::BusMotor{};
}

// The block's voices on the helpers, where the engine finds groups worth
// their hand-over; false leaves them to the calling thread.
bool Renderer::prepare_helper_block(std::size_t n) noexcept {
  if (!workers_ || workers_->workers().helper_count() == 0) return false;
  std::size_t jobs = 0;
  const std::size_t limit = workers_->workers().helper_count() + 1;
  if (engine_->prepare_track_block_with_limit(workers_->cache(), n, limit, jobs, workers_->runner(), group_rule_) == 0)
    return false;
  shared_->track_blocks.fetch_add(1, std::memory_order_relaxed);
  shared_->track_jobs.fetch_add(jobs, std::memory_order_relaxed);
  return true;
}

Renderer::BlockEnd Renderer::render_block_piped(std::size_t f0, std::size_t n, const input::InputBuses& inputs,
                                                bool audible, bool clamp, std::array<Frame, block_limit>& out) noexcept {
  output::MixStage& stage = *mix_stage_;
  // A command that may reach the mixer waits for the blocks out as it is
  // applied, so that it lands between the same two blocks.
  if (shared_->failed() || pending_returned_) settle_mix();
  if (shared_->failed()) return {};
  commands();
  if (rings_.retired.available() >= custom::outcome_capacity) {
    custom::Outcomes outcomes = batch();
    plans_->poll(*engine_, outcomes);
    if (!outcomes.empty()) settle_mix();
    apply_plan_outcomes(outcomes);
  }
  if (!pipeable(inputs)) {
    settle_mix();
    collect_drained();
    sync_drawbars();
    return mix_block(f0, n, inputs, audible, clamp, out);
  }
  // The drained chains and the drawbars read the mixer the blocks out are
  // running, unless no chain drains and none they read has drawbars or a
  // motor.
  if (stage.out() != 0 && stage.drains_idle && motors_idle_) {
    rest_motors();
  } else {
    settle_mix();
    collect_drained();
    sync_drawbars();
    motors_idle_ = motors_idle();
    bool idle = mixer_->draining() == 0;
    for (std::size_t i = 0; i < vorn_dsp::mixer::drain_count; ++i)
      idle = idle && mixer_->drain(i).state == vorn_dsp::mixer::DrainState::Free;
    stage.drains_idle = idle;
    stage.monitor_latency = mixer_->monitor_latency();
  }
  if (shared_->failed()) return {};

  const std::uint64_t start = frame();
  output::MixStage::Slot& slot = stage.next();
  slot.record.clear();
  slot.frames = n;
  slot.clamp = clamp;
  slot.write = stage_write_;
  slot.pcm.start_frame = start;
  slot.pcm.frames = n;
  slot.pcm.tag = Pcm::no_meters;
  slot.clicks = false;
  if (click_) {
    std::array<float, block_limit> left;
    std::array<float, block_limit> right;
    click_->process(*shared_, start, std::span(left).first(n), std::span(right).first(n));
    if (shared_->failed()) return {};
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
      bits |= std::bit_cast<std::uint32_t>(left[i]) | std::bit_cast<std::uint32_t>(right[i]);
      slot.click[i] = {left[i], right[i]};
    }
    slot.clicks = bits != 0;
  }

  const float step = static_cast<float>(1.0 / (engine_->rate() * 0.02));
  std::array<bool, tracks> feed{};
  for (std::size_t k = 0; k < tracks; ++k) feed[k] = track_flags_[k].note_feed;
  engine_->set_block_end_mark(start + n);
  const bool cached = prepare_helper_block(n);
  RoutedSink sink(*mixer_, *engine_, note_routes_, note_route_frames_, track_routes_, track_flags_, feed, step, start,
                  &slot.record);
  sink.capture();
  const auto rendered = cached ? engine_->render_cached_routed_block(workers_->cache(), sink)
                               : engine_->render_routed_block(sink, n);
  if (!rendered || !sink.ok()) {
    settle_mix();
    fail(fault::rejected);
    return BlockEnd{0, false};
  }
  // The rest of the block start, which sets the mixer, the stage makes in
  // its order before it mixes the block.
  slot.spectrum = shared_->spectrum_request.load(std::memory_order_relaxed);
  slot.audible = audible;
  // Only the setters move the monitor's latency, so it reads as it will
  // once the block is mixed.
  shared_->monitor_latency.store(stage.monitor_latency, std::memory_order_relaxed);
  // A full stage hands back a batch at once, so that the guard's thread
  // wakes this one once for several blocks.
  if (stage.out() == output::MixStage::depth) {
    stage.await(output::MixStage::batch);
    for (std::size_t k = stage.ready(); k != 0; --k) deliver_mixed();
  }
  stage.submit();
  shared_->staged_blocks.fetch_add(1, std::memory_order_relaxed);
  std::fill_n(out.begin(), n, Frame{});
  block_piped_ = true;
  (void)f0;
  return {n, true};
}

void Renderer::finish_block(std::size_t n, std::uint64_t nonzero) noexcept {
  // A piped block's mixer read-backs and capture come with the block, once mixed.
  if (block_piped_) {
    retired();
    shared_->position.store(frame(), std::memory_order_release);
    return;
  }
  vorn_dsp::mixer::Mixer& mixer = *mixer_;
  shared_->tail_frames.store(vorn_base::sat_sub(mixer.busy_until(), mixer.clock()), std::memory_order_relaxed);
  shared_->monitor_latency.store(mixer.monitor_latency(), std::memory_order_relaxed);
  raise_peak(*shared_, block_reduction_);
  if (guard_stage_) deliver_staged(!block_staged_);
  if (!block_staged_ && !rings_.capture.push(capture_)) shared_->capture_dropped.fetch_add(n, std::memory_order_relaxed);
  shared_->audible_samples.fetch_add(nonzero, std::memory_order_relaxed);
  retired();
  shared_->position.store(frame(), std::memory_order_release);
}

void Renderer::deliver_staged(bool all) noexcept {
  output::GuardStage& stage = *guard_stage_;
  while (stage.out() > (all ? 0u : 1u)) {
    output::GuardStage::Slot& slot = stage.oldest();
    vorn_dsp::mixer::GuardQueue& q = *slot.queue;
    Pcm& pcm = slot.pcm;
    const std::size_t n = q.queued;
    std::uint64_t nonzero = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const vorn_dsp::mixer::Processed& p = q.done[i];
      pcm.samples[i] = p.main.left;
      pcm.samples[block_limit + i] = p.main.right;
      Frame o = p.output;
      if (slot.clamp) o = {std::clamp(o.left, -1.0f, 1.0f), std::clamp(o.right, -1.0f, 1.0f)};
      nonzero += output::Format<float>::nonzero(o.left) + output::Format<float>::nonzero(o.right);
    }
    std::fill(pcm.samples.begin() + static_cast<std::ptrdiff_t>(n), pcm.samples.begin() + block_limit, 0.0f);
    std::fill(pcm.samples.begin() + static_cast<std::ptrdiff_t>(block_limit + n), pcm.samples.end(), 0.0f);
    if (!rings_.capture.push(pcm)) shared_->capture_dropped.fetch_add(n, std::memory_order_relaxed);
    if (slot.write) shared_->audible_samples.fetch_add(nonzero, std::memory_order_relaxed);
    q.queued = 0;
    q.settled = 0;
    stage.release_oldest();
  }
  shared_->staged_waits.store(stage.waits(), std::memory_order_relaxed);
}

void Renderer::settle_stages() noexcept {
  if (mix_stage_) settle_mix();
  if (!guard_stage_) return;
  mixer_->reclaim_guard();
  deliver_staged(true);
}

void Renderer::enable_mix_stage(output::GuardPlacement placement) {
  // A settled stage hands on every block it holds before the host can take one.
  if (mix_stage_ || guard_stage_ || vorn_platform::usable_cores() < 2 ||
      rings_.capture.capacity() < output::MixStage::depth)
    return;
  // With voice helpers (installed first) the calling thread's pace jumps
  // with each split, and a guard moved to the mix thread made the mix the
  // slowest stage: there the guard keeps its thread.
  if (workers_ && placement == output::GuardPlacement::adaptive) placement = output::GuardPlacement::guard_thread;
  mix_stage_ = output::MixStage::start(*mixer_, *shared_, placement);
}

void Renderer::enable_guard_stage() {
  if (guard_stage_ || mix_stage_ || vorn_platform::usable_cores() < 2) return;
  guard_stage_ = output::GuardStage::start(*mixer_);
  if (guard_stage_) mixer_->set_guard_stage(guard_stage_.get());
}

void Renderer::enable_track_workers() {
  if (workers_) return;
  // The cores this process may run on, which a cpuset or taskset can make
  // fewer than the machine's: more helpers than those would only wait.
  install_workers(track_workers::TrackWorkers::device(vorn_platform::usable_cores(), engine_->spec()));
}

void Renderer::enable_offline_workers() {
  if (workers_) return;
  install_workers(track_workers::TrackWorkers::offline(vorn_platform::usable_cores()));
}

void Renderer::install_workers(track_workers::TrackWorkers workers) {
  auto parallel = ParallelTracks::make(std::move(workers));
  if (!parallel) return;
  if (!mixer_->block_mix()) mixer_->enable_block_mix();
  workers_ = std::move(parallel);
}

}  // namespace vorn_audio_render
