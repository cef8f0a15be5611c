// The rows of the voice family table. Frame operations run on the audio
// thread with the engine; block operations run in track jobs on any render
// thread and touch only their job voice, its pool entries and the shared
// read-only context. Nothing here allocates.
#include "dsp/engine/src/family.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/src/invariant.h"
#include "base/src/process_spec.h"
#include "dsp/engine/src/engine.h"
#include "dsp/engine/src/track_render/job.h"

namespace vorn_dsp::family {

using track_render::cached_frame;
using track_render::JobContext;
using track_render::JobVoice;

struct Rows {
  // -- admission --

  // A bus's tine or strings voices share its scope: a voice must agree with
  // the scope the bus already has.
  static Result<> scope_admits(const InstrumentEngine& e, std::size_t bus, std::uint8_t kind,
                               const scope::ScopeProfile& wanted) noexcept {
    if (const BusScope* set = e.bus_scope(bus)) {
      if (set->kind != kind || !scope::same_modulators(set->scope.modulators, wanted.modulators) ||
          set->scope.count != wanted.count) {
        return std::unexpected(Error::InvalidParameter);
      }
    }
    return {};
  }

  static Result<> tine_admits(const InstrumentEngine& e, const ModalVoice& v, std::size_t bus) noexcept {
    if (!e.tine_) return std::unexpected(Error::NotPrepared);
    const blocks::NoiseBurst* want = e.reference_burst(bus, &e.tine_->hammer());
    if (!(v.tine->state.profile.hammer == *want)) return std::unexpected(Error::NotPrepared);
    return scope_admits(e, bus, tine_scope, v.tine->state.profile.modulators);
  }

  static Result<> strings_admits(const InstrumentEngine& e, const ModalVoice& v, std::size_t bus) noexcept {
    if (!e.strings_) return std::unexpected(Error::NotPrepared);
    const blocks::NoiseBurst* want = e.reference_burst(bus, &e.strings_->thump());
    if (!(v.strings->profile.thump == *want)) return std::unexpected(Error::NotPrepared);
    return scope_admits(e, bus, strings_scope, v.strings->profile.modulators);
  }

  static Result<> organ_admits(const InstrumentEngine& e, const ModalVoice& v, std::size_t bus) noexcept {
    if (!e.organ_ && e.reference_burst(bus, nullptr) == nullptr) return std::unexpected(Error::NotPrepared);
    if (!v.organ->profile.click) return {};
    const blocks::NoiseBurst* bank_burst = e.organ_ && e.organ_->burst() ? &*e.organ_->burst() : nullptr;
    const blocks::NoiseBurst* want = e.reference_burst(bus, bank_burst);
    if (want == nullptr || !(v.organ->profile.click->burst == *want)) return std::unexpected(Error::InvalidParameter);
    return {};
  }

  // Moves a staged family state into the slot's entry of its pool.
  template <typename Part>
  static Part* move_into(PartPool<Part>& pool, std::optional<Part>& staged, std::size_t slot) noexcept {
    std::optional<Part>& entry = pool[slot];
    entry = std::move(staged);
    return &*entry;
  }

  static void tine_place(InstrumentEngine& e, std::size_t slot) noexcept {
    ModalVoice& v = e.slots_[slot].voice;
    // A new voice must not hear its predecessor's echo.
    e.tine_->delay(slot).reset();
    v.tine = move_into(*e.tine_parts_, e.staged_.tine, slot);
    // The first tine voice on a bus sets its scope; set only now so that a
    // refused start leaves the bus as it was.
    e.set_bus_scope(v.bus, tine_scope, v.tine->state.profile.modulators);
  }

  static void strings_place(InstrumentEngine& e, std::size_t slot) noexcept {
    ModalVoice& v = e.slots_[slot].voice;
    v.strings = move_into(*e.strings_parts_, e.staged_.strings, slot);
    e.set_bus_scope(v.bus, strings_scope, v.strings->profile.modulators);
  }

