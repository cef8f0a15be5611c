// Routed rendering: every sounding voice hands the renderer's sink one
// stereo frame per engine frame, either rendered live here or taken from the
// track block cache that the track jobs filled ahead of the audio thread.
#include <algorithm>
#include <limits>
#include <memory>

#include "base/src/denormals.h"
#include "base/src/invariant.h"
#include "base/src/unset.h"
#include "base/src/saturate.h"
#include "dsp/engine/src/engine.h"
#include "dsp/engine/src/track_render/cache.h"
#include "dsp/engine/src/track_render/track_groups.h"
#include "dsp/engine/src/track_render/job.h"
#include "dsp/engine/src/track_render/coupled_piano.h"

namespace vorn_dsp {
namespace {

// The limit holds for prepare_track_block_with_limit alone; render_own_block_ahead calls
// prepare_block directly and may render a block of any length from one frame up.
constexpr std::size_t min_block = 32;

// The sum is formed in 32 bits, where two 16-bit values cannot wrap, and then clipped: 65000 +
// 1000 gives 65535, not 464. A costly group therefore never looks cheap to the grouping.
std::uint16_t sat_add16(std::uint16_t a, std::uint16_t b) noexcept {
  const std::uint32_t s = std::uint32_t{a} + std::uint32_t{b};
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(s, 65535u));
}

// Stands in for the renderer's sink while a block renders frame by frame:
// what live voices deliver goes into their own cache buffers, what the other
// sources deliver into the cache's held-back frames.
class BlockCapture final : public FrameSink {
 public:
  explicit BlockCapture(track_render::TrackBlockCache& cache) noexcept : cache_(cache) {}

  // Set by deliver_cached_block just before a live voice's turn and cleared on its first frame, so
  // a second frame in the same turn trips the invariant.
  track_render::CachedFrame* target = nullptr;
  // Engine time of the frame being rendered. Held-back frames carry it, because they reach the
  // sink only after the whole block is done.
  std::uint64_t at = 0;

  // A voice's id, track and bus are ignored here: the delivery table already holds them, and
  // deliver_cached_block takes them from there when it hands the frames on.
  void frame(SourceKind kind, std::uint32_t, std::uint64_t track, std::uint64_t bus,
             vorn_base::Frame frame) noexcept override {
    if (kind == SourceKind::Voice) {
      VORN_INVARIANT(target != nullptr, "a voice frame outside its voice's turn");
      target->tag = 1;
      target->left = frame.left;
      target->right = frame.right;
      target = nullptr;  // one frame per voice per frame
      return;
    }
    // can_deliver_blocks bounds the sources that can land here per frame, and it has to be asked
    // before a block is delivered through this capture.
    VORN_INVARIANT(cache_.other_count < cache_.others->size(), "more held-back frames than the capture holds");
    (*cache_.others)[cache_.other_count++] = track_render::OtherFrame{at, track, bus, frame};
  }

 private:
  track_render::TrackBlockCache& cache_;
};

}  // namespace

// Returns the number of render groups, or 0 when no block was prepared. A 0 does not undo the
// block end mark: the live path then renders ahead to that mark on its own thread, into the
// engine's own cache.
std::size_t InstrumentEngine::prepare_track_block_with_limit(track_render::TrackBlockCache& cache, std::size_t frames,
                                                             std::size_t limit, std::size_t& completed,
                                                             track_render::JobRunner& workers,
                                                             track_groups::Rule rule) noexcept {
  // Every entry that renders flushes subnormals on its thread (the jobs do on
  // theirs), so that every path computes the same bits at the same cost.
  const vorn_base::denormals::Scope flush;
  // Cleared before any early return, so a cache from the previous call cannot pass for a prepared
  // block: render_cached_routed_block refuses a length of 0.
  cache.block_length = 0;
  completed = 0;
  // Whichever path renders the block, its voices may render ahead up to its end.
  set_block_end_mark(vorn_base::sat_add(clock_, static_cast<std::uint64_t>(frames)));
  if (frames < min_block || limit < 2 || order_len_ < 2) return 0;
  return prepare_block(cache, frames, limit, completed, &workers, rule);
}

