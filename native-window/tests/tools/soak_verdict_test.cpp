// The soak's verdict: anything that went wrong fails the run, whatever else
// held, and a run too short to watch silence and memory says so.
#include "native-window/tools/soak_verdict.h"

#include <gtest/gtest.h>

namespace vorn_native_window::tools::soak {
namespace {

TEST(SoakVerdict, EachFaultFailsTheRunAndAShortRunIsNotJudged) {
  struct Case {
    const char* name;
    Counts counts;
    int status;
  };
  const Case cases[] = {
      {"held", {.seconds = 600}, 0},
      {"one mute", {.seconds = 600, .mutes = 1}, 1},
      {"an unnamed silence", {.seconds = 600, .unnamed_silences = 1}, 1},
      {"a lost note-off", {.seconds = 600, .lost_note_offs = 1}, 1},
      {"growth past the limit", {.seconds = 600, .growth_kib = growth_limit_kib + 1}, 1},
      {"growth at the limit", {.seconds = 600, .growth_kib = growth_limit_kib}, 0},
      {"too short, nothing wrong", {.seconds = 59.9}, 2},
      {"too short, muted", {.seconds = 10, .mutes = 3}, 1},
  };
  for (const Case& c : cases) {
    const Verdict v = judge(c.counts);
    EXPECT_EQ(v.exit_status(), c.status) << c.name;
    EXPECT_EQ(v.failures.empty(), c.status != 1) << c.name;
  }
  EXPECT_EQ(judge({.seconds = 600, .mutes = 2}).failures.front(), "the output guard muted the sound 2 times");
}

}  // namespace
}  // namespace vorn_native_window::tools::soak
