// The real-time renderer: turns the host's commands into sound, one block of
// at most 256 frames at a time.
//
// Threads: `prepare` builds a renderer and its host `Port` on a host thread
// (it allocates everything the renderer will ever use). The renderer is then
// moved to the audio callback (or an offline render thread) and touched by no
// other thread; it shares only the rings and `Shared` with the host. On that
// thread nothing here allocates, frees, locks or blocks: heap objects leave
// through the retired and returned-sample rings, for the host to free.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio-render/src/click/click.h"
#include "audio-render/src/commands/packet.h"
#include "audio-render/src/custom/outcomes.h"
#include "audio-render/src/live/plans.h"
#include "audio-render/src/output/guard_placement.h"
#include "audio-render/src/parallel_tracks.h"
#include "audio-render/src/port/port.h"
#include "audio-render/src/renderer/instruments.h"
#include "audio-render/src/renderer/shared.h"
#include "audio-render/src/rings/rings.h"
#include "base/src/frame.h"
#include "base/src/process_spec.h"
#include "base/src/realtime.h"
#include "dsp/blocks/src/topology.h"
#include "dsp/engine/src/track_render/track_groups.h"
#include "dsp/mixer/src/mixer.h"

// The engine is the renderer's own; its readers include it where they use it.
namespace vorn_dsp {
class InstrumentEngine;
}

namespace vorn_audio_render {

namespace input {
struct InputBuses;
}

namespace output {
class GuardStage;
class MixStage;
}

inline constexpr std::size_t tracks = vorn_dsp::topology::tracks;            // 6 track buses
inline constexpr std::size_t first_track_bus = vorn_dsp::topology::first_track_bus;
inline constexpr std::size_t rack_places = 8;                                // tracks, drums, master
inline constexpr std::size_t plan_slots = 12;
// The offline buffer: one engine block of stereo frames; the renderer cuts it
// into blocks of the engine's prepared length.
inline constexpr std::size_t offline_samples = 2 * vorn_base::ProcessSpec::engine_block;

// Gives `count` noise values for the built-ins' preparation, or an error text.
using NoiseSource = std::function<std::expected<std::vector<double>, std::string>(std::size_t count)>;
// The deterministic source of offline renders (xorshift64 from a fixed seed).
std::expected<std::vector<double>, std::string> offline_noise(std::size_t count);

struct Prepared;

// One tracked voice: started from a successful start until `retired` sees it gone.
struct VoiceEntry {
  enum class State : std::uint8_t { Free, Started };
  State state = State::Free;
  std::uint32_t slot = 0;
  std::uint32_t owner = 0;
  bool started() const noexcept { return state == State::Started; }
  bool holds(const voice::Address& voice) const noexcept {
    return started() && slot == voice.slot && owner == voice.owner;
  }
};

// What a custom voice was started with, for live controls and legato.
struct CustomRecord {
  bool custom = false;
  std::uint64_t plan_slot = 0;
  std::uint64_t plan_id = 0;
  double key = 0.0;
  vorn_dsp::VoiceParams start{};
  vorn_instrument::compile::ControlValues controls{};
  vorn_base::TrackIndex track{};
};

struct TrackFlags {
  bool activated = false;  // the track bus takes the track's audio input
  bool note_feed = false;  // routed voices move to the track bus; organ sync
  bool serial = false;     // the first routed voice activates the bus; no parallel mix meanwhile
};

// The recorded identities that parameter commands must name.
struct ChainIds {
  std::array<std::uint64_t, tracks> track{};
  std::uint64_t environment = 0;
  std::array<std::uint64_t, rack_places> rack{};
};

// What a renderer is built from; `prepare` makes them, tests may too.
struct RendererParts {
  std::unique_ptr<vorn_dsp::InstrumentEngine> engine;
  std::unique_ptr<vorn_dsp::mixer::Mixer> mixer;
  const Builtins* builtins = nullptr;
  RenderEnds rings;
  std::shared_ptr<Shared> shared;
};

class Renderer final : private custom::Overflow {
 public:
  explicit Renderer(RendererParts parts) noexcept;
  // Out of line, where the engine is a complete type.
  Renderer(Renderer&&) noexcept;
  Renderer& operator=(Renderer&&) noexcept;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer();

