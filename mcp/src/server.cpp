/*
 * Answers JSON-RPC messages read line by line from standard input, splitting the work between a
 * reading thread and an executor thread. `serve` frames and parses each line, counts its request
 * ids in `Cancels`, then passes it through `Channel` to `executor_loop`, which calls
 * `Executor::handle` and sends the replies. A request's key goes through `queued` first, then
 * either `begin` and, unless already cancelled, `finish` for a tool that runs, or `settle` for
 * everything else. The two threads share `Cancels`, `Channel` and the output; the executor's own
 * fields are used by its thread alone once the loop starts.
 */
#include "mcp/src/server.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/src/thread_name.h"
#include "base/src/unicode.h"
#include "core/src/skills/catalogue.h"
#include "mcp/src/library/library.h"
#include "mcp/src/schema.h"
#include "mcp/src/tools/mastering/mastering.h"
#include "mcp/src/usage.h"
#include "mcp/src/util.h"

namespace vorn_mcp::server {

namespace json = vorn_base::json;

namespace {

// Used until `initialize` negotiates another. Versions are year-month-day strings, so the plain
// text comparisons further down order them by age.
constexpr std::string_view default_protocol = "2025-11-25";

// A message without a text `method` gives an empty optional, which equals no name, so it is simply
// not a match.
bool is_method(const Value& message, std::string_view method) { return json::find_str(message, "method") == method; }

// What a progress token may be: a number or a text.
bool is_id_kind(const Value& id) { return json::as_f64(id) || json::as_str(id); }

// What a request id may be: a text, or a whole number that every client reads
// back exactly (within ±2^53), so the answer carries the id that was sent.
bool is_request_id(const Value& id) {
  if (json::as_str(id)) return true;
  // 2^53 is 9007199254740992. Above it a double can no longer hold every whole number:
  // 9007199254740993 would come back as its neighbour, and the client could not match the answer.
  constexpr std::int64_t bound = std::int64_t{1} << 53;
  if (const auto whole = json::as_i64(id)) return *whole >= -bound && *whole <= bound;
  if (const auto whole = json::as_u64(id)) return *whole <= static_cast<std::uint64_t>(bound);
  const std::optional<double> number = json::as_f64(id);
  // Takes whole numbers written as fractions, such as 5.0, and refuses 5.5. Infinity passes the
  // `trunc` test but fails the bound, and NaN fails both.
  return number && std::trunc(*number) == *number && std::fabs(*number) <= static_cast<double>(bound);
}

Value text_item(std::string text) {
  Value item = Value::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return item;
}

// The library's root as the server uses it: canonical where it exists, and
// never relative to a working folder the agent cannot see.
std::filesystem::path library_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(root, ec);
  // When the path cannot be resolved, the root is shown as configured, so the instructions text
  // can still be built.
  return ec ? root : resolved;
}

// Binary mode keeps the bytes as they are on disk for the base64 step in `result`. A file that
// cannot be opened gives nothing, while an empty one gives an empty string.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::string key_of(const Value& id) { return json::dump(id); }

std::optional<std::string> request_key(const Value& message) {
  const Value* id = json::find(message, "id");
  if (id == nullptr || !is_request_id(*id)) return std::nullopt;
  return key_of(*id);
}

// ---- Cancels

void Cancels::queued(const std::string& key) {
  // A count and not a flag, because a client may queue the same id twice: with two requests under
  // id 7 the count is 2, and the first one to start leaves 1, so the second can still be
  // cancelled.
  std::lock_guard guard(lock_);
  ++queued_[key];
}

// The running request is looked at first and is told through its flag; a waiting one gets a mark
// that `begin` finds later. Once `max_pending` marks are held, a further one is not recorded and
// that request runs.
void Cancels::cancel(const Value& id) {
  std::string key = key_of(id);
  std::lock_guard guard(lock_);
  if (current_ && current_->first == key) {
    current_->second->store(true);
    return;
  }
  // Only a request that is waiting can be marked; a cancel for an id not seen
  // yet is dropped, so a later request reusing that id is never swallowed.
  if (queued_.contains(key) && pending_.size() < max_pending) pending_.insert(key);
}

// The caller must hold `lock_`; the mutex is not recursive, so locking here again would deadlock
// `begin` and `settle`. A key that was never counted is ignored.
void Cancels::unqueue(const std::string& key) {
  auto it = queued_.find(key);
  if (it != queued_.end() && --it->second == 0) queued_.erase(it);
}

// Leaving the queue and becoming the running request happen under one lock. If they were split, a
// cancel arriving in between would find the request in neither place and be lost. When this
// returns true nothing was made current, so no `finish` is due.
bool Cancels::begin(const std::string& key, std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard guard(lock_);
  unqueue(key);
  if (pending_.erase(key) > 0) return true;
  current_.emplace(key, std::move(flag));
  return false;
}

// From here on a cancel can no longer reach the finished request's flag.
void Cancels::finish() {
  std::lock_guard guard(lock_);
  current_.reset();
}

// Drops the mark along with the count, so a cancelled request that never reached `begin` cannot
// leave a mark behind for a later one with the same id.
void Cancels::settle(const std::string& key) {
  std::lock_guard guard(lock_);
  unqueue(key);
  pending_.erase(key);
}

std::size_t Cancels::pending_count() const {
  std::lock_guard guard(lock_);
  return pending_.size();
}

// ---- Channel

void Channel::send(Job job) {
  {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
  }
  // Notified after the lock is released, so the woken receiver does not at once block on it.
  ready_.notify_one();
}

void Channel::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  ready_.notify_one();
}

