// The space blocks running inside a chain: built, with their tails, and
// resting again after a sound has died away.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dsp/chain/src/chain.h"
#include "test-support/src/alloc_guard.h"

namespace {

using namespace vorn_dsp::chain;

const dynamics::KeyInputs no_keys{};

Chain make(Kind kind, double rate = 48000.0) {
  auto c = Chain::prepare(ChainSpec{{BlockSpec::make(std::move(kind), Field::Environment)}, 11}, {rate});
  if (!c) ADD_FAILURE() << message(c.error());
  return std::move(*c);
}

// Builds a 2400-sample response with a spike every 97 samples, at heights 0.5, 0.25, 0.167 and so
// on. The last of the 25 spikes is at index 2328 with height 0.5 / 25 = 0.02. Only the left side
// is filled.
Kind impulse_kind() {
  auto data = std::make_shared<ImpulseData>();
  data->left.assign(2400, 0.0f);
  for (std::size_t i = 0; i < data->left.size(); i += 97) data->left[i] = 0.5f / static_cast<float>(1 + i / 97);
  return Kind::Impulse{data};
}

}  // namespace

TEST(ChainSpaceDispatch, BuildWithTheirTails) {
  struct Case { Kind kind; std::uint64_t tail; };
  const Case cases[] = {
      {Kind::Reverb{}, 176338},
      {Kind::Plate{}, 727200},
      {Kind::Soundboard{}, 80160},
  };
  for (const Case& c : cases) {
    Chain chain = make(c.kind);
    // A pending block ends the test here, since its tail would say nothing about the real one.
    ASSERT_FALSE(chain.slots()[0].block.pending()) << c.kind.name();
    EXPECT_EQ(chain.tails()[0], c.tail) << c.kind.name();
  }
  // These three are checked only for being built; no tail length is pinned for them.
  for (Kind k : {Kind{Kind::Spring{}}, Kind{Kind::StringResonance{}}, impulse_kind()}) {
    Chain chain = make(k);
    EXPECT_FALSE(chain.slots()[0].block.pending()) << k.name();
  }
}

TEST(ChainSpaceDispatch, ImpulseWithoutDataIsRefused) {
  auto c = Chain::prepare(ChainSpec{{BlockSpec::make(Kind::Impulse{nullptr}, Field::Environment)}, 11}, {48000.0});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(message(c.error()), "the impulse response is empty or longer than the convolver allows");
}

TEST(ChainSpaceDispatch, PlateRingsAndAllocatesNothing) {
  Chain chain = make(Kind::Plate{});
  double energy = 0.0;
  // The chain is made outside the guard, so memory taken while preparing is not counted, only what
  // process takes.
  VORN_EXPECT_NO_ALLOC({
    for (std::size_t n = 0; n < 48000; ++n) {
      // One full-scale impulse on both sides in frame 0, then silence for the rest of the second.
      const auto out = chain.process({n == 0 ? 1.0f : 0.0f, n == 0 ? 1.0f : 0.0f}, no_keys);
      energy += static_cast<double>(out.left) * out.left;
    }
  });
  EXPECT_GT(energy, 0.0);
}