// Renders the coming frames of all groupable voices into the cache, with a null workers meaning
// one group on the calling thread. The voices end up at the block's end while clock_ stays at its
// start; rendered_until_ records that gap. The clock moves only as the frames are delivered.
std::size_t InstrumentEngine::prepare_block(track_render::TrackBlockCache& cache, std::size_t frames,
                                            std::size_t limit, std::size_t& completed,
                                            track_render::JobRunner* workers, track_groups::Rule rule) noexcept {
  cache.block_length = 0;
  completed = 0;
  expect_between_blocks();
  if (frames == 0 || frames > max_frames_ || order_len_ == 0) return 0;

  // Indexed by render root, not by voice: a slot has a seed only if some voice renders under it,
  // and its cost is the sum over all those voices.
  std::array<std::optional<std::uint8_t>, topology::slots> seeds{};
  std::array<std::uint16_t, topology::slots> costs{};
  std::array<bool, topology::slots> assigned{};
  std::array<std::size_t, topology::slots> position{};
  cache.rendered.fill(false);
  const coupled_piano::Coupling coupling =
      coupled_piano::Coupling::read(*this, vorn_base::sat_add(clock_, static_cast<std::uint64_t>(frames)));

  for (std::size_t p = 0; p < order_len_; ++p) {
    const std::size_t s = order_[p];
    const Slot& slot = slots_[s];
    if (!slot.occupied) continue;
    // Voices skipped here stay in the delivery table without frames if their slot is occupied, and
    // are rendered live at delivery.
    if (slot.voice.ended() && !coupling.coupled[s]) continue;
    // Too many coupled dampers for the jobs: the resonator voices stay live.
    if (coupling.heavy && slot.voice.resonator) continue;
    // Coupled voices share a root and so land in one job. Split over two jobs, they would be
    // rendered by different threads at once.
    const std::size_t root = coupling.parent[s];
    position[s] = p;
    assigned[s] = true;
    // Clamped before narrowing to 8 bits, so a large track number falls into the common last class
    // and does not wrap onto a small one.
    seeds[root] = static_cast<std::uint8_t>(std::min<std::uint64_t>(slot.voice.track, track_groups::no_track_class));
    costs[root] = sat_add16(costs[root], family::row(slot.family).cost(*this, s));
  }

  std::array<std::uint8_t, topology::slots> group_of{};
  std::array<std::size_t, topology::slots> sizes{};
  std::size_t m = 0;
  if (workers != nullptr) {
    // Three times as many groups as threads, taken as threads come free.
    const std::size_t most = std::min(3 * limit, topology::slots);
    // Both rules count only roots in sizes; the voices that hang on a root are added below, once
    // its group is known.
    m = rule == track_groups::Rule::offline ? track_groups::spread(seeds, costs, most, group_of, sizes)
                                            : track_groups::assign(seeds, costs, most, group_of, sizes);
  } else {
    // One group on the calling thread: every render root in it.
    for (std::size_t s = 0; s < topology::slots; ++s) sizes[0] += seeds[s] ? 1 : 0;
    // The zeroed group_of already puts every slot in group 0, so only the count is needed here.
    m = sizes[0] > 0 ? 1 : 0;
  }
  if (m == 0) return 0;
  VORN_INVARIANT(m <= topology::slots, "more render groups than slots");
  // Each dependent voice follows its root's group. The sizes must be complete before the offsets
  // into entries are derived from them.
  for (std::size_t s = 0; s < topology::slots; ++s) {
    if (!assigned[s] || coupling.parent[s] == s) continue;
    group_of[s] = group_of[coupling.parent[s]];
    ++sizes[group_of[s]];
  }

  const std::uint64_t block_end = vorn_base::sat_add(clock_, static_cast<std::uint64_t>(frames));
  // All strikes due inside the block happen before the jobs start, since the jobs read the
  // percussion voices. A late strike is moved up to the clock: with clock 1000 and 128 frames,
  // strikes due at 990 and 1100 are made at 1000 and 1100, and one due at 1128 waits for the next
  // block.
  while (percussion_ && next_strike_ < block_end) {
    const std::uint64_t before = next_strike_;
    strike_percussion_at(std::max(next_strike_, clock_));
    if (next_strike_ <= before) break;  // nothing more is due: never spin here
  }

  // Has to come before the entries are filled, which take their scope, drawbar, motor and wheel
  // pointers from these clocks.
  cache.clocks.prepare(*this, frames);

  std::array<std::size_t, topology::slots> next{};
  // Running offsets that keep each group's voices contiguous: sizes 3, 2, 4 give starts 0, 3, 5.
  // The spans handed to the jobs below are cut by the same sums.
  for (std::size_t g = 1; g < m; ++g) next[g] = next[g - 1] + sizes[g - 1];
  // Only the entries of assigned voices are made: clearing all of them
  // every block cost more than the jobs' bookkeeping.
  vorn_base::Unset<std::array<track_render::JobVoice, topology::slots>> made;
  std::array<track_render::JobVoice, topology::slots>& entries = made.get();
  for (std::size_t s = 0; s < topology::slots; ++s) {
    if (!assigned[s]) continue;
    ModalVoice& v = slots_[s].voice;
    const track_render::clocks::Inputs in = cache.clocks.inputs(v.bus, v.track);
    // The storage is uninitialised, so the entry is constructed in place before its fields are
    // set. Entries of a group stand in slot order, which is why order_position carries the start
    // order separately.
    track_render::JobVoice& e = *std::construct_at(&entries[next[group_of[s]]++]);
    e.voice = &v;
    e.family = slots_[s].family;
    e.buffer = &cache.buffer(s);
    e.run = &cache.runs[s];
    e.packed = &cache.packed_frames(s);
    e.frames = frames;
    e.order_position = position[s];
    // Optional parts the engine does not have are passed as null.
    e.partials = partials_ ? &(*partials_)[s] : nullptr;
    e.bowed = bowed_ ? &(*bowed_)[s] : nullptr;
    e.resonator = resonator_ ? &resonator_->slot(s) : nullptr;
    e.percussion = percussion_ ? &percussion_->voice(s) : nullptr;
    e.tine_delay = tine_ ? &tine_->delay(s) : nullptr;
    e.scope = in.scope;
    e.drawbar_frames = in.drawbar_frames ? in.drawbar_frames->data() : nullptr;
    e.motor_frames = in.wave_frames ? in.wave_frames->data() : nullptr;
    e.wheel_frames = in.tonewheel_frames ? in.tonewheel_frames->data() : nullptr;
    e.bus_burst = track_render::burst_samples(bursts_[v.bus]);
    e.voice_id = slots_[s].id;
    e.coupled = coupling.coupled[s];
    cache.rendered[s] = true;
    // Reset before the job runs, so that a flag left from an earlier block does not decide how
    // refresh_open_strings reads this voice.
    cache.runs[s].packed_only = false;
  }

  // The context, the entries and the jobs all live on this stack frame, so no worker may still be
  // using them when this method returns.
  track_render::JobContext context;
  context.waves = waves();
  context.tine = tine_bank();
  context.piano = piano_bank_ ? &*piano_bank_ : nullptr;
  context.strings = strings_bank();
  context.organ = organ_bank();
  context.block_start = clock_;
  context.rate = rate_;
  context.block_end_mark = block_end_mark_;
  context.sustain = sustain_;

  std::array<track_render::TrackJob, topology::slots> jobs{};
  std::size_t first = 0;
  for (std::size_t g = 0; g < m; ++g) {
    jobs[g].voices = std::span<track_render::JobVoice>(entries.data() + first, sizes[g]);
    jobs[g].context = &context;
    first += sizes[g];
  }
  const std::span<track_render::TrackJob> groups(jobs.data(), m);
  if (workers != nullptr) {
    track_render::GroupQueue queue;
    queue.groups = groups;
    std::array<track_render::TrackJob, topology::slots> takers{};
    // More takers than groups would find nothing to take: a limit of 4 with 3 groups makes 3
    // takers. With more groups than takers, a taker that finishes early goes on to the next group.
    const std::size_t threads = std::min(limit, m);
    queue.takers = threads;
    for (std::size_t t = 0; t < threads; ++t) {
      takers[t].queue = &queue;
      takers[t].taker = t;
    }
    const std::span<track_render::TrackJob> run(takers.data(), threads);
    completed = workers->run(run);
    // The calling thread goes over all takers and then all groups, whether or not the workers got
    // to them, so every group is finished before its frames are laid out. This relies on render()
    // being harmless for work already done.
    for (track_render::TrackJob& j : run) j.render();
  }
  for (track_render::TrackJob& j : groups) j.render();

  lay_out_deliveries(cache);
  cache.unpacked = false;
  cache.block_start = clock_;
  cache.block_length = frames;
  // Keeps render_own_block_ahead from rendering these voices a second time before the clock has
  // caught up.
  rendered_until_ = block_end;
  return m;
}

