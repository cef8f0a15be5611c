/*
 * Narrows a host answer to the one kind its effect expects. An error already in the answer passes
 * through with its undo flag, an answer of another kind is refused without undo, and a full queue
 * or a failed timer asks for undo.
 */
#include "audio-control/src/link.h"

#include <utility>
#include <variant>

namespace vorn_audio_control::session {

Result<void> carried(Result<VoiceReply> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!std::holds_alternative<reply::Done>(*answer)) return refused();
  return {};
}

Result<void> queued(Result<VoiceReply> answer) {
  // Full is caught here because carried would refuse it as an invalid reply, without undo.
  if (answer && std::holds_alternative<reply::Full>(*answer)) return failed(std::string(queue_full));
  return carried(std::move(answer));
}

Result<double> time_of(Result<VoiceReply> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto* time = std::get_if<reply::Time>(&*answer);
  if (time == nullptr) return refused();
  return time->seconds;
}

Result<TimerId> timer_of(Result<VoiceReply> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* failure = std::get_if<reply::Failed>(&*answer)) return failed(std::move(failure->text));
  const auto* timer = std::get_if<reply::Timer>(&*answer);
  if (timer == nullptr) return refused();
  return timer->id;
}

}  // namespace vorn_audio_control::session
