// The session store: the application's settings and session kept as objects
// in a host, reached through three numbered roots (0 settings, 1 session,
// 2 state), with a record of which paths changed at which revision and the
// subscriptions that are told about them.
//
// The store never touches the host's objects: each request runs as a
// cooperative operation that posts one `Effect` at a time and resumes with the
// host's `Reply`. Single-threaded: the state and every mailbox are shared
// cells of the driving thread, and no step keeps the state in use while an
// effect is outstanding, so a host never finds it borrowed. A request
// allocates its body when it starts; values allocate as they are copied.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/result.h"
#include "core/src/operation/shared.h"
#include "core/src/operation/task.h"
#include "core/src/store/session_state.h"
#include "core/src/take/field_value.h"

namespace vorn_core::store {

using take::FieldValue;

enum class Delivery : std::uint8_t { Idle, Queued, Delivering };

struct State {
  std::vector<std::uint32_t> subscriptions;
  // At most one record per path, in first-change order.
  std::vector<std::pair<std::string, double>> changes;
  std::optional<std::vector<std::pair<std::string, FieldValue>>> snapshot;
  double revision = 0;
  double settings_revision = 0;
  std::uint32_t last_subscription = 0;
  bool settings_changed = false;
  bool disposed = false;
  Delivery delivery = Delivery::Idle;
  // Where each path's record sits in `changes`, so recording a patch of many
  // members stays linear without a heap node per path: open addressing by
  // the path's hash, each slot a record's index + 1 (0 is free). Rebuilt
  // whenever it is out of step with `changes`.
  std::vector<std::uint32_t> slots;
  std::size_t slotted = 0;  // records `slots` holds

  // Overwrites the record of `path` (no maximum), else appends one.
  void change(std::string path, double revision);
  // Drops every record (keeping the room they took).
  void forget_changes();
  // Puts records back after a failed delivery, keeping the larger revision.
  void owe(std::vector<std::pair<std::string, double>> records);
};

// Requests, numbered by their place.
namespace request {
struct DefaultState {};
struct ReadState {};
struct Restore {
  FieldValue value;
};
struct SetSession {
  FieldValue patch;
};
struct Commit {
  FieldValue value;
};
struct ReplaceSettings {
  FieldValue value;
};
struct SubscribeKeys {};
struct SubscribeSelector {};
struct Unsubscribe {
  std::uint32_t id = 0;
};
struct Deliver {};
}  // namespace request
using StoreRequest =
    std::variant<request::DefaultState, request::ReadState, request::Restore, request::SetSession, request::Commit,
                 request::ReplaceSettings, request::SubscribeKeys, request::SubscribeSelector, request::Unsubscribe,
                 request::Deliver>;

// Effects, numbered by their place: `Root` 0 … `Report` 31. Each comment
// names the reply the store expects.
namespace effect {
struct Root {  // Value
  std::uint8_t root = 0;
};
struct OwnKeys {  // Keys
  FieldValue value;
};
struct Get {  // Value
  FieldValue value;
  std::string key;
};
struct Has {  // Bool
  FieldValue value;
  std::string key;
};
struct IsObject {  // Bool
  FieldValue value;
};
struct IsArray {  // Bool
  FieldValue value;
};
struct Fingerprint {  // Value
  FieldValue value;
};
struct Assign {  // Unit
  FieldValue target;
  FieldValue source;
};
struct MergeSession {  // Unit
  FieldValue patch;
};
struct SetSettings {  // Unit
  FieldValue value;
};
struct Persist {  // Unit
  FieldValue value;
};
struct Queue {};  // Unit
struct AddKeysSubscription {  // Keys (not used)
  std::uint32_t id = 0;
};
struct AddSelectorSubscription {  // Unit
  std::uint32_t id = 0;
};
struct SetSeen {  // Unit
  std::uint32_t id = 0;
  double revision = 0;
};
struct RemoveSubscription {  // Unit
  std::uint32_t id = 0;
};
struct Visit {  // Unit
  std::uint32_t id = 0;
};
struct SubscriptionKind {  // Value: Text "keys" for a keys subscription
  std::uint32_t id = 0;
};
struct Seen {  // Value: Number
  std::uint32_t id = 0;
};
struct SubscriptionKeys {  // Value: a host list of paths
  std::uint32_t id = 0;
};
struct Length {  // Value
  FieldValue value;
};
struct HasIndex {  // Bool
  std::uint64_t index = 0;
  FieldValue value;
};
struct GetIndex {  // Value
  std::uint64_t index = 0;
  FieldValue value;
};
struct PathStartsWith {  // Bool
  FieldValue path;
  std::string text;
};
struct PathText {  // Value: Text
  FieldValue path;
  std::string separator;
};
struct SelectorValue {  // Value
  std::uint32_t id = 0;
};
struct SelectorLast {  // Value
  std::uint32_t id = 0;
};
struct SelectorSame {  // Bool
  std::uint32_t id = 0;
  FieldValue last;
  FieldValue current;
};
struct SelectorKeep {  // Unit
  std::uint32_t id = 0;
  FieldValue value;
};
struct Notify {  // Unit
  std::uint32_t id = 0;
  std::vector<std::string> paths;
};
struct SelectorNotify {  // Unit
  std::uint32_t id = 0;
  FieldValue current;
  FieldValue previous;
};
struct Report {  // Unit
  FieldValue value;
};
}  // namespace effect
using Effect =
    std::variant<effect::Root, effect::OwnKeys, effect::Get, effect::Has, effect::IsObject, effect::IsArray,
                 effect::Fingerprint, effect::Assign, effect::MergeSession, effect::SetSettings, effect::Persist,
                 effect::Queue, effect::AddKeysSubscription, effect::AddSelectorSubscription, effect::SetSeen,
                 effect::RemoveSubscription, effect::Visit, effect::SubscriptionKind, effect::Seen,
                 effect::SubscriptionKeys, effect::Length, effect::HasIndex, effect::GetIndex,
                 effect::PathStartsWith, effect::PathText, effect::SelectorValue, effect::SelectorLast,
                 effect::SelectorSame, effect::SelectorKeep, effect::Notify, effect::SelectorNotify, effect::Report>;
static_assert(std::variant_size_v<Effect> == 32);
// "Root" … "Report".
const char* name(const Effect& effect) noexcept;

namespace reply {
struct Unit {};
struct Bool {
  bool value = false;
};
struct Value {
  FieldValue value;
};
struct Keys {
  std::vector<std::string> keys;
};
// The host refuses the effect with this value.
struct Thrown {
  FieldValue value;
};
}  // namespace reply
using Reply = std::variant<reply::Unit, reply::Bool, reply::Value, reply::Keys, reply::Thrown>;

struct Failure {
  enum class Kind : std::uint8_t { Host, InvalidReply, Disposed, MissingSnapshot };
  Kind kind = Kind::InvalidReply;
  FieldValue thrown;  // Host
  std::string step;   // MissingSnapshot: "has" or "keys"

