// Track jobs: one render group of a prepared block, every voice of the group
// for every frame of the block, into the voices' cached frames.
//
// The block preparation builds the jobs on the audio thread; they then run on
// the renderer's workers and on the audio thread at once. A job writes only
// its own entries (their voices, pool entries, tine delay lines and cache
// buffers) and reads the shared context, the block clocks and the banks,
// which nothing writes meanwhile. Nothing here allocates or locks.
//
// The frame renderers below are shared with the engine's live path, so that
// a voice sounds bit for bit the same whichever path renders it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/voices/src/bowed/bowed.h"
#include "dsp/blocks/src/error.h"
#include "dsp/voices/src/ice/ice.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "dsp/voices/src/organ/organ.h"
#include "dsp/voices/src/partials/partials.h"
#include "dsp/voices/src/percussion/percussion_voice.h"
#include "dsp/blocks/src/piano/resources.h"
#include "dsp/voices/src/resonator_piano/resonator_voice.h"
#include "dsp/voices/src/rhodes/rhodes.h"
#include "dsp/blocks/src/scope.h"
#include "dsp/engine/src/family.h"
#include "dsp/engine/src/track_render/cache.h"
#include "dsp/voices/src/modal/wave_bank.h"

namespace vorn_dsp::track_render {

class TrackJob;

// "Run n jobs" on the renderer's workers and the calling thread; the number
// of jobs the workers completed.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  virtual std::size_t run(std::span<TrackJob> jobs) = 0;
};

// Adapts a pool with `run(job, n)` that calls job(i) for each i below n.
template <typename Pool>
class PoolRunner final : public JobRunner {
 public:
  explicit PoolRunner(Pool& pool) : pool_(pool) {}
  std::size_t run(std::span<TrackJob> jobs) override;

 private:
  Pool& pool_;
};

// One voice of a job.
struct JobVoice {
  ModalVoice* voice = nullptr;
  family::Kind family = family::Kind::Modal;  // the row that renders it
  VoiceBuffer* buffer = nullptr;
  // Filled from the buffer once the voice's block is rendered, when set.
  VoiceRun* run = nullptr;
  PackedFrames* packed = nullptr;
  std::size_t frames = 0;
  std::size_t order_position = 0;
  partials::Bank* partials = nullptr;
  bowed::Section* bowed = nullptr;
  resonator_voice::Slot* resonator = nullptr;
  percussion_voice::PercussionVoice* percussion = nullptr;
  rhodes::Delay* tine_delay = nullptr;
  const scope::Read* scope = nullptr;
  const float* drawbar_frames = nullptr;  // organ::drawbar_count per frame, or null
  const float* motor_frames = nullptr;    // one per frame, or null
  const float* wheel_frames = nullptr;    // clocks::wheel_frame per frame, or null
  std::optional<std::span<const float>> bus_burst;
  std::uint32_t voice_id = 0;
  bool coupled = false;
  // Set by a row that filled the run and packed frames itself.
  bool summarised = false;
};

// Shared and read-only, one per block.
struct JobContext {
  const WaveBank* waves = nullptr;
  const rhodes::Bank* tine = nullptr;
  const piano::resources::Bank* piano = nullptr;
  const ice::Bank* strings = nullptr;
  const organ::Bank* organ = nullptr;  // its key-click burst
  std::uint64_t block_start = 0;
  double rate = 48000.0;
  std::uint64_t block_end_mark = 0;
  bool sustain = false;
};

struct GroupQueue;

class TrackJob {
 public:
  std::span<JobVoice> voices;
  const JobContext* context = nullptr;
  bool done = false;
  // Set: the job renders the queue's groups instead, one after another,
  // its own first (those whose index modulo the takers is `taker`).
  GroupQueue* queue = nullptr;
  std::size_t taker = 0;
  // The queue's groups this job rendered.
  std::size_t rendered = 0;

  // Renders every entry for the whole block, then sets done; a job already
  // done returns at once, so a caller may sweep every job after a run.
  void render() noexcept;
};

// A block's groups. Each thread takes its own groups first, so that a voice
// tends to stay on the core that rendered it the block before; then any
// group nobody has taken, in order: a thread that starts late, or is held
// up, leaves the groups it did not reach to the others instead of making
// them wait for its share.
struct GroupQueue {
  std::span<TrackJob> groups;
  std::size_t takers = 1;
  std::atomic<std::size_t> next{0};
  std::array<std::atomic<bool>, topology::slots> taken{};
};

template <typename Pool>
std::size_t PoolRunner<Pool>::run(std::span<TrackJob> jobs) {
  auto one = [jobs](std::size_t i) { jobs[i].render(); };
  return pool_.run(one, jobs.size());
}

// -- frame renderers shared with the live path --

// What a job voice's buffer holds for a frame the voice rendered (or not).
inline CachedFrame cached_frame(std::optional<vorn_base::Frame> frame, const ModalVoice& voice) noexcept {
  CachedFrame c;
  if (frame) {
    c.tag = 1;
    c.left = frame->left;
    c.right = frame->right;
  }
  c.alive = voice.ended() ? 0 : 1;
  return c;
}

// A voice's block rendered whole into its packed frames (every frame a
// frame, no error): its run says so, and its cached frames wait for a
// reader (`unpack`).
void hand_on_packed(JobVoice& e) noexcept;

// An uncoupled resonator voice's block after sample_resonator_block gave its
// first `sounding` frames in `frames` (its packed frames, where it has
// them): into its cache, the frames after through the frame path.
void resonator_finish(JobVoice& e, const JobContext& ctx, const vorn_base::Frame* frames,
                      std::size_t sounding) noexcept;

// A bus's prepared burst samples, or none.
std::optional<std::span<const float>> burst_samples(const std::optional<blocks::PreparedBurst>& burst) noexcept;

// The wave tables in waveform order, or nulls.
std::array<const waveform::WaveTable*, 4> wave_tables(const WaveBank* waves) noexcept;

// The strings thump and organ key click a modal voice reads: the bus's
// prepared burst when it has one, else the banks' own.
void set_bursts(RenderContext& rc, std::optional<std::span<const float>> bus_burst, const ice::Bank* strings,
                const organ::Bank* organ) noexcept;

// The tine bank's tables with the bus's hammer burst in place of the bank's.
rhodes::Tables tine_tables(const rhodes::Bank& bank, std::optional<std::span<const float>> bus_burst) noexcept;

// One frame of a sampled piano voice at frame `t`: silence once ended, the
// voice ends at its end time, else the playback state times envelope and
// level. Its errors are the playback state's.
Result<vorn_base::Frame> sample_piano(ModalVoice& voice, const piano::resources::Bank* bank, std::uint64_t t,
                            double rate) noexcept;

// A leader's damper event landing on one follower: 0 lifts the damper once,
// 1 cuts the follower.
void land_damper(ResonatorPart& follower, resonator_voice::Slot& entry, std::uint8_t value) noexcept;

// The damper event a resonator voice raised with its last frame, taken: 0
// release, 1 cut, 2 none.
std::uint8_t take_damper_event(ResonatorPart& part) noexcept;

}  // namespace vorn_dsp::track_render
