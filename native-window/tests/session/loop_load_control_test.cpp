/*
 * Checks which load identities are admitted, how generations number them, and how cancelling acts
 * on the current load and on names not yet admitted.
 */
#include "native-window/src/loop_load/control.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using vorn_native_window::loop_load::Control;

TEST(LoopLoadControl, IdentitiesAreCheckedAndNeverSubmittedTwice) {
  Control control;
  // Empty, too long, an underscore, a dot and a letter outside ASCII are refused. None of them
  // uses up a generation, as the next admission still gets 1.
  const std::string refused[] = {"", std::string(65, 'a'), "song_1", "song.1", "sông"};
  for (const auto& id : refused) EXPECT_EQ(control.admit(id).error(), "Invalid native load request identity.");
  EXPECT_EQ(control.admit(std::string(64, 'a')).value(), 1u);
  EXPECT_EQ(control.admit("song-open-1").value(), 2u);
  EXPECT_EQ(control.admit("song-open-1").error(), "This arrangement load was cancelled or already submitted.");
  EXPECT_TRUE(control.is_current(2));
  EXPECT_FALSE(control.is_current(1));
}

TEST(LoopLoadControl, ACancelledIdentityStaysRefusedFor128FurtherCancellations) {
  Control control;
  EXPECT_FALSE(control.cancel("early"));  // never admitted: remembered anyway
  EXPECT_EQ(control.admit("early").error(), "This arrangement load was cancelled or already submitted.");
  // With "early" these make 128 remembered names, so it is still refused. One more pushes it out,
  // as the oldest.
  for (int i = 0; i < 127; ++i) control.cancel("other-" + std::to_string(i));
  EXPECT_FALSE(control.admit("early"));
  control.cancel("one-more");
  EXPECT_TRUE(control.admit("early"));
  EXPECT_EQ(control.cancelled().size(), 128u);
}

TEST(LoopLoadControl, CancellingTheCurrentLoadClearsItAndAnOtherNameDoesNot) {
  Control control;
  ASSERT_TRUE(control.admit("a"));
  EXPECT_FALSE(control.cancel("b"));
  EXPECT_TRUE(control.current());
  EXPECT_TRUE(control.cancel(std::nullopt));
  EXPECT_FALSE(control.current());
  EXPECT_FALSE(control.cancel(std::nullopt));
  // At the largest value the next generation would wrap round, so admission is refused instead.
  control.set_last_generation_for_test(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(control.admit("c").error(), "Native load identity exhausted.");
}

}  // namespace