// Freezes each occupied voice's identity and route in start order, so that delivery need not look
// them up per frame. Null frames mark a voice that must be rendered live.
void InstrumentEngine::lay_out_deliveries(track_render::TrackBlockCache& cache) noexcept {
  using track_render::Delivery;
  std::size_t n = 0;
  for (std::size_t p = 0; p < order_len_; ++p) {
    const std::size_t slot = order_[p];
    const Slot& s = slots_[slot];
    if (!s.occupied) continue;
    const ModalVoice& v = s.voice;
    Delivery& d = cache.deliveries[n++];
    d.frames = cache.rendered[slot] ? cache.buffer(slot).data() : nullptr;
    d.slot = static_cast<std::uint32_t>(slot);
    d.voice_id = s.id;
    d.track = v.track;
    d.bus = v.bus;
    d.bank = 0;
    d.route = Delivery::Route::Sink;
    // An organ destination wins over open strings, the same precedence as in deliver(). A bank
    // index beyond the existing banks counts as no bank, and the voice goes to the sink alone.
    if (v.organ_destination) {
      d.route = Delivery::Route::OrganDestination;
    } else if (v.resonator && v.resonator->open_strings < open_strings_.size()) {
      d.route = Delivery::Route::OpenStrings;
      d.bank = v.resonator->open_strings;
    }
  }
  cache.delivery_count = n;
}

// Delivers the one frame at clock_ and moves the clock by one. A clock outside the cached block is
// an error, and nothing is rendered.
Result<> InstrumentEngine::render_cached_routed_voices(track_render::TrackBlockCache& cache, FrameSink& sink) noexcept {
  const vorn_base::denormals::Scope flush;
  return render_routed_with_cache(&cache, sink);
}

// Does nothing while earlier rendering still covers the clock, or when the mark is not ahead of
// it. Long stretches are split: with clock 1000, mark 1200 and max_frames_ 128, the first call
// renders 128 frames and the call at 1128 the remaining 72.
void InstrumentEngine::render_own_block_ahead() noexcept {
  if (rendered_until_ > clock_ || block_end_mark_ <= clock_) return;
  std::size_t completed = 0;
  const std::uint64_t ahead = std::min<std::uint64_t>(block_end_mark_ - clock_, max_frames_);
  (void)prepare_block(*live_block_, static_cast<std::size_t>(ahead), 1, completed, nullptr);
}

Result<> InstrumentEngine::render_routed_voices(FrameSink& sink) noexcept {
  const vorn_base::denormals::Scope flush;
  return render_routed_frame(sink);
}

// Takes the frame from the engine's own block if the clock lies inside one, and otherwise renders
// each voice live for this frame.
Result<> InstrumentEngine::render_routed_frame(FrameSink& sink) noexcept {
  track_render::TrackBlockCache& own = *live_block_;
  render_own_block_ahead();
  // The comparison with block_start comes before the subtraction, which would wrap around for a
  // clock before the block.
  const bool inside = own.block_length > 0 && clock_ >= own.block_start && clock_ - own.block_start < own.block_length;
  // Voices already stand at rendered_until_. Stepping them live before the clock gets there would
  // skip the frames in between.
  VORN_INVARIANT(inside || rendered_until_ <= clock_, "the live path asked for a frame a prepared block holds");
  return render_routed_with_cache(inside ? &own : nullptr, sink);
}