  // Builds a renderer and its host's ends; an error is the failing step's
  // text. Host thread only: this allocates everything the renderer needs.
  // With `only`, the engine is readied for that one instrument's family (the
  // built-ins of its family and its own needs) instead of every family: an
  // offline job that plays one instrument pays for no other. The capture
  // ring holds `capture_blocks` blocks: a host that takes each block before
  // the next render asks for `drained_capture_capacity`.
  static std::expected<Prepared, std::string> prepare(std::uint32_t sample_rate, std::uint64_t initial_frame,
                                                      bool pads, bool limiter,
                                                      const vorn_dsp::mixer::MixOptions& routing,
                                                      const NoiseSource& noise,
                                                      const vorn_instrument::compile::CompiledInstrument* only = nullptr,
                                                      std::size_t capture_blocks = capture_capacity);
  // Helper threads, installed on the host side before the renderer moves to
  // the audio thread; they change which path a block takes, never its result.
  // The two pools do nothing when workers are already installed. A device
  // renderer's helpers run at real-time priority on all cores but one; an
  // offline renderer takes what is left of half the cores.
  void enable_track_workers();
  void enable_offline_workers();
  // Installs the pool, dropping an earlier one; a pool that allows no helper
  // is dropped instead and the renderer keeps what it had.
  void install_workers(track_workers::TrackWorkers workers);
  // Offline only: the mixer's output guard runs on a thread of its own, a
  // block behind the rest of the render, where the process may run on two
  // cores or more; the blocks come out the same. The offline buffer then
  // reads silence: a block's sound goes to the capture once it is through
  // the guard, a block late, in order. Host side, before rendering.
  void enable_guard_stage();
  bool guard_staged() const noexcept { return guard_stage_ != nullptr; }
  // Offline only: each block's mixer (buses, chains, room, master) runs on
  // a thread of its own, and its output guard on another, while the voices
  // of the next blocks render, where the process may run on two cores or
  // more and the capture holds the blocks out (output::MixStage::depth); the
  // blocks come out the same, in the capture up to that many blocks late,
  // and the buffer reads silence as with the guard stage. Takes the place of
  // the guard stage. Host side, before rendering.
  void enable_mix_stage(output::GuardPlacement placement = output::GuardPlacement::adaptive);
  // Every block still in a stage through it and into the capture: the end
  // of an offline render, before its last capture is read.
  void settle_stages() noexcept;
  // How the engine groups a block's voices over the workers: an offline
  // render, which waits on no deadline, splits a few dear voices. Set before
  // rendering.
  void set_group_rule(vorn_dsp::track_groups::Rule rule) noexcept { group_rule_ = rule; }
  // The installed pool's workgroup binding, which the host keeps to bind the
  // output device's workgroup after the renderer has moved; null without workers.
  std::shared_ptr<track_workers::workgroup::TrackWorkgroupControl> workgroup_control() const noexcept {
    return workers_ ? workers_->workers().control() : nullptr;
  }

  // Block cycle (the output side), one per device sample format and the
  // offline buffer; `buffer` is interleaved with `channels` samples a frame.
  void output_inner(std::span<float> buffer, std::size_t channels, const input::InputBuses& inputs,
                    bool always_write, bool clamp, bool audible) noexcept VORN_NONBLOCKING;
  void output_inner(std::span<std::int16_t> buffer, std::size_t channels, const input::InputBuses& inputs,
                    bool always_write, bool clamp, bool audible) noexcept VORN_NONBLOCKING;
  void output_inner(std::span<std::uint16_t> buffer, std::size_t channels, const input::InputBuses& inputs,
                    bool always_write, bool clamp, bool audible) noexcept VORN_NONBLOCKING;
  void output_inner(std::array<float, offline_samples>& buffer, std::size_t channels,
                    const input::InputBuses& inputs, bool always_write, bool clamp,
                    bool audible) noexcept VORN_NONBLOCKING;

  // Command application, at the start of every block.
  void commands() noexcept;
  // After each rendered block: returned samples and voice status.
  void retired() noexcept;
  // Drained chains back to the host; mixer status into `Shared`.
  void collect_drained() noexcept;
  // The offline form of the per-block intake, between blocks.
  void service() noexcept VORN_NONBLOCKING;
  // Records the custom record and note route of a voice that just started.
  void started_route(std::size_t index, const voice::Command& command) noexcept;

