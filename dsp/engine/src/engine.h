// The real-time voice engine: 96 preallocated voice slots, the engine clock
// and the shared resources voices draw on.
//
// Everything is reserved when the engine is created; admission copies one
// voice record into a free slot and never allocates, so starts run on the
// audio thread. A full engine refuses a start: voices are never stolen.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "base/src/frame.h"
#include "base/src/process_spec.h"
#include "base/src/track_index.h"
#include "dsp/voices/src/bowed/bowed.h"
#include "dsp/voices/src/blocks.h"
#include "dsp/blocks/src/error.h"
#include "dsp/voices/src/ice/ice.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "dsp/voices/src/resonator_piano/open_strings.h"
#include "dsp/voices/src/organ/organ_cabinet.h"
#include "dsp/voices/src/piano/piano.h"
#include "dsp/blocks/src/piano/resources.h"
#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/organ/organ.h"
#include "dsp/voices/src/partials/partials.h"
#include "dsp/voices/src/percussion/percussion_voice.h"
#include "dsp/voices/src/resonator_piano/resonator_voice.h"
#include "dsp/voices/src/resonator_piano/tables.h"
#include "dsp/voices/src/rhodes/rhodes.h"
#include "dsp/blocks/src/scope.h"
#include "dsp/blocks/src/topology.h"
#include "dsp/engine/src/track_render/track_groups.h"
#include "dsp/engine/src/family.h"
#include "dsp/engine/src/voice_command.h"
#include "dsp/voices/src/modal/part_pool.h"
#include "dsp/voices/src/modal/wave_bank.h"

namespace vorn_dsp {
class InstrumentEngine;
}
namespace vorn_dsp::track_render {
class TrackBlockCache;
class JobRunner;
namespace clocks {
class Clocks;
}
}  // namespace vorn_dsp::track_render
namespace vorn_dsp::coupled_piano {
struct Coupling;
}