// Fills `job` only when the answer is `Got::job`; in the other two cases it is left as it was.
Channel::Got Channel::receive(Job& job, std::chrono::milliseconds wait) {
  std::unique_lock guard(lock_);
  if (!ready_.wait_for(guard, wait, [&] { return !jobs_.empty() || closed_; })) return Got::timeout;
  // Jobs are tested before the closed flag, so whatever was queued ahead of `close` is still
  // handed out and `closed` is reported only once the queue is empty.
  if (jobs_.empty()) return Got::closed;
  job = std::move(jobs_.front());
  jobs_.pop_front();
  return Got::job;
}

// ---- Executor

Executor::Executor(config::Config config, scratch::Scratch scratch, std::vector<tools::Tool> tools,
                   std::shared_ptr<rpc::Out> out, std::shared_ptr<Cancels> cancels)
    : config_(std::move(config)),
      library_(library::Library::make(config_.library, config_.max_document_bytes)),
      scratch_(std::move(scratch)),
      tools_(std::move(tools)),
      protocol_(default_protocol),
      out_(std::move(out)),
      cancels_(std::move(cancels)) {}

// Gives the reply to send, or nothing for a notification, a client's own response or a cancelled
// tool call.
std::optional<Value> Executor::handle(const Value& message) {
  std::optional<std::string> key = request_key(message);
  bool begun = false;
  // Runs on every way out of `handle`, so a counted request leaves the queue whichever branch
  // answers it. It holds references, and so sees the value `call` gives `begun`; when that is
  // true, `begin` has already done the uncounting.
  struct Settle {
    Cancels& cancels;
    const std::optional<std::string>& key;
    const bool& begun;
    ~Settle() {
      if (key && !begun) cancels.settle(*key);
    }
  } settle{*cancels_, key, begun};

  Value id = nullptr;
  if (const Value* given = json::find(message, "id")) id = *given;
  const std::optional<std::string_view> method = json::find_str(message, "method");
  // A missing id and an explicit null look the same from here on: both are valid and are treated
  // as notifications.
  bool valid = json::find_str(message, "jsonrpc") == "2.0" && method && (json::is_null(id) || is_request_id(id));
  if (!valid) {
    // A result or error without a valid request around it is taken as a client's response.
    // Answering it with an error could set off an exchange of errors, so it is dropped.
    if (json::find(message, "result") != nullptr || json::find(message, "error") != nullptr) return std::nullopt;
    return rpc::error(id, -32600,
                      "not a JSON-RPC 2.0 request (needs \"jsonrpc\": \"2.0\", a method and a string or number id)");
  }
  Value params = Value::object();
  if (const Value* given = json::find(message, "params")) params = *given;
  const std::string name(*method);

  if (json::is_null(id)) {
    // Takes the baseline that `notify_skills_changed` compares with. Until this arrives `marks_`
    // is empty and no change notices go out.
    if (name == "notifications/initialized") marks_ = tools::skills::marks(tools::skills::current());
    return std::nullopt;
  }
  if (name == "ping") return rpc::response(id, Value::object());
  if (name == "initialize") return rpc::response(id, initialize(params));
  if (name == "tools/list") {
    Value list = Value::array();
    for (const tools::Tool& row : tools_) list.push_back(row.describe());
    Value result = Value::object();
    result["tools"] = std::move(list);
    return rpc::response(id, std::move(result));
  }
  if (name == "tools/call") {
    Outcome outcome = call(id, params, begun);
    if (auto* value = std::get_if<Value>(&outcome)) return rpc::response(id, std::move(*value));
    if (auto* fault = std::get_if<ProtocolError>(&outcome)) return rpc::error(id, fault->code, fault->message);
    // A cancelled call gets no reply at all.
    return std::nullopt;
  }
  if (name == "prompts/list") return rpc::response(id, prompts());
  if (name == "prompts/get") return prompt(id, params);
  return rpc::error(id, -32601, "method not found: " + name + " (this server offers tools and prompts)");
}

