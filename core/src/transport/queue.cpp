/*
 * Keeps sources in due-ordered lists that are addressed by index and counted by references. The
 * list at `current_` holds one reference; `begin_cancel` adds a second and reserves a target list.
 * Repeated `next_cancelled` calls hand out the owned sources and copy the rest to the target, and
 * the last call makes the target current and frees the old list.
 */
#include "core/src/transport/queue.h"

#include <limits>
#include <string>

#include "base/src/invariant.h"
#include "base/src/unicode.h"

namespace vorn_core::transport {

Owner::Owner(std::string_view utf8) {
  for (char16_t u : vorn_base::unicode::to_utf16(utf8)) push(u);
}

void Owner::push(char16_t unit) {
  if (heap_.empty() && length_ < inline_units) {
    inline_[length_++] = unit;
    return;
  }
  // The 23rd unit moves the 22 inline ones to the heap; from then on `units` reads only the heap.
  if (heap_.empty()) {
    heap_.reserve(inline_units);
    heap_.assign(inline_.begin(), inline_.begin() + length_);
  }
  heap_.push_back(unit);
}

bool Owner::owns(const Owner& other) const noexcept {
  const std::u16string_view mine = units();
  const std::u16string_view theirs = other.units();
  if (theirs == mine) return true;
  // "loop" owns "loop:3" but not "loops", and "loop:3" does not own "loop:31". The size test keeps
  // the index in range.
  return theirs.size() > mine.size() && theirs.substr(0, mine.size()) == mine && theirs[mine.size()] == u':';
}

Owner note_owner(const note_bus::Owner& owner) {
  using Kind = note_bus::Owner::Kind;
  switch (owner.kind) {
    case Kind::Player:
      return Owner("player");
    case Kind::Demo:
      return Owner("demo");
    case Kind::Drums:
      return Owner("drums");
    case Kind::Loop:
      break;
  }
  if (!owner.track) return Owner("loop");
  Owner key("loop:");
  for (char c : std::to_string(owner.track->value)) key.push(static_cast<char16_t>(c));
  return key;
}

List TransportQueue::fresh_list() const {
  List list;
  list.entries.reserve(capacity_);
  return list;
}

TransportQueue TransportQueue::with_capacity(std::size_t entries) {
  TransportQueue q{Empty{}};
  q.capacity_ = entries;
  q.lists_.push_back(q.fresh_list());
  q.lists_.push_back(q.fresh_list());
  // The second list keeps zero references, so the first cancellation finds it free.
  q.lists_[0].refs = 1;
  q.cancellations_.reserve(4);
  return q;
}

void TransportQueue::add(std::uint32_t source, const Owner& owner, double due) {
  VORN_INVARIANT(cancellations_.empty(), "a source was added while a cancellation is open");
  List& list = lists_[current_];
  // A full vector first drops its popped entries, making room without growing.
  if (list.head > 0 && list.entries.size() == list.entries.capacity()) {
    list.entries.erase(list.entries.begin(), list.entries.begin() + static_cast<std::ptrdiff_t>(list.head));
    list.head = 0;
  }
  // Searching from the back with a strict comparison keeps equal due times in the order added: 2
  // goes last in 1, 2, 2, and 1.5 goes second.
  std::size_t at = list.entries.size();
  while (at > list.head && due < list.entries[at - 1].due) --at;
  list.entries.insert(list.entries.begin() + static_cast<std::ptrdiff_t>(at), Entry{owner, due, source});
}

std::optional<std::uint32_t> TransportQueue::pop_due(double now) {
  VORN_INVARIANT(cancellations_.empty(), "a source was popped while a cancellation is open");
  List& list = lists_[current_];
  if (list.size() == 0 || now < list.at(0).due) return std::nullopt;
  const std::uint32_t source = list.at(0).source;
  if (++list.head == list.entries.size()) list.clear();
  return source;
}

std::uint32_t TransportQueue::begin_cancel(const Owner& owner) {
  VORN_INVARIANT(cancellations_.empty(), "a cancellation began while another is open");
  VORN_INVARIANT(counter_ != std::numeric_limits<std::uint32_t>::max(), "cancellation ID exhausted");
  const std::uint32_t id = ++counter_;
  ++lists_[current_].refs;
  std::size_t target = lists_.size();
  for (std::size_t i = 0; i < lists_.size(); ++i)
    if (lists_[i].refs == 0) {
      target = i;
      break;
    }
  if (target == lists_.size()) lists_.push_back(fresh_list());
  lists_[target].refs = 1;
  cancellations_.push_back(Cancellation{owner, id, current_, lists_[current_].size(), 0, target});
  return id;
}

void TransportQueue::release(std::size_t list) noexcept {
  if (--lists_[list].refs == 0) lists_[list].clear();
}

std::optional<std::uint32_t> TransportQueue::next_cancelled(std::uint32_t id) {
  auto it = cancellations_.begin();
  while (it != cancellations_.end() && it->id != id) ++it;
  if (it == cancellations_.end()) return std::nullopt;
  Cancellation& c = *it;
  const List& source = lists_[c.source];
  while (c.position < c.count) {
    // The position advances before any return, so the next call resumes after the source just
    // handed out.
    const std::size_t p = c.position++;
    if (p >= source.size()) continue;
    const Entry& entry = source.at(p);
    if (c.owner.owns(entry.owner)) return entry.source;
    // Copying in source order leaves the target sorted.
    lists_[c.target].entries.push_back(entry);
  }
  const std::size_t previous = current_;
  // Copied out because the erase below destroys what `c` refers to.
  const std::size_t from = c.source;
  current_ = c.target;
  cancellations_.erase(it);
  // Both indices name the same list, so its count falls from 2 to 0 and it is cleared for reuse.
  release(previous);
  release(from);
  return std::nullopt;
}

}  // namespace vorn_core::transport