namespace vorn_dsp {

// One queued damper event per slot: every resonator leader can move its
// damper in the same frame without an event being lost.
inline constexpr std::size_t damper_queue_capacity = topology::slots;

struct DamperQueueEvent {
  std::uint32_t leader = 0;
  std::uint8_t value = 0;  // 0 release, 1 cut
};

// Factors on an organ voice's own drawbar levels, per bus; entries 21 to 26
// override tracks 0 to 5.
struct BusDrawbars {
  std::array<float, organ::drawbar_count> target{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  std::array<float, organ::drawbar_count> current{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  bool active = false;

  // One frame of the 10 ms glide; the live path and the block clocks both
  // step through here so that they agree bit for bit.
  void glide(float factor) noexcept {
    for (std::size_t j = 0; j < organ::drawbar_count; ++j) current[j] += (target[j] - current[j]) * factor;
  }
};

// The per-frame factor of the drawbar glide at `rate`.
inline float drawbar_glide_factor(double rate) noexcept {
  return static_cast<float>(1.0 - std::exp(-1.0 / (0.01 * rate)));
}

// The shared modulation wave of a bus (entries 21 to 26 for tracks 0 to 5),
// written by the renderer from the motor blocks of the bus's chain.
struct BusMotor {
  double phase = 0.0;      // [0, 1)
  double increment = 0.0;  // cycles per second
  float depth = 0.0f;
  bool active = false;

  // One frame; the live path and the block clocks both step through here.
  void step(double rate) noexcept {
    phase += increment / rate;
    phase -= std::floor(phase);
    if (phase >= 1.0) phase = 0.0;  // a tiny negative phase rounds up to 1
  }
  // What voices read: a raised cosine scaled by the depth.
  float value() const noexcept {
    return static_cast<float>((0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * phase)) * static_cast<double>(depth));
  }
};

// The modulation scope a bus's tine or strings voices share, set by the
// first voice on the bus; every later voice there must agree with it.
struct BusScope {
  std::uint8_t kind = 0;  // 0 tine, 1 strings
  scope::Scope scope;
};
inline constexpr std::uint8_t tine_scope = 0;
inline constexpr std::uint8_t strings_scope = 1;

inline constexpr std::size_t open_strings_banks = 4;

// Where routed frames go: the renderer adds each to its bus and, while the
// track's rack is on, crossfades it into the track's rack bus.
enum class SourceKind : std::uint8_t { Voice = 0, Other = 1 };
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // `voice` is the voice id for voices, 0 for other sources.
  virtual void frame(SourceKind kind, std::uint32_t voice, std::uint64_t track, std::uint64_t bus,
                     vorn_base::Frame frame) noexcept = 0;
  // One source's consecutive frames for one bus, the first at engine frame
  // `first`. A block render hands each voice's frames on this way, voice by
  // voice in start order, then the other sources' frames: one at a time in
  // frame order, or each open strings bank's in runs, bank after bank, when
  // no two sounding banks share a track and no organ destination plays; by
  // default they arrive through `frame`.
  virtual void block(SourceKind kind, std::uint32_t voice, std::uint64_t track, std::uint64_t bus,
                     std::uint64_t first, vorn_base::ConstFrames frames) noexcept {
    (void)first;
    for (const vorn_base::Frame f : frames) frame(kind, voice, track, bus, f);
  }
};

// The previous burst of a rebound bus, or the refusal with the given burst back.
struct RebindRefusal {
  Error error;
  std::optional<blocks::PreparedBurst> burst;
};

// A sampled-piano profile handed to admission; `pending` voices get their
// samples attached later.
struct PianoStart {
  const piano::SampledProfile* profile = nullptr;
  bool pending = false;
};

class InstrumentEngine {
 public:
  // The engine on the heap; InvalidSampleRate outside 8000 ... 384000 Hz,
  // before anything is allocated. A block holds at most `max_frames` frames,
  // 1 ... ProcessSpec::engine_block (the figure its buffers hold).
  static Result<std::unique_ptr<InstrumentEngine>> boxed(const vorn_base::ProcessSpec& spec);

  ~InstrumentEngine();
  InstrumentEngine(const InstrumentEngine&) = delete;
  InstrumentEngine& operator=(const InstrumentEngine&) = delete;

  // Builds the voice in the staging slot and moves it into the lowest free
  // slot; the slot index, or the first refusal with every slot untouched.
  // `destination` is the organ destination index of an organ voice that
  // plays through one.
  Result<std::size_t> admit(std::uint32_t id, const VoiceParams& params, vorn_base::TrackIndex track, std::uint64_t bus,
                            const instrument::InstrumentProfile& profile, std::optional<PianoStart> piano,
                            const FamilyPart& family,
                            std::optional<std::uint32_t> destination = std::nullopt) noexcept;

  // Family starts. Each reclaims ended voices' samples, checks its
  // arguments, builds the modal profile and admits.
  Result<> start_tine(std::uint32_t id, const VoiceParams& params, const rhodes::TineProfile& profile,
                      vorn_base::TrackIndex track, std::uint64_t bus) noexcept;
  Result<> start_profile(std::uint32_t id, const VoiceParams& params,
                         const instrument::InstrumentProfile& profile, vorn_base::TrackIndex track,
                         std::uint64_t bus) noexcept;
  Result<> start_sampled(std::uint32_t id, const VoiceParams& params, const piano::SampledProfile& profile,
                         bool pending, vorn_base::TrackIndex track, std::uint64_t bus) noexcept;
  Result<> start_strings(std::uint32_t id, const VoiceParams& params,
                         const instrument::InstrumentProfile& profile, const ice::StringProfile& strings,
                         vorn_base::TrackIndex track, std::uint64_t bus) noexcept;
  // `tables` must outlive the voice (and the open strings tuned from it).
  Result<> start_resonator(std::uint32_t id, const VoiceParams& params,
                           const resonator_voice::ResonatorProfile& profile,
                           const resonator_piano::Tables& tables, vorn_base::TrackIndex track,
                           std::uint64_t bus) noexcept;
  Result<> start_percussion(std::uint32_t id, const VoiceParams& params,
                            const percussion_voice::PercussionProfile& profile, vorn_base::TrackIndex track,
                            std::uint64_t bus) noexcept;
  Result<> start_organ_profile(std::uint32_t id, const VoiceParams& params,
                               const instrument::InstrumentProfile& profile, bool destination,
                               std::uint32_t destination_index, vorn_base::TrackIndex track,
                               std::uint64_t bus) noexcept;