  // Live plans: pending work, every block; organ drawbars and motors from the chains.
  void poll_plans() noexcept;
  void sync_drawbars() noexcept;
  // An empty outcome buffer for one batch; what overflows it goes to the host.
  custom::Outcomes batch() noexcept { return custom::Outcomes(*this); }
  // Applies and acknowledges every held outcome in order, leaving the buffer empty.
  void apply_plan_outcomes(custom::Outcomes& outcomes) noexcept;
  // Starts one custom voice from an installed plan on its bus.
  vorn_dsp::Result<> start_custom(const voice::StartCustom& command) noexcept;

  vorn_dsp::InstrumentEngine& engine() noexcept { return *engine_; }
  // The engine's clock, in frames.
  std::uint64_t frame() const noexcept;
  vorn_dsp::mixer::Mixer& mixer() noexcept { return *mixer_; }
  Shared& shared() noexcept { return *shared_; }
  const VoiceEntry& voice_entry(std::size_t index) const noexcept { return voices_[index]; }
  const CustomRecord& custom_record(std::size_t index) const noexcept { return custom_[index]; }
  float note_route(std::size_t index) const noexcept { return note_routes_[index]; }
  const TrackFlags& track_flags(std::size_t track) const noexcept { return track_flags_[track]; }
  const ChainIds& chain_ids() const noexcept { return chain_ids_; }
  const vorn_audio_render::live::Plans& plans() const noexcept { return *plans_; }
  bool has_pending_returned() const noexcept { return pending_returned_.has_value(); }

 private:
  // Block cycle.
  struct BlockEnd {
    std::size_t frames = 0;  // monitor frames produced
    bool complete = false;   // false: the call ends here
  };
  template <class Sample>
  void render_buffer(std::span<Sample> buffer, std::size_t channels, const input::InputBuses& inputs,
                     bool always_write, bool clamp, bool audible) noexcept;
  BlockEnd render_block(std::size_t f0, std::size_t n, const input::InputBuses& inputs, bool audible, bool clamp,
                        std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block>& out) noexcept;
  // The block after the commands and the plans' work, which the mix stage
  // also takes when a block cannot go to it.
  BlockEnd mix_block(std::size_t f0, std::size_t n, const input::InputBuses& inputs, bool audible, bool clamp,
                     std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block>& out) noexcept;
  // The block with its mix on the mix stage: the voices render here while
  // the block before mixes there.
  BlockEnd render_block_piped(std::size_t f0, std::size_t n, const input::InputBuses& inputs, bool audible,
                              bool clamp, std::array<vorn_base::Frame, vorn_base::ProcessSpec::engine_block>& out) noexcept;
  // The block's voices prepared on the helpers; whether they were.
  bool prepare_helper_block(std::size_t n) noexcept;
  // Whether a block may go to the mix stage once the commands are in.
  bool pipeable(const input::InputBuses& inputs) const noexcept;
  // The blocks out in the mix stage through it and into the capture; the
  // oldest of them.
  void settle_mix() noexcept;
  void deliver_mixed() noexcept;
  // A start's note to a bus's chain, which the mix stage's next block
  // carries while the stage holds the mixer.
  void bus_note(std::size_t bus, std::uint64_t frame, float velocity) noexcept;
  // A start's activating of its bus for its track.
  vorn_dsp::Result<void> start_activate(vorn_base::TrackIndex track, std::size_t bus) noexcept;
  // Whether no chain the organ drawbars and bar motors read from has such a
  // block, so that the drawbar sync only rests the motors; read while no
  // block is out.
  bool motors_idle() const noexcept;
  void rest_motors() noexcept;
  void finish_block(std::size_t n, std::uint64_t nonzero) noexcept;
  // The blocks out in the guard stage before the one just rendered (all of
  // them when `all`) into the capture, oldest first.
  void deliver_staged(bool all) noexcept;

