#include "audio-control/src/link.h"

#include <utility>
#include <variant>

namespace vorn_audio_control::session {

Task<Result<VoiceReply>> ask(Link& link, VoiceEffect& effect) {
  operation::AwaitEffect<VoiceEffect, VoiceReply> await(std::move(effect), link.mailbox);
  VoiceReply answer = co_await await;
  if (*link.closed || *link.owner != link.began) co_return refused();
  co_return answer;
}

Task<Result<void>> carry(Link& link, VoiceEffect& effect) {
  VORN_CO_TRY(answer, co_await ask(link, effect));
  if (!std::holds_alternative<reply::Done>(answer)) co_return refused();
  co_return Result<void>{};
}

Task<Result<void>> push(Link& link, VoiceEffect& effect) {
  VORN_CO_TRY(answer, co_await ask(link, effect));
  if (std::holds_alternative<reply::Full>(answer)) co_return failed(std::string(queue_full));
  if (!std::holds_alternative<reply::Done>(answer)) co_return refused();
  co_return Result<void>{};
}

Task<Result<double>> now(Link& link) {
  VoiceEffect effect = effect::Now{};
  VORN_CO_TRY(answer, co_await ask(link, effect));
  const auto* time = std::get_if<reply::Time>(&answer);
  if (time == nullptr) co_return refused();
  co_return time->seconds;
}

Task<Result<TimerId>> start_timer(Link& link, VoiceEffect& effect) {
  VORN_CO_TRY(answer, co_await ask(link, effect));
  if (auto* failure = std::get_if<reply::Failed>(&answer)) co_return failed(std::move(failure->text));
  const auto* timer = std::get_if<reply::Timer>(&answer);
  if (timer == nullptr) co_return refused();
  co_return timer->id;
}

}  // namespace vorn_audio_control::session
