// The host's state revision and what each of its last 64 revisions changed,
// with the latest record of every kind: one log shared by every page that
// polls, answering each with the full state or only what changed after the
// revision that page last applied.
//
// Not thread-safe: the state delivery calls it under the one lock that also
// orders its polls. Recording allocates; a reply copies the records it carries.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "desktop-protocol/src/state/state_change.h"

namespace vorn_desktop_protocol {

class StateLog {
 public:
  static constexpr std::size_t remembered = 64;

  // Stores each change whose record differs from the one last stored for its
  // kind (the latest of a kind given twice counts) and raises the revision
  // once when any did. Returns whether it rose.
  bool record(std::span<const StateChange> changes);

  // The reply to a poll after revision `after` (0 when the page has none).
  StateDelta reply(std::uint64_t after) const;

  std::uint64_t revision() const noexcept { return revision_; }

 private:
  struct Latest {
    vorn_base::json::Value value;
    std::string text;  // compact, to tell a changed record from the same one
  };
  struct Entry {
    std::uint64_t revision = 0;
    std::bitset<state_kind_count> kinds;
  };
  StateDelta changes_of(std::uint64_t after, const std::bitset<state_kind_count>& kinds, bool full) const;

  std::uint64_t revision_ = 0;
  std::deque<Entry> history_;  // oldest first, at most `remembered`
  std::array<std::optional<Latest>, state_kind_count> latest_;
};

}  // namespace vorn_desktop_protocol