  static void organ_place(InstrumentEngine& e, std::size_t slot) noexcept {
    ModalVoice& v = e.slots_[slot].voice;
    v.organ = move_into(e.organ_parts_, e.staged_.organ, slot);
  }

  static void piano_place(InstrumentEngine& e, std::size_t slot) noexcept {
    ModalVoice& v = e.slots_[slot].voice;
    v.piano = move_into(e.piano_parts_, e.staged_.piano, slot);
  }

  // -- live frames --

  static const piano::resources::Bank* samples(const InstrumentEngine& e) noexcept {
    return e.piano_bank_ ? &*e.piano_bank_ : nullptr;
  }

  static void to_sink(const InstrumentEngine& e, std::size_t slot, vorn_base::Frame f, FrameSink& sink) noexcept {
    const ModalVoice& v = e.slots_[slot].voice;
    sink.frame(SourceKind::Voice, e.slots_[slot].id, v.track, v.bus, f);
  }

  static Result<> percussion_frame(InstrumentEngine& e, std::size_t slot, FrameSink& sink, bool) noexcept {
    VORN_INVARIANT(e.percussion_, "a drum hit without the percussion pool");
    ModalVoice& v = e.slots_[slot].voice;
    const std::optional<vorn_base::Frame> f =
        v.sample_percussion(e.percussion_->voice(slot), samples(e), e.clock_, e.rate_);
    if (f) to_sink(e, slot, *f, sink);
    return {};
  }

  static Result<> resonator_frame(InstrumentEngine& e, std::size_t slot, FrameSink& sink, bool) noexcept {
    VORN_INVARIANT(e.resonator_, "a resonator voice without the resonator pool");
    ModalVoice& v = e.slots_[slot].voice;
    const std::optional<vorn_base::Frame> f =
        v.sample_resonator(e.resonator_->slot(slot), e.clock_, e.sustain_, e.block_end_mark_, e.rate_);
    if (!f) return {};
    const std::uint8_t event = track_render::take_damper_event(*v.resonator);
    // The queue holds one event per slot, as many as one frame can raise.
    if (event != 2) (void)e.queue_damper(e.slots_[slot].id, event);
    e.deliver(slot, *f, sink);
    return {};
  }

  static Result<> piano_frame(InstrumentEngine& e, std::size_t slot, FrameSink& sink, bool) noexcept {
    const Result<vorn_base::Frame> f = track_render::sample_piano(e.slots_[slot].voice, samples(e), e.clock_, e.rate_);
    if (!f) return std::unexpected(f.error());
    to_sink(e, slot, *f, sink);
    return {};
  }

  static Result<> tine_frame(InstrumentEngine& e, std::size_t slot, FrameSink& sink, bool) noexcept {
    ModalVoice& v = e.slots_[slot].voice;
    if (v.ended()) return {};
    VORN_INVARIANT(e.tine_, "a tine voice without the tine bank");
    const rhodes::Tables tables = track_render::tine_tables(*e.tine_, track_render::burst_samples(e.bursts_[v.bus]));
    const BusScope* scope = e.bus_scope(v.bus);
    const std::optional<vorn_base::Frame> f =
        v.sample_tine(e.clock_, e.rate_, tables, e.tine_->delay(slot), scope ? &scope->scope : nullptr);
    if (f) to_sink(e, slot, *f, sink);
    return {};
  }

