// The one command handler of the shell: the 59 page commands by name, each
// with the page arguments it reads in order, whether it runs at once on the
// main thread or as a task of the runtime, the managed states it is given,
// and its body. A command whose body is not part of this build is declined,
// as an unknown one is, so the page sees the shell's unknown-command error.
//
// Threads: the handler runs on the main thread. A synchronous body runs there
// to completion; an asynchronous one runs on the runtime's pool and answers
// from it. The dispatcher keeps nothing between calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/src/shell/args.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::main {

enum class Runs : bool { sync, async };

// What a body is given: the shell (the application handle), the calling
// window's label, the call's arguments and, for a call the page posted as
// raw bytes, its body (none for a call with JSON arguments).
struct Call {
  vorn_platform::shell::Shell& shell;
  std::string_view window;
  const vorn_platform::shell::Args& args;
  std::optional<std::string_view> body = std::nullopt;
};
using Body = std::function<vorn_platform::shell::Answer(const Call&)>;
// An asynchronous body, started on the pool with its own copies of the call.
struct Owned {
  vorn_platform::shell::Shell* shell;
  std::string window;
  vorn_base::json::Value args;
  std::string name;
};
using Task = std::function<vorn_platform::tasks::Job<vorn_platform::shell::Answer>(Owned, vorn_platform::tasks::Runtime&)>;

struct Row {
  std::string_view name;
  Runs runs = Runs::sync;
  // The page's argument keys, in the order they are read.
  std::vector<std::string_view> arguments;
  Body body;  // sync rows
  Task task;  // async rows
  bool bound() const { return runs == Runs::sync ? static_cast<bool>(body) : static_cast<bool>(task); }
};

// The 59 rows, bodies bound where this build carries them.
const std::vector<Row>& rows();
// The row of that exact name, found among the names of its length.
const Row* find(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(vorn_platform::shell::Shell& shell, std::shared_ptr<vorn_platform::tasks::Runtime> runtime)
      : shell_(shell), runtime_(std::move(runtime)) {}
  // Takes the invocation and answers it once, or declines it.
  bool operator()(vorn_platform::shell::Invocation& invocation);

 private:
  vorn_platform::shell::Shell& shell_;
  std::shared_ptr<vorn_platform::tasks::Runtime> runtime_;
};

// Installs the dispatcher as the shell's command handler.
void install(vorn_platform::shell::Shell& shell, std::shared_ptr<vorn_platform::tasks::Runtime> runtime);

}  // namespace vorn_desktop::main
