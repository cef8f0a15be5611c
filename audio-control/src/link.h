// The steps of a voice request talk to the host through one link: each
// posts one effect, waits for the host's answer and checks it. A run is a
// cooperative operation of the music core's kind (core/src/operation), so the
// host drives it effect by effect and nothing here calls back into the host.
#pragma once

#include <coroutine>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "audio-control/src/messages.h"
#include "base/src/result.h"
#include "core/src/operation/task.h"

namespace vorn_audio_control::session {

namespace operation = vorn_core::operation;
using Mailbox = operation::Mailbox<VoiceEffect, VoiceReply>;
template <class T>
using Task = operation::Task<T>;

inline constexpr std::string_view invalid_reply = "Invalid shared voice-control operation reply.";
inline constexpr std::string_view queue_full = "Control queue full; no command was silently dropped.";

// Why a run ended before its voice's step did: the sentence for the user,
// and whether the step in flight is to be undone first (a release it began
// goes back to held).
struct Failure {
  std::string text;
  bool undo = false;
};
template <class T>
using Result = vorn_base::Result<T, Failure>;

inline std::unexpected<Failure> refused() { return std::unexpected(Failure{std::string(invalid_reply), false}); }
inline std::unexpected<Failure> failed(std::string text) { return std::unexpected(Failure{std::move(text), true}); }

struct Link {
  operation::Shared<Mailbox> mailbox;
  // The voice being run and the record it was run on.
  std::uint32_t voice_id = 0;
  std::uint64_t voice_owner = 0;
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;
  // The session that began the run, which must still be open and the same
  // after every answer.
  const bool* closed = nullptr;
  const std::uint64_t* owner = nullptr;
  std::uint64_t began = 0;

  // False once the cell holds another voice than the one the run began on.
  bool same_voice(std::uint64_t owner_id, std::uint32_t s, std::uint32_t g) const noexcept {
    return owner_id == voice_owner && s == slot && g == generation;
  }
};

// Awaits the host's answer to one effect: refused when the session closed
// or changed meanwhile. An awaiter, not a step, so that asking costs no
// frame of its own; awaited as a named local (see core/src/operation/task.h).
class Ask {
 public:
  Ask(Link& link, VoiceEffect effect) : link_(link), await_(std::move(effect), link.mailbox) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { await_.await_suspend(h); }
  Result<VoiceReply> await_resume() {
    VoiceReply answer = await_.await_resume();
    if (*link_.closed || *link_.owner != link_.began) return refused();
    return answer;
  }

 private:
  Link& link_;
  operation::AwaitEffect<VoiceEffect, VoiceReply> await_;
};

// The answers checked: an effect the host only carries out, a renderer
// command queued, the time, a timer started.
Result<void> carried(Result<VoiceReply> answer);
Result<void> queued(Result<VoiceReply> answer);
Result<double> time_of(Result<VoiceReply> answer);
Result<TimerId> timer_of(Result<VoiceReply> answer);

}  // namespace vorn_audio_control::session
