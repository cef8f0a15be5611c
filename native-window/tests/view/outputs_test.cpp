/*
 * Runs a session worker from the fixture and checks what its output controls report through the
 * view. Requests go through the worker's handle and `answer` waits for each reply, while the
 * published state is polled from the handle's snapshots. The output has to be available before the
 * first request, and the worker is joined last so that its report can be checked too.
 */
#include "native-window/src/view/outputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "native-window/tests/session/session_fixture.h"

namespace {

namespace view = vorn_native_window::view;
using vorn_test::session::eventually;
using vorn_test::session::Fixture;

// Separates three outcomes: a request that could not be made fails the test and gives nullopt, a
// missing answer leaves the optional empty, and an answer holds either the new state or the
// refusal's text. The deadline is a point on the clock, not a duration: now plus 60,000,000,000
// ns.
std::optional<view::OutputAnswer> answer(vorn_base::Result<view::OutputReply> reply) {
  EXPECT_TRUE(reply) << reply.error();
  if (!reply) return std::nullopt;
  const vorn_platform::tasks::MonotonicClock clock;
  return reply->receive(clock, clock.now_ns() + std::chrono::nanoseconds(std::chrono::seconds(60)).count());
}

// The worker's own records come back through the view: its state after a
// change, a refusal as its text, and the devices of the layer.
TEST(OutputsView, ARunningSessionsWorkerAnswersInTheViewsRecords) {
  Fixture f;
  auto layer = f.start.device.layer;
  auto worker = f.spawn();
  const auto& handle = worker.handle();
  vorn_test::session::open(handle);
  ASSERT_TRUE(eventually([&] {
    // There may be no output state yet, so its presence is tested before its field is read.
    const auto s = view::output_state(handle.snapshot());
    return s && s->available;
  }));

  const auto resized = answer(handle.request_output_buffer(512));
  ASSERT_TRUE(resized);
  ASSERT_TRUE(*resized) << resized->error();
  EXPECT_EQ((*resized)->buffer_requested, 512u);
  EXPECT_EQ((*resized)->output.buffer, 512u);
  EXPECT_TRUE((*resized)->available);
  EXPECT_GT((*resized)->output.sample_rate, 0u);
  EXPECT_EQ((*resized)->device_id, std::nullopt);
  // The answer and the published snapshot arrive separately, so the snapshot is polled until it
  // shows 512; only then can its output be compared with the answer's.
  ASSERT_TRUE(eventually([&] { return view::output_state(handle.snapshot())->buffer_requested == 512u; }));
  EXPECT_EQ(view::output_state(handle.snapshot())->output, (*resized)->output);

  const auto refused = answer(handle.request_output_select("no-such-layer:x"));
  ASSERT_TRUE(refused);
  // The request itself goes through; the refusal is inside the answer.
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), view::invalid_output_identity);

  const auto devices = view::output_devices(*layer);
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_FALSE(devices->empty());
  // Exactly one device is the default: none or two would both fail.
  EXPECT_EQ(std::count_if(devices->begin(), devices->end(), [](const auto& d) { return d.is_default; }), 1);
  EXPECT_TRUE(std::all_of(devices->begin(), devices->end(), [](const auto& d) { return !d.id.empty(); }));

  auto joined = worker.join();
  EXPECT_TRUE(joined.report) << joined.report.error();
}

}  // namespace
