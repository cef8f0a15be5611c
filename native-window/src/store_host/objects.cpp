/*
 * Answers the store's effects against an arena of keyed records, with the settings, session and
 * whole-state roots as the ways in. A session merge or a settings change puts a new reference in
 * its root and then rebuilds the state object, which holds copies of both root references. Reads
 * go through `get` and `has`, which treat a dead or non-object target as having no keys.
 * Notifications are only counted when queued; when one is delivered, the session is copied into a
 * plain snapshot that no longer depends on the arena. Objects out of reach stay until `collect`
 * runs, so a new object must be linked in before then.
 */
#include "native-window/src/store_host/objects.h"

#include <limits>
#include <set>
#include <type_traits>

#include "base/src/invariant.h"
#include "base/src/unicode.h"

namespace vorn_native_window::store_host {

namespace {

using vorn_core::take::HostReference;

constexpr const char* selectors = "selector subscriptions are not exposed by this host";

// The refusal travels back to the store as a thrown value, so an unsupported effect fails that
// command without stopping the host.
st::Reply refused(std::string_view reason) {
  return st::reply::Thrown{FieldValue::text(std::string("Unsupported native session host effect: ") +
                                            std::string(reason))};
}

// Text is held as UTF-16. A missing key or a value of another kind reads as an empty string, so
// `snapshot` needs no error path.
std::string text_of(const FieldValue& value) {
  const auto* text = value.as_text();
  return text ? vorn_base::unicode::from_utf16(*text) : std::string();
}

// Only a stored boolean true counts: there is no script-like truthiness, so the number 1 or the
// text "true" reads as false.
bool flag_of(const FieldValue& value) {
  const auto* b = std::get_if<bool>(&value.kind());
  return b && *b;
}

}  // namespace

// The new object belongs to no root yet. The caller must store the returned reference somewhere
// reachable before the next `collect`, or the object is dropped.
FieldValue Arena::allocate(Entries entries, bool array) {
  // Checked before the increment, so 4294967295 can still be handed out and the next call fails.
  // Wrapping round would let an old reference name a new object.
  VORN_INVARIANT(last_id_ != std::numeric_limits<std::uint32_t>::max(), "native store object IDs exhausted");
  const std::uint32_t id = ++last_id_;
  objects_.emplace(id, Object{std::move(entries), array});
  return FieldValue(HostReference{id, true});
}

// Null for a value that is not a reference and for an id already collected. The pointer goes into
// a map node, so it survives further allocations but not the removal of that object.
Object* Arena::live(const FieldValue& value) {
  const auto* r = value.as_reference();
  if (!r) return nullptr;
  const auto it = objects_.find(r->id);
  return it == objects_.end() ? nullptr : &it->second;
}

const Object* Arena::live(const FieldValue& value) const {
  const auto* r = value.as_reference();
  if (!r) return nullptr;
  const auto it = objects_.find(r->id);
  return it == objects_.end() ? nullptr : &it->second;
}

// The allocation order fixes the ids: readout 1, recording 2, MIDI 3, settings 4, session 5. The
// nested objects come first because the session's entries hold their references.
NativeObjects::NativeObjects() {
  const FieldValue empty = FieldValue::text("");
  const FieldValue null = FieldValue::null();
  const FieldValue readout = arena.allocate({{"note", empty}, {"bpm", null}, {"key", empty}, {"sound", empty}});
  const FieldValue recording = arena.allocate({{"state", FieldValue::text("idle")}, {"mode", null}});
  const FieldValue midi = arena.allocate({{"status", empty}, {"device", null}});
  settings_root = arena.allocate({});
  session_root = arena.allocate({{"scene", null},
                                 {"look", null},
                                 {"readout", readout},
                                 {"mute", FieldValue(false)},
                                 {"metronomeOn", FieldValue(false)},
                                 {"recording", recording},
                                 {"midi", midi},
                                 {"panel", null},
                                 {"inputReady", FieldValue(false)},
                                 {"loading", FieldValue(false)},
                                 {"played", FieldValue(false)},
                                 {"recordStatus", empty}});
  // Must come after both roots are set, since the state object copies their references; it takes
  // id 6.
  refresh_state();
}

// A dead target, a missing key and a stored default value all give the same result here; `has`
// tells them apart.
FieldValue NativeObjects::get(const FieldValue& target, std::string_view key) const {
  if (const Object* o = arena.live(target)) {
    for (const auto& [k, v] : o->entries) {
      if (k == key) return v;
    }
  }
  return FieldValue();
}

// Looks at the key alone, so "look" is present from the start although its value is null.
bool NativeObjects::has(const FieldValue& target, std::string_view key) const {
  const Object* o = arena.live(target);
  if (!o) return false;
  for (const auto& entry : o->entries) {
    if (entry.first == key) return true;
  }
  return false;
}

// A shallow merge: nested objects are replaced by reference, not merged. Assigning {bpm: 120, x:
// 1} to {note: "", bpm: null} gives {note: "", bpm: 120, x: 1}. A source that is not live changes
// nothing, but the target must be live in any case.
void NativeObjects::assign(const FieldValue& target, const FieldValue& source) {
  Entries copied;
  // Working on a copy lets the loop move keys and values out without emptying the source, and
  // keeps it valid when source and target are the same object.
  if (const Object* s = arena.live(source)) copied = s->entries;
  VORN_INVARIANT(target.as_reference() != nullptr, "native store assignment target");
  Object* t = arena.live(target);
  VORN_INVARIANT(t != nullptr, "native store target exists");
  for (auto& [key, value] : copied) {
    bool replaced = false;
    for (auto& entry : t->entries) {
      if (entry.first == key) {
        entry.second = value;
        replaced = true;
        break;
      }
    }
    // New keys go to the end and replaced ones keep their place, so the order `OwnKeys` reports
    // stays stable.
    if (!replaced) t->entries.emplace_back(std::move(key), std::move(value));
  }
}

// Needed after every change of a root: the old state object still refers to the old root. The new
// id also lets a comparison of references see the change.
void NativeObjects::refresh_state() {
  state_root = arena.allocate({{"settings", settings_root}, {"session", session_root}});
}

// For reads that need an existing subscription; an unknown id breaks the invariant instead of
// giving a default.
Subscription& NativeObjects::subscription(std::uint32_t id) {
  const auto it = subscriptions.find(id);
  VORN_INVARIANT(it != subscriptions.end(), "no entry found for key");
  return it->second;
}

SessionSnapshot NativeObjects::snapshot() const {
  SessionSnapshot s;
  const FieldValue readout = get(session_root, "readout");
  const FieldValue bpm = get(readout, "bpm");
  // A null tempo leaves the optional empty, which keeps "no tempo" distinct from 0.
  if (const auto* number = bpm.as_number()) s.bpm = *number;
  s.note_name = text_of(get(readout, "note"));
  s.key = text_of(get(readout, "key"));
  s.sound = text_of(get(readout, "sound"));
  s.input_ready = flag_of(get(session_root, "inputReady"));
  s.loading = flag_of(get(session_root, "loading"));
  s.played = flag_of(get(session_root, "played"));
  s.record_status = text_of(get(session_root, "recordStatus"));
  return s;
}

// Mark and sweep with an explicit stack. The raw pointers stay valid because nothing is allocated
// or erased until marking ends. A reference held only in a local variable does not keep its object
// alive.
void NativeObjects::collect() {
  std::vector<const FieldValue*> work{&settings_root, &session_root, &state_root};
  // No root refers to the path lists, so they have to be starting points themselves.
  for (const auto& [id, s] : subscriptions) work.push_back(&s.paths);
  std::set<std::uint32_t> seen;
  while (!work.empty()) {
    const FieldValue* v = work.back();
    work.pop_back();
    if (const auto* r = v->as_reference()) {
      // Visits an object once even when it is shared or part of a cycle; settings and session, for
      // instance, are reached both directly and through the state.
      if (!seen.insert(r->id).second) continue;
      if (const auto it = arena.objects().find(r->id); it != arena.objects().end()) {
        for (const auto& entry : it->second.entries) work.push_back(&entry.second);
      }
    } else if (const auto* list = v->as_list()) {
      // Inline lists and objects have no id of their own but may carry references, so their
      // contents are followed too.
      for (const auto& item : *list) work.push_back(&item);
    } else if (const auto* object = v->as_object()) {
      for (const auto& member : *object) work.push_back(&member.value);
    }
  }
  // Ids are not given back. With a patch of flags at id 7, a merge makes session 8 and state 9;
  // this then drops 5, 6 and 7, while 1 to 3 live on through the references copied into 8.
  std::erase_if(arena.objects(), [&](const auto& entry) { return !seen.contains(entry.first); });
}

st::Reply NativeObjects::effect(st::Effect effect) {
  namespace e = st::effect;
  return std::visit(
      [&](auto& x) -> st::Reply {
        using E = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<E, e::Root>) {
          // 0 is settings, 1 is session, and any other number gives the whole state.
          return st::reply::Value{x.root == 0 ? settings_root : x.root == 1 ? session_root : state_root};
        } else if constexpr (std::is_same_v<E, e::OwnKeys>) {
          std::vector<std::string> keys;
          if (const Object* o = arena.live(x.value)) {
            for (const auto& entry : o->entries) {
              // As with script arrays, "length" is not listed among an array's keys; on a plain
              // object it is an ordinary key.
              if (!(o->array && entry.first == "length")) keys.push_back(entry.first);
            }
          }
          return st::reply::Keys{std::move(keys)};
        } else if constexpr (std::is_same_v<E, e::Get>) {
          return st::reply::Value{get(x.value, x.key)};
        } else if constexpr (std::is_same_v<E, e::Has>) {
          return st::reply::Bool{has(x.value, x.key)};
        } else if constexpr (std::is_same_v<E, e::IsObject>) {
          // True for arrays as well, and false for an object value held inline, since only live
          // arena references count.
          return st::reply::Bool{arena.live(x.value) != nullptr};
        } else if constexpr (std::is_same_v<E, e::IsArray>) {
          const Object* o = arena.live(x.value);
          return st::reply::Bool{o && o->array};
        } else if constexpr (std::is_same_v<E, e::Fingerprint>) {
          return refused("settings fingerprints are not subscribed by this host");
        } else if constexpr (std::is_same_v<E, e::Assign>) {
          assign(x.target, x.source);
          return st::reply::Unit{};
        } else if constexpr (std::is_same_v<E, e::MergeSession>) {
          // Merges into a fresh object, so a holder of the old session reference still sees the
          // old values. Even an empty patch yields a new session id.
          Entries entries;
          if (const Object* o = arena.live(session_root)) entries = o->entries;
          const FieldValue merged = arena.allocate(std::move(entries));
          assign(merged, x.patch);
          session_root = merged;
          refresh_state();
          return st::reply::Unit{};
        } else if constexpr (std::is_same_v<E, e::SetSettings>) {
          settings_root = x.value;
          refresh_state();
          return st::reply::Unit{};
        } else if constexpr (std::is_same_v<E, e::Persist>) {
          return refused("persistence is not part of this native session host");
        } else if constexpr (std::is_same_v<E, e::Queue>) {
          // Nothing is delivered here; `flush_notifications` works this count off later.
          ++queued;
          return st::reply::Unit{};
        } else if constexpr (std::is_same_v<E, e::AddKeysSubscription>) {
          const FieldValue paths = arena.allocate({{"0", FieldValue::text("session")}, {"length", FieldValue(1.0)}}, true);
          // Adding an id again replaces its path list and resets its mark to 0; the old list is
          // then left for `collect`.
          subscriptions.insert_or_assign(x.id, Subscription{paths, 0.0});
          return st::reply::Keys{{"session"}};
        } else if constexpr (std::is_same_v<E, e::SetSeen>) {
          // An id no longer subscribed is ignored here, whereas `Seen` requires it to exist.
          if (const auto it = subscriptions.find(x.id); it != subscriptions.end()) it->second.mark = x.revision;
          return st::reply::Unit{};
        } else if constexpr (std::is_same_v<E, e::RemoveSubscription>) {
          subscriptions.erase(x.id);
          return st::reply::Unit{};
        } else if constexpr (std::is_same_v<E, e::Visit>) {
          return st::reply::Unit{};
        } else if constexpr (std::is_same_v<E, e::SubscriptionKind>) {
          // Fixed without looking the id up, because selector subscriptions are refused and key
          // subscriptions are the only kind stored.
          return st::reply::Value{FieldValue::text("keys")};
        } else if constexpr (std::is_same_v<E, e::Seen>) {
          return st::reply::Value{FieldValue(subscription(x.id).mark)};
        } else if constexpr (std::is_same_v<E, e::SubscriptionKeys>) {
          return st::reply::Value{subscription(x.id).paths};
        } else if constexpr (std::is_same_v<E, e::Length>) {
          return st::reply::Value{get(x.value, "length")};
        } else if constexpr (std::is_same_v<E, e::HasIndex>) {
          // Array elements are ordinary entries under decimal text keys, so index 0 looks up "0".
          return st::reply::Bool{has(x.value, std::to_string(x.index))};
        } else if constexpr (std::is_same_v<E, e::GetIndex>) {
          return st::reply::Value{get(x.value, std::to_string(x.index))};
        } else if constexpr (std::is_same_v<E, e::PathStartsWith> || std::is_same_v<E, e::PathText>) {
          return refused("native paths are typed strings");
        } else if constexpr (std::is_same_v<E, e::Notify>) {
          // Taken at delivery, not when queued, so two deliveries with no change between them add
          // two equal snapshots.
          pending.push_back(snapshot());
          return st::reply::Unit{};
        } else if constexpr (std::is_same_v<E, e::Report>) {
          return st::reply::Thrown{std::move(x.value)};
        } else {
          // An effect type without a branch of its own stops the build here instead of being
          // refused at run time as a selector.
          static_assert(std::is_same_v<E, e::AddSelectorSubscription> || std::is_same_v<E, e::SelectorValue> ||
                        std::is_same_v<E, e::SelectorLast> || std::is_same_v<E, e::SelectorSame> ||
                        std::is_same_v<E, e::SelectorKeep> || std::is_same_v<E, e::SelectorNotify>);
          return refused(selectors);
        }
      },
      effect);
}

}  // namespace vorn_native_window::store_host
