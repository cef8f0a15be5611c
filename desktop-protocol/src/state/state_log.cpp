/*
 * Keeps the latest record of each state kind and answers polls with the whole state or just the
 * kinds that changed. record() dumps each incoming value to text, replaces the slots whose text
 * differs and adds one history entry for the batch. reply() unites the entries after the page's
 * revision, and changes_of() copies the matching slots in name order. The two tables and latest_
 * are indexed by the StateKind value, so the tables must follow its declaration order.
 */
#include "desktop-protocol/src/state/state_log.h"

#include <algorithm>
#include <limits>

#include "base/src/invariant.h"

namespace vorn_desktop_protocol {
namespace json = vorn_base::json;
using namespace std::string_view_literals;

namespace {

constexpr std::array<std::string_view, state_kind_count> names{"health"sv,
                                                               "configuration"sv,
                                                               "music"sv,
                                                               "midi"sv,
                                                               "output"sv,
                                                               "click"sv,
                                                               "loop"sv,
                                                               "transport"sv,
                                                               "storage"sv,
                                                               "audioTracks"sv,
                                                               "soundFields"sv,
                                                               "library"sv,
                                                               "instrumentCapture"sv,
                                                               "songs"sv,
                                                               "drums"sv,
                                                               "drumKits"sv,
                                                               "drumSamples"sv,
                                                               "racks"sv};

// Read by position: entry 4, Output, is the first kind that may be null.
constexpr std::array<bool, state_kind_count> nullable{false, false, false, false, true,  false, true,  true, false,
                                                      true,  true,  true,  false, false, true,  false, true, true};

constexpr std::size_t index(StateKind kind) noexcept { return static_cast<std::size_t>(kind); }

}  // namespace

std::string_view name(StateKind kind) noexcept { return names[index(kind)]; }
bool may_be_null(StateKind kind) noexcept { return nullable[index(kind)]; }

const std::array<StateKind, state_kind_count>& kinds_by_name() noexcept {
  static const std::array<StateKind, state_kind_count> order = [] {
    std::array<StateKind, state_kind_count> out{};
    for (std::size_t i = 0; i < state_kind_count; ++i) out[i] = static_cast<StateKind>(i);
    // Capitals sort before small letters in byte order, so "drumKits" and "drumSamples" both come
    // before "drums".
    std::sort(out.begin(), out.end(), [](StateKind a, StateKind b) { return name(a) < name(b); });
    return out;
  }();
  return order;
}

std::optional<StateKind> kind_named(std::string_view text) noexcept {
  for (std::size_t i = 0; i < state_kind_count; ++i) {
    if (names[i] == text) return static_cast<StateKind>(i);
  }
  return std::nullopt;
}

bool StateLog::record(std::span<const StateChange> changes) {
  std::bitset<state_kind_count> changed;
  for (const StateChange& c : changes) {
    VORN_INVARIANT(may_be_null(c.kind) || !json::is_null(c.value), "a state kind that is never empty given as null");
    std::string text = json::dump(c.value);
    std::optional<Latest>& slot = latest_[index(c.kind)];
    if (slot && slot->text == text) continue;
    slot = Latest{c.value, std::move(text)};
    // Each change is compared with the one just stored, so with A stored, a batch of B then A
    // still marks the kind.
    changed.set(index(c.kind));
  }
  if (changed.none()) return false;
  // Wrapping round to 0 would make the log look as if it had recorded nothing.
  VORN_INVARIANT(revision_ != std::numeric_limits<std::uint64_t>::max(), "native state revision exhausted");
  ++revision_;
  history_.push_back(Entry{revision_, changed});
  // A call adds at most one entry, so dropping one is enough to keep the limit.
  if (history_.size() > remembered) history_.pop_front();
  return true;
}

StateDelta StateLog::reply(std::uint64_t after) const {
  const std::uint64_t r = revision_;
  // The page is up to date and gets no changes. Revision 0 is left out, so a poll before the first
  // record gets a full reply.
  if (after == r && r != 0) return changes_of(after, {}, false);
  // The entry for after + 1 must still be held. At revision 100 the history runs from 37 to 100:
  // after = 36 gets a delta, 35 the full state.
  if (after >= 1 && after < r && !history_.empty() && history_.front().revision <= after + 1) {
    std::bitset<state_kind_count> kinds;
    for (const Entry& e : history_) {
      if (e.revision > after) kinds |= e.kinds;
    }
    return changes_of(after, kinds, false);
  }
  // Also reached when after is 0 or greater than the log's own revision.
  return changes_of(after, std::bitset<state_kind_count>{}.set(), true);
}

StateDelta StateLog::changes_of(std::uint64_t after, const std::bitset<state_kind_count>& kinds, bool full) const {
  StateDelta out;
  out.revision = revision_;
  out.base_revision = after;
  out.full = full;
  for (const StateKind k : kinds_by_name()) {
    const std::optional<Latest>& slot = latest_[index(k)];
    // A kind not yet recorded has no slot and is left out, even from a full reply.
    if (kinds.test(index(k)) && slot) out.changes.push_back(StateChange{k, slot->value});
  }
  return out;
}

}  // namespace vorn_desktop_protocol
