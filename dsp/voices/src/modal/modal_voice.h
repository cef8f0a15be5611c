// The voice record every engine slot holds, whatever family plays in it.
//
// A ModalVoice is up to 11 modes (sine or wave-table partials with their own
// pitch target, level envelope and end time) plus the optional family parts a
// profile switches on, around shared voice-level pieces: level target, linear
// attack and release, voice lowpass with cutoff sweep, darkening pair, tremolo,
// onset noise, pitch drift, legato glide and pan. The large family states
// (tine, strings, organ, sampled piano) live in their family's pool entry for
// the slot; the record points at its own one and holds no other family's.
//
// Construction writes a slot and its pool entry in place on the audio thread;
// it and every other operation here (commands and the per-frame renderers)
// never allocate: the record is fixed-size with no heap data. One track job
// or the live path owns a voice and its entries while it renders; nothing
// here is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "base/src/process_spec.h"
#include "base/src/frame.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/blocks/src/error.h"
#include "dsp/voices/src/ice/ice.h"
#include "dsp/voices/src/percussion/percussion_voice.h"
#include "dsp/voices/src/piano/piano.h"
#include "dsp/blocks/src/piano/resources.h"
#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/resonator_piano/resonator_voice.h"
#include "dsp/voices/src/rhodes/rhodes.h"
#include "dsp/blocks/src/scope.h"
#include "dsp/voices/src/synth/synth.h"
#include "dsp/blocks/src/target.h"
#include "dsp/blocks/src/waveform.h"
#include "dsp/voices/src/rate.h"

namespace vorn_dsp {

inline constexpr std::uint64_t never_frame = std::numeric_limits<std::uint64_t>::max();
// Mode 8 of a string voice is its thump noise.
inline constexpr std::size_t thump_mode = 8;

// Four tables indexed by the bytes of a xorshift32 state (low byte first)
// whose entries XOR to the state advanced by 11 steps: one drift step.
extern const std::array<std::array<std::uint32_t, 256>, 4> DRIFT_JUMP;
std::uint32_t drift_jump(std::uint32_t state) noexcept;

// The first seed of a voice's noise streams.
std::uint32_t voice_seed(std::uint64_t onset_frame, double note, std::uint32_t mixing) noexcept;
inline constexpr std::uint32_t onset_noise_mixing = 0xbb67ae85u;
inline constexpr std::uint32_t drift_mixing = 0x2545f491u;

struct Mode {
  Target pitch;  // cents
  std::optional<waveform::Oscillator> oscillator;
  std::optional<float> hold;
  float cents_last = 0.0f;
  bool cents_modulated = false;
  bool cents_valid = false;
  float cents_ratio = 1.0f;
  double decay = 0.0;
  double attack = 0.0;
  double detune = 0.0;
  double end_time = std::numeric_limits<double>::infinity();
  std::uint64_t end_frame = never_frame;
  double start_phase = 0.0;
  double released_at = std::numeric_limits<double>::infinity();
  float frequency = 0.0f;
  float level = 0.0f;
  float lfo_depth = 0.0f;
  std::int16_t key = -1;
  bool phase_ready = false;
  bool active = false;
  bool modulated = false;
  bool modulated_frozen = false;
  bool anchored = false;
  bool sounding = false;
  bool ended = false;
  bool release_mode = false;
  std::uint8_t waveform = instrument::computed_sine;
};

struct Ramp {
  double start = 0.0;
  double end = 0.0;
  double level = 0.0;
};

// A lowpass section in Web Audio form, direct form I in double precision.
struct Lowpass {
  double q_db = 0.0;
  double q = 1.0;
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

  void design(float cutoff, double rate) noexcept;
  double process(double x) noexcept;
  // `process` over each of `x` in turn, in place.
  void process_block(std::span<double> x) noexcept;
};

enum class SweepKind : std::uint8_t { Sweep = 0, Fixed = 1, None = 2 };

struct CutoffSweepState {
  SweepKind kind = SweepKind::None;
  double duration = 0.0;
  double q_db = 0.0;
  float start = 0.0f;
  float end = 0.0f;
  float fixed = 0.0f;
  float last_cutoff = 0.0f;
  // A sweep's pow every frame, with its bits, for far less.
  rhodes::Glide glide{};
};

struct Darkening {
  double k = 0.0;
  std::uint32_t counter = 0;
  std::array<Lowpass, 2> sections{};
};

struct TremoloState {
  float frequency = 0.0f;
  float center = 1.0f;
  float depth = 0.0f;
  double phase = 0.0;
  bool phase_ready = false;
};

struct OnsetNoiseState {
  float level = 0.0f;
  float p1 = 0.0f, p2 = 0.0f;
  float k1 = 0.0f, k2 = 0.0f;
  float decay = 0.0f;
  std::uint32_t state = 1;
};

struct DriftState {
  std::array<float, instrument::mode_count> p1{}, p2{}, current{}, step{};
  float c = 1.0f;
  float g = 0.0f;
  std::uint32_t state = 1;
  std::uint32_t countdown = 0;

