/*
 * Exercises a queue of numbered sources, each with an owner key and a due time. Sources leave
 * either by pop_due, one for each call in due order, or by a cancellation: begin_cancel gives an
 * id, and next_cancelled is called with it until it yields nothing. Until then the queue accepts
 * no add, pop or second cancellation.
 */
#include "core/src/transport/queue.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "test-support/src/alloc_guard.h"

namespace tr = vorn_core::transport;
using vorn_core::note_bus::Owner;

namespace {

std::vector<std::uint32_t> pop_all(tr::TransportQueue& q, double now) {
  std::vector<std::uint32_t> out;
  while (auto s = q.pop_due(now)) out.push_back(*s);
  return out;
}

// Drains the cancellation to its end, which closes it; stopping early would make the next add or
// pop a fault.
std::vector<std::uint32_t> cancel(tr::TransportQueue& q, const tr::Owner& owner) {
  std::vector<std::uint32_t> out;
  const std::uint32_t id = q.begin_cancel(owner);
  while (auto s = q.next_cancelled(id)) out.push_back(*s);
  return out;
}

TEST(TransportQueue, PopsInDueOrderWithEqualTimesFirstInFirstOut) {
  tr::TransportQueue q;
  q.add(1, "player", 2.0);
  q.add(2, "player", 1.0);
  q.add(3, "demo", 1.0);
  q.add(4, "demo", std::numeric_limits<double>::quiet_NaN());  // compares as not less: last
  q.add(5, "demo", 1.5);  // the scan from the end stops at the NaN
  EXPECT_EQ(q.size(), 5u);
  EXPECT_FALSE(q.pop_due(0.999));
  EXPECT_EQ(q.pop_due(1.0), 2u);  // exactly at its due time
  // 1.5 is not less than NaN, so source 5 stayed behind source 4 and comes out after source 1, due
  // at 2.0. The NaN source itself does not block the queue.
  EXPECT_EQ(pop_all(q, 10), (std::vector<std::uint32_t>{3, 1, 4, 5}));
  EXPECT_TRUE(q.empty());
}

TEST(TransportQueue, CancellingLoopWithdrawsTheLoopAndItsTracksAndKeepsTheRestInOrder) {
  tr::TransportQueue q;
  q.add(1, "loop:3", 1);
  q.add(2, "loop3", 2);
  q.add(3, "loop", 3);
  q.add(4, "player", 4);
  q.add(5, tr::note_owner(Owner::loop(vorn_base::TrackIndex{10})), 5);
  q.add(6, "loop", 6);
  // Source 2 stays because "loop3" has no colon after "loop", while "loop:3" and the track owner's
  // "loop:10" belong to the loop.
  EXPECT_EQ(cancel(q, "loop"), (std::vector<std::uint32_t>{1, 3, 5, 6}));
  EXPECT_EQ(pop_all(q, 10), (std::vector<std::uint32_t>{2, 4}));
  // A track key does not own the whole loop.
  q.add(7, "loop", 1);
  EXPECT_TRUE(cancel(q, "loop:1").empty());
  EXPECT_EQ(q.size(), 1u);
}

TEST(TransportQueue, ACancellationOverAnEmptyListSwapsListsAndReusesThem) {
  tr::TransportQueue q = tr::TransportQueue::with_capacity(8);
  EXPECT_TRUE(cancel(q, "drums").empty());
  for (int round = 0; round < 5; ++round) {
    q.add(1, "drums", 1);
    EXPECT_EQ(cancel(q, "drums"), std::vector<std::uint32_t>{1});
  }
  // Six cancellations have run by now, yet there are still two lists, so finished ones are used
  // again.
  EXPECT_EQ(q.lists(), 2u);
  EXPECT_FALSE(q.next_cancelled(99));  // unknown id
}

TEST(TransportQueue, TheCommonPathsDoNotAllocate) {
  tr::TransportQueue q;
  // Built before the guarded block, and all short enough to be held without the heap.
  const tr::Owner owners[] = {"player", tr::note_owner(Owner::loop(vorn_base::TrackIndex{2})), "drum-lights"};
  VORN_EXPECT_NO_ALLOC({
    for (std::uint32_t i = 0; i < 512; ++i) q.add(i, owners[i % 3], static_cast<double>(i % 17));
    const std::uint32_t id = q.begin_cancel(owners[1]);
    while (q.next_cancelled(id)) {
    }
    while (q.pop_due(100)) {
    }
  });
  // The cancellation took every third source, and the rest were due at 16 at the latest, so
  // popping at 100 emptied the queue.
  EXPECT_TRUE(q.empty());
}

TEST(TransportQueueDeathTest, OtherOperationsWhileACancellationIsOpenAreFaults) {
  // Returns a queue whose cancellation was begun but not drained. Each death check runs in a child
  // process and builds its own.
  auto open = [] {
    tr::TransportQueue q;
    q.add(1, "loop", 1);
    (void)q.begin_cancel("loop");
    return q;
  };
  EXPECT_DEATH(open().add(2, "player", 1), "a source was added while a cancellation is open");
  EXPECT_DEATH(open().pop_due(5), "a source was popped while a cancellation is open");
  EXPECT_DEATH(open().begin_cancel("player"), "a cancellation began while another is open");
}

TEST(TransportOwner, KeysOwnTheirColonChildrenAndMoveToTheHeapPast22Units) {
  EXPECT_EQ(tr::note_owner(Owner::player()), tr::Owner("player"));
  EXPECT_EQ(tr::note_owner(Owner::demo()), tr::Owner("demo"));
  EXPECT_EQ(tr::note_owner(Owner::drums()), tr::Owner("drums"));
  EXPECT_EQ(tr::note_owner(Owner::loop(std::nullopt)), tr::Owner("loop"));
  EXPECT_EQ(tr::note_owner(Owner::loop(vorn_base::TrackIndex{0})), tr::Owner("loop:0"));
  EXPECT_EQ(tr::note_owner(Owner::loop(vorn_base::TrackIndex{10})).units(), u"loop:10");

  // 22 units are the most a key holds in place; the 23rd moves it to the heap. A key grown by push
  // must equal one made whole.
  const std::string twenty_two(22, 'k');
  EXPECT_FALSE(tr::Owner(twenty_two).on_heap());
  tr::Owner long_key(twenty_two + "x");
  EXPECT_TRUE(long_key.on_heap());
  tr::Owner built;
  for (char c : twenty_two + "x") built.push(static_cast<char16_t>(c));
  EXPECT_EQ(built, long_key);
  // Ownership needs a colon right after the owner's text, so the same prefix followed by "x" is a
  // different key, also when the longer key is on the heap.
  EXPECT_TRUE(tr::Owner(twenty_two).owns(tr::Owner(twenty_two + ":1")));
  EXPECT_FALSE(tr::Owner(twenty_two).owns(long_key));
  EXPECT_EQ(tr::Owner("\xF0\x9F\x8E\xB5").units().size(), 2u);  // a surrogate pair
}

}  // namespace