  // Strikes the percussion voices due at frame `frame`, ordering hits of one
  // frame and applying chokes.
  void strike_percussion_at(std::uint64_t frame) noexcept;

  std::uint8_t command(const VoiceCommand& command) noexcept;
  std::uint8_t render_command(std::uint32_t id, const RenderCommand& command) noexcept;

  // The bus's prepared burst, or null.
  const blocks::PreparedBurst* bus_burst(std::size_t bus) const noexcept;

  // Preparation, before rendering starts; status bytes (255 success).
  std::uint8_t prepare_tine(std::span<const double> noise, const blocks::NoiseBurst& burst);
  std::uint8_t prepare_strings(const blocks::NoiseBurst& burst);
  std::uint8_t prepare_organ_with(const std::optional<blocks::NoiseBurst>& burst);
  std::uint8_t prepare_organ_destinations_with(std::size_t count, const organ_cabinet::Profile& profile,
                                               std::uint64_t bus);
  std::uint8_t prepare_routing(std::uint64_t tracks) noexcept;
  std::uint8_t prepare_bowed_voices();
  std::uint8_t prepare_partial_voices();
  std::uint8_t prepare_percussion_voices();
  std::uint8_t prepare_resonator_voices();
  // The wave bank for table voices when no string or organ preparation made it.
  std::uint8_t prepare_wave_bank() {
    if (waves_) return status_success;
    if (clock_ != 0) return to_status(Error::PreparationAfterStart);
    auto bank = WaveBank::create(spec());
    if (!bank) return to_status(bank.error());
    waves_.emplace(std::move(*bank));
    return status_success;
  }
  std::uint8_t anchor_initial_frame(std::uint64_t frame) noexcept;
  // Allocates the render-side piano sample store.
  void prepare_piano_samples();

  // Track 0 to 5 drawbar override; none returns it to the default.
  std::uint8_t set_track_drawbars(std::uint64_t track,
                                  const std::optional<std::array<float, organ::drawbar_count>>& levels) noexcept;
  const BusDrawbars& drawbars(std::size_t bus) const noexcept { return (*drawbars_)[bus]; }
  // The renderer writes bus drawbars and motors from the chains' blocks.
  BusDrawbars* drawbars_mut(std::size_t bus) noexcept { return drawbars_ ? &(*drawbars_)[bus] : nullptr; }
  BusMotor& motor(std::size_t bus) noexcept { return motors_[bus]; }
  const BusMotor& motor(std::size_t bus) const noexcept { return motors_[bus]; }

  // Replaces a bus's prepared burst, unsets its scope and resets its drawbars.
  std::expected<std::optional<blocks::PreparedBurst>, RebindRefusal> rebind_bus(
      std::uint64_t bus, std::optional<blocks::PreparedBurst> burst) noexcept;

  // The sustain pedal: lifts landed resonator dampers on the down edge and
  // lets released tine voices ring on.
  void set_sustain(bool down) noexcept;
  // After every block: ends the voices whose sound has run out, keeps in the
  // start order only voices that have not ended, and ends the block, even
  // one left partway.
  void finish_routed_block() noexcept;
  // Reclaims ended voices' samples, then hands one retired piano sample back.
  std::optional<piano::resources::PreparedSample> take_retired_piano_sample() noexcept;