  // 11 draws, one per lane in lane order, through both one-poles.
  void advance() noexcept;
};

// A drum hit's fields; its sound lives in the percussion pool.
struct PercussionPart {
  std::uint64_t choke_frame = never_frame;
  bool choke_done = false;
  bool cut_done = false;
  bool struck = false;
  bool cancelled = false;
  std::optional<piano::resources::SampleToken> drum_sample;
  std::uint16_t pad = 0;
  std::uint64_t sequence = 0;
  std::uint8_t choke_group = 0;  // 0 for none
};

enum class DamperEvent : std::uint8_t { Release = 0, Cut = 1 };

// A resonator piano voice's fields; its sound lives in a resonator pool entry.
struct ResonatorPart {
  std::uint64_t damper_frame = never_frame;
  float release_t60 = 0.0f;   // plain damper T60, seconds
  float release_lift = 0.0f;  // damper lift
  float bend = 0.0f;          // semitones last given to the piano voice
  std::uint32_t damper_owner = 0;
  std::uint8_t key = 255;
  std::uint8_t open_strings = 0;
  bool landed = false;
  bool absorbed = false;
  bool has_followers = false;
  bool pending = false;
  std::uint8_t kind = 0;  // 1 while a cut event is due
  // Frames the piano voice rendered since its last cull, so that no chunk
  // crosses a cull (the voice starts and is silenced with its count at 0).
  std::uint32_t cull_frames = 0;

  // The damper event due after a rendered frame, taking it.
  std::optional<DamperEvent> take_event() noexcept;
};

// A tine voice's state and the six sources its renderer plays, one per
// mode 0 to 5 (tone, carrier, modulator, bell, hammer, tonebar).
struct TinePart {
  rhodes::State state;
  std::array<rhodes::Source, rhodes::source_count> sources{};
};

// The family part a start hands to construction.
struct ResonatorFamily {
  float release_t60 = 0.0f;
  float release_lift = 0.0f;
};
struct StringsFamily {
  const ice::StringProfile* profile = nullptr;
};
struct TineFamily {
  const rhodes::TineProfile* profile = nullptr;
  double velocity = 1.0;
};
using FamilyPart =
    std::variant<std::monostate, ResonatorFamily, const percussion_voice::PercussionProfile*, TineFamily,
                 StringsFamily>;

// The pool entries construction builds a voice's large family state into:
// the entries of the slot being built. Building a family without its entry
// is a broken invariant.
struct PartEntries {
  std::optional<TinePart>* tine = nullptr;
  std::optional<ice::State>* strings = nullptr;
  std::optional<organ::State>* organ = nullptr;
};

// What the oscillator renderer borrows for one frame.
struct RenderContext {
  std::array<const waveform::WaveTable*, 4> wave_tables{};  // Waveform order; null when absent
  const scope::Read* scope = nullptr;
  const ice::Bank* strings = nullptr;  // present whenever a string voice renders
  // The thump a string voice reads: its bus's prepared burst, else the bank's.
  std::span<const float> strings_burst;
  // The key click an organ voice reads: its bus's prepared burst, else the
  // organ bank's. Present whenever an organ voice with a click renders.
  std::span<const float> click_burst;
  const std::array<float, organ::drawbar_count>* drawbars = nullptr;
  const float* wheels = nullptr;       // 91 shared tonewheel outputs for this frame
  const float* wheel_leaks = nullptr;  // and their 91 leakage outputs
  double rate = 48000.0;
  float motor = 0.0f;
  partials::Bank* partials = nullptr;
  bowed::Section* bowed = nullptr;
};

// The sine modes' recurrences, one lane per mode: a phasor (cos, sin of
// 2π·phase) turned by a fixed rotation each frame, and a decay level scaled
// by a fixed gain each frame. Both are re-anchored from their exact formulas
// at every control-block boundary and whenever what they were built from
// changes, so that rounding never accumulates past one block. Lanes are padded
// to whole vectors; padding lanes hold zeros.
struct ModeLanes {
  static constexpr std::size_t count = 12;
  std::array<double, count> phase{};                 // cycles
  std::array<double, count> cos{}, sin{};            // the phasor
  std::array<double, count> turn_cos{}, turn_sin{};  // its per-frame rotation
  std::array<double, count> amp{}, amp_gain{};       // decay level and its per-frame gain
  std::array<float, count> turn_inc{};               // the increment the rotation turns by
  std::array<double, count> step{};                  // and that increment widened
  std::array<std::uint64_t, count> amp_frame{};      // the frame `amp` holds for; 0 before any
  std::array<double, count> amp_from{};              // the release time `amp` was anchored with
  std::array<double, count> amp_rate{};              // the rate `amp_gain` was built for
  std::array<bool, count> turn_ready{}, phasor_ready{};