  static Failure host(FieldValue v) { return {Kind::Host, std::move(v), {}}; }
  static Failure invalid_reply() { return {Kind::InvalidReply, {}, {}}; }
  static Failure disposed() { return {Kind::Disposed, {}, {}}; }
  static Failure missing_snapshot(std::string step) { return {Kind::MissingSnapshot, {}, std::move(step)}; }
  friend bool operator==(const Failure&, const Failure&) = default;
};
// Host(Text([110, 111])), InvalidReply, Disposed, MissingSnapshot("has").
std::string text_form(const Failure& failure);

namespace outcome {
struct Value {
  FieldValue value;
};
struct Done {};
struct Subscribed {
  std::uint32_t id = 0;
};
struct State {
  std::unique_ptr<SessionState> state;
};
}  // namespace outcome
using Outcome = std::variant<outcome::Value, outcome::Done, outcome::Subscribed, outcome::State>;
using Result = vorn_base::Result<Outcome, Failure>;

namespace step {
struct Done {
  Result result;
};
struct Stalled {};
}  // namespace step
using Step = std::variant<Effect, step::Done, step::Stalled>;

using Mailbox = operation::Mailbox<Effect, Reply>;

class Operation {
 public:
  // Hands in the reply to the last effect (none on the first call) and runs
  // the request to its next effect or its end; `Stalled` once finished (the
  // reply is dropped) or when it waits for a reply that was not given.
  Step advance(std::optional<Reply> reply);
  bool finished() const noexcept { return finished_; }

 private:
  friend class Store;
  explicit Operation(operation::Body<Result, Effect, Reply> body) : body_(std::move(body)) {}
  operation::Body<Result, Effect, Reply> body_;
  bool finished_ = false;
};

// The one implementation is the session host's; it answers synchronously and
// refuses with `reply::Thrown`.
class Host {
 public:
  virtual ~Host() = default;
  virtual Reply effect(Effect effect) = 0;
};

class Store {
 public:
  Store();
  // Nothing runs before the first advance.
  Operation start(StoreRequest request) const;
  // Drops the subscriptions, the change records and the snapshot; every later
  // effect of any request fails with `Disposed`. Harmless twice.
  void dispose() const;

  const operation::Shared<State>& state() const noexcept { return state_; }

 private:
  operation::Shared<State> state_;
};

// Runs one request to its end against `host`.
Result run(const Store& store, StoreRequest request, Host& host);

}  // namespace vorn_core::store
