/*
 * Checks that the engine and each listed voice pool or bank refuse an unusable sample rate with
 * the same error and without allocating. Differently shaped factory calls are wrapped into one
 * callable type, so a single loop can try the same rates on them. The accepted limits are then
 * tested separately.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dsp/engine/src/engine.h"
#include "dsp/voices/src/bowed/bowed.h"
#include "dsp/voices/src/ice/ice.h"
#include "dsp/voices/src/partials/partials.h"
#include "dsp/voices/src/percussion/percussion_voice.h"
#include "dsp/voices/src/resonator_piano/resonator_voice.h"
#include "dsp/voices/src/rhodes/rhodes.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp {
namespace {

// Pools size their state from the rate (the bowed pool took 21 GB at 1e9), so
// a rate outside 8000 ... 384000 Hz is refused before anything is allocated.
TEST(EngineRates, TheEngineAndEveryPoolRefuseARateOutOfRangeWithoutAllocating) {
  struct Maker {
    const char* name;
    std::function<std::optional<Error>(double)> make;
  };
  // The factories return different result types; this reduces each to its error, or to nothing
  // when creation succeeded.
  auto refusal = [](const auto& made) -> std::optional<Error> {
    if (made) return std::nullopt;
    return made.error();
  };
  const std::vector<Maker> makers = {
      {"engine", [&](double r) { return refusal(InstrumentEngine::boxed({r})); }},
      {"bowed", [&](double r) { return refusal(bowed::Pool::create(96, vorn_base::ProcessSpec{r})); }},
      {"partials", [&](double r) { return refusal(partials::Pool::create(96, vorn_base::ProcessSpec{r})); }},
      {"percussion", [&](double r) { return refusal(percussion_voice::Pool::create(96, vorn_base::ProcessSpec{r})); }},
      {"resonator", [&](double r) { return refusal(resonator_voice::Pool::make(96, vorn_base::ProcessSpec{r})); }},
      {"rhodes", [&](double r) { return refusal(rhodes::Bank::create(96, {}, {}, vorn_base::ProcessSpec{r})); }},
      {"ice", [&](double r) { return refusal(ice::Bank::create({}, vorn_base::ProcessSpec{r})); }},
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Maker& m : makers) {
    // The values 7999.999 and 384001 sit just outside the range, and NaN needs its own case
    // because ordinary comparisons with it are false.
    for (const double r : {0.0, 1.0, 7999.0, 7999.999, 384001.0, 1e9, nan, inf, -inf, -48000.0}) {
      std::optional<Error> got;
      // The callables were built before the guard starts, so it covers only the call itself.
      VORN_EXPECT_NO_ALLOC({ got = m.make(r); });
      ASSERT_TRUE(got.has_value()) << m.name << " took " << r;
      EXPECT_EQ(*got, Error::InvalidSampleRate) << m.name << " at " << r;
      EXPECT_EQ(std::string(message(*got)), "sample rate must be finite and positive");
    }
  }
  // Both ends of the range are inclusive.
  for (const double r : {8000.0, 384000.0}) EXPECT_TRUE(InstrumentEngine::boxed({r})) << r;
  EXPECT_TRUE(bowed::Pool::create(2, vorn_base::ProcessSpec{8000.0}));
  EXPECT_TRUE(partials::Pool::create(2, vorn_base::ProcessSpec{384000.0}));
}

}  // namespace
}  // namespace vorn_dsp