  // The steady plan: a control block in which every sounding mode is a sine
  // lane with a fixed increment, or a table mode at a fixed pitch in one of
  // the first lanes, with a level that is constant or on its recurrence
  // throughout, so that frames run all lanes at once. It holds while
  // nothing it was planned from changes and frames come one after another;
  // anything else drops it.
  std::uint64_t steady_block = std::numeric_limits<std::uint64_t>::max();
  std::array<float, count> steady_live{};  // 1 for a sounding lane, else 0
  // A sounding lane's turn, gain and step; the identity for the others.
  std::array<double, count> steady_turn_cos{}, steady_turn_sin{}, steady_gain{}, steady_step{};
  std::array<bool, count> steady_decaying{};
  std::array<std::uint64_t, count> steady_end{};
  std::array<double, count> steady_released{};
  // Planned sine lanes that end or reach their level's floor inside the
  // block: the batch runs in segments between those frames, such a lane
  // silent and still from its end, at its floor from the frame it reaches
  // it (`never_frame` for none), its recurrence kept for after the batch.
  std::uint16_t steady_switches = 0;
  std::array<std::uint64_t, count> steady_floor{};
  std::array<double, count> floor_amp{};
  std::uint16_t steady_modes = 0;
  // Planned modes read from a wave table (their sine lanes stay still and
  // silent), the frequency and increment their oscillator steps with, and
  // which of them step as modulated.
  std::uint16_t steady_tables = 0;
  std::uint16_t steady_table_modulated = 0;
  std::array<float, count> steady_frequency{}, steady_increment{};
  // The lanes a steady frame steps, in fours up to the last planned mode:
  // the lanes above it turn by the identity and sound nothing.
  std::size_t steady_lanes = count;
  // A plan is rendered a block at a time on its first frame: the sums of its frames, the frame whose sum is next, and the
  // lanes as they stood before its first frame, from which any frame is
  // reached again by stepping the same way.
  bool steady_batched = false;
  std::uint64_t steady_first = 0;
  std::uint64_t steady_next = 0;
  std::array<double, 128> steady_sums{};
  std::array<double, count> anchor_phase{}, anchor_cos{}, anchor_sin{}, anchor_amp{};
  // A batched table mode's output times its level, frame by frame (lane i of
  // frame k at k · table_lanes + i), its oscillator before the batch and its
  // table. Only the first lanes may hold table modes in a plan, which keeps
  // the record small enough to copy at every start.
  static constexpr std::size_t table_lanes = 4;
  std::array<float, 128 * table_lanes> steady_table_values{};
  std::array<waveform::Oscillator, table_lanes> anchor_oscillators{};
  std::array<const waveform::WaveTable*, table_lanes> steady_wave{};
  float steady_glide = 0.0f;
  float steady_glide_target = 0.0f;
  double steady_rate = 0.0;
  // A batch the block path asked for also holds its sums through the
  // voice's lowpass, from the state and coefficients it stood at before the
  // batch's first frame (x1, x2, y1, y2, b0, b1, b2, a1, a2): the lowpass's
  // chain then runs beside the lanes' instead of after them.
  bool steady_filtered_ready = false;
  std::array<double, 128> steady_filtered{};
  std::array<double, 9> steady_filter_from{};
};
static_assert(ModeLanes::count >= instrument::mode_count);

// A held voice's life: sounding, then released (or stopped), then ended.
// The numbers are the ones the voice record has always carried.
enum class VoiceState : std::uint8_t { Sounding = 0, Released = 2, Ended = 3 };

struct ModalVoice {
  static constexpr double inf = std::numeric_limits<double>::infinity();