Value Executor::initialize(const Value& params) {
  protocol_ = std::string(rpc::negotiate(json::find_str(params, "protocolVersion")));
  usage::note(params);
  // A new handshake stops change notices until the client reports that it is initialized again.
  marks_.reset();

  Value tools_caps = Value::object();
  tools_caps["listChanged"] = false;
  Value prompts_caps = Value::object();
  // True because `notify_skills_changed` sends that notice; the tools are fixed when the executor
  // is built, so theirs is false.
  prompts_caps["listChanged"] = true;
  Value caps = Value::object();
  caps["tools"] = std::move(tools_caps);
  caps["prompts"] = std::move(prompts_caps);
  Value info = Value::object();
  info["name"] = "vorn-mcp";
  info["title"] = "VORN instruments";
  info["version"] = "0.1.0";

  Value result = Value::object();
  result["protocolVersion"] = protocol_;
  result["capabilities"] = std::move(caps);
  result["serverInfo"] = std::move(info);
  result["instructions"] = instructions();
  return result;
}

std::string Executor::instructions() const {
  std::string text(introduction);
  text += "\n## The skills now\n\n";
  text += tools::skills::instructions_lines(tools::skills::current());
  text += "\n\nThis server's library: " + library_root(library_.root()).string() +
          " (instruments/ and characters/). Renders go to " + scratch_.folder.string() + ".";
  return text;
}

Value Executor::prompts() const {
  Value result = Value::object();
  result["prompts"] = tools::skills::prompts(tools::skills::current(), protocol_ >= "2025-06-18");
  return result;
}

Value Executor::prompt(const Value& id, const Value& params) const {
  const std::optional<std::string_view> name = json::find_str(params, "name");
  if (!name) return rpc::error(id, -32602, "prompts/get needs a prompt name");
  const std::string wanted(*name);
  // Without a support folder the lookup becomes an error text, so both failures leave through the
  // same reply below.
  auto folder = usage::support_dir();
  std::expected<vorn_core::skills::Skill, std::string> skill =
      folder ? vorn_core::skills::find(*folder, wanted)
             : std::expected<vorn_core::skills::Skill, std::string>(
                   std::unexpect, "VORN could not find its support folder.");
  if (!skill) return rpc::error(id, -32602, "unknown prompt: " + wanted + ". " + skill.error());
  // `folder` surely holds a value here, since a skill can only have come from looking in it.
  usage::note_skill_in(*folder, skill->name, skill->title);

  std::string text = "Use VORN's skill \u201c" + skill->title +
                     "\u201d for this job: follow its steps with VORN's tools.\n\n" + skill->description + "\n\n" +
                     skill->body;
  Value content = Value::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  Value message = Value::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  Value result = Value::object();
  result["description"] = skill->description;
  result["messages"] = Value::array({std::move(message)});
  return rpc::response(id, std::move(result));
}

