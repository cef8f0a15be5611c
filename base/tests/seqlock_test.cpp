/*
 * Checks that SeqCell hands out nothing before its first store and whole sets of words afterwards.
 * The second test lets three reader threads spin on one cell while the main thread stores a
 * million patterned sets, and the readers count each word that breaks the pattern.
 */
#include "base/src/seqlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using vorn_base::SeqCell;

TEST(SeqCell, ReadBeforeAnyStoreGivesNothingAndAfterGivesTheWords) {
  SeqCell<3> cell;
  EXPECT_FALSE(cell.read().has_value());
  cell.store({1, 2, 3});
  const auto words = cell.read();
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, (SeqCell<3>::Words{1, 2, 3}));
}

TEST(SeqCell, ReadersNeverSeeAMixedCopyWhileOneWriterStores) {
  SeqCell<5> cell;
  constexpr std::uint64_t stores = 1'000'000;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> mixed{0};
  std::atomic<std::uint64_t> seen{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        const auto w = cell.read();
        if (!w) continue;
        seen.fetch_add(1, std::memory_order_relaxed);
        const std::uint64_t k = (*w)[0];
        // Each stored set is k times {1, 2, 3, 4, 5}, so word 0 predicts the rest. With k = 7,
        // word 1 must be 14; a 16 there would come from the store of k = 8.
        for (std::uint64_t i = 1; i < 5; ++i) {
          if ((*w)[i] != (i + 1) * k) mixed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  // The readers are reading before the stores race them: on a loaded machine
  // the writer could otherwise finish before any reader ran.
  cell.store({1, 2, 3, 4, 5});
  while (seen.load(std::memory_order_relaxed) < 3) std::this_thread::yield();
  for (std::uint64_t k = 2; k <= stores; ++k) cell.store({k, 2 * k, 3 * k, 4 * k, 5 * k});
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0U);
  EXPECT_GT(seen.load(), 0U);
  // With the writer finished, a read must give the last set, whose fifth word is 5000000.
  EXPECT_EQ((*cell.read())[4], 5 * stores);
}

}  // namespace