// Accepts a block only from its first frame; once single frames of it have been taken, the rest
// must be taken singly too. If the frame loop fails, the clock stays at the failing frame.
Result<> InstrumentEngine::render_cached_routed_block(track_render::TrackBlockCache& cache, FrameSink& sink) noexcept {
  const vorn_base::denormals::Scope flush;
  if (cache.block_length == 0 || clock_ != cache.block_start) return std::unexpected(Error::InvalidParameter);
  if (can_deliver_blocks(cache)) return deliver_cached_block(cache, sink);
  for (std::uint64_t f = 0; f < cache.block_length; ++f) {
    if (Result<> r = render_routed_with_cache(&cache, sink); !r) return r;
  }
  return {};
}

Result<> InstrumentEngine::render_routed_block(FrameSink& sink, std::size_t frames) noexcept {
  const vorn_base::denormals::Scope flush;
  // Nothing to hand on: the clocks move for the whole block at once.
  if (frames > 0 && quiet()) {
    advance_quiet(frames);
    return {};
  }
  track_render::TrackBlockCache& own = *live_block_;
  if (frames > 0) render_own_block_ahead();
  // Only a block of exactly the requested length is handed on whole. If 128 frames are asked for
  // but the mark lies 64 ahead, the loop below reads 64 frames from the cache and renders the
  // others live.
  if (own.block_length == frames && own.block_start == clock_ && frames > 0 && can_deliver_blocks(own)) {
    return deliver_cached_block(own, sink);
  }
  for (std::size_t f = 0; f < frames; ++f) {
    if (Result<> r = render_routed_frame(sink); !r) return r;
  }
  return {};
}

// Guards the fixed room for held-back frames: each active destination and each assigned bank may
// add one per frame.
bool InstrumentEngine::can_deliver_blocks(const track_render::TrackBlockCache& cache) const noexcept {
  // What may hand on a frame beside the voices in one frame: the destinations
  // and banks in use, which only a voice's start (between blocks) adds to.
  std::size_t others = 0;
  if (destinations_)
    others += static_cast<std::size_t>(std::ranges::count_if(destinations_->destinations(),
                                                             [](const organ::Destination& d) { return d.active; }));
  others += static_cast<std::size_t>(
      std::ranges::count_if(open_strings_, [](const open_strings::Bank& b) { return b.assignment.has_value(); }));
  return others <= track_render::other_sources && cache.block_length <= max_frames_;
}

