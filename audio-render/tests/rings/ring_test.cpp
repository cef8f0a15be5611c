/*
 * Checks a fixed-capacity queue between one producer and one consumer: order across wraps, refusal
 * when full, writing in place, freeing of queued elements and the closing of either end. Elements
 * enter through push, or through next_places followed by publish, and leave through pop. Several
 * tests queue owning pointers, so an element lost on refusal or kept too long shows in the pointer
 * or its use count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "audio-render/src/rings/ring.h"

namespace vorn_audio_render::ring {
namespace {

TEST(Ring, FullAtCapacityKeepsTheRefusedElementAndStaysInOrder) {
  // Capacity 1 is full after each push, and neither 3 nor 336 is a power of two, so wrapping
  // cannot rely on a bit mask of the capacity.
  for (std::size_t capacity : {1u, 3u, 336u}) {
    auto [producer, consumer] = make<std::unique_ptr<int>>(capacity);
    int next_in = 0;
    int next_out = 0;
    // Several laps so that positions wrap around the storage.
    for (int lap = 0; lap < 4; ++lap) {
      for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(producer.push(std::make_unique<int>(next_in++)));
      EXPECT_EQ(producer.available(), 0u) << capacity;
      EXPECT_EQ(producer.pending(), capacity);
      auto refused = std::make_unique<int>(-1);
      EXPECT_FALSE(producer.push(refused));
      ASSERT_NE(refused, nullptr) << "the producer keeps what did not fit";
      EXPECT_EQ(*refused, -1);
      EXPECT_EQ(consumer.size(), capacity);
      for (std::size_t i = 0; i < capacity; ++i) {
        auto out = consumer.pop();
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(**out, next_out++);
      }
      EXPECT_FALSE(consumer.pop().has_value());
      EXPECT_EQ(producer.available(), capacity);
    }
  }
}

TEST(Ring, PlacesWrittenInPlaceStopAtTheStorageEndAndShowOnlyWhenPublished) {
  auto [producer, consumer] = make<int>(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(producer.push(i));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(consumer.pop(), i);
  // Three places run to the end of the storage, two more lie past the wrap.
  auto places = producer.next_places(6);
  // Five pushes and three pops leave 3 and 4 queued and the next write at index 5 of 8, so indices
  // 5, 6 and 7 form the contiguous run on offer.
  ASSERT_EQ(places.size(), 3u);
  places[0] = 10;
  EXPECT_EQ(consumer.size(), 2u) << "unpublished places stay hidden";
  EXPECT_EQ(producer.next_places(6).data(), places.data()) << "the same places until published";
  places[1] = 11;
  places[2] = 12;
  producer.publish(3);
  places = producer.next_places(6);
  // Publishing three brings the queue to five elements, which leaves indices 0 to 2 free.
  ASSERT_EQ(places.size(), 3u) << "only the free places after the wrap";
  places[0] = 13;
  producer.publish(1);
  for (int want : {3, 4, 10, 11, 12, 13}) EXPECT_EQ(consumer.pop(), want);
  EXPECT_FALSE(consumer.pop().has_value());
  // A full ring offers none.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(producer.push(i));
  EXPECT_TRUE(producer.next_places(1).empty());
}

TEST(Ring, QueuedElementsAreFreedWithTheRing) {
  auto counter = std::make_shared<int>(0);
  {
    auto [producer, consumer] = make<std::shared_ptr<int>>(8);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(producer.push(std::shared_ptr<int>(counter)));
    // The local counter plus five queued copies make 6; the popped one is destroyed at once, and
    // the four left go with the ring.
    EXPECT_EQ(counter.use_count(), 6);
    (void)consumer.pop();
    EXPECT_EQ(counter.use_count(), 5);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

TEST(Ring, EachEndSeesTheOtherGoWhetherClosedDestroyedOrMovedOver) {
  {
    auto [producer, consumer] = make<int>(4);
    EXPECT_FALSE(consumer.producer_gone());
    EXPECT_FALSE(producer.consumer_gone());
    ASSERT_TRUE(producer.push(7));
    producer.close();
    producer.close();
    EXPECT_FALSE(producer.is_open());
    EXPECT_TRUE(consumer.producer_gone());
    EXPECT_EQ(consumer.pop(), 7) << "what was queued before the close is still taken";
    EXPECT_FALSE(consumer.pop().has_value());
  }
  {
    auto ends = make<int>(4);
    Producer<int> producer = std::move(ends.producer);
    { Consumer<int> reader = std::move(ends.consumer); }
    // reader took over the consumer, so the end of its scope marks the ring even though the
    // moved-from ends.consumer is still alive.
    EXPECT_TRUE(producer.consumer_gone()) << "a destroyed consumer marks the ring";
    EXPECT_TRUE(producer.push(1)) << "pushes still land until the ring fills";
  }
  {
    auto first = make<int>(4);
    auto second = make<int>(4);
    first.consumer = std::move(second.consumer);
    EXPECT_TRUE(first.producer.consumer_gone()) << "a consumer moved over is closed first";
    // The second ring's consumer lives on in first.consumer, so the move must not mark that ring.
    EXPECT_FALSE(second.producer.consumer_gone());
  }
}

// Run under ThreadSanitizer too: the handover must order each element's
// contents before its position.
TEST(Ring, TwoThreadsHandOverEveryElementOnceInOrder) {
  constexpr std::uint64_t count = 200'000;
  auto [producer, consumer] = make<std::unique_ptr<std::uint64_t>>(64);
  std::thread writer([&producer] {
    for (std::uint64_t i = 0; i < count;) {
      // A refused push leaves value with the writer, so the loop can offer the same pointer again.
      auto value = std::make_unique<std::uint64_t>(i);
      while (!producer.push(value)) std::this_thread::yield();
      ++i;
    }
  });
  std::uint64_t expected = 0;
  bool in_order = true;
  while (expected < count) {
    auto got = consumer.pop();
    if (!got) {
      std::this_thread::yield();
      continue;
    }
    // After a mismatch the loop keeps popping; if it stopped early, the writer could retry on a
    // full ring forever and join would not return.
    in_order = in_order && **got == expected;
    ++expected;
  }
  writer.join();
  EXPECT_TRUE(in_order);
  EXPECT_FALSE(consumer.pop().has_value());
}

}  // namespace
}  // namespace vorn_audio_render::ring