  std::array<Mode, instrument::mode_count> modes{};
  ModeLanes lanes;
  Target level;
  // envelope
  double onset = 0.0;
  std::uint64_t onset_frame = 0;
  double onset_fraction = 0.0;
  double attack = 0.0;
  double peak = 0.0;
  double release = 0.0;
  bool release_curve = false;  // as the profile's
  std::optional<Ramp> release_ramp;
  std::optional<Ramp> fade;
  std::optional<float> hold;
  std::optional<float> held_level;
  // life
  VoiceState state = VoiceState::Ended;
  double released_time = 0.0;
  double end_time = 0.0;
  std::optional<std::uint64_t> first_frame;
  bool flags_ready = false;
  double built_at = 0.0;
  // phase anchoring
  std::optional<double> phase_anchor;
  bool profile_anchor = false;
  // pitch
  double bend = 0.0;
  float glide_cents = 0.0f;
  float glide_target = 0.0f;
  float glide_coefficient = 0.0f;
  std::optional<DriftState> drift;
  // shaping
  Lowpass lowpass;
  std::optional<CutoffSweepState> cutoff_sweep;
  std::optional<Darkening> darkening;
  std::optional<TremoloState> tremolo;
  std::optional<OnsetNoiseState> onset_noise;
  float pan_left = 1.0f;
  float pan_right = 1.0f;
  // family parts
  std::optional<synth::State> ladder;
  std::optional<PercussionPart> percussion;
  std::optional<ResonatorPart> resonator;
  // In the family's pool entry for the slot; null for other families.
  TinePart* tine = nullptr;
  ice::State* strings = nullptr;
  organ::State* organ = nullptr;
  float wheel_leak = -1.0f;
  // Sampled piano playback, attached by the engine after construction.
  piano::State* piano = nullptr;
  bool partials_voice = false;
  bool bowed_voice = false;
  // The organ destination (rotary cabinet) an organ voice plays through.
  std::optional<std::uint32_t> organ_destination;
  // routing
  std::uint8_t bus = 0;
  std::uint64_t track = 0;
  double rate = 48000.0;
  // The MIDI note the engine started the voice with.
  double note = 0.0;
  // When a newer tine voice of the same key cuts this one; never rises.
  double tine_cut = inf;
  // Set by the block path around a frame whose batch may filter its sums.
  bool filter_batch = false;
  // Set by `render_blocks` around a frame whose batch it runs beside other
  // voices' batches; `batch_waiting` says the frame left one for it to run.
  bool defer_batch = false;
  bool batch_waiting = false;
  // Every frame mode by mode, never a planned block: the reference the
  // planned paths answer to, bit for bit.
  bool plain_frames = false;

  // Fills `slot` for a note, building its tine, strings or organ state into
  // `entries`; 255 or the error's code. Refusals of the rate or the
  // parameters leave the slot and the entries untouched.
  static std::uint8_t construct_into(ModalVoice& slot, const VoiceParams& params, std::uint8_t bus,
                                     const instrument::InstrumentProfile& profile, const FamilyPart& family,
                                     const vorn_base::ProcessSpec& spec, double now,
                                     const PartEntries& entries = {}) noexcept;
  static ModalVoice idle(const vorn_base::ProcessSpec& spec) noexcept;

  void apply_envelope(double start, double value, double seconds, double now) noexcept;
  std::pair<double, double> end(double time, double seconds, double now) noexcept;
  void release_note(double time, double now) noexcept;
  void stop(double now) noexcept;
  void pitch_bend(std::uint64_t frame, double semitones, double rate) noexcept;
  void volume(std::uint64_t frame, double value, double rate) noexcept;
  float envelope_sample(double t) const noexcept;
  // envelope_sample at each of `times` (ascending) into `out`.
  void envelope_block(std::span<const double> times, std::span<float> out) const noexcept;
  // envelope_sample at frames first, first + 1, … (each frame / rate) into
  // `out`; the times are only worked out where the envelope moves.
  void envelope_frames(std::uint64_t first, double rate, std::span<float> out) const noexcept;
  std::optional<float> fold_gain(const ModalVoice& other, double t) const noexcept;
  // The envelope at `t` is still in its attack ramp.
  bool rising(double t) const noexcept;