// Works in two passes. The first moves the clock through the block and computes whatever depends
// on the voices' frames; the second hands the sink each voice's frames, then the other sources'. A
// failure does not discard earlier frames: those before it are still delivered, and then the error
// is returned.
Result<> InstrumentEngine::deliver_cached_block(track_render::TrackBlockCache& cache, FrameSink& sink) noexcept {
  using track_render::CachedFrame;
  using Route = track_render::Delivery::Route;
  // Checked before anything moves, so a refused block leaves the clock and the cache as they were.
  if (destinations_ && destinations_->destinations().size() > routes_) {
    return std::unexpected(Error::InvalidParameter);
  }
  const auto n = static_cast<std::size_t>(cache.block_length);
  const std::span<const track_render::Delivery> table(cache.deliveries.data(), cache.delivery_count);

  // The block ends at the first frame a job failed on.
  std::size_t stop = n;
  std::uint8_t stop_status = status_success;
  for (const track_render::Delivery& d : table) {
    if (d.frames == nullptr) continue;
    const track_render::VoiceRun& r = cache.runs[d.slot];
    // The strict comparison keeps the earliest failure, and on a tie the voice that started first.
    // With errors at frames 40 and 25 of 128, frames 0 to 24 are delivered and the second voice's
    // error is returned.
    if (r.first_error < stop) {
      stop = r.first_error;
      stop_status = r.error;
    }
  }

  // With every voice cached and no organ destination playing, only the open
  // strings and the dampers depend on the voices' frames: they take runs of
  // frames, and no voice is visited frame by frame.
  bool in_runs = !destinations_ || std::ranges::none_of(destinations_->destinations(),
                                                         [](const organ::Destination& d) { return d.active; });
  for (const track_render::Delivery& d : table) {
    // A single live voice or organ-bound voice forces the whole block onto the frame loop.
    in_runs = in_runs && d.frames != nullptr && d.route != Route::OrganDestination;
  }
  // Left uninitialised, one stretch of engine_block entries per bank. run_open_strings fills them
  // and hand_on_open_strings reads them, both only when in_runs holds.
  std::array<vorn_base::Frame, open_strings_banks * vorn_base::ProcessSpec::engine_block> strings;
  std::array<std::uint8_t, open_strings_banks * vorn_base::ProcessSpec::engine_block> sounded;

  // Otherwise frame by frame, what depends on every voice's frame: live
  // voices, organ destinations, open strings, dampers. Their frames are held
  // back. A cached voice that only goes to the sink is not visited here.
  std::array<std::uint8_t, topology::slots> visit{};
  std::size_t visits = 0;
  for (std::size_t i = 0; i < table.size() && !in_runs; ++i) {
    if (table[i].frames == nullptr || table[i].route != Route::Sink) visit[visits++] = static_cast<std::uint8_t>(i);
    // The loop below reads these voices through their tagged frames, so they are unpacked first.
    // Voices that only go to the sink are spared that cost here.
    if (table[i].frames != nullptr && table[i].route != Route::Sink) cache.unpack_slot(table[i].slot);
  }
  BlockCapture capture(cache);
  cache.other_count = 0;
  Result<> failed{};
  std::size_t done = 0;
  if (in_runs) {
    run_open_strings(cache, stop, strings, sounded);
    done = stop;
  }
  for (; done < stop && failed; ++done) {
    // Cleared for each frame; otherwise a voice that is silent now would feed its last value to
    // the cabinet again.
    if (destinations_) organ_fed_.fill(false);
    capture.at = clock_;
    for (std::size_t v = 0; v < visits; ++v) {
      const track_render::Delivery& d = table[visit[v]];
      if (d.frames == nullptr) {
        CachedFrame& c = cache.buffer(d.slot)[done];
        // Emptied first, so a voice that hands on nothing this time does not leave a frame from an
        // earlier block to be delivered below.
        c = CachedFrame{};
        capture.target = &c;
        // A live voice is written into its own cache buffer, so the second pass can read it like a
        // cached one. The last argument is true wherever a cache drives the frame, false on the
        // fully live path.
        failed = family::row(slots_[d.slot].family).frame(*this, d.slot, capture, true);
        capture.target = nullptr;
        if (!failed) break;
        continue;
      }
      const CachedFrame& c = d.frames[done];
      if (c.tag == 0) continue;
      switch (d.route) {
        case Route::OrganDestination:
          // The cabinet takes a mono feed, the left channel only; the open strings take the mean
          // of both channels.
          organ_feed_[d.slot] = c.left;
          organ_fed_[d.slot] = true;
          break;
        case Route::OpenStrings: open_strings_[d.bank].input += (c.left + c.right) * 0.5f; break;
        case Route::Sink: break;
      }
    }
    // Leaving here skips both finish_frame and the count, so done and clock_ stop at the failing
    // frame.
    if (!failed) break;
    if (destinations_) {
      failed = process_destinations(capture);
      if (!failed) break;
    }
    finish_frame(&cache, done, capture);
  }

  // Each voice's frames in start order, a run of frames at a time.
  std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block> run{};
  for (const track_render::Delivery& d : table) {
    // These voices are heard only through their destination's cabinet, whose output is among the
    // held-back frames.
    if (d.route == Route::OrganDestination) continue;
    if (d.frames != nullptr && cache.runs[d.slot].one_run) {
      const track_render::VoiceRun& r = cache.runs[d.slot];
      // Clipped to the frames actually completed: a run from 10 to 128 with done at 40 hands on 30
      // frames starting at offset 10.
      const std::size_t first = std::min<std::size_t>(r.begin, done);
      const std::size_t end = std::min<std::size_t>(r.end, done);
      if (end > first) {
        sink.block(SourceKind::Voice, d.voice_id, d.track, d.bus, cache.block_start + first,
                   vorn_base::ConstFrames(cache.packed_frames(d.slot).data() + first, end - first));
      }
      continue;
    }
    const CachedFrame* frames = d.frames != nullptr ? d.frames : cache.buffer(d.slot).data();
    std::size_t k = 0;
    // Untagged frames split a voice into separate runs: tags 1, 1, 0, 1 give a block of two frames
    // at offset 0 and one of a single frame at offset 3. Frames are copied out because the sink
    // takes plain stereo frames without the tags between them.
    while (k < done) {
      while (k < done && frames[k].tag == 0) ++k;
      const std::size_t first = k;
      for (; k < done && frames[k].tag != 0; ++k) run[k - first] = vorn_base::Frame{frames[k].left, frames[k].right};
      if (k > first) {
        sink.block(SourceKind::Voice, d.voice_id, d.track, d.bus, cache.block_start + first,
                   vorn_base::ConstFrames(run.data(), k - first));
      }
    }
  }
  // Held-back frames go out singly, each with the time it was captured at, in the order they were
  // computed.
  for (std::size_t i = 0; i < cache.other_count; ++i) {
    const track_render::OtherFrame& o = (*cache.others)[i];
    sink.block(SourceKind::Other, 0, o.track, o.bus, o.at, vorn_base::ConstFrames(&o.frame, 1));
  }
  cache.other_count = 0;
  if (in_runs) hand_on_open_strings(cache.block_start, done, strings, sounded, sink);
  // A failure in the frame loop lies before the frame where a job failed, so it is reported first.
  if (!failed) return failed;
  if (stop < n) {
    // A status that maps to no error still has to fail the call, since the block was cut short.
    const std::optional<Error> e = error_of_status(stop_status);
    return std::unexpected(e ? *e : Error::InvalidParameter);
  }
  return {};
}

