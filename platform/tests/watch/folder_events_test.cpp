/*
 * Runs InotifyFolderEvents on real temporary folders. Each `watch` call replaces the list of
 * watched folders; `wait` then tells whether something changed and `take_changed` tells where.
 * Both use up what they report, so asking again at once gives nothing.
 */
#include "platform/src/watch/folder_events.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "test-support/src/temp_folder.h"

namespace vorn_platform::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InotifyFolderEvents, AChangeInAWatchedFolderEndsTheWait) {
  vorn_test::TempFolder root;
  fs::create_directories(root / "a" / "deep");
  InotifyFolderEvents events;
  ASSERT_TRUE(events.available());
  // A folder that does not exist may be named: it neither spoils the watch on the other one nor
  // counts as a change.
  events.watch({root / "a", root / "missing"});
  EXPECT_FALSE(events.wait(1ms)) << "nothing has happened yet";

  vorn_test::write_file(root / "a" / "one.json", "{}");
  EXPECT_TRUE(events.wait(60s));
  EXPECT_FALSE(events.wait(1ms)) << "the events were all taken";

  vorn_test::write_file(root / "a" / "deep" / "two.json", "{}");
  EXPECT_FALSE(events.wait(1ms)) << "subfolders are watched only when named";
  events.watch({root / "a", root / "a" / "deep"});
  vorn_test::write_file(root / "a" / "deep" / "three.json", "{}");
  EXPECT_TRUE(events.wait(60s));

  events.watch({root / "a" / "deep"});
  vorn_test::write_file(root / "a" / "four.json", "{}");
  EXPECT_FALSE(events.wait(1ms)) << "a folder no longer named is no longer watched";

  // `a` is not watched at this point, so the news has to come from the watch on `deep` itself.
  fs::remove_all(root / "a" / "deep");
  EXPECT_TRUE(events.wait(60s)) << "a watched folder that goes away is a change";
}

TEST(InotifyFolderEvents, NamesTheFoldersThatChanged) {
  vorn_test::TempFolder root;
  const std::string a = (root / "a").string();
  const std::string b = (root / "b").string();
  fs::create_directories(a);
  fs::create_directories(b);
  InotifyFolderEvents events;
  ASSERT_TRUE(events.available());
  // No set at all means unknown, unlike the empty set, which means that nothing changed.
  EXPECT_FALSE(events.take_changed()) << "before the first look nothing is known";
  events.watch({a, b});
  EXPECT_EQ(events.take_changed(), (std::set<std::string>{a, b})) << "what happened before a watch went unseen";
  EXPECT_EQ(events.take_changed(), std::set<std::string>{});
  vorn_test::write_file(root / "a" / "one.json", "{}");
  EXPECT_EQ(events.take_changed(), std::set<std::string>{a});
  fs::remove_all(b);
  EXPECT_EQ(events.take_changed(), std::set<std::string>{b}) << "a watched folder that goes away";
  // `a` was watched already, so naming it again does not report it as newly watched.
  events.watch({a});
  EXPECT_EQ(events.take_changed(), std::set<std::string>{});
}

}  // namespace
}  // namespace vorn_platform::watch
