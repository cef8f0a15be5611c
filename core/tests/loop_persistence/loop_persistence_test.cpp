/*
 * Checks the gate that puts loop writes in order. admit_write queues a write and hands out its
 * ticket, and start_write releases it when that ticket is next in line, answering with the second
 * number of the Write.
 */
#include "core/src/loop_persistence/loop_persistence.h"

#include <gtest/gtest.h>

#include <limits>

namespace lp = vorn_core::loop_persistence;

namespace {

TEST(LoopPersistence, WritesStartInTheOrderTheyWereAdmitted) {
  lp::LoopPersistence gate;
  EXPECT_EQ(gate.admit_write(false, false).value(), (lp::Write{1, 2}));  // a removal needs no document
  EXPECT_EQ(gate.admit_write(true, true).value(), (lp::Write{2, 1}));
  // Ticket 1 is still waiting, so ticket 2 is refused and both stay queued.
  EXPECT_EQ(gate.start_write(2).error(), lp::Error::WriteOrder);
  EXPECT_EQ(gate.queued(), 2u);
  EXPECT_EQ(gate.start_write(1).value(), 2);
  EXPECT_EQ(gate.start_write(2).value(), 1);
  EXPECT_EQ(gate.start_write(3).error(), lp::Error::WriteOrder);
}

TEST(LoopPersistence, AnUnpreparedWriteIsRefusedWithoutATicket) {
  lp::LoopPersistence gate;
  EXPECT_EQ(gate.admit_write(true, false).error(), lp::Error::TooLarge);
  EXPECT_EQ(gate.queued(), 0u);
  // The refused write used up no ticket, so this one still gets 1.
  EXPECT_EQ(gate.admit_write(true, true).value().ticket, 1u);
  EXPECT_STREQ(lp::name(lp::Error::TooLarge), "TooLarge");
  EXPECT_STREQ(lp::name(lp::Error::TicketsExhausted), "TicketsExhausted");
  EXPECT_STREQ(lp::name(lp::Error::WriteOrder), "WriteOrder");
}

TEST(LoopPersistence, TheLastTicketIsAdmittedAndThenNoMore) {
  // The argument is the last ticket taken, so one is left: the largest 32-bit value.
  lp::LoopPersistence gate(std::numeric_limits<std::uint32_t>::max() - 1);
  EXPECT_EQ(gate.admit_write(true, true).value(), (lp::Write{std::numeric_limits<std::uint32_t>::max(), 1}));
  const auto refused = gate.admit_write(false, false);
  ASSERT_FALSE(refused);
  EXPECT_STREQ(lp::name(refused.error()), "TicketsExhausted");
  EXPECT_EQ(gate.queued(), 1u);  // the refusal queued nothing
  EXPECT_EQ(gate.admit_write(true, false).error(), lp::Error::TooLarge);  // the document is checked first
}

}  // namespace
