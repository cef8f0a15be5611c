// The packets of the command ring (host to audio thread) and the
// acknowledgements of the acknowledgement ring (audio thread to host).
//
// Packets that own heap data (a sample, a plan, a chain, a volume program)
// are built and, when refused, dropped on the host; the audio thread only
// moves what they own on, into the engine, the mixer or a return ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <type_traits>
#include <variant>

#include "audio-render/src/commands/mixer_command.h"
#include "audio-render/src/commands/voice_command.h"
#include "audio-render/src/custom/plan_status.h"
#include "audio-render/src/rings/retired.h"
#include "base/src/track_index.h"
#include "dsp/mixer/src/parts.h"
#include "dsp/blocks/src/piano/resources.h"
#include "instrument/src/compile/control_values.h"
#include "instrument/src/compile/hit_adjustments.h"

namespace vorn_audio_render {

enum class Applied : std::uint8_t { Ok = 0, Stale = 1, Rejected = 2 };
enum class SampleOperation : std::uint8_t { Install = 0, Evict = 1, Retire = 2 };

std::ostream& operator<<(std::ostream& out, Applied applied);
std::ostream& operator<<(std::ostream& out, SampleOperation operation);

// All ones in speed or chorus leaves that setting as it is.
inline constexpr std::uint32_t organ_unchanged = 0xFFFF'FFFFu;
struct OrganSettings {
  double time = 0.0;  // seconds
  std::uint32_t speed = organ_unchanged;
  std::uint32_t chorus = organ_unchanged;
};

// What a track's bus plays through: its chain and the bus settings.
struct TrackSound {
  vorn_dsp::mixer::ChainPtr chain;
  std::uint64_t chain_id = 0;
  vorn_dsp::mixer::BusProfile profile{};
  bool note_feed = false;  // the track takes note events and organ sync
  bool serial = false;     // the track's bus waits for its first routed voice
};

namespace packet {
struct Voice {
  voice::Command command;
};
struct TimedVoice {
  double time = 0.0;
  voice::Command command;
};
struct Organ {
  OrganSettings settings;
};
struct Sustain {
  bool down = false;
};
struct Mixer {
  mixing::Command command;
};
struct PublishPianoSample {
  vorn_dsp::piano::resources::PreparedSample sample;
};
struct EvictPianoSample {
  vorn_dsp::piano::resources::SampleToken token;
};
struct RetirePianoSample {
  vorn_dsp::piano::resources::SampleToken token;
};
struct InstallPlan {
  PlanBox plan;
};
struct RemovePlan {
  std::uint64_t slot = 0;
};
struct Environment {
  std::uint64_t chain_id = 0;
  vorn_dsp::mixer::ChainPtr chain;
};
struct Live {
  std::uint64_t plan_slot = 0;
  vorn_base::TrackIndex track;
  vorn_instrument::compile::ControlValues controls{};
};
struct Legato {
  std::uint32_t slot = 0;
  std::uint32_t owner = 0;
  double key = 0.0;
  vorn_instrument::compile::ControlValues controls{};
};
struct TrackSound {
  vorn_base::TrackIndex track;
  vorn_audio_render::TrackSound sound;
};
struct VolumeProgram {
  std::unique_ptr<vorn_dsp::mixer::VolumeProgram> program;
};
struct Rack {
  std::uint64_t chain_id = 0;
  vorn_dsp::mixer::ChainPtr chain;
  vorn_dsp::mixer::RackPlace place{};
};
}  // namespace packet

// One command as the host builds it, with every payload in place.
using Packet = std::variant<packet::Voice, packet::TimedVoice, packet::Organ, packet::Sustain, packet::Mixer,
                            packet::PublishPianoSample, packet::EvictPianoSample, packet::RetirePianoSample,
                            packet::InstallPlan, packet::RemovePlan, packet::Environment, packet::Live,
                            packet::Legato, packet::TrackSound, packet::VolumeProgram, packet::Rack>;

// The command ring's own form of a packet. Payloads too large for a ring slot
// wait in the ring's payload table, written before the packet that names
// them; the kinds keep their positions, so a queued packet's index is its
// packet's kind.
namespace queued {

// A payload entry of the table.
struct Entry {
  std::uint32_t index = 0;
};

// A payload kind that travels in the table whole.
template <class T>
struct Spilled {
  using Kind = T;
  Entry entry;
};
template <class T>
inline constexpr bool is_spilled = false;
template <class T>
inline constexpr bool is_spilled<Spilled<T>> = true;

// The most a kind may hold in place: a packet holding a voice or mixer
// command then still fits a 96-byte slot.
inline constexpr std::size_t in_place_limit = 80;
template <class T>
using Lean = std::conditional_t<(sizeof(T) > in_place_limit), Spilled<T>, T>;
template <class V>
struct LeanVariant;
template <class... T>
struct LeanVariant<std::variant<T...>> {
  using type = std::variant<Lean<T>...>;
};

// What a custom start plays beyond its note: the plan it names and its values.
struct StartValues {
  std::uint64_t plan_slot = 0;
  std::uint64_t plan_id = 0;
  vorn_instrument::compile::ControlValues controls{};
  vorn_instrument::compile::percussion::HitAdjustments hit{};
};

struct CustomStart {
  voice::Address voice;
  vorn_base::TrackIndex track{};
  vorn_dsp::VoiceParams note{};
  voice::StartCustom::Path path = voice::StartCustom::Path::Compiled;
  Entry values;  // StartValues
};

using VoiceCommand = std::variant<voice::StartBuiltin, voice::StartOrgan, CustomStart, voice::Bend, voice::Release,
                                  voice::Render>;
using MixerCommand = LeanVariant<mixing::Command>::type;

struct Voice {
  VoiceCommand command;
};
// Rare enough (no sender but tests) to travel whole.
struct TimedVoice {
  Entry packet;  // packet::TimedVoice
};
struct Mixer {
  MixerCommand command;
};
struct Live {
  std::uint64_t plan_slot = 0;
  vorn_base::TrackIndex track;
  Entry controls;  // ControlValues
};
struct Legato {
  std::uint32_t slot = 0;
  std::uint32_t owner = 0;
  double key = 0.0;
  Entry controls;  // ControlValues
};

using Packet = std::variant<Voice, TimedVoice, packet::Organ, packet::Sustain, Mixer, packet::PublishPianoSample,
                            packet::EvictPianoSample, packet::RetirePianoSample, packet::InstallPlan,
                            packet::RemovePlan, packet::Environment, Live, Legato, packet::TrackSound,
                            packet::VolumeProgram, packet::Rack>;

// What the payload table holds.
using Payload = std::variant<StartValues, vorn_instrument::compile::ControlValues, packet::TimedVoice, mixing::Strips,
                             mixing::PlanChainParams, mixing::EnvironmentParams, mixing::TrackChainParams,
                             mixing::RackParams>;

static_assert(std::variant_size_v<Packet> == std::variant_size_v<vorn_audio_render::Packet>, "every kind queues");
static_assert(std::variant_size_v<VoiceCommand> == std::variant_size_v<voice::Command>, "every voice kind queues");
static_assert(std::is_trivially_copyable_v<Payload> && std::is_trivially_destructible_v<Payload>,
              "a payload entry is overwritten in place");

}  // namespace queued

// A command ring slot holds the largest queued packet; its figure is pinned so
// that a packet that grows is a choice, not an accident.
static_assert(sizeof(queued::Packet) == 96, "the command ring's slot size");

// The packets whose handling may hand something back through the retired ring.
constexpr bool may_retire(const queued::Packet& p) noexcept {
  return std::holds_alternative<packet::InstallPlan>(p) || std::holds_alternative<packet::RemovePlan>(p) ||
         std::holds_alternative<packet::Environment>(p) || std::holds_alternative<packet::TrackSound>(p) ||
         std::holds_alternative<packet::VolumeProgram>(p) || std::holds_alternative<packet::Rack>(p);
}

namespace ack {
struct Voice {
  std::uint64_t frame = 0;
  voice::Address voice;
  voice::Kind kind = voice::Kind::Release;
  Applied applied = Applied::Ok;
};
struct Mixer {
  mixing::Kind kind = mixing::Kind::VolumeLanes;
  std::uint64_t frame = 0;
  Applied applied = Applied::Ok;
};
struct Sample {
  std::uint32_t generation = 0;
  std::uint16_t slot = 0;
  std::uint64_t frame = 0;
  SampleOperation operation = SampleOperation::Install;
  Applied applied = Applied::Ok;
};
struct Organ {
  std::uint64_t frame = 0;
  double time = 0.0;
  std::uint32_t speed = 0;
  std::uint32_t chorus = 0;
  Applied applied = Applied::Ok;
};
struct Sounding {
  std::uint32_t slot = 0;
  std::uint32_t owner = 0;
  std::uint64_t frame = 0;
};
// The voice's sound ended at `frame` and its slot is free again.
struct Ended {
  std::uint32_t slot = 0;
  std::uint32_t owner = 0;
  std::uint64_t frame = 0;
};
struct Plan {
  custom::PlanStatus status;
  custom::PlanKey key;
  std::uint64_t frame = 0;
};
}  // namespace ack

using Ack = std::variant<ack::Voice, ack::Mixer, ack::Sample, ack::Organ, ack::Sounding, ack::Ended, ack::Plan>;
static_assert(sizeof(Ack) == 48, "the acknowledgement ring's slot size");

}  // namespace vorn_audio_render
