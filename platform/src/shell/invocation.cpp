/*
 * Carries one answer from a command to its sink: a resolver still owing one when destroyed or
 * assigned over sends `dropped_answer`, and a move passes the debt on.
 */
#include "platform/src/shell/invocation.h"

#include "base/src/invariant.h"
#include "base/src/echoed.h"

namespace vorn_platform::shell {

std::string unknown_command(std::string_view name) {
  return "Command " + std::string(vorn_base::unicode::echoed(name)) + " not found";
}

Resolver::Resolver(Resolver&& other) noexcept
    : sink_(std::move(other.sink_)), answered_(other.answered_) {
  // A moved-from `std::function` may still hold a target, so it is cleared here; otherwise both
  // resolvers could answer the same call.
  other.sink_ = nullptr;
  other.answered_ = false;
}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    if (pending()) sink_(std::unexpected(std::string(dropped_answer)));
    sink_ = std::move(other.sink_);
    answered_ = other.answered_;
    other.sink_ = nullptr;
    other.answered_ = false;
  }
  return *this;
}

Resolver::~Resolver() {
  if (pending()) sink_(std::unexpected(std::string(dropped_answer)));
}

void Resolver::answer(Answer answer) {
  VORN_INVARIANT(!answered_, "a command was answered twice");
  VORN_INVARIANT(static_cast<bool>(sink_), "a command was answered through an empty resolver");
  // Set before the sink runs, so `pending()` is already false for whatever the sink does.
  answered_ = true;
  sink_(std::move(answer));
}

}  // namespace vorn_platform::shell