  // Attaches prepared samples to a pending piano voice; false when the
  // voice no longer sounds.
  Result<bool> attach_piano_sources(std::uint32_t id,
                                    std::array<std::optional<piano::resources::SampleToken>, 2> sources) noexcept;
  // A slot holds a voice routed to the track (ended or not, until reused),
  // the track's organ destination is active, or an open-strings bank serves it.
  bool has_routed_voice(std::uint64_t track) const noexcept;

  // Once per frame before the frame's voices on the live path: tonewheels,
  // bus motors, drawbar glides and the scopes voices need.
  void advance_voice_clocks() noexcept;

  // Block rendering. Prepares a block of `frames` on up to `limit` threads
  // and renders its groups (up to two per thread, each taken by the first
  // thread free) into the cache; the group count, or 0 when the block is left
  // to the live path. `completed` receives how many of the threads' turns the
  // workers took. `rule` chooses how the voices are grouped; the samples are
  // the same under either.
  std::size_t prepare_track_block_with_limit(track_render::TrackBlockCache& cache, std::size_t frames,
                                             std::size_t limit, std::size_t& completed,
                                             track_render::JobRunner& workers,
                                             track_groups::Rule rule = track_groups::Rule::live) noexcept;
  // One frame from the prepared block, rendering live what no job rendered.
  Result<> render_cached_routed_voices(track_render::TrackBlockCache& cache, FrameSink& sink) noexcept;
  // One frame. Inside an announced block the first call renders every voice
  // whose block depends on no other voice for the whole block on this thread
  // (the engine's own cache), and each call hands on one frame of it; with
  // no block announced every voice renders live, one frame per call.
  Result<> render_routed_voices(FrameSink& sink) noexcept;
  // True while nothing can hand a sink a frame: no voice, no active organ
  // destination, no open strings bank sounding or fed.
  bool quiet() const noexcept;
  // `frames` frames of a quiet engine, as that many calls of
  // render_routed_voices: the clocks and the open strings' refreshes move
  // frame by frame, and no sink is called. Precondition: quiet().
  void advance_quiet(std::size_t frames) noexcept;
  // A whole block from the clock, `frames` long: as `frames` calls of
  // render_routed_voices, except that each voice rendered ahead hands the sink
  // its frames as blocks (see FrameSink::block), and every frame of a voice
  // reaches the sink before the frames of organ destinations and open
  // strings. Any one bus still receives each frame's sources in the same
  // order, and any one track its other sources' frames. On an error the
  // frames before the failing one are delivered.
  Result<> render_routed_block(FrameSink& sink, std::size_t frames) noexcept;
  // The prepared block of `cache` from its first frame, the same way.
  Result<> render_cached_routed_block(track_render::TrackBlockCache& cache, FrameSink& sink) noexcept;
  // Announces the block of frames from the clock up to `mark`: nothing
  // starts, commands or pedals a voice until the clock reaches it, so voices
  // may render ahead to it (a block preparation announces its own block).
  // A change to a voice inside a block already rendered is a broken
  // invariant. Left unannounced, every voice renders one frame per call.
  void set_block_end_mark(std::uint64_t mark) noexcept { block_end_mark_ = mark; }
  // Frames already rendered ahead of the clock (0 between blocks).
  std::uint64_t frames_rendered_ahead() const noexcept { return rendered_until_ > clock_ ? rendered_until_ - clock_ : 0; }

  // Queues a resonator leader's damper move; false only when the queue is
  // full, which one event per slot per frame never makes it.
  bool queue_damper(std::uint32_t leader, std::uint8_t value) noexcept;
  // Lands the queued events on their followers; the number landed.
  std::size_t land_followers() noexcept;
  std::size_t queued_dampers() const noexcept { return damper_len_; }