  // Command handlers.
  void apply(queued::Packet& packet) noexcept;
  void voice(const voice::Command& command, std::optional<double> timed) noexcept;
  Applied steer(const voice::Command& command) noexcept;
  Applied start_voice(voice::Command& command, std::optional<double> timed) noexcept;
  Applied builtin_start(const voice::StartBuiltin& command) noexcept;
  Applied organ_start(const voice::StartOrgan& command) noexcept;
  // Starts built-in `instrument` along `path` on the command's track.
  Applied builtin_voice(const voice::Address& voice, vorn_base::TrackIndex track, std::size_t instrument,
                        const vorn_dsp::VoiceParams& note, const vorn_instrument::builtins::StartPath& path) noexcept;
  void organ(const OrganSettings& settings) noexcept;
  void mixer_command(const mixing::Command& command) noexcept;
  Applied mixer_apply(const mixing::Command& command) noexcept;
  void environment(packet::Environment& packet) noexcept;
  void track_sound(packet::TrackSound& packet) noexcept;
  void rack(packet::Rack& packet) noexcept;
  Applied custom_voice_start(const voice::StartCustom& command) noexcept;
  // The bus of the plan slot while it holds the plan `id`.
  std::optional<std::size_t> plan_bus(std::uint64_t plan_slot, std::uint64_t id) const noexcept;
  void install_plan(PlanBox plan) noexcept;
  void remove_plan(std::uint64_t plan_slot) noexcept;
  void live(const packet::Live& packet) noexcept;
  void legato(const packet::Legato& packet) noexcept;
  void publish_sample(vorn_dsp::piano::resources::PreparedSample sample) noexcept;
  void sample_request(vorn_dsp::piano::resources::SampleToken token, SampleOperation operation) noexcept;

  // Return paths: a full ring is fault 3.
  void acknowledge(Ack ack) noexcept;
  void retire(Retired item) noexcept;
  void retire_chain(vorn_dsp::mixer::ChainPtr chain) noexcept;
  bool push_returned(vorn_dsp::piano::resources::PreparedSample& sample) noexcept;
  void fail(std::uint32_t code) noexcept { shared_->fail(code); }
  // What an outcome beyond a full batch owns, handed back instead of dropped.
  void overflow(vorn_audio_render::live::Outcome&& outcome) noexcept override;
  // Start time in seconds to a whole frame: nearest 1/1024, then up.
  std::uint64_t start_frame(double seconds) const noexcept;

  // The engine, the mixer and the built-ins.
  std::unique_ptr<vorn_dsp::InstrumentEngine> engine_;
  std::unique_ptr<vorn_dsp::mixer::Mixer> mixer_;
  const Builtins* builtins_ = nullptr;

  // Rings and shared state.
  RenderEnds rings_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ParallelTracks> workers_;
  std::unique_ptr<output::GuardStage> guard_stage_;
  std::unique_ptr<output::MixStage> mix_stage_;
  bool block_piped_ = false;  // the block just rendered went to the mix stage
  bool motors_idle_ = false;  // as of the last drawbar sync
  bool staging_ = false;       // this buffer's blocks may go to the guard stage
  bool stage_write_ = false;   // and their frames count as written
  bool block_staged_ = false;  // the block just rendered went to the stage
  vorn_dsp::track_groups::Rule group_rule_ = vorn_dsp::track_groups::Rule::live;

  // Block cycle.
  std::uint64_t meter_interval_ = 1;
  std::uint64_t next_meter_frame_ = 0;
  bool meters_on_ = false;
  float reduction_hold_ = 0.0f;
  std::array<float, vorn_dsp::topology::slots> note_routes_{};
  // The frame (plus one) each voice id's route last stepped at: an id that
  // sounds from two slots fades once per frame.
  std::array<std::uint64_t, vorn_dsp::topology::slots> note_route_frames_{};
  std::array<float, tracks> track_routes_{};
  std::array<TrackFlags, tracks> track_flags_{};
  std::optional<click::ClickRenderer> click_;
  Pcm capture_{};
  float block_reduction_ = 0.0f;

  // Command side.
  std::array<VoiceEntry, vorn_dsp::topology::slots> voices_{};
  std::array<bool, vorn_dsp::topology::slots> sounding_{};
  std::array<CustomRecord, vorn_dsp::topology::slots> custom_{};
  ChainIds chain_ids_{};
  std::optional<vorn_dsp::piano::resources::PreparedSample> pending_returned_;
  std::unique_ptr<vorn_audio_render::live::Plans> plans_;
  // Items the full retired ring could not take: kept, and freed with the
  // renderer on the host.
  std::array<std::optional<Retired>, 8> kept_{};
};

// A prepared renderer, for the audio thread, and the host's ends.
struct Prepared {
  Renderer renderer;
  Port port;
  click::ClickPort click;
};

}  // namespace vorn_audio_render
