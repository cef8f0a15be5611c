// The scripted session host the store is tested against: an arena of host
// objects named by id, the three roots, the subscription records, the pending
// deliveries and session snapshots, answering every effect as the native
// session host does (the shared effect table holds both to it), and a log of
// every effect it was sent. Garbage is
// collected after each request, from the roots, the outcome and the path lists.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/src/invariant.h"
#include "core/src/store/store.h"
#include "core/src/store/wire.h"
#include "test-support/src/store/effect_table.h"

namespace vorn_core_test::store {

namespace st = vorn_core::store;
using vorn_core::take::FieldValue;
using vorn_core::take::HostReference;

using vorn_test::store::describe;

// Values hold references by id, so several holders can share one object and see the same changes.
// The host never collects by itself; its owner calls collect after each request.
class NativeObjects : public st::Host {
 public:
  // Members stay in insertion order, which is the order OwnKeys reports. An array is an object
  // with its indexes as text keys plus a length member.
  struct Object {
    std::vector<std::pair<std::string, FieldValue>> members;
    bool array = false;
    std::size_t cursor = 0;  // where the last lookup ended: walks in member order stay linear

    // Searches in a circle from the cursor. With members a, b, c, finding a sets the cursor to 1,
    // so b is hit at the first try. The cursor may equal the size and is wrapped by the remainder;
    // with no members the loop never runs, so there is no division by zero. The pointer holds
    // until a member is added.
    FieldValue* find(const std::string& key) {
      const std::size_t n = members.size();
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = (cursor + i) % n;
        if (members[at].first == key) {
          cursor = at + 1;
          return &members[at].second;
        }
      }
      return nullptr;
    }
    // An existing key keeps its place and a new one goes to the end. Adding may move the members,
    // so earlier pointers from find are then stale.
    void put(const std::string& key, const FieldValue& value) {
      if (FieldValue* m = find(key))
        *m = value;
      else
        members.emplace_back(key, value);
    }
  };
  // The paths are a reference to an array in the arena, which is why collect has to follow them.
  struct Subscription {
    FieldValue paths;
    double seen = 0;
  };

  // A map keeps its entries in place when others are added, so pointers from live stay valid
  // across make. They end when collect erases the object.
  std::map<std::uint32_t, Object> arena;
  // 0 is the settings, 1 the session and 2 the state object that refers to both.
  FieldValue roots[3];
  std::map<std::uint32_t, Subscription> subscriptions;
  // Counts the queued deliveries that flush_notifications has still to run.
  std::uint64_t pending = 0;
  std::vector<FieldValue> snapshots;
  std::vector<std::string> log;
  bool logging = true;

  // Ids count up from 1 and are not handed out again after collection, so an old reference cannot
  // come to mean a newer object.
  FieldValue make(std::vector<std::pair<std::string, FieldValue>> members, bool array = false) {
    const std::uint32_t id = ++last_;
    arena[id] = Object{std::move(members), array, 0};
    return FieldValue(HostReference{id, true});
  }
  // Gives null both for a plain value and for a reference whose object has been collected.
  Object* live(const FieldValue& v) {
    const auto* r = v.as_reference();
    if (!r) return nullptr;
    auto it = arena.find(r->id);
    return it == arena.end() ? nullptr : &it->second;
  }
  // A missing member and a value that is no object both give the default value. Has tells a
  // missing member from one that holds that value.
  FieldValue member(const FieldValue& v, const std::string& key) {
    if (Object* o = live(v))
      if (FieldValue* m = o->find(key)) return *m;
    return FieldValue();
  }
  // The state object holds copies of the two references, so it must be rebuilt whenever either
  // root is replaced. A new object is made each time, leaving the old state as it was for its
  // holders.
  void rebuild_state() { roots[2] = make({{"settings", roots[0]}, {"session", roots[1]}}); }