// The new marks are stored before the notice is sent, so one change is announced once and not on
// every later check.
void Executor::notify_skills_changed() {
  if (!marks_) return;
  auto now = tools::skills::marks(tools::skills::current());
  if (now == *marks_) return;
  marks_ = std::move(now);
  out_->send(rpc::notification("notifications/prompts/list_changed", Value::object()));
}

// Checks the name and the arguments' type before `begin`, so those mistakes return a protocol
// error with `begun` still false and `handle` settles the request. Later failures become tool
// results marked as errors.
Executor::Outcome Executor::call(const Value& id, const Value& params, bool& begun) {
  const std::optional<std::string_view> name = json::find_str(params, "name");
  if (!name) return ProtocolError{-32602, "tools/call needs a tool name"};
  const std::string wanted(*name);
  const tools::Tool* row = nullptr;
  for (const tools::Tool& t : tools_) {
    if (t.name == wanted && t.handler != nullptr) {
      row = &t;
      break;
    }
  }
  if (row == nullptr) {
    return ProtocolError{-32602, "unknown tool: " + wanted + " (tools/list gives the available tools)"};
  }
  Value arguments = Value::object();
  if (const Value* given = json::find(params, "arguments")) arguments = *given;
  if (!json::is_object(arguments)) return ProtocolError{-32602, "tools/call arguments must be an object"};

  std::optional<Value> token;
  if (const Value* meta = json::find(params, "_meta")) {
    // A token of another kind is ignored: the tool still runs, without progress notices.
    if (const Value* t = json::find(*meta, "progressToken"); t != nullptr && is_id_kind(*t)) {
      token = *t;
    }
  }

  // Shared by two threads: the reader sets it through `Cancels::cancel`, and the handler can watch
  // it through its context.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Set before the call because `begin` uncounts the request even when it reports a cancel.
  // Settling it as well would take away the count of a second queued request with the same id.
  begun = true;
  if (cancels_->begin(key_of(id), flag)) return Cancelled{};

  std::uint64_t counter = 0;
  std::string protocol = protocol_;
  // Apart from `out`, everything is captured by reference, so this must not be used after `call`
  // returns. The counter makes the progress values rise by one: 1, 2, 3.
  auto progress = [&, out = out_](std::string_view text) {
    if (!token) return;
    Value p = Value::object();
    p["progressToken"] = *token;
    p["progress"] = ++counter;
    if (protocol >= "2025-03-26") p["message"] = std::string(text);
    out->send(rpc::notification("notifications/progress", std::move(p)));
  };

  // A placeholder only; each path below replaces it.
  tools::Result outcome = std::unexpected(error::ToolError::make(""));
  // The handler runs only when the schema finds nothing wrong. A mismatch is reported as a failed
  // tool result naming the path, not as a JSON-RPC error.
  if (auto found = schema::at(row->schema(), arguments, "$")) {
    outcome = std::unexpected(error::ToolError::at("arguments", std::move(found->path), std::move(found->message)));
  } else {
    if (row->progress) progress("started");
    tools::Ctx ctx{config_, library_, scratch_, protocol, flag, progress};
    // An exception leaving the executor thread would end the whole process, so it is turned into a
    // failed result for this one call.
    try {
      outcome = row->handler(ctx, arguments);
    } catch (const std::exception& fault) {
      outcome = std::unexpected(error::ToolError::make(std::string("internal error: ") + fault.what()));
    } catch (...) {
      outcome = std::unexpected(error::ToolError::make("internal error: a panic"));
    }
  }
  // Must come before the flag is read: after `finish` no cancel can set it, so the value read next
  // is final. A tool that completed but was cancelled meanwhile has its outcome discarded.
  cancels_->finish();
  if (flag->load()) return Cancelled{};
  if (outcome) return result(protocol, *outcome);
  return failure(protocol, outcome.error());
}

