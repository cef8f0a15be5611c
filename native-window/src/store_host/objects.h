// The session store's host on the control thread: the store keeps the
// session as a tree of objects it does not own, and asks this host for every
// read and change as one effect at a time. The objects live in an arena of
// numbered records shaped like script objects and arrays; ids rise for the
// life of the session and are never reused, and what the roots and the
// subscriptions' path lists no longer reach is collected after each command.
//
// Control thread only; nothing here is shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/store/store.h"

namespace vorn_native_window::store_host {

namespace st = vorn_core::store;
using vorn_core::take::FieldValue;
using Entries = std::vector<std::pair<std::string, FieldValue>>;

// An array stands for a list: keys "0", "1", … and "length".
struct Object {
  Entries entries;
  bool array = false;
};

class Arena {
 public:
  // A reference to the new object.
  FieldValue allocate(Entries entries, bool array = false);
  Object* live(const FieldValue& value);
  const Object* live(const FieldValue& value) const;
  std::map<std::uint32_t, Object>& objects() noexcept { return objects_; }
  const std::map<std::uint32_t, Object>& objects() const noexcept { return objects_; }
  std::uint32_t last_id() const noexcept { return last_id_; }
  void set_last_id_for_test(std::uint32_t id) noexcept { last_id_ = id; }

 private:
  std::map<std::uint32_t, Object> objects_;
  std::uint32_t last_id_ = 0;
};

struct Subscription {
  FieldValue paths;
  double mark = 0.0;
};

// What the session object says, as other threads read it.
struct SessionSnapshot {
  std::optional<double> bpm;
  std::string note_name;
  std::string key;
  std::string sound;
  std::string record_status;
  bool input_ready = false;
  bool loading = false;
  bool played = false;
  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

class NativeObjects final : public st::Host {
 public:
  // The readout, recording, MIDI, settings, session and whole-state objects,
  // ids 1 to 6.
  NativeObjects();

  st::Reply effect(st::Effect effect) override;
  SessionSnapshot snapshot() const;
  // A new whole-state object over the settings and session roots.
  void refresh_state();
  // Drops every object the roots and the subscriptions' paths do not reach.
  void collect();

  FieldValue get(const FieldValue& target, std::string_view key) const;
  bool has(const FieldValue& target, std::string_view key) const;
  void assign(const FieldValue& target, const FieldValue& source);

  std::uint64_t queued = 0;
  std::vector<SessionSnapshot> pending;
  FieldValue settings_root;
  FieldValue session_root;
  FieldValue state_root;
  Arena arena;
  std::map<std::uint32_t, Subscription> subscriptions;

 private:
  Subscription& subscription(std::uint32_t id);
};

}  // namespace vorn_native_window::store_host
