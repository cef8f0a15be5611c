// Numbered wall-clock timers, one-shot or repeating, each with a kind the
// host defines. The timers read no clock: every call takes the time now, in
// seconds on the host clock, from the caller. Ids run from 1 and are never
// reused. Single-threaded: the host's control thread owns the value. Starting
// a timer allocates its map entry.
#pragma once

#include <compare>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace vorn_core::timers {

enum class Error : std::uint8_t { InvalidTime, IdsExhausted };

// "Invalid wall timer time or interval.", "Wall timer IDs exhausted.".
const char* text(Error error) noexcept;

// Finite and not below zero (-0 counts as zero).
inline bool acceptable(double t) noexcept { return std::isfinite(t) && t >= 0; }

template <class K>
struct Entry {
  std::optional<double> interval;  // seconds; repeating timers only
  K kind;
  double due = 0;
};

template <class K>
class Timers {
 public:
  Timers() = default;
  // The next id is `last_id` + 1, so the end of the range can be reached.
  explicit Timers(std::uint32_t last_id) noexcept : last_(last_id) {}

  std::expected<std::uint32_t, Error> once(K kind, double now, double delay) {
    if (!acceptable(now) || !acceptable(delay) || !std::isfinite(now + delay)) return std::unexpected(Error::InvalidTime);
    return store(Entry<K>{std::nullopt, kind, now + delay});
  }

  std::expected<std::uint32_t, Error> repeating(K kind, double now, double interval) {
    if (!acceptable(now) || !acceptable(interval) || interval == 0 || !std::isfinite(now + interval) ||
        !(now + interval > now))
      return std::unexpected(Error::InvalidTime);
    return store(Entry<K>{interval, kind, now + interval});
  }

  // Absent ids are ignored.
  void remove(std::uint32_t id) { entries_.erase(id); }

  // The due timer with the earliest due time (the smallest id among equals);
  // a repeating one is re-armed from `now`, not from its old due time.
  std::expected<std::optional<std::pair<std::uint32_t, K>>, Error> pop_due(double now) {
    if (!acceptable(now)) return std::unexpected(Error::InvalidTime);
    auto best = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!(it->second.due <= now)) continue;
      if (best == entries_.end() || std::strong_order(it->second.due, best->second.due) < 0) best = it;
    }
    if (best == entries_.end()) return std::optional<std::pair<std::uint32_t, K>>();
    const std::pair<std::uint32_t, K> due{best->first, best->second.kind};
    if (!best->second.interval) {
      entries_.erase(best);
    } else {
      const double next = now + *best->second.interval;
      if (!std::isfinite(next) || !(next > now)) return std::unexpected(Error::InvalidTime);
      best->second.due = next;
    }
    return std::optional<std::pair<std::uint32_t, K>>(due);
  }

  const std::map<std::uint32_t, Entry<K>>& entries() const noexcept { return entries_; }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::expected<std::uint32_t, Error> store(Entry<K> entry) {
    if (last_ == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Error::IdsExhausted);
    const std::uint32_t id = ++last_;
    entries_.emplace(id, std::move(entry));
    return id;
  }

  std::map<std::uint32_t, Entry<K>> entries_;
  std::uint32_t last_ = 0;
};

}  // namespace vorn_core::timers
