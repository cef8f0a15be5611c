// The request loop: the main thread reads and frames lines, answers framing
// errors and pings, and records cancellations; the executor thread carries out
// every other message, one at a time in arrival order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "mcp/src/config.h"
#include "mcp/src/error.h"
#include "mcp/src/library/library.h"
#include "mcp/src/rpc.h"
#include "mcp/src/scratch.h"
#include "mcp/src/tools/skills.h"
#include "mcp/src/tools/tool.h"

namespace vorn_mcp::server {

using vorn_base::json::Value;

// The id as compact JSON: 5 and "5" are different keys.
std::string key_of(const Value& id);
// The key of a message the executor will answer as a request, if it is one.
std::optional<std::string> request_key(const Value& message);

// Which requests are cancelled. Only a request that is queued or running can
// be cancelled; a mark for a queued one ends with that request.
class Cancels {
 public:
  static constexpr std::size_t max_pending = 1024;

  void queued(const std::string& key);  // reader: before handing the request on
  void cancel(const Value& id);         // reader
  // Executor: the request starts. True when it was cancelled while queued;
  // otherwise it is the running one until `finish`.
  bool begin(const std::string& key, std::shared_ptr<std::atomic<bool>> flag);
  void finish();
  // Executor: a queued request ends without running a tool.
  void settle(const std::string& key);

  std::size_t pending_count() const;

 private:
  void unqueue(const std::string& key);
  mutable std::mutex lock_;
  std::map<std::string, std::size_t> queued_;
  std::set<std::string> pending_;
  std::optional<std::pair<std::string, std::shared_ptr<std::atomic<bool>>>> current_;
};

class Executor {
 public:
  Executor(config::Config config, scratch::Scratch scratch, std::vector<tools::Tool> tools,
           std::shared_ptr<rpc::Out> out, std::shared_ptr<Cancels> cancels);

  std::optional<Value> handle(const Value& message);
  void notify_skills_changed();

  std::string_view protocol() const { return protocol_; }
  std::string instructions() const;

  static Value result(std::string_view protocol, const tools::Output& output);
  static Value failure(std::string_view protocol, const error::ToolError& error);

 private:
  // Either a result, a protocol error, or nothing at all (cancelled).
  struct ProtocolError {
    std::int64_t code;
    std::string message;
  };
  struct Cancelled {};
  using Outcome = std::variant<Value, ProtocolError, Cancelled>;

  Outcome call(const Value& id, const Value& params, bool& begun);
  Value initialize(const Value& params);
  Value prompts() const;
  Value prompt(const Value& id, const Value& params) const;

  config::Config config_;
  library::Library library_;
  scratch::Scratch scratch_;
  std::vector<tools::Tool> tools_;
  std::optional<std::vector<tools::skills::Mark>> marks_;
  std::string protocol_;
  std::shared_ptr<rpc::Out> out_;
  std::shared_ptr<Cancels> cancels_;
};

// What crosses from the reader to the executor: one message or a batch.
struct Job {
  Value message;
  bool batch = false;
};

// Unbounded, first in first out; one sender, one receiver.
class Channel {
 public:
  void send(Job job);
  void close();
  enum class Got { job, timeout, closed };
  Got receive(Job& job, std::chrono::milliseconds wait);

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

// Reads `in` until it ends, answering on `out`; the executor runs on its own
// thread and finishes every queued job before this returns.
void serve(Executor executor, rpc::BufferedReader& in, std::uint64_t limit, const std::shared_ptr<rpc::Out>& out,
           const std::shared_ptr<Cancels>& cancels);

// The whole server on standard input and output; gives the exit status.
int run(const config::Config& config, const scratch::Scratch& scratch);

// The fixed introduction of the instructions text.
extern const std::string_view introduction;

}  // namespace vorn_mcp::server