// Moves the clock over the whole stretch and leaves each bank's output in out, engine_block
// entries per bank, with sounded telling which frames count. It needs every voice cached and no
// active destination. Nothing reaches the sink here; hand_on_open_strings does that after the
// voices.
void InstrumentEngine::run_open_strings(const track_render::TrackBlockCache& cache, std::size_t frames,
                                        std::span<vorn_base::Frame> out, std::span<std::uint8_t> sounded) noexcept {
  using Route = track_render::Delivery::Route;
  const std::size_t banks = open_strings_.size();
  VORN_INVARIANT(banks <= open_strings_banks && frames <= vorn_base::ProcessSpec::engine_block, "the open strings' runs fit the block");
  // Each bank's input frame by frame, a voice at a time in start order: every
  // frame gets the additions of the frame loop in the same order.
  std::array<std::array<float, vorn_base::ProcessSpec::engine_block>, open_strings_banks> inputs;
  for (std::size_t b = 0; b < banks; ++b) {
    std::fill_n(inputs[b].begin(), frames, 0.0f);
    // Input already waiting in the bank belongs to the first frame, where the frame loop would
    // have used it.
    if (frames > 0) inputs[b][0] = open_strings_[b].input;
  }
  // Distance to the next refresh point, 0 if the clock is on one. With a period of 64 and the
  // clock at 1000, 1000 % 64 is 40, so the grid starts at 24.
  const auto grid = static_cast<std::size_t>((refresh_period - clock_ % refresh_period) % refresh_period);
  for (std::size_t i = 0; i < cache.delivery_count; ++i) {
    const track_render::Delivery& d = cache.deliveries[i];
    if (d.route != Route::OpenStrings) continue;
    float* in = inputs[d.bank].data();
    const track_render::VoiceRun& r = cache.runs[d.slot];
    if (r.one_run) {
      // The refreshes read whether the voice sounds at their frames: fetch
      // those lines now, while its packed frames stream in.
      if (!r.packed_only)
        for (std::size_t f = grid; f < frames; f += refresh_period) __builtin_prefetch(&d.frames[f]);
      const vorn_base::Frame* p = cache.packed_frames(d.slot).data();
      const std::size_t end = std::min<std::size_t>(r.end, frames);
      // Begin is clipped to the already clipped end, so a run that starts after the requested
      // frames adds nothing.
      for (std::size_t f = std::min<std::size_t>(r.begin, end); f < end; ++f) in[f] += (p[f].left + p[f].right) * 0.5f;
      continue;
    }
    for (std::size_t f = 0; f < frames; ++f) {
      const track_render::CachedFrame& c = d.frames[f];
      if (c.tag != 0) in[f] += (c.left + c.right) * 0.5f;
    }
  }
  if (destinations_) organ_fed_.fill(false);
  // Runs up to each refresh point, where the dampers, the followers and the
  // strings' damping change as they would frame by frame. No voice renders
  // here, so none queues a damper after a run's first frame.
  for (std::size_t f = 0; f < frames;) {
    // A run never crosses a refresh point: with a period of 64, clock 1000 and 128 frames, the
    // runs are 24, 64 and 40 long.
    const auto m = static_cast<std::size_t>(
        std::min<std::uint64_t>(frames - f, refresh_period - clock_ % refresh_period));
    // The same order as in finish_frame: followers land, dampers are absorbed, the strings are
    // refreshed, and only then do the banks sound.
    land_followers();
    if (clock_ % refresh_period == 0 && resonator_) absorb_followers(&cache);
    if (clock_ % refresh_period == 0 && banks > 0) refresh_open_strings(&cache, f);
    for (std::size_t b = 0; b < banks; ++b) {
      open_strings::Bank& bank = open_strings_[b];
      const std::size_t at = b * vorn_base::ProcessSpec::engine_block + f;
      // An unassigned bank gets no output written, so its frames must be marked as not sounded to
      // keep the uninitialised ones from being read.
      if (!bank.assignment) {
        bank.input = 0.0f;
        std::fill_n(sounded.begin() + static_cast<std::ptrdiff_t>(at), m, std::uint8_t{0});
        continue;
      }
      bank.process_block(std::span<const float>(inputs[b].data() + f, m), out.subspan(at, m), sounded.subspan(at, m));
    }
    // Advanced per run, because the refresh tests and the next run's length are taken from the
    // clock.
    clock_ += m;
    f += m;
  }
}

// Hands on what run_open_strings left, from stored output alone: neither the clock nor the banks
// move here.
void InstrumentEngine::hand_on_open_strings(std::uint64_t start, std::size_t frames,
                                            std::span<const vorn_base::Frame> out,
                                            std::span<const std::uint8_t> sounded, FrameSink& sink) noexcept {
  const std::size_t banks = open_strings_.size();
  const auto sounds = [&](std::size_t b) {
    const std::span<const std::uint8_t> own = sounded.subspan(b * vorn_base::ProcessSpec::engine_block, frames);
    return open_strings_[b].assignment && std::ranges::find(own, std::uint8_t{1}) != own.end();
  };
  // A sink may step a track's other sources together, once per frame handed
  // on: banks that share a track keep to frame order, as frame by frame.
  bool shared = false;
  for (std::size_t b = 0; b < banks && !shared; ++b) {
    if (!sounds(b)) continue;
    for (std::size_t c = b + 1; c < banks && !shared; ++c) {
      shared = sounds(c) && open_strings_[c].assignment->track == open_strings_[b].assignment->track;
    }
  }
  // With two sounding banks on one track, the sink gets frame 0 of both, then frame 1 of both, in
  // single-frame blocks. Long runs would give it all of the first bank before the second.
  if (shared) {
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::size_t b = 0; b < banks; ++b) {
        const std::size_t at = b * vorn_base::ProcessSpec::engine_block + f;
        if (sounded[at] == 0) continue;
        const open_strings::Assignment& a = *open_strings_[b].assignment;
        sink.block(SourceKind::Other, 0, a.track, a.bus, start + f, out.subspan(at, 1));
      }
    }
    return;
  }
  // With no shared track the order between banks is free, so each unbroken stretch of sounded
  // frames goes out as one block.
  for (std::size_t b = 0; b < banks; ++b) {
    if (!open_strings_[b].assignment) continue;
    const open_strings::Assignment& a = *open_strings_[b].assignment;
    const std::size_t base = b * vorn_base::ProcessSpec::engine_block;
    for (std::size_t f = 0; f < frames;) {
      while (f < frames && sounded[base + f] == 0) ++f;
      const std::size_t first = f;
      while (f < frames && sounded[base + f] != 0) ++f;
      if (f > first) {
        sink.block(SourceKind::Other, 0, a.track, a.bus, start + first, out.subspan(base + first, f - first));
      }
    }
  }
}

