/*
 * Runs store requests as coroutines that touch host values only by posting effects and awaiting
 * replies. `Store::start` wraps `execute` in an `Operation`, whose `advance` yields the next
 * effect or the result; `run` drives that loop against a host. Changes are recorded by path with a
 * rising revision, `queue` asks the host for a delivery, and a later delivery request hands the
 * records to the subscriptions. Operations share one `State`, which can change at any await, so it
 * is borrowed briefly and looked at again afterwards.
 */
#include "core/src/store/store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/src/invariant.h"
#include "core/src/store/wire.h"

namespace vorn_core::store {

using operation::Shared;
using operation::Task;

namespace {

// Callers compute this once and hand it to both lookup and insertion, so a path is not hashed
// twice.
std::size_t hash_of(const std::string& path) { return std::hash<std::string>{}(path); }

// Slots hold the record's index plus one, because 0 marks a free slot. The slot count is a power
// of two, so the mask acts as a remainder: record 0 with hash 21 in 16 slots goes to slot 5 as the
// value 1, or to slot 6 if 5 is taken.
void place(State& s, std::size_t record, std::size_t hash) {
  const std::size_t mask = s.slots.size() - 1;
  std::size_t at = hash & mask;
  while (s.slots[at] != 0) at = (at + 1) & mask;
  s.slots[at] = static_cast<std::uint32_t>(record + 1);
}

// At most half the slots are taken, so every probe ends.
void reindex(State& s) {
  // Seven records fit the first 16 slots, as 2 * (7 + 1) is 16; eight need 18 and so get 32.
  std::size_t n = 16;
  while (n < 2 * (s.changes.size() + 1)) n *= 2;
  s.slots.assign(n, 0);
  for (std::size_t i = 0; i < s.changes.size(); ++i) place(s, i, hash_of(s.changes[i].first));
  // Remembers how many records the table covers, which is how `record_of` notices that it is out
  // of date.
  s.slotted = s.changes.size();
}

std::pair<std::string, double>* record_of(State& s, const std::string& path, std::size_t hash) {
  // The table is rebuilt here if the record count no longer matches it or it was cleared.
  // Otherwise `place` and the probe below would work on a stale or empty table.
  if (s.slotted != s.changes.size() || s.slots.empty()) reindex(s);
  const std::size_t mask = s.slots.size() - 1;
  for (std::size_t at = hash & mask; s.slots[at] != 0; at = (at + 1) & mask) {
    auto& record = s.changes[s.slots[at] - 1];
    if (record.first == path) return &record;
  }
  return nullptr;
}

// After `record_of` found no record of `path`.
void append(State& s, std::string path, double at, std::size_t hash) {
  // A slot stores index plus one in 32 bits, so the count must stay below the largest such number.
  VORN_INVARIANT(s.changes.size() < std::numeric_limits<std::uint32_t>::max(), "change records fit their slots");
  s.changes.emplace_back(std::move(path), at);
  // The test already counts the new record. The eighth record in 16 slots makes 18 and rebuilds
  // the table, which also places that record.
  if (2 * (s.changes.size() + 1) > s.slots.size()) {
    reindex(s);
  } else {
    place(s, s.changes.size() - 1, hash);
    s.slotted = s.changes.size();
  }
}

}  // namespace

// Keeps one record for each path and overwrites its revision with the latest. The path is moved
// only when no record was found, after the lookup has finished with it.
void State::change(std::string path, double at) {
  const std::size_t hash = hash_of(path);
  if (auto* r = record_of(*this, path, hash))
    r->second = at;
  else
    append(*this, std::move(path), at, hash);
}

// Puts back records from a delivery that did not finish. A path may have changed again since, so
// the higher revision wins: a record put back at 5 leaves a newer 7 alone.
void State::owe(std::vector<std::pair<std::string, double>> records) {
  for (auto& [path, at] : records) {
    const std::size_t hash = hash_of(path);
    auto* r = record_of(*this, path, hash);
    if (!r)
      append(*this, std::move(path), at, hash);
    else if (at > r->second)
      r->second = at;
  }
}

void State::forget_changes() {
  changes.clear();
  // An empty table makes the next lookup rebuild it, even when the record count matches again.
  slots.clear();
  slotted = 0;
}

namespace {

template <class T>
using Step_ = std::expected<T, Failure>;
using Done = std::expected<void, Failure>;
using Records = std::vector<std::pair<std::string, double>>;
using Snapshot = std::vector<std::pair<std::string, FieldValue>>;

struct Worker {
  Shared<State> state;
  Shared<Mailbox> mailbox;
};

std::unexpected<Failure> invalid() { return std::unexpected(Failure::invalid_reply()); }

// The borrow ends with the expression, so nothing is held when the caller goes on to await.
bool disposed(Worker& w) { return w.state.use()->disposed; }

// Texts are made outside the coroutines: g++ 12 cannot keep a string
// literal's array in a coroutine frame.
std::string text(const char* s) { return std::string(s); }

bool is_keys_text(const FieldValue& v) {
  const auto* t = v.as_text();
  return t && *t == u"keys";
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The same-value test: numbers by bit pattern with every NaN the same,
// references by id, the rest structurally.
bool same_plain(const FieldValue& a, const FieldValue& b) {
  const double* x = a.as_number();
  const double* y = b.as_number();
  if (x && y) {
    if (std::isnan(*x) && std::isnan(*y)) return true;
    // Comparing bits keeps 0 and -0 apart, which `==` would treat as equal.
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*y);
  }
  const auto* r = a.as_reference();
  const auto* s = b.as_reference();
  if (r && s) return r->id == s->id;
  return a == b;
}

// Turns a host length into a loop count: 2.7 gives 2, while a negative, NaN, infinite or
// non-number length gives 0.
std::uint64_t element_count(const FieldValue& length) {
  const double* n = length.as_number();
  if (!n || !(*n > 0) || !std::isfinite(*n)) return 0;
  const double f = std::floor(*n);
  // Casting 2^64 or more to the integer type is undefined, so the count is capped first.
  if (f >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(f);
}

// Each typed step awaits its effect itself, so one effect costs one frame.
// A disposed store posts nothing, and a reply that finds the store disposed
// is dropped.
#define VORN_STORE_ASK(answer, effect)                                              \
  if (disposed(w)) co_return std::unexpected(Failure::disposed());                 \
  operation::AwaitEffect<Effect, Reply> await_(std::move(effect), w.mailbox);      \
  Reply answer = co_await await_;                                                  \
  if (disposed(w)) co_return std::unexpected(Failure::disposed());                 \
  if (auto* thrown = std::get_if<reply::Thrown>(&answer))                          \
  co_return std::unexpected(Failure::host(std::move(thrown->value)))

// The typed steps differ only in the reply they accept; another kind ends as an invalid reply. The
// effect is moved out of the caller's variable, so that variable must not be used again, and it
// must live in the caller's frame until the step ends.
Task<Done> unit(Worker& w, Effect& effect) {
  VORN_STORE_ASK(r, effect);
  if (std::holds_alternative<reply::Unit>(r)) co_return Done{};
  co_return invalid();
}

Task<Step_<bool>> boolean(Worker& w, Effect& effect) {
  VORN_STORE_ASK(r, effect);
  if (auto* b = std::get_if<reply::Bool>(&r)) co_return b->value;
  co_return invalid();
}

Task<Step_<FieldValue>> value(Worker& w, Effect& effect) {
  VORN_STORE_ASK(r, effect);
  if (auto* v = std::get_if<reply::Value>(&r)) co_return std::move(v->value);
  co_return invalid();
}

Task<Step_<std::vector<std::string>>> keys(Worker& w, Effect& effect) {
  VORN_STORE_ASK(r, effect);
  if (auto* k = std::get_if<reply::Keys>(&r)) co_return std::move(k->keys);
  co_return invalid();
}

// As used below, root 0 is the settings, 1 the session and 2 the whole state.
Task<Step_<FieldValue>> fetch(Worker& w, std::uint8_t root) {
  Effect e = effect::Root{root};
  VORN_STORE_ASK(r, e);
  if (auto* v = std::get_if<reply::Value>(&r)) co_return std::move(v->value);
  co_return invalid();
}

Task<Step_<FieldValue>> read(Worker& w, const FieldValue& of, const std::string& key) {
  Effect e = effect::Get{of, key};
  VORN_STORE_ASK(r, e);
  if (auto* v = std::get_if<reply::Value>(&r)) co_return std::move(v->value);
  co_return invalid();
}

// The host's part of the comparison, once the same-value test and the
// truthiness of both have not decided it.
Task<Step_<bool>> same_objects(Worker& w, FieldValue& a, FieldValue& b) {
  // Questions go to the host one at a time and stop at the first that settles the answer. Only two
  // objects that are not arrays get as far as their members.
  Effect object_a = effect::IsObject{a};
  VORN_CO_TRY(oa, co_await boolean(w, object_a));
  if (!oa) co_return false;
  Effect object_b = effect::IsObject{b};
  VORN_CO_TRY(ob, co_await boolean(w, object_b));
  if (!ob) co_return false;
  Effect array_a = effect::IsArray{a};
  VORN_CO_TRY(aa, co_await boolean(w, array_a));
  if (aa) co_return false;
  Effect array_b = effect::IsArray{b};
  VORN_CO_TRY(ab, co_await boolean(w, array_b));
  if (ab) co_return false;
  Effect keys_a = effect::OwnKeys{a};
  VORN_CO_TRY(ka, co_await keys(w, keys_a));
  Effect keys_b = effect::OwnKeys{b};
  VORN_CO_TRY(kb, co_await keys(w, keys_b));
  // Equal counts, together with the test below that each key of `a` is in `b`, mean the two key
  // sets are the same.
  if (ka.size() != kb.size()) co_return false;
  for (const std::string& k : ka) {
    Effect has = effect::Has{b, k};
    VORN_CO_TRY(h, co_await boolean(w, has));
    if (!h) co_return false;
    VORN_CO_TRY(ma, co_await read(w, a, k));
    VORN_CO_TRY(mb, co_await read(w, b, k));
    // Compares one level deep: nested objects count as equal only if they are the same reference.
    if (!same_plain(ma, mb)) co_return false;
  }
  co_return true;
}

Task<Done> queue(Worker& w) {
  {
    auto s = w.state.use();
    if (s->delivery == Delivery::Queued) co_return Done{};
    // Marked before the effect is posted, so another change that arrives during the await finds it
    // queued and does not post a second one.
    s->delivery = Delivery::Queued;
  }
  Effect e = effect::Queue{};
  Done r = co_await unit(w, e);
  if (!r) {
    auto s = w.state.use();
    // A failed post is undone so that a later change can queue again, but only if the state is
    // still Queued; a delivery may have moved it on meanwhile.
    if (s->delivery == Delivery::Queued) s->delivery = Delivery::Idle;
  }
  co_return r;
}

// Compares the patch with the session member by member, records what differs, then merges the
// patch and queues a delivery. The comparison must come before the merge, which would replace the
// old values.
Task<Done> set_session(Worker& w, FieldValue& patch) {
  Effect own = effect::OwnKeys{patch};
  VORN_CO_TRY(ks, co_await keys(w, own));
  const std::string prefix = text("session.");
  bool changed = false;
  for (const std::string& k : ks) {
    // The session is fetched again for each key, since other operations may run during the awaits.
    VORN_CO_TRY(session, co_await fetch(w, 1));
    VORN_CO_TRY(old_value, co_await read(w, session, k));
    VORN_CO_TRY(new_value, co_await read(w, patch, k));
    // The same-value test, then the host for two truthy values; most members
    // are decided without a frame of their own.
    bool same = same_plain(old_value, new_value);
    // If either value is not truthy, the failed same-value test is final and the host is not
    // asked.
    if (!same && old_value.truthy() && new_value.truthy()) {
      VORN_CO_TRY(objects, co_await same_objects(w, old_value, new_value));
      same = objects;
    }
    if (!same) {
      auto s = w.state.use();
      // Each changed member gets its own revision. From revision 4, two changed members are
      // recorded at 5 and 6, and "session" itself then at 6.
      s->revision += 1;
      s->change(prefix + k, s->revision);
      changed = true;
    }
  }
  // A patch that changes nothing is not merged and causes no delivery.
  if (!changed) co_return Done{};
  Effect merge = effect::MergeSession{patch};
  VORN_CO_CHECK(co_await unit(w, merge));
  {
    auto s = w.state.use();
    s->change(text("session"), s->revision);
  }
  co_return co_await queue(w);
}

// Only marks that the settings changed and at which revision; which members changed is worked out
// later by `record_settings`.
void count_settings_change(Worker& w) {
  auto s = w.state.use();
  s->settings_changed = true;
  s->revision += 1;
  s->settings_revision = s->revision;
}

// The change is counted before persisting, so it stays marked for a later delivery even if the
// host fails to persist.
Task<Done> commit(Worker& w, FieldValue& v) {
  count_settings_change(w);
  Effect persist = effect::Persist{v};
  VORN_CO_CHECK(co_await unit(w, persist));
  co_return co_await queue(w);
}

Task<Result> replace(Worker& w, FieldValue& v) {
  VORN_CO_TRY(current, co_await fetch(w, 0));
  // The value already in place is returned as it is, with no revision used and no delivery queued.
  if (strict_equal(v, current)) co_return outcome::Value{std::move(v)};
  Effect set = effect::SetSettings{v};
  VORN_CO_CHECK(co_await unit(w, set));
  // Counted only after the host has accepted the new settings, so a failed set leaves no change
  // behind.
  count_settings_change(w);
  VORN_CO_CHECK(co_await queue(w));
  co_return outcome::Value{std::move(v)};
}

// Brings back the session first and the settings second, skipping a part that is not truthy. The
// session goes through the usual patch comparison, so only members that differ are reported.
Task<Result> restore(Worker& w, FieldValue& v) {
  const std::string session_key = text("session");
  const std::string settings_key = text("settings");
  VORN_CO_TRY(session, co_await read(w, v, session_key));
  if (session.truthy()) {
    VORN_CO_TRY(again, co_await read(w, v, session_key));
    VORN_CO_CHECK(co_await set_session(w, again));
  }
  VORN_CO_TRY(settings, co_await read(w, v, settings_key));
  if (!settings.truthy()) co_return outcome::Done{};
  VORN_CO_TRY(target, co_await fetch(w, 0));
  VORN_CO_TRY(source, co_await read(w, v, settings_key));
  Effect assign = effect::Assign{std::move(target), std::move(source)};
  VORN_CO_CHECK(co_await unit(w, assign));
  // The settings are already assigned at this point; `commit` counts and persists them, with false
  // as the value handed to the host.
  FieldValue off(false);
  VORN_CO_CHECK(co_await commit(w, off));
  co_return outcome::Done{};
}

Task<Step_<bool>> is_keys(Worker& w, std::uint32_t id) {
  Effect e = effect::SubscriptionKind{id};
  VORN_CO_TRY(kind, co_await value(w, e));
  co_return is_keys_text(kind);
}

// Without `path`: does the list hold a path under "settings."? With it: does
// some element of the list cover `path`?
Task<Step_<bool>> some_path(Worker& w, FieldValue& list, const std::string* path) {
  // The trailing dot matters: an element "settings" alone does not count as a path under the
  // settings.
  const std::string settings_prefix = text("settings.");
  const std::string separator = text(".");
  Effect length = effect::Length{list};
  VORN_CO_TRY(n, co_await value(w, length));
  const std::uint64_t count = element_count(n);
  for (std::uint64_t i = 0; i < count; ++i) {
    Effect has = effect::HasIndex{i, list};
    VORN_CO_TRY(h, co_await boolean(w, has));
    // Holes in the list are skipped without fetching them.
    if (!h) continue;
    Effect get = effect::GetIndex{i, list};
    VORN_CO_TRY(element, co_await value(w, get));
    bool match = false;
    if (const auto* units = element.as_text()) {
      const std::string t = wire_text(*units);
      if (path)
        match = *path == t || (starts_with(*path, t) && path->size() > t.size() && (*path)[t.size()] == '.');
      else
        match = starts_with(t, settings_prefix);
    } else if (!path) {
      Effect starts = effect::PathStartsWith{element, settings_prefix};
      VORN_CO_TRY(s, co_await boolean(w, starts));
      match = s;
    } else {
      Effect as_text = effect::PathText{element, separator};
      VORN_CO_TRY(t, co_await value(w, as_text));
      // The host answers with the element joined by dots as text; any other reply value ends the
      // step as invalid.
      const auto* units = t.as_text();
      if (!units) co_return invalid();
      match = starts_with(*path, wire_text(*units));
    }
    if (match) co_return true;
  }
  co_return false;
}

Task<Step_<bool>> wants_settings_keys(Worker& w) {
  // The count is fixed at the start, so subscriptions added during the scan are not visited.
  const std::size_t n = w.state.use()->subscriptions.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t id = 0;
    {
      auto s = w.state.use();
      // The list may have shrunk during an await, so the index is checked again and the id copied
      // out before the borrow ends.
      if (i >= s->subscriptions.size()) continue;
      id = s->subscriptions[i];
    }
    VORN_CO_TRY(keyed, co_await is_keys(w, id));
    if (!keyed) continue;
    Effect e = effect::SubscriptionKeys{id};
    VORN_CO_TRY(list, co_await value(w, e));
    VORN_CO_TRY(wants, co_await some_path(w, list, nullptr));
    if (wants) co_return true;
  }
  co_return false;
}

// Captures the settings as one pair per member, in the order of the host's keys, for
// `record_settings` to compare later.
Task<Step_<Snapshot>> snapshot(Worker& w) {
  VORN_CO_TRY(root, co_await fetch(w, 0));
  Effect own = effect::OwnKeys{root};
  VORN_CO_TRY(ks, co_await keys(w, own));
  Snapshot out;
  for (const std::string& k : ks) {
    VORN_CO_TRY(settings, co_await fetch(w, 0));
    VORN_CO_TRY(member, co_await read(w, settings, k));
    Effect object = effect::IsObject{member};
    VORN_CO_TRY(is_object, co_await boolean(w, object));
    if (is_object) {
      // An object can change in place while its reference stays the same, so its fingerprint is
      // kept in its stead; other values are kept as they are.
      Effect fingerprint = effect::Fingerprint{member};
      VORN_CO_TRY(f, co_await value(w, fingerprint));
      member = std::move(f);
    }
    out.emplace_back(k, std::move(member));
  }
  co_return out;
}

Task<Result> subscribe(Worker& w, bool keyed) {
  std::uint32_t id = 0;
  double revision = 0;
  {
    auto s = w.state.use();
    VORN_INVARIANT(s->last_subscription != std::numeric_limits<std::uint32_t>::max(),
                   "store subscriptions exhausted");
    id = ++s->last_subscription;
    // Taken together with the id, before any await, so changes made while the host registers the
    // subscription count as not yet seen.
    revision = s->revision;
  }
  if (keyed) {
    Effect add = effect::AddKeysSubscription{id};
    // The reply must be a key list, but its contents are not needed here.
    VORN_CO_CHECK(co_await keys(w, add));
    Effect seen = effect::SetSeen{id, revision};
    VORN_CO_CHECK(co_await unit(w, seen));
  } else {
    Effect add = effect::AddSelectorSubscription{id};
    VORN_CO_CHECK(co_await unit(w, add));
  }
  const bool has_snapshot = [&] {
    auto s = w.state.use();
    // The id joins the list only after the host has accepted it, so a failed registration leaves
    // no entry to deliver to.
    s->subscriptions.push_back(id);
    return s->snapshot.has_value();
  }();
  if (!has_snapshot) {
    // A snapshot costs many effects, so it is taken only once some keys subscription names a path
    // under the settings, and then shared by all of them.
    VORN_CO_TRY(wants, co_await wants_settings_keys(w));
    if (wants) {
      VORN_CO_TRY(taken, co_await snapshot(w));
      w.state.use()->snapshot = std::move(taken);
    }
  }
  co_return outcome::Subscribed{id};
}

Task<Result> unsubscribe(Worker& w, std::uint32_t id) {
  {
    auto s = w.state.use();
    // Removed before the host is told, so that a delivery under way skips this id when it reaches
    // it.
    std::erase(s->subscriptions, id);
  }
  Effect remove = effect::RemoveSubscription{id};
  VORN_CO_CHECK(co_await unit(w, remove));
  VORN_CO_TRY(wants, co_await wants_settings_keys(w));
  // Without a subscriber to settings paths the snapshot is dropped, and later settings changes are
  // recorded as "settings" alone.
  if (!wants) w.state.use()->snapshot.reset();
  co_return outcome::Done{};
}

// Tells one subscription about a delivery. A keys subscription is notified once if a fresh record
// falls under one of its paths; a selector subscription is notified if its value differs from the
// last one.
Task<Done> notify_entry(Worker& w, std::uint32_t id, const Records& records) {
  Effect visit = effect::Visit{id};
  VORN_CO_CHECK(co_await unit(w, visit));
  VORN_CO_TRY(keyed, co_await is_keys(w, id));
  if (keyed) {
    std::vector<std::string> kept;
    kept.reserve(records.size());
    for (const auto& [path, revision] : records) {
      Effect seen = effect::Seen{id};
      VORN_CO_TRY(s, co_await value(w, seen));
      const double* n = s.as_number();
      // Keeps only records newer than what the subscription has seen: with seen at 5, a record at
      // 5 is dropped and one at 6 kept. If the host's answer is not a number, nothing is kept.
      if (n && revision > *n) kept.push_back(path);
    }
    Effect paths = effect::SubscriptionKeys{id};
    VORN_CO_TRY(list, co_await value(w, paths));
    for (const std::string& path : kept) {
      VORN_CO_TRY(match, co_await some_path(w, list, &path));
      if (match) {
        // One match is enough, and the host gets all the fresh paths, not just the matching one.
        // The list is moved away while the loop still refers to it, so the step must return right
        // here.
        Effect notify = effect::Notify{id, std::move(kept)};  // ends the step
        co_return co_await unit(w, notify);
      }
    }
    co_return Done{};
  }
  Effect ask_current = effect::SelectorValue{id};
  VORN_CO_TRY(current, co_await value(w, ask_current));
  Effect ask_last = effect::SelectorLast{id};
  VORN_CO_TRY(last, co_await value(w, ask_last));
  Effect same = effect::SelectorSame{id, std::move(last), current};
  VORN_CO_TRY(is_same, co_await boolean(w, same));
  if (is_same) co_return Done{};
  // Asked again because the first answer was moved into the comparison.
  Effect ask_previous = effect::SelectorLast{id};
  VORN_CO_TRY(previous, co_await value(w, ask_previous));
  // The new value is stored before the listener is told, so a listener that fails is not told of
  // the same value again.
  Effect keep = effect::SelectorKeep{id, current};
  VORN_CO_CHECK(co_await unit(w, keep));
  Effect notify = effect::SelectorNotify{id, std::move(current), std::move(previous)};
  co_return co_await unit(w, notify);
}

// The settings paths of one delivery: each member that changed against the
// snapshot, or "settings" alone without one.
Task<Done> record_settings(Worker& w) {
  const std::string prefix = text("settings.");
  const std::string whole = text("settings");
  std::vector<std::string> paths;
  if (w.state.use()->snapshot) {
    Step_<Snapshot> taken = co_await snapshot(w);
    if (!taken) co_return std::unexpected(std::move(taken).error());
    Snapshot fresh = std::move(*taken);
    auto s = w.state.use();
    // An unsubscribe may have dropped the snapshot during the awaits, so it is checked again
    // before use.
    if (!s->snapshot) co_return std::unexpected(Failure::missing_snapshot(text(fresh.empty() ? "keys" : "has")));
    const Snapshot& before = *s->snapshot;
    for (const auto& [k, v] : fresh) {
      // A member that is new or differs from the snapshot counts as changed; the second loop adds
      // those that have disappeared.
      auto it = std::find_if(before.begin(), before.end(), [&](const auto& p) { return p.first == k; });
      if (it == before.end() || !strict_equal(it->second, v)) paths.push_back(prefix + k);
    }
    for (const auto& [k, v] : before) {
      const bool kept = std::any_of(fresh.begin(), fresh.end(), [&](const auto& p) { return p.first == k; });
      if (!kept) paths.push_back(prefix + k);
    }
    // Must come after both loops, since `before` refers to the snapshot being replaced.
    s->snapshot = std::move(fresh);
  } else {
    paths.push_back(whole);
  }
  auto s = w.state.use();
  // Uses the revision of the settings change and not the current one, which session patches may
  // have raised since.
  for (const std::string& p : paths) s->change(p, s->settings_revision);
  s->change(whole, s->settings_revision);
  co_return Done{};
}

Task<Result> deliver_steps(Worker& w) {
  bool settings = false;
  {
    auto s = w.state.use();
    s->delivery = Delivery::Delivering;
    // Cleared before the awaits, so that a settings change made during the delivery sets it anew
    // and is not lost.
    settings = std::exchange(s->settings_changed, false);
  }
  if (settings) {
    Done recorded = co_await record_settings(w);
    if (!recorded) {
      // The changes were not recorded, so the mark is restored for the next delivery.
      w.state.use()->settings_changed = true;
      co_return std::unexpected(std::move(recorded).error());
    }
  }
  Records taken;
  std::vector<std::uint32_t> ids;
  {
    auto s = w.state.use();
    // The next patch records into the room this one took.
    taken.reserve(s->changes.size());
    // Takes the records out in one step; changes made while subscribers are being told go into the
    // emptied list and wait for the next delivery.
    taken.swap(s->changes);
    s->forget_changes();
    ids = s->subscriptions;
  }
  if (taken.empty()) co_return outcome::Done{};
  for (const std::uint32_t id : ids) {
    {
      auto s = w.state.use();
      // The ids are a copy, and an earlier listener may have unsubscribed this one in the
      // meantime.
      if (std::find(s->subscriptions.begin(), s->subscriptions.end(), id) == s->subscriptions.end()) continue;
    }
    Done told = co_await notify_entry(w, id, taken);
    if (told) continue;
    Failure failure = std::move(told).error();
    // An error thrown by the host is reported and the next subscription is still served. Other
    // failures, or a report that fails itself, stop the delivery.
    if (failure.kind == Failure::Kind::Host) {
      Effect report = effect::Report{std::move(failure.thrown)};
      Done reported = co_await unit(w, report);
      if (reported) continue;
      failure = std::move(reported).error();
    }
    // Puts all taken records back, including those some subscribers have had; the seen revision of
    // a keys subscription decides what is new to it.
    w.state.use()->owe(std::move(taken));
    co_return std::unexpected(std::move(failure));
  }
  co_return outcome::Done{};
}

Task<Result> deliver(Worker& w) {
  Result r = co_await deliver_steps(w);
  auto s = w.state.use();
  // If a change queued another delivery meanwhile, the state is Queued and must stay so; resetting
  // it would allow a second post.
  if (s->delivery == Delivery::Delivering) s->delivery = Delivery::Idle;
  co_return r;
}

// Takes worker and request by value, so both live in this frame and the steps below can hold
// references to them across awaits.
Task<Result> execute(Worker w, StoreRequest request) {
  if (disposed(w)) co_return std::unexpected(Failure::disposed());
  if (std::holds_alternative<request::DefaultState>(request))
    co_return outcome::State{std::make_unique<SessionState>()};
  if (std::holds_alternative<request::ReadState>(request)) {
    VORN_CO_TRY(state, co_await fetch(w, 2));
    co_return outcome::Value{std::move(state)};
  }
  if (auto* r = std::get_if<request::Restore>(&request)) co_return co_await restore(w, r->value);
  if (auto* r = std::get_if<request::SetSession>(&request)) {
    VORN_CO_CHECK(co_await set_session(w, r->patch));
    co_return outcome::Done{};
  }
  if (auto* r = std::get_if<request::Commit>(&request)) {
    VORN_CO_CHECK(co_await commit(w, r->value));
    co_return outcome::Done{};
  }
  if (auto* r = std::get_if<request::ReplaceSettings>(&request)) co_return co_await replace(w, r->value);
  if (std::holds_alternative<request::SubscribeKeys>(request)) co_return co_await subscribe(w, true);
  if (std::holds_alternative<request::SubscribeSelector>(request)) co_return co_await subscribe(w, false);
  if (auto* r = std::get_if<request::Unsubscribe>(&request)) co_return co_await unsubscribe(w, r->id);
  // Whatever request is left over is treated as a delivery.
  co_return co_await deliver(w);
}

#undef VORN_STORE_ASK

}  // namespace

const char* name(const Effect& effect) noexcept {
  // Looked up by the variant's index, so the order must match the alternatives of `Effect`; adding
  // or moving one means changing this table too.
  static constexpr std::array<const char*, 32> names{
      "Root",          "OwnKeys",        "Get",          "Has",
      "IsObject",      "IsArray",        "Fingerprint",  "Assign",
      "MergeSession",  "SetSettings",    "Persist",      "Queue",
      "AddKeysSubscription", "AddSelectorSubscription", "SetSeen", "RemoveSubscription",
      "Visit",         "SubscriptionKind", "Seen",       "SubscriptionKeys",
      "Length",        "HasIndex",       "GetIndex",     "PathStartsWith",
      "PathText",      "SelectorValue",  "SelectorLast", "SelectorSame",
      "SelectorKeep",  "Notify",         "SelectorNotify", "Report"};
  return names[effect.index()];
}

std::string text_form(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::Host:
      return "Host(" + take::text_form(failure.thrown) + ")";
    case Failure::Kind::InvalidReply:
      return "InvalidReply";
    case Failure::Kind::Disposed:
      return "Disposed";
    case Failure::Kind::MissingSnapshot:
      return "MissingSnapshot(\"" + failure.step + "\")";
  }
  return "InvalidReply";
}