  // Every oscillator family (modal, strings, organ, partials, bowed) renders
  // through the voice's own sample with what its bus and track lend it.
  static Result<> oscillator_frame(InstrumentEngine& e, std::size_t slot, FrameSink& sink,
                                   bool clocks_prepared) noexcept {
    ModalVoice& v = e.slots_[slot].voice;
    RenderContext rc;
    rc.wave_tables = track_render::wave_tables(e.waves());
    const BusScope* scope = e.bus_scope(v.bus);
    rc.scope = scope ? &scope->scope : nullptr;
    rc.strings = e.strings_bank();
    track_render::set_bursts(rc, track_render::burst_samples(e.bursts_[v.bus]), e.strings_bank(), e.organ_bank());
    rc.rate = e.rate_;
    const bool own_track = v.track < topology::tracks;
    const std::size_t track_bus = own_track ? topology::first_track_bus + static_cast<std::size_t>(v.track) : 0;
    if (own_track && e.motors_[track_bus].active) {
      rc.motor = e.motors_[track_bus].value();
    } else if (e.motors_[v.bus].active) {
      rc.motor = e.motors_[v.bus].value();
    }
    if (e.drawbars_) {
      if (own_track && (*e.drawbars_)[track_bus].active) {
        rc.drawbars = &(*e.drawbars_)[track_bus].current;
      } else if ((*e.drawbars_)[v.bus].active) {
        rc.drawbars = &(*e.drawbars_)[v.bus].current;
      }
    }
    if (e.wheels_) {
      rc.wheels = e.wheels_->value().data();
      rc.wheel_leaks = e.wheels_->leak().data();
    }
    rc.partials = e.partials_ ? &(*e.partials_)[slot] : nullptr;
    rc.bowed = e.bowed_ ? &(*e.bowed_)[slot] : nullptr;
    const vorn_base::Frame f = v.sample(e.clock_, rc);
    if (!clocks_prepared && v.wheel_leak >= 0.0f && !v.ended()) e.wheels_used_ = true;
    if (v.organ_destination) {
      e.deliver(slot, f, sink);
    } else {
      to_sink(e, slot, f, sink);
    }
    return {};
  }

  // -- costs --

  // Sounding modes, doubled with pitch drift, and a tine's extra work.
  static std::uint16_t modes_cost(const ModalVoice& v) noexcept {
    std::uint16_t n = 0;
    for (const Mode& m : v.modes) n = static_cast<std::uint16_t>(n + ((m.active && m.sounding) ? 1 : 0));
    n = std::max<std::uint16_t>(n, 1);
    if (v.drift) n = static_cast<std::uint16_t>(n * 2);
    if (v.tine) n = static_cast<std::uint16_t>(n + 8);
    return n;
  }

  static std::uint16_t oscillator_cost(const InstrumentEngine& e, std::size_t slot) noexcept {
    const ModalVoice& v = e.slots_[slot].voice;
    if (v.partials_voice && e.partials_) return (*e.partials_)[slot].render_cost();
    if (v.bowed_voice && e.bowed_) return (*e.bowed_)[slot].render_cost();
    return modes_cost(v);
  }

  static std::uint16_t percussion_cost(const InstrumentEngine& e, std::size_t slot) noexcept {
    if (e.percussion_) return e.percussion_->voice(slot).render_cost();
    return oscillator_cost(e, slot);
  }