// The structured output is also sent as JSON text, so clients on older protocol versions, which
// get no `structuredContent`, still receive the data.
Value Executor::result(std::string_view protocol, const tools::Output& output) {
  Value content = Value::array();
  content.push_back(text_item(output.text));
  content.push_back(text_item(json::dump(output.structured)));
  if (output.audio) {
    // If the audio file cannot be read, its item is left out and the call still counts as a
    // success.
    if (auto bytes = read_whole(*output.audio)) {
      Value audio = Value::object();
      audio["type"] = "audio";
      audio["mimeType"] = "audio/wav";
      audio["data"] = util::base64_encode(*bytes);
      content.push_back(std::move(audio));
    }
  }
  Value r = Value::object();
  r["content"] = std::move(content);
  r["isError"] = false;
  if (protocol >= "2025-06-18") r["structuredContent"] = output.structured;
  return r;
}

Value Executor::failure(std::string_view protocol, const error::ToolError& error) {
  Value body = error.to_json();
  // With `in` "arguments", path "$.gain" and message "must be a number" this reads "arguments
  // $.gain: must be a number". If either of the first two is absent, the message stands alone.
  std::string first = error.in && error.path ? *error.in + " " + *error.path + ": " + error.message : error.message;
  Value content = Value::array();
  content.push_back(text_item(std::move(first)));
  content.push_back(text_item(json::dump(body)));
  Value r = Value::object();
  r["content"] = std::move(content);
  r["isError"] = true;
  // The move is possible here because the text item above has already been dumped from `body`.
  if (protocol >= "2025-06-18") r["structuredContent"] = std::move(body);
  return r;
}

// ---- The loop