// Closes a frame after all voices and destinations have been handled; k is the frame's index in
// the cached block and has no effect without a cache. Bank input must be complete by now, since it
// is consumed here.
void InstrumentEngine::finish_frame(const track_render::TrackBlockCache* cache, std::uint64_t k,
                                    FrameSink& sink) noexcept {
  land_followers();
  if (clock_ % refresh_period == 0 && resonator_) absorb_followers(cache);
  if (!open_strings_.empty()) {
    if (clock_ % refresh_period == 0) refresh_open_strings(cache, k);
    for (open_strings::Bank& b : open_strings_) {
      if (!b.assignment || !(b.busy || b.input != 0.0f)) {
        // A zero, or the input of a bank no voice can reach: nothing to keep.
        b.input = 0.0f;
        continue;
      }
      const auto [l, r] = b.process();
      sink.frame(SourceKind::Other, 0, b.assignment->track, b.assignment->bus, vorn_base::Frame{l, r});
    }
  }
  // Last, so that everything above works at the frame's own time. Callers that return an error
  // earlier never get here, and the clock stays put.
  ++clock_;
}

// The organ route ends here, but a voice that feeds open strings still goes to the sink as well.
// The cached paths repeat these rules from the delivery table, so a change to one needs the same
// change in the others.
void InstrumentEngine::deliver(std::size_t slot, vorn_base::Frame frame, FrameSink& sink) noexcept {
  const Slot& s = slots_[slot];
  const ModalVoice& v = s.voice;
  if (v.organ_destination) {
    organ_feed_[slot] = frame.left;
    organ_fed_[slot] = true;
    return;
  }
  if (v.resonator && v.resonator->open_strings < open_strings_.size()) {
    open_strings_[v.resonator->open_strings].input += (frame.left + frame.right) * 0.5f;
  }
  sink.frame(SourceKind::Voice, s.id, v.track, v.bus, frame);
}

// An active cabinet runs every frame, even with zero input. It relies on organ_fed_ having been
// cleared at the start of the frame. A failing cabinet ends the pass, leaving the later ones
// unprocessed.
Result<> InstrumentEngine::process_destinations(FrameSink& sink) noexcept {
  std::span<organ::Destination> dests = destinations_->destinations();
  for (std::size_t d = 0; d < dests.size(); ++d) {
    if (!dests[d].active) continue;
    // Summed in start order, as the voices were rendered.
    float input = 0.0f;
    for (std::size_t p = 0; p < order_len_; ++p) {
      const std::size_t s = order_[p];
      // The fed flag is tested first: it is set only for voices with a destination, so the
      // optional is not read when empty.
      if (organ_fed_[s] && *slots_[s].voice.organ_destination == d) input += organ_feed_[s];
    }
    float left = 0.0f;
    float right = 0.0f;
    const Result<> r = dests[d].cabinet.process(std::span<const float>(&input, 1), std::span<float>(&left, 1),
                                                std::span<float>(&right, 1));
    if (!r) return r;
    // The destination's index takes the place of the track number.
    sink.frame(SourceKind::Other, 0, d, destinations_bus_, vorn_base::Frame{left, right});
  }
  return {};
}

// Folds resonator voices that follow another voice's damper into that leader, once a gain for it
// exists. A follower without a living leader or a gain is left as it is and tried again at the
// next refresh point.
void InstrumentEngine::absorb_followers(const track_render::TrackBlockCache* cache) noexcept {
  const double now_s = now();
  for (std::size_t i = 0; i < topology::slots; ++i) {
    Slot& s = slots_[i];
    if (!s.occupied || !s.voice.resonator) continue;
    if (cache != nullptr && cache->rendered[i]) continue;  // its job did this
    const ResonatorPart& part = *s.voice.resonator;
    if (part.damper_owner == 0 || part.absorbed || s.voice.ended()) continue;
    std::optional<std::size_t> leader;
    // The leader that has not ended: an ended voice of the same id folds nothing.
    for (std::size_t j = 0; j < topology::slots; ++j) {
      if (slots_[j].occupied && !slots_[j].voice.ended() && slots_[j].id == part.damper_owner) {
        leader = j;
        break;
      }
    }
    if (!leader) continue;
    const std::optional<float> gain = s.voice.fold_gain(slots_[*leader].voice, now_s);
    if (!gain) continue;
    // The resonator is looked at again after absorb() before the flag is written. The flag keeps
    // the follower from being folded twice.
    if (resonator_->absorb(*leader, i, *gain) && s.voice.resonator) s.voice.resonator->absorbed = true;
  }
}

