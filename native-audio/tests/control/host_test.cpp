/*
 * Drives a control host, built by the shared test rig, through creation, starting, command sending
 * and logging. Small helpers supply the host, a two-event score and a set of custom instruments,
 * so each test begins from state of its own. Time passes only when a test renders the rig:
 * commands wait in the port's queue until then. The tests then read the host's logs, counters and
 * acknowledgement queue to see what became of the commands.
 */
#include "native-audio/src/control/host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "instrument/tests/definition_text.h"
#include "native-audio/src/control/custom_set.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

namespace ar = vorn_audio_render;
namespace json = vorn_base::json;
using vorn_test::host::Options;
using vorn_test::host::Rig;

// The braced options used throughout read in order as interactive, capture, capture seconds and an
// optional instrument set.
Rig rig_of(const Options& options = {}) {
  auto made = vorn_test::host::make(options);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

std::shared_ptr<const vorn_core::demo::Score> one_note() {
  auto score = std::make_shared<vorn_core::demo::Score>();
  score->tempo = 600;  // a beat is 0.1 s
  // The key goes down at beat 0 and up at beat 1, which is 0.1 s in, so the demo can finish well
  // inside the 2 s bound of the loop that waits for it.
  score->events = {{0.0, 60, 0.8, true}, {1.0, 60, 0.0, false}};
  return score;
}

TEST(HostCreation, RefusesACaptureThatIsNotAPositiveDuration) {
  // NaN is listed because every ordered comparison with it is false: a bare "seconds <= 0" check
  // would let it through.
  for (const double seconds : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    const auto made = vorn_test::host::make({false, true, seconds, std::nullopt});
    ASSERT_FALSE(made.has_value()) << seconds;
    EXPECT_EQ(made.error(), "Invalid native capture duration.") << seconds;
  }
  const Rig rig = rig_of({false, true, 0.5, std::nullopt});
  // Half a second gives 24000 frames, so the rig runs at 48000 frames a second.
  EXPECT_EQ(rig.host->capture_frames(), 24000u);
  EXPECT_FALSE(rig.host->interactive());
  // Without a capture the duration is not looked at.
  EXPECT_EQ(rig_of({true, false, std::nan(""), std::nullopt}).host->capture_frames(), std::nullopt);
}

TEST(HostCreation, AFiniteHostStartsOnceAnInteractiveOneAgainOnceFinished) {
  Rig finite = rig_of({false, true, 1.0, std::nullopt});
  ASSERT_TRUE(finite.host->start(one_note()).has_value());
  // Nothing is rendered or pumped between the two starts, so the refusal comes from the first
  // start alone and not from the score having ended.
  const auto again = finite.host->start(one_note());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "This finite session has already started or stopped.");

  Rig live = rig_of();
  ASSERT_TRUE(live.host->start(one_note()).has_value());
  EXPECT_FALSE(live.host->start(one_note()).has_value()) << "still playing";
  // Each 25 ms step renders before it pumps, so the pump sees audio up to the same time t. The 2 s
  // limit keeps a demo that never finishes from hanging the test, and the assertion after the loop
  // tells the two ways out apart.
  for (double t = 0.025; live.host->demo_state() != vorn_core::demo::State::Finished && t < 2.0; t += 0.025) {
    live.render_to(t);
    ASSERT_TRUE(live.host->pump(t).has_value());
  }
  ASSERT_EQ(live.host->demo_state(), vorn_core::demo::State::Finished);
  EXPECT_TRUE(live.host->start(one_note()).has_value());
  EXPECT_FALSE(live.host->stopped());
}

// Three synthesized customs in slots, one with recordings of its own.
custom_host::Instruments four_customs() {
  auto instruments = custom_host::Instruments::create();
  auto held = instruments.lock();
  // The samples source is what sets the fourth instrument apart from the three sine ones: it names
  // a recorded file, and the republish test depends on the host treating it differently.
  const std::string zones = R"("voice": {"sources": [{"type": "samples", "zones": [{"file": "a.wav", "root_key": 60, "keys": {"lowest": 0, "highest": 127}}]}],
      "chain": [], "envelope": {"level": 0.5}, "ends": "samples"})";
  for (const std::string id : {"alpha", "beta", "gamma"}) {
    // Staging can refuse a definition with an error text; commit then consumes the staged value,
    // hence the move.
    auto staged = held.set().stage(id, vorn_instrument::test::sine_definition(id));
    EXPECT_TRUE(staged.has_value()) << (staged ? "" : staged.error().text());
    EXPECT_TRUE(held.set().commit(std::move(*staged)).has_value());
  }
  const std::string own = R"({"format": "vorn.instrument/1", "id": "recorded", "name": "Recorded", "gm_program": 0,
    "license": "CC0-1.0", )" + zones + R"(,
    "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
    "controls": {"attack": {"seconds": "attack + 0.005"}, "release": {"seconds": "release", "inverse": "heard"}}})";
  auto staged = held.set().stage("recorded", own);
  EXPECT_TRUE(staged.has_value()) << (staged ? "" : staged.error().text());
  if (staged) {
    EXPECT_TRUE(held.set().commit(std::move(*staged)).has_value());
  }
  return instruments;
}

