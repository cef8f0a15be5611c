// The keyed table of held keys in first-press order. Each new key gets a
// ticket from a counter that only grows, so tickets rise along the table and
// name an entry for its whole life. Keys compare equal when they are equal or
// both NaN, and negative zero is kept as zero. Two instances exist: pitches
// with note-bus lights (the bus reserves room up front, and pressing, replacing
// and releasing then never allocate) and dynamic values for the MIDI input.
//
// Single-threaded; a plain list scanned from the front (it holds only the keys
// that are down at once).
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/store/wire.h"
#include "core/src/take/field_value.h"

namespace vorn_core::held_notes {

using Ticket = std::uint64_t;

// A press that needs a new ticket while the counter is at 2^64 - 1.
struct Exhausted {
  friend bool operator==(Exhausted, Exhausted) = default;
};

// How keys of one type compare and are stored.
template <class K>
struct KeyRules;

template <>
struct KeyRules<double> {
  static bool same(double a, double b) noexcept { return a == b || (a != a && b != b); }
  static double stored(double k) noexcept { return k == 0.0 ? 0.0 : k; }
};

template <>
struct KeyRules<take::FieldValue> {
  static bool same(const take::FieldValue& a, const take::FieldValue& b) {
    if (store::strict_equal(a, b)) return true;
    const double* x = a.as_number();
    const double* y = b.as_number();
    return x && y && *x != *x && *y != *y;
  }
  static take::FieldValue stored(take::FieldValue k) {
    if (const double* x = k.as_number(); x && *x == 0.0) return take::FieldValue(0.0);
    return k;
  }
};

template <class K, class V>
class HeldNotes {
 public:
  struct Entry {
    K key;
    V value;
    Ticket ticket = 0;
  };

  struct PressKey {
    K key;
    V value;
  };
  struct ReleaseKey {
    K key;
  };
  struct ClearAll {};
  using Change = std::variant<PressKey, ReleaseKey, ClearAll>;

  struct Pressed {
    Ticket ticket = 0;
  };
  struct Replaced {
    V value;
    Ticket ticket = 0;
  };
  struct Released {
    V value;
  };
  struct Missing {};
  struct Cleared {
    std::vector<V> values;
  };
  using Outcome = std::variant<Pressed, Replaced, Released, Missing, Cleared>;

  // What `press` gives: the entry's ticket and the value it replaced, if any.
  struct Press {
    Ticket ticket = 0;
    std::optional<V> replaced;
  };

  HeldNotes() = default;
  // A table whose counter already stands at `last` (tests reach the top).
  static HeldNotes after_ticket(Ticket last) {
    HeldNotes t;
    t.counter_ = last;
    return t;
  }

  void reserve(std::size_t n) { entries_.reserve(n); }

  std::expected<Outcome, Exhausted> apply(Change change) {
    if (auto* p = std::get_if<PressKey>(&change)) {
      auto r = press(std::move(p->key), std::move(p->value));
      if (!r) return std::unexpected(r.error());
      if (r->replaced) return Outcome{Replaced{std::move(*r->replaced), r->ticket}};
      return Outcome{Pressed{r->ticket}};
    }
    if (auto* r = std::get_if<ReleaseKey>(&change)) {
      auto v = release(r->key);
      if (!v) return Outcome{Missing{}};
      return Outcome{Released{std::move(*v)}};
    }
    return Outcome{Cleared{clear()}};
  }

  std::expected<Press, Exhausted> press(K key, V value) {
    key = KeyRules<K>::stored(std::move(key));
    for (auto& e : entries_) {
      if (KeyRules<K>::same(e.key, key)) {
        V old = std::exchange(e.value, std::move(value));
        return Press{e.ticket, std::move(old)};
      }
    }
    if (counter_ == std::numeric_limits<Ticket>::max()) return std::unexpected(Exhausted{});
    ++counter_;
    entries_.push_back(Entry{std::move(key), std::move(value), counter_});
    return Press{counter_, std::nullopt};
  }

  // `apply` of the change, keeping only a released value.
  std::optional<V> released(Change change) {
    auto r = apply(std::move(change));
    if (!r) return std::nullopt;
    if (auto* v = std::get_if<Released>(&*r)) return std::move(v->value);
    return std::nullopt;
  }

  // The removed value of the same key, or nothing.
  std::optional<V> release(const K& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (KeyRules<K>::same(it->key, key)) {
        V v = std::move(it->value);
        entries_.erase(it);
        return v;
      }
    }
    return std::nullopt;
  }

  std::vector<V> clear() {
    std::vector<V> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(std::move(e.value));
    entries_.clear();
    return out;
  }

  V* get(const K& key) noexcept {
    for (auto& e : entries_)
      if (KeyRules<K>::same(e.key, key)) return &e.value;
    return nullptr;
  }
  const V* get(const K& key) const noexcept { return const_cast<HeldNotes*>(this)->get(key); }

  std::vector<V> values() const {
    std::vector<V> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.value);
    return out;
  }

  std::span<const Entry> entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  Ticket counter() const noexcept { return counter_; }

 private:
  std::vector<Entry> entries_;
  Ticket counter_ = 0;
};

}  // namespace vorn_core::held_notes