// Rebuilds from scratch which keys are voiced in each bank, then updates the assigned banks. With
// voices false no key is marked, so every assigned bank counts as silent for this update.
void InstrumentEngine::refresh_open_strings(const track_render::TrackBlockCache* cache, std::uint64_t k,
                                            bool voices) noexcept {
  const std::size_t banks = open_strings_.size();
  std::array<bool, open_strings_banks> touched{};
  for (open_strings::Bank& b : open_strings_) b.voiced.fill(0);
  for (std::size_t i = 0; voices && i < topology::slots; ++i) {
    const Slot& s = slots_[i];
    if (!s.occupied || !s.voice.resonator) continue;
    const bool cached = cache != nullptr && cache->rendered[i];
    // A cached voice already stands at the block's end, so its own ended() would answer for the
    // wrong time. Its state at frame k comes from the cache instead, or from the whole run if only
    // packed frames exist.
    const bool sounding = !cached                         ? !s.voice.ended()
                          : cache->runs[i].packed_only ? cache->runs[i].alive != 0
                                                       : cache->buffer(i)[k].alive != 0;
    const ResonatorPart& part = *s.voice.resonator;
    if (!sounding || part.open_strings >= banks) continue;
    open_strings::Bank& b = open_strings_[part.open_strings];
    if (part.key < b.voiced.size()) b.voiced[part.key] = 1;
    if (part.open_strings < touched.size()) touched[part.open_strings] = true;
  }
  for (std::size_t i = 0; i < banks; ++i) {
    open_strings::Bank& b = open_strings_[i];
    if (!b.assignment) continue;
    // The sustain pedal lifts the value to at least 1, and the baseline is the floor without it: a
    // baseline of 0.3 gives 0.3 with the pedal up and 1 with it down.
    b.pedal = std::max(b.baseline, sustain_ ? 1.0f : 0.0f);
    const bool t = i < touched.size() && touched[i];
    if (t) {
      // Counts updates since a voice last touched the bank, stopping at the largest value because
      // signed overflow is undefined.
      b.silent_updates = 0;
    } else if (b.silent_updates < std::numeric_limits<std::int32_t>::max()) {
      ++b.silent_updates;
    }
    b.update();
  }
}

// Renders exactly one frame: voices in start order first, then destinations, then open strings and
// the clock. An error part-way returns at once, so the sink may already hold frames of earlier
// voices while the clock has not moved.
Result<> InstrumentEngine::render_routed_with_cache(track_render::TrackBlockCache* cache, FrameSink& sink) noexcept {
  if (destinations_ && destinations_->destinations().size() > routes_) {
    return std::unexpected(Error::InvalidParameter);
  }
  std::uint64_t k = 0;
  if (cache != nullptr) {
    if (clock_ < cache->block_start || clock_ - cache->block_start >= cache->block_length) {
      return std::unexpected(Error::InvalidParameter);
    }
    // Frame by frame every cached voice is read from its cached frames.
    if (!cache->unpacked) cache->unpack_all();
    k = clock_ - cache->block_start;
  } else {
    // Only the live path needs these steps per frame; for a cached block prepare_block has already
    // prepared the clocks and made the strikes.
    advance_voice_clocks();
    strike_percussion_at(clock_);
  }

  organ_fed_.fill(false);
  if (cache != nullptr) {
    using Route = track_render::Delivery::Route;
    for (std::size_t i = 0; i < cache->delivery_count; ++i) {
      const track_render::Delivery& d = cache->deliveries[i];
      if (d.frames == nullptr) {
        const family::Row& row = family::row(slots_[d.slot].family);
        if (Result<> r = row.frame(*this, d.slot, sink, true); !r) return r;
        continue;
      }
      const track_render::CachedFrame& c = d.frames[k];
      // A job's failure surfaces at the frame where it happened, so the frames before it are still
      // delivered.
      if (c.error != status_success) {
        const std::optional<Error> e = error_of_status(c.error);
        return std::unexpected(e ? *e : Error::InvalidParameter);
      }
      if (c.tag == 0) continue;
      // As deliver() hands on a frame, from the table.
      switch (d.route) {
        case Route::OrganDestination:
          organ_feed_[d.slot] = c.left;
          organ_fed_[d.slot] = true;
          // Skips the sink; the open strings route below breaks instead, because that voice is
          // also heard directly.
          continue;
        case Route::OpenStrings: open_strings_[d.bank].input += (c.left + c.right) * 0.5f; break;
        case Route::Sink: break;
      }
      sink.frame(SourceKind::Voice, d.voice_id, d.track, d.bus, vorn_base::Frame{c.left, c.right});
    }
  } else {
    for (std::size_t p = 0; p < order_len_; ++p) {
      const std::size_t slot = order_[p];
      if (!slots_[slot].occupied) continue;
      const family::Row& row = family::row(slots_[slot].family);
      if (Result<> r = row.frame(*this, slot, sink, false); !r) return r;
    }
  }

  if (destinations_) {
    // Must follow all voices, since each cabinet's input is the sum of what they fed in this
    // frame.
    if (Result<> r = process_destinations(sink); !r) return r;
  }
  finish_frame(cache, k, sink);
  return {};
}

}  // namespace vorn_dsp
