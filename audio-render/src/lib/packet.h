// The packets of the command ring (host to audio thread) and the
// acknowledgements of the acknowledgement ring (audio thread to host).
//
// Packets that own heap data (a sample, a plan, a chain, a volume program)
// are built and, when refused, dropped on the host; the audio thread only
// moves what they own on, into the engine, the mixer or a return ring.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <variant>

#include "audio-render/src/custom/plan_status.h"
#include "audio-render/src/lib/mixer_command.h"
#include "audio-render/src/lib/retired.h"
#include "audio-render/src/lib/voice_command.h"
#include "dsp/mixer/src/parts.h"
#include "dsp/voices/src/piano/resources.h"
#include "instrument/src/compile/eval.h"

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
  VoiceCommand command;
};
struct TimedVoice {
  double time = 0.0;
  VoiceCommand command;
};
struct Organ {
  OrganSettings settings;
};
struct Sustain {
  bool down = false;
};
struct Mixer {
  MixerCommand command;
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
  std::uint64_t track = 0;
  vorn_instrument::compile::ControlValues controls{};
};
struct Legato {
  std::uint32_t slot = 0;
  std::uint32_t owner = 0;
  double key = 0.0;
  vorn_instrument::compile::ControlValues controls{};
};
struct TrackSound {
  std::uint64_t track = 0;
  vorn_audio_render::TrackSound sound;
};
struct VolumeProgram {
  std::unique_ptr<vorn_dsp::mixer::VolumeProgram> program;
};
struct Rack {
  std::uint64_t chain_id = 0;
  vorn_dsp::mixer::ChainPtr chain;
  std::uint64_t strip_kind = 0;  // 0 track, 1 drums, 2 master
  std::uint64_t index = 0;       // the track, with strip kind 0
};
}  // namespace packet

// One command; the alternative's position is the packet kind.
using Packet = std::variant<packet::Voice, packet::TimedVoice, packet::Organ, packet::Sustain, packet::Mixer,
                            packet::PublishPianoSample, packet::EvictPianoSample, packet::RetirePianoSample,
                            packet::InstallPlan, packet::RemovePlan, packet::Environment, packet::Live,
                            packet::Legato, packet::TrackSound, packet::VolumeProgram, packet::Rack>;

namespace packet_kind {
inline constexpr std::size_t install_plan = 8;
inline constexpr std::size_t remove_plan = 9;
inline constexpr std::size_t environment = 10;
inline constexpr std::size_t track_sound = 13;
inline constexpr std::size_t volume_program = 14;
inline constexpr std::size_t rack = 15;
// The kinds whose handling may hand something back through the retired ring.
constexpr bool may_retire(std::size_t kind) noexcept {
  return kind == install_plan || kind == remove_plan || kind == environment || kind == track_sound ||
         kind == volume_program || kind == rack;
}
}  // namespace packet_kind

namespace ack {
struct Voice {
  std::uint64_t frame = 0;
  VoiceCommand command;
  Applied applied = Applied::Ok;
};
struct Mixer {
  MixerCommand command;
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
struct Ended {
  std::uint32_t slot = 0;
  std::uint32_t owner = 0;
};
struct Plan {
  custom::PlanStatus status;
  custom::PlanKey key;
  std::uint64_t frame = 0;
};
}  // namespace ack

using Ack = std::variant<ack::Voice, ack::Mixer, ack::Sample, ack::Organ, ack::Sounding, ack::Ended, ack::Plan>;

}  // namespace vorn_audio_render
