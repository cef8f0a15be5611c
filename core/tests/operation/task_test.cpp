#include "core/src/operation/task.h"

#include <gtest/gtest.h>

#if defined(VORN_FRAMES_POISON)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace op = vorn_core::operation;

// g++ 12 at -O3 follows the delete in one handle's reset into another
// handle's use_count, not seeing that the count stays above zero there (a
// false report); ASan runs these same tests.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

namespace {

using Box = op::Mailbox<std::string, int>;
using Result = std::expected<int, std::string>;

op::Task<int> ask(const op::Shared<Box>& box, const char* what) {
  op::AwaitEffect<std::string, int> await(what, box);
  co_return co_await await;
}

op::Task<Result> add_two(const op::Shared<Box>& box) {
  const int a = co_await ask(box, "a");
  if (a < 0) co_return std::unexpected("negative");
  const int b = co_await ask(box, "b");
  co_return a + b;
}

op::Task<Result> twice(op::Shared<Box> box) {
  VORN_CO_TRY(x, co_await add_two(box));
  VORN_CO_TRY(y, co_await add_two(box));
  co_return x * 100 + y;
}

using Body = op::Body<Result, std::string, int>;

std::string posted(Body::Step s) { return std::get<op::Posted<std::string>>(s).effect; }

TEST(Operation, SubStepsPostOneEffectPerResume) {
  Body body([](const op::Shared<Box>& box) { return twice(box); });
  EXPECT_EQ(posted(body.resume(std::nullopt)), "a");
  EXPECT_TRUE(std::holds_alternative<op::Waiting>(body.resume(std::nullopt)));  // no answer yet
  EXPECT_EQ(posted(body.resume(1)), "b");
  EXPECT_EQ(posted(body.resume(2)), "a");
  EXPECT_EQ(posted(body.resume(3)), "b");
  auto done = body.resume(4);
  EXPECT_EQ(std::get<op::Completed<Result>>(done).value, 307);
  EXPECT_TRUE(body.finished());
  EXPECT_TRUE(std::holds_alternative<op::Waiting>(body.resume(5)));
}

TEST(Operation, AFailureEndsTheCallers) {
  Body body([](const op::Shared<Box>& box) { return twice(box); });
  body.resume(std::nullopt);
  auto done = body.resume(-1);
  EXPECT_EQ(std::get<op::Completed<Result>>(done).value.error(), "negative");
}

TEST(Operation, AnUnfinishedBodyCanBeDropped) {
  op::Shared<Box> kept;
  {
    Body body([&](const op::Shared<Box>& box) {
      kept = box;
      return twice(box);
    });
    body.resume(std::nullopt);
  }
  EXPECT_EQ(kept.use_count(), 1u);  // the frames let go of the mailbox
}

TEST(Operation, ALentMailboxStartsEmptyForTheNextBody) {
  const op::Shared<Box> lent = op::Shared<Box>::make();
  {
    Body dropped(lent, [](const op::Shared<Box>& box) { return twice(box); });
    dropped.resume(std::nullopt);
    dropped.resume(1);
    lent.use()->answer = 9;  // handed in, never taken
  }
  Body body(lent, [](const op::Shared<Box>& box) { return twice(box); });
  EXPECT_TRUE(body.mailbox().same(lent));
  EXPECT_EQ(posted(body.resume(std::nullopt)), "a");
  EXPECT_TRUE(std::holds_alternative<op::Waiting>(body.resume(std::nullopt)));  // the old answer is gone
  EXPECT_EQ(posted(body.resume(1)), "b");
}

TEST(SharedCell, HandlesShareOneValue) {
  auto a = op::Shared<std::string>::make("x");
  auto b = a;
  b.use()->append("y");
  EXPECT_EQ(*a.use(), "xy");
  EXPECT_EQ(a.use_count(), 2u);
  b.reset();
  EXPECT_EQ(a.use_count(), 1u);
}

TEST(SharedCellDeathTest, ASecondOpenUseIsAFault) {
  auto a = op::Shared<int>::make(1);
  EXPECT_DEATH(
      {
        auto first = a.use();
        auto second = a.use();
      },
      "another use of it is open");
}

namespace frames = op::frames;

TEST(Frames, AFinishedStepsFrameIsTheNextStepsFrame) {
  frames::release();
  auto box = op::Shared<Box>::make();
  void* first = nullptr;
  {
    auto t = ask(box, "a");
    first = t.handle().address();
  }
  EXPECT_GT(frames::kept(), 0u);
  auto again = ask(box, "b");
  EXPECT_EQ(again.handle().address(), first);
  EXPECT_EQ(frames::kept(), 0u);
}

TEST(Frames, ListsAreBoundedAndSortedBySize) {
  frames::release();
  // Sizes in one class share frames; the next class does not take them.
  void* a = frames::take(1);
  frames::give(a, 1);
  EXPECT_EQ(frames::kept(), frames::kGrain);
  void* next_class = frames::take(frames::kGrain + 1);
  EXPECT_NE(next_class, a);
  frames::give(next_class, frames::kGrain + 1);
  void* b = frames::take(frames::kGrain);
  EXPECT_EQ(b, a);
  frames::give(b, frames::kGrain);
  frames::release();
  frames::give(frames::take(1), 1);
  // Past the largest class the heap answers and the lists keep nothing more.
  void* large = frames::take(frames::kLargest + 1);
  frames::give(large, frames::kLargest + 1);
  EXPECT_EQ(frames::kept(), frames::kGrain);
  // More frames than the lists may keep: the rest go to the heap.
  std::vector<void*> many;
  for (std::size_t i = 0; i < 2 * frames::kKeptBytes / frames::kLargest; ++i) many.push_back(frames::take(frames::kLargest));
  for (void* p : many) frames::give(p, frames::kLargest);
  EXPECT_LE(frames::kept(), frames::kKeptBytes);
  EXPECT_GT(frames::kept(), frames::kKeptBytes - frames::kLargest);
  frames::release();
  EXPECT_EQ(frames::kept(), 0u);
}

// A frame freed while a thread exits, after its lists were emptied, goes to
// the heap (a leak here is reported by LeakSanitizer).
TEST(Frames, AFrameFreedDuringThreadExitGoesToTheHeap) {
  std::thread([] {
    auto box = op::Shared<Box>::make();
    struct Late {
      std::optional<op::Task<int>> task;
    };
    // Made before the lists' drain is registered, so it is destroyed after it.
    static thread_local Late late;
    late.task.emplace(ask(box, "late"));
    { auto t = ask(box, "now"); }
    EXPECT_GT(frames::kept(), 0u);
  }).join();
}

#if defined(VORN_FRAMES_POISON)
TEST(FramesDeathTest, AListedFrameIsPoisoned) {
  void* p = frames::take(100);
  frames::give(p, 100);
  // The first word too: a resumed finished step reads it.
  EXPECT_DEATH(static_cast<volatile char*>(p)[0] = 1, "use-after-poison");
  EXPECT_DEATH(static_cast<volatile char*>(p)[8] = 1, "use-after-poison");
}

// Leaves no copy of the frames' addresses outside the lists.
[[gnu::noinline]] void list_some_frames() {
  std::vector<void*> some;
  for (int i = 0; i < 4; ++i) some.push_back(frames::take(100));
  for (void*& p : some) frames::give(std::exchange(p, nullptr), 100);
}

// Steps that fail part-way list several frames of one class at once; the leak
// checker must still reach every one of them from the list's head.
TEST(Frames, ListedFramesAreNotReportedAsLeaks) {
  frames::release();
  for (int round = 0; round < 3; ++round) {
    Body body([](const op::Shared<Box>& box) { return twice(box); });
    body.resume(std::nullopt);
    body.resume(round == 2 ? -1 : 1);
  }
  list_some_frames();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  frames::release();
}
#endif

}  // namespace
