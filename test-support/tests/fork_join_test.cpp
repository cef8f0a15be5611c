/*
 * Checks how a fork-join pool splits jobs between the calling thread and its helpers. A run takes
 * a callable and a job count, keeps a first chunk for the caller and returns how many jobs the
 * workers did. The tests compare that split with sizes worked out by hand, then cover allocation,
 * the realtime mark and exceptions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test-support/src/fork_join.h"
#include "test-support/src/alloc_guard.h"

using vorn_test::ForkJoinPool;

TEST(ForkJoin, ChunkingRule) {
  struct Case { std::size_t n, w; std::vector<std::size_t> sizes; };
  const Case cases[] = {
      {10, 3, {3, 3, 2, 2}},  // caller keeps ceil(10/4); chunks of 2 plus one while i < 10 mod 4
      {7, 2, {3, 2, 2}},
      {8, 7, {1, 1, 1, 1, 1, 1, 1, 1}},
      {5, 1, {3, 2}},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    std::vector<std::size_t> sizes;
    // `w` workers make `w + 1` parts, as part 0 is the caller's. Each part must begin where the
    // last ended, which rules out gaps and overlaps.
    for (std::size_t p = 0; p <= c.w; ++p) {
      std::size_t b, e;
      ForkJoinPool::chunk(c.n, c.w, p, b, e);
      EXPECT_EQ(b, next) << c.n << "/" << c.w << " part " << p;
      sizes.push_back(e - b);
      next = e;
    }
    EXPECT_EQ(next, c.n);
    EXPECT_EQ(sizes, c.sizes) << c.n << "/" << c.w;
  }
}

TEST(ForkJoin, RunsEveryJobOnceAndCountsWorkerJobs) {
  ForkJoinPool pool(3, "vorn-render-");
  EXPECT_EQ(pool.helper_count(), 3u);
  for (std::size_t n : {0u, 1u, 2u, 4u, 10u, 97u}) {
    std::vector<std::atomic<int>> hits(n);
    auto job = [&](std::size_t i) { hits[i].fetch_add(1); };
    const std::size_t by_workers = pool.run(job, n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << n << " " << i;
    // At most n - 1 helpers join, so the caller keeps a job. For n = 10, w is 3 and the caller
    // takes (10 + 3) / 4 = 3, leaving 7.
    const std::size_t w = n == 0 ? 0 : std::min<std::size_t>(n - 1, 3);
    const std::size_t caller = w == 0 ? n : (n + w) / (w + 1);
    EXPECT_EQ(by_workers, n - caller) << n;
  }
}

TEST(ForkJoin, WorkersAreRealtimeAndAllocationFree) {
  ForkJoinPool pool(7, "vorn-render-");
  std::vector<float> out(256);
  auto job = [&](std::size_t i) { out[i] = static_cast<float>(i) * 0.5f; };
  pool.run(job, out.size());  // warm: threads have parked once
  VORN_EXPECT_NO_ALLOC(for (int r = 0; r < 50; ++r) pool.run(job, out.size()));
  std::atomic<int> marked{0};
  auto check = [&](std::size_t) { marked += vorn_base::realtime::active() ? 1 : 0; };
  pool.run(check, 8);
  EXPECT_EQ(marked.load(), 7);  // the seven worker jobs; the caller is not marked by the pool
}

TEST(ForkJoin, WorkerFailureIsRaisedOnTheCaller) {
  ForkJoinPool pool(2, "vorn-render-");
  auto job = [](std::size_t i) {
    // Six jobs over the caller and two workers split as 0-1, 2-3 and 4-5, so job 5 throws on a
    // worker.
    if (i == 5) throw std::runtime_error("job 5 failed");
  };
  EXPECT_THROW(pool.run(job, 6), std::runtime_error);
  std::atomic<int> count{0};
  auto ok = [&](std::size_t) { ++count; };
  pool.run(ok, 6);  // the pool goes on after a failure
  EXPECT_EQ(count.load(), 6);
}