  static std::uint16_t resonator_cost(const InstrumentEngine& e, std::size_t slot) noexcept {
    if (e.resonator_) return e.resonator_->slot(slot).render_cost();
    return oscillator_cost(e, slot);
  }
};

namespace {

// -- blocks --

void percussion_block(JobVoice& e, const JobContext& ctx) noexcept {
  VORN_INVARIANT(e.percussion != nullptr, "a drum hit without its percussion entry");
  ModalVoice& v = *e.voice;
  VORN_INVARIANT(e.frames <= vorn_base::ProcessSpec::engine_block, "a job block longer than the cache");
  // Straight into the packed frames the sink takes, where the job has them.
  std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block> own;
  const bool packs = e.packed != nullptr && e.run != nullptr;
  vorn_base::Frame* const frames = packs ? e.packed->data() : own.data();
  const std::size_t sounding =
      v.sample_percussion_block(*e.percussion, ctx.piano, ctx.block_start, std::span(frames, e.frames), ctx.rate);
  if (packs && sounding == e.frames && !v.ended()) {
    // Every frame sounds and the hit lives on: the hand-on's frames.
    track_render::hand_on_packed(e);
    return;
  }
  for (std::size_t f = 0; f < sounding; ++f) {
    track_render::CachedFrame c = cached_frame(frames[f], v);
    // Only the last frame of the run can have ended the voice.
    c.alive = f + 1 < sounding || !v.ended() ? 1 : 0;
    (*e.buffer)[f] = c;
  }
  for (std::size_t f = sounding; f < e.frames; ++f) {
    const std::uint64_t t = ctx.block_start + f;
    (*e.buffer)[f] = cached_frame(v.sample_percussion(*e.percussion, ctx.piano, t, ctx.rate), v);
  }
}

void resonator_block(JobVoice& e, const JobContext& ctx) noexcept {
  VORN_INVARIANT(e.resonator != nullptr, "a resonator voice without its resonator entry");
  ModalVoice& v = *e.voice;
  VORN_INVARIANT(e.frames <= vorn_base::ProcessSpec::engine_block, "a job block longer than the cache");
  // Straight into the packed frames the sink takes, where the job has them;
  // only the first `sounding` frames are written and read.
  std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block> own;
  vorn_base::Frame* const frames = e.packed != nullptr && e.run != nullptr ? e.packed->data() : own.data();
  const std::size_t sounding = v.sample_resonator_block(*e.resonator, ctx.block_start, std::span(frames, e.frames),
                                                        ctx.sustain, ctx.block_end_mark, ctx.rate);
  track_render::resonator_finish(e, ctx, frames, sounding);
}

// How many of the block's frames come before the voice's end: the frame
// path's own test, frame / rate < end, which rises with the frame, so it
// flips at most once and a search finds where.
std::size_t piano_sounding(std::uint64_t first, std::size_t frames, double rate, double end) noexcept {
  const auto sounds = [&](std::size_t f) { return static_cast<double>(first + f) / rate < end; };
  if (frames == 0 || sounds(frames - 1)) return frames;
  std::size_t lo = 0;
  std::size_t hi = frames - 1;  // the first silent frame lies in [lo, hi]
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (sounds(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The stops and enables the voice shares with its sampled state.
std::array<piano::VoiceSource, 2> piano_sources(const ModalVoice& v) noexcept {
  std::array<piano::VoiceSource, 2> sources{};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    sources[i].stop = v.modes[i].end_time;
    sources[i].enabled = v.modes[i].active;
    sources[i].ended = v.modes[i].ended;
  }
  return sources;
}

// The block's rendered frames (the first `sounding`) through the voice's
// envelope and level into its cache.
void piano_finish(JobVoice& e, const JobContext& ctx, const std::array<piano::VoiceSource, 2>& sources,
                  const float* left, const float* right, std::size_t sounding) noexcept {
  constexpr std::size_t block = vorn_base::ProcessSpec::engine_block;
  ModalVoice& v = *e.voice;
  for (std::size_t i = 0; i < sources.size(); ++i) v.modes[i].ended = sources[i].ended;
  std::array<float, block> envelope;
  v.envelope_frames(ctx.block_start, ctx.rate, std::span(envelope).first(sounding));
  std::array<float, block> gain;
  if (sounding > 0 && !v.level.moving && !v.level.pending) {
    // A resting level reads the same at every frame; one read leaves it
    // where reading each frame would.
    std::fill_n(gain.begin(), sounding, v.level.value_moving(ctx.block_start + sounding - 1, ctx.rate));
  } else {
    for (std::size_t f = 0; f < sounding; ++f) gain[f] = v.level.value_moving(ctx.block_start + f, ctx.rate);
  }
  if (sounding == e.frames && e.packed != nullptr && e.run != nullptr) {
    // Straight into the packed frames the sink takes.
    vorn_base::Frame* out = e.packed->data();
    for (std::size_t f = 0; f < sounding; ++f) {
      out[f] = vorn_base::Frame{left[f] * envelope[f] * gain[f], right[f] * envelope[f] * gain[f]};
    }
    track_render::hand_on_packed(e);
    return;
  }
  track_render::CachedFrame c;
  c.tag = 1;
  c.alive = 1;
  for (std::size_t f = 0; f < sounding; ++f) {
    c.left = left[f] * envelope[f] * gain[f];
    c.right = right[f] * envelope[f] * gain[f];
    (*e.buffer)[f] = c;
  }
  if (sounding < e.frames) v.state = VoiceState::Ended;
  for (std::size_t f = sounding; f < e.frames; ++f) (*e.buffer)[f] = cached_frame(vorn_base::Frame{}, v);
}

// The voice's recording read a block at a time: the frames the frame path
// gives, bit for bit. False, with nothing rendered, wherever only the frame
// path can say what happens (no bank, no state, a refused read).
bool piano_block_at_once(JobVoice& e, const JobContext& ctx) noexcept {
  constexpr std::size_t block = vorn_base::ProcessSpec::engine_block;
  ModalVoice& v = *e.voice;
  if (v.ended() || !v.piano || ctx.piano == nullptr) return false;
  VORN_INVARIANT(e.frames <= block, "a job block longer than the cache");
  // Frames before the voice's end sound; the frame at the end ends it.
  const std::size_t sounding = piano_sounding(ctx.block_start, e.frames, ctx.rate, v.end_time);
  std::array<float, block> left;
  std::array<float, block> right;
  std::array<piano::VoiceSource, 2> sources = piano_sources(v);
  if (sounding > 0 &&
      !v.piano->render(*ctx.piano, sources, std::span(left).first(sounding), std::span(right).first(sounding))) {
    return false;
  }
  piano_finish(e, ctx, sources, left.data(), right.data(), sounding);
  return true;
}

void piano_block(JobVoice& e, const JobContext& ctx) noexcept {
  if (piano_block_at_once(e, ctx)) return;
  ModalVoice& v = *e.voice;
  for (std::size_t f = 0; f < e.frames; ++f) {
    const std::uint64_t t = ctx.block_start + f;
    const Result<vorn_base::Frame> s = track_render::sample_piano(v, ctx.piano, t, ctx.rate);
    track_render::CachedFrame c = cached_frame(s ? std::optional<vorn_base::Frame>(*s) : std::nullopt, v);
    if (!s) c.error = to_status(s.error());
    (*e.buffer)[f] = c;
  }
}

}  // namespace

void piano_blocks(std::span<JobVoice* const> voices, const JobContext& ctx) noexcept {
  constexpr std::size_t block = vorn_base::ProcessSpec::engine_block;
  constexpr std::size_t most = piano::State::side_by_side;
  VORN_INVARIANT(voices.size() <= most, "more sampled voices side by side than the lanes hold");
  if (ctx.piano == nullptr) return;
  std::array<JobVoice*, most> entries{};
  std::array<std::array<piano::VoiceSource, 2>, most> sources{};
  std::array<piano::State::BlockTask, most> tasks{};
  alignas(16) std::array<std::array<float, block>, most> left;
  alignas(16) std::array<std::array<float, block>, most> right;
  std::size_t count = 0;
  for (JobVoice* e : voices) {
    ModalVoice& v = *e->voice;
    // Whole sounding blocks only; the rest take the row's own path.
    if (v.ended() || !v.piano || e->packed == nullptr || e->run == nullptr) continue;
    VORN_INVARIANT(e->frames <= block, "a job block longer than the cache");
    if (e->frames == 0 || piano_sounding(ctx.block_start, e->frames, ctx.rate, v.end_time) != e->frames) continue;
    if (count > 0 && e->frames != entries[0]->frames) continue;
    entries[count] = e;
    sources[count] = piano_sources(v);
    tasks[count] = piano::State::BlockTask{&*v.piano, &sources[count], left[count].data(), right[count].data()};
    ++count;
  }
  if (count < 2) return;
  piano::State::render_side_by_side(*ctx.piano, std::span(tasks).first(count), entries[0]->frames);
  for (std::size_t i = 0; i < count; ++i)
    if (tasks[i].rendered)
      piano_finish(*entries[i], ctx, sources[i], left[i].data(), right[i].data(), entries[i]->frames);
}

namespace {

void tine_block(JobVoice& e, const JobContext& ctx) noexcept {
  constexpr std::size_t block = vorn_base::ProcessSpec::engine_block;
  VORN_INVARIANT(ctx.tine != nullptr && e.tine_delay != nullptr, "a tine voice without its tine bank");
  VORN_INVARIANT(e.frames <= block, "a job block longer than the cache");
  ModalVoice& v = *e.voice;
  const rhodes::Tables tables = track_render::tine_tables(*ctx.tine, e.bus_burst);
  // Straight into the packed frames the sink takes, where the job has them.
  std::array<vorn_base::Frame, block> own;
  const bool packed = e.packed != nullptr && e.run != nullptr;
  vorn_base::Frame* const frames = packed ? e.packed->data() : own.data();
  const std::size_t sounding =
      v.sample_tine_run(ctx.block_start, ctx.rate, tables, *e.tine_delay, e.scope, std::span(frames, e.frames));
  if (packed && sounding == e.frames) {
    track_render::hand_on_packed(e);
    return;
  }
  for (std::size_t f = 0; f < sounding; ++f) {
    track_render::CachedFrame c = cached_frame(frames[f], v);
    // A frame that sounds leaves the voice alive; only a later one ends it.
    c.alive = 1;
    (*e.buffer)[f] = c;
  }
  // The frames after give none; each still takes its frame-path step, which
  // ends the voice on the frame its end time says.
  for (std::size_t f = sounding; f < e.frames; ++f) {
    const std::uint64_t t = ctx.block_start + f;
    (*e.buffer)[f] = cached_frame(v.sample_tine(t, ctx.rate, tables, *e.tine_delay, e.scope), v);
  }
}

// What a job voice's frames borrow, but for what moves frame by frame.
RenderContext oscillator_context(const JobVoice& e, const JobContext& ctx) noexcept {
  RenderContext rc;
  rc.wave_tables = track_render::wave_tables(ctx.waves);
  rc.scope = e.scope;
  rc.strings = ctx.strings;
  track_render::set_bursts(rc, e.bus_burst, ctx.strings, ctx.organ);
  rc.rate = ctx.rate;
  rc.partials = e.partials;
  rc.bowed = e.bowed;
  return rc;
}

void oscillator_block(JobVoice& e, const JobContext& ctx) noexcept {
  ModalVoice& v = *e.voice;
  RenderContext rc = oscillator_context(e, ctx);
  std::array<float, organ::drawbar_count> drawbars{};
  for (std::size_t f = 0; f < e.frames; ++f) {
    const std::uint64_t t = ctx.block_start + f;
    rc.motor = e.motor_frames != nullptr ? e.motor_frames[f] : 0.0f;
    if (e.drawbar_frames != nullptr) {
      for (std::size_t j = 0; j < organ::drawbar_count; ++j) {
        drawbars[j] = e.drawbar_frames[f * organ::drawbar_count + j];
      }
      rc.drawbars = &drawbars;
    }
    if (e.wheel_frames != nullptr) {
      rc.wheels = e.wheel_frames + f * track_render::clocks::wheel_frame;
      rc.wheel_leaks = rc.wheels + organ::wheel_count;
    }
    (*e.buffer)[f] = cached_frame(v.sample(t, rc), v);
  }
}

// A modal or bowed voice a block at a time where the voice can take one and
// nothing it borrows moves from frame to frame.
void modal_block(JobVoice& e, const JobContext& ctx) noexcept {
  ModalVoice& v = *e.voice;
  const bool plain = e.motor_frames == nullptr && e.drawbar_frames == nullptr && e.wheel_frames == nullptr;
  if (plain && e.packed != nullptr && e.run != nullptr) {
    // Straight into the packed frames the sink takes.
    VORN_INVARIANT(e.frames <= e.packed->size(), "a job block longer than the cache");
    if (v.render_block(ctx.block_start, vorn_base::Frames(e.packed->data(), e.frames), oscillator_context(e, ctx))) {
      track_render::hand_on_packed(e);
      return;
    }
    oscillator_block(e, ctx);
    return;
  }
  std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block> frames;
  VORN_INVARIANT(e.frames <= frames.size(), "a job block longer than the cache");
  if (plain && v.render_block(ctx.block_start, vorn_base::Frames(frames.data(), e.frames), oscillator_context(e, ctx))) {
    for (std::size_t f = 0; f < e.frames; ++f) (*e.buffer)[f] = cached_frame(frames[f], v);
    return;
  }
  oscillator_block(e, ctx);
}

// -- membership --

bool percussion_holds(const ModalVoice& v) noexcept { return v.percussion.has_value(); }
bool resonator_holds(const ModalVoice& v) noexcept { return v.resonator.has_value(); }
bool piano_holds(const ModalVoice& v) noexcept { return v.piano != nullptr; }
bool tine_holds(const ModalVoice& v) noexcept { return v.tine != nullptr; }
bool strings_holds(const ModalVoice& v) noexcept { return v.strings != nullptr; }
bool organ_holds(const ModalVoice& v) noexcept { return v.organ != nullptr; }
bool partials_holds(const ModalVoice& v) noexcept { return v.partials_voice; }
bool bowed_holds(const ModalVoice& v) noexcept { return v.bowed_voice; }
bool modal_holds(const ModalVoice&) noexcept { return true; }

constexpr std::array<Row, count> rows{{
    {Kind::Percussion, "percussion", &percussion_holds, nullptr, nullptr, &Rows::percussion_frame,
     &percussion_block, &Rows::percussion_cost},
    {Kind::ResonatorPiano, "resonator_piano", &resonator_holds, nullptr, nullptr, &Rows::resonator_frame,
     &resonator_block, &Rows::resonator_cost},
    {Kind::Piano, "piano", &piano_holds, nullptr, &Rows::piano_place, &Rows::piano_frame,
     &piano_block, &Rows::oscillator_cost},
    {Kind::Rhodes, "rhodes", &tine_holds, &Rows::tine_admits, &Rows::tine_place, &Rows::tine_frame, &tine_block,
     &Rows::oscillator_cost},
    {Kind::Ice, "ice", &strings_holds, &Rows::strings_admits, &Rows::strings_place,
     &Rows::oscillator_frame, &modal_block, &Rows::oscillator_cost},
    {Kind::Organ, "organ", &organ_holds, &Rows::organ_admits, &Rows::organ_place, &Rows::oscillator_frame,
     &oscillator_block, &Rows::oscillator_cost},
    {Kind::Partials, "partials", &partials_holds, nullptr, nullptr, &Rows::oscillator_frame, &oscillator_block,
     &Rows::oscillator_cost},
    {Kind::Bowed, "bowed", &bowed_holds, nullptr, nullptr, &Rows::oscillator_frame, &modal_block,
     &Rows::oscillator_cost},
    {Kind::Modal, "modal", &modal_holds, nullptr, nullptr, &Rows::oscillator_frame, &modal_block,
     &Rows::oscillator_cost},
}};

constexpr bool in_kind_order() noexcept {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (static_cast<std::size_t>(rows[i].kind) != i) return false;
  }
  return true;
}
static_assert(in_kind_order(), "the family table lists the kinds in order");

}  // namespace

const std::array<Row, count> table = rows;

Kind of(const ModalVoice& voice) noexcept {
  for (const Row& r : table) {
    if (r.holds(voice)) return r.kind;
  }
  VORN_UNREACHABLE("the modal row holds every voice");
}

}  // namespace vorn_dsp::family