  st::Reply effect(st::Effect e) override {
    using namespace st::effect;
    // Logged before it is answered, so effects that end in Thrown are in the log too.
    if (logging) log.push_back(describe(e));
    if (auto* x = std::get_if<Root>(&e)) return st::reply::Value{roots[x->root % 3]};
    if (auto* x = std::get_if<OwnKeys>(&e)) {
      std::vector<std::string> keys;
      // An array leaves out its length, as JavaScript's own key listing does.
      if (Object* o = live(x->value))
        for (auto& [k, m] : o->members)
          if (!(o->array && k == "length")) keys.push_back(k);
      return st::reply::Keys{std::move(keys)};
    }
    if (auto* x = std::get_if<Get>(&e)) return st::reply::Value{member(x->value, x->key)};
    if (auto* x = std::get_if<Has>(&e)) return st::reply::Bool{has(x->value, x->key)};
    if (auto* x = std::get_if<IsObject>(&e)) return st::reply::Bool{live(x->value) != nullptr};
    if (auto* x = std::get_if<IsArray>(&e)) {
      Object* o = live(x->value);
      return st::reply::Bool{o && o->array};
    }
    if (auto* x = std::get_if<Assign>(&e)) {
      assign(x->target, x->source);
      return st::reply::Unit{};
    }
    if (auto* x = std::get_if<MergeSession>(&e)) {
      // Copies the session into a new object and lays the patch over it: {a: 1, b: 2} with {b: 3}
      // becomes {a: 1, b: 3}. The old object is untouched, so whoever holds it can compare before
      // and after.
      FieldValue merged = make(live(roots[1]) ? live(roots[1])->members : std::vector<std::pair<std::string, FieldValue>>{});
      assign(merged, x->patch);
      roots[1] = merged;
      rebuild_state();
      return st::reply::Unit{};
    }
    if (auto* x = std::get_if<SetSettings>(&e)) {
      // The settings are replaced whole, unlike the session, which is merged.
      roots[0] = x->value;
      rebuild_state();
      return st::reply::Unit{};
    }
    if (std::holds_alternative<Queue>(e)) {
      ++pending;
      return st::reply::Unit{};
    }
    if (auto* x = std::get_if<AddKeysSubscription>(&e)) {
      // Stores the path list as a host array of one entry, "session", matching the reply. Using an
      // id again starts its record afresh with seen at 0.
      FieldValue paths = make({{"0", FieldValue::text("session")}, {"length", FieldValue(1.0)}}, true);
      subscriptions[x->id] = Subscription{paths, 0};
      return st::reply::Keys{{"session"}};
    }
    if (auto* x = std::get_if<SetSeen>(&e)) {
      // An unknown id is ignored here, while Seen and SubscriptionKeys go through record and stop
      // on one.
      if (auto it = subscriptions.find(x->id); it != subscriptions.end()) it->second.seen = x->revision;
      return st::reply::Unit{};
    }
    if (auto* x = std::get_if<RemoveSubscription>(&e)) {
      subscriptions.erase(x->id);
      return st::reply::Unit{};
    }
    if (std::holds_alternative<Visit>(e)) return st::reply::Unit{};
    // AddKeysSubscription is the one effect that makes records, so the kind is the same for all of
    // them.
    if (std::holds_alternative<SubscriptionKind>(e)) return st::reply::Value{FieldValue::text("keys")};
    if (auto* x = std::get_if<Seen>(&e)) return st::reply::Value{FieldValue(record(x->id).seen)};
    if (auto* x = std::get_if<SubscriptionKeys>(&e)) return st::reply::Value{record(x->id).paths};
    if (auto* x = std::get_if<Length>(&e)) return st::reply::Value{member(x->value, "length")};
    // Array members are keyed by text, so index 2 is looked up as "2".
    if (auto* x = std::get_if<HasIndex>(&e)) return st::reply::Bool{has(x->value, std::to_string(x->index))};
    if (auto* x = std::get_if<GetIndex>(&e)) return st::reply::Value{member(x->value, std::to_string(x->index))};
    if (std::holds_alternative<Notify>(e)) {
      // Copies the session's top-level members by value, so later updates leave the snapshot as it
      // was. Members that are objects remain references. A session that is no live object still
      // adds an empty snapshot.
      FieldValue::Object copy;
      if (Object* o = live(roots[1]))
        for (auto& [k, m] : o->members) copy.push_back({k, m});
      snapshots.emplace_back(std::move(copy));
      return st::reply::Unit{};
    }
    if (auto* x = std::get_if<Report>(&e)) return st::reply::Thrown{x->value};
    // Whatever was not answered above ends here. The selector reason is the default, and the
    // checks below replace it for the effects that have their own.
    const char* reason = "selector subscriptions are not exposed by this host";
    if (std::holds_alternative<Fingerprint>(e)) reason = "settings fingerprints are not subscribed by this host";
    if (std::holds_alternative<Persist>(e)) reason = "persistence is not part of this native session host";
    if (std::holds_alternative<PathStartsWith>(e) || std::holds_alternative<PathText>(e))
      reason = "native paths are typed strings";
    return st::reply::Thrown{FieldValue::text(std::string("Unsupported native session host effect: ") + reason)};
  }