  // A slot holds a voice that has not ended.
  bool any_live() const noexcept;

  // The first slot in index order holding a voice with the id, ended or not.
  Result<std::size_t> slot_of(std::uint32_t id) const noexcept;

  // Gives back the piano and drum samples of voices that have ended, once each.
  void reclaim_ended() noexcept;

  double rate() const noexcept { return rate_; }
  // The most frames one block carries.
  std::size_t max_frames() const noexcept { return max_frames_; }
  vorn_base::ProcessSpec spec() const noexcept { return {rate_, max_frames_}; }
  std::uint64_t clock() const noexcept { return clock_; }
  double now() const noexcept { return static_cast<double>(clock_) / rate_; }
  std::uint64_t routes() const noexcept { return routes_; }
  bool sustain() const noexcept { return sustain_; }
  bool wheels_used() const noexcept { return wheels_used_; }
  // An organ voice read the shared tonewheels this frame; the next advance steps them.
  void mark_wheels_used() noexcept { wheels_used_ = true; }
  std::uint64_t next_strike() const noexcept { return next_strike_; }

  const WaveBank* waves() const noexcept { return waves_ ? &*waves_ : nullptr; }
  const rhodes::Bank* tine_bank() const noexcept { return tine_ ? &*tine_ : nullptr; }
  const ice::Bank* strings_bank() const noexcept { return strings_ ? &*strings_ : nullptr; }
  const organ::Bank* organ_bank() const noexcept { return organ_ ? &*organ_ : nullptr; }
  const organ::Wheels* wheels() const noexcept { return wheels_ ? &*wheels_ : nullptr; }
  organ::Destinations* destinations() noexcept { return destinations_ ? &*destinations_ : nullptr; }
  std::uint64_t destinations_bus() const noexcept { return destinations_bus_; }
  piano::resources::Bank* piano_bank() noexcept { return piano_bank_ ? &*piano_bank_ : nullptr; }
  resonator_voice::Pool* resonator_pool() noexcept { return resonator_ ? &*resonator_ : nullptr; }
  percussion_voice::Pool* percussion_pool() noexcept { return percussion_ ? &*percussion_ : nullptr; }
  std::span<open_strings::Bank> open_strings() noexcept { return open_strings_; }
  // The bus's scope when the scopes are prepared and the bus's is set.
  const BusScope* bus_scope(std::size_t bus) const noexcept {
    return scopes_ && (*scopes_)[bus] ? &*(*scopes_)[bus] : nullptr;
  }

  // Whether the slot has ever held a voice.
  bool occupied(std::size_t slot) const noexcept { return slots_[slot].occupied; }
  std::uint32_t voice_id(std::size_t slot) const noexcept { return slots_[slot].id; }
  const ModalVoice& voice(std::size_t slot) const noexcept { return slots_[slot].voice; }
  // Track jobs and the live path render a slot's voice in place.
  ModalVoice& voice_mut(std::size_t slot) noexcept { return slots_[slot].voice; }

  // What one voice slot takes in the engine, its family states aside.
  static std::size_t slot_bytes() noexcept;

  // Start order, oldest admission first.
  std::size_t order_size() const noexcept { return order_len_; }
  std::size_t order_at(std::size_t i) const noexcept { return order_[i]; }

 private:
  // Followers are absorbed and open strings refreshed on every 32nd frame.
  static constexpr std::uint64_t refresh_period = 32;
  struct Slot {
    bool occupied = false;
    std::uint32_t id = 0;
    bool samples_returned = false;
    family::Kind family = family::Kind::Modal;
    ModalVoice voice;
  };
  // Admission builds a voice's large family state here, and moves it into
  // the chosen slot's pool entry only once the voice is admitted.
  struct StagedParts {
    std::optional<TinePart> tine;
    std::optional<ice::State> strings;
    std::optional<organ::State> organ;
    std::optional<piano::State> piano;
  };

