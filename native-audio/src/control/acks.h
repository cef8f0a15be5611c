// What the renderer said about the commands the host sent it.
//
// An acknowledgement names a command's kind, address and outcome, never its
// values. So the host keeps a copy of every counted command (voice, mixer,
// organ, piano sample) in send order, in a queue as deep as the command and
// acknowledgement rings together, and writes each trace record from the copy
// its acknowledgement matches.
//
// Control thread only. The queue is allocated when the host is made; pushing
// and taking copies allocate nothing. Writing a trace record allocates (it is
// JSON), off the real-time path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "audio-render/src/commands/mixer_command.h"
#include "audio-render/src/commands/packet.h"
#include "audio-render/src/commands/voice_command.h"
#include "audio-render/src/rings/rings.h"
#include "base/src/json.h"
#include "dsp/mixer/src/batch.h"

namespace vorn_native_audio::control::acks {

inline constexpr std::size_t depth = vorn_audio_render::command_capacity + vorn_audio_render::ack_capacity;

inline constexpr const char* mixer_rejected = "Renderer rejected mixer configuration; see command trace.";
inline constexpr const char* organ_rejected = "Renderer rejected Organ configuration; see command trace.";
inline constexpr const char* voice_rejected = "Renderer rejected a command; see command trace.";
inline constexpr const char* unexpected_effect = "Unexpected render effect acknowledgment.";
inline constexpr const char* revision_exhausted = "Native settings revision exhausted.";
inline constexpr const char* mixer_kept = "A mixer setting could not be applied, so the mixer stays as it was.";

// A mixer command with what its record needs beyond the command itself.
struct Mixer {
  vorn_audio_render::mixing::Command command;
  bool initial = false;  // the first strips configuration of the renderer
};
// A packet that set one of the mixer's chains.
struct Chain {
  vorn_audio_render::mixing::Kind kind = vorn_audio_render::mixing::Kind::Environment;
  std::uint64_t track = 0;             // TrackSound
  vorn_dsp::mixer::RackPlace place{};  // Rack
};
struct Sample {
  vorn_audio_render::SampleOperation operation = vorn_audio_render::SampleOperation::Install;
  vorn_dsp::piano::resources::SampleToken token{};
};
using Copy = std::variant<vorn_audio_render::voice::Command, Mixer, Chain, vorn_audio_render::OrganSettings, Sample>;

// Copies in send order, oldest first.
class Outstanding {
 public:
  Outstanding() : copies_(depth) {}
  // False when full: the renderer cannot hold that many unanswered commands.
  bool push(const Copy& copy) noexcept;
  const Copy* front() const noexcept { return size_ == 0 ? nullptr : &copies_[head_]; }
  void pop() noexcept;
  std::size_t size() const noexcept { return size_; }
  void clear() noexcept { head_ = size_ = 0; }

 private:
  std::vector<Copy> copies_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Whether the copy is the command the acknowledgement answers.
bool matches(const Copy& copy, const vorn_audio_render::Ack& ack) noexcept;
// Whether the acknowledgement answers a counted command at all.
bool counted(const vorn_audio_render::Ack& ack) noexcept;

// "Ok", "Stale", "Rejected".
const char* status_name(vorn_audio_render::Applied applied) noexcept;
// "Fader", "Master", "Track(2)".
std::string place_text(vorn_dsp::mixer::RackPlace place);

// The trace's intent object of a copy.
vorn_base::json::Value intent(const Copy& copy);
// A voice copy's control kind that no control ever asks for.
bool unexpected(const vorn_audio_render::voice::Command& command) noexcept;
// The command record: the intent, the applied frame, for voices the slot and
// generation, and the status.
vorn_base::json::Value record(const Copy& copy, const vorn_audio_render::Ack& ack);

}  // namespace vorn_native_audio::control::acks
