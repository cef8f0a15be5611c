#include "dsp/engine/src/track_render/job.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "base/src/denormals.h"
#include "base/src/invariant.h"
#include "dsp/voices/src/resonator_piano/render.h"

namespace vorn_dsp::track_render {
namespace {

constexpr std::uint64_t absorb_period = 32;

struct Event {
  std::size_t order_position = 0;
  std::uint32_t voice_id = 0;
  std::uint8_t value = 0;
};

// The last frame of the run from frame f in which no coupled voice can raise
// a damper event or take part in a fold before that frame: f itself while an
// event is due, else at most up to the next fold frame while a follower
// could still fold (none that is absorbed or ended can again).
std::size_t quiet_run_last(std::span<const JobVoice> voices, const JobContext& ctx, std::size_t f,
                           std::size_t frames) noexcept {
  const std::uint64_t t = ctx.block_start + f;
  std::size_t last = frames - 1;
  // Frame x as a frame of the block: no later than f once due.
  const auto at = [&](std::uint64_t x) {
    return x <= t ? f : static_cast<std::size_t>(std::min<std::uint64_t>(x - ctx.block_start, last));
  };
  bool folds = false;
  for (const JobVoice& e : voices) {
    if (!e.coupled || e.voice->ended()) continue;
    const ModalVoice& v = *e.voice;
    const ResonatorPart& part = *v.resonator;
    if (part.pending || part.kind != 0) return f;
    if (!part.absorbed) last = std::min(last, at(v.modes[0].end_frame));
    if (!ctx.sustain && part.damper_owner == 0 && !part.landed) last = std::min(last, at(part.damper_frame));
    folds = folds || (part.damper_owner != 0 && !part.absorbed);
    if (last == f) return f;
  }
  if (folds) last = std::min(last, at((t + absorb_period - 1) / absorb_period * absorb_period));
  return last;
}

// Frames [from, to) of a coupled voice, which nothing reaches before `to`:
// its chunks run to the end of the run. Whether its last frame sounds.
using RunFrames = std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block>;

bool render_quiet_run(JobVoice& e, const JobContext& ctx, std::size_t from, std::size_t to, RunFrames& frames) noexcept {
  ModalVoice& v = *e.voice;
  resonator_voice::Slot& entry = *e.resonator;
  const std::uint64_t end = ctx.block_start + to;
  entry.quiet_end = end;
  const std::size_t sounding = v.sample_resonator_block(entry, ctx.block_start + from, std::span(frames).first(to - from),
                                                        ctx.sustain, end, ctx.rate);
  entry.quiet_end = 0;
  for (std::size_t f = 0; f < sounding; ++f) {
    CachedFrame c = cached_frame(frames[f], v);
    // A frame that sounds leaves the voice alive; only a later one ends it.
    c.alive = 1;
    (*e.buffer)[from + f] = c;
  }
  bool last = sounding == to - from;
  for (std::size_t f = from + sounding; f < to; ++f) {
    const std::optional<vorn_base::Frame> s = v.sample_resonator(entry, ctx.block_start + f, ctx.sustain, end, ctx.rate);
    (*e.buffer)[f] = cached_frame(s, v);
    last = s.has_value();
  }
  return last;
}

// The coupled entries of a job: events raised in one frame land on the
// followers before the next frame. Between the frames where an event or a
// fold could happen the voices render in runs, each its own chunks.
void render_coupled(std::span<JobVoice> voices, const JobContext& ctx) noexcept {
  // One event per entry at most, so none is ever dropped.
  std::array<Event, topology::slots> events{};
  // Made once a call: only the first frames of a run are written and read.
  RunFrames run;
  const std::size_t frames = voices.front().frames;
  for (std::size_t f = 0; f < frames;) {
    const std::size_t last = quiet_run_last(voices, ctx, f, frames);
    const std::uint64_t t = ctx.block_start + last;
    std::size_t count = 0;
    for (JobVoice& e : voices) {
      if (!e.coupled) continue;
      ModalVoice& v = *e.voice;
      VORN_INVARIANT(e.resonator != nullptr && v.resonator, "a coupled voice without its resonator entry");
      bool sounds = false;
      if (last == f) {
        const std::optional<vorn_base::Frame> s =
            v.sample_resonator(*e.resonator, t, ctx.sustain, ctx.block_end_mark, ctx.rate);
        (*e.buffer)[f] = cached_frame(s, v);
        sounds = s.has_value();
      } else {
        sounds = render_quiet_run(e, ctx, f, last + 1, run);
      }
      if (sounds) {
        const std::uint8_t value = take_damper_event(*v.resonator);
        if (value != 2 && count < events.size()) events[count++] = Event{e.order_position, e.voice_id, value};
      }
    }
    f = last + 1;
    // The live path raises events in start order; insertion sort keeps it stable.
    for (std::size_t i = 1; i < count; ++i) {
      const Event x = events[i];
      std::size_t j = i;
      while (j > 0 && events[j - 1].order_position > x.order_position) {
        events[j] = events[j - 1];
        --j;
      }
      events[j] = x;
    }
    for (std::size_t k = 0; k < count; ++k) {
      for (JobVoice& e : voices) {
        if (!e.coupled) continue;
        ResonatorPart& part = *e.voice->resonator;
        if (part.damper_owner == events[k].voice_id) land_damper(part, *e.resonator, events[k].value);
      }
    }
    if (t % absorb_period != 0) continue;
    const double now = static_cast<double>(t) / ctx.rate;
    for (JobVoice& follower : voices) {
      if (!follower.coupled) continue;
      ModalVoice& fv = *follower.voice;
      ResonatorPart& part = *fv.resonator;
      if (part.damper_owner == 0 || part.absorbed || fv.ended()) continue;
      JobVoice* leader = nullptr;
      for (JobVoice& e : voices) {
        if (e.coupled && e.voice_id == part.damper_owner) {
          leader = &e;
          break;
        }
      }
      if (leader == nullptr || leader == &follower) continue;
      const std::optional<float> gain = fv.fold_gain(*leader->voice, now);
      if (!gain) continue;
      if (resonator_voice::Slot::absorb(*leader->resonator, *follower.resonator, *gain)) part.absorbed = true;
    }
  }
}

// The voice's run and packed frames, read from its buffer while the job's
// core still holds it.
void summarise(JobVoice& e) noexcept {
  if (e.run == nullptr || e.packed == nullptr) return;
  const VoiceBuffer& b = *e.buffer;
  const std::size_t n = e.frames;
  VoiceRun r;
  r.first_error = static_cast<std::uint16_t>(n);
  for (std::size_t f = 0; f < n; ++f) {
    if (b[f].error != status_success) {
      r.first_error = static_cast<std::uint16_t>(f);
      r.error = b[f].error;
      break;
    }
  }
  PackedFrames& out = *e.packed;
  for (std::size_t f = 0; f < n; ++f) out[f] = vorn_base::Frame{b[f].left, b[f].right};
  std::size_t f = 0;
  while (f < n && b[f].tag == 0) ++f;
  r.begin = static_cast<std::uint16_t>(f);
  while (f < n && b[f].tag != 0) ++f;
  r.end = static_cast<std::uint16_t>(f);
  while (f < n && b[f].tag == 0) ++f;
  r.one_run = f == n;
  *e.run = r;
}

// What a job voice's frames borrow, as the modal row builds it.
RenderContext block_context(const JobVoice& e, const JobContext& ctx) noexcept {
  RenderContext rc;
  rc.wave_tables = wave_tables(ctx.waves);
  rc.scope = e.scope;
  rc.strings = ctx.strings;
  set_bursts(rc, e.bus_burst, ctx.strings, ctx.organ);
  rc.rate = ctx.rate;
  rc.partials = e.partials;
  rc.bowed = e.bowed;
  return rc;
}

// The plain modal voices that the modal row would render straight into
// their packed frames, rendered side by side instead, a few at a time: one
// voice's recursions then overlap another's. Those that took the block
// path are handed on and marked summarised; the rest are left to the row.
void render_side_by_side(std::span<JobVoice> voices, const JobContext& ctx) noexcept {
  constexpr std::size_t batch = 4;
  std::array<RenderContext, batch> contexts;
  std::array<ModalVoice::BlockTask, batch> tasks;
  std::array<JobVoice*, batch> entries;
  std::size_t count = 0;
  const auto flush = [&] {
    ModalVoice::render_blocks(ctx.block_start, std::span<ModalVoice::BlockTask>(tasks.data(), count));
    for (std::size_t i = 0; i < count; ++i) {
      if (tasks[i].rendered) hand_on_packed(*entries[i]);
    }
    count = 0;
  };
  for (JobVoice& e : voices) {
    if (e.coupled || e.family != family::Kind::Modal || e.packed == nullptr || e.run == nullptr) continue;
    if (e.motor_frames != nullptr || e.drawbar_frames != nullptr || e.wheel_frames != nullptr) continue;
    VORN_INVARIANT(e.frames <= e.packed->size(), "a job block longer than the cache");
    contexts[count] = block_context(e, ctx);
    tasks[count] = ModalVoice::BlockTask{e.voice, vorn_base::Frames(e.packed->data(), e.frames), &contexts[count]};
    entries[count] = &e;
    if (++count == batch) flush();
  }
  if (count != 0) flush();
}

// The sampled pianos likewise, four at a time: their filters' recursions
// share one set of lanes.
void render_pianos_side_by_side(std::span<JobVoice> voices, const JobContext& ctx) noexcept {
  constexpr std::size_t batch = 4;
  std::array<JobVoice*, batch> entries;
  std::size_t count = 0;
  for (JobVoice& e : voices) {
    if (e.coupled || e.summarised || e.family != family::Kind::Piano) continue;
    entries[count] = &e;
    if (++count == batch) {
      family::piano_blocks(entries, ctx);
      count = 0;
    }
  }
  if (count > 1) family::piano_blocks(std::span(entries).first(count), ctx);
}

// The uncoupled resonator voices likewise, a few at a time straight into
// their packed frames: their output filters share the lanes.
void render_resonators_side_by_side(std::span<JobVoice> voices, const JobContext& ctx) noexcept {
  constexpr std::size_t batch = resonator_voice::side_by_side;
  std::array<resonator_voice::BlockTask, batch> tasks;
  std::array<JobVoice*, batch> entries;
  std::size_t count = 0;
  const auto flush = [&] {
    resonator_voice::render_blocks(ctx.block_start, ctx.sustain, ctx.block_end_mark, ctx.rate,
                                   std::span(tasks).first(count));
    for (std::size_t i = 0; i < count; ++i) {
      JobVoice& e = *entries[i];
      resonator_finish(e, ctx, e.packed->data(), tasks[i].sounding);
      if (!e.summarised) summarise(e);
      e.summarised = true;
    }
    count = 0;
  };
  for (JobVoice& e : voices) {
    if (e.coupled || e.summarised || e.family != family::Kind::ResonatorPiano) continue;
    if (e.packed == nullptr || e.run == nullptr || e.resonator == nullptr || !e.voice->resonator) continue;
    VORN_INVARIANT(e.frames <= e.packed->size(), "a job block longer than the cache");
    if (count > 0 && e.frames != entries[0]->frames) continue;
    tasks[count] = resonator_voice::BlockTask{e.voice, e.resonator, vorn_base::Frames(e.packed->data(), e.frames), 0};
    entries[count] = &e;
    if (++count == batch) flush();
  }
  // A voice alone gains nothing from the lanes: the row renders it.
  if (count > 1) flush();
}

}  // namespace

void resonator_finish(JobVoice& e, const JobContext& ctx, const vorn_base::Frame* frames,
                      std::size_t sounding) noexcept {
  ModalVoice& v = *e.voice;
  // Outside any coupling set the voice has no followers to tell.
  if (sounding > 0) take_damper_event(*v.resonator);
  if (frames != nullptr && e.packed != nullptr && frames == e.packed->data() && e.run != nullptr &&
      sounding == e.frames) {
    // Every frame sounds and the voice lives on: the hand-on's frames.
    hand_on_packed(e);
    return;
  }
  for (std::size_t f = 0; f < sounding; ++f) {
    CachedFrame c = cached_frame(frames[f], v);
    // A frame that sounds leaves the voice alive; only a later one ends it.
    c.alive = 1;
    (*e.buffer)[f] = c;
  }
  // The frames after give none; each still takes its frame-path step, which
  // ends the voice on the frame its end time says.
  for (std::size_t f = sounding; f < e.frames; ++f) {
    const std::uint64_t t = ctx.block_start + f;
    (*e.buffer)[f] = cached_frame(v.sample_resonator(*e.resonator, t, ctx.sustain, ctx.block_end_mark, ctx.rate), v);
  }
}

void TrackJob::render() noexcept {
  if (done) return;
  if (queue != nullptr) {
    // Only which thread renders a group is decided here; the fork-join
    // publishes what the groups wrote.
    const std::size_t n = queue->groups.size();
    const auto take = [this](std::size_t g) {
      if (queue->taken[g].exchange(true, std::memory_order_relaxed)) return;
      queue->groups[g].render();
      ++rendered;
    };
    for (std::size_t g = taker; g < n; g += queue->takers) take(g);
    for (std::size_t g = queue->next.fetch_add(1, std::memory_order_relaxed); g < n;
         g = queue->next.fetch_add(1, std::memory_order_relaxed)) {
      take(g);
    }
    done = true;
    return;
  }
  // Whatever pool runs the job, it renders as the audio thread does.
  const vorn_base::denormals::Scope flush;
  VORN_INVARIANT(context != nullptr, "a job without its context");
  if (!voices.empty()) {
    bool coupled = false;
    for (const JobVoice& e : voices) coupled = coupled || e.coupled;
    if (coupled) render_coupled(voices, *context);
    for (JobVoice& e : voices) e.summarised = false;
    render_side_by_side(voices, *context);
    render_pianos_side_by_side(voices, *context);
    render_resonators_side_by_side(voices, *context);
    for (JobVoice& e : voices) {
      if (e.summarised) continue;
      if (!e.coupled) family::row(e.family).block(e, *context);
      if (!e.summarised) summarise(e);
    }
  }
  done = true;
}

void hand_on_packed(JobVoice& e) noexcept {
  VORN_INVARIANT(e.packed != nullptr && e.run != nullptr, "a packed hand-on without its run and frames");
  const std::size_t n = e.frames;
  VoiceRun r;
  r.first_error = static_cast<std::uint16_t>(n);
  r.begin = 0;
  r.end = static_cast<std::uint16_t>(n);
  r.one_run = true;
  r.packed_only = true;
  r.alive = e.voice->ended() ? 0u : 1u;
  *e.run = r;
  e.summarised = true;
}

std::optional<std::span<const float>> burst_samples(const std::optional<blocks::PreparedBurst>& burst) noexcept {
  if (!burst) return std::nullopt;
  return std::span<const float>(burst->samples);
}

std::array<const waveform::WaveTable*, 4> wave_tables(const WaveBank* waves) noexcept {
  std::array<const waveform::WaveTable*, 4> t{};
  if (waves == nullptr) return t;
  t[0] = &waves->table(waveform::Waveform::Sine);
  t[1] = &waves->table(waveform::Waveform::Square);
  t[2] = &waves->table(waveform::Waveform::Saw);
  t[3] = &waves->table(waveform::Waveform::Triangle);
  return t;
}

void set_bursts(RenderContext& rc, std::optional<std::span<const float>> bus_burst, const ice::Bank* strings,
                const organ::Bank* organ) noexcept {
  if (bus_burst) {
    rc.strings_burst = *bus_burst;
    rc.click_burst = *bus_burst;
    return;
  }
  rc.strings_burst = strings != nullptr ? strings->samples() : std::span<const float>{};
  rc.click_burst = organ != nullptr ? organ->samples() : std::span<const float>{};
}

rhodes::Tables tine_tables(const rhodes::Bank& bank, std::optional<std::span<const float>> bus_burst) noexcept {
  rhodes::Tables t = bank.tables();
  if (bus_burst) t.hammer = *bus_burst;
  return t;
}

Result<vorn_base::Frame> sample_piano(ModalVoice& v, const piano::resources::Bank* bank, std::uint64_t t,
                            double rate) noexcept {
  if (v.ended()) return vorn_base::Frame{};
  const double now = static_cast<double>(t) / rate;
  if (now >= v.end_time) {
    v.state = VoiceState::Ended;
    return vorn_base::Frame{};
  }
  const float e = v.envelope_sample(now);
  const float g = v.level.value_moving(t, rate);
  if (!v.piano) return std::unexpected(Error::InvalidParameter);
  // The generic voice's first two modes are the state's two sources.
  std::array<piano::VoiceSource, 2> sources{};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    sources[i].stop = v.modes[i].end_time;
    sources[i].enabled = v.modes[i].active;
    sources[i].ended = v.modes[i].ended;
  }
  vorn_base::Frame frame{};
  if (bank != nullptr) {
    Result<vorn_base::Frame> r = v.piano->sample(*bank, sources);
    if (!r) return std::unexpected(r.error());
    frame = *r;
  } else if (v.piano->attached()) {
    return std::unexpected(Error::NotPrepared);
  }
  for (std::size_t i = 0; i < sources.size(); ++i) v.modes[i].ended = sources[i].ended;
  return vorn_base::Frame{frame.left * e * g, frame.right * e * g};
}

void land_damper(ResonatorPart& follower, resonator_voice::Slot& entry, std::uint8_t value) noexcept {
  if (value == 0) {
    if (!follower.landed) {
      entry.release(follower.release_t60, follower.release_lift);
      follower.landed = true;
      follower.pending = true;
    }
    return;
  }
  entry.stop();
  follower.absorbed = true;
  follower.kind = 1;
}

std::uint8_t take_damper_event(ResonatorPart& part) noexcept {
  const std::uint8_t value = part.pending ? part.kind : static_cast<std::uint8_t>(2 - part.kind);
  part.pending = false;
  part.kind = 0;
  return value;
}

}  // namespace vorn_dsp::track_render