  // One frame of an oscillator-family voice.
  vorn_base::Frame sample(std::uint64_t frame, const RenderContext& context) noexcept;
  // Frames first, first + 1, … into `out`, the frames `sample` gives one at a
  // time with nothing done to the voice between them and `context` holding
  // for all of them. False, with nothing rendered, wherever only the frame
  // path can say what happens: a voice that ends inside the block, a family
  // part, a context that moves frame by frame. A voice yet to start takes
  // its silent frames and its first through the frame path's steps, the
  // rest of the block as any other.
  bool render_block(std::uint64_t first, vorn_base::Frames out, const RenderContext& context) noexcept;
  // One voice's share of `render_blocks`: `rendered` says whether it took
  // the block path (where it did not, nothing was rendered).
  struct BlockTask {
    ModalVoice* voice = nullptr;
    vorn_base::Frames out;
    const RenderContext* context = nullptr;
    bool rendered = false;
  };
  // `render_block` from `first` for each task's voice, the same frames bit
  // for bit, with the voices' steady batches run side by side so that one
  // voice's recursions overlap another's. The voices are distinct and of one
  // rate.
  static void render_blocks(std::uint64_t first, std::span<BlockTask> tasks) noexcept;
  // One frame of a drum hit; nothing once the voice has ended.
  std::optional<vorn_base::Frame> sample_percussion(percussion_voice::PercussionVoice& pad,
                                          const piano::resources::Bank* bank, std::uint64_t frame,
                                          double rate) noexcept;
  // Frames first, first + 1, … of sample_percussion into `out`, bit for bit:
  // the leading frames that give a frame, as many as it returns, the last of
  // them the one that ended the voice when it has ended. The frame after
  // them is the frame path's to take.
  std::size_t sample_percussion_block(percussion_voice::PercussionVoice& pad, const piano::resources::Bank* bank,
                                      std::uint64_t first, std::span<vorn_base::Frame> out, double rate) noexcept;
  // One frame of a tine voice; nothing once the voice has ended. `tables`
  // carries the bus's hammer burst; `delay` is the slot's delay line.
  std::optional<vorn_base::Frame> sample_tine(std::uint64_t frame, double rate, const rhodes::Tables& tables,
                                    rhodes::Delay& delay, const scope::Read* scope) noexcept;
  // Frames first, first + 1, … of sample_tine into `out`, bit for bit: the
  // leading frames that give a frame, as many as it returns. The frame after
  // them is the frame path's to take. The tine's stages run over runs of
  // frames, so that one frame's chain overlaps the next's.
  std::size_t sample_tine_run(std::uint64_t first, double rate, const rhodes::Tables& tables, rhodes::Delay& delay,
                              const scope::Read* scope, std::span<vorn_base::Frame> out) noexcept;
  // One frame of a resonator piano voice; nothing once the voice has ended.
  std::optional<vorn_base::Frame> sample_resonator(resonator_voice::Slot& entry, std::uint64_t frame, bool pedal_down,
                                         std::uint64_t block_end, double rate) noexcept;
  // Frames first, first + 1, … of sample_resonator into `out`, bit for bit:
  // the leading frames that give a frame, as many as it returns; none after.
  std::size_t sample_resonator_block(resonator_voice::Slot& entry, std::uint64_t first, std::span<vorn_base::Frame> out,
                                     bool pedal_down, std::uint64_t block_end, double rate) noexcept;

  bool ended() const noexcept { return state == VoiceState::Ended; }
  // Between blocks: a voice whose sound has run out ends, so that its slot
  // and the session's lease come back. A sampled piano ends when its state
  // says so; a released or stopped resonator voice once its piano voice is
  // silent, its output filters are at rest and no follower hangs on it
  // (`entry` is its pool slot, null for other families).
  void end_if_spent(const resonator_voice::Slot* entry, bool followed) noexcept;

 private:
  double level_at(double t) const noexcept;
  void end_modes_at(double time) noexcept;
  // A frame's modes mixed into `sum`, or false on a frame that only starts
  // their phases; `steady` tells whether a planned block served it. (A flag
  // and a double rather than an optional, whose flag byte the caller would
  // read back as a word before the store of it has landed.)
  bool mix_modes(std::uint64_t frame, double t, const RenderContext& context, bool& steady, double& sum) noexcept;
  // The voice-level stages of a frame's mixed modes.
  vorn_base::Frame shape(double t, double sum, float level_value, const RenderContext& context) noexcept;
  // Up to one control block of frames through `render_block`, in three
  // steps so that `render_blocks` can stop a chunk at its batch: the frame
  // times and levels, the modes' sums (true when stopped at a frame whose
  // batch waits; called again once it has run), the voice-level stages.
  struct Chunk;
  void render_chunk(std::uint64_t first, vorn_base::Frames out, const RenderContext& context) noexcept;
  void chunk_open(Chunk& c, std::uint64_t first, std::size_t n, const RenderContext& context,
                  const double* shared_times = nullptr) noexcept;
  bool chunk_modes(Chunk& c, const RenderContext& context) noexcept;
  void chunk_close(Chunk& c, vorn_base::Frames out, const RenderContext& context) noexcept;
  bool takes_block(std::uint64_t first, std::size_t n, const RenderContext& context) const noexcept;
};

}  // namespace vorn_dsp