// Resumes the coroutine with the reply to its last effect, or with none on the first call. It
// gives the next effect or the result; once the result is out, further calls only answer Stalled.
Step Operation::advance(std::optional<Reply> reply) {
  if (finished_) return step::Stalled{};
  auto r = body_.resume(std::move(reply));
  if (auto* p = std::get_if<operation::Posted<Effect>>(&r)) return Step(std::move(p->effect));
  if (auto* c = std::get_if<operation::Completed<Result>>(&r)) {
    finished_ = true;
    return step::Done{std::move(c->value)};
  }
  return step::Stalled{};
}

Store::Store() : state_(Shared<State>::make()) {}

// The operation holds its own share of the state, so it does not depend on this `Store` object
// staying alive.
Operation Store::start(StoreRequest request) const {
  Shared<State> state = state_;
  return Operation(operation::Body<Result, Effect, Reply>([&](const Shared<Mailbox>& mailbox) {
    return execute(Worker{std::move(state), mailbox}, std::move(request));
  }));
}

// Running operations are not stopped here. They find the flag at their next effect or reply and
// end as disposed.
void Store::dispose() const {
  auto s = state_.use();
  s->disposed = true;
  s->subscriptions.clear();
  s->forget_changes();
  s->snapshot.reset();
}

Result run(const Store& store, StoreRequest request, Host& host) {
  Operation op = store.start(std::move(request));
  std::optional<Reply> reply;
  for (;;) {
    Step s = op.advance(std::move(reply));
    // A moved-from optional still counts as holding a value, so it is emptied before the next
    // reply is stored.
    reply.reset();
    if (auto* e = std::get_if<Effect>(&s)) {
      reply = host.effect(std::move(*e));
      continue;
    }
    if (auto* d = std::get_if<step::Done>(&s)) return std::move(d->result);
    // A stalled operation would never finish, so it is ended as an invalid reply.
    return std::unexpected(Failure::invalid_reply());
  }
}

}  // namespace vorn_core::store