namespace {

void executor_loop(Executor& executor, Channel& channel, rpc::Out& out) {
  vorn_base::set_current_thread_name("vorn-mcp-executor");
  for (;;) {
    Job job;
    // The wait is bounded so that changes to the skills are noticed about once a second even when
    // no message arrives.
    Channel::Got got = channel.receive(job, std::chrono::seconds(1));
    if (got == Channel::Got::timeout) {
      executor.notify_skills_changed();
      continue;
    }
    if (got == Channel::Got::closed) return;
    executor.notify_skills_changed();
    if (!job.batch) {
      if (auto reply = executor.handle(job.message)) out.send(*reply);
      continue;
    }
    Value replies = Value::array();
    // Elements run in order and their replies are gathered into one array, while progress notices
    // from their tools go out at once, ahead of it.
    for (const Value& element : job.message) {
      if (auto reply = executor.handle(element)) replies.push_back(std::move(*reply));
    }
    // A batch made up only of notifications or cancelled calls gets no answer, not an empty array.
    if (!replies.empty()) out.send(replies);
  }
}

bool only_white_space(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Gives a reference, so the fallback null has to be static. Null is never accepted as a request
// id, so a cancel without `requestId` matches nothing.
const Value& request_id_of(const Value& cancel) {
  static const Value null_value;
  const Value* params = json::find(cancel, "params");
  const Value* id = params != nullptr ? json::find(*params, "requestId") : nullptr;
  return id != nullptr ? *id : null_value;
}

}  // namespace

void serve(Executor executor, rpc::BufferedReader& in, std::uint64_t limit, const std::shared_ptr<rpc::Out>& out,
           const std::shared_ptr<Cancels>& cancels) {
  Channel channel;
  std::thread worker;
  try {
    // The thread refers to `executor` and `channel` in this frame, so the function must not return
    // before the join at the end.
    worker = std::thread([&executor, &channel, out] { executor_loop(executor, channel, *out); });
  } catch (const std::system_error& fault) {
    std::fprintf(stderr, "vorn-mcp: executor thread: %s\n", fault.what());
    std::_Exit(1);
  }
  // Framing and parse errors are answered with a null id, since no id could be read from the line.
  const Value null_id;
  for (;;) {
    rpc::LineRead read = rpc::read_line(in, limit);
    if (auto* failed = std::get_if<rpc::Failed>(&read)) {
      std::fprintf(stderr, "vorn-mcp: reading stdin: %s\n", std::strerror(failed->error));
      break;
    }
    if (std::holds_alternative<rpc::End>(read)) break;
    if (auto* too_long = std::get_if<rpc::TooLong>(&read)) {
      out->send(rpc::error(null_id, -32600,
                           "message of " + std::to_string(too_long->bytes) + " bytes is over the " +
                               std::to_string(limit) + "-byte limit; send large files by path"));
      continue;
    }
    if (std::holds_alternative<rpc::NotUtf8>(read)) {
      out->send(rpc::error(null_id, -32700, "message is not UTF-8"));
      continue;
    }
    const std::string_view line = std::get<rpc::Line>(read).text;
    if (only_white_space(line)) continue;
    auto parsed = json::parse_detailed(line);
    if (!parsed) {
      out->send(rpc::error(null_id, -32700, "not valid JSON: " + parsed.error().message));
      continue;
    }
    Value message = std::move(*parsed);
    if (json::is_array(message)) {
      if (message.empty()) {
        out->send(rpc::error(null_id, -32600, "empty batch"));
        continue;
      }
      // Queued first, so a cancel can reach a request of its own batch.
      for (const Value& element : message) {
        if (auto key = request_key(element)) cancels->queued(*key);
      }
      for (const Value& element : message) {
        // Cancels take effect here, before the executor sees the batch. The element stays in the
        // batch, where `handle` treats it as a notification and gives no reply.
        if (is_method(element, "notifications/cancelled")) cancels->cancel(request_id_of(element));
      }
      channel.send(Job{std::move(message), true});
      continue;
    }
    // Answered on the reading thread so that a long tool run does not hold it up; the answer may
    // overtake those of earlier requests. A ping without a usable id goes on to the executor.
    if (is_method(message, "ping")) {
      const Value* id = json::find(message, "id");
      if (id != nullptr && is_request_id(*id)) {
        out->send(rpc::response(*id, Value::object()));
        continue;
      }
    }
    // Handled here and never queued: behind a running tool it would wait for the very call it is
    // meant to stop.
    if (is_method(message, "notifications/cancelled")) {
      cancels->cancel(request_id_of(message));
      continue;
    }
    // Counted before the send. Otherwise the executor could start and finish the request first,
    // leaving a count that nothing takes away.
    if (auto key = request_key(message)) cancels->queued(*key);
    channel.send(Job{std::move(message), false});
  }
  // Closing only marks the end of input; the join then waits while the executor works through the
  // jobs still queued.
  channel.close();
  worker.join();
}

int run(const config::Config& config, const scratch::Scratch& scratch) {
  // One output object serves both threads, since the reader answers pings and framing errors while
  // the executor sends replies and notices.
  auto out = rpc::Out::make_fd(STDOUT_FILENO);
  auto cancels = std::make_shared<Cancels>();
  // The age limit leaves alone working files that another server sharing the folder has touched
  // recently.
  util::remove_stale(scratch.work(), config::Duration{3600, 0});
  (void)scratch.prune_at_start();
  // Abandoned staging folders go, and publishes a crash cut short are
  // finished or rolled back, before the first request.
  library::Library::make(config.library).clean_staging();
  if (auto support = usage::support_dir()) {
    usage::clear_stale(*support);
    // A master or a song copy cut short by a kill leaves its staged folder;
    // only the default folder is looked at, never one an agent named.
    tools::mastering::clean_staged(*support / "Exports");
  }
  Executor executor(config, scratch, tools::all(), out, cancels);
  rpc::BufferedReader in = rpc::BufferedReader::from_fd(STDIN_FILENO, 65536);
  serve(std::move(executor), in, config.max_message_bytes, out, cancels);
  return 0;
}

}  // namespace vorn_mcp::server