  friend class track_render::clocks::Clocks;
  friend struct coupled_piano::Coupling;
  friend struct family::Rows;

  explicit InstrumentEngine(const vorn_base::ProcessSpec& spec);

  void move_to_end_of_order(std::size_t slot) noexcept;

  // Starts and commands.
  // Bus and track checks every start makes.
  bool routable(vorn_base::TrackIndex track, std::uint64_t bus) const noexcept;
  std::uint64_t frame_at(double seconds) const noexcept;
  // Lowers the cut of older released tine voices of the new voice's key.
  void cut_same_key_tines(std::size_t slot) noexcept;
  // Makes older sounding voices of the key follow the new voice's dampers.
  void follow_resonator_key(std::size_t slot, std::uint32_t id, std::uint64_t onset) noexcept;
  // The open strings bank for the voice's track and bus, or none free.
  std::optional<std::size_t> take_open_strings(vorn_base::TrackIndex track, std::uint64_t bus,
                                               const resonator_voice::ResonatorProfile& profile,
                                               const resonator_piano::Tables& tables) noexcept;
  std::uint8_t voice_command(std::size_t slot, const VoiceCommand& command) noexcept;
  std::uint8_t release_envelope(ModalVoice& voice, double at, double level, double seconds) noexcept;
  std::uint8_t set_mode_pitch(ModalVoice& voice, std::uint64_t mode, double value, double seconds) noexcept;

  // Preparation, buses and shared clocks.
  // The burst a bus's tine, strings or organ voices must carry: the bus's
  // prepared burst when it has one, else `fallback`.
  const blocks::NoiseBurst* reference_burst(std::size_t bus, const blocks::NoiseBurst* fallback) const noexcept;
  void set_bus_scope(std::size_t bus, std::uint8_t kind, const scope::ScopeProfile& profile) noexcept;
  // Bit b set: bus b's scope must advance at the current frame.
  std::uint32_t scope_needs() const noexcept;
  // advance_voice_clocks with the buses whose motor and drawbars move given.
  void advance_voice_clocks(std::uint32_t motors, std::uint32_t drawbars) noexcept;

  // Block rendering.
  // Prepares the block into `cache`: on the workers' groups with a runner,
  // else as one group on the calling thread.
  std::size_t prepare_block(track_render::TrackBlockCache& cache, std::size_t frames, std::size_t limit,
                            std::size_t& completed, track_render::JobRunner* workers,
                            track_groups::Rule rule = track_groups::Rule::live) noexcept;
  // Renders the announced block into the engine's own cache, unless a block
  // is already rendered ahead or none is announced.
  void render_own_block_ahead() noexcept;
  // render_routed_voices inside a caller's denormal scope.
  Result<> render_routed_frame(FrameSink& sink) noexcept;
  // The cache's delivery table for the block, in start order.
  void lay_out_deliveries(track_render::TrackBlockCache& cache) noexcept;
  Result<> render_routed_with_cache(track_render::TrackBlockCache* cache, FrameSink& sink) noexcept;
  // The block of `cache` from its first frame, voices' frames as blocks;
  // false when the block's other sources do not fit the cache's capture.
  bool can_deliver_blocks(const track_render::TrackBlockCache& cache) const noexcept;
  Result<> deliver_cached_block(track_render::TrackBlockCache& cache, FrameSink& sink) noexcept;
  // The finish of `frames` frames of a block whose voices are all cached and
  // feed no organ destination: the dampers, and the open strings a run at a
  // time, each bank's frames and whether they sound into `out` and `sounded`
  // (bank b's from b times the cache's length on).
  void run_open_strings(const track_render::TrackBlockCache& cache, std::size_t frames,
                        std::span<vorn_base::Frame> out, std::span<std::uint8_t> sounded) noexcept;
  // Those frames to the sink, each bank's runs in bank order, or frame by
  // frame where banks that sound share a track.
  void hand_on_open_strings(std::uint64_t start, std::size_t frames, std::span<const vorn_base::Frame> out,
                            std::span<const std::uint8_t> sounded, FrameSink& sink) noexcept;
  // Voices are changed only between rendered blocks.
  void expect_between_blocks() const noexcept;
  // Delivers what the live path would deliver for a frame a voice produced.
  void deliver(std::size_t slot, vorn_base::Frame frame, FrameSink& sink) noexcept;
  // Every 32nd frame: followers whose sound matches their leader's fold into it.
  void absorb_followers(const track_render::TrackBlockCache* cache) noexcept;
  // Every 32nd frame: the open strings learn which keys sound and how the pedal stands.
  // Without `voices` the slots are not read: the caller knows none has a
  // resonator part.
  void refresh_open_strings(const track_render::TrackBlockCache* cache, std::uint64_t k,
                            bool voices = true) noexcept;
  Result<> process_destinations(FrameSink& sink) noexcept;
  // What ends every frame after its voices and destinations: dampers, the
  // open strings, the clock.
  void finish_frame(const track_render::TrackBlockCache* cache, std::uint64_t k, FrameSink& sink) noexcept;