TEST(HostCreation, RepublishesSlottedCustomsAndLeavesRecordedOnesToTheLibrary) {
  auto instruments = four_customs();
  Rig rig = rig_of({true, false, 0.0, instruments});
  const Host& host = *rig.host;

  ASSERT_EQ(host.events().rows.size(), 1u);
  EXPECT_EQ(json::dump(host.events().rows[0]),
            R"({"kind":"library-republish","id":"recorded","left":"the library installs it again with its recordings"})");
  EXPECT_FALSE(instruments.has("recorded")) << "the shared set gave it up";
  ASSERT_EQ(host.commands().rows.size(), 3u);
  // Slot and generation together identify a plan, so they are gathered here in command order to be
  // matched with the acknowledgements below.
  std::vector<ar::custom::PlanKey> keys;
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value& intent = host.commands().rows[i]["intent"];
    EXPECT_EQ(json::dump(host.commands().rows[i]["status"]), R"("Sent")");
    EXPECT_EQ(intent["kind"], "install-plan");
    EXPECT_EQ(intent["republished"], true);
    keys.push_back({intent["slot"].get<std::uint64_t>(), intent["generation"].get<std::uint64_t>()});
  }
  EXPECT_EQ(json::dump(host.commands().rows[0]),
            R"({"intent":{"kind":"install-plan","id":"alpha","slot":0,"generation":1,"republished":true},"status":"Sent"})");
  // The three installs appear in the command log, yet the sent counter stays at zero: log rows and
  // counted sends are separate things.
  EXPECT_EQ(host.commands_sent(), 0u);

  // The acknowledgements are read only after rendering, because the installs must first be taken
  // up on the audio side.
  rig.render(4);
  std::vector<ar::custom::PlanKey> bound;
  while (auto ack = rig.host->port().acks().pop()) {
    if (const auto* plan = std::get_if<ar::ack::Plan>(&*ack))
      if (std::holds_alternative<ar::custom::Bound>(plan->status)) bound.push_back(plan->key);
  }
  // Comparing whole lists checks that each plan was bound exactly once and in the order it was
  // installed.
  EXPECT_EQ(bound, keys);
}

TEST(HostOutbox, AFullQueueRefusesWithoutCountingAndTakesTheCommandOnceDrained) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  const ar::voice::Command command = ar::voice::Release{{1, 1}, 0.0, 0.0, 0.0};
  // Filling until the first refusal avoids assuming a capacity. The loop ends because no render
  // empties the queue meanwhile.
  std::uint64_t sent = 0;
  while (host.send(command)) ++sent;
  EXPECT_EQ(host.commands_sent(), sent);
  const auto refused = host.send(command);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Control queue full; no command was silently dropped.");
  EXPECT_EQ(host.commands_sent(), sent);
  rig.render();
  EXPECT_TRUE(host.send(command).has_value());
  EXPECT_EQ(host.commands_sent(), sent + 1);
}

TEST(HostOutbox, InteractiveLogsKeepTheFirst4096RecordsFiniteOnesAll) {
  for (const bool interactive : {true, false}) {
    Rig rig = rig_of({interactive, !interactive, 1.0, std::nullopt});
    for (int i = 0; i < 5000; ++i) rig.host->command(json::Value{{"n", i}});
    const Log& log = rig.host->commands();
    EXPECT_EQ(log.total, 5000u);
    ASSERT_EQ(log.rows.size(), interactive ? 4096u : 5000u);
    // In the interactive log the last row is n = 4095, so it is the later records that are
    // dropped, not the oldest; the total still counts all 5000.
    EXPECT_EQ(log.rows.back()["n"], interactive ? 4095 : 4999);
  }
}

}  // namespace
}  // namespace vorn_native_audio::control