  // Keeps what the roots, `outcome` and the subscriptions' path lists reach.
  void collect(const FieldValue* outcome) {
    // Marks everything reachable, then sweeps. The work list points into the arena, which holds
    // because nothing is erased until the walk is over.
    std::set<std::uint32_t> seen;
    // Reserved up front: g++ 12 at -O3 misreads the first growth as an overflow.
    std::vector<const FieldValue*> work;
    work.reserve(64);
    for (auto& r : roots) work.push_back(&r);
    if (outcome) work.push_back(outcome);
    for (auto& [id, s] : subscriptions) work.push_back(&s.paths);
    while (!work.empty()) {
      const FieldValue* v = work.back();
      work.pop_back();
      if (const auto* r = v->as_reference()) {
        // An id seen before is skipped, which ends cycles and avoids walking shared objects twice.
        if (!seen.insert(r->id).second) continue;
        if (auto it = arena.find(r->id); it != arena.end())
          for (auto& [k, m] : it->second.members) work.push_back(&m);
      } else if (const auto* l = v->as_list()) {
        for (auto& m : *l) work.push_back(&m);
      } else if (const auto* o = v->as_object()) {
        for (auto& m : *o) work.push_back(&m.value);
      }
    }
    std::erase_if(arena, [&](const auto& entry) { return !seen.contains(entry.first); });
  }

 private:
  // The store asks only about records it created.
  Subscription& record(std::uint32_t id) {
    auto it = subscriptions.find(id);
    VORN_INVARIANT(it != subscriptions.end(), "the store asked about a subscription the host never made");
    return it->second;
  }
  bool has(const FieldValue& v, const std::string& key) {
    Object* o = live(v);
    return o && o->find(key);
  }
  void assign(const FieldValue& target, const FieldValue& source) {
    Object* s = live(source);
    Object* t = live(target);
    // If either side is no live object, nothing happens and no error is raised.
    if (!s || !t) return;
    if (s == t) return;
    for (auto& [k, m] : s->members) t->put(k, m);
  }
  std::uint32_t last_ = 0;
};

// The session-side owner of the store and its host.
class NativeSessionStore {
 public:
  using Members = std::vector<std::pair<std::string, FieldValue>>;

  // The roots must exist before the state that refers to them, and the state before the first
  // request. The subscription is made here so that later session updates have a listener. On
  // failure the caller gets the error text and no store.
  static std::expected<NativeSessionStore, std::string> make(Members session) {
    NativeSessionStore s;
    s.host.roots[0] = s.host.make({});
    s.host.roots[1] = s.host.make(std::move(session));
    s.host.rebuild_state();
    auto r = st::run(s.store, st::request::SubscribeKeys{}, s.host);
    if (!r) return std::unexpected(st::text_form(r.error()));
    s.host.collect(nullptr);
    return s;
  }

  // Runs one request and then collects, also when the request failed. An object in the returned
  // outcome survives this collection but not necessarily the next one, so read it before calling
  // again.
  std::expected<st::Outcome, std::string> execute(st::StoreRequest request) {
    if (disposed_) return std::unexpected(std::string("Native session store has been disposed"));
    auto r = st::run(store, std::move(request), host);
    // Points into r, so r must not be moved from until collect is done.
    const FieldValue* kept = nullptr;
    if (r)
      if (auto* v = std::get_if<st::outcome::Value>(&*r)) kept = &v->value;
    host.collect(kept);
    if (!r) return std::unexpected("Native application store: " + st::text_form(r.error()));
    return std::move(*r);
  }

  std::expected<void, std::string> update(Members patch) {
    // Nothing refers to the new object yet. It lasts because collection comes after the request,
    // by which time the merge has copied its members.
    FieldValue object = host.make(std::move(patch));
    auto r = execute(st::request::SetSession{object});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // Runs the deliveries in turn, including ones queued while it is running, and hands over the
  // snapshots taken. After a failure the snapshots so far stay in the host for the next successful
  // call. A disposed store gives an empty list, not an error.
  std::expected<std::vector<FieldValue>, std::string> flush_notifications() {
    if (disposed_) return std::vector<FieldValue>{};
    while (host.pending > 0) {
      // Counted down before the run, so a delivery that fails is not tried again.
      --host.pending;
      auto r = execute(st::request::Deliver{});
      if (!r) return std::unexpected(r.error());
    }
    return std::exchange(host.snapshots, {});
  }

  // Calling it twice is harmless. Afterwards the roots still hold their ids, but with the arena
  // empty live finds nothing for them. The log is kept for inspection.
  void dispose() {
    if (disposed_) return;
    disposed_ = true;
    store.dispose();
    host.pending = 0;
    host.snapshots.clear();
    host.subscriptions.clear();
    host.arena.clear();
  }

  // The host is handed to the store on every run and not kept here as a pointer, so this owner can
  // be moved out of make.
  st::Store store;
  NativeObjects host;

 private:
  bool disposed_ = false;
};

}  // namespace vorn_core_test::store