  double rate_;
  std::size_t max_frames_;
  float drawbar_glide_ = drawbar_glide_factor(rate_);  // once, not once per frame
  std::uint64_t clock_ = 0;
  std::uint64_t routes_ = 1;
  bool sustain_ = false;
  std::array<Slot, topology::slots> slots_;
  Slot staging_;
  StagedParts staged_;
  std::array<std::size_t, topology::slots> order_{};
  std::size_t order_len_ = 0;

  std::optional<ice::Bank> strings_;
  std::optional<rhodes::Bank> tine_;
  // The large family states, one entry per slot: tine and strings from their
  // preparation on, organ and sampled piano from the engine's creation (an
  // organ voice may play from a bus's own click burst unprepared).
  std::optional<PartPool<TinePart>> tine_parts_;
  std::optional<PartPool<ice::State>> strings_parts_;
  PartPool<organ::State> organ_parts_{topology::slots};
  PartPool<piano::State> piano_parts_{topology::slots};
  std::optional<piano::resources::Bank> piano_bank_;
  std::optional<WaveBank> waves_;
  std::optional<bowed::Pool> bowed_;
  std::optional<partials::Pool> partials_;
  std::optional<percussion_voice::Pool> percussion_;
  std::optional<resonator_voice::Pool> resonator_;
  std::optional<organ::Bank> organ_;
  std::optional<organ::Wheels> wheels_;
  std::optional<std::array<BusDrawbars, topology::buses>> drawbars_;
  bool bursts_ready_ = false;
  std::array<std::optional<blocks::PreparedBurst>, topology::buses> bursts_{};
  std::optional<std::array<std::optional<BusScope>, topology::buses>> scopes_;
  std::uint32_t scope_buses_ = 0;  // a bit for each bus with a scope, so that a frame walks only those
  std::array<BusMotor, topology::buses> motors_{};
  std::optional<organ::Destinations> destinations_;
  std::uint64_t destinations_bus_ = 0;
  std::vector<open_strings::Bank> open_strings_;  // empty until the resonator voices are prepared

  bool wheels_used_ = false;
  std::uint64_t next_strike_ = never_frame;
  std::uint64_t block_end_mark_ = 0;
  // The end of the block prepared last (on either cache).
  std::uint64_t rendered_until_ = 0;
  // The live path's own block, made with the engine.
  std::unique_ptr<track_render::TrackBlockCache> live_block_;

  // The left channel each organ voice fed its destination this frame.
  std::array<float, topology::slots> organ_feed_{};
  std::array<bool, topology::slots> organ_fed_{};

  std::array<DamperQueueEvent, damper_queue_capacity> dampers_{};
  std::size_t damper_len_ = 0;
};

}  // namespace vorn_dsp
