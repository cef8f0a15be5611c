#include "desktop/src/delivery/state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/src/bridge.h"
#include "desktop/tests/support/session.h"

namespace {

namespace json = vorn_base::json;
namespace protocol = vorn_desktop_protocol;
namespace session = vorn_native_window::session;
using vorn_desktop::delivery::Extras;
using vorn_desktop::delivery::StateDelivery;

std::vector<std::string> kinds(const protocol::StateDelta& d) {
  std::vector<std::string> out;
  for (const auto& c : d.changes) out.emplace_back(protocol::name(c.kind));
  return out;
}

const json::Value* kind(const protocol::StateDelta& d, std::string_view name) {
  for (const auto& c : d.changes) {
    if (protocol::name(c.kind) == name) return &c.value;
  }
  return nullptr;
}

session::Status live() {
  session::Status s;
  s.running = true;
  s.host.emplace();
  return s;
}

TEST(StateDelivery, TheFirstPollOfARunningSessionIsFullAtRevisionOne) {
  vorn_desktop_test::Session s;
  const auto first = s.call("desktop_state", {{"afterRevision", 0}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["version"], 47);
  EXPECT_EQ((*first)["revision"], 1);
  EXPECT_EQ((*first)["full"], true);
  std::vector<std::string> names;
  for (const auto& c : (*first)["changes"]) names.push_back(c["type"].get<std::string>());
  const std::vector<std::string> expected{"audioTracks", "configuration", "drumKits", "drums",     "health",
                                          "library",     "loop",          "midi",     "music",     "output",
                                          "songs",       "soundFields",   "storage",  "transport"};
  EXPECT_EQ(names, expected);
  const auto again = s.call("desktop_state", {{"afterRevision", 1}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["revision"], 1);
  EXPECT_EQ((*again)["full"], false);
  EXPECT_TRUE((*again)["changes"].empty());
}

TEST(StateDelivery, DeltasReachSixtyFourRevisionsBack) {
  StateDelivery d;
  session::Status status = live();
  ASSERT_TRUE(d.read(1, status, {}, 0));
  // Each poll a new storage notice: one revision each.
  for (int i = 0; i < 70; ++i) {
    status.storage.notice = "notice " + std::to_string(i);
    ASSERT_TRUE(d.read(1, status, {}, 0));
  }
  const std::uint64_t r = d.revision();
  ASSERT_EQ(r, 71u);
  auto near = d.read(1, status, {}, r - 64);
  ASSERT_TRUE(near);
  EXPECT_FALSE(near->full);
  EXPECT_EQ(kinds(*near), std::vector<std::string>{"storage"});
  auto far = d.read(1, status, {}, r - 65);
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->full);
  auto future = d.read(1, status, {}, r + 1);
  ASSERT_TRUE(future);
  EXPECT_TRUE(future->full);
  EXPECT_EQ(future->base_revision, r + 1);
}

TEST(StateDelivery, AKindChangedTwiceIsListedOnceWithItsNewestValue) {
  StateDelivery d;
  session::Status status = live();
  ASSERT_TRUE(d.read(1, status, {}, 0));
  const std::uint64_t seen = d.revision();
  status.storage.notice = "first";
  ASSERT_TRUE(d.read(1, status, {}, 0));
  status.storage.notice = "second";
  status.monitor = true;
  auto delta = d.read(1, status, {}, seen);
  ASSERT_TRUE(delta);
  EXPECT_EQ(kinds(*delta), (std::vector<std::string>{"health", "storage"}));
  EXPECT_EQ((*kind(*delta, "storage"))["notice"], "second");
}

TEST(StateDelivery, LiveKindsKeepTheirLastValuesOnceTheSessionStops) {
  StateDelivery d;
  ASSERT_TRUE(d.read(1, live(), {}, 0));
  session::Status stopped;
  stopped.done = true;
  auto full = d.read(7, stopped, {}, 0);
  ASSERT_TRUE(full);
  ASSERT_NE(kind(*full, "music"), nullptr);
  ASSERT_NE(kind(*full, "midi"), nullptr);
  EXPECT_EQ((*kind(*full, "health"))["phase"], "closed");
  // Loop and drums went once, as null, with nothing to show.
  EXPECT_TRUE(kind(*full, "loop")->is_null());
  EXPECT_TRUE(kind(*full, "drums")->is_null());
}

TEST(StateDelivery, WithoutALibraryTheKindIsNullAndSentOnce) {
  StateDelivery d;
  auto first = d.read(1, live(), {}, 0);
  ASSERT_TRUE(first);
  ASSERT_NE(kind(*first, "library"), nullptr);
  EXPECT_TRUE(kind(*first, "library")->is_null());
  auto second = d.read(1, live(), {}, first->revision);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->changes.empty());
}

TEST(StateDelivery, ACatalogIsReadOnlyWhenItsRevisionMoves) {
  StateDelivery d;
  vorn_native_audio::library::Catalog catalog;
  const Extras extras{.catalog = &catalog, .capture = {}, .songs = {}};
  auto first = d.read(1, live(), extras, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*kind(*first, "library"))["instruments"].size(), 0u);
  catalog.update([](vorn_native_audio::library::State& s) { s.entry_for("my-harp"); });
  auto next = d.read(1, live(), extras, first->revision);
  ASSERT_TRUE(next);
  ASSERT_EQ(kinds(*next), std::vector<std::string>{"library"});
  EXPECT_EQ((*kind(*next, "library"))["instruments"][0]["id"], "my-harp");
}

TEST(StateDelivery, NamesThatAreNotUtf8ReachThePageReadable) {
  StateDelivery d;
  session::Status status = live();
  status.output.emplace();
  status.output->output.name = "Speakers \xFF";
  status.output->available = true;
  status.error = "Device \xFE gone";
  auto full = d.read(1, status, {}, 0);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ((*kind(*full, "output"))["name"], "Speakers \xEF\xBF\xBD");
  EXPECT_EQ((*kind(*full, "health"))["error"], "Device \xEF\xBF\xBD gone");
}

TEST(Health, FollowsTheLifecycleAndTheOutput) {
  session::Status ready = live();
  EXPECT_EQ(vorn_desktop::delivery::health(1, ready).phase, protocol::SessionPhase::Ready);
  session::Status degraded = ready;
  degraded.output.emplace();
  degraded.output->available = false;
  const auto d = vorn_desktop::delivery::health(1, degraded);
  EXPECT_EQ(d.phase, protocol::SessionPhase::Degraded);
  EXPECT_TRUE(d.ready);
  EXPECT_EQ(vorn_desktop::delivery::health(1, session::Status{}).phase, protocol::SessionPhase::Starting);
  EXPECT_EQ(vorn_desktop::delivery::health(4, ready).phase, protocol::SessionPhase::Closing);
  EXPECT_EQ(vorn_desktop::delivery::health(8, ready).phase, protocol::SessionPhase::Failed);
}

TEST(MenuShown, UnknownWhileTheStatusCarriesNoClickOrLooper) {
  const auto shown = vorn_desktop::shown(live(), false);
  EXPECT_FALSE(shown.files);
  EXPECT_FALSE(shown.count_in || shown.click || shown.loop);
}

}  // namespace
