#include "core/src/operation/task.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>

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

}  // namespace
