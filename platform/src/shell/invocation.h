// A page's call of a host command, and the one answer it gets.
//
// The shell builds an `Invocation` on the thread that received the call (the
// main thread) and hands it to the command handler. The handler either
// declines it (the shell then answers with `unknown_command`) or takes it and
// answers through its `Resolver`, at once or later from any thread, for
// instance from a job of the task runtime.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_platform::shell {

// What the page's promise settles with: a JSON value, or the error text that
// rejects it.
using Answer = vorn_base::Result<vorn_base::json::Value>;

// The shell's answer to a call that no handler took.
std::string unknown_command(std::string_view name);
// The answer a call gets when its resolver is dropped without answering.
inline constexpr std::string_view dropped_answer = "The command ended without an answer.";

// Gives exactly one answer. Answering twice is a fault of the program; a
// resolver destroyed unanswered answers `dropped_answer`, so no page waits
// forever. Movable, not copyable; any thread may answer.
class Resolver {
 public:
  using Sink = std::function<void(Answer)>;

  Resolver() = default;
  explicit Resolver(Sink sink) : sink_(std::move(sink)) {}
  Resolver(Resolver&& other) noexcept;
  Resolver& operator=(Resolver&& other) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void answer(Answer answer);
  void resolve(vorn_base::json::Value value) { answer(std::move(value)); }
  void reject(std::string text) { answer(std::unexpected(std::move(text))); }

  // True while an answer is still owed.
  bool pending() const noexcept { return static_cast<bool>(sink_) && !answered_; }

 private:
  Sink sink_;
  bool answered_ = false;
};

struct Invocation {
  std::string name;
  vorn_base::json::Value args = vorn_base::json::Value::object();
  // The label of the window whose page called.
  std::string label;
  // The request body as the page sent it (a raw POST), empty for a call with
  // JSON arguments.
  std::string body;
  Resolver resolver;
};

// Takes an invocation (true) or declines it (false, leaving its resolver
// untouched).
using CommandHandler = std::function<bool(Invocation&)>;

}  // namespace vorn_platform::shell
